/*
 * Checks saving and restoring the processor's settings (bus, sending flag and trim in dB) through
 * getStateInformation and setStateInformation. A saved block is an eight-byte header (four magic
 * bytes, then a 32-bit text length), followed by the XML text and one zero byte. frame() builds
 * the same layout by hand so tests can feed in any text or any declared length. Usable blocks are
 * read leniently: bad or missing values fall back to defaults, out-of-range ones are limited, and
 * the result saves and restores as itself. Unusable blocks must leave the settings, the open bus
 * and its mapping exactly as they were.
 */
#include "plugin/VoiceSendProcessor.h"
#include "support/DamagedState.h"
#include "support/ProcessorProbe.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;

// The length is copied in host byte order. The block's size is always the header, the text and one
// zero byte, whatever declaredLength says, so a wrong length can be tested against real data.
Bytes frame(const std::string& xml, int32_t declaredLength)
{
    Bytes block(8 + xml.size() + 1, 0);
    std::memcpy(block.data(), "VC2!", 4);
    std::memcpy(block.data() + 4, &declaredLength, 4);
    std::memcpy(block.data() + 8, xml.data(), xml.size());
    return block;
}

// The declared length counts the text but not the trailing zero byte.
Bytes frame(const std::string& xml)
{
    return frame(xml, static_cast<int32_t>(xml.size()));
}

Bytes asBytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

Bytes stateOf(VoiceSendProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    const auto* data = static_cast<const unsigned char*>(block.getData());
    return {data, data + block.getSize()};
}

void restore(VoiceSendProcessor& processor, const Bytes& block)
{
    processor.setStateInformation(block.data(), static_cast<int>(block.size()));
}

// Produces depth opening <a> tags followed by as many closing ones, to build deep nesting.
std::string nested(int depth)
{
    std::string open, close;
    for (int i = 0; i < depth; ++i)
    {
        open += "<a>";
        close += "</a>";
    }
    return open + close;
}

// Wraps the attributes in the same declaration and tag layout that the processor writes.
std::string element(const std::string& attributes)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <TonquillFX " + attributes + "/>";
}

struct Settings
{
    int bus;
    bool enabled;
    float gainDb;
    bool operator==(const Settings&) const = default;
};

Settings settingsOf(const VoiceSendProcessor& p)
{
    return {p.busIndex(), p.isSending(), p.trimDb()};
}

std::ostream& operator<<(std::ostream& out, const Settings& s)
{
    return out << "bus " << s.bus << ", enabled " << s.enabled << ", gainDb " << s.gainDb;
}

class StateTest : public testing::Test
{
protected:
    void SetUp() override { TestEnvironment::removeRegions(); }
    void TearDown() override { TestEnvironment::removeRegions(); }
};
} // namespace

TEST_F(StateTest, AFreshProcessorSavesTheseExactBytes)
{
    VoiceSendProcessor processor;
    const std::string text =
        R"(<?xml version="1.0" encoding="UTF-8"?> <TonquillFX bus="0" enabled="1" gainDb="0.0"/>)";
    // The header in the layout frame() builds, followed below by the text and a zero byte.
    const unsigned char header[] = {0x56, 0x43, 0x32, 0x21, 0x55, 0x00, 0x00, 0x00};
    Bytes golden(std::begin(header), std::end(header));
    for (char c : text)
        golden.push_back(static_cast<unsigned char>(c));
    golden.push_back(0x00);
    EXPECT_EQ(golden, stateOf(processor));
}

TEST_F(StateTest, SavedSettingsRoundTripIntoAnotherProcessor)
{
    VoiceSendProcessor source;
    source.chooseBus(2);
    source.setSending(false);
    source.setTrimDb(-4.5f);
    // The gain is written as -4.5 with no extra digits, so the saved bytes match a hand-built
    // frame exactly.
    EXPECT_EQ(frame(element(R"(bus="2" enabled="0" gainDb="-4.5")")), stateOf(source));

    // Values that must come back exactly, including the 24 dB upper end and large negative trims,
    // which are kept rather than limited from below.
    const float unusual[] = {-6.0f, 23.5f, 24.0f, 0.1f, -1.0e-7f, -1234.567f};
    for (float gain : unusual)
    {
        source.setTrimDb(gain);
        VoiceSendProcessor target;
        restore(target, stateOf(source));
        EXPECT_EQ(settingsOf(source), settingsOf(target));
        // Restoring a different bus reopens the endpoint on bus 2 with a mapped region.
        EXPECT_EQ(2, target.busEndpoint().openBus);
        EXPECT_NE(nullptr, target.busEndpoint().region);
    }
}

TEST_F(StateTest, RestoringTheSameBusKeepsTheMapping)
{
    VoiceSendProcessor processor;
    auto* mapping = processor.busEndpoint().region;
    const int fd = processor.busEndpoint().fd;
    restore(processor, frame(element(R"(bus="0" enabled="0")")));
    // On the same bus the mapping and the descriptor stay as they were; only the settings change.
    EXPECT_EQ(mapping, processor.busEndpoint().region);
    EXPECT_EQ(fd, processor.busEndpoint().fd);
    EXPECT_FALSE(processor.isSending());
}

TEST_F(StateTest, RestoringIntoAClosedEndpointOpensItEvenOnTheSameBus)
{
    VoiceSendProcessor processor;
    VoiceSendProcessorProbe::endpoint(processor).close();
    // The same-bus shortcut does not apply to a closed endpoint: a restore of bus 0 opens it
    // again.
    restore(processor, frame(element(R"(bus="0")")));
    EXPECT_NE(nullptr, processor.busEndpoint().region);
    EXPECT_EQ(0, processor.busEndpoint().openBus);
}

TEST_F(StateTest, UsableBlocksAreReadLeniently)
{
    struct Case
    {
        std::string xml;
        Settings expected;
    };
    // Leading digits are read and the rest ignored, so 3x gives 3 and x gives 0. The bus ends up
    // in 0..7, so -3 gives 0 and 12 gives 7. The gain is capped at 24 dB, infinity included, while
    // NaN of either sign becomes -100 and -250 is kept. A missing enabled means true, but an empty
    // one means false. Entities are resolved before values are read.
    const Case cases[] = {
        {element(R"(bus="5" enabled="0" gainDb="3.5")"), {5, false, 3.5f}},
        {R"(<tonquillfx bus="1" enabled="1" gainDb="-2"/>)", {1, true, -2.0f}},
        {element(""), {0, true, 0.0f}},
        {element(R"(enabled="yes")"), {0, true, 0.0f}},
        {element(R"(enabled="True")"), {0, true, 0.0f}},
        {element(R"(enabled=" t")"), {0, true, 0.0f}},
        {element(R"(enabled="no")"), {0, false, 0.0f}},
        {element(R"(enabled="false")"), {0, false, 0.0f}},
        {element(R"(enabled="")"), {0, false, 0.0f}},
        {element(R"(bus="3x")"), {3, true, 0.0f}},
        {element(R"(bus="x")"), {0, true, 0.0f}},
        {element(R"(bus=" +4")"), {4, true, 0.0f}},
        {element(R"(bus="-3")"), {0, true, 0.0f}},
        {element(R"(bus="12")"), {7, true, 0.0f}},
        {element(R"(gainDb="-250")"), {0, true, -250.0f}},
        {element(R"(gainDb="abc")"), {0, true, 0.0f}},
        {element(R"(gainDb="24.5")"), {0, true, 24.0f}},
        {element(R"(gainDb="30")"), {0, true, 24.0f}},
        {element(R"(gainDb="1000")"), {0, true, 24.0f}},
        {element(R"(gainDb="1e30")"), {0, true, 24.0f}},
        {element(R"(gainDb="inf")"), {0, true, 24.0f}},
        {element(R"(gainDb="nan")"), {0, true, -100.0f}},
        {element(R"(gainDb="-nan")"), {0, true, -100.0f}},
        {element(R"(bus="&#51;" enabled="&#x6E;o" gainDb="&amp;1")"), {3, false, 0.0f}},
        {"<TonquillFX bus='2' enabled = '0'>\n</TonquillFX>", {2, false, 0.0f}},
    };
    for (const auto& c : cases)
    {
        VoiceSendProcessor processor;
        processor.chooseBus(6);
        processor.setSending(false);
        // Non-default starting values, so each case shows that an absent attribute resets to its
        // default instead of keeping the old value.
        processor.setTrimDb(9.0f);
        restore(processor, frame(c.xml));
        EXPECT_EQ(c.expected, settingsOf(processor)) << c.xml;
        EXPECT_EQ(c.expected.bus, processor.busEndpoint().openBus) << c.xml;

        // What was applied saves and restores as itself.
        VoiceSendProcessor reloaded;
        restore(reloaded, stateOf(processor));
        EXPECT_EQ(c.expected, settingsOf(reloaded)) << c.xml;

        // Whatever trim was stored, a full-scale block reaches the receiver as finite samples.
        processor.setSending(true);
        // Preparing after the restore gives a scratch buffer that the 64-sample block fits in.
        processor.prepareToPlay(48000.0, 64);
        juce::AudioBuffer<float> block(2, 64);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill(block.getWritePointer(ch), ch == 0 ? 1.0f : -0.5f, 64);
        juce::MidiBuffer midi;
        const uint32_t start = processor.busEndpoint().region->writePos;
        processor.processBlock(block, midi);
        ASSERT_EQ(start + 64, processor.busEndpoint().region->writePos) << c.xml;
        for (uint32_t i = 0; i < 64; ++i)
            ASSERT_TRUE(std::isfinite(processor.busEndpoint().region->ring[(start + i) & VoiceBus::ringMask]))
                << c.xml;
    }
}

TEST_F(StateTest, ADeclaredLengthPastTheEndReadsOnlyWhatIsThere)
{
    VoiceSendProcessor processor;
    const auto xml = element(R"(bus="4" enabled="0" gainDb="1.5")");
    // A declared length far beyond the block is cut to the bytes actually present, so the settings
    // are still read.
    restore(processor, frame(xml, 100000));
    EXPECT_EQ((Settings{4, false, 1.5f}), settingsOf(processor));
}

TEST_F(StateTest, UnusableBlocksChangeNothingAtAll)
{
    const auto good = frame(element(R"(bus="4" enabled="0" gainDb="1.5")"));
    auto wrongMagic = good;
    wrongMagic[0] = 'X';
    // The header alone, with no text after it.
    const Bytes eightBytes(good.begin(), good.begin() + 8);

    struct Case
    {
        const char* what;
        Bytes block;
    };
    // Zero and negative declared lengths, a bare header, deep nesting, and a block that made an
    // XML parser hang are all refused without any setting changing.
    const Case cases[] = {
        {"empty", {}},
        {"eight bytes", eightBytes},
        {"wrong magic", wrongMagic},
        {"zero length", frame(element(R"(bus="4")"), 0)},
        {"negative length", frame(element(R"(bus="4")"), -5)},
        {"not XML", frame("this is not xml at all")},
        {"another tag", frame(R"(<OtherPlugin bus="4" enabled="0"/>)")},
        {"unmatched quotes", frame(R"(<TonquillFX bus="4)")},
        {"invalid UTF-8 in the header",
         frame("<?xml \xd6\xd6\xd6\xd6 version=\"1.0\"?> <TonquillFX bus=\"4\"/>")},
        {"text cut inside a character", frame(element(R"(bus="4")") + "\xe2\x82")},
        {"processing instruction inside the element", frame(R"(<TonquillFX bus="4"><?x?>a</TonquillFX>)")},
        {"an entity cut short at the end", frame(R"(<TonquillFX bus="4">&#x)")},
        {"an entity that names no character", frame(R"(<TonquillFX bus="4" enabled="&#xFFFFFFFF;"/>)")},
        {"thousands of nested elements", frame(R"(<TonquillFX bus="4">)" + nested(5000) + "</TonquillFX>")},
        {"unmatched tags", frame(R"(<TonquillFX bus="4"><inner></TonquillFX>)")},
        {"overlong UTF-8 that once hung JUCE's parser", asBytes(DamagedState::hangingBlock())},
        {"text inside the element", frame(R"(<TonquillFX bus="4">4</TonquillFX>)")},
        {"a comment before the element", frame(R"(<!-- --><TonquillFX bus="4"/>)")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        VoiceSendProcessor processor;
        processor.chooseBus(6);
        processor.setSending(false);
        processor.setTrimDb(9.0f);
        auto* mapping = processor.busEndpoint().region;
        // The saved block before the restore attempt; it must come back byte for byte afterwards.
        const auto stateBefore = stateOf(processor);

        processor.setStateInformation(c.block.data(), static_cast<int>(c.block.size()));

        EXPECT_EQ((Settings{6, false, 9.0f}), settingsOf(processor));
        // The same mapping pointer shows that the endpoint was not reopened.
        EXPECT_EQ(mapping, processor.busEndpoint().region);
        EXPECT_EQ(6, processor.busEndpoint().openBus);
        EXPECT_EQ(stateBefore, stateOf(processor));
    }
}

// The built LV2 bundle, loaded through JUCE's LV2 hosting as an LV2 DAW loads it. The program sees no
// system LV2 folder and a private HOME, so only the build's bundle can be found.

#include "HostedAudio.h"
#include "devtools/host/PluginHost.h"
#include "support/DamagedState.h"
#include "support/StateBlock.h"
#include "support/TestEnvironment.h"
#include "voicebus/RegionView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace TestEnvironment
{
extern bool sharedMemoryIsolated;
}

namespace
{
juce::FileSearchPath buildFolder()
{
    return juce::FileSearchPath(PluginHost::builtLv2Bundle().getParentDirectory().getFullPathName());
}

class Lv2HostTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!TestEnvironment::sharedMemoryIsolated)
            GTEST_SKIP()
                << "no private /dev/shm and LV2 folders here: the bus and installed copies are left alone";
    }

    static std::unique_ptr<juce::AudioPluginInstance> load()
    {
        juce::String error;
        auto instance = PluginHost::loadLv2(buildFolder(), 48000.0, 512, error);
        EXPECT_NE(nullptr, instance) << error;
        return instance;
    }
};

juce::Range<int> stateStringIn(const juce::String& turtle)
{
    const int key = turtle.indexOf(":StateString");
    const int open = key < 0 ? -1 : turtle.indexOfChar(key, '"');
    const int close = open < 0 ? -1 : turtle.indexOfChar(open + 1, '"');
    return close < 0 ? juce::Range<int>() : juce::Range<int>(open + 1, close);
}

juce::String hostState(juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock saved;
    instance.getStateInformation(saved);
    return saved.toString();
}

std::string blockIn(const juce::String& turtle)
{
    const auto span = stateStringIn(turtle);
    juce::MemoryBlock block;
    if (span.isEmpty() || !block.fromBase64Encoding(turtle.substring(span.getStart(), span.getEnd())))
        return {};
    return std::string(static_cast<const char*>(block.getData()), block.getSize());
}

// As a DAW restores a session: the instance's own saved state, with our block in its place.
void restoreBlock(juce::AudioPluginInstance& instance, const std::string& block)
{
    auto turtle = hostState(instance);
    const auto span = stateStringIn(turtle);
    ASSERT_FALSE(span.isEmpty()) << turtle;
    turtle = turtle.replaceSection(span.getStart(), span.getLength(),
                                   juce::MemoryBlock(block.data(), block.size()).toBase64Encoding());
    instance.setStateInformation(turtle.toRawUTF8(), (int)turtle.getNumBytesAsUTF8());
}

} // namespace

TEST_F(Lv2HostTest, TheBundleDescribesThePlugIn)
{
    const auto description = PluginHost::describeLv2(buildFolder());
    ASSERT_NE(nullptr, description);
    EXPECT_EQ(juce::String("Tonquill FX"), description->name);
    EXPECT_EQ(juce::String("Brindlewick"), description->manufacturerName);
    EXPECT_EQ(juce::String("LV2"), description->pluginFormatName);
    EXPECT_EQ(juce::String("https://brindlewick.example/plugins/tonquill-fx"), description->fileOrIdentifier);
    EXPECT_FALSE(description->isInstrument);
    EXPECT_EQ(2, description->numInputChannels);
    EXPECT_EQ(2, description->numOutputChannels);
}

TEST_F(Lv2HostTest, NothingIsFoundWithoutTheBuildFolder)
{
    // The fixture's own proof: JUCE's default folders (private HOME, hidden system folders) are empty.
    EXPECT_EQ(nullptr, PluginHost::describeLv2({}));
}

TEST_F(Lv2HostTest, AudioPassesBitForBitAndTheVoiceArrivesOnBusA)
{
    auto plugin = load();
    ASSERT_NE(nullptr, plugin);
    // The one parameter is the host's own, for the "enabled" port; the plug-in publishes none.
    ASSERT_EQ(1, plugin->getParameters().size());
    EXPECT_EQ(plugin->getBypassParameter(), plugin->getParameters()[0])
        << plugin->getParameters()[0]->getName(100);
    EXPECT_EQ(0, plugin->getLatencySamples());
    HostedAudio::expectPassThroughAndVoiceOnBusA(*plugin);
}

TEST_F(Lv2HostTest, TheStateBlockRoundTripsInsideTheLv2StateAndMovesTheBus)
{
    auto first = load();
    ASSERT_NE(nullptr, first);
    const auto ours = StateBlock::withAttributes(R"(bus="2" enabled="1" gainDb="-6.0")");
    restoreBlock(*first, ours);
    const auto saved = hostState(*first);
    EXPECT_EQ(ours, blockIn(saved)); // exactly the block, as the VST3 saves it
    first.reset();

    auto second = load();
    ASSERT_NE(nullptr, second);
    second->setStateInformation(saved.toRawUTF8(), (int)saved.getNumBytesAsUTF8());
    EXPECT_EQ(ours, blockIn(hostState(*second)));
    HostedAudio::expectSentOn(*second, 2, std::pow(10.0f, -6.0f * 0.05f)); // bus C, 6 dB down
}

TEST_F(Lv2HostTest, ADamagedStateInTheSessionReturnsAndChangesNothing)
{
    auto instance = load();
    ASSERT_NE(nullptr, instance);
    const auto before = StateBlock::withAttributes(R"(bus="3" enabled="0" gainDb="-2.0")");
    restoreBlock(*instance, before);

    restoreBlock(*instance, DamagedState::hangingBlock());

    EXPECT_EQ(before, blockIn(hostState(*instance)));
}

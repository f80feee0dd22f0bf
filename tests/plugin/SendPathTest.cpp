/*
 * Drives the processor's send path from start to finish and checks what lands in the shared bus
 * region: the trimmed mono average written to the ring, the write position, the block counter, the
 * sender id, and the peak meter. The fixture removes leftover regions, prepares a fresh processor
 * at 48000 Hz with 512-sample blocks, and requires a mapped region. process() runs a block and
 * fails if the host's channels changed, because the send must only read them. Byte snapshots of
 * the whole region show that paused, oversized, unprepared or version-mismatched blocks write
 * nothing. The last tests check the trim curve and that denormals are flushed only during
 * processBlock.
 */
#include "plugin/SendPath.h"
#include "plugin/VoiceSendProcessor.h"
#include "support/ProcessorProbe.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <vector>

namespace
{
class SendPathTest : public testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::removeRegions();
        processor = std::make_unique<VoiceSendProcessor>();
        processor->prepareToPlay(48000.0, 512);
        ASSERT_NE(nullptr, processor->busEndpoint().region);
    }

    void TearDown() override
    {
        processor.reset();
        TestEnvironment::removeRegions();
    }

    VoiceBus::Region& region() { return *processor->busEndpoint().region; }

    /** Processes `block` and checks that the host's audio came back bit for bit. */
    void process(juce::AudioBuffer<float>& block)
    {
        // The copy taken before processing is the reference that the host's audio must still match
        // bit for bit afterwards.
        juce::AudioBuffer<float> original(block);
        juce::MidiBuffer midi;
        processor->processBlock(block, midi);
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            ASSERT_EQ(0, std::memcmp(original.getReadPointer(ch), block.getReadPointer(ch),
                                     sizeof(float) * static_cast<std::size_t>(block.getNumSamples())))
                << "the host's channel " << ch << " was changed";
    }

    std::vector<float> published(uint32_t from, int n)
    {
        std::vector<float> samples;
        // Positions wrap through ringMask, so a read that starts near the end of the ring
        // continues from its start.
        for (int k = 0; k < n; ++k)
            samples.push_back(region().ring[(from + static_cast<uint32_t>(k)) & VoiceBus::ringMask]);
        return samples;
    }

    std::vector<unsigned char> regionBytes()
    {
        // The whole region as raw bytes, so a comparison catches a change to any field and not
        // only to the ring.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&region());
        return {bytes, bytes + VoiceBus::regionSize};
    }

    std::unique_ptr<VoiceSendProcessor> processor;
};

juce::AudioBuffer<float> constantBlock(std::initializer_list<float> channelValues, int n)
{
    juce::AudioBuffer<float> block(static_cast<int>(channelValues.size()), n);
    int ch = 0;
    for (float value : channelValues)
        juce::FloatVectorOperations::fill(block.getWritePointer(ch++), value, n);
    return block;
}
} // namespace

TEST_F(SendPathTest, PublishesTheTrimmedAverageAndLeavesTheTrackAlone)
{
    struct Case
    {
        const char* what;
        std::initializer_list<float> channels;
        float gainDb;
        float expectedSample;
    };
    // About 1.995, the linear factor for +6 dB.
    const float plus6 = std::pow(10.0f, 6.0f * 0.05f);
    // Expected samples are exact: 1 and 0 average to 0.5, -0.8 and -0.4 give -0.6, and 0.008 dB (a
    // factor of about 1.0009) counts as unity, so 0.3 is published unchanged.
    const Case cases[] = {
        {"stereo average", {1.0f, 0.0f}, 0.0f, 0.5f},
        {"mono passes as it is", {0.3f}, 0.0f, 0.3f},
        {"+6 dB", {0.25f, 0.25f}, 6.0f, 0.25f * plus6},
        {"0.008 dB is within unity: no multiply", {0.3f}, 0.008f, 0.3f},
        {"-100 dB silences", {0.7f, -0.2f}, -100.0f, 0.0f},
        {"-150 dB silences", {0.7f}, -150.0f, 0.0f},
        {"NaN trim silences", {0.7f}, std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {"negative samples", {-0.8f, -0.4f}, 0.0f, -0.6f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        processor->setTrimDb(c.gainDb);
        auto block = constantBlock(c.channels, 512);
        // Read before each case because the cases run one after another on the same region, and
        // each case advances it by 512.
        const uint32_t start = region().writePos;
        const uint64_t blocksBefore = region().blockCounter;

        process(block);

        EXPECT_EQ(start + 512, region().writePos);
        EXPECT_EQ(blocksBefore + 1, region().blockCounter);
        EXPECT_EQ(48000.0, region().sampleRate);
        EXPECT_EQ(processor->busEndpoint().senderId, region().senderId);
        for (float sample : published(start, 512))
            ASSERT_EQ(c.expectedSample, sample);
        // The meter reports the magnitude of what was sent after trim, so the silenced cases read
        // 0.
        EXPECT_EQ(std::abs(c.expectedSample), processor->sentPeak());
    }
}

TEST_F(SendPathTest, PeakIsTheLargestMagnitudeAndNaNNeverWins)
{
    juce::AudioBuffer<float> block(1, 515);
    block.clear();
    block.setSample(0, 3, -0.75f);
    block.setSample(0, 100, std::numeric_limits<float>::quiet_NaN());
    block.setSample(0, 514, 0.5f); // in the scalar tail
    process(block);
    // The NaN at index 100 is passed over, so the -0.75 at index 3 stays the largest magnitude.
    EXPECT_EQ(0.75f, processor->sentPeak());

    block.setSample(0, 514, -0.9f);
    process(block);
    // A larger magnitude in the tail replaces the earlier peak, so the tail is scanned as well.
    EXPECT_EQ(0.9f, processor->sentPeak());
}

TEST_F(SendPathTest, PausedSendingPublishesNothingButStillMeters)
{
    processor->setSending(false);
    const auto before = regionBytes();
    auto block = constantBlock({0.4f, 0.2f}, 256);
    process(block);
    // Not one byte of the region changes while sending is off.
    EXPECT_EQ(before, regionBytes());
    // The meter still follows the average, which is 0.3 for 0.4 and 0.2.
    EXPECT_FLOAT_EQ(0.3f, processor->sentPeak());
}

TEST_F(SendPathTest, BlocksLongerThanTheScratchBufferPassThroughUnsent)
{
    // prepareToPlay with 512 gave a 1024-sample scratch buffer, so 1024 is the largest block that
    // is sent; SetUp emptied the region, so the position starts at 0.
    auto fits = constantBlock({0.5f}, 1024);
    process(fits);
    EXPECT_EQ(1024u, region().writePos);

    auto marked = constantBlock({0.123f}, 64); // a peak that the long block must leave as it is
    process(marked);
    const auto before = regionBytes();
    auto tooLong = constantBlock({0.9f}, 1025);
    // One sample too many: the block is neither sent nor metered.
    process(tooLong);
    EXPECT_EQ(before, regionBytes());
    // The meter keeps the value from the previous block.
    EXPECT_EQ(0.123f, processor->sentPeak());
}

TEST_F(SendPathTest, BeforePrepareToPlayNothingIsSent)
{
    VoiceSendProcessor unprepared;
    // Both processors default to bus 0, so this snapshot is of the region that the unprepared
    // processor would write.
    const auto before = regionBytes();
    auto block = constantBlock({0.5f, 0.5f}, 64);
    juce::MidiBuffer midi;
    unprepared.processBlock(block, midi);
    EXPECT_EQ(before, regionBytes());
    EXPECT_EQ(0.0f, unprepared.sentPeak());
}

TEST_F(SendPathTest, AnotherSendersIdCountsOneCollisionAndIsReplaced)
{
    // A foreign id left in the region is counted once and replaced by ours; the second block finds
    // our own id and does not count again.
    region().senderId = 0x4242;
    auto block = constantBlock({0.1f}, 64);
    process(block);
    EXPECT_EQ(1, processor->busEndpoint().collisionCount);
    EXPECT_EQ(processor->busEndpoint().senderId, region().senderId);

    process(block);
    EXPECT_EQ(1, processor->busEndpoint().collisionCount);
}

TEST_F(SendPathTest, AVersionMismatchKeepsTheRegionUntouched)
{
    region().magic = 1; // as if another layout had been found at open
    // The probe sets the mismatch flag directly; with the flag set the send path writes nothing,
    // yet the meter still reads 0.5.
    VoiceSendProcessorProbe::endpoint(*processor).versionMismatch = true;
    const auto before = regionBytes();
    auto block = constantBlock({0.5f}, 64);
    process(block);
    EXPECT_EQ(before, regionBytes());
    EXPECT_EQ(0.5f, processor->sentPeak());
}

TEST(SendPathPieces, TrimGain)
{
    // -100 dB and anything lower map to exactly zero gain, while -99.9 dB still gives a positive
    // factor.
    EXPECT_EQ(0.0f, SendPath::trimGain(-100.0f));
    EXPECT_EQ(0.0f, SendPath::trimGain(-1000.0f));
    EXPECT_GT(SendPath::trimGain(-99.9f), 0.0f);
    EXPECT_NEAR(1.995f, SendPath::trimGain(6.0f), 0.001f);
    EXPECT_NEAR(1.0f, SendPath::trimGain(0.008f), 0.001f);
}

TEST(SendPathPieces, DenormalsAreFlushedWhileProcessingAndTheModeRestored)
{
    TestEnvironment::removeRegions();
    VoiceSendProcessor processor;
    processor.prepareToPlay(44100.0, 64);
    processor.setTrimDb(-6.0f);
    // The thread's MXCSR is saved so the loop can try both settings and then put the original
    // back.
    const auto threadMode = _mm_getcsr();
    // A host thread that keeps denormals, and one that flushes them already.
    for (const unsigned flushBits : {0u, 0x8040u})
    {
        SCOPED_TRACE(flushBits);
        // 0x8040 holds the MXCSR flush-to-zero and denormals-are-zero bits; the first pass clears
        // them and the second sets them.
        _mm_setcsr((threadMode & ~0x8040u) | flushBits);
        const auto modeBefore = _mm_getcsr();
        // This is 64 times the smallest denormal, and it is still denormal after the -6 dB trim,
        // so it is published as 0 only if flushing is on during processing.
        auto block = constantBlock({std::numeric_limits<float>::denorm_min() * 64}, 64);
        juce::MidiBuffer midi;
        const uint32_t start = processor.busEndpoint().region->writePos;
        processor.processBlock(block, midi);
        // processBlock leaves the control register as it found it in both cases.
        EXPECT_EQ(modeBefore, _mm_getcsr());
        EXPECT_EQ(0.0f, processor.busEndpoint().region->ring[start & VoiceBus::ringMask]);
        EXPECT_EQ(0.0f, processor.sentPeak());
    }
    _mm_setcsr(threadMode);
}

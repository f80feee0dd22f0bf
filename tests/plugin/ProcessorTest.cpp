/*
 * Checks the processor's fixed identity and defaults, which bus layouts it accepts, and how
 * prepareToPlay sizes its one-channel scratch buffer. Each test builds its own processor, so
 * construction alone must already open bus 0 and give the processor a sender id.
 */
#include "plugin/VoiceSendProcessor.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace
{
using Set = juce::AudioChannelSet;

// Builds a layout with exactly one input bus and one output bus, which is the shape
// isBusesLayoutSupported is asked about below.
juce::AudioProcessor::BusesLayout layout(const Set& in, const Set& out)
{
    juce::AudioProcessor::BusesLayout result;
    result.inputBuses.add(in);
    result.outputBuses.add(out);
    return result;
}
} // namespace

TEST(Processor, AFreshProcessorIsIdentifiedAndOpenOnBusA)
{
    VoiceSendProcessor processor;
    EXPECT_EQ(juce::String("Tonquill FX"), processor.getName());
    EXPECT_EQ(1, processor.getNumPrograms());
    EXPECT_EQ(0, processor.getCurrentProgram());
    EXPECT_EQ(juce::String("Default"), processor.getProgramName(0));
    EXPECT_EQ(0.0, processor.getTailLengthSeconds());
    EXPECT_FALSE(processor.acceptsMidi() || processor.producesMidi() || processor.isMidiEffect());
    EXPECT_TRUE(processor.hasEditor());
    EXPECT_EQ(0, processor.getLatencySamples());
    EXPECT_EQ(2, processor.getTotalNumInputChannels());
    EXPECT_EQ(2, processor.getTotalNumOutputChannels());

    EXPECT_TRUE(processor.isSending());
    EXPECT_EQ(0.0f, processor.trimDb());
    EXPECT_EQ(0, processor.busIndex());
    // Before any prepareToPlay the rate reads 44100 and the scratch buffer holds no samples.
    EXPECT_EQ(44100.0, processor.preparedSampleRate());
    EXPECT_EQ(0, processor.monoCopy().getNumSamples());
    EXPECT_EQ(0.0f, processor.sentPeak());
    // Construction alone maps the shared region and opens bus 0.
    EXPECT_NE(nullptr, processor.busEndpoint().region);
    EXPECT_EQ(0, processor.busEndpoint().openBus);
}

TEST(Processor, TwoProcessorsHaveDifferentOddSenderIds)
{
    VoiceSendProcessor a, b;
    EXPECT_NE(a.busEndpoint().senderId, b.busEndpoint().senderId);
    // The low bit is set in each id, so no id is even or zero.
    EXPECT_EQ(1u, a.busEndpoint().senderId & 1u);
    EXPECT_EQ(1u, b.busEndpoint().senderId & 1u);
}

TEST(Processor, AcceptsOnlyMonoOrStereoWithEqualInputAndOutput)
{
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    // Only mono to mono and stereo to stereo pass; mismatched, disabled, surround and
    // three-channel sets are all turned down.
    const Case cases[] = {
        {Set::mono(), Set::mono(), true},
        {Set::stereo(), Set::stereo(), true},
        {Set::mono(), Set::stereo(), false},
        {Set::stereo(), Set::mono(), false},
        {Set::disabled(), Set::stereo(), false},
        {Set::stereo(), Set::disabled(), false},
        {Set::disabled(), Set::disabled(), false},
        {Set::create5point1(), Set::create5point1(), false},
        {Set::createLCR(), Set::createLCR(), false},
    };
    VoiceSendProcessor processor;
    for (const auto& c : cases)
        EXPECT_EQ(c.accepted, processor.isBusesLayoutSupported(layout(c.in, c.out)))
            << c.in.getDescription() << " -> " << c.out.getDescription();
}

TEST(Processor, PrepareToPlaySizesTheScratchBufferOnce)
{
    VoiceSendProcessor processor;
    processor.prepareToPlay(48000.0, 512);
    EXPECT_EQ(48000.0, processor.preparedSampleRate());
    EXPECT_EQ(1, processor.monoCopy().getNumChannels());
    // 1024 is twice the 512-sample block.
    EXPECT_EQ(1024, processor.monoCopy().getNumSamples());

    const float* storage = processor.monoCopy().getReadPointer(0);
    processor.prepareToPlay(96000.0, 512);
    // The same block size at a new rate keeps the same storage, so re-preparing does not move the
    // buffer.
    EXPECT_EQ(storage, processor.monoCopy().getReadPointer(0));

    processor.prepareToPlay(44100.0, 16);
    // A 16-sample block gives 128 samples, more than twice its length, so small blocks get more
    // room than doubling alone would give.
    EXPECT_EQ(128, processor.monoCopy().getNumSamples());
}

// The audio thread must never allocate or enter the kernel. Both are checked on the real
// processBlock: heap calls are counted through this program's own malloc family, and system calls
// are forbidden outright by a seccomp filter in a child process, which the kernel kills on the first
// one.

#include "plugin/SendPath.h"
#include "plugin/VoiceSendProcessor.h"
#include "support/RealtimeChecks.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace RealtimeChecks;

namespace
{
class RealtimeSafety : public testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::removeRegions();
        processor = std::make_unique<VoiceSendProcessor>();
        processor->prepareToPlay(48000.0, 512);
        stereo.setSize(2, 512);
        mono.setSize(1, 300);
        tooLong.setSize(1, 4096);
        for (int i = 0; i < 512; ++i)
        {
            stereo.setSample(0, i, std::sin(0.01f * static_cast<float>(i)));
            stereo.setSample(1, i, 0.5f);
        }
        mono.clear();
    }

    void TearDown() override
    {
        SendPath::useIsa(chosenAtLoad);
        processor.reset();
        TestEnvironment::removeRegions();
    }

    // The whole run below with each build of the send path this processor can run, in turn.
    void processManyBlocksWithEachBuild()
    {
        for (auto isa : {SendPath::Isa::sse2, SendPath::Isa::avx2})
            if (SendPath::useIsa(isa))
                processManyBlocks();
    }

    // A run through every branch of the send path: stereo and mono, trimmed and unity, silenced,
    // paused, another sender on the bus, a block too long to send.
    void processManyBlocks()
    {
        juce::MidiBuffer midi;
        const float gains[] = {0.0f, 6.0f, -3.0f, -120.0f, 0.0005f};
        for (int i = 0; i < 2000; ++i)
        {
            processor->setTrimDb(gains[i % 5]);
            processor->setSending((i % 7) != 0);
            if (i % 11 == 0)
                processor->busEndpoint().region->senderId = 12345;
            processor->processBlock(i % 3 == 0 ? mono : stereo, midi);
        }
        processor->processBlock(tooLong, midi);
    }

    const SendPath::Isa chosenAtLoad = SendPath::currentIsa();
    std::unique_ptr<VoiceSendProcessor> processor;
    juce::AudioBuffer<float> stereo, mono, tooLong;
};
} // namespace

TEST_F(RealtimeSafety, ProcessBlockNeverTouchesTheHeap)
{
    juce::AudioBuffer<float> warmUp(2, 64);
    juce::MidiBuffer midi;
    processor->processBlock(warmUp, midi);

    heapCalls = 0;
    counting = true;
    processManyBlocksWithEachBuild();
    counting = false;
    EXPECT_EQ(0, heapCalls.load());
    EXPECT_GT(processor->busEndpoint().region->blockCounter, 1000u);

    // The counter does see allocations.
    counting = true;
    juce::AudioBuffer<float> allocates(2, 128);
    counting = false;
    EXPECT_GT(heapCalls.load(), 0);
}

TEST_F(RealtimeSafety, ProcessBlockMakesNoSystemCall)
{
    const int status = runWithoutSystemCalls([this] { processManyBlocksWithEachBuild(); });
    if (WIFEXITED(status) && WEXITSTATUS(status) == noSeccomp)
        GTEST_SKIP() << "seccomp filters are not available here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
        << " (SIGSYS means a system call was made)";

    // The filter does catch a system call.
    const int probe = runWithoutSystemCalls([] { ::getppid(); });
    EXPECT_TRUE(WIFSIGNALED(probe) && WTERMSIG(probe) == SIGSYS);
}

// The send path against the floor of touching the input once (a memcpy of the block's channels),
// against that floor plus storing the block into a ring of the bus's size, and against the same
// processor with sending switched off; also the fused pass on its own, and the whole send path with
// its SSE2 build forced, for processors without AVX2.

#include "BenchSupport.h"
#include "plugin/SendPath.h"
#include "plugin/VoiceSendProcessor.h"
#include "voicebus/Region.h"

#include <cstdint>
#include <cstring>
#include <vector>
#include <xmmintrin.h>

namespace
{
// Every benchmark reads its block from, and the floor copies it into, memory at fixed places in one
// page-aligned arena: the channels 16 KB + 256 B apart, the copy 64 KB + 1 KB + 128 B past its
// source. Left to the heap, a source and destination a multiple of 4 KB apart made loads wait on
// unrelated stores (4K aliasing) in some runs and not in others, and the floor moved by a quarter.
constexpr int mostSamples = 4096, mostChannels = 2;
constexpr std::size_t channelStride = (mostSamples * sizeof(float) + 256) / sizeof(float);
constexpr std::size_t copyOffset = (65536 + 1024 + 128) / sizeof(float);
static_assert(copyOffset >= mostChannels * channelStride);
alignas(4096) float arena[copyOffset + mostChannels * channelStride];

juce::AudioBuffer<float> placedBuffer(int channels, int n, std::size_t offset)
{
    float* pointers[mostChannels];
    for (int ch = 0; ch < channels; ++ch)
        pointers[ch] = arena + offset + static_cast<std::size_t>(ch) * channelStride;
    return juce::AudioBuffer<float>(pointers, channels, n);
}

juce::AudioBuffer<float> testBlock(int channels, int n)
{
    auto block = placedBuffer(channels, n, 0);
    juce::Random random(7);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
            block.setSample(ch, i, random.nextFloat() - 0.5f);
    return block;
}

// Touching the input once: one memcpy per channel.
void copyInput(const juce::AudioBuffer<float>& block, juce::AudioBuffer<float>& copy)
{
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
        std::memcpy(copy.getWritePointer(ch), block.getReadPointer(ch),
                    sizeof(float) * static_cast<size_t>(block.getNumSamples()));
}

void memcpyInput(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const auto block = testBlock(channels, n);
    auto copy = placedBuffer(channels, n, copyOffset);
    for (auto _ : state)
    {
        copyInput(block, copy);
        benchmark::ClobberMemory();
    }
}

// The floor of a block that is published: the input touched once (as above), and then the block's
// mono samples written into a region's ring, moving through it block by block as the send path's
// ring slots do. A ring of 128 KB is larger than many processors' first-level data cache, so on
// those every block's slots have to be fetched back for writing; this shows what that costs on its
// own.
alignas(4096) VoiceBus::Region ringRegion;

void memcpyInputAndRing(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const auto block = testBlock(channels, n);
    auto copy = placedBuffer(channels, n, copyOffset);
    uint32_t position = 0;
    for (auto _ : state)
    {
        copyInput(block, copy);
        VoiceBus::writeRing(ringRegion, position, copy.getReadPointer(0), n);
        position += static_cast<uint32_t>(n);
        benchmark::ClobberMemory();
    }
}

void processBlock(benchmark::State& state, bool sending)
{
    const int channels = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    VoiceSendProcessor processor;
    processor.prepareToPlay(48000.0, n);
    processor.setSending(sending);
    processor.setTrimDb(-3.0f);
    auto block = testBlock(channels, n);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        processor.processBlock(block, midi);
        benchmark::ClobberMemory();
    }
    if (sending && processor.busEndpoint().region == nullptr)
        state.SkipWithError("no region: nothing was published");
}

void processBlockSending(benchmark::State& state)
{
    processBlock(state, true);
}

// As most hosts call it: from an audio thread that flushes denormals already.
void processBlockSendingFlushingHost(benchmark::State& state)
{
    const auto mode = _mm_getcsr();
    _mm_setcsr(mode | 0x8040u);
    processBlock(state, true);
    _mm_setcsr(mode);
}

void processBlockSendingSse2(benchmark::State& state)
{
    const auto loaded = SendPath::currentIsa();
    SendPath::useIsa(SendPath::Isa::sse2);
    processBlock(state, true);
    SendPath::useIsa(loaded);
}

// The copy, average, trim and peak alone, without the processor or the bus around them.
void fusedPass(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const auto block = testBlock(channels, n);
    std::vector<float> copy(static_cast<size_t>(n));
    const float gain = SendPath::trimGain(-3.0f);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(SendPath::mixRun(
            block.getArrayOfReadPointers(), SendPath::mixFor(channels, gain), 0, n, copy.data(), nullptr));
        benchmark::ClobberMemory();
    }
}

void processBlockNotSending(benchmark::State& state)
{
    processBlock(state, false);
}

void shapes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"channels", "samples"});
    for (int channels : {1, 2})
        for (int n : {64, 512, mostSamples})
            b->Args({channels, n});
}
} // namespace

BENCHMARK(memcpyInput)->Apply(shapes);
BENCHMARK(memcpyInputAndRing)->Apply(shapes);
BENCHMARK(processBlockSending)->Apply(shapes);
BENCHMARK(processBlockSendingFlushingHost)->Apply(shapes);
BENCHMARK(processBlockSendingSse2)->Apply(shapes);
BENCHMARK(processBlockNotSending)->Apply(shapes);
BENCHMARK(fusedPass)->Apply(shapes);

int main(int argc, char** argv)
{
    BenchSupport::useOwnBusNames();
    const juce::ScopedJuceInitialiser_GUI juce;
    BenchSupport::RatioReporter reporter;
    for (int channels : {1, 2})
        for (int n : {64, 512, mostSamples})
        {
            const auto shape = "/channels:" + std::to_string(channels) + "/samples:" + std::to_string(n);
            reporter.compare("processBlockSending" + shape, "memcpyInput" + shape);
            reporter.compare("processBlockSending" + shape, "memcpyInputAndRing" + shape);
            reporter.compare("processBlockSending" + shape, "processBlockNotSending" + shape);
            reporter.compare("processBlockSendingFlushingHost" + shape, "memcpyInput" + shape);
            reporter.compare("processBlockSendingSse2" + shape, "memcpyInput" + shape);
            reporter.compare("fusedPass" + shape, "memcpyInput" + shape);
        }
    return BenchSupport::run(argc, argv, reporter);
}

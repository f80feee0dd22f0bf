// The real-time send path: the host's audio passes through untouched while a mono, trimmed copy is
// metered and published onto the voice bus. Runs on the audio thread: no allocation, no lock, no
// system call; the scratch buffer was sized by prepareToPlay.

#include "plugin/SendPath.h"
#include "plugin/VoiceSendProcessor.h"

#include <atomic>
#include <bit>
#include <cmath>

namespace SendPath
{
namespace
{
Isa bestIsa() noexcept
{
    // Also safe from a static initialiser that runs before the compiler's own CPU probe.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? Isa::avx2 : Isa::sse2;
}

Pass passFor(Isa isa) noexcept
{
    return isa == Isa::avx2 ? passAvx2 : passSse2;
}

// Chosen once, when the code is loaded; the audio thread reads it once per block.
const Isa supported = bestIsa();
std::atomic<Isa> chosenIsa{supported};
std::atomic<Pass> chosenPass{passFor(supported)};
} // namespace

float trimGain(float gainDb) noexcept
{
    if (!(gainDb > silenceFloorDb)) // also catches NaN
        return 0.0f;
    return std::pow(10.0f, gainDb * 0.05f);
}

float RememberedGain::operator()(float gainDb) noexcept
{
    const auto bits = std::bit_cast<uint32_t>(gainDb);
    if (!known || bits != lastBits)
    {
        gain = trimGain(gainDb);
        lastBits = bits;
        known = true;
    }
    return gain;
}

Mix mixFor(int channels, float gain) noexcept
{
    const bool trim = std::abs(gain - 1.0f) > unityTolerance; // false for NaN
    if (channels == 1)
        return {1, trim ? 1 : 0, gain, 1.0f};

    const float average = 1.0f / static_cast<float>(channels);
    const bool powerOfTwo = (channels & (channels - 1)) == 0;
    if (trim && powerOfTwo)
        return {channels, 1, average * gain, 1.0f};
    return {channels, trim ? 2 : 1, average, gain};
}

const char* name(Isa isa) noexcept
{
    return isa == Isa::avx2 ? "avx2" : "sse2";
}

bool isSupported(Isa isa) noexcept
{
    return isa == Isa::sse2 || supported == Isa::avx2;
}

Isa currentIsa() noexcept
{
    return chosenIsa.load(std::memory_order_relaxed);
}

bool useIsa(Isa isa) noexcept
{
    if (!isSupported(isa))
        return false;
    chosenIsa.store(isa, std::memory_order_relaxed);
    chosenPass.store(passFor(isa), std::memory_order_relaxed);
    return true;
}

float mixRun(const float* const* channels, Mix mix, int from, int to, float* copy, float* slots) noexcept
{
    return chosenPass.load(std::memory_order_relaxed)(channels, mix, from, to, copy, slots);
}

float makeSentCopy(const float* const* channels, int numChannels, int n, float* copy, float gain) noexcept
{
    return mixRun(channels, mixFor(numChannels, gain), 0, n, copy, nullptr);
}
} // namespace SendPath

void VoiceSendProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    const int n = buffer.getNumSamples();
    if (n <= 0 || buffer.getNumChannels() <= 0 || n > monoBuffer.getNumSamples())
        return;

    const float* const* channels = buffer.getArrayOfReadPointers();
    const SendPath::Mix mix = SendPath::mixFor(buffer.getNumChannels(), trimGain(gainDb.load()));
    float* copy = monoBuffer.getWritePointer(0);

    // Sending, the pass writes each sample into the scratch copy and its ring slot at once, after
    // the header and before the write position, as publishing a finished copy would.
    float peak = 0.0f;
    const bool published =
        enabled.load() &&
        endpoint.publishInPlace(n, sampleRate,
                                [&](uint32_t from, uint32_t count, float* slots)
                                {
                                    const auto start = static_cast<int>(from);
                                    const auto end = start + static_cast<int>(count);
                                    peak = SendPath::largerPeak(
                                        peak, SendPath::mixRun(channels, mix, start, end, copy, slots));
                                });
    if (!published)
        peak = SendPath::mixRun(channels, mix, 0, n, copy, nullptr);

    // Only the window reads the peak, for display: it needs no ordering with the other stores, and
    // a sequentially consistent store would wait here for all of the block's stores to drain.
    sendPeak.store(peak, std::memory_order_relaxed);
}

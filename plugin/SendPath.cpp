// The pieces of the real-time send path that processBlock puts together. Audio thread: no
// allocation, no lock, no system call.

#include "plugin/SendPath.h"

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

Mix RememberedMix::operator()(int channels, float gainDb) noexcept
{
    const auto bits = std::bit_cast<uint32_t>(gainDb);
    if (channels != lastChannels || bits != lastBits)
    {
        mix = mixFor(channels, trimGain(gainDb));
        lastBits = bits;
        lastChannels = channels;
    }
    return mix;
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
} // namespace SendPath

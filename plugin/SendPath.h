#pragma once

#include "plugin/SendKernel.h"

#include <cstdint>
#include <xmmintrin.h>

/** The pieces of the send path, kept apart so that each can be checked and measured on its own. */
namespace SendPath
{
constexpr float silenceFloorDb = -100.0f;
constexpr float unityTolerance = 0.001f;

/** 10^(dB / 20) in single precision; exactly 0 at or below the silence floor (and for NaN). */
float trimGain(float gainDb) noexcept;

/** mixFor the last channel count and trimGain of the last dB value asked for, kept: the knob rarely
    moves and the layout less, and the power and the division cost more than all the rest of a
    block's bookkeeping. The dB value is recognised by its bits, NaN included. Audio thread only. */
class RememberedMix
{
public:
    Mix operator()(int channels, float gainDb) noexcept;

private:
    int lastChannels = 0; // a block has at least one channel: 0 until the first mix is worked out
    uint32_t lastBits = 0;
    Mix mix{};
};

/** How a block of `channels` channels is mixed at `gain`: the channel average, times `gain` unless it
    is within the unity tolerance. With 2, 4 or 8 channels both factors are applied as one (exact,
    as scaling by a power of two is); a single channel is not multiplied by its average of 1. */
Mix mixFor(int channels, float gain) noexcept;

/** The instruction sets the send path has a build of. */
enum class Isa
{
    sse2, // every x86-64 processor
    avx2
};

const char* name(Isa isa) noexcept;

/** Whether this processor can run `isa`'s build. */
bool isSupported(Isa isa) noexcept;

/** The build every processor in this process uses: the best one supported, chosen when the code is
    loaded. */
Isa currentIsa() noexcept;

/** Makes every processor use `isa`'s build from the next block on, for tests and benchmarks that run
    each in turn; returns false and changes nothing when the processor lacks it. */
bool useIsa(Isa isa) noexcept;

/** One pass over samples from ... to - 1 (from < to) of a block mixed as `mix` says: writes each
    mixed sample i into copy[i] and, unless `slots` is null, into slots[i - from], and returns the
    largest |sample| written, starting from 0; a NaN never wins. The channels are only read. */
float mixRun(const float* const* channels, Mix mix, int from, int to, float* copy, float* slots) noexcept;

/** Flushes denormals (FTZ and DAZ) for its lifetime and then restores the thread's mode, as
    juce::ScopedNoDenormals does, but writes the control register only when the thread does not flush
    them already: most hosts' audio threads do, and each write of the register costs about as much as
    the rest of a block's bookkeeping. */
class DenormalsFlushed
{
public:
    DenormalsFlushed() noexcept : saved(_mm_getcsr())
    {
        if ((saved & flushBits) != flushBits)
            _mm_setcsr(saved | flushBits);
    }
    ~DenormalsFlushed()
    {
        if ((saved & flushBits) != flushBits)
            _mm_setcsr(saved);
    }
    DenormalsFlushed(const DenormalsFlushed&) = delete;
    DenormalsFlushed& operator=(const DenormalsFlushed&) = delete;

private:
    static constexpr unsigned flushBits = 0x8040; // flush-to-zero | denormals-are-zero
    const unsigned saved;
};

/** The larger of two peaks (neither is NaN). */
inline float largerPeak(float a, float b) noexcept
{
    return a > b ? a : b;
}
} // namespace SendPath

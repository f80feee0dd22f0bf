#pragma once

#include "plugin/SendKernel.h"

/** The pieces of the send path, kept apart so that each can be checked and measured on its own. */
namespace SendPath
{
constexpr float silenceFloorDb = -100.0f;
constexpr float unityTolerance = 0.001f;

/** 10^(dB / 20) in single precision; exactly 0 at or below the silence floor (and for NaN). */
float trimGain(float gainDb) noexcept;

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

/** In one pass over the block: writes the average of its `numChannels` channels (n > 0 samples
    each), times `gain` unless it is within the unity tolerance, into `copy`, and returns the largest
    |sample| of that copy, starting from 0; a NaN never wins. The channels are only read. */
float makeSentCopy(const float* const* channels, int numChannels, int n, float* copy, float gain) noexcept;
} // namespace SendPath

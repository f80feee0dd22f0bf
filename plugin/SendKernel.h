#pragma once

// The send path's one pass over a block, built once per instruction set (SendKernelSse2.cpp,
// SendKernelAvx2.cpp). Only plain types cross this boundary: nothing inline with external linkage
// may be compiled for AVX2, or the linker could hand it to code that runs on any x86-64 processor.

namespace SendPath
{
/** What the pass does to every sample: the channels summed in channel order, then `multiplies`
    (0, 1 or 2) multiplications, by `first` and then by `second`. Neither factor is ever NaN.
    An aggregate on purpose (see above). */
struct Mix
{
    int channels;
    int multiplies;
    float first;
    float second;
};

/** One pass over samples from ... to - 1 (from < to) of a block of mix.channels channels: writes
    each mixed sample i into copy[i] and, unless `slots` is null, into slots[i - from] as well, and
    returns the largest |sample| written, starting from 0; a NaN never wins. */
using Pass = float (*)(const float* const* channels, Mix mix, int from, int to, float* copy,
                       float* slots) noexcept;

float passSse2(const float* const* channels, Mix mix, int from, int to, float* copy, float* slots) noexcept;
float passAvx2(const float* const* channels, Mix mix, int from, int to, float* copy,
               float* slots) noexcept; // needs AVX2
} // namespace SendPath

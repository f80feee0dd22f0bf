// The fused pass for every x86-64 processor (SSE2).

#include "plugin/SendKernelLoop.h"

float SendPath::passSse2(const float* const* channels, Mix mix, int from, int to, float* copy,
                         float* slots) noexcept
{
    return dispatch<Sse2Vector>(channels, mix, from, to, copy, slots);
}

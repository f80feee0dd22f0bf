// The fused pass for every x86-64 processor (SSE2).

#include "plugin/SendKernelLoop.h"

float SendPath::passSse2(const float* const* channels, Mix mix, float* copy, int n) noexcept
{
    return dispatch<Sse2Vector>(channels, mix, copy, n);
}

// The fused pass for processors with AVX2, compiled with -mavx2 (see plugin/CMakeLists.txt). Called
// only after the processor was found to have it.

#include "plugin/SendKernelLoop.h"

float SendPath::passAvx2(const float* const* channels, Mix mix, int from, int to, float* copy,
                         float* slots) noexcept
{
    return dispatch<Avx2Vector>(channels, mix, from, to, copy, slots);
}

#pragma once

// The fused pass, written once for any vector width. Included by the per-instruction-set files only;
// everything here has internal linkage, so each file keeps its own build of it.
//
// Per sample it performs exactly the operations of the step-by-step sequence it replaces: the
// channels added in channel order, then the multiplications; the peak is taken from the result.
// Two x86 details decide the bits when samples are NaN:
// - An addition of two NaNs returns the first operand's. Compilers treat addps as commutative and
//   may swap its operands, so the additions are written in assembly with the running sum first:
//   the result carries the NaN of the first NaN channel, whatever the registers and alignment.
// - maxps returns its second operand when either is NaN; keeping the running peak there means a
//   NaN sample never becomes the peak.
// Multiplications keep the compiler's operand order: their factor is never NaN, so it cannot matter.

#include "plugin/SendKernel.h"

#include <immintrin.h>

namespace
{
// One sample at a time, in the low lane of an SSE register: the tail of a block.
struct ScalarLane
{
    using Reg = __m128;
    static constexpr int width = 1;

    static Reg load(const float* p) noexcept { return _mm_load_ss(p); }
    static void store(float* p, Reg v) noexcept { _mm_store_ss(p, v); }
    static Reg broadcast(float v) noexcept { return _mm_set_ss(v); }
    static Reg zero() noexcept { return _mm_setzero_ps(); }
    static Reg mul(Reg a, Reg b) noexcept { return _mm_mul_ss(a, b); }
    static Reg magnitude(Reg a) noexcept
    {
        return _mm_and_ps(a, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
    }
    static Reg max(Reg a, Reg b) noexcept { return _mm_max_ss(a, b); }

    static Reg addFrom(Reg sum, const float* p) noexcept
    {
#ifdef __AVX__
        asm("vaddss %1, %0, %0" : "+x"(sum) : "m"(*p));
#else
        asm("addss %1, %0" : "+x"(sum) : "m"(*p));
#endif
        return sum;
    }

    static float largest(Reg v) noexcept
    {
        return _mm_cvtss_f32(v);
    }
};

#ifndef __AVX__
struct Sse2Vector
{
    using Reg = __m128;
    static constexpr int width = 4;

    static Reg load(const float* p) noexcept { return _mm_loadu_ps(p); }
    static void store(float* p, Reg v) noexcept { _mm_storeu_ps(p, v); }
    static Reg broadcast(float v) noexcept { return _mm_set1_ps(v); }
    static Reg zero() noexcept { return _mm_setzero_ps(); }
    static Reg mul(Reg a, Reg b) noexcept { return _mm_mul_ps(a, b); }
    static Reg magnitude(Reg a) noexcept
    {
        return _mm_and_ps(a, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
    }
    static Reg max(Reg a, Reg b) noexcept { return _mm_max_ps(a, b); }

    static Reg addFrom(Reg sum, const float* p) noexcept
    {
        // addps only takes an aligned memory operand, so the channel is loaded first.
        const Reg value = _mm_loadu_ps(p);
        asm("addps %1, %0" : "+x"(sum) : "x"(value));
        return sum;
    }

    static float largest(Reg v) noexcept
    {
        v = _mm_max_ps(v, _mm_movehl_ps(v, v));
        v = _mm_max_ss(v, _mm_shuffle_ps(v, v, 1));
        return _mm_cvtss_f32(v);
    }
};
#else
struct Avx2Vector
{
    using Reg = __m256;
    static constexpr int width = 8;

    static Reg load(const float* p) noexcept { return _mm256_loadu_ps(p); }
    static void store(float* p, Reg v) noexcept { _mm256_storeu_ps(p, v); }
    static Reg broadcast(float v) noexcept { return _mm256_set1_ps(v); }
    static Reg zero() noexcept { return _mm256_setzero_ps(); }
    static Reg mul(Reg a, Reg b) noexcept { return _mm256_mul_ps(a, b); }
    static Reg magnitude(Reg a) noexcept
    {
        return _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    }
    static Reg max(Reg a, Reg b) noexcept { return _mm256_max_ps(a, b); }

    static Reg addFrom(Reg sum, const float* p) noexcept
    {
        asm("vaddps %1, %0, %0" : "+x"(sum) : "m"(*reinterpret_cast<const __m256_u*>(p)));
        return sum;
    }

    static float largest(Reg v) noexcept
    {
        __m128 half = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        half = _mm_max_ps(half, _mm_movehl_ps(half, half));
        half = _mm_max_ss(half, _mm_shuffle_ps(half, half, 1));
        return _mm_cvtss_f32(half);
    }
};
#endif

// The block's channels. The first two are held apart from the array: the stores through `copy` may
// alias anything, and this way they cannot make the loop fetch the pointers again.
struct Channels
{
    const float* first;
    const float* second;
    const float* const* all;
    int count;
};

// Count: 1, 2, or 0 for any other number of channels. Multiplies: 0, 1 or 2.
template <class V, int Count, int Multiplies>
inline typename V::Reg mixAt(const Channels& in, int i, typename V::Reg first,
                             typename V::Reg second) noexcept
{
    auto sum = V::load(in.first + i);
    if constexpr (Count == 2)
        sum = V::addFrom(sum, in.second + i);
    else if constexpr (Count == 0)
        for (int ch = 1; ch < in.count; ++ch)
            sum = V::addFrom(sum, in.all[ch] + i);
    if constexpr (Multiplies >= 1)
        sum = V::mul(sum, first);
    if constexpr (Multiplies >= 2)
        sum = V::mul(sum, second);
    return sum;
}

// Sample i (and the following ones of the register) into the copy, and into the slots if asked for.
template <class V, bool ToSlots>
inline void store(typename V::Reg value, float* copy, float* slots, int from, int i) noexcept
{
    V::store(copy + i, value);
    if constexpr (ToSlots)
        V::store(slots + (i - from), value);
}

// ToSlots: whether every sample is stored into `slots` as well as `copy`.
template <class V, int Count, int Multiplies, bool ToSlots>
float fusedPass(const float* const* channels, SendPath::Mix mix, int from, int to, float* copy,
                float* slots) noexcept
{
    using Reg = typename V::Reg;
    constexpr int width = V::width;
    constexpr int unroll = 4; // independent peaks, so maxps's latency does not chain the loop

    const Channels in{channels[0], mix.channels > 1 ? channels[1] : nullptr, channels, mix.channels};
    const Reg first = V::broadcast(mix.first);
    const Reg second = V::broadcast(mix.second);
    Reg peaks[unroll] = {V::zero(), V::zero(), V::zero(), V::zero()};

    int i = from;
    for (; i + unroll * width <= to; i += unroll * width)
        for (int u = 0; u < unroll; ++u)
        {
            const Reg value = mixAt<V, Count, Multiplies>(in, i + u * width, first, second);
            store<V, ToSlots>(value, copy, slots, from, i + u * width);
            peaks[u] = V::max(V::magnitude(value), peaks[u]);
        }
    for (; i + width <= to; i += width)
    {
        const Reg value = mixAt<V, Count, Multiplies>(in, i, first, second);
        store<V, ToSlots>(value, copy, slots, from, i);
        peaks[0] = V::max(V::magnitude(value), peaks[0]);
    }

    // No peak holds a NaN, so the order of these maxima cannot change the result.
    const Reg all = V::max(V::max(peaks[0], peaks[1]), V::max(peaks[2], peaks[3]));
    ScalarLane::Reg peak = ScalarLane::broadcast(V::largest(all));

    using S = ScalarLane;
    const S::Reg firstLane = S::broadcast(mix.first);
    const S::Reg secondLane = S::broadcast(mix.second);
    for (; i < to; ++i)
    {
        const S::Reg value = mixAt<S, Count, Multiplies>(in, i, firstLane, secondLane);
        store<S, ToSlots>(value, copy, slots, from, i);
        peak = S::max(S::magnitude(value), peak);
    }
    return S::largest(peak);
}

template <class V, int Count, int Multiplies>
float toCopyOrSlots(const float* const* channels, SendPath::Mix mix, int from, int to, float* copy,
                    float* slots) noexcept
{
    return slots != nullptr ? fusedPass<V, Count, Multiplies, true>(channels, mix, from, to, copy, slots)
                            : fusedPass<V, Count, Multiplies, false>(channels, mix, from, to, copy, slots);
}

template <class V>
float dispatch(const float* const* channels, SendPath::Mix mix, int from, int to, float* copy,
               float* slots) noexcept
{
    if (mix.channels == 1)
        return mix.multiplies == 0 ? toCopyOrSlots<V, 1, 0>(channels, mix, from, to, copy, slots)
                                   : toCopyOrSlots<V, 1, 1>(channels, mix, from, to, copy, slots);
    if (mix.channels == 2)
        return mix.multiplies == 1 ? toCopyOrSlots<V, 2, 1>(channels, mix, from, to, copy, slots)
                                   : toCopyOrSlots<V, 2, 2>(channels, mix, from, to, copy, slots);
    return mix.multiplies == 1 ? toCopyOrSlots<V, 0, 1>(channels, mix, from, to, copy, slots)
                               : toCopyOrSlots<V, 0, 2>(channels, mix, from, to, copy, slots);
}
} // namespace

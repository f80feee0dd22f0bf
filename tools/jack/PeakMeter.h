#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace TonquillBus::jack
{
/** Keeps the loudest sample since the last take(), written by the audio thread only. */
class PeakMeter
{
public:
    void add(const float* samples, uint32_t count) noexcept
    {
        float loudest = peak.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < count; ++i)
            loudest = std::max(loudest, std::abs(samples[i])); // a NaN never wins the comparison
        peak.store(loudest, std::memory_order_relaxed);
    }

    float take() noexcept { return peak.exchange(0.0f, std::memory_order_relaxed); }

private:
    std::atomic<float> peak{0.0f};
};
} // namespace TonquillBus::jack

#pragma once

#include <cstdint>
#include <vector>

namespace TonquillBus::receive
{
/** The level of the samples taken in: the loudest finite one, and the non-finite ones (NaN,
    infinity), which carry no level, counted instead. */
struct Level
{
    float peak = 0.0f;
    uint64_t samples = 0;
    uint64_t nonFinite = 0;

    void add(const std::vector<float>& block);
};
} // namespace TonquillBus::receive

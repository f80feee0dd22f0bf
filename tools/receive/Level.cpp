/*
 * Folds a block into the level: finite samples may raise the absolute peak, non-finite ones are
 * only counted, and all of them add to samples.
 */
#include "tools/receive/Level.h"

#include <algorithm>
#include <cmath>

namespace TonquillBus::receive
{
void Level::add(const std::vector<float>& block)
{
    for (const float sample : block)
    {
        if (std::isfinite(sample))
            peak = std::max(peak, std::abs(sample));
        else
            ++nonFinite;
    }
    samples += block.size();
}
} // namespace TonquillBus::receive

/*
 * Forwards each audio block to the bus endpoint, then counts and meters it.
 */
#include "tools/JackBridge.h"

namespace BusTool
{
void Publisher::process(const float* samples, uint32_t count, double sampleRate) noexcept
{
    endpoint.publish(samples, static_cast<int>(count), sampleRate);
    blocks.fetch_add(1, std::memory_order_relaxed);
    meter.add(samples, count);
}
} // namespace BusTool

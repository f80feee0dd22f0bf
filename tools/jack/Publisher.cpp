/*
 * Hands each audio-thread period to the endpoint as one block, then counts it and feeds the peak
 * meter.
 */
#include "tools/jack/Publisher.h"

namespace TonquillBus::jack
{
void Publisher::process(const float* samples, uint32_t count, double sampleRate) noexcept
{
    endpoint.publish(samples, static_cast<int>(count), sampleRate);
    blocks.fetch_add(1, std::memory_order_relaxed);
    meter.add(samples, count);
}
} // namespace TonquillBus::jack

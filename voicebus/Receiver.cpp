#include "voicebus/Receiver.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace VoiceBus
{
using VoiceBus::ringLength;
using VoiceBus::shared;

namespace
{
// Positions are free-running 32-bit counts; a distance this large means the position went backwards.
constexpr uint32_t wentBackwards = 0x80000000u;
} // namespace

Receiver::Receiver(VoiceBus::Region& r) noexcept
    : region(r), readPos(shared(r.writePos).load(std::memory_order_acquire))
{
}

double Receiver::sampleRate() const noexcept
{
    return shared(region.sampleRate).load(std::memory_order_relaxed);
}

uint32_t Receiver::writePosition() const noexcept
{
    return shared(region.writePos).load(std::memory_order_acquire);
}

uint32_t Receiver::pending() const noexcept
{
    if (detached)
        return 0;
    const uint32_t count = shared(region.writePos).load(std::memory_order_acquire) - readPos;
    if (count >= wentBackwards)
        return 0;
    return std::min(count, static_cast<uint32_t>(ringLength));
}

Arrival Receiver::poll(std::vector<float>& samples)
{
    const std::size_t first = samples.size();
    const uint32_t room = std::max(pending(), 1u); // at least one, so that an empty step still has a buffer
    samples.resize(first + room);
    const Arrival arrival = read(samples.data() + first, room);
    samples.resize(first + arrival.read);
    return arrival;
}

Arrival Receiver::read(float* out, uint32_t capacity) noexcept
{
    Arrival arrival;
    // A region re-laid out by another version must not get our heartbeat written into its bytes.
    if (detached || shared(region.magic).load() != VoiceBus::layoutMagic)
    {
        detached = true;
        arrival.layoutLost = true;
        return arrival;
    }

    shared(region.receiverHeartbeat).fetch_add(1, std::memory_order_relaxed);

    const uint32_t end = shared(region.writePos).load(std::memory_order_acquire);
    uint32_t unread = end - readPos;
    if (unread >= wentBackwards)
    {
        // The region was laid out afresh under us: go on from its new position.
        readPos = end;
        return arrival;
    }
    if (unread > static_cast<uint32_t>(ringLength))
    {
        // The ring keeps only the latest ringLength samples; everything older is gone.
        arrival.lost = unread - ringLength;
        readPos = end - ringLength;
        unread = ringLength;
    }

    const uint32_t count = std::min(unread, capacity);
    if (count == 0)
    {
        lost += arrival.lost;
        return arrival;
    }

    const uint32_t start = readPos & VoiceBus::ringMask;
    const uint32_t firstRun = std::min(count, static_cast<uint32_t>(ringLength) - start);
    std::memcpy(out, region.ring + start, firstRun * sizeof(float));
    std::memcpy(out + firstRun, region.ring, (count - firstRun) * sizeof(float));

    // The sender never waits for us: if it lapped the oldest samples while we copied them, those
    // copies may be torn. They are counted as lost instead of being passed on.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (shared(region.magic).load(std::memory_order_relaxed) != VoiceBus::layoutMagic)
    {
        // Laid out afresh, or cut short and replaced by zeros (see MappingGuard), while we copied.
        detached = true;
        arrival.layoutLost = true;
        lost += arrival.lost;
        return arrival;
    }
    const uint32_t after = shared(region.writePos).load(std::memory_order_relaxed);
    const uint32_t distance = after - readPos;
    if (distance >= wentBackwards)
    {
        readPos = after;
        lost += arrival.lost;
        return arrival;
    }
    arrival.read = count;
    if (distance > static_cast<uint32_t>(ringLength))
    {
        const uint32_t overwritten = std::min(count, distance - static_cast<uint32_t>(ringLength));
        std::memmove(out, out + overwritten, (count - overwritten) * sizeof(float));
        arrival.read = count - overwritten;
        arrival.lost += overwritten;
    }

    readPos += count;
    lost += arrival.lost;
    return arrival;
}
} // namespace VoiceBus

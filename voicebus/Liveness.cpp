/*
 * Turns the region's counters into verdicts. BusWatch hands the heartbeat and block counts to two
 * Pulses, each of which remembers when its count last changed. CollisionWatch counts the
 * consecutive windows in which the collision count moved.
 */
#include "voicebus/Liveness.h"

#include <chrono>

namespace VoiceBus::Liveness
{
Signs signsOf(Region& region) noexcept
{
    return {shared(region.receiverHeartbeat).load(std::memory_order_relaxed),
            shared(region.blockCounter).load(std::memory_order_relaxed)};
}

double clockMs() noexcept
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Pulse::note(uint64_t value, double nowMs) noexcept
{
    // An unchanged value keeps the old move time, and the first value always counts as a move.
    if (last && *last == value)
        return;
    last = value;
    movedAtMs = nowMs;
}

bool Pulse::movedWithin(double windowMs, double nowMs) const noexcept
{
    return last && stillForMs(nowMs) < windowMs;
}

double Pulse::stillForMs(double nowMs) const noexcept
{
    return nowMs - movedAtMs;
}

void BusWatch::note(const Signs& signs, double nowMs) noexcept
{
    heartbeat.note(signs.heartbeat, nowMs);
    blocks.note(signs.blocks, nowMs);
}

bool BusWatch::receiverAttached(double nowMs) const noexcept
{
    return heartbeat.movedWithin(stillAfterMs, nowMs);
}

bool BusWatch::blocksArriving(double nowMs) const noexcept
{
    return blocks.movedWithin(stillAfterMs, nowMs);
}

bool BusWatch::idle(double nowMs) const noexcept
{
    // A counter that was never noted also counts as still here.
    return !heartbeat.movedWithin(idleAfterMs, nowMs) && !blocks.movedWithin(idleAfterMs, nowMs);
}

bool CollisionWatch::anotherSends(int32_t collisionCount, double nowMs) noexcept
{
    if (!windowEndMs)
        windowEndMs = nowMs + collisionWindowMs;
    else if (nowMs >= *windowEndMs)
    {
        // One window without a change resets the run: with seen at 0, counts of 3 then 5 at
        // successive window ends give 1 then 2, which is enough for collisionWindowsInARow.
        windowsWithCollisions = collisionCount != seen ? windowsWithCollisions + 1 : 0;
        seen = collisionCount;
        windowEndMs = nowMs + collisionWindowMs;
    }
    return windowsWithCollisions >= collisionWindowsInARow;
}
} // namespace VoiceBus::Liveness

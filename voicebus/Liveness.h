#pragma once

// The one reading of a bus's signs of life, for whoever watches a bus from outside its audio thread
// (the plug-in's window, tonquill-bus status, jack-in). Nothing in a region says "alive": a receiver
// moves the heartbeat at every step it takes, a sender the block counter at every block, and a second
// sender on our bus shows as collisions counted by our endpoint. Each is judged over a window of time
// stated here once. The watchers are plain values that are handed the monotonic clock in
// milliseconds: they never look at a clock or wait themselves.

#include "voicebus/Region.h"

#include <cstdint>
#include <optional>

namespace VoiceBus::Liveness
{
/** Receivers step every few milliseconds (listen and record every 10 ms, jack-out every period, a
    plug-in every block), senders publish as often: a counter still for this long has none behind it. */
constexpr double stillAfterMs = 200.0;

/** Collisions are counted window by window. A sender that has finished (a closed DAW, an earlier
    jack-in) leaves its id behind, which costs one collision; a live one keeps adding them. */
constexpr double collisionWindowMs = 250.0;
constexpr int collisionWindowsInARow = 2;

/** A region of another layout whose heartbeat and blocks stood still for this long is idle: its
    owner has gone, and it may be laid out afresh. */
constexpr double idleAfterMs = 2000.0;

/** The counters a watcher reads, as they stand in the region. */
struct Signs
{
    uint64_t heartbeat = 0;
    uint64_t blocks = 0;
};

/** Reads them relaxed: only whether they move matters, never what they order. */
Signs signsOf(Region& region) noexcept;

/** The monotonic clock in milliseconds, for callers that have none of their own to hand the watchers. */
double clockMs() noexcept;

/** One counter that something alive keeps moving. The first reading counts as a move: until a window
    has passed, nothing says otherwise. */
class Pulse
{
public:
    void note(uint64_t value, double nowMs) noexcept;

    /** Whether it moved less than `windowMs` ago. */
    bool movedWithin(double windowMs, double nowMs) const noexcept;

    /** How long it has stood still: since its last move, or since the first reading. */
    double stillForMs(double nowMs) const noexcept;

private:
    std::optional<uint64_t> last;
    double movedAtMs = 0.0;
};

/** A bus watched from outside: whether a receiver is attached, whether blocks arrive, whether the
    region is idle. Reset it (assign a fresh one) when the region watched is another one. */
class BusWatch
{
public:
    void note(const Signs& signs, double nowMs) noexcept;

    bool receiverAttached(double nowMs) const noexcept;
    bool blocksArriving(double nowMs) const noexcept;
    bool idle(double nowMs) const noexcept;

private:
    Pulse heartbeat;
    Pulse blocks;
};

/** Whether another sender still publishes on the bus our endpoint sends on, from the endpoint's
    collision count (which starts at 0 when it opens). */
class CollisionWatch
{
public:
    /** Notes the count as read at `nowMs`; true once it moved in collisionWindowsInARow windows in a
        row, and for as long as it keeps moving window after window. */
    bool anotherSends(int32_t collisionCount, double nowMs) noexcept;

private:
    int32_t seen = 0;
    int windowsWithCollisions = 0;
    std::optional<double> windowEndMs;
};
} // namespace VoiceBus::Liveness

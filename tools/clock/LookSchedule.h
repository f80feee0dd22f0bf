#pragma once

// When jack-out's watch looks at the bus next. A block is timed by the first look that finds it, and
// only as closely as that look followed the one before: looking every millisecond times every block
// to a millisecond, at a thousand wake-ups a second, which cost more than all else jack-out does.
// The sender's line needs no more than some of its blocks, each timed as closely, so the watch looks
// every millisecond for a while, then sleeps three times as long, in turn. A block found by the first
// look after a sleep came at some time during it and is not timed.
//
// The windows keep a pace of their own, blind to the sender: had they been placed where the line
// says the next block is due, the blocks that come earlier than the line (the very ones that correct
// it) would fall into the sleeps, and the line, fitted from the late ones alone, would confirm itself
// as it ran off.

namespace BusTool
{
class LookSchedule
{
public:
    enum class Look
    {
        again,      // a millisecond or so after the last look: a block it finds came in between
        afterSleep, // after a longer sleep: when a block it finds came is unknown
    };

    struct Next
    {
        double sleepSeconds;
        Look look;
    };

    /** A look came at `now` (seconds): when and how to look next. */
    Next after(double now) noexcept;

    static constexpr double closeLookSeconds = 0.001;
    static constexpr double watchSeconds = 0.04; // looking every millisecond
    static constexpr double sleepSeconds = 0.12; // then not at all

private:
    double watchUntil = 0.0;
    bool started = false;
};
} // namespace BusTool

// The reading of a bus's signs of life, on made-up readings at made-up times: what the window, status
// and jack-in conclude from a heartbeat, a block counter and a collision count.

#include "voicebus/Liveness.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
namespace Liveness = VoiceBus::Liveness;

// A made-up observation fed to BusWatch::note: the two counters as read at time atMs.
struct Reading
{
    double atMs;
    uint64_t heartbeat;
    uint64_t blocks;
};

// What the three BusWatch queries should answer when asked at time atMs.
struct Verdict
{
    double atMs;
    bool receiverAttached;
    bool blocksArriving;
    bool idle;
};
} // namespace

TEST(Liveness, AReceiverAndASenderAreTheirsWhileTheirCountersMoveWithinTheWindow)
{
    struct Case
    {
        const char* name;
        std::vector<Reading> readings;
        std::vector<Verdict> verdicts; // after the readings, at these times
    };
    // The cases show a move window of 200 ms: a first reading at 1000 still counts as a move at
    // 1199.9 but not at 1200. They also show an idle window of 2000 ms counted from the last move
    // of either counter, so a block at 1500 gives idle at 3500 and a heartbeat at 1900 gives idle
    // at 3900.
    const Case cases[] = {
        {"status: both moved between two looks a window apart",
         {{0.0, 7, 100}, {200.0, 8, 101}},
         {{200.0, true, true, false}}},
        {"status: neither moved between two looks a window apart",
         {{0.0, 7, 100}, {200.0, 7, 100}},
         {{200.0, false, false, false}}},
        {"status: only the heartbeat moved (a receiver, no sender)",
         {{0.0, 0, 5}, {200.0, 3, 5}},
         {{200.0, true, false, false}}},
        {"the first reading counts as a move until a window has passed",
         {{1000.0, 7, 100}},
         {{1199.9, true, true, false}, {1200.0, false, false, false}}},
        {"a heartbeat that stops is gone a window after its last move",
         {{0.0, 1, 0}, {10.0, 2, 0}, {20.0, 3, 0}, {120.0, 3, 0}, {219.0, 3, 0}},
         {{219.0, true, false, false}, {220.0, false, false, false}}},
        {"idle once neither counter moved for the idle window, counted from the first reading",
         {{0.0, 4, 9}, {1999.0, 4, 9}},
         {{1999.0, false, false, false}, {2000.0, false, false, true}}},
        {"a block puts idleness off by the whole window",
         {{0.0, 4, 9}, {1500.0, 4, 10}},
         {{2000.0, false, false, false}, {3499.0, false, false, false}, {3500.0, false, false, true}}},
        {"a heartbeat alone keeps a region from being idle",
         {{0.0, 4, 9}, {1900.0, 5, 9}},
         {{3000.0, false, false, false}, {3900.0, false, false, true}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Liveness::BusWatch watch;
        // Every reading is noted before any verdict is asked for, so each verdict depends only on
        // the last moves and the query time.
        for (const auto& reading : c.readings)
            watch.note({reading.heartbeat, reading.blocks}, reading.atMs);
        for (const auto& verdict : c.verdicts)
        {
            SCOPED_TRACE(verdict.atMs);
            EXPECT_EQ(verdict.receiverAttached, watch.receiverAttached(verdict.atMs));
            EXPECT_EQ(verdict.blocksArriving, watch.blocksArriving(verdict.atMs));
            EXPECT_EQ(verdict.idle, watch.idle(verdict.atMs));
        }
    }
}

// Collisions are fed in the way jack-in's endpoint would see them: as a running count sampled
// every 10 ms.
TEST(Liveness, AnotherSenderIsOneWhoseCollisionsComeWindowAfterWindow)
{
    // The count as jack-in's endpoint holds it, read every 10 ms for two seconds; `collisionsAt` says
    // when another sender's block was found before ours.
    struct Case
    {
        const char* name;
        std::vector<double> collisionsAt;
        double firstSaidAtMs; // -1: never
        bool saidAtTheEnd;
    };
    // Only the window's name is used, so the timings below keep following whatever
    // collisionWindowMs is set to.
    const double window = Liveness::collisionWindowMs;
    std::vector<double> everyPeriod, everyOtherWindow, untilHalfASecond;
    for (double t = 0.0; t < 2000.0; t += 5.0)
        everyPeriod.push_back(t);
    // One collision at 100 ms into every second window, which leaves every other window without
    // one.
    for (double t = 0.0; t < 2000.0; t += 2.0 * window)
        everyOtherWindow.push_back(t + 100.0);
    for (double t = 0.0; t < 500.0; t += 5.0)
        untilHalfASecond.push_back(t);
    // A single collision, or two far apart, never counts. A steady stream counts from two windows
    // in, which suggests collisions are needed in consecutive windows. A stream that stops at 500
    // ms is no longer reported by the end.
    const Case cases[] = {
        {"nobody else", {}, -1.0, false},
        {"a finished sender's id, found by the first block", {0.0}, -1.0, false},
        {"a sender that left its id and one that comes back once later", {0.0, 900.0}, -1.0, false},
        {"a live sender", everyPeriod, 2.0 * window, true},
        {"a sender heard in every other window only", everyOtherWindow, -1.0, false},
        {"a live sender that stops after half a second", untilHalfASecond, 2.0 * window, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Liveness::CollisionWatch watch;
        int32_t count = 0;
        std::size_t next = 0;
        double firstSaid = -1.0;
        bool saidLast = false;
        for (double now = 0.0; now < 2000.0; now += 10.0)
        {
            // Every collision timed at or before the current tick is added to the count before the
            // watch is asked.
            while (next < c.collisionsAt.size() && c.collisionsAt[next] <= now)
            {
                ++count;
                ++next;
            }
            // Records the first tick at which another sender is reported, and whether one is still
            // reported at the last tick.
            saidLast = watch.anotherSends(count, now);
            if (saidLast && firstSaid < 0.0)
                firstSaid = now;
        }
        EXPECT_DOUBLE_EQ(c.firstSaidAtMs, firstSaid);
        EXPECT_EQ(c.saidAtTheEnd, saidLast);
    }
}

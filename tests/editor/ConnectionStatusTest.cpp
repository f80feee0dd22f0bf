/*
 * Checks ConnectionStatus::decide, which turns a Reading of a bus region and the previous Watch
 * into a Verdict: a status text, a colour, an updated watch and a take-over flag. It also checks
 * the Monitor that makes such readings from a live endpoint. A table covers the texts and their
 * precedence. The sequence tests feed decisions in order through DecisionRun, so the watch carries
 * the heartbeat grace ticks, the collision count and a foreign region's idle time from one tick to
 * the next.
 */
#include "editor/ConnectionStatus.h"
#include "support/TestEnvironment.h"
#include "voicebus/Region.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace ConnectionStatus;

namespace
{
// Every version mismatch shows this text, whatever else the reading holds.
const juce::String mismatchText = "Tonquill / FX version mismatch - update BOTH plugins";

// This is the table's base reading: a mapped region, a receiver heartbeat of 1 and 44100 Hz. Each
// case changes only what it tests.
Reading connectedReading()
{
    Reading r;
    r.regionMapped = true;
    r.receiverHeartbeat = 1;
    r.sampleRate = 44100.0;
    return r;
}

// Runs decisions in order, carrying the watch along as the window's monitor does.
struct DecisionRun
{
    Watch watch;
    Verdict tick(const Reading& reading)
    {
        auto verdict = decide(watch, reading);
        // Feeding the returned watch into the next call is what lets the grace ticks, the
        // collision count and the idle timer advance; without it every tick would look like the
        // first.
        watch = verdict.watch;
        return verdict;
    }
};
} // namespace

TEST(ConnectionStatus, DecisionTable)
{
    // The rows fix the precedence: a mismatch beats a paused send, a pause beats a collision, and
    // a collision beats a missing receiver. The bus index is clamped into A ... H, so 12 shows H
    // and -2 shows A. The rate is shown in whole hertz, truncated, and as 0 when the region is
    // unmapped or the rate is NaN or 1e300.
    struct Case
    {
        const char* what;
        Watch before;
        Reading now;
        juce::String text;
        juce::Colour colour;
    };
    // This copies the connected reading and applies one change, so each row names only its
    // difference.
    auto with = [](auto change)
    {
        Reading r = connectedReading();
        change(r);
        return r;
    };
    // One case a line, as a table reads.
    // clang-format off
    const Case cases[] = {
        {"receiver present", {}, connectedReading(), "Connected  -  44100 Hz", green},
        {"rate truncated", {}, with([](Reading& r) { r.sampleRate = 44100.9; }), "Connected  -  44100 Hz", green},
        {"unmapped rate shows 0", {}, with([](Reading& r) { r.regionMapped = false; r.sampleRate = 48000; }),
         "Connected  -  0 Hz", green},
        {"hostile rate shows 0", {}, with([](Reading& r) { r.sampleRate = std::numeric_limits<double>::quiet_NaN(); }),
         "Connected  -  0 Hz", green},
        {"huge rate shows 0", {}, with([](Reading& r) { r.sampleRate = 1e300; }), "Connected  -  0 Hz", green},
        {"paused", {}, with([](Reading& r) { r.enabled = false; }), "Send paused", grey},
        {"collision", {}, with([](Reading& r) { r.collisionCount = 3; }),
         "Another Tonquill FX is sending on bus A - pick different buses", red},
        {"collision names bus H", {}, with([](Reading& r) { r.collisionCount = 1; r.bus = 7; }),
         "Another Tonquill FX is sending on bus H - pick different buses", red},
        {"no receiver", {1, 2, 0}, with([](Reading& r) { r.receiverHeartbeat = 1; }), "No Tonquill on bus A", amber},
        {"bus 7 is H", {1, 2, 0}, with([](Reading& r) { r.bus = 7; }), "No Tonquill on bus H", amber},
        {"bus above 7 shows H", {1, 2, 0}, with([](Reading& r) { r.bus = 12; }), "No Tonquill on bus H", amber},
        {"bus below 0 shows A", {1, 2, 0}, with([](Reading& r) { r.bus = -2; }), "No Tonquill on bus A", amber},
        {"paused beats collision and receiver", {}, with([](Reading& r) { r.enabled = false; r.collisionCount = 5; }),
         "Send paused", grey},
        {"collision beats receiver", {}, with([](Reading& r) { r.collisionCount = 1; }),
         "Another Tonquill FX is sending on bus A - pick different buses", red},
        {"mismatch beats paused", {}, with([](Reading& r) { r.versionMismatch = true; r.enabled = false; }),
         mismatchText, red},
        {"mismatch without mapping", {}, with([](Reading& r) { r.versionMismatch = true; r.regionMapped = false; }),
         mismatchText, red},
    };
    // clang-format on
    for (const auto& c : cases)
    {
        // Each case is decided once from its before watch, and none may ask for a take-over. Rows
        // that start from {1, 2, 0} with heartbeat 1 already report no receiver on this single
        // decision.
        const auto verdict = decide(c.before, c.now);
        EXPECT_EQ(c.text, verdict.text) << c.what;
        EXPECT_EQ(c.colour, verdict.colour) << c.what;
        EXPECT_FALSE(verdict.takeOver) << c.what;
    }
}

TEST(ConnectionStatus, AFrozenHeartbeatStillCountsForTwoTicks)
{
    DecisionRun monitor;
    auto reading = connectedReading();
    reading.receiverHeartbeat = 41;
    // The first tick sees heartbeat 41 as a change from the fresh watch.
    EXPECT_EQ(green, monitor.tick(reading).colour); // changed
    // After that, the unchanged heartbeat still reads as connected for two ticks, then as no
    // receiver until the value moves again.
    const juce::String expected[] = {"Connected  -  44100 Hz", "Connected  -  44100 Hz",
                                     "No Tonquill on bus A", "No Tonquill on bus A"};
    for (const auto& text : expected)
        EXPECT_EQ(text, monitor.tick(reading).text);

    reading.receiverHeartbeat = 42; // the receiver is back
    EXPECT_EQ("Connected  -  44100 Hz", monitor.tick(reading).text);
}

TEST(ConnectionStatus, OpeningOnASilentBusShowsConnectedForTwoTicksThenNoReceiver)
{
    DecisionRun monitor;
    Reading reading = connectedReading();
    // A heartbeat of 0 counts as no change from a fresh watch, so the two green ticks are grace
    // alone and the third reports no receiver.
    reading.receiverHeartbeat = 0;
    EXPECT_EQ(green, monitor.tick(reading).colour);
    EXPECT_EQ(green, monitor.tick(reading).colour);
    EXPECT_EQ("No Tonquill on bus A", monitor.tick(reading).text);
}

TEST(ConnectionStatus, TheCollisionMessageLastsWhileTheCountMoves)
{
    DecisionRun monitor;
    Reading reading = connectedReading();
    reading.collisionCount = 4; // counted before the window opened: shown once
    EXPECT_EQ(red, monitor.tick(reading).colour);
    reading.receiverHeartbeat = 2;
    // The count stays at 4, so the red message goes and the moving heartbeat shows connected.
    EXPECT_EQ(green, monitor.tick(reading).colour);
    reading.collisionCount = 5;
    reading.receiverHeartbeat = 3;
    // A new count brings the message back for the tick that sees it.
    EXPECT_EQ(red, monitor.tick(reading).colour);
    reading.receiverHeartbeat = 4;
    EXPECT_EQ(green, monitor.tick(reading).colour);
}

TEST(ConnectionStatus, AnIdleForeignRegionIsTakenOverAfterTwoSeconds)
{
    DecisionRun monitor;
    Reading reading = connectedReading();
    reading.versionMismatch = true;
    reading.blockCounter = 10;
    reading.receiverHeartbeat = 7;

    // blockCounter 10 and heartbeat 7 are recorded as activity 17, with a change time of 1000 ms;
    // the mismatch alone starts no take-over.
    reading.nowMs = 1000.0;
    auto verdict = monitor.tick(reading); // first activity value recorded: the count starts here
    EXPECT_EQ(mismatchText, verdict.text);
    EXPECT_EQ(17, verdict.watch.lastActivity);
    EXPECT_EQ(1000.0, verdict.watch.lastActivityChangeMs);

    // 1999 ms without a change in activity is not yet enough.
    reading.nowMs = 2999.0;
    verdict = monitor.tick(reading);
    EXPECT_EQ(mismatchText, verdict.text);
    EXPECT_FALSE(verdict.takeOver);

    // At exactly 2000 ms idle, the take-over is asked for.
    reading.nowMs = 3000.0;
    verdict = monitor.tick(reading);
    EXPECT_TRUE(verdict.takeOver);
    // The same tick already shows the normal status, with the rate of the wiped region.
    EXPECT_EQ("Connected  -  0 Hz", verdict.text);
}

TEST(ConnectionStatus, ActivityRestartsTheTakeOverCount)
{
    DecisionRun monitor;
    Reading reading = connectedReading();
    reading.versionMismatch = true;
    // The first tick records activity from blockCounter 0 and heartbeat 1 at 0 ms.
    reading.nowMs = 0.0;
    monitor.tick(reading);

    struct Step
    {
        double nowMs;
        uint64_t blockCounter, heartbeat;
        bool takeOver;
    };
    const Step steps[] = {
        {1500.0, 1, 1, false}, // a block: count restarts at 1500
        {3000.0, 1, 1, false}, // 1500 ms idle
        {3200.0, 1, 2, false}, // the other side's heartbeat moved: restart at 3200
        {5199.0, 1, 2, false}, // 1999 ms
        {5200.0, 1, 2, true},  // 2000 ms
    };
    for (const auto& step : steps)
    {
        reading.nowMs = step.nowMs;
        reading.blockCounter = step.blockCounter;
        reading.receiverHeartbeat = step.heartbeat;
        EXPECT_EQ(step.takeOver, monitor.tick(reading).takeOver) << step.nowMs;
    }
}

TEST(ConnectionStatus, NoTakeOverWithoutAMapping)
{
    DecisionRun monitor;
    // A default Reading, unlike the connected one, is not mapped, so however long it stays idle
    // the mismatch is only reported.
    Reading reading;
    reading.versionMismatch = true;
    for (double t : {0.0, 5000.0, 100000.0})
    {
        reading.nowMs = t;
        const auto verdict = monitor.tick(reading);
        EXPECT_FALSE(verdict.takeOver);
        EXPECT_EQ(mismatchText, verdict.text);
    }
}

TEST(StatusMonitor, ARegionMappedAfreshStartsItsIdleCountAgain)
{
    // Removing the shared regions first makes open(2) create a fresh one, and removing them at the
    // end keeps the foreign tag written here away from other tests.
    TestEnvironment::removeRegions();
    VoiceBus::Endpoint endpoint;
    endpoint.open(2);
    ASSERT_NE(nullptr, endpoint.region);
    endpoint.region->magic = 0x53564231; // another program's layout, idle
    endpoint.region->blockCounter = 10;
    endpoint.region->receiverHeartbeat = 7;
    // Opening again reads the changed magic and flags the version mismatch.
    endpoint.open(2);
    ASSERT_TRUE(endpoint.versionMismatch.load());

    ConnectionStatus::Monitor monitor;
    // The Monitor reads the endpoint itself and, like decide, records activity 17 at 0 ms.
    EXPECT_FALSE(monitor.tick(endpoint, true, 2, 0.0).takeOver);
    EXPECT_EQ(17, monitor.watch().lastActivity);

    // The same idle region mapped again, most likely at the same address: the count starts anew
    // instead of running on from 0 ms.
    endpoint.open(2);
    ASSERT_TRUE(endpoint.versionMismatch.load());
    // Activity is still 17, but the re-mapping moves its change time to 5000 ms, so 5000 ms of
    // stillness does not take over here.
    EXPECT_FALSE(monitor.tick(endpoint, true, 2, 5000.0).takeOver);
    EXPECT_EQ(17, monitor.watch().lastActivity);
    EXPECT_EQ(5000.0, monitor.watch().lastActivityChangeMs);
    // The rest of the watch runs on: the still heartbeat has its first tick of grace.
    EXPECT_EQ(1, monitor.watch().staleTicks);

    // These ticks are 1999 ms and 2000 ms after the re-mapping: the same threshold that decide
    // uses.
    EXPECT_FALSE(monitor.tick(endpoint, true, 2, 6999.0).takeOver);
    EXPECT_TRUE(monitor.tick(endpoint, true, 2, 7000.0).takeOver);
    // The monitor only reads: the region is laid out afresh by whoever acts on the verdict.
    EXPECT_TRUE(endpoint.versionMismatch.load());
    EXPECT_NE(VoiceBus::layoutMagic, endpoint.region->magic);
    endpoint.takeOver(); // as the processor does for the window
    EXPECT_FALSE(endpoint.versionMismatch.load());
    EXPECT_EQ(VoiceBus::layoutMagic, endpoint.region->magic);
    TestEnvironment::removeRegions();
}

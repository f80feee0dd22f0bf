// What the clock follower decides, period by period, on distances given to it: a table of the
// server's events and what each must (and must not) make of a sender on the server's own clock, the
// hand-over to the resampler for one on another clock, and the loop's lock and drift reading.

#include "tools/clock/ClockFollower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr double period = 256.0;
constexpr double block = 512.0;
constexpr double periodSeconds = period / rate;

TonquillBus::clock::ClockFollower::Start startAt(double waiting)
{
    return {rate, rate, block + 2.0 * period, waiting, static_cast<uint32_t>(block), period, false,
            0.0,  32.0};
}

/** A sender publishing blocks of 512 while we play periods of 256: the distance found at each
    period's start, a sawtooth, stepped by `shift` samples from period `from` on, and drifting by
    `ppm`. */
struct Sawtooth
{
    double ppm = 0.0;
    double shift = 0.0;
    int from = 0;

    double waiting(int p) const
    {
        // Playing starts just after a block landed (the one that made the distance), 64 samples
        // after it here.
        const double published =
            std::floor((p * period * (1.0 + ppm * 1.0e-6) + block + 64.0) / block) * block;
        return published - p * period + (p >= from ? shift : 0.0) + 2.0 * period;
    }
};

TonquillBus::clock::ClockFollower::Period periodAt(double waiting, double flowing)
{
    TonquillBus::clock::ClockFollower::Period p;
    p.seconds = periodSeconds;
    p.waiting = waiting;
    p.flowingSeconds = flowing;
    return p;
}

/** A period measured on a sender whose line puts it `distance` behind: the positions found, in whole
    blocks, lag the line by half a block on average. */
TonquillBus::clock::ClockFollower::Period onLine(double distance, double flowing)
{
    auto p = periodAt(distance - block / 2.0, flowing);
    p.lineDistance = distance;
    return p;
}
} // namespace

TEST(ClockFollower, TheServersEventsNeverMakeASenderOnItsClockResampled)
{
    struct Event
    {
        const char* what;
        Sawtooth sender;
        std::function<void(TonquillBus::clock::ClockFollower&)> tell;
        double dropExpected; // samples the follower has the player drop after it
    };
    // Each event happens 20 s in; the sender on the server's clock moves by what the event moves.
    const int at = static_cast<int>(20.0 / periodSeconds);
    const std::vector<Event> events{
        {"nothing", {}, [](TonquillBus::clock::ClockFollower&) {}, 0.0},
        {"a re-sorted graph: a period later", {0.0, period, at}, [](auto& f) { f.graphReordered(); }, 0.0},
        {"a re-sorted graph: a period earlier", {0.0, -period, at}, [](auto& f) { f.graphReordered(); }, 0.0},
        {"an xrun the sender missed too", {}, [](auto& f) { f.xrun(); }, 0.0},
        {"an xrun a sender on its own clock went on through",
         {0.0, 2400.0, at},
         [](auto& f) { f.xrun(); },
         2400.0},
    };
    for (const auto& event : events)
    {
        SCOPED_TRACE(event.what);
        TonquillBus::clock::ClockFollower follower;
        follower.start(startAt(event.sender.waiting(0)));
        double dropped = 0.0;
        for (int p = 0; p < static_cast<int>(60.0 / periodSeconds); ++p)
        {
            if (p == at)
                event.tell(follower);
            const auto measured =
                periodAt(event.sender.waiting(p) - dropped, static_cast<double>(p) * periodSeconds);
            const double drop = follower.afterXrun(measured);
            if (drop > 0.0)
            {
                follower.dropped(drop);
                dropped += drop;
            }
            ASSERT_FALSE(
                follower.watchDirect(periodAt(event.sender.waiting(p) - dropped, p * periodSeconds), true))
                << "taken for another clock " << (p - at) * periodSeconds << " s after the event";
        }
        EXPECT_NEAR(event.dropExpected, dropped, block);
        EXPECT_EQ(TonquillBus::clock::ClockFollower::Mode::direct, follower.mode());
        // What is reported as the distance is the one played.
        EXPECT_NEAR(follower.latencySeconds(), follower.targetSeconds(), 0.001);
    }
}

// A loaded machine: the server misses periods every second and a half for 40 s, and a sender on a
// clock of its own went on through each, its backlog showing up to a few periods after the server
// told of the xrun (its thread was held up by the same load) or before. What piled up is dropped each
// time; none of it is taken for a drift.
TEST(ClockFollower, AStormOfXrunsIsDroppedNotFollowed)
{
    for (const int showsAfter : {-3, 0, 3, 20})
    {
        SCOPED_TRACE(showsAfter);
        const Sawtooth sender;
        const int apart = static_cast<int>(1.5 / periodSeconds);
        const int stormFrom = static_cast<int>(10.0 / periodSeconds);
        const int stormTo = static_cast<int>(50.0 / periodSeconds);
        const auto xrunAt = [&](int p)
        { return p >= stormFrom && p < stormTo && (p - stormFrom) % apart == 0; };
        TonquillBus::clock::ClockFollower follower;
        follower.start(startAt(sender.waiting(0)));
        double piledUp = 0.0, dropped = 0.0;
        for (int p = 0; p < static_cast<int>(60.0 / periodSeconds); ++p)
        {
            if (xrunAt(p))
                follower.xrun();
            if (xrunAt(p - showsAfter))
                piledUp += 2.0 * period;
            const double waiting = sender.waiting(p) + piledUp - dropped;
            if (const double drop = follower.afterXrun(periodAt(waiting, p * periodSeconds)); drop > 0.0)
            {
                follower.dropped(drop);
                dropped += drop;
            }
            ASSERT_FALSE(follower.watchDirect(
                periodAt(sender.waiting(p) + piledUp - dropped, p * periodSeconds), true))
                << "taken for another clock " << (p - stormFrom) * periodSeconds << " s into the storm";
        }
        EXPECT_NEAR(piledUp, dropped, block + period);
        EXPECT_NEAR(follower.latencySeconds(), follower.targetSeconds(), 0.001);
    }
}

TEST(ClockFollower, ASenderOnAnotherClockIsHandedToTheResamplerAndItsDriftRead)
{
    struct Case
    {
        double ppm;
        std::optional<double> lineDrift; // what the lines through the arrivals say, if they do
        bool handsOver;
        double lineUncertainty = 0.0; // ppm
    };
    const std::vector<Case> cases{
        {-1000.0, std::nullopt, true}, // the distance shows it within seconds
        {-100.0, -100.0, true},        // the lines show it before the distance has moved far
        {0.0, 30.0, false},            // a line's wobble is no drift
        {-100000.0, -100000.0, true},  // no sound card is 10% off: named, not followed
        // Arrivals that come only in our own periods scatter by a period: a line through them may
        // read what it cannot tell apart from that.
        {0.0, -1400.0, false, 1800.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.ppm);
        const Sawtooth sender{c.ppm};
        TonquillBus::clock::ClockFollower follower;
        follower.start(startAt(sender.waiting(0)));
        int handedOverAt = -1;
        double driftAtHandOver = 0.0;
        for (int p = 0; p < static_cast<int>(30.0 / periodSeconds); ++p)
        {
            auto measured = periodAt(sender.waiting(p), p * periodSeconds);
            if (p * periodSeconds > 10.0 && c.lineDrift)
            {
                measured.lineDrift = c.lineDrift;
                measured.lineSpan = p * periodSeconds - 5.0;
                measured.lineUncertaintyPpm = c.lineUncertainty;
            }
            if (handedOverAt >= 0)
                follower.followResampled(measured, true);
            else if (follower.watchDirect(measured, true))
            {
                handedOverAt = p;
                follower.startResampling(measured);
                driftAtHandOver = follower.driftPpm();
            }
        }
        EXPECT_EQ(c.handsOver, handedOverAt >= 0);
        if (c.handsOver && c.ppm > -10000.0)
        {
            // The loop starts from the drift found, roughly: it measures it exactly itself.
            EXPECT_GT(driftAtHandOver / c.ppm, 0.3);
            EXPECT_LT(driftAtHandOver / c.ppm, 3.0);
        }
        if (c.ppm <= -10000.0)
        {
            EXPECT_NEAR(c.ppm, follower.beyondReach().value_or(0.0), 1.0);
        }
        else
            EXPECT_FALSE(follower.beyondReach().has_value());
        if (handedOverAt >= 0)
            std::printf("%+8.0f ppm: handed over after %.1f s\n", c.ppm, handedOverAt * periodSeconds);
    }
}

TEST(ClockFollower, TheLoopLocksOntoADriftAndHoldsTheDistanceWhereItWasSet)
{
    for (const double ppm : {-1000.0, -100.0, 250.0, 1000.0})
    {
        SCOPED_TRACE(ppm);
        TonquillBus::clock::ClockFollower::Start start = startAt(block + 2.0 * period);
        start.resampling = true;
        TonquillBus::clock::ClockFollower follower;
        follower.start(start);
        // The distance as the resampler moves it: the sender adds at its rate, we read at ours
        // times the correction.
        double distance = start.target, worstAfterLock = 0.0;
        for (int p = 0; p < static_cast<int>(120.0 / periodSeconds); ++p)
        {
            const auto measured = onLine(distance, p * periodSeconds);
            const double correction = follower.followResampled(measured, true);
            distance += period * (1.0 + ppm * 1.0e-6) - period * correction;
            if (p * periodSeconds > 60.0)
                worstAfterLock = std::max(worstAfterLock, std::abs(distance - start.target));
        }
        EXPECT_NEAR(ppm, follower.driftPpm(), 5.0);
        EXPECT_LT(worstAfterLock, 0.001 * rate) << "held within a millisecond once locked";
    }
}

TEST(ClockFollower, AfterAnXrunTheLoopHoldsThenDropsWhatPiledUp)
{
    struct Case
    {
        const char* what;
        double piledUpSeconds;
        double lineBackAfter; // seconds after the xrun until the sender's line is anchored again
    };
    // Less than a block piled up is told only by the line: the positions found move by a block.
    const std::vector<Case> cases{
        {"50 ms, the line kept", 0.050, 0.0},
        {"12 ms, the line back after 1.5 s", 0.012, 1.5},
        {"50 ms, the line back after 3 s", 0.050, 3.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        TonquillBus::clock::ClockFollower::Start start = startAt(block + 2.0 * period);
        start.resampling = true;
        start.drift = 200.0;
        TonquillBus::clock::ClockFollower follower;
        follower.start(start);
        double distance = start.target, sinceXrun = -1.0e9, worstPitch = 0.0;
        const auto run = [&](double seconds)
        {
            for (int p = 0; p < static_cast<int>(seconds / periodSeconds); ++p)
            {
                const auto measure = [&]
                {
                    auto measured = onLine(distance, 10.0);
                    if (sinceXrun >= 0.0 && sinceXrun < c.lineBackAfter)
                        measured.lineDistance.reset();
                    measured.lineDrift = 200.0;
                    measured.lineSpan = 20.0;
                    return measured;
                };
                auto measured = measure();
                if (const double drop = follower.afterXrun(measured); drop > 0.0)
                {
                    follower.dropped(drop);
                    distance -= drop;
                    measured = measure();
                }
                const double correction = follower.followResampled(measured, true);
                worstPitch = std::max(worstPitch, std::abs((correction - 1.0) * 1.0e6 - 200.0));
                distance += period * (1.0 + 200.0e-6) - period * correction;
                sinceXrun += periodSeconds;
            }
        };
        run(60.0);
        const double before = follower.driftPpm();
        worstPitch = 0.0;
        follower.xrun();
        sinceXrun = 0.0;
        distance += c.piledUpSeconds * rate; // what the server lost while the sender went on
        run(0.25);
        EXPECT_NEAR(before, follower.driftPpm(), 1.0) << "the loop learnt from the xrun";
        EXPECT_GT(distance, start.target + 0.8 * c.piledUpSeconds * rate) << "dropped before the hold";
        run(c.lineBackAfter + 1.5);
        EXPECT_NEAR(start.target, distance, period + 0.001 * rate) << "what piled up was kept";
        run(30.0);
        EXPECT_NEAR(start.target, distance, 0.001 * rate);
        EXPECT_NEAR(200.0, follower.driftPpm(), 5.0);
        EXPECT_LT(worstPitch, 600.0) << "pulled off pitch";
    }
}

// A line through the arrivals that is wrong (a sender whose clock wobbles after the server's xruns, a
// fit misjudged) must not run the distance off: once it would, the loop finds the drift itself.
TEST(ClockFollower, AMisjudgedLineCannotRunTheDistanceOff)
{
    TonquillBus::clock::ClockFollower::Start start = startAt(block + 2.0 * period);
    start.resampling = true;
    TonquillBus::clock::ClockFollower follower;
    follower.start(start);
    double distance = start.target, worst = 0.0;
    for (int p = 0; p < static_cast<int>(120.0 / periodSeconds); ++p)
    {
        auto measured = onLine(distance, p * periodSeconds);
        measured.lineDrift = 3000.0; // the sender is on our clock
        measured.lineSpan = 20.0;
        const double correction = follower.followResampled(measured, true);
        distance += period - period * correction;
        worst = std::max(worst, std::abs(distance - start.target));
    }
    EXPECT_LT(worst, 0.010 * rate) << "the distance ran off";
}

// A sender that jumps far ahead is a new start: played on at the distance set, at the drift found
// before, never chased off pitch while the sender's line is anchored again on the new stream.
TEST(ClockFollower, AJumpIsANewStartAtTheDistanceSetWithTheDriftKept)
{
    TonquillBus::clock::ClockFollower::Start start = startAt(block + 2.0 * period);
    start.resampling = true;
    TonquillBus::clock::ClockFollower follower;
    follower.start(start);
    constexpr double ppm = 300.0;
    double distance = start.target;
    const auto play = [&](bool lineAnchored)
    {
        auto measured = periodAt(distance - block / 2.0, 30.0);
        // The line's slope holds through the jump; where it lies is told again once anchored.
        measured.lineDrift = ppm;
        measured.lineSpan = 20.0;
        if (lineAnchored)
            measured.lineDistance = distance;
        const double correction = follower.followResampled(measured, true);
        distance += period * (1.0 + ppm * 1.0e-6) - period * correction;
        return correction;
    };
    for (int p = 0; p < static_cast<int>(60.0 / periodSeconds); ++p)
        play(true);

    // The sender jumped a million samples ahead; the player dropped all but the distance set.
    distance = start.target;
    follower.senderJumped(distance);
    double worstPitch = 0.0, worstLatency = 0.0;
    for (int p = 0; p < static_cast<int>(10.0 / periodSeconds); ++p)
    {
        // The line tells where the new stream lies only once a second of blocks arrived on it.
        const double correction = play(p * periodSeconds > 1.0);
        worstPitch = std::max(worstPitch, std::abs((correction - 1.0) * 1.0e6 - ppm));
        worstLatency = std::max(worstLatency, std::abs(follower.latencySeconds() - follower.targetSeconds()));
    }
    EXPECT_LT(worstPitch, 100.0) << "chased the jump off pitch";
    EXPECT_LT(worstLatency, 0.002) << "the distance shown strayed from the one set";
    EXPECT_NEAR(ppm, follower.driftPpm(), 5.0);
}

// Where the resampler takes over at a distance other than the one set (playing started with more in
// the ring, or a drift ate into it before it showed), the distance is walked back at a pitch no ear
// hears, not pulled by the loop's gains, which bends the pitch by thousands of ppm for seconds.
TEST(ClockFollower, ADistanceOffTheOneSetIsWalkedBackUnderACent)
{
    struct Case
    {
        const char* what;
        double offSeconds; // where the distance starts against the one set
        bool resamplingFromTheStart;
        double ppm;
    };
    const std::vector<Case> cases{
        {"handed over 10 ms beyond", 0.010, false, 1000.0},
        {"handed over 10 ms short", -0.010, false, -1000.0},
        {"resampling from 8 ms short", -0.008, true, -300.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const double target = block + 2.0 * period;
        // The sender's write position and our read position, in bus samples: it publishes whole
        // blocks, its line runs through where it writes.
        double written = target + c.offSeconds * rate + 64.0, read = 0.0;
        const auto waiting = [&] { return std::floor(written / block) * block - read; };
        TonquillBus::clock::ClockFollower::Start start = startAt(waiting());
        start.resampling = c.resamplingFromTheStart;
        TonquillBus::clock::ClockFollower follower;
        follower.start(start);
        bool resampling = c.resamplingFromTheStart;
        double worstPitch = 0.0;
        for (int p = 0; p < static_cast<int>(90.0 / periodSeconds); ++p)
        {
            const double t = p * periodSeconds;
            auto measured = periodAt(waiting(), t);
            if (t > 3.0)
            {
                measured.lineDrift = c.ppm;
                measured.lineSpan = t - 1.0;
                measured.lineDistance = written - read;
            }
            double correction = 1.0;
            if (resampling)
            {
                correction = follower.followResampled(measured, true);
                if (t > 1.0)
                    worstPitch = std::max(worstPitch, std::abs((correction - 1.0) * 1.0e6 - c.ppm));
            }
            else if (follower.watchDirect(measured, true))
            {
                resampling = true;
                follower.startResampling(measured);
            }
            written += period * (1.0 + c.ppm * 1.0e-6);
            read += period * correction;
        }
        ASSERT_TRUE(resampling);
        std::printf("%-28s worst pitch %.0f ppm off the drift\n", c.what, worstPitch);
        EXPECT_LT(worstPitch, 700.0) << "pulled off pitch";
        EXPECT_NEAR(target, written - read, 0.001 * rate) << "not back where it was set";
        EXPECT_NEAR(c.ppm, follower.driftPpm(), 5.0);
    }
}

// A sender in our own cycles that JACK runs on another core at the same time as us (the two share no
// port) publishes before our look in some cycles and after it in others, as the cores fall; on a busy
// machine the share moves from none to all. Its line says it keeps our clock: it is never resampled.
TEST(ClockFollower, ASenderRunningBesideUsInOurCyclesIsNeverTakenForAnotherClock)
{
    TonquillBus::clock::ClockFollower::Start start = startAt(2.0 * period);
    start.blockSize = static_cast<uint32_t>(period);
    TonquillBus::clock::ClockFollower follower;
    follower.start(start);
    uint32_t coin = 12345;
    for (int p = 0; p < static_cast<int>(120.0 / periodSeconds); ++p)
    {
        const double t = p * periodSeconds;
        coin = coin * 1103515245u + 12345u;
        const bool publishedFirst =
            static_cast<double>(coin >> 8) / static_cast<double>(1u << 24) < t / 120.0;
        auto measured = periodAt(2.0 * period + (publishedFirst ? period : 0.0), t);
        if (t > 2.0)
        {
            measured.lineDrift = ((coin >> 4) % 21) - 10.0; // a few ppm either way, as fits read
            measured.lineSpan = t - 1.0;
            measured.lineDistance = 2.5 * period;
        }
        ASSERT_FALSE(follower.watchDirect(measured, true)) << "taken for another clock " << t << " s in";
    }
}

// Resampling a sender whose line reads the server's clock once it spans long enough: handed back to
// bit for bit, at the distance the loop held with the resampler's look-ahead. One a few tens of ppm
// off, or at another rate, stays with the resampler.
TEST(ClockFollower, ASenderFoundOnTheServersClockIsHandedBackAndNoOtherIs)
{
    struct Case
    {
        double lineDrift; // ppm, what the lines through the arrivals say
        double busRate;
        bool handsBack;
    };
    for (const auto& c :
         {Case{0.0, rate, true}, Case{-3.0, rate, true}, Case{30.0, rate, false}, Case{0.0, 44100.0, false}})
    {
        SCOPED_TRACE(testing::Message() << c.lineDrift << " ppm, bus at " << c.busRate << " Hz");
        auto start = startAt(block + 2.0 * period);
        start.busRate = c.busRate;
        start.resampling = true;
        TonquillBus::clock::ClockFollower follower;
        follower.start(start);
        double handedBackAt = 0.0;
        for (int p = 0; p < static_cast<int>(60.0 / periodSeconds) && handedBackAt == 0.0; ++p)
        {
            const double t = p * periodSeconds;
            auto measured = onLine(start.target, t);
            measured.lineDrift = c.lineDrift;
            measured.lineSpan = std::max(0.0, t - 5.0);
            follower.followResampled(measured, true);
            if (follower.backOnServersClock(measured))
                handedBackAt = t;
        }
        EXPECT_EQ(c.handsBack, handedBackAt > 0.0);
        if (!c.handsBack)
            continue;
        // Once the line spans long enough, and steadily so, not before.
        EXPECT_GE(handedBackAt, 5.0 + TonquillBus::clock::ClockFollower::sameClockSpanSeconds +
                                    TonquillBus::clock::ClockFollower::sameClockSeconds - 0.01);
        EXPECT_EQ(TonquillBus::clock::ClockFollower::Mode::direct, follower.mode());
        // The positions found average half a block behind the line; the look-ahead is played too.
        EXPECT_NEAR(start.target - block / 2.0 + start.lookAhead, follower.latencySeconds() * rate, 1.0);
        // Played bit for bit, it is watched as any other: on the server's clock it stays so.
        for (int p = 0; p < static_cast<int>(30.0 / periodSeconds); ++p)
            ASSERT_FALSE(follower.watchDirect(onLine(start.target, 60.0 + p * periodSeconds), true));
    }
}

// A sender in our own cycles is found a period apart as it publishes before or after our look. What
// an xrun piled up is dropped down to where it stood at its highest just before, not to the average of
// the two: from there, a sender that publishes before our look would have lost a period.
TEST(ClockFollower, WhatAnXrunPiledUpIsDroppedNoFurtherThanASenderInOurCyclesStood)
{
    constexpr double cycle = 1024.0, low = 2.0 * cycle;
    TonquillBus::clock::ClockFollower follower;
    // Playing started as the sender published after our look.
    follower.start({rate, rate, 3.0 * cycle, low, static_cast<uint32_t>(cycle), cycle, false, 0.0, 32.0});
    const double seconds = cycle / rate;
    const int at = static_cast<int>(20.0 / seconds);
    uint32_t dice = 1;
    double dropped = 0.0;
    for (int p = 0; p < static_cast<int>(40.0 / seconds); ++p)
    {
        dice = dice * 1664525u + 1013904223u;
        const double level = low + ((dice >> 16) % 2 == 0 ? 0.0 : cycle);
        if (p == at)
            follower.xrun(); // our process ran two cycles fewer than the sender's
        const auto found = [&]
        {
            auto measured = periodAt(level + (p >= at ? 2.0 * cycle : 0.0) - dropped, p * seconds);
            measured.seconds = seconds;
            // Its line through its arrivals reads our clock.
            measured.lineDrift = 0.0;
            measured.lineSpan = 20.0;
            return measured;
        };
        if (const double drop = follower.afterXrun(found()); drop > 0.0)
        {
            follower.dropped(drop);
            dropped += drop;
        }
        ASSERT_FALSE(follower.watchDirect(found(), true))
            << "taken for another clock at " << p * seconds << " s";
    }
    EXPECT_EQ(2.0 * cycle, dropped);
}

// An xrun in which the sender missed periods we did not steps the distance down: one more would run
// it dry, so the player is told to build it up again. A step within what the sender's blocks and our
// periods make of the distance anyway is left alone.
TEST(ClockFollower, ADistanceAnXrunCutShortIsBuiltUpAgain)
{
    struct Case
    {
        double shift;
        bool short_;
    };
    const int at = static_cast<int>(20.0 / periodSeconds);
    for (const auto& c : {Case{-(block + period), true}, Case{-period / 2.0, false}, Case{0.0, false}})
    {
        SCOPED_TRACE(c.shift);
        const Sawtooth sender{0.0, c.shift, at};
        TonquillBus::clock::ClockFollower follower;
        follower.start(startAt(sender.waiting(0)));
        double shortBy = 0.0;
        for (int p = 0; p < static_cast<int>(30.0 / periodSeconds) && shortBy == 0.0; ++p)
        {
            if (p == at)
                follower.xrun();
            EXPECT_EQ(0.0, follower.afterXrun(periodAt(sender.waiting(p), p * periodSeconds)));
            shortBy = follower.fellShortBy();
            follower.watchDirect(periodAt(sender.waiting(p), p * periodSeconds), true);
        }
        if (c.short_)
            EXPECT_NEAR(-c.shift, shortBy, period);
        else
            EXPECT_EQ(0.0, shortBy);
    }
}

// The line through a counter's arrivals: its rate to a few ppm although arrivals come late, some very
// late; across the 32-bit wrap; started over after a pause; kept across a break or a jump, where
// only the offset moves; following a clock that steps to another rate; and knowing how little it can
// tell when arrivals come only in the observer's own cycles.

#include "tools/clock/RateLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>

namespace
{
constexpr double nominal = 48000.0;

/** A counter moving in blocks of 512 at `ppm` off its nominal rate, seen by an observer that looks
    every millisecond, late by a little each time and now and then by a lot. */
class Counter
{
public:
    explicit Counter(TonquillBus::clock::RateLine& observed, double ppmOff, uint32_t start = 0)
        : line(observed), ppm(ppmOff), position(start)
    {
    }

    /** Runs the counter and the observer for `seconds` more. */
    void run(double seconds)
    {
        const double end = now + seconds;
        while (now < end)
        {
            // The observer is held up by 30 ms one look in five hundred (the scheduler); the
            // counter's steps show up to 2 ms after their moment (the sender's own thread), never
            // early.
            if (random() < 0.002)
                now += 0.03;
            const double shown = (now - offset - 0.002 * random()) * nominal * (1.0 + ppm * 1.0e-6);
            while (static_cast<double>(published + 512) <= shown)
                published += 512;
            const uint32_t count = position + static_cast<uint32_t>(published);
            ++looks;
            if (cycle > 0.0)
            {
                // Seen only at the start of the observer's own cycles.
                line.observe(std::ceil(now / cycle) * cycle, count, nominal);
                now += 0.001;
            }
            else if (waitsAsTold)
            {
                line.look(now, count, nominal);
                now += line.nextLookIn(now);
            }
            else
            {
                line.observe(now, count, nominal);
                now += 0.001;
            }
        }
    }

    double random() { return uniform(generator); }

    TonquillBus::clock::RateLine& line;
    double ppm;
    uint32_t position;
    double now = 0.0;
    double offset = 0.0; // seconds the counter lags behind its line, after a stop
    double cycle = 0.0;  // seconds: the counter is seen only once a cycle of this length began
    uint64_t published = 0;
    bool waitsAsTold = false; // the observer looks again when the line says, not every millisecond
    uint64_t looks = 0;

private:
    std::mt19937 generator{1234};
    std::uniform_real_distribution<double> uniform{0.0, 1.0};
};
} // namespace

TEST(RateLine, MeasuresTheRateToAFewPpmThroughLateArrivalsAndTheWrap)
{
    struct Case
    {
        double ppm;
        uint32_t start;
    };
    for (const auto& c :
         {Case{0.0, 0}, Case{-1000.0, 0}, Case{250.0, 0xffff0000u}, Case{3000.0, 0xfff00000u}})
    {
        SCOPED_TRACE(c.ppm);
        TonquillBus::clock::RateLine line;
        Counter counter(line, c.ppm, c.start);
        counter.run(4.0);
        EXPECT_EQ(0.0, line.line().rate) << "no line before it has seconds of arrivals to tell by";
        counter.run(20.0);
        EXPECT_NEAR(c.ppm, line.driftPpm(), 6.0);
        // The line passes where the counter is: within a millisecond's worth of samples.
        const auto fitted = line.line();
        const double exact = counter.now * nominal * (1.0 + c.ppm * 1.0e-6);
        const double onLine = static_cast<double>(fitted.position - c.start) + fitted.positionAt(counter.now);
        EXPECT_NEAR(exact, onLine, 48.0 + 512.0);
    }
}

TEST(RateLine, APauseStartsItOverABreakOrAJumpOnlyMovesItsOffset)
{
    TonquillBus::clock::RateLine line;
    Counter counter(line, 500.0);
    counter.run(10.0);
    ASSERT_NEAR(500.0, line.driftPpm(), 5.0);

    // The counter stops for 0.3 s (an xrun) and goes on from where it was: told, the line keeps its
    // slope and takes the new offset from the next arrivals.
    counter.offset += 0.3;
    line.breakLine();
    counter.run(1.0);
    EXPECT_NEAR(500.0, line.driftPpm(), 5.0);
    // Not told, a jump far ahead is found by itself.
    const uint32_t segments = line.segmentsStarted();
    counter.position += 1000000;
    counter.run(1.0);
    EXPECT_GT(line.segmentsStarted(), segments);
    EXPECT_NEAR(500.0, line.driftPpm(), 5.0);

    // A pause longer than half a second: perhaps another sender, surely another start.
    counter.now += 1.0;
    counter.offset += 1.0;
    counter.run(1.0);
    EXPECT_EQ(0.0, line.line().rate);
}

TEST(RateLine, AClockThatStepsIsFollowedWithoutOvershoot)
{
    TonquillBus::clock::RateLine line;
    Counter counter(line, 0.0);
    counter.run(20.0);
    // The rate changes by 5000 ppm, continuously: the counter's position does not jump.
    const double at = counter.now;
    counter.offset = at - at / (1.0 + 5000.0e-6);
    counter.ppm = 5000.0;
    double highest = 0.0, settledAfter = -1.0;
    for (int step = 0; step < 200; ++step)
    {
        counter.run(0.1);
        highest = std::max(highest, line.driftPpm());
        if (settledAfter < 0.0 && std::abs(line.driftPpm() - 5000.0) < 20.0)
            settledAfter = counter.now - at;
    }
    std::printf("a step of 5000 ppm: measured within 20 ppm after %.1f s, at most %.1f ppm\n", settledAfter,
                highest);
    EXPECT_GT(settledAfter, 0.0);
    // The last few seconds tell of the step within a second or two, and the window is cut to them;
    // the arrivals before the step that it keeps then age out of it within its 20 s.
    EXPECT_LT(settledAfter, TonquillBus::clock::RateLine::windowSeconds);
    EXPECT_LT(highest, 5000.0 + 20.0);
    EXPECT_NEAR(5000.0, line.driftPpm(), 10.0);
}

// An observer that waits between looks until shortly before the line says the next step is due reads
// the line that one looking every millisecond reads, through late arrivals and a clock that steps,
// with far fewer looks.
TEST(RateLine, LookingOnlyWhenAStepIsDueReadsTheSameLine)
{
    for (const double ppm : {-1000.0, 0.0, 1000.0})
    {
        SCOPED_TRACE(ppm);
        TonquillBus::clock::RateLine everyMs, whenDue;
        Counter always(everyMs, ppm), waiting(whenDue, ppm);
        waiting.waitsAsTold = true;
        always.run(30.0);
        waiting.run(30.0);
        EXPECT_NEAR(ppm, whenDue.driftPpm(), 10.0);
        EXPECT_LT(whenDue.line().spread, everyMs.line().spread + 0.0005) << "arrivals seen later";
        std::printf("%+.0f ppm: %.1f looks a second instead of %.1f\n", ppm,
                    static_cast<double>(waiting.looks) / 30.0, static_cast<double>(always.looks) / 30.0);
        EXPECT_LT(waiting.looks, always.looks / 2);

        // The counter's clock steps by 5000 ppm: the arrivals come earlier than the line says, more
        // so every second, until it follows. Those timed must not be only the ones that came late
        // enough for a look: the two lines follow the step alike.
        const double at = waiting.now;
        for (Counter* counter : {&always, &waiting})
        {
            counter->offset = at - at / (1.0 + 5000.0e-6);
            counter->ppm = ppm + 5000.0;
        }
        double highest = 0.0;
        std::optional<double> settled[2];
        for (int step = 1; step <= 350; ++step)
        {
            always.run(0.1);
            waiting.run(0.1);
            highest = std::max(highest, whenDue.driftPpm());
            for (int k = 0; k < 2; ++k)
            {
                const double read = (k == 0 ? everyMs : whenDue).driftPpm();
                if (std::abs(read - (ppm + 5000.0)) > 20.0)
                    settled[k].reset();
                else if (!settled[k])
                    settled[k] = step * 0.1;
            }
        }
        ASSERT_TRUE(settled[0] && settled[1]);
        std::printf("  a step of 5000 ppm: within 20 ppm after %.1f s (every millisecond: %.1f s)\n",
                    *settled[1], *settled[0]);
        EXPECT_LT(*settled[1], *settled[0] + 5.0);
        EXPECT_LT(highest, ppm + 5000.0 + 20.0);
    }
}

// A counter seen only as the observer's own cycles begin (a client of the same graph whose samples
// run at another rate) arrives on the observer's grid, slipping by a cycle now and then: the line
// cannot tell its rate better than a cycle over its span, and must say so rather than read a clock
// step into a slip. Here the observer runs cycles of 256 frames at 44.1 kHz.
TEST(RateLine, ArrivalsOnlyInTheObserversCyclesMakeAnUncertainLine)
{
    for (const double ppm : {-300.0, 0.0, 1000.0})
    {
        SCOPED_TRACE(ppm);
        TonquillBus::clock::RateLine line;
        Counter counter(line, ppm);
        counter.cycle = 256.0 / 44100.0;
        counter.run(6.0);
        double worstBeyond = -1.0e9;
        for (int step = 0; step < 540; ++step)
        {
            counter.run(0.1);
            const auto fitted = line.line();
            ASSERT_GT(fitted.rate, 0.0);
            EXPECT_GT(fitted.spread, 0.5 * counter.cycle) << "the spread hides the grid";
            worstBeyond =
                std::max(worstBeyond, std::abs(line.driftPpm() - ppm) - fitted.slopeUncertainty() * 1.0e6);
        }
        EXPECT_LT(worstBeyond, 0.0) << "read a drift further off than it said it could be";
    }

    // Seen every millisecond, the same counter's line is certain to tens of ppm.
    TonquillBus::clock::RateLine line;
    Counter counter(line, -300.0);
    counter.run(20.0);
    EXPECT_LT(line.line().spread, 0.0025);
    EXPECT_LT(line.line().slopeUncertainty() * 1.0e6, 150.0);
}

// A server busy with xruns (tens a minute) breaks the line every few seconds: while the counter
// settles after each break its steps are left out, so the observer need not look every millisecond
// meanwhile, and the line it reads is the one read by looking every millisecond.
TEST(RateLine, LookingAsToldThroughBreaksStaysRare)
{
    constexpr double settle = 0.5;
    TonquillBus::clock::RateLine everyMs(1.0, settle), whenDue(1.0, settle);
    Counter always(everyMs, 300.0), waiting(whenDue, 300.0);
    waiting.waitsAsTold = true;
    always.run(20.0);
    waiting.run(20.0);
    // Once the line formed, how often the observer looks while nothing breaks.
    const uint64_t looksLined = waiting.looks;
    always.run(10.0);
    waiting.run(10.0);
    const double steady = static_cast<double>(waiting.looks - looksLined) / 10.0;
    const uint64_t looksBefore = waiting.looks;
    for (int xrun = 0; xrun < 20; ++xrun)
        for (Counter* counter : {&always, &waiting})
        {
            // Each xrun stops the counter for 20 ms; the observer is told.
            counter->offset += 0.02;
            counter->line.breakLine();
            counter->run(3.0);
        }
    const double perSecond = static_cast<double>(waiting.looks - looksBefore) / 60.0;
    std::printf("%.1f looks a second through an xrun every 3 s, %.1f without them; %+.1f ppm read "
                "(+-%.0f), %+.1f looking every millisecond (+-%.0f)\n",
                perSecond, steady, whenDue.driftPpm(), whenDue.line().slopeUncertainty() * 1e6,
                everyMs.driftPpm(), everyMs.line().slopeUncertainty() * 1e6);
    // No more often than while nothing breaks: the settling is waited out, not looked at every
    // millisecond.
    EXPECT_LT(perSecond, steady);
    // Segments of three seconds tell the slope less well than one long run: each line reads the
    // clock within what it says it may be off by.
    for (const auto* line : {&everyMs, &whenDue})
    {
        EXPECT_TRUE(line->line().anchored);
        EXPECT_NEAR(300.0, line->driftPpm(), line->line().slopeUncertainty() * 1e6);
    }
}

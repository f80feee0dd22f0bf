// When the arrival watch looks: a simulated sender whose blocks come at known times, a watch that
// sleeps as the schedule says, and what it makes of them: how closely each block it times was timed,
// whether the blocks it times are a fair sample of all (the line through them would lean otherwise),
// and how often it wakes.

#include "tools/clock/LookSchedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{
using BusTool::LookSchedule;

constexpr double blockSeconds = 512.0 / 48000.0;

struct Outcome
{
    double worstTimingSeconds = 0.0; // how long after it came a timed block was found, at worst
    double timedShare = 0.0;         // of the blocks that came
    double meanLateness = 0.0;       // of the timed blocks, behind their time without jitter
    double wakeUpsPerBlock = 0.0;
};

/** A sender whose blocks come up to `jitterSeconds` after their time, watched for `seconds`. */
Outcome watch(double jitterSeconds, double seconds)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(0.0, jitterSeconds);
    std::vector<double> arrivals;
    for (double t = blockSeconds; t < seconds; t += blockSeconds)
        arrivals.push_back(t + jitter(random));

    LookSchedule schedule;
    Outcome outcome;
    std::size_t seen = 0, timed = 0, wakeUps = 0;
    double now = 0.0, lastLook = 0.0, lateness = 0.0;
    auto look = LookSchedule::Look::again;
    while (now < seconds)
    {
        ++wakeUps;
        std::size_t came = seen;
        while (came < arrivals.size() && arrivals[came] <= now)
            ++came;
        if (came > seen && look == LookSchedule::Look::again)
        {
            // Timed as the watch does: the newest of what came since the last look, at this look.
            ++timed;
            outcome.worstTimingSeconds = std::max(outcome.worstTimingSeconds, now - arrivals[came - 1]);
            lateness += arrivals[came - 1] - static_cast<double>(came) * blockSeconds;
            EXPECT_LE(now - lastLook, 0.0011) << "a block timed by a look after a sleep";
        }
        seen = came;
        const auto next = schedule.after(now);
        look = next.look;
        lastLook = now;
        now += next.sleepSeconds + 20.0e-6; // a wake-up comes a little after it was asked for
    }
    outcome.timedShare = static_cast<double>(timed) / static_cast<double>(arrivals.size());
    outcome.meanLateness = lateness / static_cast<double>(timed);
    outcome.wakeUpsPerBlock = static_cast<double>(wakeUps) / static_cast<double>(arrivals.size());
    return outcome;
}
} // namespace

TEST(LookSchedule, TimesAFairShareOfTheBlocksToTheMillisecondAtAFewWakeUpsEach)
{
    // Looking every millisecond, the watch wakes 10.7 times per block of 512 at 48 kHz.
    for (const double jitter : {0.0002, 0.0053, 0.0107})
    {
        SCOPED_TRACE(jitter);
        const auto outcome = watch(jitter, 60.0);
        std::printf("blocks up to %4.1f ms late: timed %4.1f%% of them, at worst %.2f ms after they came, "
                    "%.2f ms late on average (all: %.2f), %.1f wake-ups a block\n",
                    1000.0 * jitter, 100.0 * outcome.timedShare, 1000.0 * outcome.worstTimingSeconds,
                    1000.0 * outcome.meanLateness, 500.0 * jitter, outcome.wakeUpsPerBlock);
        EXPECT_LE(outcome.worstTimingSeconds, 0.0011);
        EXPECT_GE(outcome.timedShare, 0.2);
        // A fair sample: the timed blocks are as late on average as all of them, to a tenth of a ms.
        EXPECT_NEAR(jitter / 2.0, outcome.meanLateness, 0.0001);
        EXPECT_LE(outcome.wakeUpsPerBlock, 3.0);
    }
}

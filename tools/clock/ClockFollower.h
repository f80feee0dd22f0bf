#pragma once

// What jack-out decides once a period about the sender's clock, apart from the audio it moves: plain
// arithmetic on the distances the player measures, so that every decision can be tried on its own.
//
// Playing starts bit for bit, at a distance behind the sender. While the sender shares the server's
// clock the distance, sampled once a period, holds still on average; once it wanders (or the
// sender's line, fitted from its blocks' arrivals, shows another clock), the follower hands over to
// the resampler and steers its ratio with a DistanceLoop so that the distance stays where it was set.
//
// The server's own events move the distance without any clock being involved: a re-sorted graph by
// a period, an xrun by the time the server lost. The follower takes its baseline anew after them
// instead of taking the step for a drift, and after an xrun it tells the player to drop what the lost
// time piled up, so that the distance is back where it was set.

#include "tools/clock/DistanceLoop.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace TonquillBus::clock
{
class ClockFollower
{
public:
    struct Start
    {
        double busRate = 48000.0;    // bus samples per second
        double outputRate = 48000.0; // the server's samples per second
        double target = 0.0;         // the distance set, bus samples
        double waiting = 0.0;        // what waited as playing started, bus samples
        uint32_t blockSize = 0;      // the sender's block, bus samples
        double period = 0.0;         // one of our periods, in bus samples
        bool resampling = false;     // from the start: another rate, or a clock known to be another
        double drift = 0.0;          // ppm, what is known of the sender's clock when resampling at once
        double lookAhead = 0.0;      // bus samples by which the resampler's output lags its input
    };

    /** One period as the player measured it. */
    struct Period
    {
        double seconds = 0.0;               // its length
        double waiting = 0.0;               // bus samples waiting in the ring as it began
        double buffered = 0.0;              // bus samples inside the resampler
        std::optional<double> lineDistance; // the same distance on the sender's line, if there is one
        std::optional<double> lineDrift;    // ppm, from the sender's line, if there is one
        double lineSpan = 0.0;              // seconds of arrivals the line was fitted over
        double lineUncertaintyPpm = 0.0; // how far off lineDrift may be: the arrivals' spread over the span
        double flowingSeconds = 0.0;     // blocks kept arriving for this long
        bool lineExpected = false;       // arrivals are timed: a line forms after a few seconds of them
    };

    enum class Mode
    {
        direct,     // bit for bit
        resampling, // the loop steers the resampler
    };

    void start(const Start& settings) noexcept;

    /** While playing bit for bit: whether to hand over to the resampler now. `canResample`: a
        resampler is ready for the bus's rate. */
    bool watchDirect(const Period& period, bool canResample) noexcept;

    /** Hands over to the resampler (the player restarts it from what was just played). */
    void startResampling(const Period& period) noexcept;

    /** While resampling: the correction for this period (bus samples per output sample, relative to
        the nominal ratio). `steady`: the distance tells of the sender's clock (blocks flow). */
    double followResampled(const Period& period, bool steady) noexcept;

    /** While resampling, after followResampled(): whether the sender turned out to be on the server's
        clock after all (before its line could tell, the share of its blocks published before and
        after our look moved the distance, or the server's events misled us). Its line, fitted over
        long enough, reads no drift, and the loop holds the distance where it was set: from here on
        it is played bit for bit again, the player handing back what the resampler holds. */
    bool backOnServersClock(const Period& period) noexcept;

    /** The server re-sorted its graph: the distance may step by a period. */
    void graphReordered() noexcept;

    /** The server missed periods: the loop holds, the baseline is taken anew, and the distance is
        checked against the one set (afterXrun). */
    void xrun() noexcept;

    /** Every period before it is played: bus samples to drop now (0 for none), when the time an xrun
        lost piled up beyond the distance set, also when it shows a little after the xrun. */
    double afterXrun(const Period& period) noexcept;

    /** After afterXrun(): bus samples by which the distance fell short of the one set when the server
        missed periods the sender did not (0 for none). The player builds the distance up anew. */
    double fellShortBy() const noexcept { return shortBy; }

    /** The player dropped `samples` from what waits, of what piled up just now. */
    void dropped(double samples) noexcept;

    /** The sender's position jumped (or a burst came) and the player plays on from `distance` behind
        it: a new start at the distance set, with the drift found so far. */
    void senderJumped(double distance) noexcept;

    Mode mode() const noexcept { return current; }

    /** The sender's clock is farther off than the resampler may follow: its drift in ppm. */
    std::optional<double> beyondReach() const noexcept { return tooFar; }

    /** The distance as played, including the resampler's look-ahead when resampling, in seconds. */
    double latencySeconds() const noexcept;
    /** The distance aimed at, as reported to the server, in seconds. */
    double targetSeconds() const noexcept;
    /** The sender's clock against the server's, ppm: measured, or as the loop found it. */
    double driftPpm() const noexcept { return drift; }

    // While playing bit for bit: how the distance is watched for drift. The distance sampled once a
    // period moves with the phase of the sender's blocks against our periods; low-passed it holds
    // still as long as the two clocks are one, and moves without end when they are not. Where the
    // sender runs in the same cycles as we do, it may publish just before or just after our look,
    // cycle by cycle: the threshold leaves half a period for that, and a millisecond more.
    static constexpr double directSmoothingSeconds = 1.0;
    static constexpr double driftThresholdSeconds = 0.001;
    // A line through the arrivals that spans this long and is this far off tells of another clock
    // before the distance has moved far: a slow drift is followed before it eats into the distance.
    // The line's own uncertainty shrinks with its span: its threshold is what a wobble of the server's
    // frame clock (a couple of milliseconds) could tilt it by over that span, and no less than 100 ppm.
    // Arrivals that scatter more widely than that (a sender that publishes only within our own
    // periods, a machine that delays whole bursts of them) raise the threshold to what their spread
    // could tilt the line by.
    static constexpr double lineWobbleSeconds = 0.002;
    // How long a sender's blocks flow before its line can tell: the line's least span and a second.
    static constexpr double lineFormsSeconds = 6.0;
    static constexpr double lineDriftPpm = 100.0;
    // Sound cards this far apart are common; a drift read from the distance alone is not believed
    // beyond it unless the distance moved by more than a period.
    static constexpr double likelyDriftPpm = 1000.0;
    // How long the positions found are averaged against the line: many beats of blocks and periods.
    static constexpr double lineLeadSeconds = 2.0;
    // Resampling, a sender whose line reads no more than this off the server's clock, fitted over
    // this long, and steadily for this long, is on the server's clock: played bit for bit, its distance
    // moves by a period in hours, which the watch above hands over again if it ever does.
    static constexpr double sameClockPpm = 5.0;
    static constexpr double sameClockSpanSeconds = 15.0;
    static constexpr double sameClockSeconds = 5.0;
    // After the graph is re-sorted or the server missed periods, the distance may step: it is
    // watched again only once the low-pass has caught up with the step, from where it then settles.
    static constexpr double rebaselineSeconds = 3.0 * directSmoothingSeconds;
    // After an xrun the loop holds its ratio this long: the periods around it tell nothing.
    static constexpr double xrunHoldSeconds = 0.5;
    // What the lost time piled up is looked for this long after the server told of the xrun (after the
    // loop's hold, when resampling): a sender's thread that the same load held up publishes its
    // backlog late, and what is not dropped then would walk the distance as a drift does.
    static constexpr double pileUpSeconds = 1.0;
    // When resampling, the watch goes on until the sender's line, anchored anew, told the distance
    // this long, or until it was awaited this much longer.
    static constexpr double lineJudgedSeconds = 0.25;
    static constexpr double lineAwaitedSeconds = 2.0;

private:
    bool lineTellsOfAnotherClock(const Period& period) noexcept;
    std::optional<double> steeringDrift(const Period& period) const noexcept;
    double positionsLag() const noexcept;
    double halfSawtooth() const noexcept;
    double movedDrift(double movedFor) const noexcept;
    void noteHighest(const Period& period) noexcept;
    void resetHighest(double waiting) noexcept;
    double highestBefore() const noexcept;
    void followLineLead(const Period& period) noexcept;
    double measured(const Period& period) noexcept;

    Start settings;
    Mode current = Mode::direct;
    DistanceLoop loop{DistanceLoop::Settings{}};
    double target = 0.0;
    bool measuredByLine = false;
    double lastDistance = 0.0;
    std::optional<double> lineLead; // how far the positions found lag the line, low-passed, once seen
    double leadFollowedFor = 0.0;   // seconds of periods lineLead was followed over
    double drift = 0.0;
    std::optional<double> tooFar;

    // Bit for bit.
    double directDistance = 0.0;     // low-passed
    double directBaseline = 0.0;     // where it settles while the clocks are one
    double settledDistance = 0.0;    // directBaseline as playing started: where a drifting sender is held
    double sinceBaseline = 0.0;      // seconds since directBaseline was taken
    double rebaselineIn = 0.0;       // seconds until directBaseline is taken anew after an event
    bool settleOnRebaseline = false; // handed back from the resampler: settledDistance follows then too
    // The most found waiting at a period's start, in quarters of a second over the last two, and as
    // an xrun came: a sender in our own cycles is found a period apart as it publishes before or after
    // our look, and only the higher of the two is where it stands when it publishes before.
    std::array<double, 8> highestByQuarter{};
    std::size_t quarter = 0;
    double quarterFor = 0.0;
    double highestAtXrun = 0.0;
    double highestInWatch = 0.0; // over the second half of the watch after an xrun
    double shortBy = 0.0;

    // Resampling.
    double sameClockFor = 0.0; // seconds the sender's line told of the server's clock

    // After an xrun.
    double holdFor = 0.0; // seconds the loop still holds
    bool watchingPileUp = false;
    double realignFor = 0.0;    // seconds the distance is still checked against where it was held
    double lineJudgedFor = 0.0; // seconds of it checked on the sender's line
    double heldOffset = 0.0;    // where the loop held the distance, against its target, at the xrun
};
} // namespace TonquillBus::clock

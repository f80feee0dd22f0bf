#include "tools/clock/ClockFollower.h"

#include <algorithm>
#include <cmath>

namespace TonquillBus::clock
{
namespace
{
// The loop starts steering only after this long of blocks arriving: a burst at the start (blocks
// published faster than real time) is played as it came, not taken for a fast clock.
constexpr double steadySeconds = 1.0;
} // namespace

void ClockFollower::start(const Start& startSettings) noexcept
{
    settings = startSettings;
    target = settings.target;
    current = settings.resampling ? Mode::resampling : Mode::direct;
    drift = settings.resampling ? settings.drift : 0.0;
    loop = DistanceLoop({settings.busRate, target, std::nullopt, drift * 1.0e-6});
    // Where the distance found once a period settles while the two clocks are one: playing starts
    // just as a block lands, and from there the distance steps down by a period each period until
    // the next block, so it averages half a block (less a period) below the start.
    directBaseline = settings.waiting - halfSawtooth();
    directDistance = directBaseline;
    settledDistance = directBaseline;
    sinceBaseline = 0.0;
    rebaselineIn = 0.0;
    measuredByLine = false;
    lastDistance = 0.0;
    lineLead.reset();
    leadFollowedFor = 0.0;
    holdFor = 0.0;
    realignFor = 0.0;
    watchingPileUp = false;
    tooFar.reset();
    settleOnRebaseline = false;
    sameClockFor = 0.0;
    resetHighest(settings.waiting);
    shortBy = 0.0;
}

void ClockFollower::resetHighest(double waiting) noexcept
{
    highestByQuarter.fill(waiting);
    highestAtXrun = waiting;
    quarterFor = 0.0;
}

void ClockFollower::noteHighest(const Period& period) noexcept
{
    // Not while what an xrun piled up may still show: that is no level the sender stands at.
    if (watchingPileUp)
        return;
    highestByQuarter[quarter] = std::max(highestByQuarter[quarter], period.waiting);
    quarterFor += period.seconds;
    if (quarterFor >= 0.25)
    {
        quarter = (quarter + 1) % highestByQuarter.size();
        highestByQuarter[quarter] = period.waiting;
        quarterFor = 0.0;
    }
}

double ClockFollower::highestBefore() const noexcept
{
    // Leaving out the last quarter or two: a backlog may show a few periods before the server tells
    // of the xrun that held it up. The median of the quarters' highest: a sender in our own cycles
    // stands at its higher level in most quarters, while a sender's thread that now and then
    // publishes a block early (or late, and then two at once) reaches beyond its usual highest only
    // in a few.
    std::array<double, 6> quarters{};
    for (std::size_t age = 2; age < highestByQuarter.size(); ++age)
        quarters[age - 2] =
            highestByQuarter[(quarter + highestByQuarter.size() - age) % highestByQuarter.size()];
    std::nth_element(quarters.begin(), quarters.begin() + 2, quarters.end());
    return quarters[2];
}

bool ClockFollower::lineTellsOfAnotherClock(const Period& period) noexcept
{
    if (!period.lineDrift || !(period.lineSpan > 0.0))
        return false;
    const double off = std::abs(*period.lineDrift);
    if (off > DistanceLoop::mostCorrection * 1.0e6)
    {
        // No sound card is this far off; a line this steep over seconds is a sender that cannot be
        // followed without audible pitch: say so, and play it as it comes.
        tooFar = *period.lineDrift;
        return false;
    }
    tooFar.reset();
    return off >=
           std::max({lineDriftPpm, lineWobbleSeconds / period.lineSpan * 1.0e6, period.lineUncertaintyPpm});
}

std::optional<double> ClockFollower::steeringDrift(const Period& period) const noexcept
{
    if (!period.lineDrift || tooFar)
        return std::nullopt;
    return period.lineDrift;
}

bool ClockFollower::watchDirect(const Period& period, bool canResample) noexcept
{
    // Only the positions found tell this exactly: they are whole blocks, so on one clock the smoothed
    // distance holds still however late the sender's blocks come within the cycle.
    directDistance +=
        std::min(1.0, period.seconds / directSmoothingSeconds) * (period.waiting - directDistance);
    noteHighest(period);
    const bool lineSaysSo = lineTellsOfAnotherClock(period);
    followLineLead(period);
    const bool steady = canResample && period.flowingSeconds >= steadySeconds;
    // However often the baseline is taken anew (a server busy with xruns takes it again and again), a
    // distance that walked away from where playing started by more than a re-sorted graph can move
    // it is a drift.
    const double walked = directDistance - settledDistance;
    if (steady && std::abs(walked) > driftThresholdSeconds * settings.busRate + 2.0 * settings.period)
        return true;
    if (rebaselineIn > 0.0)
    {
        rebaselineIn -= period.seconds;
        if (rebaselineIn > 0.0)
            return false;
        // Only the baseline the drift is told by moves: what moved the distance may as well be a
        // sender drifting meanwhile, and a drifting sender is held where playing started, as set.
        directBaseline = directDistance;
        if (settleOnRebaseline)
            settledDistance = directBaseline;
        settleOnRebaseline = false;
        sinceBaseline = 0.0;
    }
    sinceBaseline += period.seconds;
    if (!steady)
        return false; // no rate yet to resample from, or nothing to tell the sender's clock by
    if (lineSaysSo)
        return true;
    // A sender that runs in our cycles on another core (JACK runs clients that share no port at
    // once) publishes before or after our look as the cores fall, and the share of each moves the
    // smoothed distance anywhere within a period. While its line does not tell of another clock,
    // that much is no drift (a drift too slow for the line to tell still moves it beyond that).
    // Where its line will form (its arrivals are timed) but has not yet, such a sender cannot be told
    // from one drifting slowly either: it is given the same period, which a sender as far off as
    // sound cards are takes seconds to move through, the line telling it meanwhile.
    const bool lineSaysOurs = period.lineDrift && !tooFar;
    const bool lineToCome =
        period.lineExpected && !period.lineDrift && period.flowingSeconds < lineFormsSeconds;
    const double moved = directDistance - directBaseline;
    return std::abs(moved) > driftThresholdSeconds * settings.busRate +
                                 (lineSaysOurs || lineToCome ? settings.period : settings.period / 2.0);
}

void ClockFollower::startResampling(const Period& period) noexcept
{
    // The sender's clock is not the server's: from here on the resampler follows it. The distance is
    // brought back to where it was set (it moved while the drift showed). The loop starts from what
    // was found: the line's drift if it told, else how fast the distance moved since the low-pass
    // caught up with it.
    current = Mode::resampling;
    sameClockFor = 0.0;
    const double movedFor = std::max(directSmoothingSeconds,
                                     std::min(period.flowingSeconds, sinceBaseline) - directSmoothingSeconds);
    const auto lineDrift = steeringDrift(period);
    const double startDrift = lineDrift ? *lineDrift * 1.0e-6 : movedDrift(movedFor);
    loop = DistanceLoop({settings.busRate, settledDistance, directDistance, startDrift});
    measuredByLine = false;
    drift = startDrift * 1.0e6;
}

double ClockFollower::halfSawtooth() const noexcept
{
    // Blocks longer than our periods are found a block apart and stepped down by a period each
    // period until the next: the distance found swings by half of the difference about its average.
    return std::max(0.0, static_cast<double>(settings.blockSize) - settings.period) / 2.0;
}

double ClockFollower::movedDrift(double movedFor) const noexcept
{
    // How fast the distance moved since the low-pass caught up with it. A sender in our own cycles
    // moves it by up to a period as it publishes before or after our look, which over the second or
    // two it was watched reads as a drift of thousands of ppm: only what a period does not explain is
    // believed beyond what a pair of sound cards is likely to be apart, and the loop finds the rest.
    const double moved = directDistance - directBaseline;
    const double beyondPhase =
        std::max(0.0, std::abs(moved) - settings.period) / (movedFor * settings.busRate);
    const double most = std::max(likelyDriftPpm * 1.0e-6, beyondPhase);
    return std::clamp(moved / (movedFor * settings.busRate), -most, most);
}

void ClockFollower::followLineLead(const Period& period) noexcept
{
    // How far the positions found lag the line, on average: a sawtooth of up to a block. Followed
    // while playing bit for bit too, so that it is known when the resampler takes over.
    if (!period.lineDistance || tooFar)
        return;
    const double lead = std::clamp(*period.lineDistance - period.waiting, -settings.period,
                                   static_cast<double>(settings.blockSize) + settings.period);
    lineLead =
        lineLead ? *lineLead + std::min(1.0, period.seconds / lineLeadSeconds) * (lead - *lineLead) : lead;
    leadFollowedFor += period.seconds;
}

double ClockFollower::measured(const Period& period) noexcept
{
    // Where the sender's write position lies now on the line through its blocks' arrivals: smooth,
    // where the position found, in whole blocks, jumps.
    // A line that reads a clock farther off than any sound card is misread (or the sender is beyond
    // following): where it puts the sender is not trusted either, only the positions found.
    const bool byLine = period.lineDistance.has_value() && !tooFar;
    // The line lies between the positions found and the next block. However it was misjudged, it is
    // not believed more than a period beyond that, or the loop would read on into an empty ring.
    const auto onLine =
        period.lineDistance
            ? std::optional<double>(std::clamp(*period.lineDistance, period.waiting - settings.period,
                                               period.waiting + settings.blockSize + settings.period))
            : std::nullopt;
    followLineLead(period);
    const double distance = byLine ? *onLine : period.waiting;
    if (byLine != measuredByLine)
    {
        // Measured on the sender's clock, the distance is held where the rule puts it: the position
        // found, in whole blocks, lags the line by up to a block, so the lowest it comes to is what
        // the rule leaves for our periods, and the loop walks there from where it held the distance,
        // on the line by how far the positions found lag it on average (followed since playing
        // began). Back to the positions found, what was held stays held: the target moves by that
        // lag, not by the sawtooth's phase.
        if (byLine)
        {
            loop.shiftTarget(lineLead.value_or(0.0));
            loop.aimAt(target);
            // A lag followed only briefly is the sawtooth's phase more than its average: the loop
            // finds anew where the line puts the distance.
            if (leadFollowedFor < lineLeadSeconds)
                loop.distanceStepped();
        }
        else
            loop.shiftTarget(lineLead ? -*lineLead : period.waiting - lastDistance);
    }
    measuredByLine = byLine;
    lastDistance = distance;
    return distance;
}

double ClockFollower::followResampled(const Period& period, bool steady) noexcept
{
    lineTellsOfAnotherClock(period);
    const double distance = measured(period) + period.buffered;
    if (holdFor > 0.0)
    {
        holdFor -= period.seconds;
        return loop.hold();
    }
    const auto measuredDrift = steeringDrift(period);
    const double correction = steady && period.flowingSeconds >= steadySeconds
                                  ? loop.step(distance, period.seconds, measuredDrift)
                                  : loop.hold();
    // What is shown is the lines' reading whenever there is one that steers: the loop's own, while
    // it sets a reading aside, swings as it pulls the distance back.
    drift = measuredDrift ? *measuredDrift : loop.driftPpm();
    return correction;
}

bool ClockFollower::backOnServersClock(const Period& period) noexcept
{
    const bool ours = settings.busRate == settings.outputRate && !tooFar && !(holdFor > 0.0) &&
                      !watchingPileUp && period.lineDrift && period.lineSpan >= sameClockSpanSeconds &&
                      std::abs(*period.lineDrift) <= sameClockPpm &&
                      std::abs(loop.smoothedDistance() - loop.targetDistance()) <= settings.period;
    sameClockFor = ours ? sameClockFor + period.seconds : 0.0;
    if (sameClockFor < sameClockSeconds)
        return false;
    // Watched as from a start, at the distance the loop held, as the positions found show it, with
    // the resampler's look-ahead, which is handed back and played bit for bit: the baseline, and
    // where a drift would be held, are taken again once the low-pass has settled on it.
    const double distance =
        loop.smoothedDistance() - (measuredByLine ? lineLead.value_or(0.0) : 0.0) + settings.lookAhead;
    current = Mode::direct;
    drift = 0.0;
    directDistance = distance;
    directBaseline = distance;
    settledDistance = distance;
    sinceBaseline = 0.0;
    rebaselineIn = rebaselineSeconds;
    settleOnRebaseline = true;
    measuredByLine = false;
    resetHighest(distance);
    return true;
}

void ClockFollower::graphReordered() noexcept
{
    rebaselineIn = rebaselineSeconds;
}

void ClockFollower::xrun() noexcept
{
    rebaselineIn = rebaselineSeconds;
    holdFor = xrunHoldSeconds;
    // Where the loop held the distance before the first of a run of xruns is what a pile-up is told
    // against: against the target, which keeps its meaning however the distance is measured.
    if (!watchingPileUp)
    {
        heldOffset = loop.aimedDistance() - loop.targetDistance();
        highestAtXrun = highestBefore();
        highestInWatch = 0.0;
        // The quarters left out may hold the backlog: forgotten, so that no later xrun takes it for
        // a level the sender stood at.
        highestByQuarter[quarter] = highestAtXrun;
        highestByQuarter[(quarter + highestByQuarter.size() - 1) % highestByQuarter.size()] = highestAtXrun;
    }
    watchingPileUp = true;
    realignFor = pileUpSeconds;
    lineJudgedFor = 0.0;
}

double ClockFollower::afterXrun(const Period& period) noexcept
{
    if (!watchingPileUp)
        return 0.0;
    const double slack = driftThresholdSeconds * settings.busRate + settings.period;
    if (current == Mode::direct)
    {
        // On the server's clock an xrun moves nothing: the sender missed the same periods. A sender
        // on a clock of its own went on meanwhile: what it published in the lost time is dropped, so
        // that the distance is where playing started rather than later by every xrun.
        realignFor -= period.seconds;
        watchingPileUp = realignFor > 0.0;
        // The sender may as well have missed periods we did not: the distance then stepped down, and
        // one more such xrun would run it dry. Told by its highest level over the watch's second
        // half (a backlog a loaded sender publishes late shows before that), below where it can stand
        // on the server's clock: a period under the distance set.
        if (realignFor < pileUpSeconds / 2.0)
            highestInWatch = std::max(highestInWatch, period.waiting);
        if (!watchingPileUp &&
            highestInWatch < target - settings.period - driftThresholdSeconds * settings.busRate)
            shortBy = target - highestInWatch;
        // Dropped down to where the sender stood at its highest just before: below that, a sender in
        // our own cycles that publishes before our look from now on would have lost a period of its
        // distance. Never more than a period above where it settled, though: a sender's thread that
        // publishes in bursts under load stands higher in most quarters, and what it left in the
        // distance would then be taken for a drift.
        const double sawtooth = halfSawtooth();
        const double highest =
            std::max(settledDistance + sawtooth,
                     std::min(highestAtXrun, settledDistance + std::max(sawtooth, settings.period)));
        if (!(period.waiting > highest + slack))
            return 0.0;
        // The low-pass took in what piled up meanwhile: it is no drift.
        directDistance = std::min(directDistance, highest);
        return period.waiting - highest;
    }
    // Resampling: judged once the loop's hold is over, on the line anchored anew after the xrun.
    if (holdFor > 0.0)
        return 0.0;
    realignFor -= period.seconds;
    // Measured as the loop measures it, against where it held the distance.
    const bool byLine = measuredByLine && period.lineDistance;
    // The line tells a pile-up to within a period, the positions found only to within a block: the
    // watch lasts until the line, anchored anew, has told for a while (the loop would otherwise take
    // a pile-up for where the distance now is), unless no line is to be had.
    if (byLine)
        lineJudgedFor += period.seconds;
    if (!(realignFor > 0.0) &&
        (lineJudgedFor >= lineJudgedSeconds || !lineLead || realignFor < -lineAwaitedSeconds))
        watchingPileUp = false;
    const double distance = (byLine ? *period.lineDistance : period.waiting) + period.buffered;
    const double tolerance = byLine ? slack : slack + settings.blockSize;
    const double excess = distance - (loop.targetDistance() + heldOffset);
    return excess > tolerance ? std::min(excess, period.waiting) : 0.0;
}

void ClockFollower::dropped(double samples) noexcept
{
    // What is dropped is what just piled up, before the low-passed distance took it in: only the
    // loop, which measured it, starts its low-pass again.
    loop.distanceStepped();
    lastDistance -= samples;
}

void ClockFollower::senderJumped(double distance) noexcept
{
    // Where the sender was, as its line and the low-passes knew it, belongs to the stream before the
    // jump. Bit for bit, the distance is watched from where it now starts; resampling, the loop keeps
    // the drift it found, aims at the distance set, measures it by the positions found until the
    // sender's line is anchored on the new stream, and holds its ratio meanwhile.
    if (current == Mode::direct)
    {
        directBaseline = distance - halfSawtooth();
        directDistance = directBaseline;
        settledDistance = directBaseline;
        sinceBaseline = 0.0;
        rebaselineIn = 0.0;
        resetHighest(distance);
        return;
    }
    // Measured by the positions found, the target is where they sit behind the line on average.
    loop.shiftTarget(target - lineLead.value_or(0.0) - loop.targetDistance());
    loop.distanceStepped();
    measuredByLine = false;
    lastDistance = distance;
    holdFor = xrunHoldSeconds;
}

double ClockFollower::latencySeconds() const noexcept
{
    if (current == Mode::direct)
        return directDistance / settings.outputRate;
    return (loop.smoothedDistance() + positionsLag() + settings.lookAhead) / settings.busRate;
}

double ClockFollower::targetSeconds() const noexcept
{
    if (current == Mode::direct)
        return directBaseline / settings.outputRate;
    return (loop.targetDistance() + positionsLag() + settings.lookAhead) / settings.busRate;
}

double ClockFollower::positionsLag() const noexcept
{
    // The distance is told on the sender's line, where it really is: measured by the positions found,
    // it shows what they lag the line by on top, when that is known.
    return measuredByLine ? 0.0 : lineLead.value_or(0.0);
}
} // namespace TonquillBus::clock

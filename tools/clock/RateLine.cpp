#include "tools/clock/RateLine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace TonquillBus::clock
{
namespace
{
// Positions are free-running 32-bit counts; a step this large means the position went backwards.
constexpr uint32_t wentBackwards = 0x80000000u;
// More than any bus's ring holds: not a block, a jump.
constexpr uint32_t largestStep = 1u << 16;
} // namespace

void RateLine::startOver(double rate) noexcept
{
    nominal = rate;
    count = first = 0;
    lastFit.reset();
    fittedSlope = 0.0;
    sequence.fetch_add(1, std::memory_order_acq_rel);
    lineRate.store(0.0, std::memory_order_relaxed);
    lineSpan.store(0.0, std::memory_order_relaxed);
    lineSpread.store(0.0, std::memory_order_relaxed);
    nominalRate.store(rate, std::memory_order_relaxed);
    sequence.fetch_add(1, std::memory_order_release);
}

void RateLine::startSegment() noexcept
{
    ++segment;
    lastEarliness = 0.0;
    segmentTimed = false;
    segmentCount.fetch_add(1, std::memory_order_relaxed);
    lastFit.reset(); // anchor the line in the new segment at once
}

bool RateLine::fitsLine(double time, double position) noexcept
{
    if (!(fittedSlope > 0.0))
        return true;
    // Arrivals drift earlier than the line bit by bit when the counter's rate rises (which the fit
    // follows); they come early all at once when its position jumped ahead.
    const double early = fittedTime + fittedSlope * (position - fittedPosition) - time;
    const bool jumped = early - std::max(0.0, lastEarliness) > earliestSeconds * second;
    lastEarliness = jumped ? 0.0 : early;
    return !jumped;
}

void RateLine::look(double time, uint32_t counted, double rateNominally) noexcept
{
    const bool timed = lastLook && time - *lastLook <= timedLookSeconds * second;
    lastLook = time;
    observe(time, counted, rateNominally, timed);
}

void RateLine::observe(double time, uint32_t writePos, double busRate, bool timed) noexcept
{
    if (busRate != nominal)
        startOver(busRate);
    if (!seenAny)
    {
        seenAny = true;
        lastRaw = writePos;
        return; // when the first block came is unknown: it was there already
    }
    const uint32_t step = writePos - lastRaw;
    if (step == 0)
        return;
    lastRaw = writePos;
    const bool jumped = step >= wentBackwards || step > largestStep;
    unwrapped += jumped ? 0.0 : static_cast<double>(step);
    // The size of one step, for when the next is due: a look that came late sees several at once,
    // and a counter's steps may vary a little (blocks of 511 to 513, of 441 and 442).
    if (jumped)
        lastStepSize = 0.0;
    else if (!(lastStepSize > 0.0) || static_cast<double>(step) < 1.5 * lastStepSize)
        lastStepSize = static_cast<double>(step);
    if (breakPending)
    {
        // A server may run its first periods after such an event back to back, catching up: its
        // count is timed again once it has settled.
        breakPending = false;
        settledAt = time + settleSeconds * second;
        startSegment();
    }
    if (settledAt)
    {
        if (time < *settledAt)
            return;
        settledAt.reset(); // the first arrival of the new segment
    }
    else if (count > 0 && time - at(count - 1).time > pauseSeconds * second)
        startOver(busRate); // back from a pause: perhaps another sender, surely another start
    else if (jumped || !fitsLine(time, unwrapped))
        startSegment();
    // A step seen after a long wait came at some moment since: it moves the count, not the line.
    // (Seen late, it can still tell of a jump: that is told by how early a step comes.)
    if (!timed)
        return;
    lastTimedStep = time;
    lastTimedPosition = unwrapped;
    segmentTimed = true;

    if (count == arrivals.size())
    {
        first = (first + 1) % arrivals.size();
        --count;
    }
    arrivals[(first + count) % arrivals.size()] = {time, unwrapped, segment};
    ++count;
    while (count > 0 &&
           (time - at(0).time > windowSeconds * second || segment - at(0).segment >= mostSegments))
    {
        first = (first + 1) % arrivals.size();
        --count;
    }
    fit();
}

void RateLine::fit() noexcept
{
    const Arrival& newest = at(count - 1);
    if (count < 8 || !(nominal > 0.0))
        return;
    // Refitting a few times a second is plenty for a clock that moves by parts per million.
    if (lastFit && newest.time - *lastFit < refitSeconds * second)
        return;
    auto chosen = fitFrom(0);
    if (!chosen || chosen->span < leastSeconds * second)
        return;
    lastFit = newest.time;

    // Has the sender's clock itself changed? The last few seconds alone would say so.
    std::size_t recent = count;
    while (recent > 0 && newest.time - at(recent - 1).time <= leastSeconds * second)
        --recent;
    if (recent > 0)
    {
        // Only when fits in a row agree: a segment started by an xrun leaves the last seconds with
        // few arrivals of its own, whose offset a single fit may misjudge.
        const auto latest = fitFrom(recent);
        const bool differs = latest && latest->span >= 0.9 * leastSeconds * second &&
                             std::abs(chosen->slope / latest->slope - 1.0) > clockStepPpm * 1.0e-6;
        stepSeen = differs ? stepSeen + 1 : 0;
        if (stepSeen >= 3)
        {
            first = (first + recent) % arrivals.size();
            count -= recent;
            chosen = latest;
            stepSeen = 0;
        }
    }

    const double rate = 1.0 / chosen->slope;
    if (!std::isfinite(rate) || !(rate > 0.0))
        return;
    fittedSlope = chosen->slope;
    fittedTime = chosen->anchorTime;
    fittedPosition = newest.position;

    // The line passes the newest arrival's position at the time the fit gives it.
    sequence.fetch_add(1, std::memory_order_acq_rel);
    lineTime.store(chosen->anchorTime, std::memory_order_relaxed);
    linePosition.store(lastRaw, std::memory_order_relaxed);
    lineRate.store(rate, std::memory_order_relaxed);
    lineSpan.store(chosen->span, std::memory_order_relaxed);
    lineAnchored.store(chosen->newestArrivals >= anchoringArrivals &&
                           chosen->newestSeconds >= anchoringSeconds * second,
                       std::memory_order_relaxed);
    lineSpread.store(chosen->spread, std::memory_order_relaxed);
    sequence.fetch_add(1, std::memory_order_release);
}

std::optional<RateLine::Fit> RateLine::fitFrom(std::size_t from) noexcept
{
    // Time as a straight function of position, by least squares, one offset per segment and one
    // slope for all: an arrival is seen late (polling, the scheduler, the sender's own thread), never
    // early. So after a first fit over all arrivals, the later half is left
    // out and the fit made again over the rest, twice: what remains is the lower edge of the
    // arrivals, which a few very late ones no longer tilt.
    struct Segment
    {
        double timeOrigin = 0.0, positionOrigin = 0.0;
        double n = 0.0, sp = 0.0, st = 0.0, offset = 0.0;
    };
    std::array<Segment, mostSegments> segments{};
    const uint32_t firstSegment = at(from).segment;
    const auto segmentOf = [&](const Arrival& a) -> Segment& { return segments[a.segment - firstSegment]; };
    Fit result;
    for (std::size_t i = from; i < count; ++i)
    {
        Segment& s = segmentOf(at(i));
        if (i == from || at(i - 1).segment != at(i).segment)
        {
            s.timeOrigin = at(i).time;
            s.positionOrigin = at(i).position;
        }
        else
            result.span += at(i).time - at(i - 1).time;
    }
    const std::size_t used = count - from;
    const auto segmentsUsed = static_cast<std::size_t>(at(count - 1).segment - firstSegment + 1);

    double slope = 0.0;
    std::optional<double> keepBelow;
    for (int round = 0; round < 3; ++round)
    {
        for (std::size_t k = 0; k < segmentsUsed; ++k)
            segments[k].n = segments[k].sp = segments[k].st = 0.0;
        double spp = 0.0, spt = 0.0; // within segments, about each one's origin
        std::size_t kept = 0;
        for (std::size_t i = from; i < count; ++i)
        {
            Segment& s = segmentOf(at(i));
            const double p = at(i).position - s.positionOrigin;
            const double t = at(i).time - s.timeOrigin;
            if (keepBelow && t - (s.offset + slope * p) > *keepBelow)
                continue;
            s.n += 1.0;
            s.sp += p;
            s.st += t;
            spp += p * p;
            spt += p * t;
            ++kept;
        }
        // The pooled slope about each segment's own means.
        double sxx = spp, sxy = spt;
        for (std::size_t k = 0; k < segmentsUsed; ++k)
            if (segments[k].n > 0.0)
            {
                sxx -= segments[k].sp * segments[k].sp / segments[k].n;
                sxy -= segments[k].sp * segments[k].st / segments[k].n;
            }
        if (kept < 4 || !(sxx > 0.0))
            return std::nullopt;
        slope = sxy / sxx;
        for (std::size_t k = 0; k < segmentsUsed; ++k)
            if (segments[k].n > 0.0)
                segments[k].offset = (segments[k].st - slope * segments[k].sp) / segments[k].n;

        for (std::size_t i = from; i < count; ++i)
        {
            const Segment& s = segmentOf(at(i));
            lateness[i - from] =
                at(i).time - s.timeOrigin - (s.offset + slope * (at(i).position - s.positionOrigin));
        }
        const auto middle = lateness.begin() + static_cast<std::ptrdiff_t>(used / 2);
        std::nth_element(lateness.begin(), middle, lateness.begin() + static_cast<std::ptrdiff_t>(used));
        keepBelow = *middle;
    }

    // How widely all the arrivals scatter about the final line.
    const auto percentile = [&](double fraction)
    {
        const auto nth =
            lateness.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(used - 1));
        std::nth_element(lateness.begin(), nth, lateness.begin() + static_cast<std::ptrdiff_t>(used));
        return *nth;
    };
    result.spread = percentile(0.95) - percentile(0.05);

    // The newest segment may have too few arrivals left by the median: its lower edge anchors it.
    Segment& last = segments[segmentsUsed - 1];
    if (!(last.n > 0.0))
    {
        last.offset = 1.0e300;
        for (std::size_t i = from; i < count; ++i)
            if (at(i).segment == at(count - 1).segment)
                last.offset = std::min(last.offset, at(i).time - last.timeOrigin -
                                                        slope * (at(i).position - last.positionOrigin));
    }
    for (std::size_t i = from; i < count; ++i)
        if (at(i).segment == at(count - 1).segment)
        {
            if (result.newestArrivals++ == 0)
                result.newestSeconds = at(count - 1).time - at(i).time;
        }
    result.slope = slope;
    result.anchorTime =
        last.timeOrigin + last.offset + slope * (at(count - 1).position - last.positionOrigin);
    return result;
}

double RateLine::nextLookIn(double time) const noexcept
{
    // After a break, the first step only tells where the counter went on (seen a little late, it
    // starts the settling a little late), and the steps while it settles are left out: nothing needs
    // looking for every millisecond until shortly before the settling is over, so that the first step
    // after it is timed. A server busy with xruns breaks the line every second or so, and would
    // otherwise be looked at every millisecond most of the time.
    if (breakPending)
        return longestWaitSeconds * second;
    if (settledAt)
        return std::clamp(*settledAt - lookEarlySeconds * second - time, lookSeconds * second,
                          longestWaitSeconds * second);
    // The next step to time: the first due a spacing after the last one timed.
    std::optional<double> due = stepDue(1.0);
    for (double steps = 2.0; due && *due < lastTimedStep + timedSpacingSeconds * second && steps <= 64.0;
         ++steps)
        due = stepDue(steps);
    if (!due)
        return lookSeconds * second;
    // The line is the arrivals' lower edge: a step is seen no earlier than it says, later by how
    // long the sender and our looks take. It may be off by what the counter's rate moved since it
    // was fitted, which the margin covers.
    return std::clamp(*due - lookEarlySeconds * second - time, lookSeconds * second,
                      longestWaitSeconds * second);
}

std::optional<double> RateLine::stepDue(double steps) const noexcept
{
    // Where the line puts the count `steps` steps of the size it last moved by from now, or as long
    // after the last timed step as the count takes to get there, whichever is sooner: after an
    // arrival seen late, the line; while the counter's rate rises (and the line has yet to follow),
    // the last timed step. Only timed steps tell when: looks that wake too late for a step do not
    // time it at all, so that those timed are not only the ones that came late.
    if (!(fittedSlope > 0.0) || !(lastStepSize > 0.0) || breakPending || settledAt || !segmentTimed)
        return std::nullopt;
    const double position = unwrapped + steps * lastStepSize;
    const double onLine = fittedTime + fittedSlope * (position - fittedPosition);
    // A timed step may itself have been seen late, by as much as arrivals scatter (up to a quarter of
    // the spacing: where they scatter more, the line's lower edge tells better).
    const double seenLate =
        std::min(lineSpread.load(std::memory_order_relaxed), timedSpacingSeconds * second / 4.0);
    const double afterLastTimed = lastTimedStep + fittedSlope * (position - lastTimedPosition) - seenLate;
    return std::min(onLine, afterLastTimed);
}

RateLine::Line RateLine::line() const noexcept
{
    Line line;
    for (;;)
    {
        const uint32_t before = sequence.load(std::memory_order_acquire);
        line.time = lineTime.load(std::memory_order_relaxed);
        line.position = linePosition.load(std::memory_order_relaxed);
        line.rate = lineRate.load(std::memory_order_relaxed);
        line.span = lineSpan.load(std::memory_order_relaxed);
        line.anchored = lineAnchored.load(std::memory_order_relaxed);
        line.spread = lineSpread.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1u) == 0 && sequence.load(std::memory_order_relaxed) == before)
            return line;
    }
}

double RateLine::driftPpm(const Line& line) const noexcept
{
    const double rate = line.rate;
    const double expected = nominalRate.load(std::memory_order_relaxed);
    return rate > 0.0 && expected > 0.0 ? (rate / expected - 1.0) * 1.0e6 : 0.0;
}
} // namespace TonquillBus::clock

#include "tools/SenderClock.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace BusTool
{
void SenderClock::startOver(double rate) noexcept
{
    nominal = rate;
    count = first = 0;
    lastFit.reset();
    sequence.fetch_add(1, std::memory_order_acq_rel);
    lineRate.store(0.0, std::memory_order_relaxed);
    nominalRate.store(rate, std::memory_order_relaxed);
    sequence.fetch_add(1, std::memory_order_release);
}

void SenderClock::observe(double time, uint32_t writePos, double busRate) noexcept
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
    const bool paused =
        count > 0 && time - arrivals[(first + count - 1) % arrivals.size()].time > pauseSeconds * second;
    if (step >= 0x80000000u || paused)
    {
        // Laid out afresh, or back from a pause: the old arrivals tell nothing of the new ones.
        startOver(busRate);
        seenAny = true;
    }
    unwrapped += step;

    if (count == arrivals.size())
    {
        first = (first + 1) % arrivals.size();
        --count;
    }
    arrivals[(first + count) % arrivals.size()] = {time, unwrapped};
    ++count;
    while (count > 0 && time - arrivals[first].time > windowSeconds * second)
    {
        first = (first + 1) % arrivals.size();
        --count;
    }
    fit();
}

void SenderClock::fit() noexcept
{
    const Arrival& newest = arrivals[(first + count - 1) % arrivals.size()];
    const Arrival& oldest = arrivals[first];
    if (count < 8 || newest.time - oldest.time < leastSeconds * second || !(nominal > 0.0))
        return;
    // Refitting a few times a second is plenty for a clock that moves by parts per million.
    if (lastFit && newest.time - *lastFit < refitSeconds * second)
        return;
    lastFit = newest.time;

    // Time as a straight function of position, by least squares: an arrival is seen late by this
    // thread's polling, the scheduler and the sender's own thread, never early, and a loaded server
    // moves its own frame clock by a millisecond or so either way. So after a first fit over all
    // arrivals, the later half is left out and the fit made again over the rest, twice: what remains
    // is the lower edge of the arrivals, which a few very late ones no longer tilt.
    const auto at = [this](std::size_t i) -> const Arrival&
    { return arrivals[(first + i) % arrivals.size()]; };
    const double timeOrigin = oldest.time;
    const double positionOrigin = oldest.position;
    double intercept = 0.0,
           slope = 0.0; // time - timeOrigin = intercept + slope * (position - positionOrigin)
    std::optional<double> keepBelow;
    for (int round = 0; round < 3; ++round)
    {
        double n = 0.0, sp = 0.0, st = 0.0, spp = 0.0, spt = 0.0;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i)
        {
            const double p = at(i).position - positionOrigin;
            const double t = at(i).time - timeOrigin;
            if (keepBelow && t - (intercept + slope * p) > *keepBelow)
                continue;
            n += 1.0;
            sp += p;
            st += t;
            spp += p * p;
            spt += p * t;
            ++kept;
        }
        const double spread = n * spp - sp * sp;
        if (kept < 4 || !(spread > 0.0))
            return;
        slope = (n * spt - sp * st) / spread;
        intercept = (st - slope * sp) / n;

        for (std::size_t i = 0; i < count; ++i)
        {
            const double p = at(i).position - positionOrigin;
            lateness[i] = at(i).time - timeOrigin - (intercept + slope * p);
        }
        const auto middle = lateness.begin() + static_cast<std::ptrdiff_t>(count / 2);
        std::nth_element(lateness.begin(), middle, lateness.begin() + static_cast<std::ptrdiff_t>(count));
        keepBelow = *middle;
    }
    const double rate = 1.0 / slope;
    if (!std::isfinite(rate) || !(rate > 0.0))
        return;

    // The line passes the newest arrival's position at the time the fit gives it.
    sequence.fetch_add(1, std::memory_order_acq_rel);
    lineTime.store(timeOrigin + intercept + slope * (newest.position - positionOrigin),
                   std::memory_order_relaxed);
    linePosition.store(lastRaw, std::memory_order_relaxed);
    lineRate.store(rate, std::memory_order_relaxed);
    sequence.fetch_add(1, std::memory_order_release);
}

SenderClock::Line SenderClock::line() const noexcept
{
    Line line;
    for (;;)
    {
        const uint32_t before = sequence.load(std::memory_order_acquire);
        line.time = lineTime.load(std::memory_order_relaxed);
        line.position = linePosition.load(std::memory_order_relaxed);
        line.rate = lineRate.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1u) == 0 && sequence.load(std::memory_order_relaxed) == before)
            return line;
    }
}

double SenderClock::driftPpm(const Line& line) const noexcept
{
    const double rate = line.rate;
    const double expected = nominalRate.load(std::memory_order_relaxed);
    return rate > 0.0 && expected > 0.0 ? (rate / expected - 1.0) * 1.0e6 : 0.0;
}
} // namespace BusTool

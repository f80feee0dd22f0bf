#include "tools/Player.h"

#include "voicebus/RegionView.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace BusTool
{
namespace
{
// A burst this far beyond the distance (a sender that stalled and caught up, or published a long
// block) is skipped down to it instead of being played late.
constexpr double skipBeyondSeconds = 0.1;
// Something waits and nothing new came for this long while building up the distance: the sender
// paused after a burst, so what there is gets played rather than held back.
constexpr double burstQuietSeconds = 0.1;
// While playing: nothing new for this long (or two of the sender's blocks, if longer) means the
// distance no longer tells anything of the sender's clock, only of what is left of a burst.
constexpr double pauseSeconds = 0.05;
// The loop starts steering only after this long of blocks arriving: a burst at the start (blocks
// published faster than real time) is played as it came, not taken for a fast clock.
constexpr double steadySeconds = 1.0;
// While playing bit for bit: how the distance is watched for drift. The distance sampled once a
// period moves with the phase of the sender's blocks against our periods; low-passed it holds still
// as long as the two clocks are one, and moves without end when they are not.
// Where the sender runs in the same JACK cycles as we do, it may publish just before or just after
// our look, cycle by cycle: the threshold leaves half a period for that, and a millisecond more.
constexpr double directSmoothingSeconds = 1.0;
constexpr double driftThresholdSeconds = 0.001;
// After the graph is re-sorted, the distance may step by a period: it is watched again only once the
// low-pass has caught up with the step, from where it then settles.
constexpr double rebaselineSeconds = 3.0 * directSmoothingSeconds;
} // namespace

Player::Player(VoiceBus::Region& region, double rate, PlayerSettings playerSettings)
    : outputRate(rate), receiver(region), settings(playerSettings), senderClock(rate),
      scratch(VoiceBus::ringLength)
{
    usedRate.store(0.0);
}

Player::~Player() = default;

double Player::periodInBusSamples(uint32_t count) const noexcept
{
    const double rate = resampler != nullptr ? resampler->busRate : outputRate;
    return static_cast<double>(count) * rate / outputRate;
}

//==============================================================================
void Player::observe(double frame) noexcept
{
    // Timed in the server's frames, the sender's rate is in bus samples per frame: busRate /
    // outputRate when the two clocks are one.
    senderClock.observe(frame, receiver.writePosition(), receiver.sampleRate() / outputRate);
}

double Player::distanceNow(uint32_t waiting) noexcept
{
    // Where the sender's write position lies now on the line through its blocks' arrivals: smooth,
    // where the position found, in whole blocks, jumps.
    const auto line = senderClock.line();
    const auto found = static_cast<double>(waiting);
    const bool byLine = cycleTime && line.rate > 0.0;
    const double distance =
        byLine ? static_cast<double>(static_cast<int32_t>(line.position - receiver.readPosition())) +
                     line.positionAt(cycleTime->frame)
               : found;
    if (byLine != measuredByLine && phase == Phase::playing)
    {
        // Measured on the sender's clock, the distance is held where the rule puts it: the position
        // found, in whole blocks, lags the line by up to a block, so the lowest it comes to is what
        // the rule leaves for our periods. Back to the positions found, what was held stays held.
        if (byLine)
            loop.shiftTarget(target - loop.targetDistance());
        else
            loop.shiftTarget(found - lastDistance);
    }
    measuredByLine = byLine;
    lastDistance = distance;
    return distance;
}

std::optional<double> Player::measuredDrift() const noexcept
{
    const auto line = senderClock.line();
    if (!cycleTime || !(line.rate > 0.0))
        return std::nullopt;
    // A line this steep comes from a sender that jumped (a burst after a stall, a write position
    // set anew), not from any sound card: no measurement.
    const double drift = senderClock.driftPpm(line);
    if (!(std::abs(drift) <= DistanceLoop::mostCorrection * 1.0e6))
        return std::nullopt;
    return drift;
}

void Player::process(float* out, uint32_t count, std::optional<CycleTime> cycle) noexcept
{
    cycleTime = cycle;
    takeUpNewResampler();
    if (layoutLost.load(std::memory_order_relaxed) || count == 0)
        std::fill_n(out, count, 0.0f);
    else
    {
        const uint32_t waiting = receiver.pending();
        if (phase == Phase::priming)
            prime(out, count, waiting);
        else
            play(out, count, waiting);
    }
    if (mute.load(std::memory_order_relaxed))
        std::fill_n(out, count, 0.0f); // read on (the heartbeat moves), play nothing
    meter.add(out, count);
}

void Player::takeUpNewResampler() noexcept
{
    if (!switchPending.load(std::memory_order_acquire))
        return;
    if (resampler != nullptr)
        retired.store(resampler, std::memory_order_relaxed);
    resampler = next;
    usedRate.store(resampler->busRate, std::memory_order_relaxed);
    switchPending.store(false, std::memory_order_release);
    // Another rate (or the first): the distance is built up anew, in samples of that rate, from
    // what arrives from now on; what waits already is older than any distance we would keep.
    phase = Phase::priming;
    blockSize = 0;
    otherClock = false;
    drop(receiver.pending());
    lastWaiting = 0;
    quietSeconds = 0.0;
    shownPlaying.store(false, std::memory_order_relaxed);
}

//==============================================================================
void Player::prime(float* out, uint32_t count, uint32_t waiting) noexcept
{
    const double period = periodInBusSamples(count);
    if (waiting > lastWaiting)
    {
        // Whatever arrives is made of whole blocks of the sender's.
        blockSize = std::gcd(blockSize, waiting - lastWaiting);
        quietSeconds = 0.0;
    }
    else
        quietSeconds += static_cast<double>(count) / outputRate;
    lastWaiting = waiting;
    if (quietSeconds >= SenderClock::pauseSeconds)
        otherClock = false; // the sender stopped: whoever comes next is judged afresh

    const double busRateNow = resampler != nullptr ? resampler->busRate : outputRate;
    target = settings.latencySeconds ? *settings.latencySeconds * busRateNow
                                     : static_cast<double>(blockSize > 0 ? blockSize : count) + 2.0 * period;
    const bool enough = static_cast<double>(waiting) >= target;
    if (enough || (waiting > 0 && quietSeconds >= burstQuietSeconds))
    {
        if (!enough)
            target = waiting; // a burst and a pause: played as it is
        startPlaying(count, waiting);
        play(out, count, receiver.pending());
        return;
    }

    // Still building up the distance; the heartbeat goes on meanwhile.
    const auto arrival = receiver.read(scratch.data(), 0);
    if (arrival.layoutLost)
        layoutLost.store(true, std::memory_order_relaxed);
    std::fill_n(out, count, 0.0f);
}

void Player::startPlaying(uint32_t count, uint32_t waiting) noexcept
{
    phase = Phase::playing;
    fadeInLeft = fadeLength;
    sinceArrival = 0.0;
    flowingSeconds = 0.0;
    waitingAfterRead = receiver.pending();
    const double busRateNow = resampler != nullptr ? resampler->busRate : outputRate;
    // Once the sender's clock showed to be another, it stays another through a gap: a re-start after
    // an underrun resamples at once rather than drifting into the next one.
    resamplingNow = resampler != nullptr && (resampler->busRate != outputRate || otherClock);
    if (resamplingNow)
        resampler->restart(history.data(), 0);
    loop = DistanceLoop({busRateNow, target, std::nullopt, 0.0});
    // Where the distance found once a period settles while the two clocks are one: playing starts
    // just as a block lands, and from there the distance steps down by a period each period until
    // the next block, so it averages half a block (less a period) below the start.
    directBaseline = static_cast<double>(waiting) -
                     std::max(0.0, static_cast<double>(blockSize) - periodInBusSamples(count)) / 2.0;
    directDistance = directBaseline;
    settledDistance = directBaseline;
    sinceBaseline = 0.0;
    rebaselineIn = 0.0;
    reordered.store(false, std::memory_order_relaxed); // the baseline is taken afresh anyway
    measuredByLine = false;
    history.fill(0.0f);
    const double held = resamplingNow ? Resampler::lookAhead() : 0.0;
    shownTarget.store((target + held) / busRateNow, std::memory_order_relaxed);
    shownResampling.store(resamplingNow, std::memory_order_relaxed);
    shownDrift.store(0.0, std::memory_order_relaxed);
    shownPlaying.store(true, std::memory_order_relaxed);
}

void Player::play(float* out, uint32_t count, uint32_t waiting) noexcept
{
    const double busRateNow = resampler != nullptr ? resampler->busRate : outputRate;
    if (waiting > waitingAfterRead)
        sinceArrival = 0.0;
    else
        sinceArrival += static_cast<double>(count) / outputRate;
    const bool flowing =
        sinceArrival < std::max(pauseSeconds, 2.0 * static_cast<double>(blockSize) / busRateNow);
    flowingSeconds = flowing ? flowingSeconds + static_cast<double>(count) / outputRate : 0.0;
    if (static_cast<double>(waiting) > target + skipBeyondSeconds * busRateNow)
    {
        const auto excess = waiting - static_cast<uint32_t>(target);
        drop(excess);
        skipped.fetch_add(excess, std::memory_order_relaxed);
        waiting -= excess;
    }

    if (resamplingNow)
        playResampled(out, count, waiting);
    else
        playDirect(out, count, waiting);

    if (phase == Phase::playing)
    {
        fadeIn(out, count);
        lastOut = out[count - 1];
    }
    waitingAfterRead = receiver.pending();
}

void Player::playDirect(float* out, uint32_t count, uint32_t waiting) noexcept
{
    const uint32_t played = pull(out, std::min(waiting, count));
    if (played < count)
    {
        runDry(out, played, count);
        return;
    }
    remember(out, count);
    shownLatency.store(directDistance / outputRate, std::memory_order_relaxed);
    watchForDrift(waiting, count);
}

void Player::playResampled(float* out, uint32_t count, uint32_t waiting) noexcept
{
    const double busRateNow = resampler->busRate;
    const double buffered = resampler->bufferedInput();
    const auto drift = measuredDrift();
    const double correction =
        flowingSeconds >= steadySeconds
            ? loop.step(distanceNow(waiting) + buffered, static_cast<double>(count) / outputRate, drift)
            : loop.hold();
    const double perOutput = busRateNow / outputRate * correction; // bus samples per output sample
    const double available = static_cast<double>(waiting) + buffered;
    resampler->output(out, count, correction,
                      [this](float* samples, uint32_t n)
                      {
                          const uint32_t got = pull(samples, n);
                          std::fill(samples + got, samples + n, 0.0f);
                      });
    // Finite samples can still sum past the largest float in the filter (a peer that fills the ring
    // with the largest values of both signs in turn): what comes out is checked as what goes in.
    silenceNonFinite(out, count);
    if (available < static_cast<double>(count) * perOutput + 1.0)
    {
        // The sender stopped or fell behind: what was left is played out, then faded.
        runDry(out, static_cast<uint32_t>(std::max(0.0, available / perOutput - 1.0)), count);
        return;
    }
    shownDrift.store(drift.value_or(loop.driftPpm()), std::memory_order_relaxed);
    shownTarget.store((loop.targetDistance() + Resampler::lookAhead()) / busRateNow,
                      std::memory_order_relaxed);
    shownLatency.store((loop.smoothedDistance() + Resampler::lookAhead()) / busRateNow,
                       std::memory_order_relaxed);
}

void Player::watchForDrift(uint32_t waiting, uint32_t count) noexcept
{
    // Only the positions found tell this: they are exact whole blocks, so on one clock the smoothed
    // distance holds still however late the sender's blocks come within the cycle. The line through
    // the arrivals is not steady enough for it: a busy server's own frame clock moves by a
    // millisecond or so, which over seconds looks like a clock a hundred ppm off.
    const double seconds = static_cast<double>(count) / outputRate;
    directDistance +=
        std::min(1.0, seconds / directSmoothingSeconds) * (static_cast<double>(waiting) - directDistance);
    if (reordered.exchange(false, std::memory_order_relaxed))
        rebaselineIn = rebaselineSeconds;
    if (rebaselineIn > 0.0)
    {
        rebaselineIn -= seconds;
        if (rebaselineIn > 0.0)
            return;
        // Only the baseline the drift is told by moves: what moved the distance may as well be a
        // sender drifting meanwhile (the graph is re-sorted for every client that connects), and a
        // drifting sender is held where playing started, as set. The latency shown and reported on
        // the port follows the distance, until a drift, if it was one, is found.
        directBaseline = directDistance;
        sinceBaseline = 0.0;
        shownTarget.store((target + directBaseline - settledDistance) / outputRate,
                          std::memory_order_relaxed);
    }
    sinceBaseline += seconds;
    if (resampler == nullptr || flowingSeconds < steadySeconds)
        return; // no rate yet to resample from, or nothing to tell the sender's clock by
    const double moved = directDistance - directBaseline;
    if (std::abs(moved) > driftThresholdSeconds * outputRate + static_cast<double>(count) / 2.0)
        startResampling();
}

void Player::startResampling() noexcept
{
    // The sender's clock is not the server's: from here on the resampler follows it. It starts from
    // the samples just played, so the output runs on without a seam. The distance is brought back to
    // where it was set (it moved while the drift showed), measured as before, until the sender's
    // clock has been measured.
    resamplingNow = true;
    otherClock = true;
    resampler->restart(history.data(), static_cast<uint32_t>(history.size()));
    // The loop starts from what the distance showed: where it is, and how fast it moved since the
    // low-pass caught up with it.
    const double held = settledDistance;
    const double movedFor =
        std::max(directSmoothingSeconds, std::min(flowingSeconds, sinceBaseline) - directSmoothingSeconds);
    loop = DistanceLoop({resampler->busRate, held, directDistance,
                         (directDistance - directBaseline) / (movedFor * resampler->busRate)});
    measuredByLine = false;
    shownTarget.store((held + Resampler::lookAhead()) / resampler->busRate, std::memory_order_relaxed);
    shownResampling.store(true, std::memory_order_relaxed);
}

void Player::runDry(float* out, uint32_t played, uint32_t count) noexcept
{
    // The sender stopped, or fell behind: what came is faded out, not cut off, and the distance is
    // built up again before playing on.
    underruns.fetch_add(1, std::memory_order_relaxed);
    if (played == 0)
    {
        const uint32_t ramp = std::min(count, fadeLength);
        for (uint32_t i = 0; i < ramp; ++i)
            out[i] = lastOut * (static_cast<float>(ramp - 1 - i) / static_cast<float>(ramp)); // no overflow
        std::fill(out + ramp, out + count, 0.0f);
    }
    else
    {
        const uint32_t ramp = std::min(played, fadeLength);
        for (uint32_t i = 0; i < ramp; ++i)
            out[played - ramp + i] *= static_cast<float>(ramp - 1 - i) / static_cast<float>(ramp);
        std::fill(out + played, out + count, 0.0f);
    }
    lastOut = 0.0f;
    phase = Phase::priming;
    lastWaiting = receiver.pending();
    quietSeconds = 0.0;
    shownPlaying.store(false, std::memory_order_relaxed);
}

//==============================================================================
uint32_t Player::pull(float* out, uint32_t count) noexcept
{
    const auto arrival = receiver.read(out, count);
    lost.fetch_add(arrival.lost, std::memory_order_relaxed);
    if (arrival.layoutLost)
        layoutLost.store(true, std::memory_order_relaxed);
    silenceNonFinite(out, arrival.read);
    return arrival.read;
}

void Player::drop(uint32_t count) noexcept
{
    while (count > 0)
    {
        const auto arrival = receiver.read(scratch.data(), std::min<uint32_t>(count, VoiceBus::ringLength));
        lost.fetch_add(arrival.lost, std::memory_order_relaxed);
        if (arrival.read == 0)
            break;
        count -= arrival.read;
    }
}

void Player::remember(const float* played, uint32_t count) noexcept
{
    const auto keep = static_cast<uint32_t>(history.size());
    if (count >= keep)
        std::copy_n(played + (count - keep), keep, history.begin());
    else
    {
        std::copy(history.begin() + count, history.end(), history.begin());
        std::copy_n(played, count, history.end() - count);
    }
}

void Player::silenceNonFinite(float* samples, uint32_t count) noexcept
{
    // One NaN in a mixer's sum silences or breaks everything downstream of it, often until restart.
    uint32_t replaced = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i]))
        {
            samples[i] = 0.0f;
            ++replaced;
        }
    if (replaced > 0)
        nonFinite.fetch_add(replaced, std::memory_order_relaxed);
}

void Player::fadeIn(float* out, uint32_t count) noexcept
{
    for (uint32_t i = 0; i < count && fadeInLeft > 0; ++i, --fadeInLeft)
        out[i] *= static_cast<float>(fadeLength - fadeInLeft) / static_cast<float>(fadeLength);
}

//==============================================================================
void Player::maintain()
{
    // The audio thread hands the old resampler back before it clears the flag: look at the flag first.
    if (switchPending.load(std::memory_order_acquire))
        return;
    if (auto* old = retired.exchange(nullptr, std::memory_order_relaxed))
        std::erase_if(owned, [old](const auto& r) { return r.get() == old; });

    const double rate = busRate();
    // A sender that never published has no rate yet: nothing to mute.
    const bool playable = VoiceBus::isAudioRate(rate) && Resampler::converts(rate, outputRate);
    mute.store(rate != 0.0 && !playable, std::memory_order_relaxed);
    if (!playable || rate == usedRate.load(std::memory_order_relaxed))
        return;

    // Also at equal rates: it is ready for the moment the sender's clock turns out to be another.
    owned.push_back(std::make_unique<Resampler>(rate, outputRate));
    next = owned.back().get();
    switchPending.store(true, std::memory_order_release);
}
} // namespace BusTool

#include "tools/jack/Player.h"

#include "voicebus/RegionView.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace TonquillBus::jack
{
using clock::ClockFollower;
using clock::RateLine;
using clock::Resampler;

namespace
{
// A burst this far beyond the distance (a sender that stalled and caught up, published a long block,
// or whose position jumped ahead) is skipped down to it instead of being played late.
constexpr double skipBeyondSeconds = 0.1;
// Something waits and nothing new came for this long while building up the distance: the sender
// paused after a burst, so what there is gets played rather than held back.
constexpr double burstQuietSeconds = 0.1;
// After an xrun, a new period or freewheeling, the server's periods are timed again after this long: it
// may run its first ones back to back, catching up.
constexpr double serverSettleSeconds = 0.5;
// While playing: nothing new for this long (or two of the sender's blocks, if longer) means the
// distance no longer tells anything of the sender's clock, only of what is left of a burst.
constexpr double pauseSeconds = 0.05;
} // namespace

Player::Player(VoiceBus::Region& region, double rate, PlayerSettings playerSettings)
    : outputRate(rate), receiver(region), settings(playerSettings), senderLine(1.0, serverSettleSeconds),
      serverLine(1.0, serverSettleSeconds), scratch(VoiceBus::ringLength),
      carry(2 * Resampler::mostHandedBack())
{
    usedRate.store(0.0);
}

Player::~Player() = default;

Player::LatencyLimits Player::latencyLimits(double block, double period) noexcept
{
    return {block + period, static_cast<double>(VoiceBus::ringLength) - block - period};
}

double Player::busRateNow() const noexcept
{
    return resampler != nullptr ? resampler->busRate : outputRate;
}

double Player::periodInBusSamples(uint32_t count) const noexcept
{
    return static_cast<double>(count) * busRateNow() / outputRate;
}

void Player::freewheel(bool on) noexcept
{
    freewheeling.store(on, std::memory_order_relaxed);
}

//==============================================================================
void Player::observe(double seconds) noexcept
{
    // Both lines are timed on the monotonic clock. What we play per second is the server's clock, as
    // far as the distance is concerned; it stops for an xrun, a new period, freewheeling, and so does
    // a sender in the same graph, whose line would otherwise take the stop for a slower clock: both
    // lines start a new segment after any of these.
    const uint64_t xrunCount = xruns.load(std::memory_order_relaxed);
    const uint64_t periodChangeCount = periodChanges.load(std::memory_order_relaxed);
    const bool free = freewheeling.load(std::memory_order_relaxed);
    if (xrunCount != xrunsObserved || periodChangeCount != periodChangesObserved || free != wasFreewheeling)
    {
        serverLine.breakLine();
        senderLine.breakLine();
    }
    xrunsObserved = xrunCount;
    periodChangesObserved = periodChangeCount;
    wasFreewheeling = free;

    const uint32_t before = stampSequence.load(std::memory_order_acquire);
    const uint32_t frames = stampFrames.load(std::memory_order_relaxed);
    const double stamped = stampSeconds.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    const bool whole = (before & 1u) == 0 && stampSequence.load(std::memory_order_relaxed) == before;
    const bool fresh = whole && before != lastStamp;
    lastStamp = before;
    // Freewheeling, the server runs its periods as fast as it can: they measure nothing, nor does a
    // sender that keeps pace with them.
    if (free)
        return;
    // The server's periods are stamped exactly as they begin: one about as often as a sender's
    // block is timed is plenty for its line, and keeps the fit small.
    if (fresh && !(stamped - lastServerStamp < RateLine::timedSpacingSeconds))
    {
        serverLine.observe(stamped, frames, outputRate);
        lastServerStamp = stamped;
    }
    senderLine.look(seconds, receiver.writePosition(), receiver.sampleRate());
}

double Player::nextLookIn(double seconds) const noexcept
{
    // Freewheeling, arrivals are not timed at all (observe() only notes that it freewheels).
    return freewheeling.load(std::memory_order_relaxed) ? RateLine::longestWaitSeconds
                                                        : senderLine.nextLookIn(seconds);
}

ClockFollower::Period Player::measure(uint32_t count, uint32_t waiting) const noexcept
{
    ClockFollower::Period period;
    period.seconds = static_cast<double>(count) / outputRate;
    period.waiting = waiting;
    period.buffered = resampler != nullptr && follower.mode() == ClockFollower::Mode::resampling
                          ? resampler->bufferedInput()
                          : 0.0;
    period.flowingSeconds = flowingSeconds;
    period.lineExpected = cycleTime.has_value();
    const auto sender = senderLine.line();
    const auto server = serverLine.line();
    // Just after a break (a jump, an xrun) the line's slope holds but where it lies is told by a few
    // arrivals to come: until then the distance is the one found, while the drift is the line's.
    if (cycleTime && sender.rate > 0.0)
    {
        // Where the sender's write position lies, on its line, as the period began.
        if (sender.anchored)
            period.lineDistance =
                static_cast<double>(static_cast<int32_t>(sender.position - receiver.readPosition())) +
                static_cast<double>(carryLength) + sender.positionAt(cycleTime->seconds);
        if (server.rate > 0.0)
        {
            // The two clocks against each other: what the sender publishes per frame of ours.
            period.lineDrift =
                ((1.0 + senderLine.driftPpm(sender) * 1.0e-6) / (1.0 + serverLine.driftPpm(server) * 1.0e-6) -
                 1.0) *
                1.0e6;
            period.lineSpan = std::min(sender.span, server.span);
            period.lineUncertaintyPpm = (sender.slopeUncertainty() + server.slopeUncertainty()) * 1.0e6;
        }
    }
    return period;
}

void Player::process(float* out, uint32_t count, std::optional<CycleTime> cycle) noexcept
{
    cycleTime = cycle;
    if (cycle)
    {
        stampSequence.fetch_add(1, std::memory_order_acq_rel);
        stampFrames.store(framesPlayed, std::memory_order_relaxed);
        stampSeconds.store(cycle->seconds, std::memory_order_relaxed);
        stampSequence.fetch_add(1, std::memory_order_release);
    }
    framesPlayed += count;
    takeUpNewResampler();
    if (layoutLost.load(std::memory_order_relaxed) || count == 0)
        std::fill_n(out, count, 0.0f);
    else
    {
        // The server tells of a new period from another thread, which may come after the first
        // period of the new length: a length other than the last one's is the same news.
        const bool newPeriod = takeUpEvents() || (count != lastCount && lastCount != 0);
        lastCount = count;
        const float before = lastOut;
        if (newPeriod)
            startOverForNewPeriod();
        const uint32_t waiting = waitingNow();
        if (phase == Phase::priming)
            prime(out, count, waiting);
        else
            play(out, count, waiting);
        if (newPeriod)
        {
            // What was played of the old stream fades out rather than stopping with a click.
            const uint32_t ramp = std::min(count, fadeLength);
            for (uint32_t i = 0; i < ramp; ++i)
                out[i] += before * (static_cast<float>(ramp - 1 - i) / static_cast<float>(ramp));
        }
    }
    if (mute.load(std::memory_order_relaxed))
        std::fill_n(out, count, 0.0f); // read on (the heartbeat moves), play nothing
    meter.add(out, count);
}

bool Player::takeUpEvents() noexcept
{
    const bool free = freewheeling.load(std::memory_order_relaxed);
    const uint64_t reorderCount = reorders.load(std::memory_order_relaxed);
    const uint64_t xrunCount = xruns.load(std::memory_order_relaxed);
    const uint64_t periodChangeCount = periodChanges.load(std::memory_order_relaxed);
    if (phase == Phase::playing)
    {
        if (reorderCount != reordersSeen)
            follower.graphReordered();
        // Back from freewheeling, the distance is taken anew as after an xrun: a sender in the same
        // graph kept pace and is played on bit for bit; one on a clock of its own is dropped back
        // to the distance set.
        if (xrunCount != xrunsSeen || (freewheelSeen && !free))
            follower.xrun();
    }
    const bool newPeriod = periodChangeCount != periodChangesSeen;
    reordersSeen = reorderCount;
    xrunsSeen = xrunCount;
    periodChangesSeen = periodChangeCount;
    freewheelSeen = free;
    return newPeriod;
}

void Player::startOverForNewPeriod() noexcept
{
    // A new period: the distance is built up anew for it, from what arrives from now on (a sender
    // in the same graph changes its blocks with it).
    lastOut = 0.0f;
    phase = Phase::priming;
    blockSize = 0;
    drop(waitingNow());
    lastWaiting = 0;
    quietSeconds = 0.0;
    shownPlaying.store(false, std::memory_order_relaxed);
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
    knownDrift = 0.0;
    drop(waitingNow());
    lastWaiting = 0;
    quietSeconds = 0.0;
    shownPlaying.store(false, std::memory_order_relaxed);
}

//==============================================================================
void Player::prime(float* out, uint32_t count, uint32_t waiting) noexcept
{
    const bool free = freewheeling.load(std::memory_order_relaxed);
    const double period = periodInBusSamples(count);
    if (waiting > lastWaiting)
    {
        // What arrives in one period is the sender's block, a few of them when its blocks are
        // shorter than our periods, or a burst: the least of it is what the distance must cover
        // (blocks of varying length, 511, 512, 513, have no common divisor worth the name).
        const uint32_t arrived = waiting - lastWaiting;
        blockSize = blockSize == 0 ? arrived : std::min(blockSize, arrived);
        quietSeconds = 0.0;
    }
    else if (!free)
        quietSeconds += static_cast<double>(count) / outputRate;
    lastWaiting = waiting;
    if (quietSeconds >= RateLine::pauseSeconds)
    {
        otherClock = false; // the sender stopped: whoever comes next is judged afresh
        knownDrift = 0.0;
    }

    const double rate = busRateNow();
    const double block = blockSize > 0 ? static_cast<double>(blockSize) : period;
    if (settings.latencySeconds)
    {
        // Never a distance the ring cannot hold, nor one a block and a period would run dry at.
        const auto limits = latencyLimits(block, period);
        const double asked = *settings.latencySeconds * rate;
        target = std::clamp(asked, limits.least, limits.most);
        shownAdjusted.store(target != asked ? target / rate : 0.0, std::memory_order_relaxed);
    }
    else
        target = block + 2.0 * period;
    const bool enough = static_cast<double>(waiting) >= target;
    if (enough || (waiting > 0 && quietSeconds >= burstQuietSeconds))
    {
        if (!enough)
            target = waiting; // a burst and a pause: played as it is
        startPlaying(count, waiting);
        play(out, count, waitingNow());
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
    waitingAfterRead = waitingNow();
    // Once the sender's clock showed to be another, it stays another through a gap: a re-start after
    // an underrun resamples at once rather than drifting into the next one.
    const bool resampling = resampler != nullptr && (resampler->busRate != outputRate || otherClock);
    if (resampling)
        resampler->restart(history.data(), 0);
    follower.start({busRateNow(), outputRate, target, static_cast<double>(waiting), blockSize,
                    periodInBusSamples(count), resampling, knownDrift, Resampler::lookAhead()});
    history.fill(0.0f);
    showFollower();
    shownPlaying.store(true, std::memory_order_relaxed);
}

void Player::play(float* out, uint32_t count, uint32_t waiting) noexcept
{
    const bool free = freewheeling.load(std::memory_order_relaxed);
    if (waiting > waitingAfterRead)
        sinceArrival = 0.0;
    else
        sinceArrival += static_cast<double>(count) / outputRate;
    const bool flowing =
        sinceArrival < std::max(pauseSeconds, 2.0 * static_cast<double>(blockSize) / busRateNow());
    flowingSeconds = flowing && !free ? flowingSeconds + static_cast<double>(count) / outputRate : 0.0;

    if (static_cast<double>(waiting) > target + skipBeyondSeconds * busRateNow())
    {
        // A burst, or a sender that jumped ahead: a new start at the distance set.
        jumpTo(waiting, static_cast<uint32_t>(target));
        follower.senderJumped(waiting);
    }
    else if (!free)
    {
        const double excess = follower.afterXrun(measure(count, waiting));
        if (excess >= 1.0)
            jumpTo(waiting, waiting - static_cast<uint32_t>(excess));
        if (follower.fellShortBy() > 0.0)
        {
            // The sender lost time the server did not: the distance is built up again, a gap just
            // after the server's own, rather than played on a period from running dry.
            runDry(out, 0, count, false);
            return;
        }
    }

    const auto period = measure(count, waiting);
    if (follower.mode() == ClockFollower::Mode::resampling)
        playResampled(out, count, period);
    else
        playDirect(out, count, period);

    if (phase == Phase::playing)
    {
        fadeIn(out, count);
        crossFadeFromTail(out, count);
        lastOut = out[count - 1];
    }
    tailLength = 0;
    waitingAfterRead = waitingNow();
}

void Player::jumpTo(uint32_t& waiting, uint32_t keep) noexcept
{
    // Played on from `keep` samples behind the sender: the old stream's next samples fade out while
    // the new ones fade in, so the jump makes no click.
    const uint32_t excess = waiting - keep;
    tailLength = pull(tail.data(), std::min<uint32_t>(fadeLength, excess));
    drop(excess - tailLength);
    skipped.fetch_add(excess, std::memory_order_relaxed);
    follower.dropped(excess);
    waiting = keep;
    if (follower.mode() == ClockFollower::Mode::resampling)
        resampler->restart(history.data(), 0); // what it held belongs to the old stream
}

void Player::playDirect(float* out, uint32_t count, const ClockFollower::Period& period) noexcept
{
    const uint32_t played = pull(out, std::min(static_cast<uint32_t>(period.waiting), count));
    if (played < count)
    {
        runDry(out, played, count);
        return;
    }
    remember(out, count);
    if (!freewheeling.load(std::memory_order_relaxed) && follower.watchDirect(period, resampler != nullptr))
    {
        // The sender's clock is not the server's: from here on the resampler follows it. It starts
        // from the samples just played, so the output runs on without a seam.
        otherClock = true;
        resampler->restart(history.data(), static_cast<uint32_t>(history.size()));
        follower.startResampling(period);
    }
    showFollower();
}

void Player::playResampled(float* out, uint32_t count, const ClockFollower::Period& period) noexcept
{
    const double correction = follower.followResampled(period, !freewheeling.load(std::memory_order_relaxed));
    const double perOutput = resampler->busRate / outputRate * correction; // bus samples per output sample
    const double available = period.waiting + period.buffered;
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
    knownDrift = follower.driftPpm();
    if (!freewheeling.load(std::memory_order_relaxed) && follower.backOnServersClock(period))
    {
        // The sender is on the server's clock after all: what the resampler took in and has not
        // played is played next, bit for bit, and the end of this period fades into it.
        otherClock = false;
        knownDrift = 0.0;
        std::copy(carry.begin() + carryFirst, carry.begin() + carryFirst + carryLength, carry.begin());
        carryFirst = 0;
        carryLength += resampler->handBack(out, count, fadeLength, carry.data() + carryLength);
    }
    showFollower();
}

void Player::showFollower() noexcept
{
    shownResampling.store(follower.mode() == ClockFollower::Mode::resampling, std::memory_order_relaxed);
    shownDrift.store(follower.driftPpm(), std::memory_order_relaxed);
    shownTarget.store(follower.targetSeconds(), std::memory_order_relaxed);
    shownLatency.store(follower.latencySeconds(), std::memory_order_relaxed);
    shownBeyondReach.store(follower.beyondReach().value_or(0.0), std::memory_order_relaxed);
}

void Player::runDry(float* out, uint32_t played, uint32_t count, bool underrun) noexcept
{
    // The sender stopped, or fell behind: what came is faded out, not cut off, and the distance is
    // built up again before playing on. Freewheeling runs periods faster than any sender on a clock
    // of its own publishes: running dry then is no underrun of the listener's.
    if (underrun && !freewheeling.load(std::memory_order_relaxed))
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
    lastWaiting = waitingNow();
    quietSeconds = 0.0;
    shownPlaying.store(false, std::memory_order_relaxed);
}

//==============================================================================
uint32_t Player::waitingNow() const noexcept
{
    return receiver.pending() + carryLength;
}

uint32_t Player::pull(float* out, uint32_t count) noexcept
{
    // What the resampler handed back comes first: it was taken from the ring before what waits there.
    const uint32_t carried = std::min(count, carryLength);
    std::copy_n(carry.begin() + carryFirst, carried, out);
    carryFirst += carried;
    carryLength -= carried;
    const auto arrival = receiver.read(out + carried, count - carried);
    lost.fetch_add(arrival.lost, std::memory_order_relaxed);
    if (arrival.layoutLost)
        layoutLost.store(true, std::memory_order_relaxed);
    silenceNonFinite(out + carried, arrival.read);
    return carried + arrival.read;
}

void Player::drop(uint32_t count) noexcept
{
    const uint32_t carried = std::min(count, carryLength);
    carryFirst += carried;
    carryLength -= carried;
    count -= carried;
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

void Player::crossFadeFromTail(float* out, uint32_t count) noexcept
{
    const uint32_t length = std::min(count, tailLength);
    for (uint32_t i = 0; i < length; ++i)
    {
        const float in = static_cast<float>(i + 1) / static_cast<float>(length + 1);
        out[i] = tail[i] * (1.0f - in) + out[i] * in;
    }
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
} // namespace TonquillBus::jack

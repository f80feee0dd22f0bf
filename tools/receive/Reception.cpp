/*
 * Keeps one receiver attached to a bus, swapping in a fresh region whenever the follower finds one
 * and carrying lost and non-finite counts across the swap. Each round polls into a reused buffer,
 * reports a lost layout as detached, measures the level and, when recording, turns the recorder's
 * result into an outcome.
 */
#include "tools/receive/Reception.h"

#include "voicebus/MappingGuard.h"

#include <utility>

namespace TonquillBus::receive
{
Reception::Reception(int bus, VoiceBus::RegionView&& attached, Recorder* recording)
    : recorder(recording), follower(bus, attached.identity)
{
    // The buffer is reserved once for a whole ring, and clear() in round keeps that capacity.
    samples.reserve(VoiceBus::ringLength);
    attachTo(std::move(attached));
}

void Reception::attachTo(VoiceBus::RegionView&& fresh)
{
    if (receiver != nullptr)
        lostEarlier += receiver->lostTotal();
    receiver.reset(); // before the view it reads through
    view = std::move(fresh);
    receiver = std::make_unique<VoiceBus::Receiver>(*view.region);
    if (recorder != nullptr)
        recorder->attached(receiver->sampleRate());
}

Reception::Outcome Reception::round()
{
    if (auto fresh = follower.lookAgain())
    {
        attachTo(std::move(*fresh));
        // The old region's level says nothing of the new one; its non-finite samples still count.
        nonFiniteTaken += sinceTaken.nonFinite;
        lastTaken = sinceTaken = {};
    }
    samples.clear();
    // The rates read before and after the poll bracket the rates the samples were published at,
    // which Recorder::write checks.
    const double rateBefore = receiver->sampleRate();
    const bool layoutLost = receiver->poll(samples).layoutLost;
    rateRead = receiver->sampleRate();
    if (layoutLost)
        return VoiceBus::MappingGuard::shrank(view.region) ? Outcome::regionShrank : Outcome::foreignLayout;
    sinceTaken.add(samples);
    if (recorder == nullptr)
        return Outcome::going;
    switch (recorder->write(samples, rateBefore, rateRead))
    {
    case Recorder::Result::going:
        break;
    case Recorder::Result::done:
        return Outcome::recorded;
    case Recorder::Result::failed:
        return recorder->readerGone() ? Outcome::readerGone : Outcome::writeFailed;
    case Recorder::Result::rateChanged:
        return Outcome::rateChanged;
    }
    return Outcome::going;
}

void Reception::takeLevel() noexcept
{
    nonFiniteTaken += sinceTaken.nonFinite;
    lastTaken = std::exchange(sinceTaken, {});
}
} // namespace TonquillBus::receive

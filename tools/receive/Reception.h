#pragma once

// A bus received as listen and record receive it: attached as the bus's receiver, following its name
// to a region made anew, and each round reading what was published since the last, measuring its
// level and, when recording, writing it.

#include "tools/receive/Level.h"
#include "tools/receive/Recorder.h"
#include "tools/receive/RegionFollower.h"
#include "voicebus/Receiver.h"
#include "voicebus/RegionView.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace TonquillBus::receive
{
class Reception
{
public:
    enum class Outcome
    {
        going,
        recorded,      // the recording holds all it was asked for
        regionShrank,  // the region was cut short under us: detached
        foreignLayout, // another version laid the region out afresh: detached
        writeFailed,
        readerGone, // the reader of the recording (standard output) went away
        rateChanged // the recording ends before the samples at another rate, or has no audio rate
    };

    /** Receives from `attached`, a current region of `bus`; records into `recorder` when given one. */
    Reception(int bus, VoiceBus::RegionView&& attached, Recorder* recorder);

    /** One round: moves to a region made anew, changes the heartbeat, reads and hands on everything
        published so far. Once the heartbeat has changed twice after a sample was published, that
        sample is in the recording. */
    Outcome round();

    /** The bus's rate as the receiver reads it now, and as it read it at the end of the last round. */
    double busRate() const noexcept { return receiver->sampleRate(); }
    double lastRate() const noexcept { return rateRead; }

    /** Samples overwritten before they could be read, over every region followed. */
    uint64_t lost() const noexcept { return lostEarlier + receiver->lostTotal(); }

    /** The level to show: of what arrived since the level was last taken or, while nothing did, of
        what was taken then. A region made anew starts with none. */
    const Level& level() const noexcept { return sinceTaken.samples > 0 ? sinceTaken : lastTaken; }
    /** The next level starts here (a live line showed this one). */
    void takeLevel() noexcept;
    /** Every non-finite sample received. */
    uint64_t nonFinite() const noexcept { return nonFiniteTaken + sinceTaken.nonFinite; }

private:
    void attachTo(VoiceBus::RegionView&& view);

    Recorder* const recorder;
    RegionFollower follower;
    VoiceBus::RegionView view;
    std::unique_ptr<VoiceBus::Receiver> receiver;
    uint64_t lostEarlier = 0;
    double rateRead = 0.0;
    Level sinceTaken;
    Level lastTaken;
    uint64_t nonFiniteTaken = 0;
    std::vector<float> samples;
};
} // namespace TonquillBus::receive

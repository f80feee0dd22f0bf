#pragma once

// Follows a bus's name to a region made anew. A region removed under its readers stays mapped and
// valid, but a sender that starts after a clean-up makes a new one under the same name, which only
// a new look at the name finds.

#include "voicebus/RegionView.h"

#include <chrono>
#include <optional>

namespace TonquillBus::receive
{
class RegionFollower
{
public:
    using Clock = std::chrono::steady_clock;

    /** How often the name is looked up again. */
    static constexpr auto lookEvery = std::chrono::milliseconds(500);

    /** Follows `bus`, whose name leads to the region `followed` now. */
    RegionFollower(int bus, const VoiceBus::FileIdentity& followed, Clock::time_point now = Clock::now());

    /** At most once every lookEvery: the region the name leads to now, mapped for a receiver, when it
        is another file of this layout; it is followed from then on. A name that leads nowhere, or to
        a region that cannot be used, gives nothing: a sender may still have the old one mapped. */
    std::optional<VoiceBus::RegionView> lookAgain(Clock::time_point now = Clock::now());

private:
    const int bus;
    VoiceBus::FileIdentity followed;
    Clock::time_point nextLook;
};
} // namespace TonquillBus::receive

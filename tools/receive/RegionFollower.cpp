/*
 * Looks up a bus's name at most once every lookEvery and returns the mapped region only when it is
 * current and is another file than the one followed.
 */
#include "tools/receive/RegionFollower.h"

namespace TonquillBus::receive
{
RegionFollower::RegionFollower(int busIndex, const VoiceBus::FileIdentity& identity, Clock::time_point now)
    : bus(busIndex), followed(identity), nextLook(now + lookEvery)
{
}

std::optional<VoiceBus::RegionView> RegionFollower::lookAgain(Clock::time_point now)
{
    if (now < nextLook)
        return std::nullopt;
    // The next look is scheduled before opening, so a failed or unchanged look also waits
    // lookEvery.
    nextLook = now + lookEvery;
    auto fresh = VoiceBus::RegionView::open(bus, VoiceBus::RegionView::Access::readWrite);
    if (fresh.state != VoiceBus::RegionState::current || fresh.identity == followed)
        return std::nullopt;
    followed = fresh.identity;
    return fresh;
}
} // namespace TonquillBus::receive

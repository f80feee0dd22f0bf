/*
 * Turns a bus region's state into an exit code and a one-line refusal, for receivers and senders
 * alike; attach puts both together for a receiver, opening the region read-write and printing the
 * refusal through fail when its state is not usable.
 */
#include "tools/cli/Attaching.h"

#include "tools/cli/Output.h"
#include "tools/cli/Texts.h"

#include <cinttypes>
#include <cstring>

namespace TonquillBus::cli
{
using VoiceBus::RegionState;
using VoiceBus::RegionView;

ExitCode exitCodeFor(RegionState state, Role role)
{
    switch (state)
    {
    case RegionState::current:
        return success;
    case RegionState::missing:
        // A sender lays out a missing or uninitialised region itself, so only a receiver stops
        // here.
        return role == Role::sending ? success : noRegion;
    case RegionState::neverInitialised:
        return role == Role::sending ? success : regionUnusable;
    case RegionState::foreign:
        return foreignLayout;
    case RegionState::otherOwner:
        return otherOwner;
    case RegionState::tooShort:
    case RegionState::unusable:
        // These two fall through to regionUnusable below.
        break;
    }
    return regionUnusable;
}

std::string refusal(int bus, const RegionView& view, Role role)
{
    const auto name = busName(bus);
    const bool sending = role == Role::sending;
    const std::string notUsing = sending ? "not sending" : "not attaching";
    const auto region = name + ": its region " + view.location;
    switch (view.state)
    {
    case RegionState::missing:
        return name + " has no region: no sender has opened it";
    case RegionState::foreign:
        return name + format(" is laid out by another version (tag 0x%08" PRIx32 ", this tool %s 0x%08" PRIx32
                             "): %s; update both plug-ins",
                             view.magic, sending ? "writes" : "reads", VoiceBus::layoutMagic,
                             notUsing.c_str());
    case RegionState::neverInitialised:
        return region + " was never initialised: " + notUsing;
    case RegionState::otherOwner:
        return region + " is " + problemText(view) +
               (sending ? ", who could hear the voice: " : ", who could hear the voice or feed this tool: ") +
               notUsing;
    case RegionState::tooShort:
        return region + " is " + problemText(view) + ": " + notUsing;
    case RegionState::current:
    case RegionState::unusable:
        break;
    }
    // Only current and unusable reach here; a receiver is told the system error when opening
    // recorded one, and otherwise that the path is not a plain file.
    if (sending)
        return region + " is " + problemText(view) + ": " + notUsing;
    return name + ": cannot use its region " + view.location + ": " +
           (view.error != 0 ? std::strerror(view.error) : "not a plain file");
}

int attach(int bus, RegionView& view)
{
    view = RegionView::open(bus, RegionView::Access::readWrite);
    const auto code = exitCodeFor(view.state, Role::receiving);
    // The view is assigned whatever the state, so on success the caller holds the opened region.
    return code == success ? success : fail(code, refusal(bus, view, Role::receiving));
}
} // namespace TonquillBus::cli

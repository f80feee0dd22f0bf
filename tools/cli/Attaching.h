#pragma once

// What a command does with the region it finds under a bus's name: the exit code for its state, the
// one line that says why it will not use it, and a receiver's attach step.

#include "tools/cli/ExitCodes.h"
#include "voicebus/RegionView.h"

#include <string>

namespace TonquillBus::cli
{
/** Who is about to use a region: a receiver needs one a sender has laid out; a sender (jack-in) also
    takes one that is missing or was never laid out, and lays it out itself. */
enum class Role
{
    receiving,
    sending
};

/** The exit code for a command of `role` that finds a region in `state` (success: it may go on). */
ExitCode exitCodeFor(VoiceBus::RegionState state, Role role);

/** Why a command of `role` will not use the region it found, in one line. */
std::string refusal(int bus, const VoiceBus::RegionView& view, Role role);

/** Maps the bus for a receiver, or explains in one line why it will not. */
int attach(int bus, VoiceBus::RegionView& view);
} // namespace TonquillBus::cli

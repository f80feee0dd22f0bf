/*
 * Shared helpers for the tonquill-bus commands. Signal handlers set a stop flag that the listen
 * and record loops check each round. fail and usageError print to stderr and hand back the exit
 * code, so callers can return their result directly. attach opens a bus's region read-write and
 * turns each region state into one of the ExitCode values, with a message for every state except
 * current.
 */
#include "tools/bus/BusTool.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

namespace BusTool
{
// Only requestStop sets this to 1. The receiving loops read it before each round and end once it
// is nonzero.
volatile std::sig_atomic_t stopRequested = 0;

namespace
{
void requestStop(int)
{
    stopRequested = 1;
}
} // namespace

void installStopHandlers()
{
    struct sigaction action
    {
    };
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    // SIGINT, SIGTERM and SIGHUP all share this one handler, so each of them ends the loops the
    // same way.
    action.sa_flags = 0; // no SA_RESTART: a pending sleep ends at once
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    // A closed pipe on stdout must not kill us before the recording is finished, nor a file size
    // limit (the write fails instead, and the file is completed).
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

void sleepMs(long ms)
{
    // Splits milliseconds into whole seconds and nanoseconds, for example 1500 ms becomes {1,
    // 500000000}.
    timespec duration{ms / 1000, (ms % 1000) * 1000000L};
    ::nanosleep(&duration, nullptr);
}

int fail(int code, const std::string& message)
{
    std::fprintf(stderr, "tonquill-bus: %s\n", message.c_str());
    // Returns the code unchanged, so a caller can write return fail(code, message).
    return code;
}

int usageError(const std::string& message)
{
    return fail(badUsage, message + " (see tonquill-bus --help)");
}

std::string rateText(double rate)
{
    return format("%.10g Hz", rate);
}

std::string busRateText(double rate)
{
    // A rate of zero means no sender has published one yet.
    if (rate == 0.0)
        return "no rate yet";
    if (!VoiceBus::isAudioRate(rate))
        return rateText(rate) + " (no audio rate)";
    return rateText(rate);
}

std::string busName(int bus)
{
    return std::string("bus ") + VoiceBus::busLetter(bus);
}

std::string problemText(const RegionView& view)
{
    switch (view.state)
    {
    case RegionState::unusable:
        // An error of zero means the path exists but is not a plain file.
        return std::string("unusable (") +
               (view.error != 0 ? std::strerror(view.error) : "not a plain file") + ")";
    case RegionState::tooShort:
        return format("too short (%" PRIu64 " of %zu bytes)", view.size, VoiceBus::regionSize);
    case RegionState::foreign:
        return format("foreign layout (tag 0x%08" PRIx32 ")", view.magic);
    case RegionState::otherOwner:
        return format("owned by another user (uid %" PRIu32 ")", view.owner);
    case RegionState::missing:
    case RegionState::neverInitialised:
    case RegionState::current:
        break;
    }
    // The remaining states take their wording from VoiceBus::describe.
    return VoiceBus::describe(view.state);
}

int attach(int bus, RegionView& view)
{
    // Only the current state succeeds. missing gives noRegion, foreign gives foreignLayout,
    // otherOwner gives otherOwner, and every other state gives regionUnusable.
    view = RegionView::open(bus, RegionView::Access::readWrite);
    const auto name = busName(bus);
    switch (view.state)
    {
    case RegionState::current:
        return success;
    case RegionState::missing:
        return fail(noRegion, name + " has no region: no sender has opened it");
    case RegionState::foreign:
        return fail(foreignLayout,
                    name + format(" is laid out by another version (tag 0x%08" PRIx32
                                  ", this tool reads 0x%08" PRIx32 "): not attaching; update both plug-ins",
                                  view.magic, VoiceBus::layoutMagic));
    case RegionState::neverInitialised:
        return fail(regionUnusable,
                    name + ": its region " + view.location + " was never initialised: not attaching");
    case RegionState::tooShort:
        return fail(regionUnusable,
                    name + ": its region " + view.location + " is " + problemText(view) + ": not attaching");
    case RegionState::otherOwner:
        return fail(otherOwner, name + ": its region " + view.location + " is " + problemText(view) +
                                    ", who could hear the voice or feed this tool: not attaching");
    case RegionState::unusable:
        break;
    }
    // Only the unusable state reaches this line.
    return fail(regionUnusable, name + ": cannot use its region " + view.location + ": " +
                                    (view.error != 0 ? std::strerror(view.error) : "not a plain file"));
}

} // namespace BusTool

/*
 * Shared helpers of the tonquill-bus commands: preparing the standard streams and stop signals,
 * sleeping, and turning a region's state into messages and exit codes. Loss of standard output is
 * kept in one file-local flag. showStatusLine sets it on EPIPE and outputClosed sets it from
 * poll(); once set, it is never cleared. requestStop only sets stopRequested. attach joins
 * exitCodeFor and refusal: a region a receiver cannot use is reported on stderr, and its exit code
 * is returned.
 */
#include "tools/BusTool.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace BusTool
{
// Written only by the signal handler. The volatile sig_atomic_t type makes that single store well
// defined from inside a handler.
volatile std::sig_atomic_t stopRequested = 0;

namespace
{
bool standardOutputGone = false; // once known, for good: a reader that left never comes back

void requestStop(int)
{
    stopRequested = 1;
}
} // namespace

void prepareStandardStreams()
{
    ::signal(SIGPIPE, SIG_IGN);
    // The loop climbs from 0, so every lower descriptor is already open when each one is checked.
    // A descriptor that is already open is left as it is.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            ::open("/dev/null", O_RDWR); // the lowest free descriptor: this one
}

bool outputClosed()
{
    // A pipe or socket whose reader has gone reports an error or a hang-up to poll(); a terminal,
    // a file or /dev/null never does.
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    // A zero timeout makes this a look, not a wait. Once the flag is set, poll() is not called
    // again.
    if (!standardOutputGone && ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0)
        standardOutputGone = true;
    return standardOutputGone;
}

bool showStatusLine(const std::string& text, bool interactive, std::FILE* stream)
{
    // Cleared first, so that an EPIPE seen below comes from this write and not from an earlier
    // call.
    errno = 0;
    const bool written = std::fprintf(stream, interactive ? "\r%s\x1b[K" : "%s\n", text.c_str()) >= 0 &&
                         std::fflush(stream) == 0;
    // Only standard output counts: a failed write to stderr or another stream marks nothing. With
    // SIGPIPE ignored, a write to a departed reader sets EPIPE instead of ending the process.
    if (!written && errno == EPIPE && stream == stdout)
        standardOutputGone = true;
    // Also false when the write succeeded but poll() already shows that standard output has no
    // reader.
    return !outputClosed();
}

void installStopHandlers()
{
    struct sigaction action
    {
    };
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a pending sleep ends at once
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    // A file size limit must not kill us before the recording is finished: the write fails instead,
    // and the file is completed. (SIGPIPE is ignored from the start: prepareStandardStreams.)
    ::signal(SIGXFSZ, SIG_IGN);
}

void sleepMs(long ms)
{
    // For example, 1500 ms becomes 1.5 s, which sleepSeconds splits into 1 s and 500000000 ns.
    sleepSeconds(static_cast<double>(ms) * 1.0e-3);
}

void sleepSeconds(double seconds)
{
    const auto ns = static_cast<long long>(seconds * 1.0e9);
    // The time is truncated to whole nanoseconds. A stop signal ends nanosleep early, and since no
    // remainder is asked for, the rest is not slept.
    timespec duration{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::nanosleep(&duration, nullptr);
}

int fail(int code, const std::string& message)
{
    std::fprintf(stderr, "tonquill-bus: %s\n", message.c_str());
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
        // A nonzero errno from the open is named by strerror; without one, the message blames the
        // kind of file.
        return std::string("unusable (") +
               (view.error != 0 ? std::strerror(view.error) : "not a plain file") + ")";
    case RegionState::tooShort:
        return format("too short (%" PRIu64 " of %zu bytes)", view.size, VoiceBus::regionSize);
    case RegionState::foreign:
        return format("foreign layout (tag 0x%08" PRIx32 ")", view.magic);
    case RegionState::otherOwner:
        return format("owned by another user (uid %" PRIu32 ")", view.owner);
    // These states carry no detail of their own, so their text comes from VoiceBus::describe.
    case RegionState::missing:
    case RegionState::neverInitialised:
    case RegionState::current:
        break;
    }
    return VoiceBus::describe(view.state);
}

ExitCode exitCodeFor(RegionState state, Role role)
{
    switch (state)
    {
    case RegionState::current:
        return success;
    // A sender lays out a missing or never-initialised region itself, so only a receiver is
    // refused. For example, missing gives success when sending and noRegion when receiving.
    case RegionState::missing:
        return role == Role::sending ? success : noRegion;
    case RegionState::neverInitialised:
        return role == Role::sending ? success : regionUnusable;
    case RegionState::foreign:
        return foreignLayout;
    case RegionState::otherOwner:
        return otherOwner;
    case RegionState::tooShort:
    case RegionState::unusable:
        break;
    }
    return regionUnusable;
}

std::string refusal(int bus, const RegionView& view, Role role)
{
    const auto name = busName(bus);
    const bool sending = role == Role::sending;
    const std::string notUsing = sending ? "not sending" : "not attaching";
    // The prefix for the states whose message names where the region lies.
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
    // current and unusable fall through to the lines below. A sender gets the short problem text;
    // a receiver gets the system error or the file kind.
    case RegionState::current:
    case RegionState::unusable:
        break;
    }
    if (sending)
        return region + " is " + problemText(view) + ": " + notUsing;
    return name + ": cannot use its region " + view.location + ": " +
           (view.error != 0 ? std::strerror(view.error) : "not a plain file");
}

int attach(int bus, RegionView& view)
{
    // The view is replaced whatever the outcome, so the caller holds the state that was found even
    // on failure.
    view = RegionView::open(bus, RegionView::Access::readWrite);
    const auto code = exitCodeFor(view.state, Role::receiving);
    return code == success ? success : fail(code, refusal(bus, view, Role::receiving));
}

} // namespace BusTool

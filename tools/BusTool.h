#pragma once

// What the commands of tonquill-bus share: exit codes, messages, the Ctrl-C flag and the receiver's
// attach step.

#include "tools/BusExitCodes.h"
#include "voicebus/RegionView.h"

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace BusTool
{
using VoiceBus::RegionState;
using VoiceBus::RegionView;

/** Set by Ctrl-C (and SIGTERM, SIGHUP) once installStopHandlers has run. */
extern volatile std::sig_atomic_t stopRequested;
void installStopHandlers();
void sleepMs(long ms);
void sleepSeconds(double seconds);

/** Comes first in main: a closed standard output becomes a failed write (EPIPE) instead of killing the
    tool, and descriptors 0 to 2 that were not open lead to /dev/null, so that no file the tool opens
    (a recording) ever takes their place and receives its messages. */
void prepareStandardStreams();

/** True once standard output leads nowhere: its reader has gone (`| head`), seen without writing, so
    that a loop ends at once rather than at its next line. Every command then ends quietly, with
    success. */
bool outputClosed();

/** Shows a status line on `stream` and flushes it: rewritten in place on a terminal
    ("\r...\x1b[K"), a line of its own elsewhere. False once standard output is closed (also when
    this write found it so): the caller ends, quietly. */
bool showStatusLine(const std::string& text, bool interactive, std::FILE* stream = stdout);

/** Prints "tonquill-bus: " and the message to stderr; returns `code`. */
int fail(int code, const std::string& message);
int usageError(const std::string& message);

template <typename... Values>
std::string format(const char* pattern, Values... values)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

std::string rateText(double rate);

/** A rate read from a bus: "48000 Hz", "no rate yet" for 0, or the value marked as no audio rate. */
std::string busRateText(double rate);
std::string busName(int bus);

/** Why a region that is not current cannot be used, in a few words. */
std::string problemText(const RegionView& view);

/** Who is about to use a region: a receiver needs one a sender has laid out; a sender (jack-in) also
    takes one that is missing or was never laid out, and lays it out itself. */
enum class Role
{
    receiving,
    sending
};

/** The exit code for a command of `role` that finds a region in `state` (success: it may go on). */
ExitCode exitCodeFor(RegionState state, Role role);

/** Why a command of `role` will not use the region it found, in one line. */
std::string refusal(int bus, const RegionView& view, Role role);

/** Maps the bus for a receiver, or explains in one line why it will not. */
int attach(int bus, RegionView& view);

// The commands; each returns the exit code.
int runStatus();
int runListen(int bus);
int runRecord(int bus, const std::string& path, std::optional<double> seconds);

struct JackOptions
{
    std::string name;                     // the JACK client's name
    std::vector<std::string> connect;     // ports to connect the client's port to
    std::optional<double> latencySeconds; // jack-out: the distance behind the sender, if set
};
int runJackIn(int bus, const JackOptions& options);
int runJackOut(int bus, const JackOptions& options);
} // namespace BusTool

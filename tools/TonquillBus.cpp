// tonquill-bus: shows the voice buses of this machine, and listens on one as a receiver would, so that
// a user can see whether a sender's voice gets anywhere. This file reads the command line and hands
// over to the command.

#include "tools/BusTool.h"
#include "voicebus/MappingGuard.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace BusTool;

// Printed unchanged by run() once the arguments parse, for --help or -h, so the exit codes and
// option rules listed here have to match what run() actually returns and checks.
const char* const helpText = R"(Usage: tonquill-bus COMMAND [ARGUMENTS]

Looks at the Tonquill voice buses A to H on this machine.

Commands:
  status            One line per bus: where its region lives (shared memory or file),
                    its layout, sample rate, blocks published, write position, the last
                    sender, and whether a receiver's heartbeat moves and blocks arrive
                    (both watched for 200 ms). Only reads; never creates a region.
  listen BUS        Attaches to BUS as a receiver and shows the level of the voice live,
                    with the sample rate, the samples lost by falling behind and any
                    non-finite samples (NaN, infinity). Follows the bus when its region
                    is removed and made anew.
  record BUS FILE.wav [--seconds N]
                    Attaches to BUS as a receiver and writes the voice to FILE.wav, mono
                    32-bit float at the bus's sample rate (RF64 once past 4 GiB). Stops
                    after N seconds of audio, on Ctrl-C, or before the first samples at
                    another rate; the file is complete and its header exact either way.
                    Never writes onto a bus's region.
  jack-in BUS [--name NAME] [--connect PORT...]
                    A JACK client (named NAME, default tonquill-in-BUS) with one input
                    port, "in", whose audio it publishes on BUS as the plug-in does, under
                    a sender id of its own, at the JACK server's sample rate. Takes over
                    a bus that an earlier sender left; stops if another sender keeps
                    publishing on BUS.
  jack-out BUS [--name NAME] [--connect PORT...] [--latency MS]
                    A JACK client (default name tonquill-out-BUS) with one output port,
                    "out", that plays BUS's voice as its receiver, MS milliseconds
                    behind the sender (default: one sender block and two JACK periods),
                    and reports that latency on its port. While the sender shares the
                    server's clock the voice passes bit for bit; a sender on another
                    clock, or at another rate, is followed by a resampler that holds
                    the latency, and the status line shows the drift in ppm. Silence
                    while nothing arrives (counted as underruns), and for NaN and
                    infinite samples (counted). Once the voice stops, follows the bus
                    when its region is removed and made anew.
  --help, -h        Shows this text.
  --version         Shows the version.

BUS is a letter from A to H. listen, record, jack-in and jack-out end cleanly on Ctrl-C.
NAME is 1 to 60 characters without ':'. --connect takes one or more JACK port names
(see jack_lsp), e.g. system:capture_1; jack-in and jack-out never start a JACK server.

For testing:
  --prefix P        Uses region names that start with P instead of TonquillVoiceBus_.

Exit codes:
  0  success, also when listen, record, jack-in or jack-out is ended with Ctrl-C
  1  unexpected failure
  2  bad usage: unknown command or option, missing or extra argument, bad value
  3  unknown bus letter
  4  the bus has no region: no sender has opened it
  5  the bus's region has a foreign layout (another version): not attached
  6  the output file cannot be written
  7  the bus's region cannot be used: too short, never initialised, not a plain
     file, or not accessible
  8  the bus's region belongs to another user: not attached
  9  no JACK server is running (jack-in, jack-out)
  10 another sender publishes on the bus: jack-in stopped
  11 the JACK server went away: jack-in or jack-out stopped
  12 a --connect port cannot be connected
  13 the bus's region was cut short under the tool: listen, record or jack-out
     detached (the recording holds what came before)
  14 record: the bus's sample rate changed, or is no audio rate: the file ends
     before the first samples at the new rate
)";

// Options may come anywhere among the words. Values stay as text until run() knows the command, so
// it can refuse an option that belongs to another command before judging the option's value.
struct Arguments
{
    bool help = false;
    bool version = false;
    // run() later refuses a prefix that is empty, contains '/', or is longer than 200 characters,
    // and that includes a prefix given on the command line.
    std::string prefix = VoiceBus::productNamePrefix;
    // Parsed by parseSeconds in run(), and only for record.
    std::optional<std::string> seconds;
    std::optional<std::string> name;
    // Parsed in run() as 1 to 2000 milliseconds, and only for jack-out.
    std::optional<std::string> latency;
    std::vector<std::string> connect;
    // Set by any --connect, so run() can refuse the option for commands other than jack-in and
    // jack-out.
    bool connectGiven = false;
    // Positional words in order: the command first, then its arguments.
    std::vector<std::string> words;
};

// Returns a message for the first problem found, or nothing once every argument is taken. A
// repeated valued option overwrites the earlier value, and ports from repeated --connect options
// accumulate. For example, "listen -h A" gives help and the words ["listen", "A"].
std::optional<std::string> parseArguments(int argc, char** argv, Arguments& out)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            out.help = true;
        else if (arg == "--version")
            out.version = true;
        else if (arg == "--prefix" || arg == "--seconds")
        {
            // The option is the last argument, so there is nothing after it to take as its value.
            if (i + 1 >= argc)
                return arg + " needs a value";
            if (arg == "--prefix")
                out.prefix = argv[++i];
            else
                out.seconds = argv[++i];
        }
        else if (arg == "--name" || arg == "--latency")
        {
            if (i + 1 >= argc)
                return arg + " needs a value";
            (arg == "--name" ? out.name : out.latency) = argv[++i];
        }
        else if (arg == "--connect")
        {
            // Every word up to the next option is a port to connect.
            out.connectGiven = true;
            // Takes every following word up to one starting with '-'. "--connect system:capture_1
            // system:capture_2 --latency 20" takes two ports, but a bus letter written after the
            // ports would be taken as a port too.
            while (i + 1 < argc && argv[i + 1][0] != '-')
                out.connect.push_back(argv[++i]);
            // Checks the list as gathered so far, which includes ports from any earlier --connect.
            if (out.connect.empty())
                return arg + " needs at least one port name";
        }
        else if (arg.size() > 1 && arg[0] == '-')
            return "unknown option '" + arg + "'";
        else
            out.words.push_back(arg);
    }
    // No problem: the caller goes on to act on `out`.
    return std::nullopt;
}

// Exactly one character, in either case, giving an index from 0 to numBuses - 1. For example, "c"
// becomes 'C' and then 2.
std::optional<int> parseBus(const std::string& text)
{
    if (text.size() != 1)
        return std::nullopt;
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    const int letter = std::toupper(static_cast<unsigned char>(text[0]));
    if (letter < 'A' || letter >= 'A' + VoiceBus::numBuses)
        return std::nullopt;
    return letter - 'A';
}

/** A number from `lowest` to `highest`, written out whole. */
std::optional<double> parseNumber(const std::string& text, double lowest, double highest)
{
    char* end = nullptr;
    // strtod reports overflow only through errno, so errno is cleared first to tell a fresh ERANGE
    // from an old value.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // Refuses an empty string, trailing text such as "20ms", overflow, and "inf" or "nan", as well
    // as anything outside the bounds.
    if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value) ||
        value < lowest || value > highest)
        return std::nullopt;
    return value;
}

std::optional<double> parseSeconds(const std::string& text)
{
    // With a lowest value of 0, parseNumber lets "0" and "-0" through. The check below refuses
    // both, so the duration is strictly positive.
    const auto seconds = parseNumber(text, 0.0, 1.0e7);
    if (!seconds || *seconds <= 0.0)
        return std::nullopt;
    return seconds;
}

// Returns the process's exit code. It checks in a fixed order: parsing, help, version, prefix,
// command, options that belong to other commands, argument count, bus letter, and then values. So
// a usage error (exit 2) wins over an unknown bus (exit 3).
int run(int argc, char** argv)
{
    Arguments args;
    if (const auto problem = parseArguments(argc, argv, args))
        return usageError(*problem);
    // Help wins over --version and over any command, known or not.
    if (args.help)
    {
        std::fputs(helpText, stdout);
        return success;
    }
    if (args.version)
    {
        std::printf("tonquill-bus %s (Tonquill FX)\n", TONQUILL_VERSION);
        return success;
    }
    // The prefix becomes part of a file name under $TMPDIR: it must not lead anywhere else.
    if (args.prefix.empty() || args.prefix.find('/') != std::string::npos || args.prefix.size() > 200)
        return usageError("--prefix needs a name without '/'");
    // Set before any command runs, because every region name is built from it.
    VoiceBus::setNamePrefix(args.prefix);

    if (args.words.empty())
        return usageError("no command given");
    const auto& command = args.words.front();
    const std::vector<std::string> rest(args.words.begin() + 1, args.words.end());
    // Options given to a command that does not use them are errors rather than ignored.
    if (args.seconds && command != "record")
        return usageError("--seconds belongs to record");

    const bool jackCommand = command == "jack-in" || command == "jack-out";
    if ((args.name || args.connectGiven) && !jackCommand)
        return usageError("--name and --connect belong to jack-in and jack-out");
    if (args.latency && command != "jack-out")
        return usageError("--latency belongs to jack-out");

    if (command == "status")
    {
        if (!rest.empty())
            return usageError("status takes no arguments");
        return runStatus();
    }
    if (command == "listen" || command == "record")
    {
        // listen takes just the bus, and record takes the bus and then the file name.
        const std::size_t expected = command == "listen" ? 1 : 2;
        if (rest.size() != expected)
            return usageError(command == "listen" ? "listen needs one bus letter"
                                                  : "record needs a bus letter and a file name");
        std::optional<double> seconds;
        // Left unset when --seconds is absent, and only then.
        if (args.seconds && !(seconds = parseSeconds(*args.seconds)))
            return usageError("--seconds needs a number of seconds above 0, not '" + *args.seconds + "'");
        const auto bus = parseBus(rest[0]);
        if (!bus)
            return fail(unknownBus, "unknown bus '" + rest[0] + "': buses are A to H");
        return command == "listen" ? runListen(*bus) : runRecord(*bus, rest[1], seconds);
    }
    if (jackCommand)
    {
        if (rest.size() != 1)
            return usageError(command + " needs one bus letter");
        const auto bus = parseBus(rest[0]);
        if (!bus)
            return fail(unknownBus, "unknown bus '" + rest[0] + "': buses are A to H");
        JackOptions options;
        // The default name joins a per-command stem and the bus's letter, as in tonquill-out-
        // followed by the letter for the bus given.
        options.name = args.name.value_or((command == "jack-in" ? "tonquill-in-" : "tonquill-out-") +
                                          std::string(1, VoiceBus::busLetter(*bus)));
        // JACK reads "client:port": a colon would make another client's name of ours.
        const bool readable = std::none_of(options.name.begin(), options.name.end(),
                                           [](unsigned char c) { return c == ':' || std::iscntrl(c); });
        // Control characters are refused too, although the message names only ':'.
        if (options.name.empty() || options.name.size() > 60 || !readable)
            return usageError("--name needs a name of 1 to 60 characters without ':'");
        options.connect = args.connect;
        if (args.latency)
        {
            const auto ms = parseNumber(*args.latency, 1.0, 2000.0);
            if (!ms)
                return usageError("--latency needs milliseconds from 1 to 2000, not '" + *args.latency + "'");
            // Converted to seconds for the player, so 20 becomes 0.02.
            options.latencySeconds = *ms / 1000.0;
        }
        return command == "jack-in" ? runJackIn(*bus, options) : runJackOut(*bus, options);
    }
    return usageError("unknown command '" + command + "'");
}
} // namespace

int main(int argc, char** argv)
{
    // Any program of the user's may cut a region short while we read it: detach instead of dying.
    VoiceBus::MappingGuard::install();
    // Any exception escaping a command ends the process with the failure code and its message,
    // instead of terminating.
    try
    {
        // Installed before any command attaches to a region, so every mapping read later is
        // covered.
        return run(argc, argv);
    }
    catch (const std::exception& e)
    {
        return fail(failure, e.what());
    }
}

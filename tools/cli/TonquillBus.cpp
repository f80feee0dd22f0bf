// tonquill-bus: shows the voice buses of this machine, and listens on one as a receiver would, so that
// a user can see whether a sender's voice gets anywhere. This file reads the command line and hands
// over to the command.

#include "tools/cli/Commands.h"
#include "tools/cli/ExitCodes.h"
#include "tools/cli/Output.h"
#include "tools/cli/Texts.h"
#include "voicebus/Liveness.h"
#include "voicebus/MappingGuard.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace TonquillBus::cli;

// The help text states 200 ms, so changing stillAfterMs stops the build until the text is updated.
static_assert(VoiceBus::Liveness::stillAfterMs == 200.0, "the help text says how long status watches");

// Printed verbatim by --help and --version-free runs of --help. Exit codes and limits stated here
// must match ExitCodes.h and the parsers below.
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
                    Never writes onto a bus's region. FILE.wav "-" is standard output: a
                    WAV for a pipe (never a terminal), whose sizes are left unknown
                    (0xFFFFFFFF), as they cannot be set afterwards; the tool's messages
                    then go to standard error.
  jack-in BUS [--name NAME] [--connect PORT]...
                    A JACK client (named NAME, default tonquill-in-BUS) with one input
                    port, "in", whose audio it publishes on BUS as the plug-in does, under
                    a sender id of its own, at the JACK server's sample rate. Takes over
                    a bus that an earlier sender left; stops if another sender keeps
                    publishing on BUS. Publishes each period as one block, whatever the
                    period; while the server freewheels (a DAW's export), as fast as the
                    server runs them, and the status line says "freewheeling".
  jack-out BUS [--name NAME] [--connect PORT]... [--latency MS]
                    A JACK client (default name tonquill-out-BUS) with one output port,
                    "out", that plays BUS's voice as its receiver, MS milliseconds
                    behind the sender (default: one sender block and two JACK periods),
                    and reports that latency on its port. While the sender shares the
                    server's clock the voice passes bit for bit; a sender on another
                    clock, or at another rate, is followed by a resampler that holds
                    the latency, and the status line shows the drift in ppm. Silence
                    while nothing arrives (counted as underruns), and for NaN and
                    infinite samples (counted). Once the voice stops, follows the bus
                    when its region is removed and made anew. The server's events:
                    a new period builds the latency up anew for it (a short gap); an
                    xrun or the end of freewheeling drops what a sender on its own
                    clock published meanwhile, back to the latency, and an xrun that
                    cost the sender more periods than us builds the latency up again
                    (a short gap); neither is ever taken for a drift. A sender that
                    jumps is played on at the latency after a short crossfade (counted
                    as skipped). A sender more than 1% off is named ("sender 10.0%
                    slow: not followed") and played as it comes. MS may be at most
                    what the bus's ring holds less a block and a period (672 ms at
                    48 kHz with periods of 256; more is refused with exit code 2 and
                    the limits); less than a block and a period is raised to that,
                    and said once.
  --help, -h        Shows this text.
  --version         Shows the version.

BUS is a letter from A to H. listen, record, jack-in and jack-out end cleanly on Ctrl-C.
Every command ends at once and quietly, with exit code 0, when its standard output is
closed (as by "| head"); record completes its file first.
NAME is 1 to 60 characters without ':' or control characters. --connect takes one JACK
port name (see jack_lsp), e.g. system:capture_1; give it again for each further port.
jack-in and jack-out never start a JACK server.
N and MS are plain decimal numbers: digits, optionally followed by '.' and digits (30,
2.5). N is above 0 and at most 10000000 seconds; MS is from 1 to 2000.

For testing:
  --prefix P        Uses region names that start with P instead of TonquillVoiceBus_:
                    1 to 200 characters, no '/'.

Exit codes:
  0  success, also when listen, record, jack-in or jack-out is ended with Ctrl-C, and
     when a command ends because its standard output was closed
  1  unexpected failure
  2  bad usage: unknown command or option, missing or extra argument, bad value
  3  unknown bus letter
  4  the bus has no region: no sender has opened it
  5  the bus's region has a foreign layout (another version): not attached
  6  the output file cannot be written, or its path leads to a bus's region (record -:
     standard output is a terminal)
  7  the bus's region cannot be used: too short, never initialised, not a plain
     file, or not accessible
  8  the bus's region belongs to another user: not attached
  9  no JACK server is running (jack-in, jack-out)
  10 another sender publishes on the bus: jack-in stopped
  11 the JACK server went away: jack-in or jack-out stopped
  12 a --connect port cannot be connected
  13 the bus's region was cut short under the tool: listen, record, jack-in or
     jack-out stopped (the recording holds what came before)
  14 record: the bus's sample rate changed, or is no audio rate: the file ends
     before the first samples at the new rate
)";

// Everything parseArguments gathers, before any check of which command an option belongs to. A
// repeated --prefix, --seconds, --name or --latency keeps the last value given, while --connect
// gathers every value.
struct Arguments
{
    bool help = false;
    bool version = false;
    std::string prefix = VoiceBus::productNamePrefix;
    std::optional<std::string> seconds;
    std::optional<std::string> name;
    std::optional<std::string> latency;
    std::vector<std::string> connect;
    // The non-option words in order: the command first, then its arguments.
    std::vector<std::string> words;
};

// Returns a usage message at the first problem, or nullopt once every argument has been consumed.
// A value is always the next argument, even if it starts with '-': "--seconds -5" stores "-5",
// which parseSeconds refuses later. A lone "-" is a word, which is how record accepts "-" as its
// file.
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
            // The option was the last argument, so nothing follows to be its value.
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
            // One port per --connect, so the bus is found wherever it stands.
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return arg + " needs a port name";
            // Unlike the other options, --connect refuses an empty value here. An empty --prefix
            // or --name is caught later by its own check.
            out.connect.push_back(argv[++i]);
        }
        else if (arg.size() > 1 && arg[0] == '-')
            return "unknown option '" + arg + "'";
        else
            out.words.push_back(arg);
    }
    // Whether help or version was asked for is left to run.
    return std::nullopt;
}

// Case-insensitive: "c" and "C" both give 2. Anything other than a single letter within the bus
// count is refused, including "AB" and "".
std::optional<int> parseBus(const std::string& text)
{
    if (text.size() != 1)
        return std::nullopt;
    // The cast keeps std::toupper defined for bytes above 127.
    const int letter = std::toupper(static_cast<unsigned char>(text[0]));
    if (letter < 'A' || letter >= 'A' + VoiceBus::numBuses)
        return std::nullopt;
    return letter - 'A';
}

/** A plain decimal number: digits, optionally followed by '.' and digits. No sign, no spaces, no
    exponent, no hexadecimal, no "inf": what strtod would take beyond that is refused. */
std::optional<double> parseDecimal(const std::string& text)
{
    // Returns the index just past the run of digits that starts at `at`, or `at` itself if there
    // are none.
    const auto digitsFrom = [&](std::size_t at)
    {
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0)
            ++at;
        return at;
    };
    std::size_t end = digitsFrom(0);
    // A leading digit is required, so "", ".5", "-1", "+1" and " 1" are refused.
    if (end == 0)
        return std::nullopt;
    if (end < text.size() && text[end] == '.')
    {
        const std::size_t fraction = digitsFrom(end + 1);
        // A '.' must be followed by digits, so "2." is refused.
        if (fraction == end + 1)
            return std::nullopt;
        end = fraction;
    }
    // Any leftover characters mean refusal: "1e3", "30s", "2.5.1".
    if (end != text.size())
        return std::nullopt;
    double value = 0.0;
    // The text is already known to be digits[.digits], so from_chars only converts it, and does so
    // independently of the locale. A value too large for a double shows as an error or an infinite
    // value and is refused.
    const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || last != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Shared by the --seconds and --latency messages so both describe the number form in the same
// words.
constexpr const char* decimalForm = "written as plain decimal digits, optionally with '.' and more digits "
                                    "(such as 30 or 2.5)";

// The range is above 0 and at most 1e7: "0" and "0.0" are refused, and "10000000" is accepted.
std::optional<double> parseSeconds(const std::string& text)
{
    const auto seconds = parseDecimal(text);
    if (!seconds || *seconds <= 0.0 || *seconds > 1.0e7)
        return std::nullopt;
    return seconds;
}

// The range is 1 to 2000 inclusive: "0.5" and "2000.1" are refused.
std::optional<double> parseLatencyMs(const std::string& text)
{
    const auto ms = parseDecimal(text);
    if (!ms || *ms < 1.0 || *ms > 2000.0)
        return std::nullopt;
    return ms;
}

/** Why a --prefix cannot be used, or nothing. It becomes part of a file name under $TMPDIR, and of
    shared memory names: it must not lead anywhere else. */
std::optional<std::string> prefixProblem(const std::string& prefix)
{
    // Each refusal reason is appended to this one statement of the rule.
    const std::string wanted = "--prefix needs a name of 1 to 200 characters without '/'";
    if (prefix.empty())
        return wanted + ", not an empty one";
    // The length is counted in bytes, so a multibyte character counts more than once.
    if (prefix.size() > 200)
        return wanted + format(", not one of %zu characters", prefix.size());
    if (prefix.find('/') != std::string::npos)
        return wanted + ", not '" + prefix + "'";
    return std::nullopt;
}

// Joins the words with single spaces. No words give "". Used only to echo extra jack-in/jack-out
// arguments.
std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// Checks run in this order: parse errors, then --help, then --version, then the prefix, then the
// command. So "--help bogus" prints the help and succeeds, and --version wins over a bad --prefix.
// An option's owner is checked before argument counts: "listen A --seconds 5" reports "--seconds
// belongs to record".
int run(int argc, char** argv)
{
    Arguments args;
    if (const auto problem = parseArguments(argc, argv, args))
        return usageError(*problem);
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
    if (const auto problem = prefixProblem(args.prefix))
        return usageError(*problem);
    // Set before any command runs, so that every region name the commands form starts with the
    // chosen prefix.
    VoiceBus::setNamePrefix(args.prefix);

    if (args.words.empty())
        return usageError("no command given");
    const auto& command = args.words.front();
    // The arguments that follow the command word.
    const std::vector<std::string> rest(args.words.begin() + 1, args.words.end());
    if (args.seconds && command != "record")
        return usageError("--seconds belongs to record");

    // --name and --connect are shared by both JACK commands; --latency belongs to jack-out alone.
    const bool jackCommand = command == "jack-in" || command == "jack-out";
    if ((args.name || !args.connect.empty()) && !jackCommand)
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
        // listen takes a bus; record takes a bus and a file. rest[1] is therefore read only for
        // record.
        const std::size_t expected = command == "listen" ? 1 : 2;
        if (rest.size() != expected)
            return usageError(command == "listen" ? "listen needs one bus letter"
                                                  : "record needs a bus letter and a file name");
        std::optional<double> seconds;
        // Assigns inside the test, so seconds stays nullopt when the option is absent. A bad
        // --seconds is reported as usage before the bus letter is looked at.
        if (args.seconds && !(seconds = parseSeconds(*args.seconds)))
            return usageError(
                std::string("--seconds needs a number of seconds above 0 and at most 10000000, ") +
                decimalForm + ", not '" + *args.seconds + "'");
        const auto bus = parseBus(rest[0]);
        // A well-formed command with a bad letter gets its own exit code, not the usage code.
        if (!bus)
            return fail(unknownBus, "unknown bus '" + rest[0] + "': buses are A to H");
        return command == "listen" ? runListen(*bus) : runRecord(*bus, rest[1], seconds);
    }
    if (jackCommand)
    {
        // Too many words is checked before too few, so the extras can be echoed. The --connect
        // hint is added because "--connect x:1 x:2" leaves "x:2" as a word. For "jack-in A
        // --connect x:1 x:2", rest is {A, x:2} and the message quotes 'A x:2'.
        if (rest.size() > 1)
            return usageError(command + " needs one bus letter, not '" + joined(rest) + "'" +
                              (args.connect.empty() ? ""
                                                    : " (--connect takes one port: give it again for each "
                                                      "further one)"));
        if (rest.empty())
            return usageError(command + " needs one bus letter");
        const auto bus = parseBus(rest[0]);
        if (!bus)
            return fail(unknownBus, "unknown bus '" + rest[0] + "': buses are A to H");
        JackOptions options;
        // Without --name, the name is "tonquill-in-" or "tonquill-out-" followed by the bus's
        // letter.
        options.name = args.name.value_or((command == "jack-in" ? "tonquill-in-" : "tonquill-out-") +
                                          std::string(1, VoiceBus::busLetter(*bus)));
        // JACK reads "client:port": a colon would make another client's name of ours.
        const bool readable = std::none_of(options.name.begin(), options.name.end(),
                                           [](unsigned char c) { return c == ':' || std::iscntrl(c); });
        // The default name passes through the same checks as a given one. Length is counted in
        // bytes.
        if (options.name.empty() || options.name.size() > 60 || !readable)
            return usageError("--name needs a name of 1 to 60 characters without ':' or control characters");
        options.connect = args.connect;
        if (args.latency)
        {
            const auto ms = parseLatencyMs(*args.latency);
            if (!ms)
                return usageError(std::string("--latency needs a number of milliseconds from 1 to 2000, ") +
                                  decimalForm + ", not '" + *args.latency + "'");
            // JackOptions takes seconds: 2.5 ms becomes 0.0025. Without --latency, the field keeps
            // its default from JackOptions.
            options.latencySeconds = *ms / 1000.0;
        }
        return command == "jack-in" ? runJackIn(*bus, options) : runJackOut(*bus, options);
    }
    // Reached only when no command matched. An option given with an unknown command is reported
    // first by the ownership checks above.
    return usageError("unknown command '" + command + "'");
}
} // namespace

int main(int argc, char** argv)
{
    // Runs first, so descriptors 0 to 2 are settled before anything can open a file or write a
    // message.
    prepareStandardStreams();
    // Any program of the user's may cut a region short while we read it: detach instead of dying.
    VoiceBus::MappingGuard::install();
    try
    {
        // Each command returns its own exit code, which becomes the process's exit status.
        return run(argc, argv);
    }
    catch (const std::exception& e)
    {
        // Any standard exception that escapes is reported as "tonquill-bus: <what>" and exits with
        // the failure code rather than terminating.
        return fail(failure, e.what());
    }
}

// A bus carried from one machine to another over RTP, as docs/routing.md describes it, with the two
// machines played by namespaces (TwoMachines.h), each running a PipeWire daemon of its own: a sender
// publishes a known signal in real time on machine A's bus A, jack-out A plays it into A's RTP sink,
// which sends it to machine B's address and announces the stream there by SAP; B's RTP source module
// hears the announcement and makes a source of the stream, jack-in A publishes that on B's bus A and
// record A writes it to a file. The file is cross-correlated with the signal: where it sits gives the
// latency from bus to bus, and the samples around it show what the network lost or changed.
//
// B's source plays the stream on B's clock, resampling it as a loop steers it to keep its buffer at
// its target. That loop starts far off and takes many seconds to settle (longer after any stall),
// drifting by hundreds of samples a second meanwhile: the signal is sent once the source reports a
// correction that has stayed close to 1 for a while, and the recording is read period by period,
// following whatever drift is left.

#include "BusToolHarness.h"
#include "NetworkSignal.h"
#include "PipeWireTestServer.h"
#include "TwoMachines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace BusToolHarness;
using namespace NetworkSignal;

namespace
{
// Both the stream and its announcements go to B's own address, never to a multicast group: nothing
// leaves the pair of machines, and no multicast route is needed.
constexpr int rtpPort = 46000;
constexpr int sapPort = 9875;
// 24-bit samples (L24), the most precise linear format the RTP modules offer; one channel, the bus's.
constexpr const char* rtpFormat = "S24BE";
// What B's source keeps buffered against the network's jitter: the bulk of the latency.
constexpr int receiverLatencyMs = 100;
// One period of the graph in each packet (12 bytes of RTP header and 256 samples of 3 bytes): the sink
// sends what each cycle brings at once, so B's buffer does not swing by a packet and a half from one
// cycle to the next, which its loop, clamping the error, would read as being off its target.
constexpr int packetBytes = 12 + 256 * 3;
constexpr const char* sessionName = "tonquill-bus-A";
constexpr const char* sinkPort = "rtp-sink:playback_MONO";
const std::string sourcePort = std::string(sessionName) + ":capture_1";

// Every stream node that a module makes gets its ports from the adapter straight away, as plain
// float ports of their own like a JACK client's: no session manager is here to configure them.
const std::string ownPorts =
    "adapter.auto-port-config = { mode = dsp monitor = false control = false position = preserve }";

std::string rtpSink()
{
    return std::string("{ name = libpipewire-module-rtp-sink\n"
                       "  args = {\n"
                       "    source.ip = ") +
           TwoMachines::addressA + "\n    destination.ip = " + TwoMachines::addressB +
           "\n    destination.port = " + std::to_string(rtpPort) + "\n    sap.ip = " + TwoMachines::addressB +
           "\n    sap.port = " + std::to_string(sapPort) + "\n    sess.name = " + sessionName +
           "\n    audio.format = " + rtpFormat + "\n    net.mtu = " + std::to_string(packetBytes) +
           "\n    audio.rate = 48000\n    audio.channels = 1\n    audio.position = [ MONO ]\n"
           "    stream.props = { node.name = rtp-sink node.description = rtp-sink media.class = Audio/Sink " +
           ownPorts + " }\n  }\n}\n";
}

std::string rtpSource()
{
    return std::string("{ name = libpipewire-module-rtp-source\n"
                       "  args = {\n"
                       "    sap.ip = ") +
           TwoMachines::addressB + "\n    sap.port = " + std::to_string(sapPort) +
           "\n    sess.latency.msec = " + std::to_string(receiverLatencyMs) +
           "\n    stream.props = { media.class = Audio/Source " + ownPorts + " }\n  }\n}\n";
}

//==============================================================================
/** A pipewire daemon on a machine with a dummy driver at 48 kHz and periods of 256 and one more
    module, in a runtime folder of its own in the machine's folder. The programs started through
    client() reach it and nothing else: no user's daemon, no session bus. `logLevels` is its
    PIPEWIRE_DEBUG: warnings, and more from the topics it names. */
class MachinePipeWire
{
public:
    MachinePipeWire(const Machine& machine, const std::string& module, const std::string& logLevels = "2")
        : folder(makeRuntimeFolder(machine, module)),
          daemon(&machine,
                 withEnvironment({"env", "PIPEWIRE_CONFIG_DIR=" + folder, "PIPEWIRE_DEBUG=" + logLevels,
                                  "pipewire", "-c", "tonquill-rtp.conf"}))
    {
        ended = !waitUntil([&] { return pipeWireListens(folder + "/pipewire-0") || !daemon.running(); }) ||
                !daemon.running();
    }

    /** The command run with the daemon's environment. */
    std::vector<std::string> client(const std::vector<std::string>& command) const
    {
        return withEnvironment(command);
    }

    /** Whether `port` is among the ports that pw-link lists with `which` (-i or -o). */
    bool hasPort(const Machine& machine, const char* which, const std::string& port) const
    {
        const auto listed = runOn(&machine, client({"pw-link", which}));
        return listed.exitCode == 0 && listed.output.find("\n" + port + "\n") != std::string::npos;
    }

    bool running() { return !ended && daemon.running(); }

    /** Whether it ended because one of its modules is not installed. */
    bool moduleMissing() const
    {
        const auto text = daemon.log();
        return text.find("libpipewire-module-rtp") != std::string::npos &&
               text.find("No such file") != std::string::npos;
    }

    std::string log() const { return daemon.log(); }

private:
    static std::string makeRuntimeFolder(const Machine& machine, const std::string& module)
    {
        const auto path = machine.folder + "/pipewire";
        ::mkdir(path.c_str(), 0700); // as a runtime folder must be
        std::ofstream(path + "/tonquill-rtp.conf") << configuration(module);
        return path;
    }

    // Without hardware and without a session manager, a graph needs: real-time scheduling for its
    // data thread where the machine allows it (a loaded machine stalls it otherwise, and a stall
    // throws the source's loop off for many seconds), the socket, a policy that lets
    // clients in, client-side nodes (every JACK client is one, and so is each RTP module's stream), the
    // adapter and audioconvert that convert the streams' samples, the metadata JACK clients read,
    // a driver whose timer runs the graph, and links that clients create (jack_connect). Its clock
    // is forced to 48 kHz and periods of 256.
    static std::string configuration(const std::string& module)
    {
        return "context.properties = {\n"
               "    core.daemon = true\n"
               "    core.name = pipewire-0\n"
               "    support.dbus = false\n"
               "    default.clock.rate = 48000\n"
               "    default.clock.allowed-rates = [ 48000 ]\n"
               "    default.clock.quantum = 256\n"
               "    default.clock.min-quantum = 256\n"
               "    default.clock.max-quantum = 256\n"
               "}\n"
               "context.spa-libs = {\n"
               "    audio.convert.* = audioconvert/libspa-audioconvert\n"
               "    support.* = support/libspa-support\n"
               "}\n"
               "context.modules = [\n"
               "    { name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 70 } flags = [ nofail "
               "] }\n"
               "    { name = libpipewire-module-protocol-native }\n"
               "    { name = libpipewire-module-access }\n"
               "    { name = libpipewire-module-client-node }\n"
               "    { name = libpipewire-module-adapter }\n"
               "    { name = libpipewire-module-metadata }\n"
               "    { name = libpipewire-module-spa-node-factory }\n"
               "    { name = libpipewire-module-link-factory }\n" +
               module +
               "]\n"
               "context.objects = [\n"
               "    { factory = spa-node-factory\n"
               "      args = { factory.name = support.node.driver node.name = Dummy-Driver "
               "priority.driver = 20000 } }\n"
               "]\n";
    }

    std::vector<std::string> withEnvironment(const std::vector<std::string>& command) const
    {
        std::vector<std::string> words{"env",
                                       "-u",
                                       "DBUS_SESSION_BUS_ADDRESS",
                                       "-u",
                                       "PIPEWIRE_LATENCY",
                                       "-u",
                                       "PIPEWIRE_QUANTUM",
                                       "-u",
                                       "PIPEWIRE_RATE",
                                       "XDG_RUNTIME_DIR=" + folder,
                                       "PIPEWIRE_RUNTIME_DIR=" + folder,
                                       "PIPEWIRE_REMOTE=" + folder + "/pipewire-0"};
        words.insert(words.end(), command.begin(), command.end());
        return words;
    }

    const std::string folder;
    MachineProcess daemon;
    bool ended = false;
};

//==============================================================================
// B's source logs each cycle, at debug level, how full its buffer is and the rate correction its
// loop applies: "[D][<seconds>] mod.rtp-source | [...] avail:14778 target:14790 error:12.000000
// corr:1.000006".
const std::string sourceLogLevels = "2,mod.rtp-source:4";

struct Correction
{
    double seconds = 0;    // the daemon's clock
    double correction = 1; // the ratio the source resamples by, 1 on the sender's clock
};

std::vector<Correction> corrections(const std::string& log)
{
    std::vector<Correction> found;
    std::size_t line = 0;
    while (line < log.size())
    {
        const std::size_t end = std::min(log.find('\n', line), log.size());
        const std::size_t at = log.find(" corr:", line);
        Correction c;
        if (at < end && std::sscanf(log.c_str() + line, "[D][%lf]", &c.seconds) == 1 &&
            std::sscanf(log.c_str() + at, " corr:%lf", &c.correction) == 1)
            found.push_back(c);
        line = end + 1;
    }
    return found;
}

/** The largest distance of the correction from 1 from `since` (the daemon's clock) on. */
double largestCorrectionSince(const std::vector<Correction>& log, double since)
{
    double largest = 0;
    for (const auto& c : log)
        if (c.seconds >= since)
            largest = std::max(largest, std::abs(c.correction - 1.0));
    return largest;
}

/** The largest distance of the correction from 1 over the last `seconds` of the log, or infinity when
    the loop has not run that long. */
double largestCorrection(const std::vector<Correction>& log, double seconds)
{
    if (log.empty() || log.back().seconds - log.front().seconds < seconds)
        return std::numeric_limits<double>::infinity();
    return largestCorrectionSince(log, log.back().seconds - seconds);
}

/** The log's correction and buffer once a second, for a failure's message. */
std::string everySecond(const std::vector<Correction>& log)
{
    std::string text;
    double next = log.empty() ? 0 : log.front().seconds;
    for (const auto& c : log)
        if (c.seconds >= next)
        {
            char line[64];
            std::snprintf(line, sizeof line, " %.6f", c.correction);
            text += line;
            next = c.seconds + 1.0;
        }
    return text;
}

// Settled: the correction within 50 ppm of 1 for 2 s; the signal of 1.5 s then drifts by less than
// 4 samples. Two machines on one clock need no correction at all. On a loaded machine the loop may
// wander for minutes: after a minute of it the signal is sent anyway, as a user would have to, and
// the drift it meets is measured and reported, not held against the transport.
constexpr double settledBand = 50e-6;
constexpr double settledSeconds = 2.0;
constexpr double settlingGivenSeconds = 60.0;

//==============================================================================
constexpr double pi = 3.14159265358979323846;

/** The signal sent: signalSample's white noise through a low-pass filter at a quarter of the rate.
    Every resampler filters off the band next to half the rate, which white noise fills; below it, a
    resampled signal can be compared with what was sent, sample by sample. */
std::vector<float> bandLimitedNoise(uint32_t length)
{
    constexpr int reach = 32;
    constexpr double cutoff = 0.25; // of the rate
    std::vector<double> taps;
    for (int n = -reach; n <= reach; ++n)
    {
        const double x = 2.0 * cutoff * n;
        const double window =
            0.42 + 0.5 * std::cos(pi * n / (reach + 1)) + 0.08 * std::cos(2 * pi * n / (reach + 1));
        taps.push_back(2.0 * cutoff * (n == 0 ? 1.0 : std::sin(pi * x) / (pi * x)) * window);
    }
    std::vector<float> signal(length);
    for (uint32_t k = 0; k < length; ++k)
    {
        double sum = 0;
        for (int n = -reach; n <= reach; ++n)
            sum += taps[static_cast<std::size_t>(n + reach)] *
                   signalSample(k + 1000u - static_cast<uint32_t>(n));
        signal[k] = static_cast<float>(sum);
    }
    return signal;
}

/** The band-limited `signal` between its samples: at position x, by a windowed sinc. */
double between(const std::vector<float>& signal, double x)
{
    constexpr int reach = 32;
    const auto base = static_cast<long>(std::floor(x));
    const double fraction = x - static_cast<double>(base);
    double sum = 0;
    for (int j = -reach + 1; j <= reach; ++j)
    {
        const long at = base + j;
        if (at < 0 || at >= static_cast<long>(signal.size()))
            continue;
        const double t = fraction - j;
        const double sinc = std::abs(t) < 1e-12 ? 1.0 : std::sin(pi * t) / (pi * t);
        const double window = 0.42 + 0.5 * std::cos(pi * t / reach) + 0.08 * std::cos(2 * pi * t / reach);
        sum += signal[static_cast<std::size_t>(at)] * sinc * window;
    }
    return sum;
}

/** How the signal came out in a recording that was resampled on the way. */
struct Arrival
{
    std::size_t offset = 0;  // where the signal starts in the recording: the cross-correlation's peak
    double peak = 0;         // the normalised cross-correlation there, over the first samples
    std::size_t periods = 0; // the signal's periods of 256 samples
    std::size_t heard = 0;   // of them, those found near their place in the recording
    double earliest = 0;     // how far the heard periods lay from their place, in samples
    double latest = 0;
    double worstError = 0;   // the largest difference of a sample of a heard period from the signal
    double squaredError = 0; // summed over the heard periods' samples
    double squaredSignal = 0;
    std::size_t slips = 0; // places where the distance jumped from one period to the next
};

constexpr std::size_t periodLength = 256;
// How far the distance may move from one period to the next as the receiver follows its clock:
// a thousandth of the rate, far more than any clock of a sound card is off.
constexpr double maximumDrift = 0.256;

/** Finds `sent` in `recorded` by cross-correlating with its first samples, then looks for each period
    of `sent` near where the last period heard lay. The receiver resamples, so a period lies a
    fraction of a sample away and that distance drifts: it is found to a small fraction of a sample at
    each period, and the recording is compared with the signal at the distance that moves evenly from
    period to period. Periods not found were lost; a distance that moves by more than any clock
    drifts from one period to the next is a slip. */
Arrival findSignal(const std::vector<float>& recorded, const std::vector<float>& sent)
{
    // Short enough that the receiver's drift moves it by a small fraction of a sample.
    constexpr std::size_t probeLength = 512;
    Arrival arrival;
    if (recorded.size() < probeLength || sent.size() < probeLength)
        return arrival;
    const auto start = findStart(recorded, sent, probeLength);
    arrival.offset = start.offset;
    arrival.peak = start.correlation;

    // Where each heard period lies: its first sample k of the signal sits at offset + k + shift.
    constexpr std::size_t reach = 3 * periodLength;
    std::vector<std::pair<std::size_t, double>> shifts;
    for (std::size_t k = 0; k + periodLength <= sent.size(); k += periodLength)
    {
        ++arrival.periods;
        const long lastShift = shifts.empty() ? 0 : std::lround(shifts.back().second);
        const auto place =
            static_cast<std::size_t>(std::max(0L, static_cast<long>(arrival.offset + k) + lastShift));
        double best = 0;
        std::size_t bestAt = 0;
        for (std::size_t at = place > reach ? place - reach : 0;
             at <= place + reach && at + periodLength + 1 < recorded.size(); ++at)
            if (const double score = correlationAt(recorded, at, &sent[k], periodLength); score > best)
                best = score, bestAt = at;
        if (best <= 0.8 || bestAt < 1)
            continue;
        // The recording at a fractional distance, by the signal between its samples: the distance
        // that leaves the least difference, to a thousandth of a sample.
        const auto errorAt = [&](double shift)
        {
            double sum = 0;
            for (std::size_t i = 0; i < periodLength; ++i)
            {
                const double difference =
                    recorded[bestAt + i] - between(sent, static_cast<double>(k + i) - shift);
                sum += difference * difference;
            }
            return sum;
        };
        double low = -1.0, high = 1.0;
        while (high - low > 1e-3)
        {
            const double third = (high - low) / 3;
            if (errorAt(low + third) < errorAt(high - third))
                high = high - third;
            else
                low = low + third;
        }
        const double shift =
            static_cast<double>(bestAt) - static_cast<double>(arrival.offset + k) + (low + high) / 2;
        if (!shifts.empty() && shifts.back().first + periodLength == k &&
            std::abs(shift - shifts.back().second) > maximumDrift)
            ++arrival.slips;
        shifts.emplace_back(k, shift);
        ++arrival.heard;
    }
    for (std::size_t p = 0; p < shifts.size(); ++p)
    {
        const auto [k, shift] = shifts[p];
        arrival.earliest = p == 0 ? shift : std::min(arrival.earliest, shift);
        arrival.latest = p == 0 ? shift : std::max(arrival.latest, shift);
        // From this period's distance to the next one's, evenly.
        const double next =
            p + 1 < shifts.size() && shifts[p + 1].first == k + periodLength ? shifts[p + 1].second : shift;
        for (std::size_t i = 0; i < periodLength; ++i)
        {
            const double here = shift + (next - shift) * static_cast<double>(i) / periodLength;
            const auto whole = static_cast<long>(std::floor(here));
            const auto at = static_cast<std::size_t>(static_cast<long>(arrival.offset + k + i) + whole);
            if (at >= recorded.size())
                continue;
            const double expected =
                between(sent, static_cast<double>(k + i) - (here - static_cast<double>(whole)));
            const double error = double{recorded[at]} - expected;
            arrival.worstError = std::max(arrival.worstError, std::abs(error));
            arrival.squaredError += error * error;
            arrival.squaredSignal += expected * expected;
        }
    }
    return arrival;
}

/** The tool under PipeWire's JACK library, as a user starts it with pw-jack. */
std::vector<std::string> toolUnderPipeWire(const MachinePipeWire& pipewire,
                                           const std::vector<std::string>& args)
{
    auto words = tool(args);
    words.insert(words.begin(), "pw-jack");
    return pipewire.client(words);
}
} // namespace

TEST(RtpNetwork, PipeWireRtpCarriesBusAFromMachineAToMachineBFoundBySap)
{
    for (const char* program : {"pipewire", "pw-jack", "pw-link", "env"})
        if (!onPath(program))
            GTEST_SKIP() << program << " is not installed (Debian's pipewire, pipewire-bin and "
                         << "pipewire-jack bring the PipeWire ones)";
    TwoMachines machines;
    if (!machines.problem.empty())
        GTEST_SKIP() << "cannot make two machines of namespaces here: " << machines.problem;
    const Machine& a = machines.a;
    const Machine& b = machines.b;
    const bool realtime = realtimeAllowed();

    // Machine A: the RTP sink that jack-out plays into, sending to B and announcing to B by SAP.
    MachinePipeWire pipewireA(a, rtpSink());
    if (!pipewireA.running() && pipewireA.moduleMissing())
        GTEST_SKIP() << "PipeWire's RTP modules are not installed:\n" << pipewireA.log();
    ASSERT_TRUE(pipewireA.running()) << pipewireA.log();
    ASSERT_TRUE(waitUntil([&] { return pipewireA.hasPort(a, "-i", sinkPort) || !pipewireA.running(); }))
        << runOn(&a, pipewireA.client({"pw-link", "-i"})).output << pipewireA.log();
    ASSERT_TRUE(pipewireA.running()) << pipewireA.log();

    // Machine B: nothing but the SAP listener to begin with; the source appears with the first
    // announcement it hears.
    MachinePipeWire pipewireB(b, rtpSource(), sourceLogLevels);
    ASSERT_TRUE(pipewireB.running()) << pipewireB.log();

    constexpr uint32_t signalLength = 72000; // 1.5 s
    const auto sent = bandLimitedNoise(signalLength);
    RealTimeSender sender(a, sent, realtime);
    ASSERT_TRUE(sender.opened);
    BusWatch busOnA(a, busA), busOnB(b, busA);
    MachineProcess jackOut(&a, toolUnderPipeWire(pipewireA, {"jack-out", "A", "--connect", sinkPort}));
    ASSERT_TRUE(waitUntil([&, last = busOnA.heartbeat()]
                          { return busOnA.heartbeat() != last || !jackOut.running(); }));
    ASSERT_TRUE(jackOut.running()) << jackOut.log() << pipewireA.log();

    ASSERT_TRUE(waitUntil([&] { return pipewireB.hasPort(b, "-o", sourcePort) || !pipewireB.running(); }))
        << "no SAP announcement made a source on B:\n"
        << pipewireA.log() << pipewireB.log();
    ASSERT_TRUE(pipewireB.running()) << pipewireB.log();
    MachineProcess jackIn(&b, toolUnderPipeWire(pipewireB, {"jack-in", "A", "--connect", sourcePort}));
    ASSERT_TRUE(waitUntil([&] { return busOnB.blocks() > 0 || !jackIn.running(); }));
    ASSERT_TRUE(jackIn.running()) << jackIn.log() << pipewireB.log();

    // The source's loop, seen in B's log, which is read every quarter of a second; its own time
    // stamps say how long it has run.
    int64_t lastLook = 0;
    std::vector<Correction> loop;
    ASSERT_TRUE(waitUntil(
        [&]
        {
            if (nowNs() - lastLook < 250'000'000)
                return false;
            lastLook = nowNs();
            loop = corrections(pipewireB.log());
            return largestCorrection(loop, settledSeconds) <= settledBand ||
                   (!loop.empty() && loop.back().seconds - loop.front().seconds >= settlingGivenSeconds) ||
                   !pipewireB.running();
        }))
        << "B's source logged no correction:\n"
        << pipewireB.log();
    ASSERT_TRUE(pipewireB.running()) << pipewireB.log();
    const bool settled = largestCorrection(loop, settledSeconds) <= settledBand;
    const double settledAt = loop.back().seconds;
    const double settlingSeconds = settledAt - loop.front().seconds;
    if (!settled)
        std::printf(
            "B's source did not keep its correction within %.0f ppm of 1 for %.0f s in %.0f s; once a "
            "second:%s\n",
            settledBand * 1e6, settledSeconds, settlingSeconds, everySecond(loop).c_str());

    const auto reception = recordSignal(b, busOnB, sender, b.folder + "/arrived.wav");
    ASSERT_TRUE(reception.recording) << reception.problem;
    ASSERT_TRUE(jackOut.running() && jackIn.running()) << jackOut.log() << jackIn.log();
    const double correctionDuring = largestCorrectionSince(corrections(pipewireB.log()), settledAt);
    const auto& recording = reception.recording;
    const int64_t recordingStart = reception.recordingStart, signalStart = reception.signalStart;
    EXPECT_EQ(48000u, recording->sampleRate);
    const auto arrival = findSignal(recording->samples, sent);

    // From the first block's publishing on A to its publishing on B, give or take a period.
    const double latencyMs = (static_cast<double>(recordingStart - signalStart) * 1e-9 +
                              static_cast<double>(arrival.offset) / rate) *
                             1e3;
    const double noiseDb = 10.0 * std::log10(arrival.squaredError / (arrival.squaredSignal + 1e-30) + 1e-30);
    std::printf(
        "RTP (%s, L24, receiver latency %d ms, source found by SAP), bus A on machine A to bus A on "
        "machine B: latency %.1f ms (the signal at sample %zu of the recording, correlation %.6f); "
        "%zu of %zu periods heard, %zu lost, %.2f to %.2f samples from their place, %zu slips; worst error "
        "%.3g, error %.1f dB below the signal; the receiver %s within %.0f ppm after %.1f s and "
        "corrected by at most %.0f ppm from then on\n",
        realtime ? "real-time" : "no real-time", receiverLatencyMs, latencyMs, arrival.offset, arrival.peak,
        arrival.heard, arrival.periods, arrival.periods - arrival.heard, arrival.earliest, arrival.latest,
        arrival.slips, arrival.worstError, -noiseDb, settled ? "settled" : "had not settled",
        settledBand * 1e6, settlingSeconds, correctionDuring * 1e6);
    EXPECT_GT(latencyMs, 0.0);
    // What was lost is held against the transport only while B's receiver kept its buffer where it
    // aims: a loop that wanders by hundreds of ppm (PipeWire's own, in some runs even on an idle
    // machine) runs the buffer dry or over and drops what arrived, whatever jack-out and jack-in do.
    const bool receiverHeld = settled && correctionDuring <= 4.0 * settledBand;
    // Such a loop also stretches the signal by a sample every few thousand, so that the start's
    // correlation falls short of a faithful copy's while each period is still found near its place.
    EXPECT_GT(arrival.peak, receiverHeld ? 0.9 : 0.5) << "the signal did not arrive";
    EXPECT_GE(arrival.heard, arrival.periods / 2) << "the signal did not arrive";
    if (receiverHeld)
    {
        EXPECT_GE(arrival.heard, arrival.periods - arrival.periods / 20)
            << jackOut.log() << jackIn.log() << pipewireA.log() << pipewireB.log();
    }
    else
    {
        std::printf("losses not held against the transport: B's receiver corrected by up to %.0f ppm\n",
                    correctionDuring * 1e6);
    }
}

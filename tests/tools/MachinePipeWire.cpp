#include "MachinePipeWire.h"

#include "support/BusToolHarness.h"
#include "support/PipeWireTestServer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>

using BusToolHarness::waitUntil;

namespace
{
// 24-bit samples (L24), the most precise linear format the RTP modules offer; one channel, the bus's.
constexpr const char* rtpFormat = "S24BE";
constexpr int bytesPerSample = 3;

// Every stream node that a module makes gets its ports from the adapter straight away, as plain float
// ports of their own like a JACK client's: no session manager is here to configure them.
const std::string ownPorts =
    "adapter.auto-port-config = { mode = dsp monitor = false control = false position = preserve }";

// Without hardware and without a session manager, a graph needs: real-time scheduling for its data
// thread where the machine allows it (a loaded machine stalls it otherwise, and a stall throws the
// source's loop off for many seconds), the socket, a policy that lets clients in, client-side nodes
// (every JACK client is one, and so is each RTP module's stream), the adapter and audioconvert that
// convert and resample the streams' samples, the metadata JACK clients read, a driver whose timer runs
// the graph, and links that clients create (jack_connect). Its clock is forced: the rate is the only
// one allowed and the quantum cannot move, whatever a client or a stream asks for.
std::string configuration(const std::string& module, GraphClock clock)
{
    const auto rate = std::to_string(clock.rate), quantum = std::to_string(clock.quantum);
    return "context.properties = {\n"
           "    core.daemon = true\n"
           "    core.name = pipewire-0\n"
           "    support.dbus = false\n"
           "    default.clock.rate = " +
           rate + "\n    default.clock.allowed-rates = [ " + rate +
           " ]\n    default.clock.quantum = " + quantum + "\n    default.clock.min-quantum = " + quantum +
           "\n    default.clock.max-quantum = " + quantum +
           "\n}\n"
           "context.spa-libs = {\n"
           "    audio.convert.* = audioconvert/libspa-audioconvert\n"
           "    support.* = support/libspa-support\n"
           "}\n"
           "context.modules = [\n"
           "    { name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 70 } flags = [ nofail ] "
           "}\n"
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

/** The daemon's environment before `command`: its runtime folder and socket, and nothing a user set
    for their own PipeWire or session bus. */
std::vector<std::string> withEnvironment(const std::string& folder, const std::vector<std::string>& command)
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
} // namespace

MachinePipeWire::MachinePipeWire(const Machine& onMachine, const std::string& module,
                                 const std::string& logLevels, GraphClock clock)
    : machine(onMachine), folder(makeRuntimeFolder(onMachine, module, clock)),
      daemon(&onMachine,
             withEnvironment(folder, {"env", "PIPEWIRE_CONFIG_DIR=" + folder, "PIPEWIRE_DEBUG=" + logLevels,
                                      "pipewire", "-c", "tonquill-rtp.conf"}))
{
    ended = !waitUntil([&] { return pipeWireListens(folder + "/pipewire-0") || !daemon.running(); }) ||
            !daemon.running();
}

std::vector<std::string> MachinePipeWire::client(const std::vector<std::string>& command) const
{
    return withEnvironment(folder, command);
}

std::vector<std::string> MachinePipeWire::jackClient(const std::vector<std::string>& command) const
{
    std::vector<std::string> words{"pw-jack"};
    words.insert(words.end(), command.begin(), command.end());
    return client(words);
}

bool MachinePipeWire::hasPort(const char* which, const std::string& port) const
{
    const auto listed = runOn(&machine, client({"pw-link", which}));
    return listed.exitCode == 0 && listed.output.find("\n" + port + "\n") != std::string::npos;
}

bool MachinePipeWire::running()
{
    return !ended && daemon.running();
}

bool MachinePipeWire::moduleMissing() const
{
    const auto text = daemon.log();
    return text.find("libpipewire-module-rtp") != std::string::npos &&
           text.find("No such file") != std::string::npos;
}

std::string MachinePipeWire::log() const
{
    return daemon.log();
}

std::string MachinePipeWire::makeRuntimeFolder(const Machine& machine, const std::string& module,
                                               GraphClock clock)
{
    const auto path = machine.folder + "/pipewire";
    ::mkdir(path.c_str(), 0700); // as a runtime folder must be
    std::ofstream(path + "/tonquill-rtp.conf") << configuration(module, clock);
    return path;
}

//==============================================================================
namespace Rtp
{
std::string sinkModule(int packetSamples, int streamRate)
{
    // The sink puts net.mtu / 3 samples in a packet (it leaves the RTP header out of the count), and
    // no fewer than sess.min-ptime's (whole milliseconds, 2 by default): the floor is lowered to 1 ms
    // (48 samples) so that small packets stay small.
    const int payloadBytes = packetSamples * bytesPerSample;
    return std::string("{ name = libpipewire-module-rtp-sink\n"
                       "  args = {\n"
                       "    source.ip = ") +
           TwoMachines::addressA + "\n    destination.ip = " + TwoMachines::addressB +
           "\n    destination.port = " + std::to_string(rtpPort) + "\n    sap.ip = " + TwoMachines::addressB +
           "\n    sap.port = " + std::to_string(sapPort) + "\n    sess.name = " + sessionName +
           "\n    audio.format = " + rtpFormat + "\n    net.mtu = " + std::to_string(payloadBytes) +
           "\n    sess.min-ptime = 1" + "\n    audio.rate = " + std::to_string(streamRate) +
           "\n    audio.channels = 1\n    audio.position = [ MONO ]\n"
           "    stream.props = { node.name = rtp-sink node.description = rtp-sink media.class = Audio/Sink " +
           ownPorts + " }\n  }\n}\n";
}

std::string sourceModule(int latencyMs)
{
    return std::string("{ name = libpipewire-module-rtp-source\n"
                       "  args = {\n"
                       "    sap.ip = ") +
           TwoMachines::addressB + "\n    sap.port = " + std::to_string(sapPort) +
           "\n    sess.latency.msec = " + std::to_string(latencyMs) +
           "\n    stream.props = { media.class = Audio/Source " + ownPorts + " }\n  }\n}\n";
}

std::vector<Correction> corrections(const std::string& log)
{
    std::vector<Correction> found;
    std::size_t line = 0;
    while (line < log.size())
    {
        const std::size_t end = std::min(log.find('\n', line), log.size());
        const std::size_t at = log.find(" corr:", line);
        const std::size_t error = log.find(" error:", line);
        Correction c;
        if (at < end && error < at && std::sscanf(log.c_str() + line, "[D][%lf]", &c.seconds) == 1 &&
            std::sscanf(log.c_str() + error, " error:%lf", &c.error) == 1 &&
            std::sscanf(log.c_str() + at, " corr:%lf", &c.correction) == 1)
        {
            c.error /= bytesPerSample;
            found.push_back(c);
        }
        line = end + 1;
    }
    return found;
}

double largestCorrectionSince(const std::vector<Correction>& log, double since)
{
    double largest = 0;
    for (const auto& c : log)
        if (c.seconds >= since)
            largest = std::max(largest, std::abs(c.correction - 1.0));
    return largest;
}

bool settled(const std::vector<Correction>& log)
{
    if (log.empty() || log.back().seconds - log.front().seconds < settledSeconds)
        return false;
    double correction = 0, error = 0;
    std::size_t count = 0;
    for (auto c = log.rbegin(); c != log.rend() && c->seconds >= log.back().seconds - settledSeconds; ++c)
    {
        correction += c->correction;
        error += c->error;
        ++count;
    }
    const auto n = static_cast<double>(count);
    return std::abs(correction / n - 1.0) <= settledBand && std::abs(error / n) <= settledErrorSamples;
}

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
} // namespace Rtp

#pragma once

// PipeWire on the machines of TwoMachines.h, for the tests that carry a bus from machine A to machine
// B over PipeWire's RTP modules (RtpNetworkTest.cpp, two_clocks --engine rtp): a daemon of its own on
// each machine with a dummy driver, the RTP sink on A that sends to B, the RTP source on B that plays
// what arrives on B's clock, and what B's source tells of its rate loop in its log.

#include "TwoMachines.h"

#include <string>
#include <vector>

/** The clock a graph runs on: its dummy driver's rate and the period (quantum) it keeps. */
struct GraphClock
{
    unsigned rate = 48000;
    int quantum = 256;
};

/** A pipewire daemon on a machine with a dummy driver on `clock` and one more module, in a runtime
    folder of its own in the machine's folder. The programs started through client() reach it and
    nothing else: no user's daemon, no session bus. `logLevels` is its PIPEWIRE_DEBUG: warnings, and
    more from the topics it names. */
class MachinePipeWire
{
public:
    MachinePipeWire(const Machine& machine, const std::string& module, const std::string& logLevels = "2",
                    GraphClock clock = {});

    /** The command run with the daemon's environment. */
    std::vector<std::string> client(const std::vector<std::string>& command) const;

    /** The command run as a JACK client of the daemon, through PipeWire's libjack, as a user starts it
        with pw-jack. */
    std::vector<std::string> jackClient(const std::vector<std::string>& command) const;

    /** Whether `port` is among the ports that pw-link lists with `which` (-i or -o). */
    bool hasPort(const char* which, const std::string& port) const;

    bool running();

    /** Whether it ended because one of its modules is not installed. */
    bool moduleMissing() const;

    std::string log() const;

    /** The daemon's process, for watching it beside other programs. */
    MachineProcess& process() { return daemon; }

    const Machine& machine;

private:
    static std::string makeRuntimeFolder(const Machine& machine, const std::string& module, GraphClock clock);

    const std::string folder;
    MachineProcess daemon;
    bool ended = false;
};

//==============================================================================
namespace Rtp
{
// Both the stream and its announcements go to B's own address, never to a multicast group: nothing
// leaves the pair of machines, and no multicast route is needed.
constexpr int rtpPort = 46000;
constexpr int sapPort = 9875;
constexpr const char* sessionName = "tonquill-bus-A";
constexpr const char* sinkPort = "rtp-sink:playback_MONO";
inline const std::string sourcePort = std::string(sessionName) + ":capture_1";

/** On machine A: a sink whose input goes as 24-bit RTP at `streamRate` to B's address, announced to B
    by SAP, in packets of `packetSamples`. */
std::string sinkModule(int packetSamples, int streamRate = 48000);

/** On machine B: a source for each stream announced on its SAP port, buffering `latencyMs` against
    the network's jitter and resampling the stream to B's clock with a loop of its own. */
std::string sourceModule(int latencyMs);

// B's source logs each cycle, at debug level, how full its buffer is, how far that is from its target
// (in bytes, clamped to 2 ms) and the rate correction its loop applies: "[D][<seconds>] mod.rtp-source
// | [...] avail:14778 target:14790 error:12.000000 corr:1.000006".
inline const std::string sourceLogLevels = "2,mod.rtp-source:4";

struct Correction
{
    double seconds = 0;    // the daemon's clock
    double correction = 1; // the ratio the source resamples by, 1 on the sender's clock
    double error = 0;      // samples its buffer lacked of its target, clamped to 96
};

/** The corrections in the whole lines of a source's log. */
std::vector<Correction> corrections(const std::string& log);

/** The largest distance of the correction from 1 from `since` (the daemon's clock) on. */
double largestCorrectionSince(const std::vector<Correction>& log, double since);

/** The log's correction once a second, for a message. */
std::string everySecond(const std::vector<Correction>& log);

// Settled: over the last 10 s, the correction within 50 ppm of 1 and the buffer within a millisecond of
// its target, on average. Two machines whose clocks keep their nominal ratio need no correction at
// all; the loop starts at 1 and moves off only slowly, so the buffer's error is what tells a loop that
// has not yet begun to pull from one that has settled. Once settled, the correction still swings
// around 1 as the two graphs' cycles slide past each other: the buffer, read at the start of B's
// cycles, holds a packet more or less depending on where A's cycles fall, and the loop follows that
// (by some 400 ppm every 5 s for periods of 256 and clocks 1000 ppm apart, by less for smaller ones).
constexpr double settledBand = 50e-6;
constexpr double settledSeconds = 10.0;
constexpr double settledErrorSamples = 48.0;

/** Whether the loop had settled by the end of the log. */
bool settled(const std::vector<Correction>& log);
} // namespace Rtp

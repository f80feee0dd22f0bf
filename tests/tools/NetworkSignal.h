#pragma once

// What the tests that carry a bus from machine A to machine B (TwoMachines.h) send and watch: a known
// signal, a sender that publishes it on a machine's bus in real time, and a view of a machine's bus
// from outside it.

#include "TwoMachines.h"
#include "support/BusToolHarness.h"
#include "voicebus/Region.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace NetworkSignal
{
constexpr int busA = 0;
constexpr double rate = 48000.0;
constexpr uint32_t blockSize = 256;

/** Sample k of white noise in -0.5 ... 0.5: its cross-correlation has one sharp peak, and each value
    pins its position. */
float signalSample(uint32_t k);

using BusToolHarness::realtimeAllowed;

/** The normalised correlation of `length` samples of `part` with the recording at `at`. */
double correlationAt(const std::vector<float>& recorded, std::size_t at, const float* part,
                     std::size_t length);

/** Where `sent` starts in `recorded`: the peak of the normalised cross-correlation of its first
    `probeLength` samples with the recording; a correlation of 0 when there is nothing to correlate. */
struct Peak
{
    std::size_t offset = 0;
    double correlation = 0;
};
Peak findStart(const std::vector<float>& recorded, const std::vector<float>& sent, std::size_t probeLength);

/** CLOCK_MONOTONIC in ns. */
int64_t nowNs();

/** A sender on a machine that publishes as a sound card's callback would: a block of 256 samples
    every 256 samples' time, silence until told to start, then the signal, then silence again; on
    SCHED_FIFO where allowed, as an audio thread would be. The stream never pauses, so nothing
    downstream fades it in or out. */
class RealTimeSender
{
public:
    RealTimeSender(const Machine& machine, const std::vector<float>& signal, bool realtime);
    ~RealTimeSender();
    RealTimeSender(const RealTimeSender&) = delete;
    RealTimeSender& operator=(const RealTimeSender&) = delete;

    /** Starts the signal with the next block; returns the moment its first block was published
        (nowNs()), or -1. */
    int64_t startSignal();

    bool opened = false;

private:
    [[noreturn]] static void publish(const Machine& machine, const std::vector<float>& signal, bool realtime,
                                     int commands, int replies);

    pid_t pid = -1;
    int commandPipe = -1;
    int replyPipe = -1;
};

/** A bus on a machine, its region mapped read-only from outside the machine, to wait on. */
class BusWatch
{
public:
    BusWatch(const Machine& machine, int bus);
    ~BusWatch();
    BusWatch(const BusWatch&) = delete;
    BusWatch& operator=(const BusWatch&) = delete;

    /** Blocks published so far; 0 while the bus has no region of this layout. */
    uint64_t blocks();

    /** The receiver's heartbeat; 0 while the bus has no region of this layout. */
    uint64_t heartbeat();

private:
    bool mapped();

    std::string path;
    VoiceBus::Region* region = nullptr;
};

/** Waits for the bus's receiver to run `times` rounds. */
bool heartbeatMovesOn(BusWatch& bus, int times);

/** The tool's command line, on the test's own bus names. */
std::vector<std::string> tool(const std::vector<std::string>& args);

/** What record on machine B caught of the sender's signal. */
struct Reception
{
    int64_t recordingStart = 0; // when record attached, nowNs()
    int64_t signalStart = 0;    // when the sender's signal began, nowNs()
    std::optional<BusToolHarness::Wav> recording;
    std::string problem; // why there is no recording
};

/** Records bus A on machine `b` into `wav` for 3 s, and starts the sender's signal once record has run
    for a third of a second (on a busy machine, programs still starting hold the servers up, and
    NetJACK2 drops the cycles that come too late). The
    recording begins at B's bus position when record attaches, which it shows by changing the
    heartbeat first thing; B's bus moves on at 48 kHz from there, so where the signal lies in the file
    tells when it reached B. */
Reception recordSignal(const Machine& b, BusWatch& busOnB, RealTimeSender& sender, const std::string& wav);
} // namespace NetworkSignal

#pragma once

// Runs the built tonquill-bus as a separate program and plays a sender in a child process, so the
// tool is tested the way a user meets it: against a real bus that another process publishes on.

#include "support/RegionFiles.h"
#include "voicebus/Region.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace BusToolHarness
{
using Bytes = RegionFiles::Bytes;

/** The whole of a file; empty if it cannot be read. */
std::string slurp(const std::string& path);

/** Waits, polling, until `condition` holds. The deadline only keeps a broken build from hanging. */
bool waitUntil(const std::function<bool()>& condition);

/** Waits, polling, for child `pid` to end, killing it if it never does: its exit code, or -1 if a
    signal ended it or it never ended. */
int waitForExit(pid_t pid);

/** Whether a thread of this process may be put on SCHED_FIFO (root, or an rtprio limit). */
bool realtimeAllowed();

/** Puts a test's sender thread on SCHED_FIFO above the JACK server, as a sound card's driver is,
    where this process may (it runs on plain scheduling otherwise). */
void scheduleAsSoundCard(std::thread& thread);

struct ToolResult
{
    int exitCode = -1; // -1: killed by a signal or never ended
    std::string out;
    std::string err;
};

/** What a run of the tool is started under, beyond the run's prefix and TMPDIR. */
struct RunAs
{
    std::optional<unsigned> user;          // another user id (the test must be root)
    std::optional<uint64_t> fileSizeLimit; // bytes any file may grow to, as on a full disk
};

/** One run of the tool, with the run's region prefix and TMPDIR, its output going to files. */
class ToolProcess
{
public:
    explicit ToolProcess(const std::vector<std::string>& args, const RunAs& runAs = {});
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    void signal(int number);
    std::string outputSoFar() const;
    ToolResult finish();

private:
    pid_t pid = -1;
    std::string outPath, errPath;
};

ToolResult runTool(const std::vector<std::string>& args, const RunAs& runAs = {});

/** The sample the test sender publishes at position k of a burst: distinct, signed, not round. */
float sentSample(uint32_t k);

/** Sample k of a sine of `frequency` Hz at `rate`, amplitude 0.5. */
float sineSample(uint32_t k, double frequency, double rate);

/** A sender in a child process: an Endpoint on the bus, publishing only when told. */
class Sender
{
public:
    Sender(int bus, uint64_t senderId);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    /** Publishes sentSample(0 ... count - 1) in blocks of 512 and returns once all are published. */
    void burst(uint32_t count, double rate);

    /** Publishes sineSample(0 ... count - 1) in blocks of 512 and returns once all are published. */
    void sine(uint32_t count, double frequency, double rate);

    /** From now on publishes blocks of `value` every few milliseconds, until destroyed. */
    void steady(float value, double rate);

    bool opened = false;

private:
    pid_t pid = -1;
    int commandPipe = -1;
    int replyPipe = -1;
};

/** Removes every region and fallback file of the run's buses. */
void clearBuses();

std::string fallbackFile(int bus);
bool objectExists(int bus);
using RegionFiles::readFile;
using RegionFiles::readObject;
using RegionFiles::writeFile;
using RegionFiles::writeObject;

/** Changes the tag of a region in place, under the feet of whoever has it mapped. */
void setObjectMagic(int bus, uint32_t magic);

/** Full-size region bytes of this layout with the given header fields and an empty ring. */
Bytes currentRegion(double sampleRate, uint32_t writePos, uint64_t blockCounter, uint64_t senderId);

/** Bytes with the tag in front and a pattern behind it, `size` long. */
Bytes taggedBytes(uint32_t magic, std::size_t size = VoiceBus::regionSize);

/** receiverHeartbeat of the bus's region as the tool finds it, or nothing while it is not current. */
std::optional<uint64_t> heartbeat(int bus);

/** Waits for the heartbeat to change `times` times: the receiver has run that many full rounds. */
bool heartbeatMoves(int bus, int times = 1);

struct Wav
{
    int format = 0; // 3: IEEE float
    int channels = 0;
    uint32_t sampleRate = 0;
    int bitsPerSample = 0;
    std::vector<float> samples;
};

/** Parses a whole WAV file strictly: the RIFF size and the data size must match the file. */
std::optional<Wav> readWav(const std::string& path, std::string& problem);

/** What a probe JACK client plays and hears, whichever JACK library calls it: once `playing` is set,
    its output plays sentSample(0 ... playCount - 1); its input is recorded from the start. */
class ProbeTape
{
public:
    static constexpr std::size_t capacity = 48000 * 20;

    ProbeTape() : recorded(capacity) {}

    /** One period of the client's process callback, on JACK's thread: no allocation, no lock. */
    void period(float* played, const float* heard, uint32_t frames) noexcept;

    std::atomic<bool> playing{false};
    std::atomic<uint32_t> playCount{0};
    std::atomic<std::size_t> recordedCount{0};
    std::atomic<std::size_t> playedFrom{0}; // where in the recording the first sample went out
    std::vector<float> recorded;

private:
    uint32_t sent = 0; // JACK's thread only
};

/** A sine fitted by least squares (its phase and amplitude) to samples from ... to - 1, and the
    largest deviation of those samples from it. */
struct SineFit
{
    double amplitude = 0;
    double worstDeviation = 0;
};
SineFit fitSine(const std::vector<float>& samples, std::size_t from, std::size_t to, double frequency,
                double rate);

/** sentSample(0 ... count - 1). */
std::vector<float> sentRun(uint32_t count);

/** Where `expected` begins in the first `heardCount` samples of `heard`, bit for bit, or -1. */
long findRun(const std::vector<float>& heard, std::size_t heardCount, const std::vector<float>& expected);
} // namespace BusToolHarness

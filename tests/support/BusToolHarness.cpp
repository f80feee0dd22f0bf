/*
 * Runs the built bus tool and a bus sender as separate processes for the tests. ToolProcess forks
 * and execs the tool with this run's region prefix, stdin on /dev/null and stdout and stderr in
 * per-run files, and finish collects the exit code under a deadline. Sender forks a child that
 * opens a VoiceBus Endpoint and publishes on command: raw Command records go down one pipe and
 * one-byte acknowledgements come back on another. Region helpers create, retag, inspect and poll
 * shared-memory regions and fallback files. readWav, ProbeTape, fitSine and findRun check what the
 * tool wrote, or what a JACK probe heard, against sentSample and sineSample.
 */
#include "support/BusToolHarness.h"

#include "support/TestEnvironment.h"
#include "voicebus/Endpoint.h"
#include "voicebus/RegionView.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace BusToolHarness
{
namespace
{
// Generous: only there so that a tool that never ends fails the test instead of hanging the run.
constexpr auto deadline = std::chrono::seconds(120);

// Sleeps between polls of waitUntil, so a waiting test does not spin.
void pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// read may return fewer bytes than asked, so it loops; 0 (the writer closed its end) or an error
// gives false, which ends runSender's command loop and leaves a Sender whose child never reported
// not opened.
bool readExactly(int fd, void* data, std::size_t size)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0)
    {
        const auto got = ::read(fd, bytes, size);
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// One write call with its result discarded; the messages passed through it are a single byte or a
// single Command.
void writeExactly(int fd, const void* data, std::size_t size)
{
    [[maybe_unused]] const auto written = ::write(fd, data, size);
}

// Sent as raw bytes between the test and its forked copy, which share one binary and so one
// layout; steady leaves count unused and burst leaves value unused.
struct Command
{
    char kind; // 'b': burst, 'w': burst of a sine (value: its frequency), 's': steady
    uint32_t count;
    float value;
    double rate;
};

// Runs only in the forked child: reports 1 or 0 for whether the endpoint mapped a region, then
// serves commands until the command pipe reads end of file, and exits without ever returning into
// the test's code.
[[noreturn]] void runSender(int bus, uint64_t senderId, int commands, int replies)
{
    VoiceBus::Endpoint endpoint;
    endpoint.senderId = senderId;
    endpoint.open(bus);
    const char opened = endpoint.region != nullptr ? 1 : 0;
    writeExactly(replies, &opened, 1);

    std::vector<float> block(512);
    Command command{};
    while (readExactly(commands, &command, sizeof command))
    {
        if (command.kind == 'b' || command.kind == 'w')
        {
            for (uint32_t done = 0; done < command.count;)
            {
                // Example: count 1200 publishes blocks of 512, 512 and 176, and sample indexes
                // continue across blocks, so the bus carries one unbroken sequence.
                const auto n = std::min<uint32_t>(512, command.count - done);
                for (uint32_t i = 0; i < n; ++i)
                    block[i] = command.kind == 'b' ? sentSample(done + i)
                                                   : sineSample(done + i, command.value, command.rate);
                endpoint.publish(block.data(), static_cast<int>(n), command.rate);
                done += n;
            }
            // Sent only after the last block, so Sender::burst and Sender::sine return once
            // everything is on the bus.
            writeExactly(replies, "b", 1);
        }
        else
        {
            std::fill(block.begin(), block.end(), command.value);
            // Never leaves this loop: a steady sender publishes until its Sender destructor kills
            // it and reads no further commands.
            for (;;)
            {
                endpoint.publish(block.data(), 512, command.rate);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    ::_exit(0);
}
} // namespace

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The condition is tried before any sleep, so one already true returns at once; false comes only
// after the deadline has passed.
bool waitUntil(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        pause();
    }
    return true;
}

void scheduleAsSoundCard(std::thread& thread)
{
    // Priority 60 on SCHED_FIFO; the result is ignored, so without the right the thread keeps its
    // normal policy.
    sched_param priority{};
    priority.sched_priority = 60;
    ::pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &priority);
}

// Probes on a throwaway thread so the caller's own policy stays untouched; priority 1 is the
// lowest SCHED_FIFO level.
bool realtimeAllowed()
{
    bool allowed = false;
    std::thread probe(
        [&]
        {
            sched_param priority{};
            priority.sched_priority = 1;
            allowed = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
        });
    probe.join();
    return allowed;
}

//==============================================================================
ToolProcess::ToolProcess(const std::vector<std::string>& args, const RunAs& runAs)
{
    // Each ToolProcess gets its own folder, tool-run-1, tool-run-2 and so on, so runs do not share
    // output files.
    static int runs = 0;
    const auto folder = TestEnvironment::makeFolder("tool-run-" + std::to_string(++runs));
    outPath = folder + "/out.txt";
    errPath = folder + "/err.txt";

    // The run's prefix always goes first; the test's own arguments follow it.
    std::vector<std::string> words{TONQUILL_BUS_TOOL, "--prefix", VoiceBus::namePrefix()};
    words.insert(words.end(), args.begin(), args.end());

    pid = ::fork();
    if (pid == 0)
    {
        // In the child: stdin reads /dev/null, so a tool reading input sees end of file at once.
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (runAs.fileSizeLimit)
        {
            // Soft and hard limits alike, so the tool cannot raise the limit back.
            const rlimit limit{*runAs.fileSizeLimit, *runAs.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Groups and group id are dropped before the user id, because after setuid the process may
        // no longer change them; exit code 126 marks a failed switch apart from 127, a failed
        // exec.
        if (runAs.user &&
            (::setgroups(0, nullptr) != 0 || ::setgid(*runAs.user) != 0 || ::setuid(*runAs.user) != 0))
            ::_exit(126);
        // execv needs a null-terminated array of mutable char pointers; they point into words,
        // which lives until the exec.
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

// A run that was never finished is killed and reaped here; finish sets pid to -1, so after it this
// does nothing.
ToolProcess::~ToolProcess()
{
    if (pid > 0)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

void ToolProcess::signal(int number)
{
    ::kill(pid, number);
}

std::string ToolProcess::outputSoFar() const
{
    return slurp(outPath);
}

int waitForExit(pid_t pid)
{
    int status = 0;
    // With WNOHANG each poll returns at once, and it returns pid only once the child has ended and
    // been reaped.
    const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    // On timeout the child is killed and waited for, so it is reaped before returning.
    if (!ended)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // The exit code only for a normal exit within the deadline; a signal or a timeout gives -1.
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ToolResult ToolProcess::finish()
{
    ToolResult result;
    result.exitCode = waitForExit(pid);
    // Already reaped, so the destructor must not kill or wait on a pid the system may since have
    // reused.
    pid = -1;
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
}

ToolResult runTool(const std::vector<std::string>& args, const RunAs& runAs)
{
    return ToolProcess(args, runAs).finish();
}

//==============================================================================
float sentSample(uint32_t k)
{
    // A multiply and an xor-shift scatter consecutive k over 32-bit values; read as signed and
    // divided by 2^31 they fall in [-1, 1).
    uint32_t x = k * 2654435761u + 12345u;
    x ^= x >> 15;
    return static_cast<float>(static_cast<int32_t>(x)) / 2147483648.0f;
}

float sineSample(uint32_t k, double frequency, double rate)
{
    // Example: 1000 Hz at rate 48000 and k = 12 give angle 2π · 1000 · 12 / 48000 = π/2, so the
    // sample is 0.5, the peak.
    return static_cast<float>(0.5 * std::sin(2.0 * M_PI * frequency * static_cast<double>(k) / rate));
}

// If either pipe cannot be made, the Sender keeps pid -1 and opened false.
Sender::Sender(int bus, uint64_t senderId)
{
    int commands[2];
    int replies[2];
    if (::pipe(commands) != 0 || ::pipe(replies) != 0)
        return;
    pid = ::fork();
    // The child keeps only the read end of commands and the write end of replies, and never comes
    // back from runSender.
    if (pid == 0)
    {
        ::close(commands[1]);
        ::close(replies[0]);
        runSender(bus, senderId, commands[0], replies[1]);
    }
    ::close(commands[0]);
    ::close(replies[1]);
    commandPipe = commands[1];
    replyPipe = replies[0];
    char reply = 0;
    // Blocks until the child reports; if the child died first, the read sees end of file and
    // opened stays false.
    opened = readExactly(replyPipe, &reply, 1) && reply == 1;
}

// The child is killed rather than asked to stop, because a steady sender never reads another
// command.
Sender::~Sender()
{
    if (pid > 0)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(commandPipe);
    ::close(replyPipe);
}

void Sender::burst(uint32_t count, double rate)
{
    const Command command{'b', count, 0.0f, rate};
    writeExactly(commandPipe, &command, sizeof command);
    char reply = 0;
    // Waits for the child's acknowledgement, so the burst is fully published when this returns.
    readExactly(replyPipe, &reply, 1);
}

void Sender::sine(uint32_t count, double frequency, double rate)
{
    const Command command{'w', count, static_cast<float>(frequency), rate};
    writeExactly(commandPipe, &command, sizeof command);
    char reply = 0;
    readExactly(replyPipe, &reply, 1);
}

void Sender::steady(float value, double rate)
{
    const Command command{'s', 0, value, rate};
    // No acknowledgement comes back: the child goes straight into its endless publishing loop.
    writeExactly(commandPipe, &command, sizeof command);
}

//==============================================================================
std::string fallbackFile(int bus)
{
    // Uses this process's TMPDIR, which ToolProcess's forked children inherit, so it names the
    // same file the tool uses.
    return VoiceBus::fallbackPath(bus, std::getenv("TMPDIR"));
}

void clearBuses()
{
    TestEnvironment::removeRegions();
    // Tries every bus from 0 to numBuses - 1; unlink on a file that is not there just fails and is
    // ignored.
    for (int bus = 0; bus < VoiceBus::numBuses; ++bus)
        ::unlink(fallbackFile(bus).c_str());
}

bool objectExists(int bus)
{
    // Opened read-only and closed at once, only to learn whether the name exists.
    const int fd = ::shm_open(VoiceBus::objectName(bus).c_str(), O_RDONLY, 0);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

void setObjectMagic(int bus, uint32_t magic)
{
    const int fd = ::shm_open(VoiceBus::objectName(bus).c_str(), O_RDWR, 0);
    // Mapped shared, so the store lands in the object other processes have mapped; the mapping
    // outlives the closed descriptor.
    void* mapping = ::mmap(nullptr, VoiceBus::regionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED)
        return;
    // An atomic store through VoiceBus::shared, so a reader in another process sees the whole new
    // tag.
    VoiceBus::shared(static_cast<VoiceBus::Region*>(mapping)->magic).store(magic);
    ::munmap(mapping, VoiceBus::regionSize);
}

Bytes currentRegion(double sampleRate, uint32_t writePos, uint64_t blockCounter, uint64_t senderId)
{
    // Zero-filled, so every field not put below, the ring included, reads as zero.
    Bytes bytes(VoiceBus::regionSize);
    const auto put = [&](std::size_t offset, const auto& value)
    { std::memcpy(&bytes[offset], &value, sizeof value); };
    put(offsetof(VoiceBus::Region, magic), VoiceBus::layoutMagic);
    put(offsetof(VoiceBus::Region, writePos), writePos);
    put(offsetof(VoiceBus::Region, sampleRate), sampleRate);
    put(offsetof(VoiceBus::Region, blockCounter), blockCounter);
    put(offsetof(VoiceBus::Region, senderId), senderId);
    return bytes;
}

Bytes taggedBytes(uint32_t magic, std::size_t size)
{
    Bytes bytes(size);
    // The low byte of i * 7 + 3, giving 3, 10, 17 and so on and wrapping past 255, so the body is
    // not all zero.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    // The tag covers the first four bytes, or every byte when size is smaller than four.
    std::memcpy(bytes.data(), &magic, std::min(size, sizeof magic));
    return bytes;
}

std::optional<uint64_t> heartbeat(int bus)
{
    // No region mapped (null) gives nullopt rather than a heartbeat.
    auto view = VoiceBus::RegionView::open(bus, VoiceBus::RegionView::Access::readOnly);
    if (view.region == nullptr)
        return std::nullopt;
    return VoiceBus::shared(view.region->receiverHeartbeat).load(std::memory_order_relaxed);
}

bool heartbeatMoves(int bus, int times)
{
    // Each round waits for any value other than the last one read, so a region appearing or
    // disappearing also counts as a move.
    auto last = heartbeat(bus);
    for (int i = 0; i < times; ++i)
    {
        if (!waitUntil([&] { return heartbeat(bus) != last; }))
            return false;
        last = heartbeat(bus);
    }
    return true;
}

//==============================================================================
std::optional<Wav> readWav(const std::string& path, std::string& problem)
{
    const auto bytes = readFile(path);
    if (!bytes)
    {
        problem = "cannot read " + path;
        return std::nullopt;
    }
    const auto& b = *bytes;
    // Copies four or two raw bytes from an offset in host order; callers check the bounds first.
    const auto u32 = [&](std::size_t at)
    {
        uint32_t v = 0;
        std::memcpy(&v, &b[at], 4);
        return v;
    };
    const auto u16 = [&](std::size_t at)
    {
        uint16_t v = 0;
        std::memcpy(&v, &b[at], 2);
        return v;
    };

    // A RIFF file starts with "RIFF", a 32-bit size, then "WAVE".
    if (b.size() < 12 || std::memcmp(&b[0], "RIFF", 4) != 0 || std::memcmp(&b[8], "WAVE", 4) != 0)
    {
        problem = "no RIFF/WAVE header";
        return std::nullopt;
    }
    // The stored size counts everything after the first eight bytes, so a 1044-byte file must say
    // 1036.
    if (u32(4) != b.size() - 8)
    {
        problem = "RIFF size " + std::to_string(u32(4)) + " but file has " + std::to_string(b.size());
        return std::nullopt;
    }

    Wav wav;
    bool haveFormat = false;
    // Each chunk is a 4-byte id and a 4-byte size followed by its body; the walk stops when no
    // whole header fits.
    for (std::size_t at = 12; at + 8 <= b.size();)
    {
        const auto size = u32(at + 4);
        const auto body = at + 8;
        if (body + size > b.size())
        {
            problem = "chunk runs past the end of the file";
            return std::nullopt;
        }
        // A fmt chunk shorter than 16 bytes is passed over like any unknown chunk.
        if (std::memcmp(&b[at], "fmt ", 4) == 0 && size >= 16)
        {
            wav.format = u16(body);
            // 0xFFFE is WAVE_FORMAT_EXTENSIBLE: with a 40-byte body its sub-format tag replaces
            // it, so an extensible float file also reports 3.
            if (wav.format == 0xFFFE && size >= 40)
                wav.format = u16(body + 24); // the sub-format's leading tag
            wav.channels = u16(body + 2);
            wav.sampleRate = u32(body + 4);
            wav.bitsPerSample = u16(body + 14);
            haveFormat = true;
        }
        else if (std::memcmp(&b[at], "data", 4) == 0)
        {
            // Samples are taken as 32-bit floats whatever bitsPerSample says, so the data size
            // must be a multiple of 4; the first data chunk ends the parse.
            if (!haveFormat || size % 4 != 0)
            {
                problem = "data chunk before fmt, or not whole 32-bit samples";
                return std::nullopt;
            }
            wav.samples.resize(size / 4);
            if (size > 0)
                std::memcpy(wav.samples.data(), &b[body], size);
            return wav;
        }
        // Chunks are padded to an even length: a 5-byte body puts the next chunk 6 bytes on.
        at = body + size + (size & 1);
    }
    problem = "no data chunk";
    return std::nullopt;
}

// Called once per period on one thread: plays the next sentSample values while playing is set and
// fewer than playCount have gone out, silence otherwise, and appends the input until capacity is
// reached.
void ProbeTape::period(float* played, const float* heard, uint32_t frames) noexcept
{
    const auto have = recordedCount.load(std::memory_order_relaxed);
    const bool play = playing.load(std::memory_order_relaxed);
    // The first period that plays stores the recording position where it starts, so the test can
    // line up heard samples with played ones.
    if (play && sent == 0)
        playedFrom.store(have, std::memory_order_relaxed);
    uint32_t next = sent;
    for (uint32_t i = 0; i < frames; ++i)
        played[i] = play && next < playCount.load(std::memory_order_relaxed) ? sentSample(next++) : 0.0f;
    sent = next;
    // Once the tape is full, room is 0 and later input is dropped.
    const auto room = std::min<std::size_t>(frames, capacity - have);
    std::memcpy(recorded.data() + have, heard, room * sizeof(float));
    // A release store after the copy, so a reader that loads recordedCount with acquire sees the
    // samples it counts.
    recordedCount.store(have + room, std::memory_order_release);
}

SineFit fitSine(const std::vector<float>& samples, std::size_t from, std::size_t to, double frequency,
                double rate)
{
    // Radians per sample: 1000 Hz at 48000 gives about 0.1309.
    const double w = 2.0 * M_PI * frequency / rate;
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (std::size_t i = from; i < to; ++i)
    {
        const double s = std::sin(w * static_cast<double>(i)), c = std::cos(w * static_cast<double>(i));
        const double x = samples[i];
        // Sums for the normal equations of x ≈ a·sin + b·cos over the window.
        ss += s * s, sc += s * c, cc += c * c, xs += x * s, xc += x * c;
    }
    const double det = ss * cc - sc * sc;
    // Cramer's rule solves the 2 × 2 system; hypot(a, b) is the amplitude whatever the phase.
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    SineFit fit{std::hypot(a, b), 0.0};
    // A second pass finds the largest absolute gap between a sample and the fitted sine.
    for (std::size_t i = from; i < to; ++i)
    {
        const double sine =
            a * std::sin(w * static_cast<double>(i)) + b * std::cos(w * static_cast<double>(i));
        fit.worstDeviation = std::max(fit.worstDeviation, std::abs(samples[i] - sine));
    }
    return fit;
}

std::vector<float> sentRun(uint32_t count)
{
    std::vector<float> run(count);
    for (uint32_t k = 0; k < count; ++k)
        run[k] = sentSample(k);
    return run;
}

long findRun(const std::vector<float>& heard, std::size_t heardCount, const std::vector<float>& expected)
{
    // The window slides one sample at a time and the first match wins; a compare of raw bits means
    // -0 and +0 differ; an expected run longer than heardCount gives -1 without comparing.
    for (std::size_t at = 0; at + expected.size() <= heardCount; ++at)
        if (std::memcmp(&heard[at], expected.data(), expected.size() * sizeof(float)) == 0)
            return static_cast<long>(at);
    return -1;
}
} // namespace BusToolHarness

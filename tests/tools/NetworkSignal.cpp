/*
 * Provides the pieces the network tests use: a pseudo-random test signal, correlation search, a
 * monotonic clock, a forked sender process and an outside read-only view of a bus. RealTimeSender
 * forks a child that publishes one block per block period and talks to the parent over two pipes:
 * one byte back saying whether the bus opened, then a command byte that starts the signal,
 * answered with the first signal block's publish time as eight bytes. BusWatch maps a bus region
 * lazily and reads its counters. recordSignal strings these together: it starts record on B, waits
 * for B's heartbeat, starts the signal, and reads the file.
 */
#include "NetworkSignal.h"

#include "support/BusToolHarness.h"
#include "voicebus/Endpoint.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace NetworkSignal
{
float signalSample(uint32_t k)
{
    uint64_t x = k + 0x9e3779b97f4a7c15ull; // splitmix64
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
    // The top 24 bits of x over 2^24 lie in [0, 1); subtracting 0.5 gives [-0.5, 0.5).
    return static_cast<float>(static_cast<double>(x >> 40) / 16777216.0 - 0.5);
}

double correlationAt(const std::vector<float>& recorded, std::size_t at, const float* part,
                     std::size_t length)
{
    double product = 0, partEnergy = 0, recordedEnergy = 0;
    for (std::size_t i = 0; i < length; ++i)
    {
        product += double{recorded[at + i]} * part[i];
        partEnergy += double{part[i]} * part[i];
        recordedEnergy += double{recorded[at + i]} * recorded[at + i];
    }
    // The tiny constant keeps the division finite when either stretch is all zeros; the product is
    // then 0, so the result is 0.
    return product / std::sqrt(partEnergy * recordedEnergy + 1e-30);
}

Peak findStart(const std::vector<float>& recorded, const std::vector<float>& sent, std::size_t probeLength)
{
    Peak peak;
    if (recorded.size() < probeLength || sent.size() < probeLength)
        return peak;
    double probeEnergy = 0, windowEnergy = 0;
    for (std::size_t i = 0; i < probeLength; ++i)
        probeEnergy += double{sent[i]} * sent[i], windowEnergy += double{recorded[i]} * recorded[i];
    for (std::size_t lag = 0; lag + probeLength <= recorded.size(); ++lag)
    {
        if (lag > 0)
        {
            const double leaving = recorded[lag - 1], entering = recorded[lag + probeLength - 1];
            // The running energy is updated by the sample leaving and the one entering the window;
            // rounding can push it just below zero, and clamping keeps the square root from giving
            // NaN.
            windowEnergy = std::max(0.0, windowEnergy - leaving * leaving + entering * entering);
        }
        // Silent windows, such as the silence before the signal, are skipped rather than divided
        // by near zero.
        if (windowEnergy <= 1e-9)
            continue;
        double product = 0;
        for (std::size_t i = 0; i < probeLength; ++i)
            product += double{recorded[lag + i]} * sent[i];
        const double score = product / std::sqrt(windowEnergy * probeEnergy);
        // Strict comparison keeps the earliest lag on ties, and since the peak starts at 0, a
        // negative correlation never becomes the peak.
        if (score > peak.correlation)
            peak.correlation = score, peak.offset = lag;
    }
    return peak;
}

int64_t nowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

//==============================================================================
RealTimeSender::RealTimeSender(const Machine& machine, const std::vector<float>& signal, bool realtime)
{
    int commands[2];
    int replies[2];
    // On failure there is no child, pid stays -1 and opened stays false.
    if (::pipe(commands) != 0 || ::pipe(replies) != 0)
        return;
    pid = ::fork();
    if (pid == 0)
    {
        ::close(commands[1]);
        ::close(replies[0]);
        // publish never returns, so the child never runs the parent's lines below.
        publish(machine, signal, realtime, commands[0], replies[1]);
    }
    ::close(commands[0]);
    ::close(replies[1]);
    commandPipe = commands[1];
    replyPipe = replies[0];
    char reply = 0;
    // Blocks until the child reports; if fork failed or the child died first, the read sees end of
    // file and opened stays false.
    opened = ::read(replyPipe, &reply, 1) == 1 && reply == 1;
}

RealTimeSender::~RealTimeSender()
{
    // SIGKILL because the child loops forever; waitpid reaps it.
    if (pid > 0)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(commandPipe);
    ::close(replyPipe);
}

int64_t RealTimeSender::startSignal()
{
    int64_t published = -1;
    // Blocks until the child has published the first signal block and written its time.
    if (::write(commandPipe, "s", 1) != 1 ||
        ::read(replyPipe, &published, sizeof published) != sizeof published)
        return -1;
    return published;
}

void RealTimeSender::publish(const Machine& machine, const std::vector<float>& signal, bool realtime,
                             int commands, int replies)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (realtime)
    {
        sched_param priority{};
        priority.sched_priority = 30;
        ::sched_setscheduler(0, SCHED_FIFO, &priority);
    }
    VoiceBus::Endpoint endpoint;
    endpoint.senderId = 0x5e4d5e4d5e4d5e4dull | 1u;
    if (machine.enter())
        endpoint.open(busA);
    const char opened = endpoint.region != nullptr ? 1 : 0;
    [[maybe_unused]] auto written = ::write(replies, &opened, 1);

    std::vector<float> block(blockSize);
    const int64_t start = nowNs();
    int64_t signalAt = -1; // position in the signal of the next block; -1 before it starts
    // Deadlines are absolute from start, so a late wakeup does not shift later blocks. At 256
    // samples and 48 kHz, block 3 is due 16 ms after start.
    for (int64_t blocks = 1;; ++blocks)
    {
        // Block b is due once its samples have passed: b whole blocks after the start.
        const int64_t due =
            start + static_cast<int64_t>(static_cast<double>(blocks * blockSize) * 1.0e9 / rate);
        const timespec at{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        pollfd command{commands, POLLIN, 0};
        // A zero timeout means the check never delays a block; once the signal has started, the
        // pipe is no longer read.
        if (signalAt < 0 && ::poll(&command, 1, 0) == 1)
        {
            char go = 0;
            // A failed read, as when the parent has closed the pipe, ends the child.
            if (::read(commands, &go, 1) != 1)
                ::_exit(0);
            signalAt = 0;
        }
        for (uint32_t i = 0; i < blockSize; ++i)
        {
            const int64_t k = signalAt + i;
            // Past the end the block is filled with silence: with 72000 samples, the block at
            // 71936 carries 64 signal samples and 192 zeros.
            block[i] = signalAt >= 0 && k < static_cast<int64_t>(signal.size())
                           ? signal[static_cast<std::size_t>(k)]
                           : 0.0f;
        }
        endpoint.publish(block.data(), static_cast<int>(blockSize), rate);
        // Only the first signal block's time is sent, taken after it was published.
        if (signalAt == 0)
        {
            const int64_t published = nowNs();
            written = ::write(replies, &published, sizeof published);
        }
        if (signalAt >= 0)
            signalAt += blockSize;
    }
}

//==============================================================================
BusWatch::BusWatch(const Machine& machine, int bus)
    : path(machine.pathInside("/dev/shm" + VoiceBus::objectName(bus)))
{
}

BusWatch::~BusWatch()
{
    if (region != nullptr)
        ::munmap(region, VoiceBus::regionSize);
}

uint64_t BusWatch::blocks()
{
    return mapped() ? VoiceBus::shared(region->blockCounter).load() : 0;
}

uint64_t BusWatch::heartbeat()
{
    return mapped() ? VoiceBus::shared(region->receiverHeartbeat).load() : 0;
}

// Retries the mapping on each call until it succeeds, and checks the magic every time, so a region
// of another layout reads as unmapped.
bool BusWatch::mapped()
{
    if (region == nullptr)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat file
        {
        };
        // The size check keeps reads of the whole region within the file.
        if (fd >= 0 && ::fstat(fd, &file) == 0 && file.st_size >= static_cast<off_t>(VoiceBus::regionSize))
        {
            void* mapping = ::mmap(nullptr, VoiceBus::regionSize, PROT_READ, MAP_SHARED, fd, 0);
            if (mapping != MAP_FAILED)
                region = static_cast<VoiceBus::Region*>(mapping);
        }
        if (fd >= 0)
            ::close(fd);
    }
    return region != nullptr && VoiceBus::shared(region->magic).load() == VoiceBus::layoutMagic;
}

bool heartbeatMovesOn(BusWatch& bus, int times)
{
    for (int i = 0; i < times; ++i)
        if (!BusToolHarness::waitUntil([&, last = bus.heartbeat()] { return bus.heartbeat() != last; }))
            return false;
    return true;
}

std::vector<std::string> tool(const std::vector<std::string>& args)
{
    std::vector<std::string> words{TONQUILL_BUS_TOOL, "--prefix", VoiceBus::namePrefix()};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

Reception recordSignal(const Machine& b, BusWatch& busOnB, RealTimeSender& sender, const std::string& wav)
{
    Reception reception;
    const auto heartbeatBefore = busOnB.heartbeat();
    MachineProcess record(&b, tool({"record", "A", wav, "--seconds", "3"}));
    // Waits for the heartbeat to change or record to exit, then treats an exit as failure.
    if (!BusToolHarness::waitUntil([&]
                                   { return busOnB.heartbeat() != heartbeatBefore || !record.running(); }) ||
        !record.running())
    {
        reception.problem = "record did not attach:\n" + record.log();
        return reception;
    }
    reception.recordingStart = nowNs();
    if (!heartbeatMovesOn(busOnB, 30))
    {
        reception.problem = "record stopped reading:\n" + record.log();
        return reception;
    }
    reception.signalStart = sender.startSignal();
    // A value of 0 or less, including -1, means the start was not confirmed.
    if (reception.signalStart <= 0)
    {
        reception.problem = "the sender did not start its signal";
        return reception;
    }
    if (record.finish() != 0)
    {
        reception.problem = "record failed:\n" + record.log();
        return reception;
    }
    reception.recording = BusToolHarness::readWav(wav, reception.problem);
    return reception;
}
} // namespace NetworkSignal

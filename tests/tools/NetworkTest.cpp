// A bus carried from one machine to another over a network engine, as the README describes it, with
// the two machines played by namespaces (TwoMachines.h): a sender publishes a known signal in real
// time on machine A's bus A, jack-out A plays it into A's JACK server, NetJACK2 carries it to machine
// B's server, jack-in A publishes it on B's bus A and record A writes it to a file. The file is
// cross-correlated with the signal: where it sits gives the latency from bus to bus, and the samples
// beside it show what the network lost or changed.

#include "NetworkSignal.h"
#include "TwoMachines.h"
#include "support/BusToolHarness.h"
#include "voicebus/Endpoint.h"
#include "voicebus/Region.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

using namespace BusToolHarness;
using namespace NetworkSignal;

namespace
{

//==============================================================================
/** How the signal came out in a recording. */
struct Arrival
{
    std::size_t offset = 0;  // where the signal starts in the recording: the cross-correlation's peak
    double peak = 0;         // the normalised cross-correlation there, over the first samples
    std::size_t exact = 0;   // samples of the signal found in the recording bit for bit, in their place
    std::size_t gaps = 0;    // runs of samples that were not
    std::size_t periods = 0; // the signal's periods of 256 samples
    std::size_t heard = 0;   // of them, those found near their place in the recording, if not bit for bit
};

constexpr std::size_t periodLength = 256;

/** Finds `sent` in `recorded` by cross-correlating with its first samples, then looks for each sample
    of `sent` in the recording: found bit for bit between the recorded neighbours it was sent between,
    it came through; otherwise it was lost or changed on the way. */
Arrival findSignal(const std::vector<float>& recorded, const std::vector<float>& sent)
{
    constexpr std::size_t probeLength = 2048;
    Arrival arrival;
    if (recorded.size() < probeLength || sent.size() < probeLength)
        return arrival;
    const auto start = findStart(recorded, sent, probeLength);
    arrival.offset = start.offset;
    arrival.peak = start.correlation;

    const auto bits = [](float value)
    {
        uint32_t word = 0;
        std::memcpy(&word, &value, sizeof word);
        return word;
    };
    std::unordered_multimap<uint32_t, std::size_t> positions; // of each recorded value; some come twice
    for (std::size_t i = 1; i + 1 < recorded.size(); ++i)
        positions.emplace(bits(recorded[i]), i);
    bool inGap = false;
    for (std::size_t k = 0; k < sent.size(); ++k)
    {
        bool cameThrough = false;
        const auto [from, to] = positions.equal_range(bits(sent[k]));
        for (auto found = from; found != to && !cameThrough; ++found)
        {
            const auto at = found->second;
            cameThrough = k == 0 || bits(recorded[at - 1]) == bits(sent[k - 1]) || k + 1 == sent.size() ||
                          bits(recorded[at + 1]) == bits(sent[k + 1]);
        }
        arrival.exact += cameThrough ? 1 : 0;
        arrival.gaps += !cameThrough && !inGap ? 1 : 0;
        inGap = !cameThrough;
    }

    // Each period is looked for near where the one before it was heard: a period dropped on the way
    // (jack-out drops what piled up in an xrun) moves the rest of the signal, which is then still heard.
    constexpr std::size_t reach = 6 * periodLength;
    std::size_t place = arrival.offset;
    for (std::size_t k = 0; k + periodLength <= sent.size(); k += periodLength, place += periodLength)
    {
        ++arrival.periods;
        double best = 0;
        std::size_t bestAt = place;
        for (std::size_t at = place > reach ? place - reach : 0;
             at <= place + reach && at + periodLength <= recorded.size(); ++at)
        {
            const double correlation = correlationAt(recorded, at, &sent[k], periodLength);
            if (correlation > best)
                std::tie(best, bestAt) = std::pair{correlation, at};
        }
        if (best > 0.8)
        {
            ++arrival.heard;
            place = bestAt;
        }
    }
    return arrival;
}
} // namespace

TEST(Network, NetJack2CarriesBusAFromMachineAToMachineB)
{
    for (const char* program : {"jackd", "jack_load", "jack_lsp"})
        if (!onPath(program))
            GTEST_SKIP() << program << " is not installed (Debian's jackd2 brings it)";
    TwoMachines machines;
    if (!machines.problem.empty())
        GTEST_SKIP() << "cannot make two machines of namespaces here: " << machines.problem;
    const Machine& a = machines.a;
    const Machine& b = machines.b;
    // On a busy machine a server's cycle now and then comes late, and NetJACK2 drops a cycle that comes
    // too late: the servers and the sender run on SCHED_FIFO where this process may use it.
    const bool realtime = realtimeAllowed();
    const std::vector<std::string> scheduling =
        realtime ? std::vector<std::string>{"-R", "-P", "40"} : std::vector<std::string>{"--no-realtime"};
    const auto jackd = [&](std::vector<std::string> driver)
    {
        std::vector<std::string> words{"jackd"};
        words.insert(words.end(), scheduling.begin(), scheduling.end());
        words.insert(words.end(), driver.begin(), driver.end());
        return words;
    };

    // Machine A: a JACK server that offers itself to NetJACK2 slaves at A's own address. (netmanager
    // listens on a multicast group by default, which the slave then calls; given the master's
    // address instead, no packet leaves for anywhere but the other machine.)
    MachineProcess master(&a, jackd({"-d", "dummy", "-r", "48000", "-p", "256"}));
    ASSERT_TRUE(waitUntil([&] { return hasPort(a, "system:playback_1") || !master.running(); }));
    ASSERT_TRUE(master.running()) << master.log();
    const auto netmanager =
        runOn(&a, {"jack_load", "-i", std::string("-a ") + TwoMachines::addressA, "netmanager"});
    ASSERT_EQ(0, netmanager.exitCode) << netmanager.output;

    // Machine B: a JACK server driven by A's, one channel each way. Its capture port carries what
    // reaches the master's port to it.
    MachineProcess slave(
        &b, jackd({"-d", "net", "-a", TwoMachines::addressA, "-n", "machineB", "-C", "1", "-P", "1"}));
    ASSERT_TRUE(waitUntil([&] { return hasPort(a, "machineB:to_slave_1") || !slave.running(); }))
        << master.log() << slave.log();
    ASSERT_TRUE(waitUntil([&] { return hasPort(b, "system:capture_1") || !slave.running(); }));
    ASSERT_TRUE(slave.running()) << slave.log();

    constexpr uint32_t signalLength = 72000; // 1.5 s
    std::vector<float> signal(signalLength);
    for (uint32_t k = 0; k < signalLength; ++k)
        signal[k] = signalSample(k);
    RealTimeSender sender(a, signal, realtime);
    ASSERT_TRUE(sender.opened);
    BusWatch busOnA(a, busA), busOnB(b, busA);
    MachineProcess jackOut(&a, tool({"jack-out", "A", "--connect", "machineB:to_slave_1"}));
    ASSERT_TRUE(waitUntil([&, last = busOnA.heartbeat()]
                          { return busOnA.heartbeat() != last || !jackOut.running(); }));
    ASSERT_TRUE(jackOut.running()) << jackOut.log();
    MachineProcess jackIn(&b, tool({"jack-in", "A", "--connect", "system:capture_1"}));
    ASSERT_TRUE(waitUntil([&] { return busOnB.blocks() > 0 || !jackIn.running(); }));
    ASSERT_TRUE(jackIn.running()) << jackIn.log();

    const auto reception = recordSignal(b, busOnB, sender, b.folder + "/arrived.wav");
    ASSERT_TRUE(reception.recording) << reception.problem;
    ASSERT_TRUE(jackOut.running() && jackIn.running()) << jackOut.log() << jackIn.log();
    const auto& recording = reception.recording;
    const int64_t recordingStart = reception.recordingStart, signalStart = reception.signalStart;
    EXPECT_EQ(48000u, recording->sampleRate);
    const auto arrival = findSignal(recording->samples, signal);

    // From the first block's publishing on A to its publishing on B, give or take a JACK period.
    const double latencyMs = (static_cast<double>(recordingStart - signalStart) * 1e-9 +
                              static_cast<double>(arrival.offset) / rate) *
                             1e3;
    std::printf(
        "NetJACK2 (%s), bus A on machine A to bus A on machine B: latency %.1f ms (the signal at sample "
        "%zu of the recording, correlation %.4f); of %u samples %zu came bit for bit, %zu did not, in %zu "
        "runs; %zu of %zu periods heard\n",
        realtime ? "real-time" : "no real-time", latencyMs, arrival.offset, arrival.peak, signalLength,
        arrival.exact, signalLength - arrival.exact, arrival.gaps, arrival.heard, arrival.periods);
    EXPECT_GT(arrival.peak, 0.9) << "the signal did not arrive";
    EXPECT_GT(latencyMs, 0.0);
    // jack-out follows a sender on another clock (this sender's) with its resampler once the distance
    // has moved, so it passes the voice bit for bit only while the machine keeps up: what must hold is
    // that next to nothing is lost. A dropped NetJACK2 cycle costs a period: on a loaded machine with
    // two cores, up to five of the 281 went.
    EXPECT_GE(arrival.heard, arrival.periods - arrival.periods / 20)
        << jackOut.log() << jackIn.log() << master.log() << slave.log();
}

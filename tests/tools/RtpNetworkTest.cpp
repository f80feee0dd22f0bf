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
// correction that has stayed close to 1 for a while with its buffer at its target (Rtp::settled), and
// the recording is read period by period, following whatever drift is left.

#include "MachinePipeWire.h"
#include "NetworkSignal.h"
#include "TwoMachines.h"
#include "support/BusToolHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unistd.h>
#include <vector>

using namespace BusToolHarness;
using namespace NetworkSignal;
using namespace Rtp;

namespace
{
// What B's source keeps buffered against the network's jitter: the bulk of the latency.
constexpr int receiverLatencyMs = 100;
// One period of the graph in each packet: the sink sends what each cycle brings at once, so B's
// buffer does not swing by a packet and a half from one cycle to the next, which its loop, clamping
// the error, would read as being off its target.
constexpr int packetSamples = 256;

// On a loaded machine the source's loop may wander for minutes: after a minute of it the signal is
// sent anyway, as a user would have to, and the drift it meets is measured and reported, not held
// against the transport.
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
    MachinePipeWire pipewireA(a, sinkModule(packetSamples));
    if (!pipewireA.running() && pipewireA.moduleMissing())
        GTEST_SKIP() << "PipeWire's RTP modules are not installed:\n" << pipewireA.log();
    ASSERT_TRUE(pipewireA.running()) << pipewireA.log();
    ASSERT_TRUE(waitUntil([&] { return pipewireA.hasPort("-i", sinkPort) || !pipewireA.running(); }))
        << runOn(&a, pipewireA.client({"pw-link", "-i"})).output << pipewireA.log();
    ASSERT_TRUE(pipewireA.running()) << pipewireA.log();

    // Machine B: nothing but the SAP listener to begin with; the source appears with the first
    // announcement it hears.
    MachinePipeWire pipewireB(b, sourceModule(receiverLatencyMs), sourceLogLevels);
    ASSERT_TRUE(pipewireB.running()) << pipewireB.log();

    constexpr uint32_t signalLength = 72000; // 1.5 s
    const auto sent = bandLimitedNoise(signalLength);
    RealTimeSender sender(a, sent, realtime);
    ASSERT_TRUE(sender.opened);
    BusWatch busOnA(a, busA), busOnB(b, busA);
    MachineProcess jackOut(&a, pipewireA.jackClient(tool({"jack-out", "A", "--connect", sinkPort})));
    ASSERT_TRUE(waitUntil([&, last = busOnA.heartbeat()]
                          { return busOnA.heartbeat() != last || !jackOut.running(); }));
    ASSERT_TRUE(jackOut.running()) << jackOut.log() << pipewireA.log();

    ASSERT_TRUE(waitUntil([&] { return pipewireB.hasPort("-o", sourcePort) || !pipewireB.running(); }))
        << "no SAP announcement made a source on B:\n"
        << pipewireA.log() << pipewireB.log();
    ASSERT_TRUE(pipewireB.running()) << pipewireB.log();
    MachineProcess jackIn(&b, pipewireB.jackClient(tool({"jack-in", "A", "--connect", sourcePort})));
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
            return settled(loop) ||
                   (!loop.empty() && loop.back().seconds - loop.front().seconds >= settlingGivenSeconds) ||
                   !pipewireB.running();
        }))
        << "B's source logged no correction:\n"
        << pipewireB.log();
    ASSERT_TRUE(pipewireB.running()) << pipewireB.log();
    const bool loopSettled = settled(loop);
    const double settledAt = loop.back().seconds;
    const double settlingSeconds = settledAt - loop.front().seconds;
    if (!loopSettled)
        std::printf(
            "B's source did not keep its correction within %.0f ppm of 1 and its buffer at its target "
            "for %.0f s in %.0f s; once a second:%s\n",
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
        arrival.slips, arrival.worstError, -noiseDb, loopSettled ? "settled" : "had not settled",
        settledBand * 1e6, settlingSeconds, correctionDuring * 1e6);
    EXPECT_GT(latencyMs, 0.0);
    // What was lost is held against the transport only while B's receiver kept its buffer where it
    // aims: a loop that wanders by hundreds of ppm (PipeWire's own, in some runs even on an idle
    // machine) runs the buffer dry or over and drops what arrived, whatever jack-out and jack-in do.
    const bool receiverHeld = loopSettled && correctionDuring <= 4.0 * settledBand;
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

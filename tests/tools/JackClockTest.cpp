// jack-out against senders whose clocks are not the JACK server's, on a real server of the test's own
// (jackd's dummy backend, which keeps the monotonic clock's pace to a few ppm): one run of 90 s, six
// senders on six buses at once, each a sound card of its own paced by the monotonic clock, and a
// seventh that publishes one block per cycle from a JACK callback, as a DAW on the same server does.
// A listening client in this process records what each jack-out plays.

#include "JackOutStatus.h"
#include "support/BusToolHarness.h"
#include "support/JackTestServer.h"
#include "support/TestEnvironment.h"
#include "tools/cli/ExitCodes.h"
#include "voicebus/Endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <jack/jack.h>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Tool = ::TonquillBus::cli; // tonquill-bus's exit codes

using namespace BusToolHarness;

namespace
{
constexpr double serverRate = 48000.0;
constexpr double toneHz = 1000.0;
constexpr uint32_t senderBlock = 512;
// A sender 100 ppm off moves the distance by 4.8 samples a second: it takes up to 40 s to move by
// the millisecond and half a period that tell another clock from the server's own.
constexpr double settleSeconds = 50.0;
constexpr double measuredSeconds = 40.0;
// The senders on other clocks are threads of this test, paced by the monotonic clock. On a shared
// machine busy with other work their blocks, and the
// server's own periods, now and then come several milliseconds late, all senders at once, even on
// real-time scheduling (which the server, its clients, jack-out's arrival watch and the pacing thread
// use where the test may: as root, as in CI). The default distance leaves one period (5.3 ms) for
// that, which a DAW's audio thread on its own sound card keeps and this test's senders do not always:
// they are played 40 ms behind. The default itself is held against a simulated sender in
// PlayerTest.cpp, exactly, and here by the sender on the server's own clock (bus G).
constexpr int pacedLatencyMs = 40;
constexpr double periodMs = 256.0 / serverRate * 1000.0;

struct Voice
{
    int bus;
    double rate;
    double ppm; // the sender's clock against the server's
};

// Today's fixed-distance player would have played a gap after 21 s at -1000 ppm and skipped after
// 64 s at +1000 ppm; at +-100 ppm it would take 3.5 and 10.7 minutes, so there the test shows the
// distance held where a fixed one wanders by 14 ms over the run.
constexpr std::array<Voice, 6> pacedVoices{{
    {0, 48000.0, -1000.0},
    {1, 48000.0, -100.0},
    {2, 48000.0, 0.0},
    {3, 48000.0, 100.0},
    {4, 48000.0, 1000.0},
    {5, 44100.0, 0.0},
}};
constexpr int sharedClockBus = 6;
constexpr std::size_t ports = pacedVoices.size() + 1;

/** A JACK client in this process: records what its inputs hear during the measured part, and
    publishes on the shared-clock bus from its process callback, one block per period. */
class Listener
{
public:
    Listener() : recorded(ports)
    {
        jack_status_t status{};
        client = jack_client_open("ears", JackNoStartServer, &status);
        if (client == nullptr)
            return;
        for (std::size_t i = 0; i < ports; ++i)
        {
            inputs[i] = jack_port_register(client, ("in_" + std::to_string(i)).c_str(),
                                           JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            recorded[i].resize(static_cast<std::size_t>(measuredSeconds * serverRate));
        }
        sharedClock.senderId = 0x5151;
        sharedClock.open(sharedClockBus);

        jack_set_process_callback(client, process, this);
        jack_set_xrun_callback(client, countXrun, this);
        jack_activate(client);
    }

    ~Listener()
    {
        if (client != nullptr)
        {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }

    /** Frames of the server's clock played so far. JACK estimates the frame clock between periods,
        and a server held up corrects its estimate, now and then to just before what it said a
        moment ago: counted here as no time passing, never as a wrap of the 32-bit count. */
    double frames()
    {
        const auto now = static_cast<int32_t>(jack_frame_time(client) - start);
        const double seen = static_cast<double>(std::max(now, 0));
        double before = latest.load();
        while (seen > before && !latest.compare_exchange_weak(before, seen))
        {
        }
        return std::max(seen, before);
    }

    /** Whether every input has a jack-out connected to it. */
    bool allConnected() const
    {
        return std::all_of(inputs.begin(), inputs.end(),
                           [](jack_port_t* in) { return jack_port_connected(in) > 0; });
    }

    jack_client_t* client = nullptr;
    std::atomic<bool> recording{false};
    // The shared-clock sender starts once every jack-out is connected, as a DAW's transport starts once
    // its routing is made: the distance is then the one of the graph as it stays, one block and two
    // periods. (Connecting re-sorts the graph, which may step the distance by a period: PlayerTest.cpp
    // holds jack-out to bit for bit through that.)
    std::atomic<bool> sharing{false};
    std::atomic<std::size_t> recordedCount{0};
    std::vector<std::vector<float>> recorded;
    uint32_t start = 0;
    // Where in the recording the server reported missing periods (an xrun): the first ones only.
    std::array<std::atomic<std::size_t>, 64> xrunsAt{};
    std::atomic<std::size_t> xrunsWhileRecording{0};

    /** Whether recorded sample `n` lies where an xrun may have broken what was played: the server
        lost time, and what a sender on another clock published meanwhile is dropped, once the sender's
        line, anchored anew, tells it (up to 3.5 s after the xrun on a slow machine). */
    bool nearXrun(std::size_t n) const
    {
        const auto seen = std::min(xrunsWhileRecording.load(), xrunsAt.size());
        for (std::size_t k = 0; k < seen; ++k)
        {
            const std::size_t at = xrunsAt[k].load();
            if (n + static_cast<std::size_t>(0.1 * serverRate) >= at &&
                n < at + static_cast<std::size_t>(4.0 * serverRate))
                return true;
        }
        return false;
    }

private:
    std::atomic<double> latest{0.0}; // read by the pacing thread and the test's own

    static int countXrun(void* arg)
    {
        auto& self = *static_cast<Listener*>(arg);
        if (!self.recording.load())
            return 0;
        const auto k = self.xrunsWhileRecording.fetch_add(1);
        if (k < self.xrunsAt.size())
            self.xrunsAt[k].store(self.recordedCount.load());
        return 0;
    }

    static int process(jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<Listener*>(arg);
        if (self.sharing.load(std::memory_order_relaxed))
        {
            float block[4096];
            for (jack_nframes_t i = 0; i < frames && i < 4096; ++i)
                block[i] = sentSample(self.sharedSent++);
            self.sharedClock.publish(block, static_cast<int>(std::min<jack_nframes_t>(frames, 4096)),
                                     serverRate);
        }

        if (!self.recording.load(std::memory_order_relaxed))
            return 0;
        const auto have = self.recordedCount.load(std::memory_order_relaxed);
        const auto room = std::min<std::size_t>(frames, self.recorded[0].size() - have);
        for (std::size_t i = 0; i < ports; ++i)
            std::memcpy(self.recorded[i].data() + have, jack_port_get_buffer(self.inputs[i], frames),
                        room * sizeof(float));
        self.recordedCount.store(have + room, std::memory_order_release);
        return 0;
    }

    std::array<jack_port_t*, ports> inputs{};
    VoiceBus::Endpoint sharedClock;
    uint32_t sharedSent = 0;
};

/** Senders on their own clocks, as DAWs on other sound cards: a thread that publishes a 1 kHz sine
    in blocks of 512 on each bus whenever that sender's clock, running `ppm` off the monotonic clock,
    has finished a block. (Not off JACK's frame clock: its estimate between periods swings by
    milliseconds for seconds after the server was held up, and stays tens of ppm off for longer,
    which no sound card does.) Real-time scheduled where the test may (as root), above the server
    and its clients as a sound card's driver is, so that a loaded machine delays its blocks as
    little as it would a DAW's. */
class PacedSenders
{
public:
    PacedSenders()
    {
        for (std::size_t i = 0; i < pacedVoices.size(); ++i)
        {
            endpoints[i].senderId = 0x7001 + 2 * i;
            endpoints[i].open(pacedVoices[i].bus);
        }
        thread = std::thread([this] { run(); });
        sched_param priority{};
        priority.sched_priority = 60; // the server runs at 40, its clients just below
        ::pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &priority);
    }

    ~PacedSenders()
    {
        stop = true;
        thread.join();
    }

private:
    void run()
    {
        std::vector<float> block(senderBlock);
        std::array<uint64_t, pacedVoices.size()> sent{};
        const auto start = std::chrono::steady_clock::now();
        while (!stop)
        {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            for (std::size_t i = 0; i < pacedVoices.size(); ++i)
            {
                const auto& voice = pacedVoices[i];
                const double due = seconds * (1.0 + voice.ppm * 1.0e-6) * voice.rate;
                while (static_cast<double>(sent[i] + senderBlock) <= due)
                {
                    for (uint32_t k = 0; k < senderBlock; ++k)
                        block[k] =
                            static_cast<float>(0.5 * std::sin(2.0 * M_PI * toneHz *
                                                              static_cast<double>(sent[i] + k) / voice.rate));
                    endpoints[i].publish(block.data(), static_cast<int>(senderBlock), voice.rate);
                    sent[i] += senderBlock;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    std::array<VoiceBus::Endpoint, pacedVoices.size()> endpoints;
    std::atomic<bool> stop{false};
    std::thread thread;
};

/** The worst departure of `x` from a sine of angular frequency w per sample, away from the server's
    xruns: a sine obeys x[n+1] + x[n-1] = 2 cos(w) x[n]; a skipped or repeated sample, a gap or a
    click breaks that by hundredths, resampling noise and the loop's corrections by millionths. */
double worstResidual(const std::vector<float>& x, std::size_t count, double w, const Listener& listener)
{
    double worst = 0.0;
    for (std::size_t n = 1; n + 1 < count; ++n)
        if (!listener.nearXrun(n))
            worst = std::max(worst,
                             std::abs(static_cast<double>(x[n + 1]) + x[n - 1] - 2.0 * std::cos(w) * x[n]));
    return worst;
}

double rms(const std::vector<float>& x, std::size_t count)
{
    double sum = 0.0;
    for (std::size_t n = 0; n < count; ++n)
        sum += static_cast<double>(x[n]) * x[n];
    return std::sqrt(sum / static_cast<double>(count));
}
} // namespace

TEST(JackClock, JackOutFollowsSendersOnOtherClocksAndPassesTheServersOwnBitForBit)
{
    clearBuses();
    JackServer server(JackServer::Scheduling::realtimeWhereAllowed);
    ASSERT_TRUE(server.running()) << "jackd did not start:\n" << server.log();
    if (!server.realtime())
        std::printf("no real-time scheduling allowed here: the server and its clients run without it\n");
    Listener listener;
    ASSERT_NE(nullptr, listener.client);
    listener.start = jack_frame_time(listener.client);
    PacedSenders senders;

    std::vector<std::unique_ptr<ToolProcess>> tools;
    for (std::size_t i = 0; i < ports; ++i)
    {
        const int bus = i < pacedVoices.size() ? pacedVoices[i].bus : sharedClockBus;
        std::vector<std::string> args{"jack-out", std::string(1, VoiceBus::busLetter(bus)), "--connect",
                                      "ears:in_" + std::to_string(i)};
        if (i < pacedVoices.size())
            args.insert(args.end(), {"--latency", std::to_string(pacedLatencyMs)});
        tools.push_back(std::make_unique<ToolProcess>(args));
    }

    ASSERT_TRUE(waitUntil([&] { return listener.allConnected(); }));
    listener.sharing = true;
    ASSERT_TRUE(waitUntil([&] { return listener.frames() >= settleSeconds * serverRate; }));
    std::vector<StatusLine> settled;
    for (const auto& tool : tools)
    {
        const auto lines = statusLines(tool->outputSoFar());
        settled.push_back(lines.empty() ? StatusLine{} : lines.back());
    }
    std::vector<std::size_t> linesAtSettle;
    for (const auto& tool : tools)
        linesAtSettle.push_back(statusLines(tool->outputSoFar()).size());
    listener.recording = true;
    ASSERT_TRUE(waitUntil(
        [&]
        { return listener.recordedCount.load(std::memory_order_acquire) >= listener.recorded[0].size(); }));

    for (std::size_t i = 0; i < ports; ++i)
    {
        const bool paced = i < pacedVoices.size();
        SCOPED_TRACE(paced ? std::to_string(pacedVoices[i].rate) + " Hz, " +
                                 std::to_string(pacedVoices[i].ppm) + " ppm"
                           : std::string("the server's own clock"));
        // The distance is reported on the port, so that a DAW recording it can line the voice up.
        const auto name = std::string("tonquill-out-") +
                          VoiceBus::busLetter(paced ? pacedVoices[i].bus : sharedClockBus) + ":out";
        jack_latency_range_t reported{};
        if (auto* port = jack_port_by_name(listener.client, name.c_str()))
            jack_port_get_latency_range(port, JackCaptureLatency, &reported);
        EXPECT_EQ(reported.min, reported.max) << name;

        tools[i]->signal(SIGINT);
        const auto result = tools[i]->finish();
        EXPECT_EQ(Tool::success, result.exitCode) << result.err;
        const auto lines = statusLines(result.out);
        ASSERT_GT(lines.size(), linesAtSettle[i]) << result.out;
        const auto& last = lines.back();

        // What the port reports is the distance played, as the status line shows it, to the half
        // millisecond by which the port follows it.
        EXPECT_NEAR(last.latencyMs, reported.min / (serverRate / 1000.0), 0.6) << name;

        // No gap and nothing lost once settled; nothing skipped unless the server lost time, when
        // what a sender on another clock published meanwhile is dropped.
        const std::size_t xruns = listener.xrunsWhileRecording.load();
        EXPECT_EQ(settled[i].underruns, last.underruns) << result.out;
        if (xruns == 0)
        {
            EXPECT_EQ(settled[i].skipped, last.skipped) << result.out;
        }
        EXPECT_EQ(0u, last.lost);

        double lowest = 1.0e9, highest = 0.0;
        std::vector<double> latencies, drifts;
        // The distance is judged over the second half of what was measured: a sender handed to the
        // resampler late (a slow drift shows late) is walked back to the distance set at under a
        // cent of pitch, 0.5 ms a second, which takes up to 20 s from a block and a period off.
        const std::size_t judgedFrom = linesAtSettle[i] + (lines.size() - linesAtSettle[i]) / 2;
        for (std::size_t l = judgedFrom; l < lines.size(); ++l)
        {
            lowest = std::min(lowest, lines[l].latencyMs);
            highest = std::max(highest, lines[l].latencyMs);
            latencies.push_back(lines[l].latencyMs);
            drifts.push_back(lines[l].driftPpm);
        }
        const auto& heard = listener.recorded[i];
        const std::size_t count = listener.recordedCount.load();
        if (paced)
        {
            const auto& voice = pacedVoices[i];
            // Held within a few milliseconds of the latency set, with the resampler's look-ahead: half
            // a block at the sender's rate and half a period, as the simulated test holds. Around an
            // xrun the distance shows what piled up until it is dropped: within a block and a period.
            const double target = pacedLatencyMs + 1000.0 * 32.0 / voice.rate;
            const double blockMs = 1000.0 * senderBlock / voice.rate;
            const double heldWithinMs = blockMs / 2.0 + periodMs / 2.0;
            const double xrunWithinMs = blockMs + periodMs;
            // Resampled, the loop holds it there as a rule; bit for bit, nothing steers it, and a re-sorted
            // graph may have stepped it by a period. Where the server missed periods, what piled up is
            // told on the sender's line anchored anew, and under AddressSanitizer on a loaded machine
            // that has dropped up to 8.6 ms too much, which the loop then walks back at 0.5 ms a second
            // (one CI rehearsal in about twenty runs): there the rule holds within twice as much.
            if (!last.bitForBit)
            {
                EXPECT_NEAR(target, median(latencies), (xruns == 0 ? heldWithinMs : xrunWithinMs) / 2.0)
                    << result.out;
            }
            EXPECT_GT(lowest, target - (xruns == 0 ? heldWithinMs : xrunWithinMs)) << result.out;
            EXPECT_LT(highest, target + (xruns == 0 ? heldWithinMs : xrunWithinMs)) << result.out;
            // The drift shown, as a rule: a reading now and then is off while the line takes up an
            // xrun.
            const double driftShown = median(drifts);
            if (voice.ppm != 0.0 || voice.rate != serverRate)
            {
                EXPECT_FALSE(last.bitForBit) << "a sender on another clock was not followed";
                EXPECT_NEAR(voice.ppm, driftShown, 50.0) << result.out;
            }
            const double w = 2.0 * M_PI * toneHz * (1.0 + voice.ppm * 1.0e-6) / serverRate;
            const double residual = worstResidual(heard, count, w, listener);
            EXPECT_LT(residual, 1.0e-3) << "not a continuous sine";
            EXPECT_NEAR(0.5 / std::sqrt(2.0), rms(heard, count), 0.01);
            std::printf("%5.0f Hz %+6.0f ppm: shown %+7.1f ppm as a rule, latency %.1f to %.1f ms, underruns "
                        "%llu, skipped %llu, worst residual %.2g (%zu xruns)\n",
                        voice.rate, voice.ppm, driftShown, lowest, highest,
                        static_cast<unsigned long long>(last.underruns - settled[i].underruns),
                        static_cast<unsigned long long>(last.skipped - settled[i].skipped), residual, xruns);
        }
        else
        {
            EXPECT_TRUE(last.bitForBit) << result.out;
            EXPECT_LE(highest, 768.0 / serverRate * 1000.0 + 0.1)
                << "at most one block of 256 and two periods";
            // The samples published from the callback, bit for bit, all through the measured part.
            uint64_t k = 0;
            const auto sameAt = [&](std::size_t n, uint64_t at)
            {
                const float sent = sentSample(static_cast<uint32_t>(at));
                return std::memcmp(&heard[n], &sent, sizeof sent) == 0;
            };
            const uint64_t searched = 100 * 48000; // samples: longer than the whole run
            while (k < searched && !(sameAt(0, k) && sameAt(1, k + 1) && sameAt(2, k + 2)))
                ++k;
            bool same = k < searched;
            for (std::size_t n = 0; n < count && same; ++n)
                same = sameAt(n, k + n);
            EXPECT_TRUE(same) << "not the published samples, bit for bit";
            std::printf("server's clock: bit for bit, latency %.1f to %.1f ms\n", lowest, highest);
        }
    }
    clearBuses();
}

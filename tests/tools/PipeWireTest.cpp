// tonquill-bus jack-in and jack-out under PipeWire's JACK library, against a PipeWire daemon that the
// test starts itself in a runtime folder of its own: a probe client in this process plays into
// jack-in and records what jack-out plays, while the harness's sender publishes.

#include "support/BusToolHarness.h"
#include "support/PipeWireTestServer.h"
#include "tools/cli/ExitCodes.h"
#include "voicebus/RegionView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <vector>

namespace Tool = ::TonquillBus::cli; // tonquill-bus's exit codes

using namespace BusToolHarness;

namespace
{
constexpr int busA = 0;

/** A JACK client in this process, through PipeWire's libjack: its "out" plays sentSample(0 ...)
    once armed, its "in" records from the start. */
class Probe : public ProbeTape
{
public:
    explicit Probe(const PipeWireJack& library) : jack(library)
    {
        jack_status_t status{};
        client = jack.clientOpen("probe", JackNoStartServer, &status);
        if (client == nullptr)
            return;
        in = jack.portRegister(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        out = jack.portRegister(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack.setProcessCallback(client, process, this);
        jack.activate(client);
    }

    ~Probe()
    {
        if (client != nullptr)
        {
            jack.deactivate(client);
            jack.clientClose(client);
        }
    }

    bool connectedTo(const char* port) const
    {
        return jack.portConnectedTo(in, port) != 0 || jack.portConnectedTo(out, port) != 0;
    }

    const PipeWireJack& jack;
    jack_client_t* client = nullptr;

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<Probe*>(arg);
        self.period(static_cast<float*>(self.jack.portBuffer(self.out, frames)),
                    static_cast<const float*>(self.jack.portBuffer(self.in, frames)), frames);
        return 0;
    }

    jack_port_t* in = nullptr;
    jack_port_t* out = nullptr;
};

/** Skips where PipeWire or its JACK library is missing; the tools it starts use PipeWire's libjack. */
class BusPipeWire : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!PipeWireDaemon::installed())
            GTEST_SKIP() << "pipewire is not installed (Debian: pipewire): no daemon to test against";
        jack = PipeWireJack::load();
        if (jack == nullptr)
            GTEST_SKIP() << PipeWireJack::problem();
        PipeWireJack::useForChildren();
        clearBuses();
    }

    void TearDown() override { clearBuses(); }

    const PipeWireJack* jack = nullptr;
};
} // namespace

TEST_F(BusPipeWire, ASignalGoesThroughJackInAndJackOutBitForBit)
{
    PipeWireDaemon daemon(48000);
    ASSERT_TRUE(daemon.running()) << "pipewire did not start:\n" << daemon.log();
    Probe probe(*jack);
    ASSERT_NE(nullptr, probe.client) << daemon.log();
    ASSERT_EQ(48000u, jack->sampleRate(probe.client));
    ToolProcess in({"jack-in", "A", "--connect", "probe:out"});
    ASSERT_TRUE(waitUntil(
        [&]
        {
            const auto view = VoiceBus::RegionView::open(busA, VoiceBus::RegionView::Access::readOnly);
            return view.region != nullptr && view.region->blockCounter > 0 &&
                   probe.connectedTo("tonquill-in-A:in");
        }))
        << in.outputSoFar();
    // Once the bus exists: jack-out refuses a bus that nobody has opened.
    ToolProcess out({"jack-out", "A", "--connect", "probe:in"});
    ASSERT_TRUE(waitUntil([&] { return probe.connectedTo("tonquill-out-A:out"); })) << out.outputSoFar();
    ASSERT_TRUE(heartbeatMoves(busA, 2)) << "jack-out does not receive";

    // jack-in publishes silence before and after, so nothing is faded: every sample arrives as played.
    constexpr uint32_t count = 20000;
    probe.playCount = count;
    probe.playing = true;
    const auto expected = sentRun(count);
    long at = -1;
    EXPECT_TRUE(waitUntil(
        [&]
        {
            at = findRun(probe.recorded, probe.recordedCount.load(std::memory_order_acquire), expected);
            return at >= 0;
        }))
        << probe.recordedCount.load() << " samples recorded, not the played run\n"
        << out.outputSoFar() << in.outputSoFar();
    if (at >= 0)
    {
        const auto roundTrip = at - static_cast<long>(probe.playedFrom.load());
        std::printf("probe -> jack-in -> bus -> jack-out -> probe: %ld samples, %.1f ms\n", roundTrip,
                    static_cast<double>(roundTrip) / 48.0);
    }

    for (auto* tool : {&in, &out})
        tool->signal(SIGINT);
    const auto inResult = in.finish();
    const auto outResult = out.finish();
    EXPECT_EQ(Tool::success, inResult.exitCode) << inResult.err;
    EXPECT_EQ(Tool::success, outResult.exitCode) << outResult.err;
    EXPECT_NE(std::string::npos, inResult.out.find("A  48000 Hz")) << inResult.out;
    EXPECT_NE(std::string::npos,
              outResult.out.find("one sender block and two periods of 256 samples behind the sender"))
        << outResult.out;
    EXPECT_NE(std::string::npos, outResult.out.find("bit for bit")) << outResult.out;
}

TEST_F(BusPipeWire, AFortyEightKiloHertzBusIsResampledToAGraphForcedToFortyFourKiloHertz)
{
    PipeWireDaemon daemon(44100);
    ASSERT_TRUE(daemon.running()) << "pipewire did not start:\n" << daemon.log();
    Probe probe(*jack);
    ASSERT_NE(nullptr, probe.client) << daemon.log();
    ASSERT_EQ(44100u, jack->sampleRate(probe.client));
    Sender sender(busA, 0x4242424242424243ull);
    ASSERT_TRUE(sender.opened);
    sender.burst(1, 48000.0); // the bus's rate is known before jack-out starts
    ToolProcess tool({"jack-out", "A", "--connect", "probe:in"});
    ASSERT_TRUE(heartbeatMoves(busA, 2)) << tool.outputSoFar();
    ASSERT_TRUE(waitUntil([&] { return probe.connectedTo("tonquill-out-A:out"); }));

    constexpr double frequency = 1000.0;
    constexpr uint32_t count = 8000;
    sender.sine(count, frequency, 48000.0);
    // Wait until the sine has come and gone.
    std::size_t start = 0, end = 0;
    ASSERT_TRUE(waitUntil(
        [&]
        {
            const auto n = probe.recordedCount.load(std::memory_order_acquire);
            start = end = 0;
            for (std::size_t i = 0; i < n; ++i)
                if (std::abs(probe.recorded[i]) > 0.01f)
                {
                    if (start == 0)
                        start = i;
                    end = i;
                }
            return start > 0 && n > end + 2000;
        }));
    // As long as it was sent, at the graph's rate, less the last 32 over which it fades out.
    EXPECT_NEAR(count * 44100.0 / 48000.0 - 32.0, static_cast<double>(end - start), 30.0);

    // Away from the edges, where the filter rings, the output is the same sine at 44.1 kHz: fit its
    // phase and amplitude, then look at what is left over.
    const std::size_t from = start + 300, to = end - 300;
    const auto fit = fitSine(probe.recorded, from, to, frequency, 44100.0);
    EXPECT_NEAR(0.5, fit.amplitude, 0.001) << "amplitude";
    const double worst = fit.worstDeviation;
    EXPECT_LT(worst, 1.0e-3) << "worst deviation from the sine";
    std::printf("resampled 48 -> 44.1 kHz: worst deviation %.3g\n", worst);

    tool.signal(SIGINT);
    const auto result = tool.finish();
    EXPECT_EQ(Tool::success, result.exitCode) << result.err;
    EXPECT_NE(std::string::npos, result.out.find("A  48000 Hz -> 44100 Hz")) << result.out;
}

TEST_F(BusPipeWire, BothEndWithTheirCodeWhenTheDaemonGoesAway)
{
    for (const char* command : {"jack-in", "jack-out"})
    {
        SCOPED_TRACE(command);
        clearBuses();
        PipeWireDaemon daemon(48000);
        ASSERT_TRUE(daemon.running()) << "pipewire did not start:\n" << daemon.log();
        Sender sender(busA, 0x77);
        ASSERT_TRUE(sender.opened);
        ToolProcess tool({command, "A"});
        ASSERT_TRUE(waitUntil([&] { return tool.outputSoFar().find("A  ") != std::string::npos; }))
            << tool.outputSoFar();
        daemon.stop();
        const auto result = tool.finish();
        EXPECT_EQ(Tool::jackServerGone, result.exitCode) << result.err;
        EXPECT_EQ("tonquill-bus: the JACK server went away: stopped\n", result.err);
    }
}

TEST_F(BusPipeWire, RefusesWithoutADaemonOrAPortToConnectTo)
{
    struct Case
    {
        const char* command;
        bool daemonRuns;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"jack-in", false, Tool::noJackServer, "tonquill-bus: no JACK server is running"},
        {"jack-out", false, Tool::noJackServer, "tonquill-bus: no JACK server is running"},
        {"jack-in", true, Tool::jackPortUnavailable,
         "tonquill-bus: cannot connect tonquill-in-A:in to 'nobody:here': no such port"},
        {"jack-out", true, Tool::jackPortUnavailable,
         "tonquill-bus: cannot connect tonquill-out-A:out to 'nobody:here': no such port"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.command) + (c.daemonRuns ? " with a missing port" : " without a daemon"));
        clearBuses();
        // Stopped, the daemon leaves the clients nothing to reach: its socket was the only one named.
        PipeWireDaemon daemon(48000);
        ASSERT_TRUE(daemon.running()) << "pipewire did not start:\n" << daemon.log();
        if (!c.daemonRuns)
            daemon.stop();
        Sender sender(busA, 0x77); // a bus jack-out could attach to
        ASSERT_TRUE(sender.opened);
        const auto result = runTool({c.command, "A", "--connect", "nobody:here"});
        EXPECT_EQ(c.code, result.exitCode);
        EXPECT_EQ(0u, result.err.find(c.message)) << result.err;
    }
}

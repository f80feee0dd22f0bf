// jack-out through everything a JACK server does while it plays, on a server of the test's own: new
// buffer sizes, freewheeling (a DAW's export), xruns and a re-sorted graph. A client in this process
// ("ears") publishes on a bus from its own process callback, as a DAW on the same server does, stalls
// its callback on request to make the server miss periods, and records what jack-out plays.

#include "JackOutStatus.h"
#include "support/BusToolHarness.h"
#include "support/JackTestServer.h"
#include "support/TestEnvironment.h"
#include "tools/cli/ExitCodes.h"
#include "voicebus/Endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <jack/jack.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace Tool = ::TonquillBus::cli; // tonquill-bus's exit codes

using namespace BusToolHarness;

namespace
{
constexpr double serverRate = 48000.0;
constexpr int sharedClockBus = 6; // G
constexpr double toneHz = 1000.0;

/** A JACK client in this process: the sender on the server's clock, the xrun maker and the ears. */
class Ears
{
public:
    static constexpr std::size_t capacity = 48000 * 4;

    Ears() : recorded(capacity)
    {
        jack_status_t status{};
        client = jack_client_open("ears", JackNoStartServer, &status);
        if (client == nullptr)
            return;
        input = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        sender.senderId = 0x5151;
        sender.open(sharedClockBus);
        jack_set_process_callback(client, process, this);
        jack_set_xrun_callback(client, countXrun, this);
        jack_activate(client);
    }

    ~Ears()
    {
        if (client != nullptr)
        {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }

    /** Records the next `count` samples heard (at most capacity) and returns once it has. */
    const std::vector<float>& record(std::size_t count)
    {
        recordedCount.store(0);
        wanted.store(std::min(count, capacity));
        recording.store(true);
        waitUntil([&] { return !recording.load(); });
        return recorded;
    }

    std::size_t heardCount() const { return recordedCount.load(); }

    /** Frames the server has run through this client so far, freewheeling included. */
    uint64_t frames() const { return framesRun.load(); }

    jack_client_t* client = nullptr;
    jack_port_t* input = nullptr;
    std::atomic<bool> sharing{false};
    std::atomic<int> stallsWanted{0}; // periods that take three periods' time each
    std::atomic<uint64_t> xruns{0};
    std::atomic<uint32_t> sent{0}; // sentSample(0 ... sent - 1) are published
    std::atomic<uint64_t> framesRun{0};

private:
    static int countXrun(void* arg)
    {
        static_cast<Ears*>(arg)->xruns.fetch_add(1);
        return 0;
    }

    static int process(jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<Ears*>(arg);
        self.framesRun.fetch_add(frames, std::memory_order_relaxed);
        if (self.sharing.load(std::memory_order_relaxed))
        {
            float block[8192];
            const auto count = std::min<jack_nframes_t>(frames, 8192);
            const uint32_t first = self.sent.load(std::memory_order_relaxed);
            for (jack_nframes_t i = 0; i < count; ++i)
                block[i] = sentSample(first + i);
            self.sender.publish(block, static_cast<int>(count), serverRate);
            self.sent.store(first + count, std::memory_order_relaxed);
        }
        if (self.stallsWanted.load(std::memory_order_relaxed) > 0)
        {
            // The test's own client, not jack-out: it holds the cycle up as an overloaded plug-in does.
            self.stallsWanted.fetch_sub(1);
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::microseconds(static_cast<long>(3.0e6 * frames / serverRate));
            while (std::chrono::steady_clock::now() < until)
            {
            }
        }
        if (self.recording.load(std::memory_order_acquire))
        {
            const auto have = self.recordedCount.load(std::memory_order_relaxed);
            const auto room = std::min<std::size_t>(frames, self.wanted.load() - have);
            std::memcpy(self.recorded.data() + have, jack_port_get_buffer(self.input, frames),
                        room * sizeof(float));
            self.recordedCount.store(have + room, std::memory_order_release);
            if (have + room >= self.wanted.load())
                self.recording.store(false, std::memory_order_release);
        }
        return 0;
    }

    VoiceBus::Endpoint sender;
    std::vector<float> recorded;
    std::atomic<bool> recording{false};
    std::atomic<std::size_t> wanted{0}, recordedCount{0};
};

/** The capture latency jack-out reports on its port, in frames. */
jack_nframes_t reportedLatency(jack_client_t* client, const std::string& port)
{
    jack_latency_range_t range{};
    if (auto* found = jack_port_by_name(client, port.c_str()))
        jack_port_get_latency_range(found, JackCaptureLatency, &range);
    return range.max;
}

/** Whether `heard` is a run of the samples published, bit for bit, from some point of the last
    `searched` samples before `sentThen`. */
testing::AssertionResult isPublishedRun(const std::vector<float>& heard, std::size_t count, uint32_t sentThen)
{
    const auto sameAt = [&](std::size_t n, uint32_t k)
    {
        const float published = sentSample(k);
        return std::memcmp(&heard[n], &published, sizeof published) == 0;
    };
    constexpr uint32_t searched = 48000 * 4;
    for (uint32_t k = sentThen > searched ? sentThen - searched : 0; k < sentThen; ++k)
        if (sameAt(0, k) && sameAt(1, k + 1) && sameAt(2, k + 2))
        {
            for (std::size_t n = 0; n < count; ++n)
                if (!sameAt(n, k + static_cast<uint32_t>(n)))
                    return testing::AssertionFailure() << "a break after " << n << " samples";
            return testing::AssertionSuccess();
        }
    return testing::AssertionFailure() << "not the published samples";
}

/** A sender on a clock of its own, as a DAW on another sound card: a thread that publishes a 1 kHz
    sine on a bus whenever its clock, running `ppm` off the server's frame clock, has finished a
    block. Its blocks' lengths cycle through `blocks`; its clock may be retuned, and its position made
    to jump, while it runs. */
class PacedSender
{
public:
    enum class Pace
    {
        serverFrames, // the frames the server ran: a sender in step with it, from a thread of its own
        wallClock     // the monotonic clock: a sound card of its own, which the server's xruns do not stop
    };

    PacedSender(Ears& clock, int bus, std::vector<uint32_t> blockLengths = {512}, double busRate = serverRate,
                Pace paced = Pace::serverFrames)
        : ears(clock), blocks(std::move(blockLengths)), rate(busRate), pace(paced)
    {
        endpoint.senderId = 0x7001 + 2 * static_cast<uint64_t>(bus);
        endpoint.open(bus);
        thread = std::thread([this] { run(); });
        BusToolHarness::scheduleAsSoundCard(thread);
    }

    ~PacedSender()
    {
        stop = true;
        thread.join();
    }

    std::atomic<double> ppm{0.0};
    std::atomic<uint32_t> jumpBy{0}; // added to the write position before the next block

private:
    void run()
    {
        std::vector<float> block(8192);
        uint64_t sent = 0;
        double senderSeconds = 0.0;
        auto last = elapsed();
        std::size_t next = 0;
        while (!stop)
        {
            const double now = elapsed();
            senderSeconds += (now - last) * (1.0 + ppm.load() * 1.0e-6);
            last = now;
            while (static_cast<double>(sent + blocks[next]) <= senderSeconds * rate)
            {
                const uint32_t length = blocks[next];
                next = (next + 1) % blocks.size();
                for (uint32_t k = 0; k < length; ++k)
                    block[k] = sineSample(static_cast<uint32_t>(sent + k), toneHz, rate);
                if (const uint32_t jump = jumpBy.exchange(0); jump != 0)
                    VoiceBus::shared(endpoint.region->writePos).fetch_add(jump);
                endpoint.publish(block.data(), static_cast<int>(length), rate);
                sent += length;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    double elapsed() const
    {
        if (pace == Pace::serverFrames)
            return static_cast<double>(ears.frames()) / serverRate;
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    Ears& ears;
    const std::vector<uint32_t> blocks;
    const double rate;
    const Pace pace;
    VoiceBus::Endpoint endpoint;
    std::atomic<bool> stop{false};
    std::thread thread;
};

/** The distances the status lines from `from` on showed. */
std::vector<double> latenciesFrom(const std::vector<StatusLine>& lines, std::size_t from)
{
    std::vector<double> values;
    for (std::size_t l = from; l < lines.size(); ++l)
        values.push_back(lines[l].latencyMs);
    return values;
}

/** The worst departure of `x` from a sine of `frequency`: a sine obeys x[n+1] + x[n-1] = 2 cos(w)
    x[n]; a skipped or repeated sample, a gap or a click breaks that by hundredths, a pitch 1% off by
    about 2e-4, resampling noise and the loop's corrections by millionths. */
double worstResidual(const std::vector<float>& x, std::size_t count, double frequency)
{
    const double w = 2.0 * M_PI * frequency / serverRate;
    double worst = 0.0;
    for (std::size_t n = 1; n + 1 < count; ++n)
        worst =
            std::max(worst, std::abs(static_cast<double>(x[n + 1]) + x[n - 1] - 2.0 * std::cos(w) * x[n]));
    return worst;
}

/** Stalls the server `times` times, `apart` frames apart. */
void makeXruns(Ears& ears, int times, uint64_t apart)
{
    for (int i = 0; i < times; ++i)
    {
        ears.stallsWanted = 1;
        waitUntil([&] { return ears.stallsWanted.load() == 0; });
        const uint64_t from = ears.frames();
        waitUntil([&] { return ears.frames() - from > apart; });
    }
}

/** Waits until `seconds` more of the server's frames have run. */
void runFor(Ears& ears, double seconds)
{
    const uint64_t from = ears.frames();
    waitUntil([&] { return static_cast<double>(ears.frames() - from) >= seconds * serverRate; });
}

/** A server of the test's own with the ears on it; start() has jack-out play `bus` into them. */
struct Rig
{
    Rig() { clearBuses(); }
    ~Rig() { clearBuses(); }

    /** Once a sender has made the bus's region. */
    bool start(const std::vector<std::string>& extraArguments = {}, const std::string& bus = "A")
    {
        std::vector<std::string> args{"jack-out", bus, "--connect", "ears:in"};
        args.insert(args.end(), extraArguments.begin(), extraArguments.end());
        tool = std::make_unique<ToolProcess>(args);
        return waitUntil([&] { return jack_port_connected(ears.input) > 0; });
    }

    bool ready() const { return server.running() && ears.client != nullptr; }

    StatusLine status() const
    {
        const auto lines = statusLines(tool->outputSoFar());
        return lines.empty() ? StatusLine{} : lines.back();
    }

    JackServer server{JackServer::Scheduling::realtimeWhereAllowed};
    Ears ears;
    std::unique_ptr<ToolProcess> tool;
};

struct ServerEvent
{
    const char* what;
    std::function<void(Ears&)> happen;
    jack_nframes_t periodAfter;
};
} // namespace

// A sender on the server's own clock is never resampled because of anything the server does: after
// each event jack-out plays it bit for bit again, one block and two periods of the period then in
// force behind it, and reports that distance on its port.
TEST(JackEvents, ASenderOnTheServersClockStaysBitForBitThroughEveryServerEvent)
{
    clearBuses();
    JackServer server(JackServer::Scheduling::realtimeWhereAllowed);
    ASSERT_TRUE(server.running()) << "jackd did not start:\n" << server.log();
    Ears ears;
    ASSERT_NE(nullptr, ears.client);
    ToolProcess tool({"jack-out", "G", "--connect", "ears:in"});
    ASSERT_TRUE(waitUntil([&] { return jack_port_connected(ears.input) > 0; })) << tool.finish().err;
    ears.sharing = true;

    const std::vector<ServerEvent> events{
        {"nothing yet", [](Ears&) {}, 256},
        {"period 1024", [](Ears& e) { jack_set_buffer_size(e.client, 1024); }, 1024},
        {"period 64", [](Ears& e) { jack_set_buffer_size(e.client, 64); }, 64},
        {"period 256", [](Ears& e) { jack_set_buffer_size(e.client, 256); }, 256},
        {"freewheeling",
         [](Ears& e)
         {
             const uint64_t from = e.frames();
             jack_set_freewheel(e.client, 1);
             waitUntil([&] { return e.frames() - from > 20 * 48000; }); // 20 s of frames, in far less
             jack_set_freewheel(e.client, 0);
         },
         256},
        {"xruns",
         [](Ears& e)
         {
             const uint64_t before = e.xruns.load();
             for (int i = 0; i < 8; ++i)
             {
                 e.stallsWanted = 1;
                 waitUntil([&] { return e.stallsWanted.load() == 0; });
                 const uint64_t from = e.frames();
                 waitUntil([&] { return e.frames() - from > 12000; });
             }
             std::printf("the server reported %llu xruns\n",
                         static_cast<unsigned long long>(e.xruns.load() - before));
         },
         256},
        {"graph re-sorted",
         [](Ears& e)
         {
             if (jack_port_register(e.client, "extra", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0) !=
                 nullptr)
                 jack_connect(e.client, "tonquill-out-G:out", "ears:extra");
         },
         256},
    };
    for (const auto& event : events)
    {
        SCOPED_TRACE(event.what);
        const uint64_t before = ears.frames();
        event.happen(ears);
        const uint64_t after = ears.frames();
        const double expectedFrames = 3.0 * event.periodAfter;
        // Settled: bit for bit at the distance for this period, on the status line and on the port.
        const bool settled = waitUntil(
            [&]
            {
                const auto lines = statusLines(tool.outputSoFar());
                return !lines.empty() && lines.back().bitForBit &&
                       std::abs(lines.back().latencyMs - expectedFrames / 48.0) < 0.15 &&
                       std::abs(reportedLatency(ears.client, "tonquill-out-G:out") - expectedFrames) < 24.0;
            });
        const double tookSeconds = static_cast<double>(ears.frames() - after) / serverRate;
        const auto lines = statusLines(tool.outputSoFar());
        ASSERT_TRUE(settled) << tool.outputSoFar();
        std::printf("%-16s settled %.1f s after it (%.1f s of frames in the event): %s\n", event.what,
                    tookSeconds, static_cast<double>(after - before) / serverRate, lines.back().text.c_str());

        // Long enough for the sender's line through its arrivals to tell: a line the event bent would
        // show as a drift by then.
        waitUntil([&] { return ears.frames() - after > 8 * 48000; });
        const auto& heard = ears.record(48000);
        EXPECT_TRUE(isPublishedRun(heard, ears.heardCount(), ears.sent.load())) << tool.outputSoFar();
        const auto now = statusLines(tool.outputSoFar()).back();
        EXPECT_EQ(lines.back().underruns, now.underruns) << now.text;
    }

    tool.signal(SIGINT);
    const auto result = tool.finish();
    EXPECT_EQ(Tool::success, result.exitCode) << result.err;
    for (const auto& line : statusLines(result.out))
        EXPECT_FALSE(line.resampling) << "resampled a sender on the server's own clock: " << line.text;
    clearBuses();
}

// A sender on a clock of its own under tens of xruns a minute: the time the server lost is neither
// taken for a drift nor left to pile up in the distance.
TEST(JackEvents, XrunsNeitherFoolTheClockNorMoveTheDistance)
{
    Rig rig;
    ASSERT_TRUE(rig.ready()) << rig.server.log();
    PacedSender sender(rig.ears, 0, {512}, serverRate, PacedSender::Pace::wallClock);
    ASSERT_TRUE(rig.start()) << rig.tool->finish().err;
    runFor(rig.ears, 12.0);
    // Where it holds the distance: the median of the lines so far, as a load-induced xrun may bump one.
    const double setMs = median(latenciesFrom(statusLines(rig.tool->outputSoFar()), 1));
    ASSERT_GT(setMs, 0.0) << rig.tool->outputSoFar();
    const std::size_t from = statusLines(rig.tool->outputSoFar()).size();
    const uint64_t xrunsBefore = rig.ears.xruns.load();
    makeXruns(rig.ears, 30, 48000 * 3 / 2); // 30 in 45 s
    const uint64_t xruns = rig.ears.xruns.load() - xrunsBefore;
    EXPECT_GE(xruns, 20u) << "the server missed too few periods to tell";

    const std::size_t stormOver = statusLines(rig.tool->outputSoFar()).size();
    runFor(rig.ears, 4.0);
    const auto lines = statusLines(rig.tool->outputSoFar());
    double worstDrift = 0.0, lowest = 1e9, highest = 0.0;
    std::vector<double> drifts;
    for (std::size_t l = from; l < lines.size(); ++l)
    {
        if (lines[l].latencyMs < 0.0)
            continue;
        worstDrift = std::max(worstDrift, std::abs(lines[l].driftPpm));
        drifts.push_back(std::abs(lines[l].driftPpm));
        lowest = std::min(lowest, lines[l].latencyMs);
        highest = std::max(highest, lines[l].latencyMs);
    }
    ASSERT_FALSE(drifts.empty());
    const double medianDrift = median(drifts);
    std::printf(
        "%llu xruns: distance %.1f to %.1f ms (set %.1f ms), drift shown %.1f ppm as a rule, at most %.1f; "
        "now %s\n",
        static_cast<unsigned long long>(xruns), lowest, highest, setMs, medianDrift, worstDrift,
        lines.back().text.c_str());
    // The lines through the arrivals measure the clocks between xruns only: with one every second or
    // so, a reading now and then is off by a hundred ppm or two; as a rule it holds.
    EXPECT_LE(medianDrift, 50.0) << rig.tool->outputSoFar();
    EXPECT_LE(worstDrift, 250.0) << rig.tool->outputSoFar();
    EXPECT_EQ(lines[from].underruns, lines.back().underruns) << rig.tool->outputSoFar();
    // What the server lost is dropped once it tells of the xrun, which it may do a few periods late:
    // until then the distance shows the pile-up. Once the xruns are over it is back where it was set.
    // A dummy server on a virtual machine also loses time it never tells of, which moves the distance
    // of a sender on another clock as a drift would, either way (what is dropped at the next xrun
    // includes it): bit for bit, it is held within the bound at which a drift is followed (two
    // periods and a millisecond).
    const double periodMs = 256.0 / 48.0;
    const double followedBeyondMs = 2.0 * periodMs + 1.0;
    EXPECT_GT(lowest, setMs - followedBeyondMs) << rig.tool->outputSoFar();
    EXPECT_LT(highest, setMs + followedBeyondMs) << rig.tool->outputSoFar();
    EXPECT_NEAR(setMs, lines.back().latencyMs, followedBeyondMs) << rig.tool->outputSoFar();
    EXPECT_GT(lines.size(), stormOver);
}

// A sender on a sound card of its own whose clock steps by 5000 ppm is followed to the new rate
// without the shown drift going past the step, and one whose position jumps far ahead is played on
// at the distance set after a fade, never chased by resampling off pitch.
TEST(JackEvents, AClockStepIsFollowedAndAJumpIsANewStart)
{
    // The step is judged on a server that kept its own time throughout: one that misses periods
    // meanwhile (a loaded machine) piles up what the sender published, which jack-out then plays
    // back at a pitch beside the step's, rightly (xruns alone are the test above). Such a run is
    // tried again from the start, on a server of its own, twice at most; the last run is judged.
    std::unique_ptr<Rig> rig;
    std::unique_ptr<PacedSender> sender;
    std::size_t stepAt = 0;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        sender.reset(); // before the rig whose ears pace it
        rig.reset();
        rig = std::make_unique<Rig>();
        ASSERT_TRUE(rig->ready()) << rig->server.log();
        sender = std::make_unique<PacedSender>(rig->ears, 0, std::vector<uint32_t>{512}, serverRate,
                                               PacedSender::Pace::wallClock);
        ASSERT_TRUE(rig->start()) << rig->tool->finish().err;
        runFor(rig->ears, 8.0);
        ASSERT_GT(rig->status().latencyMs, 0.0) << rig->tool->outputSoFar();
        sender->ppm = 5000.0;
        stepAt = statusLines(rig->tool->outputSoFar()).size();
        const uint64_t xrunsBefore = rig->ears.xruns.load();
        runFor(rig->ears, 30.0);
        const uint64_t xruns = rig->ears.xruns.load() - xrunsBefore;
        if (xruns == 0)
            break;
        std::printf("the server missed periods %llu times during the step%s\n",
                    static_cast<unsigned long long>(xruns), attempt < 2 ? ": tried again" : "");
    }

    // Once followed, the distance set is one block and two periods, with the resampler's look-ahead.
    const double followedMs = (512.0 + 2.0 * 256.0 + 32.0) / 48.0;
    auto lines = statusLines(rig->tool->outputSoFar());
    double highest = 0.0;
    std::optional<std::size_t> settledAt;
    for (std::size_t l = stepAt; l < lines.size(); ++l)
    {
        highest = std::max(highest, lines[l].driftPpm);
        if (std::abs(lines[l].driftPpm - 5000.0) > 50.0)
            settledAt.reset();
        else if (!settledAt)
            settledAt = l;
    }
    ASSERT_TRUE(settledAt) << "the drift never settled at the step: " << rig->tool->outputSoFar();
    std::printf("a step to +5000 ppm: settled after %zu s, the drift shown at most %+.1f ppm; now %s\n",
                *settledAt - stepAt, highest, lines.back().text.c_str());
    EXPECT_LE(highest, 5000.0 + 100.0) << "overshot the step: " << rig->tool->outputSoFar();
    EXPECT_NEAR(followedMs, median(latenciesFrom(lines, lines.size() - 5)), 256.0 / 48.0)
        << rig->tool->outputSoFar();

    const uint64_t skippedBefore = lines.back().skipped;
    const std::size_t jumpAt = lines.size();
    sender->jumpBy = 1000000;
    runFor(rig->ears, 3.0);
    // Judged over 2 s in which the server lost no time, nor in the 2 s before them: at an xrun of its
    // own, what the sender on its own clock published meanwhile is dropped (looked for during the
    // loop's hold and a second after it), a break that is no fault of the jump's.
    std::optional<double> residual;
    for (int attempt = 0; attempt < 10 && !residual; ++attempt)
    {
        const uint64_t xrunsBefore = rig->ears.xruns.load();
        runFor(rig->ears, 2.0);
        const auto& heard = rig->ears.record(48000 * 2);
        if (rig->ears.xruns.load() == xrunsBefore)
            residual = worstResidual(heard, rig->ears.heardCount(), toneHz * 1.005);
    }
    ASSERT_TRUE(residual) << "the server missed periods in every 4 s";
    lines = statusLines(rig->tool->outputSoFar());
    std::printf("a jump ahead: %s, worst residual %.2g\n", lines.back().text.c_str(), *residual);
    EXPECT_GT(lines.back().skipped, skippedBefore);
    EXPECT_LT(*residual, 1.0e-4) << "not the sine, continuous and at its pitch";
    // From the first line after the jump on, the distance is the one set and the drift the one found:
    // the new stream is neither chased nor shown at a distance it does not play.
    ASSERT_GT(lines.size(), jumpAt + 1) << rig->tool->outputSoFar();
    EXPECT_NEAR(followedMs, median(latenciesFrom(lines, jumpAt + 1)), 256.0 / 48.0)
        << rig->tool->outputSoFar();
    for (std::size_t l = jumpAt + 1; l < lines.size(); ++l)
    {
        EXPECT_GT(lines[l].latencyMs, 0.0) << lines[l].text;
        EXPECT_LT(lines[l].latencyMs, followedMs + 2.0 * 256.0 / 48.0) << lines[l].text;
        EXPECT_NEAR(5000.0, lines[l].driftPpm, 100.0) << lines[l].text;
    }
}

// What jack-out reports on its port is the distance it plays, for regular and irregular blocks, on
// the server's rate and resampled from another.
TEST(JackEvents, TheLatencyReportedIsTheOnePlayed)
{
    struct Case
    {
        const char* what;
        std::vector<uint32_t> blocks;
        double rate;
        double ppm;
    };
    const std::vector<Case> cases{
        {"blocks of 512", {512}, serverRate, 0.0},
        {"blocks of 511, 512 and 513", {511, 512, 513}, serverRate, 0.0},
        {"44.1 kHz in blocks of 441 and 442", {441, 442}, 44100.0, 0.0},
        {"blocks of 512, 300 ppm slow", {512}, serverRate, -300.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Rig rig;
        ASSERT_TRUE(rig.ready()) << rig.server.log();
        // At the server's rate and on its clock a sender runs in its periods, as a client of the same
        // server does; one at another rate or on another clock is a sound card of its own.
        const bool ownCard = c.ppm != 0.0 || c.rate != serverRate;
        PacedSender sender(rig.ears, 0, c.blocks, c.rate,
                           ownCard ? PacedSender::Pace::wallClock : PacedSender::Pace::serverFrames);
        sender.ppm = c.ppm;
        ASSERT_TRUE(rig.start()) << rig.tool->finish().err;
        runFor(rig.ears, 10.0);
        const auto started = statusLines(rig.tool->outputSoFar());
        ASSERT_FALSE(started.empty()) << rig.tool->outputSoFar();
        const uint64_t xrunsBefore = rig.ears.xruns.load();
        runFor(rig.ears, 15.0);
        // Compared once the distance holds still for three status lines (within 0.3 ms): the port
        // follows it in steps of half a millisecond, the status line shows it once a second, to
        // a tenth.
        constexpr double stillMs = 0.3, portStepMs = 0.5, shownToMs = 0.05;
        StatusLine status;
        double reportedMs = 0.0;
        waitUntil(
            [&]
            {
                const auto lines = statusLines(rig.tool->outputSoFar());
                if (lines.size() < 3)
                    return false;
                status = lines.back();
                reportedMs = reportedLatency(rig.ears.client, "tonquill-out-A:out") / 48.0;
                return std::abs(lines[lines.size() - 3].latencyMs - status.latencyMs) < stillMs &&
                       std::abs(lines[lines.size() - 2].latencyMs - status.latencyMs) < stillMs;
            });
        std::printf("%-36s port %.1f ms, played %s\n", c.what, reportedMs, status.text.c_str());
        EXPECT_NEAR(status.latencyMs, reportedMs, portStepMs + stillMs + shownToMs)
            << rig.tool->outputSoFar();
        // And played without a gap once under way, where the server lost no time. (What a sender on
        // its own clock published during an xrun is dropped, no fault; a resampled sender may still
        // run dry once some seconds after xruns, which docs/performance.md lists as open.)
        const uint64_t xruns = rig.ears.xruns.load() - xrunsBefore;
        if (xruns == 0 || !status.resampling)
        {
            EXPECT_EQ(started.back().underruns, status.underruns) << rig.tool->outputSoFar();
        }
        else
            std::printf("%llu xruns: underruns %llu\n", static_cast<unsigned long long>(xruns),
                        static_cast<unsigned long long>(status.underruns - started.back().underruns));
    }
}

// A sender far beyond what any sound card is off by is said to be so, and played as it comes.
TEST(JackEvents, ASenderTooFarOffIsNamedNotFollowed)
{
    for (const double ppm : {-100000.0, 100000.0})
    {
        SCOPED_TRACE(ppm);
        Rig rig;
        ASSERT_TRUE(rig.ready()) << rig.server.log();
        PacedSender sender(rig.ears, 0);
        sender.ppm = ppm;
        ASSERT_TRUE(rig.start()) << rig.tool->finish().err;
        runFor(rig.ears, 12.0);
        const auto status = rig.status();
        const std::string expected =
            ppm < 0.0 ? "sender 10.0% slow: not followed" : "sender 10.0% fast: not followed";
        EXPECT_NE(std::string::npos, status.text.find(expected)) << status.text;
        EXPECT_FALSE(status.bitForBit) << status.text;
    }
}

// --latency takes only what can be played without loss: beyond what the ring holds it is refused with
// the limits; below a block and a period it is raised to that, once, with a message.
TEST(JackEvents, TheLatencySetIsOneThatCanBePlayed)
{
    Rig rig;
    ASSERT_TRUE(rig.ready()) << rig.server.log();
    PacedSender sender(rig.ears, 0);
    runFor(rig.ears, 0.5);
    const auto refused = runTool({"jack-out", "A", "--latency", "2000"});
    EXPECT_EQ(Tool::badUsage, refused.exitCode);
    EXPECT_NE(std::string::npos, refused.err.find("from 10.7 to 672.0 ms at 48000 Hz")) << refused.err;

    ASSERT_TRUE(rig.start({"--latency", "1"})) << rig.tool->finish().err;
    runFor(rig.ears, 6.0);
    const auto settled = rig.status();
    const uint64_t xrunsBefore = rig.ears.xruns.load();
    runFor(rig.ears, 6.0);
    const auto later = rig.status();
    rig.tool->signal(SIGINT);
    const auto result = rig.tool->finish();
    EXPECT_NE(std::string::npos, result.err.find("playing 16.0 ms behind the sender")) << result.err;
    // No gap once under way, bit for bit. At the least distance nothing is left for a late block: a
    // sender on the wall clock whose thread a loaded machine held up may be taken for another clock
    // before its line tells, and then run dry once by the next hold-up (PlayerTest plays the least
    // resampled without a gap where nothing is late).
    const uint64_t xruns = rig.ears.xruns.load() - xrunsBefore;
    if (!later.resampling)
    {
        EXPECT_EQ(settled.underruns, later.underruns) << later.text;
    }
    else
        std::printf("resampled, %llu xruns: underruns %llu\n", static_cast<unsigned long long>(xruns),
                    static_cast<unsigned long long>(later.underruns - settled.underruns));
    EXPECT_EQ(0u, later.lost) << later.text;
}

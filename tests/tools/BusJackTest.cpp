// tonquill-bus jack-in and jack-out against a real JACK server that the test starts itself, under a
// name of its own, so that a user's running server is never touched: a probe client in this process
// plays into jack-in and records what jack-out plays, while the harness's sender publishes.

#include "support/BusToolHarness.h"
#include "support/JackTestServer.h"
#include "support/TestEnvironment.h"
#include "tools/cli/ExitCodes.h"
#include "voicebus/Receiver.h"
#include "voicebus/RegionView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <jack/jack.h>
#include <memory>
#include <optional>
#include <random>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tool = ::TonquillBus::cli; // tonquill-bus's exit codes

using namespace BusToolHarness;

namespace
{
#if defined(__SANITIZE_ADDRESS__)
constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool underAddressSanitizer = true;
#else
constexpr bool underAddressSanitizer = false;
#endif
#else
constexpr bool underAddressSanitizer = false;
#endif

constexpr int busA = 0, busB = 1;

/** A JACK client in this process: its "out" plays sentSample(0 ...) once armed, its "in" records. */
class Probe : public ProbeTape
{
public:
    Probe()
    {
        jack_status_t status{};
        client = jack_client_open("probe", JackNoStartServer, &status);
        if (client == nullptr)
            return;
        in = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        out = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client, process, this);
        jack_activate(client);
    }

    ~Probe()
    {
        if (client != nullptr)
        {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }

    bool connectedTo(const char* port) const
    {
        return jack_port_connected_to(in, port) || jack_port_connected_to(out, port);
    }

    jack_client_t* client = nullptr;

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<Probe*>(arg);
        self.period(static_cast<float*>(jack_port_get_buffer(self.out, frames)),
                    static_cast<const float*>(jack_port_get_buffer(self.in, frames)), frames);
        return 0;
    }

    jack_port_t* in = nullptr;
    jack_port_t* out = nullptr;
};

/** The pid of this process's child whose command line holds each of `words` as a word of its own;
    -1 while there is none (a child that has not reached exec yet still shows this program's). */
pid_t childRunning(const std::vector<std::string>& words)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
    {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (name) state ppid ...": the name may hold anything, so the fields after it are read
        // from its closing parenthesis on.
        const auto stat = slurp(entry.path() / "stat");
        const auto nameEnd = stat.rfind(')');
        int parent = 0;
        if (nameEnd == std::string::npos ||
            std::sscanf(stat.c_str() + nameEnd + 1, " %*c %d", &parent) != 1 || parent != ::getpid())
            continue;
        const auto commandLine = std::string(1, '\0') + slurp(entry.path() / "cmdline");
        if (std::all_of(words.begin(), words.end(),
                        [&](const std::string& word)
                        { return commandLine.find('\0' + word + '\0') != std::string::npos; }))
            return std::stoi(name);
    }
    return -1;
}

/** Runs `round` in a child process with a /dev/shm of its own, and so with JACK's shared state of
    its own: a server killed in mid-work can leave JACK's metadata database there locked for every
    later JACK program of the user, which must not reach past the round. The child reports its
    failures as they happen; returns what `round` measured, or nothing if the child never ended. */
std::optional<double> inPrivateShm(const std::function<void(double&)>& round)
{
    int reply[2];
    if (::pipe(reply) != 0)
        return std::nullopt;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(reply[0]);
        ::setpgid(0, 0); // with everything it starts, to be killed as one if it never ends
        double measured = 0.0;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
            ADD_FAILURE() << "no /dev/shm of its own (the test needs root): " << std::strerror(errno);
        else
            round(measured);
        [[maybe_unused]] const auto written = ::write(reply[1], &measured, sizeof measured);
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(testing::Test::HasFailure() ? 1 : 0);
    }
    ::close(reply[1]);
    int status = 0;
    // Twice the harness's deadline: longer than the round's own wait for a tool, which names the one
    // that never ended.
    const auto ended = [&] { return ::waitpid(child, &status, WNOHANG) == child; };
    if (!waitUntil(ended) && !waitUntil(ended))
    {
        ::kill(-child, SIGKILL);
        ::waitpid(child, &status, 0);
        ::close(reply[0]);
        return std::nullopt;
    }
    double measured = 0.0;
    const bool got = ::read(reply[0], &measured, sizeof measured) == sizeof measured;
    ::close(reply[0]);
    if (!got || !WIFEXITED(status))
        return std::nullopt;
    if (WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "the round failed (above)";
    return measured;
}

class BusJack : public testing::Test
{
protected:
    void SetUp() override { clearBuses(); }
    void TearDown() override { clearBuses(); }
};
} // namespace

// A script that stops everything at once signals the server and the tools in no particular order.
// However the two cross, each tool ends with the code of whichever it saw first, promptly: it never
// waits for a server that is gone, and is never killed. It runs first: its rounds fork this process,
// and a child may inherit libjack's state from a test before it whose server went away under a
// client (a registry in the machine's /dev/shm, not the round's own): once, behind other tests, a
// round's own server never answered.
TEST_F(BusJack, BothEndWhenStoppedTogetherWithTheirServer)
{
    std::mt19937 random(std::random_device{}());
    double slowest = 0.0;
    for (int round = 0; round < 16; ++round)
    {
        const bool serverFirst = round % 2 == 0;
        const int serverSignal = round % 4 < 2 ? SIGTERM : SIGKILL;
        const auto stagger = std::chrono::microseconds(random() % 20000);
        SCOPED_TRACE("round " + std::to_string(round) + ": " +
                     (serverSignal == SIGTERM ? "SIGTERM" : "SIGKILL") + " to the server " +
                     (serverFirst ? "before" : "after") + " the tools' SIGTERM, " +
                     std::to_string(stagger.count()) + " us apart");
        const auto ended = inPrivateShm(
            [&](double& slowestHere)
            {
                JackServer server;
                server.stateEndsWithPrivateShm();
                ASSERT_TRUE(server.running()) << "jackd did not start:\n" << server.log();
                const pid_t jackd = childRunning({"-n", server.name});
                ASSERT_GT(jackd, 0);
                // jack-out plays what jack-in publishes into jack-in's port: both have callbacks running.
                ToolProcess in({"jack-in", "A", "--name", "tq-in"});
                ASSERT_TRUE(waitUntil(
                    [&] { return in.outputSoFar().find("publishes on bus A") != std::string::npos; }))
                    << in.outputSoFar();
                ToolProcess out({"jack-out", "A", "--connect", "tq-in:in"});
                ASSERT_TRUE(
                    waitUntil([&] { return out.outputSoFar().find("plays bus A") != std::string::npos; }))
                    << out.outputSoFar();

                const auto stop = [&](bool theServer)
                {
                    if (theServer)
                        ::kill(jackd, serverSignal);
                    else
                    {
                        in.signal(SIGTERM);
                        out.signal(SIGTERM);
                    }
                };
                const auto stoppedAt = std::chrono::steady_clock::now();
                stop(serverFirst);
                std::this_thread::sleep_for(stagger); // not a wait for anything: it sets the two apart
                stop(!serverFirst);
                for (auto* tool : {&in, &out})
                {
                    const auto result = tool->finish();
                    const double seconds =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count();
                    slowestHere = std::max(slowestHere, seconds);
                    EXPECT_TRUE(result.exitCode == Tool::success || result.exitCode == Tool::jackServerGone)
                        << (tool == &in ? "jack-in" : "jack-out") << " ended with " << result.exitCode
                        << " (-1: killed, or never ended) " << seconds << " s after the stop\n"
                        << result.err;
                }
            });
        ASSERT_TRUE(ended) << "the round never ended";
        slowest = std::max(slowest, *ended);
        if (HasFailure())
            break;
    }
    std::printf("slowest end after the stop: %.3f s\n", slowest);
}

TEST_F(BusJack, JackInPublishesWhatItsPortHearsSampleForSampleAsItsOwnOddSender)
{
    JackServer server;
    ASSERT_TRUE(server.running()) << "jackd did not start:\n" << server.log();
    Probe probe;
    ASSERT_NE(nullptr, probe.client);
    ToolProcess tool({"jack-in", "A", "--name", "tq-in", "--connect", "probe:out"});

    VoiceBus::RegionView view;
    ASSERT_TRUE(waitUntil(
        [&]
        {
            view = VoiceBus::RegionView::open(busA, VoiceBus::RegionView::Access::readWrite);
            return view.region != nullptr && view.region->blockCounter > 0 && probe.connectedTo("tq-in:in");
        }))
        << tool.outputSoFar();
    VoiceBus::Receiver receiver(*view.region);
    constexpr uint32_t count = 20000;
    probe.playCount = count;
    probe.playing = true;

    std::vector<float> arrived;
    const auto expected = sentRun(count);
    EXPECT_TRUE(waitUntil(
        [&]
        {
            receiver.poll(arrived);
            return findRun(arrived, arrived.size(), expected) >= 0;
        }))
        << arrived.size() << " samples arrived, not the sent run";
    EXPECT_EQ(0u, receiver.lostTotal());
    EXPECT_EQ(48000.0, view.region->sampleRate);
    EXPECT_EQ(1u, view.region->senderId & 1u) << "odd, as the plug-in's";

    tool.signal(SIGINT);
    const auto result = tool.finish();
    EXPECT_EQ(Tool::success, result.exitCode) << result.err;
    EXPECT_NE(std::string::npos, result.out.find("tq-in:in publishes on bus A")) << result.out;
    EXPECT_NE(std::string::npos, result.out.find("A  48000 Hz")) << result.out;
}

TEST_F(BusJack, JackOutPlaysWhatTheSenderPublishesAsTheBusReceiver)
{
    JackServer server;
    ASSERT_TRUE(server.running()) << "jackd did not start:\n" << server.log();
    Probe probe;
    ASSERT_NE(nullptr, probe.client);
    Sender sender(busA, 0x4242424242424243ull);
    ASSERT_TRUE(sender.opened);
    sender.burst(1, 48000.0); // the bus's rate is known before jack-out starts
    ToolProcess tool({"jack-out", "A", "--connect", "probe:in"});
    ASSERT_TRUE(heartbeatMoves(busA, 2)) << "the window would not see a receiver";
    ASSERT_TRUE(waitUntil([&] { return probe.connectedTo("tonquill-out-A:out"); }));

    // A burst and a pause: played as it came, bit for bit, but for its first and last samples, which
    // are faded in and out so that it neither starts nor stops with a click.
    constexpr uint32_t count = 3000;
    sender.burst(count, 48000.0);
    const auto sent = sentRun(count);
    const std::vector<float> expected(sent.begin() + 32, sent.end() - 32);
    EXPECT_TRUE(waitUntil([&] { return findRun(probe.recorded, probe.recordedCount.load(), expected) >= 0; }))
        << probe.recordedCount.load() << " samples recorded, not the sent run";

    tool.signal(SIGINT);
    const auto result = tool.finish();
    EXPECT_EQ(Tool::success, result.exitCode) << result.err;
    EXPECT_NE(std::string::npos,
              result.out.find("one sender block and two periods of 256 samples behind the sender"))
        << result.out;
    EXPECT_EQ(std::string::npos, result.out.rfind("underruns 0  ")) << "the burst ran dry: " << result.out;
}

// A sender that starts after a clean-up (its region removed) makes the region anew: once the region
// it played has gone quiet, jack-out plays the new one, as listen and record follow it.
TEST_F(BusJack, JackOutFollowsARegionThatWasRemovedAndMadeAnew)
{
    JackServer server;
    ASSERT_TRUE(server.running()) << "jackd did not start:\n" << server.log();
    Probe probe;
    ASSERT_NE(nullptr, probe.client);
    auto first = std::make_unique<Sender>(busA, 0x6161);
    ASSERT_TRUE(first->opened);
    first->burst(1, 48000.0);
    ToolProcess tool({"jack-out", "A", "--connect", "probe:in"});
    ASSERT_TRUE(heartbeatMoves(busA, 2));
    ASSERT_TRUE(waitUntil([&] { return probe.connectedTo("tonquill-out-A:out"); }));

    first.reset();
    TestEnvironment::removeRegions();
    Sender second(busA, 0x6263);
    ASSERT_TRUE(second.opened);
    second.burst(1, 48000.0);
    ASSERT_TRUE(heartbeatMoves(busA, 2)) << "jack-out stayed on the removed region";
    constexpr uint32_t count = 3000;
    second.burst(count, 48000.0);
    const auto sent = sentRun(count);
    const std::vector<float> expected(sent.begin() + 32, sent.end() - 32); // but for the fades
    EXPECT_TRUE(waitUntil([&] { return findRun(probe.recorded, probe.recordedCount.load(), expected) >= 0; }))
        << "the new region's samples were not played";

    tool.signal(SIGINT);
    const auto result = tool.finish();
    EXPECT_EQ(Tool::success, result.exitCode) << result.err;
}

/** Cuts bus A's region short under `tool`, which must then end with its code and `said`. */
static void expectEndsWhenBusACutShort(ToolProcess& tool, const std::string& said)
{
    const int object = ::shm_open(VoiceBus::objectName(busA).c_str(), O_RDWR, 0);
    ASSERT_GE(object, 0);
    ASSERT_EQ(0, ::ftruncate(object, 0));
    ::close(object);
    const auto result = tool.finish();
    EXPECT_EQ(Tool::regionShrank, result.exitCode) << result.err;
    EXPECT_NE(std::string::npos, result.err.find(said)) << result.err;
}

// A sender that keeps starting after clean-ups makes the region anew each time. However often that
// happens, jack-out keeps only the region it plays mapped, its memory stays where it was, and the
// region it plays is still guarded: cut short, it ends jack-out with its code, not with SIGBUS.
TEST_F(BusJack, JackOutLetsGoOfTheRegionsItNoLongerPlays)
{
    JackServer server;
    ASSERT_TRUE(server.running()) << "jackd did not start:\n" << server.log();
    uint64_t sender = 0x7171;
    writeObject(busA, currentRegion(48000.0, 0, 0, sender));
    ToolProcess tool({"jack-out", "A"});
    ASSERT_TRUE(heartbeatMoves(busA, 2)) << tool.outputSoFar();
    pid_t jackOut = -1;
    ASSERT_TRUE(waitUntil([&] { return (jackOut = childRunning({"jack-out", "A"})) > 0; }));

    const auto regionFile = "/dev/shm" + VoiceBus::objectName(busA);
    const auto mappings = [&]
    {
        // One line per mapping; one of a file since removed ends in " (deleted)".
        const auto maps = slurp("/proc/" + std::to_string(jackOut) + "/maps");
        long lines = 0;
        for (auto at = maps.find(regionFile); at != std::string::npos; at = maps.find(regionFile, at + 1))
            ++lines;
        return lines;
    };
    const auto residentKb = [&]
    {
        const auto status = slurp("/proc/" + std::to_string(jackOut) + "/status");
        const auto at = status.find("VmRSS:");
        return at == std::string::npos ? 0L : std::atol(status.c_str() + at + 6);
    };

    constexpr int madeAnew = 100, settled = 10;
    long mostMappings = 0, residentSettled = 0;
    for (int made = 1; made <= madeAnew; ++made)
    {
        ::shm_unlink(VoiceBus::objectName(busA).c_str());
        writeObject(busA, currentRegion(48000.0, 0, 0, ++sender));
        ASSERT_TRUE(heartbeatMoves(busA, 2)) << "jack-out did not follow region " << made << "\n"
                                             << tool.outputSoFar();
        // The one it left may still be mapped for a moment, until no thread can be inside it.
        mostMappings = std::max(mostMappings, mappings());
        if (made == settled)
            residentSettled = residentKb();
    }
    const long grown = residentKb() - residentSettled;
    std::printf("regions made anew %d times: at most %ld mapped at once, resident memory %+ld kB after the "
                "first %d\n",
                madeAnew, mostMappings, grown, settled);
    EXPECT_LE(mostMappings, 2) << "mappings of the bus's region files in jack-out";
    // Keeping each player would have cost several hundred kB a region. AddressSanitizer keeps what is
    // freed in quarantine, where memory grows whatever the tool does: there the mappings tell.
    if (!underAddressSanitizer)
    {
        EXPECT_LT(grown, 4096) << "kB of resident memory gained over " << madeAnew - settled << " regions";
    }

    expectEndsWhenBusACutShort(tool, "bus A's region was cut short under us: detached");
}

// The region jack-in publishes on, cut short under it (by anyone of the same user), ends it with its
// code rather than with SIGBUS in JACK's thread.
TEST_F(BusJack, JackInEndsWithItsCodeWhenItsRegionIsCutShort)
{
    JackServer server;
    ASSERT_TRUE(server.running()) << "jackd did not start:\n" << server.log();
    ToolProcess tool({"jack-in", "A"});
    ASSERT_TRUE(waitUntil(
        [&]
        {
            const auto view = VoiceBus::RegionView::open(busA, VoiceBus::RegionView::Access::readOnly);
            return view.region != nullptr && view.region->blockCounter > 1;
        }))
        << tool.outputSoFar();

    expectEndsWhenBusACutShort(tool, "bus A's region was cut short under us: stopped");
}

TEST_F(BusJack, JackOutResamplesAFortyFourKiloHertzBusToTheServersRate)
{
    JackServer server;
    ASSERT_TRUE(server.running()) << "jackd did not start:\n" << server.log();
    Probe probe;
    ASSERT_NE(nullptr, probe.client);
    Sender sender(busA, 0x4242424242424243ull);
    ASSERT_TRUE(sender.opened);
    sender.burst(1, 44100.0);
    ToolProcess tool({"jack-out", "A", "--connect", "probe:in"});
    ASSERT_TRUE(heartbeatMoves(busA, 2));
    ASSERT_TRUE(waitUntil([&] { return probe.connectedTo("tonquill-out-A:out"); }));

    constexpr double frequency = 1000.0;
    sender.sine(4000, frequency, 44100.0);
    // 4000 samples at 44.1 kHz come out as about 4354 at 48 kHz; wait until the sine has come and gone.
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
    // Less the last 32, over which it fades out as the burst ends.
    EXPECT_NEAR(4354.0 - 32.0, static_cast<double>(end - start), 30.0);

    // Away from the edges, where the filter rings, the output is the same sine at 48 kHz: fit its
    // phase and amplitude, then look at what is left over.
    const std::size_t from = start + 300, to = end - 300;
    const auto fit = fitSine(probe.recorded, from, to, frequency, 48000.0);
    EXPECT_NEAR(0.5, fit.amplitude, 0.001) << "amplitude";
    const double worst = fit.worstDeviation;
    EXPECT_LT(worst, 1.0e-4) << "worst deviation from the sine";
    std::printf("resampled 44.1 -> 48 kHz: worst deviation %.3g\n", worst);

    tool.signal(SIGINT);
    const auto result = tool.finish();
    EXPECT_EQ(Tool::success, result.exitCode) << result.err;
    EXPECT_NE(std::string::npos, result.out.find("A  44100 Hz -> 48000 Hz")) << result.out;
}

// A bus keeps the id of whoever published last: a closed DAW or an earlier jack-in leaves theirs.
// jack-in takes such a bus over and stops only for a sender that keeps publishing.
TEST_F(BusJack, JackInTakesOverABusItsLastSenderLeftAndStopsOnlyForOneStillPublishing)
{
    JackServer server;
    ASSERT_TRUE(server.running()) << "jackd did not start:\n" << server.log();
    const auto blocks = []
    {
        auto view = VoiceBus::RegionView::open(busB, VoiceBus::RegionView::Access::readOnly);
        return view.region != nullptr ? view.region->blockCounter : uint64_t{0};
    };

    // First a sender that published and went, then a jack-in that was ended with Ctrl-C.
    {
        Sender gone(busB, 0x99);
        ASSERT_TRUE(gone.opened);
        gone.burst(512, 48000.0);
    }
    for (const bool last : {false, true})
    {
        SCOPED_TRACE(last ? "after an earlier jack-in" : "after a sender that finished");
        ToolProcess tool({"jack-in", "B"});
        // Well past the two windows of a quarter second that would show a live sender (at 256
        // samples a period, 48 kHz).
        const auto from = blocks();
        ASSERT_TRUE(waitUntil([&] { return blocks() > from + 400; }));
        if (last)
        {
            Sender other(busB, 0x9b);
            other.steady(0.5f, 48000.0);
            const auto result = tool.finish();
            EXPECT_EQ(Tool::anotherSender, result.exitCode) << result.err;
            EXPECT_NE(std::string::npos,
                      result.err.find("bus B: another sender publishes on it too: stopped"))
                << result.err;
        }
        else
        {
            tool.signal(SIGINT);
            const auto result = tool.finish();
            EXPECT_EQ(Tool::success, result.exitCode) << result.err;
            EXPECT_EQ("", result.err);
        }
    }
}

// Whatever a sender writes, nothing but finite samples reaches the graph, and a rate that is no
// audio rate never reaches the resampler: jack-out stays responsive and ends on Ctrl-C.
TEST_F(BusJack, JackOutPlaysNoNonFiniteSampleAndSurvivesAnAbsurdRate)
{
    struct Case
    {
        const char* name;
        float value;
        double rate;
        const char* saying;
    };
    const Case cases[] = {
        {"NaN samples", NAN, 48000.0, "non-finite "},
        {"infinite samples", INFINITY, 44100.0, "non-finite "},
        {"infinite rate", 0.5f, INFINITY, "A  inf Hz (no audio rate): silent"},
        {"rate of 4e9", 0.5f, 4.0e9, "A  4000000000 Hz (no audio rate): silent"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        clearBuses();
        JackServer server;
        ASSERT_TRUE(server.running()) << "jackd did not start:\n" << server.log();
        Probe probe;
        ASSERT_NE(nullptr, probe.client);
        Sender sender(busA, 0x4343);
        ASSERT_TRUE(sender.opened);
        sender.steady(c.value, c.rate);
        ToolProcess tool({"jack-out", "A", "--connect", "probe:in"});
        ASSERT_TRUE(waitUntil([&] { return tool.outputSoFar().find(c.saying) != std::string::npos; }))
            << tool.outputSoFar();
        const auto heard = probe.recordedCount.load(std::memory_order_acquire);
        EXPECT_GT(heard, 0u);
        EXPECT_TRUE(std::all_of(probe.recorded.begin(), probe.recorded.begin() + static_cast<long>(heard),
                                [](float x) { return x == 0.0f; }))
            << "only silence can come of these";

        tool.signal(SIGINT);
        const auto result = tool.finish();
        EXPECT_EQ(Tool::success, result.exitCode) << result.err;
    }
}

TEST_F(BusJack, BothEndWithTheirCodeWhenTheServerGoesAway)
{
    for (const char* command : {"jack-in", "jack-out"})
    {
        SCOPED_TRACE(command);
        clearBuses();
        JackServer server;
        ASSERT_TRUE(server.running()) << "jackd did not start:\n" << server.log();
        Sender sender(busA, 0x77);
        ToolProcess tool({command, "A"});
        if (std::string(command) == "jack-out")
        {
            ASSERT_TRUE(heartbeatMoves(busA));
        }
        ASSERT_TRUE(waitUntil([&] { return tool.outputSoFar().find("A  ") != std::string::npos; }));
        server.stop();
        const auto result = tool.finish();
        EXPECT_EQ(Tool::jackServerGone, result.exitCode) << result.err;
        EXPECT_EQ("tonquill-bus: the JACK server went away: stopped\n", result.err);
    }
}

TEST_F(BusJack, RefusesWithoutAServerOrOnAForeignBus)
{
    ::setenv("JACK_DEFAULT_SERVER", ("tonquill-test-none-" + std::to_string(::getpid())).c_str(), 1);
    struct Case
    {
        const char* command;
        bool foreign;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"jack-in", false, Tool::noJackServer, "tonquill-bus: no JACK server is running under the name"},
        {"jack-out", false, Tool::noJackServer, "tonquill-bus: no JACK server is running under the name"},
        {"jack-in", true, Tool::foreignLayout, "tonquill-bus: bus A is laid out by another version"},
        {"jack-out", true, Tool::foreignLayout, "tonquill-bus: bus A is laid out by another version"},
    };
    const auto foreign = taggedBytes(0x11111111);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.command) + (c.foreign ? " on a foreign bus" : " without a server"));
        clearBuses();
        if (c.foreign)
            writeObject(busA, foreign);
        else
        {
            Sender sender(busA, 0x77); // a bus jack-out could attach to
            ASSERT_TRUE(sender.opened);
        }
        const auto result = runTool({c.command, "A"});
        EXPECT_EQ(c.code, result.exitCode);
        EXPECT_EQ(0u, result.err.find(c.message)) << result.err;
        EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
        if (c.foreign)
        {
            EXPECT_EQ(foreign, readObject(busA)) << "not a byte changed";
        }
    }
}

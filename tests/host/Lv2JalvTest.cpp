// The built LV2 bundle in a real LV2 host: Debian's jalv runs it as a client of a JACK server of the
// test's own, with a real-time process thread as in a studio. A client in this program plays a known
// signal into the plug-in's inputs and records its outputs; the voice is read from bus A in this
// program's private /dev/shm. jalv takes commands on its standard input, as a user types them.

#include "support/BusToolHarness.h"
#include "support/JackTestServer.h"
#include "support/TestEnvironment.h"
#include "voicebus/Receiver.h"
#include "voicebus/RegionView.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <jack/jack.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace TestEnvironment
{
extern bool sharedMemoryIsolated;
}

namespace
{
constexpr const char* pluginUri = "https://brindlewick.example/plugins/tonquill-fx";
constexpr std::size_t recordable = 48000 * 20;

/** jalv hosting the plug-in as JACK client "tq", with a pipe to its standard input. */
class Jalv
{
public:
    explicit Jalv(const std::string& logPath)
    {
        int input[2];
        if (::pipe(input) != 0)
            return;
        pid = ::fork();
        if (pid == 0)
        {
            ::dup2(input[0], 0);
            const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(input[1]);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execlp("jalv", "jalv", "-x", "-n", "tq", pluginUri, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        commands = input[1];
    }

    ~Jalv()
    {
        if (commands >= 0)
            ::close(commands); // jalv ends at the end of its input
        if (pid > 0)
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    bool started() const { return pid > 0 && commands >= 0; }

    void type(const std::string& line) const
    {
        const auto text = line + "\n";
        [[maybe_unused]] const auto written = ::write(commands, text.data(), text.size());
    }

private:
    pid_t pid = -1;
    int commands = -1;
};

/** Plays the same known signal into both of the plug-in's inputs and records both of its outputs. */
class Player
{
public:
    Player()
    {
        jack_status_t status{};
        client = jack_client_open("signal", JackNoStartServer, &status);
        if (client == nullptr)
            return;
        for (int ch = 0; ch < 2; ++ch)
        {
            outputs[ch] = jack_port_register(client, ("out_" + std::to_string(ch)).c_str(),
                                             JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            inputs[ch] = jack_port_register(client, ("in_" + std::to_string(ch)).c_str(),
                                            JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            heard[ch].resize(recordable);
        }
        jack_set_process_callback(client, process, this);
        jack_activate(client);
    }

    ~Player()
    {
        if (client != nullptr)
        {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }

    /** Connects both ways; false until the plug-in's client is active (JACK connects no ports of a
        client before), and true again once connected. */
    bool connectTo(const std::string& plugin)
    {
        const auto connect = [&](const std::string& from, const std::string& to)
        {
            const int result = jack_connect(client, from.c_str(), to.c_str());
            return result == 0 || result == EEXIST;
        };
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto n = std::to_string(ch + 1);
            if (!connect(jack_port_name(outputs[ch]), plugin + ":audio_in_" + n) ||
                !connect(plugin + ":audio_out_" + n, jack_port_name(inputs[ch])))
                return false;
        }
        return true;
    }

    /** Starts a recording of the outputs and of the signal sent meanwhile. */
    void record() { recording.store(true); }

    std::size_t recorded() const { return count.load(std::memory_order_acquire); }

    /** Whether each output heard the signal sent, bit for bit, at one fixed delay of whole periods. */
    bool passedBitForBit() const
    {
        const std::size_t n = recorded();
        for (uint32_t delay = 0; delay <= 4096; delay += 256)
        {
            bool same = n > delay + 48000;
            for (int ch = 0; ch < 2 && same; ++ch)
                for (std::size_t i = delay; i < n && same; ++i)
                {
                    const float played =
                        BusToolHarness::sentSample(static_cast<uint32_t>(firstSent + i - delay));
                    same = std::memcmp(&heard[ch][i], &played, sizeof played) == 0;
                }
            if (same)
                return true;
        }
        return false;
    }

    jack_client_t* client = nullptr;

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<Player*>(arg);
        for (int ch = 0; ch < 2; ++ch)
        {
            auto* out = static_cast<float*>(jack_port_get_buffer(self.outputs[ch], frames));
            for (jack_nframes_t i = 0; i < frames; ++i)
                out[i] = BusToolHarness::sentSample(static_cast<uint32_t>(self.sent + i));
        }
        if (self.recording.load(std::memory_order_relaxed))
        {
            const std::size_t have = self.count.load(std::memory_order_relaxed);
            if (have == 0)
                self.firstSent = self.sent;
            const std::size_t room = std::min<std::size_t>(frames, recordable - have);
            for (int ch = 0; ch < 2; ++ch)
                std::memcpy(self.heard[ch].data() + have, jack_port_get_buffer(self.inputs[ch], frames),
                            room * sizeof(float));
            self.count.store(have + room, std::memory_order_release);
        }
        self.sent += frames;
        return 0;
    }

    jack_port_t* outputs[2]{};
    jack_port_t* inputs[2]{};
    std::vector<float> heard[2];
    uint64_t sent = 0;
    uint64_t firstSent = 0;
    std::atomic<bool> recording{false};
    std::atomic<std::size_t> count{0};
};

bool hasJalv()
{
    return std::system("command -v jalv >/dev/null 2>&1") == 0;
}

uint64_t blocksOnBusA()
{
    const auto view = VoiceBus::RegionView::open(0, VoiceBus::RegionView::Access::readOnly);
    return view.region != nullptr ? VoiceBus::shared(view.region->blockCounter).load() : 0;
}
} // namespace

TEST(Jalv, PassesTheTrackBitForBitSendsTheVoiceAndStopsSendingWhenDisabled)
{
    if (!hasJalv())
        GTEST_SKIP() << "jalv is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(TestEnvironment::sharedMemoryIsolated) << "no private /dev/shm: bus A would be a real one";
    // Real-time where this process may use it (as root, as in CI): jalv's process thread then runs as
    // in a studio.
    JackServer server(JackServer::Scheduling::realtimeWhereAllowed);
    ASSERT_TRUE(server.running()) << server.log();
    ::setenv("LV2_PATH", TONQUILL_BUILD_DIR "/TonquillFX_artefacts/Release/LV2", 1);

    const auto log = TestEnvironment::makeFolder("jalv") + "/jalv.log";
    Jalv jalv(log);
    ASSERT_TRUE(jalv.started());
    Player player;
    ASSERT_NE(nullptr, player.client);
    ASSERT_TRUE(BusToolHarness::waitUntil([&] { return jack_port_by_name(player.client, "tq:audio_out_2"); }))
        << BusToolHarness::slurp(log);
    ASSERT_TRUE(BusToolHarness::waitUntil([&] { return player.connectTo("tq"); }))
        << BusToolHarness::slurp(log);

    // The voice: the same signal on both channels, as a mono copy on bus A.
    ASSERT_TRUE(BusToolHarness::waitUntil([] { return blocksOnBusA() > 10; })) << BusToolHarness::slurp(log);
    auto view = VoiceBus::RegionView::open(0, VoiceBus::RegionView::Access::readWrite);
    ASSERT_NE(nullptr, view.region);
    VoiceBus::Receiver receiver(*view.region);
    std::vector<float> voice;
    ASSERT_TRUE(BusToolHarness::waitUntil(
        [&]
        {
            receiver.poll(voice);
            return voice.size() >= 4800;
        }));
    double power = 0.0;
    for (const float sample : voice)
        power += static_cast<double>(sample) * sample;
    EXPECT_GT(power / static_cast<double>(voice.size()), 0.01) << "the voice on bus A is silent";

    player.record();
    ASSERT_TRUE(BusToolHarness::waitUntil([&] { return player.recorded() >= 96000; }));
    EXPECT_TRUE(player.passedBitForBit()) << "the track did not pass through unchanged";

    // Switched off through LV2's enabled port: nothing more is sent, the track still passes.
    jalv.type("enabled = 0");
    uint64_t lastBlocks = blocksOnBusA();
    int unchanged = 0;
    ASSERT_TRUE(BusToolHarness::waitUntil(
        [&]
        {
            const uint64_t now = blocksOnBusA();
            unchanged = now == lastBlocks ? unchanged + 1 : 0;
            lastBlocks = now;
            return unchanged >= 50;
        }))
        << BusToolHarness::slurp(log);
    const std::size_t before = player.recorded();
    ASSERT_TRUE(BusToolHarness::waitUntil([&] { return player.recorded() >= before + 96000; }));
    EXPECT_EQ(lastBlocks, blocksOnBusA()) << "still sending while disabled";
    EXPECT_TRUE(player.passedBitForBit()) << "the track did not pass through while disabled";
}

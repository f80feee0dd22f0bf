// The built bundles in Ardour 7, the DAW Linux users run, headless: ardour7-lua runs
// tests/host/ardour/session.lua and takes its steps on standard input. Ardour runs on a JACK server
// of the test's own (once on a PipeWire daemon of its own); a client in this program plays a known
// signal into a track and records the track's outputs; the voice is read from the bus in this
// program's private /dev/shm. Ardour's configuration, its plug-in cache and the VST3 bundle it finds
// live in this program's private HOME.

#include "devtools/host/PluginHost.h"
#include "support/BusToolHarness.h"
#include "support/JackTestServer.h"
#include "support/PipeWireTestServer.h"
#include "support/StateBlock.h"
#include "support/TestEnvironment.h"
#include "voicebus/Receiver.h"
#include "voicebus/RegionView.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <jack/jack.h>
#include <memory>
#include <optional>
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
namespace fs = std::filesystem;
using BusToolHarness::slurp;
using BusToolHarness::waitUntil;

const std::string sessionScript = TONQUILL_SOURCE_DIR "/tests/host/ardour/session.lua";
const std::string ardourLibraries = "/usr/lib/ardour7";

bool hasArdour()
{
    return std::system("command -v ardour7-lua >/dev/null 2>&1") == 0;
}

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

/** Ardour with its engine started and the session made or opened (`step`: new_session or
    open_session). Under load Ardour 7.3 sometimes registers its transport masters' ports a second
    time as it makes or opens a session, and ends on the clash: it is then started afresh, as a user
    would start it again. Nothing (with `failure`) on any other failure, or on a third clash. */
class Ardour;
std::unique_ptr<Ardour> withSession(const std::string& folder, const std::string& step,
                                    const std::string& arguments, std::string& failure);

/** The full JACK name of the port of Ardour's whose name, after the client's, is `shortName`
    ("Track/audio_in 1"). Ardour's client is "ardour" here; started without a name, its ports show as
    ":Track/audio_in 1". Empty while there is none. */
std::string ardourPort(jack_client_t* client, const std::string& shortName)
{
    std::string found;
    if (const char** names = jack_get_ports(client, nullptr, nullptr, 0))
    {
        for (const char** name = names; *name != nullptr && found.empty(); ++name)
        {
            const std::string full = *name;
            const auto colon = full.find(':');
            if (colon != std::string::npos && full.substr(colon + 1) == shortName)
                found = full;
        }
        jack_free(static_cast<void*>(names));
    }
    return found;
}

/** ardour7-lua running session.lua, its steps typed on its standard input; Ardour's output goes to
    a log. Ends with its input, killed if it does not. */
class Ardour
{
public:
    explicit Ardour(const std::string& folder)
        : reportPath(folder + "/report"), logPath(folder + "/ardour.log")
    {
        fs::remove(reportPath);
        int input[2];
        if (::pipe(input) != 0)
            return;
        pid = ::fork();
        if (pid == 0)
        {
            ::dup2(input[0], 0);
            const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(input[1]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execlp("ardour7-lua", "ardour7-lua", "-i", sessionScript.c_str(), reportPath.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        commands = input[1];
    }

    /** Ends Ardour and waits until the JACK server has dropped its client: the next Ardour's ports
        would clash with any still there. */
    ~Ardour()
    {
        if (commands >= 0)
            ::close(commands);
        if (pid > 0)
            BusToolHarness::waitForExit(pid);
        jack_status_t status{};
        if (auto* client = jack_client_open("ardour-gone", JackNoStartServer, &status))
        {
            waitUntil([&] { return ardourPort(client, "MTC in").empty(); });
            jack_client_close(client);
        }
    }

    Ardour(const Ardour&) = delete;
    Ardour& operator=(const Ardour&) = delete;

    /** Runs tonquill.<name>(arguments) and waits for its end: what it returned (empty for nothing),
        or nothing when it failed, with the reason in `failure`. */
    std::optional<std::string> step(const std::string& name, const std::string& arguments = "")
    {
        const auto id = std::to_string(++steps);
        const auto line =
            "step(\"" + id + "\", tonquill." + name + (arguments.empty() ? "" : ", ") + arguments + ")\n";
        if (pid <= 0 || ::write(commands, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        {
            failure = "ardour7-lua is not running";
            return std::nullopt;
        }
        std::string outcome;
        const bool ended = waitUntil(
            [&]
            {
                outcome = outcomeOf(id);
                return !outcome.empty() || ::waitpid(pid, nullptr, WNOHANG) == pid;
            });
        if (outcome.rfind("done", 0) == 0)
            return outcome.size() > 4 ? outcome.substr(5) : std::string();
        failure = (ended ? (outcome.empty() ? "ardour7-lua ended" : outcome) : "no answer") + " in step " +
                  name + "(" + arguments + ")\n" + slurp(logPath);
        return std::nullopt;
    }

    /** Starts Ardour's engine on the JACK server, and waits until it has made its transport
        masters' ports: a session made or opened before that makes them a second time, and Ardour
        gives up on the clash. */
    bool startEngine()
    {
        if (!run("start_engine"))
            return false;
        jack_status_t status{};
        auto* client = jack_client_open("ardour-ready", JackNoStartServer, &status);
        if (client == nullptr && std::getenv("PIPEWIRE_REMOTE") != nullptr)
            return true; // this program's JACK library does not reach PipeWire's graph
        const bool ready =
            client != nullptr && waitUntil(
                                     [&]
                                     {
                                         for (const char* port : {"MTC in", "LTC in", "MIDI Clock in"})
                                             if (ardourPort(client, port).empty())
                                                 return false;
                                         return true;
                                     });
        if (client != nullptr)
            jack_client_close(client);
        if (!ready)
            failure = "Ardour's engine never made its ports\n" + slurp(logPath);
        return ready;
    }

    /** Runs a step that must succeed; false (with `failure`) otherwise. */
    bool run(const std::string& name, const std::string& arguments = "")
    {
        return step(name, arguments).has_value();
    }

    std::string failure;

private:
    /** The report's line for step `id` without the id: "done[ RESULT]" or "failed: WHY". */
    std::string outcomeOf(const std::string& id) const
    {
        const auto report = slurp(reportPath);
        for (const char* verb : {"done ", "failed "})
        {
            const auto tag = std::string(verb) + id;
            for (auto at = report.find(tag); at != std::string::npos; at = report.find(tag, at + 1))
            {
                const auto end = report.find('\n', at);
                if (end == std::string::npos || (at > 0 && report[at - 1] != '\n'))
                    continue;
                const auto rest = report.substr(at + tag.size(), end - at - tag.size());
                if (rest.empty() || rest[0] == ' ' || rest[0] == ':')
                    return std::string(verb).substr(0, std::strlen(verb) - 1) + rest;
            }
        }
        return {};
    }

    std::string reportPath, logPath;
    pid_t pid = -1;
    int commands = -1;
    int steps = 0;
};

bool connect(jack_client_t* client, const std::string& from, const std::string& to)
{
    const int result = jack_connect(client, from.c_str(), to.c_str());
    return result == 0 || result == EEXIST;
}

/** What the test plays into a track: channel c of sample position k. Distinct, signed, not round,
    and different on each channel. */
float played(int channel, uint64_t k)
{
    return BusToolHarness::sentSample(static_cast<uint32_t>(k + static_cast<uint64_t>(channel) * 1000003u));
}

std::unique_ptr<Ardour> withSession(const std::string& folder, const std::string& step,
                                    const std::string& arguments, std::string& failure)
{
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        auto ardour = std::make_unique<Ardour>(folder);
        if (ardour->startEngine() && ardour->run(step, arguments))
            return ardour;
        failure = ardour->failure;
        if (failure.find("Failed to register port") == std::string::npos)
            return nullptr;
        if (step == "new_session")
            fs::remove_all(folder + "/tq");
    }
    return nullptr;
}

/** A click of full scale every 0.2 s, silence between. */
constexpr uint64_t clickPeriod = 9600;

float click(uint64_t k)
{
    return k % clickPeriod == 0 ? 1.0f : 0.0f;
}

/** A JACK client that plays into `channels` outputs (out_1 ...) and records its inputs (in_1 ...). */
class Tape
{
public:
    static constexpr std::size_t capacity = 48000 * 10;

    Tape(int channelCount, bool clicks) : channels(channelCount), playsClicks(clicks)
    {
        jack_status_t status{};
        client = jack_client_open("tape", JackNoStartServer, &status);
        if (client == nullptr)
            return;
        for (int c = 0; c < channels; ++c)
        {
            const auto n = std::to_string(c + 1);
            outputs[c] = jack_port_register(client, ("out_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                            JackPortIsOutput, 0);
            inputs[c] =
                jack_port_register(client, ("in_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            heard[c].resize(capacity);
        }
        jack_set_process_callback(client, process, this);
        jack_activate(client);
    }

    ~Tape()
    {
        if (client != nullptr)
        {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }

    Tape(const Tape&) = delete;
    Tape& operator=(const Tape&) = delete;

    std::string output(int c) const { return jack_port_name(outputs[c]); }
    std::string input(int c) const { return jack_port_name(inputs[c]); }

    /** Starts a new recording of the inputs, once the process callback has taken it up. */
    void record()
    {
        restart.store(true, std::memory_order_release);
        waitUntil([&] { return !restart.load(std::memory_order_acquire); });
    }

    std::size_t recorded() const { return count.load(std::memory_order_acquire); }
    uint64_t playedSoFar() const { return sent.load(std::memory_order_acquire); }

    /** Whether every input heard what was played on its channel bit for bit, at one fixed delay.
        Ardour lines its outputs up anew once ports are connected: the first samples are left out. */
    bool heardWhatWasPlayed() const
    {
        constexpr std::size_t settling = 8192;
        const std::size_t n = recorded();
        if (n < settling + 48000)
            return false;
        for (std::size_t delay = 0; delay <= settling; ++delay)
        {
            bool same = true;
            for (int c = 0; c < channels && same; ++c)
                for (std::size_t i = settling; i < n && same; ++i)
                {
                    const float expected = played(c, firstRecorded + i - delay);
                    same = std::memcmp(&heard[c][i], &expected, sizeof expected) == 0;
                }
            if (same)
                return true;
        }
        return false;
    }

    /** How long after the last click played before it input `c` heard its first click. */
    std::optional<uint64_t> clickDelay(int c) const
    {
        const std::size_t n = recorded();
        for (std::size_t i = 0; i < n; ++i)
            if (std::abs(heard[c][i]) >= 0.25f)
                return (firstRecorded + i) % clickPeriod;
        return std::nullopt;
    }

    jack_client_t* client = nullptr;

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<Tape*>(arg);
        const uint64_t first = self.sent.load(std::memory_order_relaxed);
        for (int c = 0; c < self.channels; ++c)
        {
            auto* out = static_cast<float*>(jack_port_get_buffer(self.outputs[c], frames));
            for (jack_nframes_t i = 0; i < frames; ++i)
                out[i] = self.playsClicks ? click(first + i) : played(c, first + i);
        }
        if (self.restart.load(std::memory_order_acquire))
        {
            self.count.store(0, std::memory_order_release);
            self.firstRecorded = first;
            self.recording = true;
            self.restart.store(false, std::memory_order_release);
        }
        if (self.recording)
        {
            const std::size_t have = self.count.load(std::memory_order_relaxed);
            const std::size_t room = std::min<std::size_t>(frames, capacity - have);
            for (int c = 0; c < self.channels; ++c)
                std::memcpy(self.heard[c].data() + have, jack_port_get_buffer(self.inputs[c], frames),
                            room * sizeof(float));
            self.count.store(have + room, std::memory_order_release);
        }
        self.sent.store(first + frames, std::memory_order_release);
        return 0;
    }

    const int channels;
    const bool playsClicks;
    jack_port_t* outputs[2]{};
    jack_port_t* inputs[2]{};
    std::vector<float> heard[2];
    uint64_t firstRecorded = 0;
    std::atomic<uint64_t> sent{0};
    bool recording = false; // JACK's thread only
    std::atomic<bool> restart{false};
    std::atomic<std::size_t> count{0};
};

/** Passes its input to its output within the period, and reports no capture latency for it: what
    comes out looks as if it had come in just now, whatever latency came with it. */
class LatencyHider
{
public:
    LatencyHider()
    {
        jack_status_t status{};
        client = jack_client_open("hide-latency", JackNoStartServer, &status);
        if (client == nullptr)
            return;
        in = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        out = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client, process, this);
        jack_set_latency_callback(client, reportNone, this);
        jack_activate(client);
    }

    ~LatencyHider()
    {
        if (client != nullptr)
        {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }

    LatencyHider(const LatencyHider&) = delete;
    LatencyHider& operator=(const LatencyHider&) = delete;

    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    jack_port_t* out = nullptr;

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<LatencyHider*>(arg);
        std::memcpy(jack_port_get_buffer(self.out, frames), jack_port_get_buffer(self.in, frames),
                    frames * sizeof(float));
        return 0;
    }

    static void reportNone(jack_latency_callback_mode_t mode, void* arg)
    {
        auto& self = *static_cast<LatencyHider*>(arg);
        if (mode != JackCaptureLatency)
            return;
        jack_latency_range_t none{0, 0};
        jack_port_set_latency_range(self.out, JackCaptureLatency, &none);
    }
};

//==============================================================================
uint64_t blocksOn(int bus)
{
    const auto view = VoiceBus::RegionView::open(bus, VoiceBus::RegionView::Access::readOnly);
    return view.region != nullptr ? VoiceBus::shared(view.region->blockCounter).load() : 0;
}

/** Waits until the bus's block counter has stood still for a while: its sender stopped. */
bool blocksStopped(int bus)
{
    uint64_t last = blocksOn(bus);
    int unchanged = 0;
    return waitUntil(
        [&]
        {
            const uint64_t now = blocksOn(bus);
            unchanged = now == last ? unchanged + 1 : 0;
            last = now;
            return unchanged >= 50;
        });
}

/** The plug-in's state with these settings, as the VST3 keeps it in a host's project. */
std::string stateBlock(int bus, float trimDb)
{
    return StateBlock::withAttributes("bus=\"" + std::to_string(bus) + "\" enabled=\"1\" gainDb=\"" +
                                      juce::String(trimDb, 1).toStdString() + "\"");
}

/** Puts `block` in place of the plug-in's state that Ardour saved in the session at `folder`, as
    another host or the window would have left it. The VST3's state sits in the session file, in the
    VST3 preset layout (a header with the class ID, the component's chunk, a chunk list); the LV2's
    in a state file of the plug-in's own, as JUCE's base64 text. */
bool replaceSavedState(const std::string& folder, const std::string& format, const std::string& block,
                       std::string& problem)
{
    if (format == "VST3")
    {
        const auto sessionFile = folder + "/tq.ardour";
        auto text = slurp(sessionFile);
        const auto start = text.find("<chunk>");
        const auto end = text.find("</chunk>", start);
        juce::MemoryOutputStream saved;
        if (end == std::string::npos ||
            !juce::Base64::convertFromBase64(saved, text.substr(start + 7, end - start - 7)) ||
            saved.getDataSize() < 48)
        {
            problem = "no VST3 state in " + sessionFile;
            return false;
        }
        juce::MemoryOutputStream preset;
        preset.write("VST3", 4);
        preset.writeInt(1);
        preset.write(static_cast<const char*>(saved.getData()) + 8, 32); // the class ID as Ardour wrote it
        const auto chunkAt = static_cast<juce::int64>(48);
        preset.writeInt64(chunkAt + static_cast<juce::int64>(block.size()));
        preset.write(block.data(), block.size());
        preset.write("List", 4);
        preset.writeInt(1);
        preset.write("Comp", 4);
        preset.writeInt64(chunkAt);
        preset.writeInt64(static_cast<juce::int64>(block.size()));
        text.replace(start + 7, end - start - 7,
                     juce::Base64::toBase64(preset.getData(), preset.getDataSize()).toStdString());
        return juce::File(sessionFile).replaceWithText(text);
    }
    const std::string key = "tonquill-fx:StateString> \"";
    int replaced = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder + "/plugins"))
    {
        if (entry.path().filename() != "state.ttl")
            continue;
        auto text = slurp(entry.path());
        const auto start = text.find(key);
        const auto end = start == std::string::npos ? start : text.find('"', start + key.size());
        if (end == std::string::npos)
            continue;
        const juce::MemoryBlock bytes(block.data(), block.size());
        text.replace(start + key.size(), end - start - key.size(), bytes.toBase64Encoding().toStdString());
        replaced += juce::File(entry.path().string()).replaceWithText(text) ? 1 : 0;
    }
    if (replaced == 0)
        problem = "no LV2 state in " + folder + "/plugins";
    return replaced > 0;
}

/** The first samples published on `bus` from now on. */
std::vector<float> voiceOn(int bus, std::size_t count, double& rate)
{
    auto view = VoiceBus::RegionView::open(bus, VoiceBus::RegionView::Access::readWrite);
    std::vector<float> voice;
    if (view.region == nullptr)
        return voice;
    VoiceBus::Receiver receiver(*view.region);
    waitUntil(
        [&]
        {
            receiver.poll(voice);
            return voice.size() >= count;
        });
    rate = receiver.sampleRate();
    return voice;
}

/** Whether `voice` is `expected` at some position of the last `window` played, within float rounding
    of the trim: where that is found, every sample must follow. */
bool voiceFollows(const std::vector<float>& voice, uint64_t playedSoFar, uint64_t window,
                  const std::function<float(uint64_t)>& expected, std::string& problem)
{
    const auto close = [](float heard, float want)
    { return std::abs(heard - want) <= 1e-5f * std::abs(want) + 1e-7f; };
    const uint64_t from = playedSoFar > window ? playedSoFar - window : 0;
    for (uint64_t k = from; k <= playedSoFar; ++k)
    {
        bool start = voice.size() >= 16;
        for (std::size_t i = 0; i < 16 && start; ++i)
            start = close(voice[i], expected(k + i));
        if (!start)
            continue;
        for (std::size_t i = 0; i < voice.size(); ++i)
            if (!close(voice[i], expected(k + i)))
            {
                problem = "voice sample " + std::to_string(i) + " is " + std::to_string(voice[i]) + ", not " +
                          std::to_string(expected(k + i));
                return false;
            }
        return true;
    }
    problem = "the voice is not the track's signal with the trim applied (first sample " +
              (voice.empty() ? std::string("none") : std::to_string(voice[0])) + ")";
    return false;
}

struct PassCase;

//==============================================================================
class ArdourTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!hasArdour())
            GTEST_SKIP() << "Ardour 7 is not installed: no ardour7-lua (scripts/setup.sh installs ardour)";
        ASSERT_TRUE(TestEnvironment::sharedMemoryIsolated)
            << "no private /dev/shm: the buses would be real ones";
        server = std::make_unique<JackServer>();
        ASSERT_TRUE(server->running()) << server->log();
        ::setenv("LV2_PATH", PluginHost::builtLv2Bundle().getParentDirectory().getFullPathName().toRawUTF8(),
                 1);
        installVst3ForArdour();
    }

    void TearDown() override
    {
        if (HasFailure() && server != nullptr)
            std::printf("The JACK server's log:\n%s\n", server->log().c_str());
        server.reset();
    }

    void passesTheTrackAndKeepsTheState(const PassCase& c);

    /** Copies the VST3 bundle into ~/.vst3 and has Ardour's scanner cache it: headless Ardour reads
        only its cache, and trusts an entry only if the cache file is newer, in whole seconds, than
        the module. The copy's module is dated an hour back, so that a scan in the second of the copy
        still counts. */
    void installVst3ForArdour()
    {
        const auto home = fs::path(std::getenv("HOME"));
        const auto bundle = home / ".vst3" / "Tonquill FX.vst3";
        if (fs::exists(bundle))
            return;
        fs::create_directories(bundle.parent_path());
        fs::copy(PluginHost::builtBundle().getFullPathName().toStdString(), bundle,
                 fs::copy_options::recursive);
        const auto module = bundle / "Contents" / "x86_64-linux" / "Tonquill FX.so";
        fs::last_write_time(module, fs::file_time_type::clock::now() - std::chrono::hours(1));
        const auto scan = "LD_LIBRARY_PATH=" + ardourLibraries + " " + ardourLibraries +
                          "/ardour-vst3-scanner -q '" + bundle.string() + "' > '" +
                          TestEnvironment::folder() + "/vst3-scan.log' 2>&1";
        ASSERT_EQ(0, std::system(scan.c_str())) << slurp(TestEnvironment::folder() + "/vst3-scan.log");
    }

    std::unique_ptr<JackServer> server;
};

struct PassCase
{
    const char* name;
    const char* format; // as Ardour names the plug-in type
    const char* plugin; // as Ardour finds it: the VST3 by name, the LV2 by URI
    int channels;       // of the track
    bool strictIo;      // Ardour's default for new tracks
    int bus;            // in the state put into the session
    float trimDb;
};

constexpr const char* lv2Uri = "https://brindlewick.example/plugins/tonquill-fx";

const PassCase passCases[] = {
    {"VST3 on a stereo track", "VST3", "Tonquill FX", 2, true, 3, -6.0f},
    {"LV2 on a stereo track", "LV2", lv2Uri, 2, true, 5, 12.5f},
    {"VST3 on a mono track, I/O not strict", "VST3", "Tonquill FX", 1, false, 2, 6.0f},
    {"LV2 on a mono track, I/O not strict", "LV2", lv2Uri, 1, false, 4, -3.0f},
};

const PassCase strictMonoCases[] = {
    {"VST3 on a mono track, strict I/O", "VST3", "Tonquill FX", 1, true, 6, 6.0f},
    {"LV2 on a mono track, strict I/O", "LV2", lv2Uri, 1, true, 7, -3.0f},
};
} // namespace

// A session is made with the plug-in on a track and saved; the plug-in's saved state is replaced by
// one with another bus and trim, as the window would have left it. Opened again, the track passes
// the signal bit for bit, the voice arrives on that bus at the session's rate with that trim, and
// Ardour's switch on the plug-in stops the blocks. Saved by Ardour and opened once more, the plug-in
// is still switched off (no blocks, the track still passes) and sends on that bus with that trim once
// switched on: what Ardour saved is what it restores.
void ArdourTest::passesTheTrackAndKeepsTheState(const PassCase& c)
{
    SCOPED_TRACE(c.name);
    const auto folder = TestEnvironment::makeFolder("ardour");
    const auto session = folder + "/tq";
    const auto track = std::string("Track");
    const auto sessionArguments = quoted(session) + ", \"tq\"";
    {
        std::string failure;
        const auto started = withSession(folder, "new_session", sessionArguments, failure);
        ASSERT_NE(nullptr, started) << failure;
        auto& ardour = *started;
        const auto strict = c.strictIo ? ", true" : ", false";
        ASSERT_TRUE(ardour.run("add_track", quoted(track) + ", " + std::to_string(c.channels) + strict))
            << ardour.failure;
        ASSERT_TRUE(
            ardour.run("add_plugin", quoted(track) + ", " + quoted(c.plugin) + ", " + quoted(c.format)))
            << ardour.failure;
        ASSERT_TRUE(ardour.run("save")) << ardour.failure;
    }
    TestEnvironment::removeRegions(); // bus A, which the plug-in sent on meanwhile
    std::string problem;
    ASSERT_TRUE(replaceSavedState(session, c.format, stateBlock(c.bus, c.trimDb), problem)) << problem;
    // The voice: the mean of the track's channels, trimmed.
    const float gain = std::pow(10.0f, c.trimDb / 20.0f);
    const auto expectedVoice = [&](uint64_t k)
    {
        float sum = 0.0f;
        for (int ch = 0; ch < c.channels; ++ch)
            sum += played(ch, k);
        return sum / static_cast<float>(c.channels) * gain;
    };

    Tape tape(c.channels, false);
    ASSERT_NE(nullptr, tape.client);
    // Ardour's track ports, once they show, to the tape's.
    const auto patch = [&]
    {
        return waitUntil(
            [&]
            {
                for (int ch = 0; ch < c.channels; ++ch)
                {
                    const auto n = std::to_string(ch + 1);
                    const auto in = ardourPort(tape.client, track + "/audio_in " + n);
                    const auto out = ardourPort(tape.client, track + "/audio_out " + n);
                    if (in.empty() || out.empty() || !connect(tape.client, tape.output(ch), in) ||
                        !connect(tape.client, out, tape.input(ch)))
                        return false;
                }
                return true;
            });
    };
    const auto passesBitForBit = [&]
    {
        tape.record();
        return waitUntil([&] { return tape.recorded() >= 96000; }) && tape.heardWhatWasPlayed();
    };
    const auto voiceArrives = [&]
    {
        EXPECT_TRUE(waitUntil([&] { return blocksOn(c.bus) > 10; })) << "nothing on the bus of the state";
        double rate = 0;
        const auto voice = voiceOn(c.bus, 4800, rate);
        EXPECT_EQ(48000.0, rate);
        EXPECT_TRUE(voiceFollows(voice, tape.playedSoFar(), 96000, expectedVoice, problem)) << problem;
    };

    {
        std::string failure;
        const auto started = withSession(folder, "open_session", sessionArguments, failure);
        ASSERT_NE(nullptr, started) << failure;
        auto& ardour = *started;
        ASSERT_TRUE(patch()) << "Ardour's track ports never showed";
        // Ardour runs an LV2 plug-in for a moment as it loads it, before it restores its state: one
        // block may land on bus A then, but the track's voice must not.
        const uint64_t onBusA = blocksOn(0);
        EXPECT_TRUE(passesBitForBit()) << "the track did not pass through unchanged";
        voiceArrives();
        EXPECT_EQ(onBusA, blocksOn(0)) << "the voice went to bus A as well";

        ASSERT_TRUE(ardour.run("enable_plugin", quoted(track) + ", false")) << ardour.failure;
        ASSERT_TRUE(blocksStopped(c.bus));
        const uint64_t blocks = blocksOn(c.bus);
        EXPECT_TRUE(passesBitForBit()) << "the track did not pass through while switched off";
        EXPECT_EQ(blocks, blocksOn(c.bus)) << "still sending while switched off";
        ASSERT_TRUE(ardour.run("save")) << ardour.failure;
    }
    TestEnvironment::removeRegions();
    {
        std::string failure;
        const auto started = withSession(folder, "open_session", sessionArguments, failure);
        ASSERT_NE(nullptr, started) << failure;
        auto& ardour = *started;
        ASSERT_TRUE(patch()) << "Ardour's track ports never showed";
        EXPECT_EQ("false", ardour.step("plugin_enabled", quoted(track)).value_or(ardour.failure));
        EXPECT_TRUE(passesBitForBit()) << "the track did not pass through while switched off";
        EXPECT_EQ(0u, blocksOn(c.bus)) << "sending, although saved switched off";

        ASSERT_TRUE(ardour.run("enable_plugin", quoted(track) + ", true")) << ardour.failure;
        voiceArrives();
    }
    TestEnvironment::removeRegions();
}

TEST_F(ArdourTest, PassesTheTrackSendsTheVoiceAndTheSessionKeepsItsState)
{
    for (const auto& c : passCases)
        passesTheTrackAndKeepsTheState(c);
}

// Ardour 7.3 keeps the plug-in's stereo pair on a mono track with strict I/O (its default for new
// tracks) and feeds the second input nothing: the VST3 then leaves the track silent and sends
// nothing, the LV2 changes the track's audio and sends half its level. Run it with
// --gtest_also_run_disabled_tests.
TEST_F(ArdourTest, DISABLED_OnAMonoTrackWithStrictIoPassesTheTrackSendsTheVoiceAndTheSessionKeepsItsState)
{
    for (const auto& c : strictMonoCases)
        passesTheTrackAndKeepsTheState(c);
}

// The latency a DAW lines a recording up by, end to end: a click played into a track through the
// plug-in (bus A), `tonquill-bus jack-out A` into a second track's input, both recording one take.
// Ardour should move what each track records back by the capture latency of the port it records
// from, so that the click on the second track lies where it lies on the first, although it came
// through the bus later. Through a client that hides that latency, the click lands late by
// jack-out's distance: what the first case would show if jack-out reported none.
// Disabled: Ardour 7.3 run this way takes the Return input's capture latency (jack-out's report
// and 16 samples more) but places both takes where the transport started, so the click on Return
// lies as late as it came (784 or 528 samples as jack-out plays it) and nothing is lined up; some
// runs find the first click on Voice a period of clicks later still. Run it with
// --gtest_also_run_disabled_tests.
TEST_F(ArdourTest, DISABLED_ARecordingOfJackOutLinesUpWithTheTrackItCameFrom)
{
    struct Case
    {
        const char* name;
        bool hideLatency;
    };
    const Case cases[] = {{"jack-out's latency reported", false}, {"jack-out's latency hidden", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto folder = TestEnvironment::makeFolder("ardour");
        const auto sessionArguments = quoted(folder + "/tq") + ", \"tq\"";
        {
            std::string failure;
            const auto started = withSession(folder, "new_session", sessionArguments, failure);
            ASSERT_NE(nullptr, started) << failure;
            auto& ardour = *started;
            // The voice's track is stereo: Ardour leaves a stereo plug-in's second input empty on a
            // mono track (see above).
            ASSERT_TRUE(ardour.run("add_track", "\"Voice\", 2")) << ardour.failure;
            ASSERT_TRUE(ardour.run("add_track", "\"Return\", 1")) << ardour.failure;
            ASSERT_TRUE(ardour.run("add_plugin", "\"Voice\", \"Tonquill FX\", \"VST3\"")) << ardour.failure;
            ASSERT_TRUE(ardour.run("save")) << ardour.failure;
        }
        // Ardour lines a take up by its input's capture latency only when the track aligns with
        // existing material, which it picks by itself ("Automatic") only for a sound card's inputs.
        // Ardour 7.3's scripting cannot set it: the session file is told, as the track's menu would.
        const auto sessionFile = folder + "/tq/tq.ardour";
        auto text = slurp(sessionFile);
        const std::string automatic = "alignment-choice=\"Automatic\"";
        for (auto at = text.find(automatic); at != std::string::npos; at = text.find(automatic))
            text.replace(at, automatic.size(), "alignment-choice=\"UseExistingMaterial\"");
        ASSERT_TRUE(juce::File(sessionFile).replaceWithText(text));
        TestEnvironment::removeRegions();

        std::string failure;

        const auto started = withSession(folder, "open_session", sessionArguments, failure);

        ASSERT_NE(nullptr, started) << failure;

        auto& ardour = *started;
        ASSERT_TRUE(waitUntil([] { return blocksOn(0) > 0; })) << "nothing on bus A";

        Tape tape(2, true);
        ASSERT_NE(nullptr, tape.client);
        // The previous case's jack-out may not have left the server yet.
        ASSERT_TRUE(
            waitUntil([&] { return jack_port_by_name(tape.client, "tonquill-out-A:out") == nullptr; }));
        BusToolHarness::ToolProcess jackOut({"jack-out", "A"});
        LatencyHider hider;
        ASSERT_NE(nullptr, hider.client);
        jack_port_t* played = nullptr;
        ASSERT_TRUE(
            waitUntil([&] { return (played = jack_port_by_name(tape.client, "tonquill-out-A:out")); }))
            << jackOut.outputSoFar();
        ASSERT_TRUE(waitUntil(
            [&]
            {
                for (int ch = 0; ch < 2; ++ch)
                {
                    const auto voiceInput =
                        ardourPort(tape.client, "Voice/audio_in " + std::to_string(ch + 1));
                    if (voiceInput.empty() || !connect(tape.client, tape.output(ch), voiceInput))
                        return false;
                }
                return true;
            }))
            << "Ardour's track ports never showed";
        // Ardour connects its own input, as its routing grid would.
        if (c.hideLatency)
        {
            ASSERT_TRUE(waitUntil(
                [&] { return connect(tape.client, "tonquill-out-A:out", jack_port_name(hider.in)); }));
            ASSERT_TRUE(ardour.run("connect_input", "\"Return\", 1, " + quoted(jack_port_name(hider.out))))
                << ardour.failure;
        }
        else
            ASSERT_TRUE(ardour.run("connect_input", "\"Return\", 1, \"tonquill-out-A:out\""))
                << ardour.failure;
        // jack-out reports its distance once it has measured the sender's blocks.
        jack_latency_range_t reported{0, 0};
        ASSERT_TRUE(waitUntil(
            [&]
            {
                jack_port_get_latency_range(played, JackCaptureLatency, &reported);
                return reported.max > 0;
            }));

        // What jack-out plays, heard directly: the bus's true delay behind the track.
        ASSERT_TRUE(connect(tape.client, "tonquill-out-A:out", tape.input(0)));
        tape.record();
        // Ardour takes the latency it lines a take up by when the track is armed: once it knows it.
        std::optional<std::string> seen;
        ASSERT_TRUE(waitUntil(
            [&] { return (seen = ardour.step("input_latency", "\"Return\"")).value_or("").size() > 0; }))
            << ardour.failure;
        for (const char* track : {"\"Voice\"", "\"Return\""})
            ASSERT_TRUE(ardour.run("arm", track)) << ardour.failure;
        ASSERT_TRUE(ardour.run("start_recording")) << ardour.failure;
        const uint64_t from = tape.playedSoFar();
        ASSERT_TRUE(waitUntil([&] { return tape.playedSoFar() > from + 48000 * 2; }));
        ASSERT_TRUE(ardour.run("stop_recording")) << ardour.failure;
        // The take becomes regions once Ardour has stopped and written it.
        const auto firstClick = [&](const char* track)
        {
            std::optional<std::string> at;
            waitUntil(
                [&]
                {
                    at = ardour.step("first_click", quoted(track));
                    return at.has_value() || ardour.failure.find("no take yet") == std::string::npos;
                });
            return at;
        };
        const auto clickAt = firstClick("Voice");
        ASSERT_TRUE(clickAt.has_value()) << ardour.failure;
        const auto returnAt = firstClick("Return");
        ASSERT_TRUE(returnAt.has_value()) << ardour.failure;
        const long offset = std::stol(*returnAt) - std::stol(*clickAt);
        const auto delay = tape.clickDelay(0);
        ASSERT_TRUE(delay.has_value()) << "jack-out played no click";
        std::printf("[ %s ] the click recorded on Return lies %ld samples after the one on Voice; jack-out "
                    "plays it %lu samples after the track gets it, reports %u; Ardour takes %s\n",
                    c.name, offset, static_cast<unsigned long>(*delay), reported.max, seen->c_str());
        if (c.hideLatency)
            EXPECT_NEAR(static_cast<double>(reported.max), static_cast<double>(offset), 4.0);
        else
            EXPECT_NEAR(0.0, static_cast<double>(offset), 4.0);
    }
}

// The same session under PipeWire's JACK library (what pw-jack runs a program with), on a PipeWire
// daemon of the test's own: Ardour runs headless there, the plug-in sends at the session's rate, and
// Ardour's switch stops it. The track's input is left unconnected: this program's own JACK clients
// reach only a JACK server.
TEST(ArdourOnPipeWire, RunsTheSessionAndThePlugInSendsUntilSwitchedOff)
{
    if (!hasArdour())
        GTEST_SKIP() << "Ardour 7 is not installed: no ardour7-lua (scripts/setup.sh installs ardour)";
    if (!PipeWireDaemon::installed() || PipeWireJack::load() == nullptr)
        GTEST_SKIP() << "PipeWire or its JACK library is not installed (scripts/setup.sh installs both)";
    ASSERT_TRUE(TestEnvironment::sharedMemoryIsolated) << "no private /dev/shm: the buses would be real ones";
    const char* earlier = std::getenv("LD_LIBRARY_PATH");
    const std::string libraryPath = earlier != nullptr ? earlier : "";
    const std::string home = std::getenv("HOME");
    // A configuration of its own: Ardour remembers the JACK server the tests before used.
    ::setenv("HOME", TestEnvironment::makeFolder("home-pipewire").c_str(), 1);
    PipeWireJack::useForChildren();
    {
        PipeWireDaemon daemon(48000);
        ASSERT_TRUE(daemon.running()) << daemon.log();
        ::setenv("LV2_PATH", PluginHost::builtLv2Bundle().getParentDirectory().getFullPathName().toRawUTF8(),
                 1);
        const auto folder = TestEnvironment::makeFolder("ardour-pipewire");
        std::string failure;
        const auto started = withSession(folder, "new_session", quoted(folder + "/tq") + ", \"tq\"", failure);
        ASSERT_NE(nullptr, started) << failure;
        auto& ardour = *started;
        ASSERT_TRUE(ardour.run("add_track", "\"Track\", 2")) << ardour.failure;
        ASSERT_TRUE(ardour.run("add_plugin", "\"Track\", " + quoted(lv2Uri) + ", \"LV2\"")) << ardour.failure;
        ASSERT_TRUE(waitUntil([] { return blocksOn(0) > 100; })) << "nothing on bus A\n" << daemon.log();
        double rate = 0;
        voiceOn(0, 4800, rate);
        EXPECT_EQ(48000.0, rate);
        ASSERT_TRUE(ardour.run("enable_plugin", "\"Track\", false")) << ardour.failure;
        EXPECT_TRUE(blocksStopped(0));
    }
    // The tests after this one start Ardour on a JACK server again.
    if (earlier != nullptr)
        ::setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
    else
        ::unsetenv("LD_LIBRARY_PATH");
    for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"})
        ::unsetenv(name);
    ::setenv("HOME", home.c_str(), 1);
    TestEnvironment::removeRegions();
}

// tonquill-bus jack-in and jack-out: a JACK client with one port, bridging a bus and the JACK graph
// (and through it PipeWire, other programs and other machines). The process callbacks only fetch
// their port buffer and hand it to JackBridge; the main thread opens, connects, shows the status
// line and watches for the end.

#include "tools/BusTool.h"
#include "tools/JackBridge.h"
#include "voicebus/MappingGuard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/thread.h>
#include <optional>
#include <pthread.h>
#include <random>
#include <thread>
#include <unistd.h>

namespace BusTool
{
namespace
{
using Clock = std::chrono::steady_clock;

std::atomic<bool> serverGone{false};

void ignoreJackMessage(const char*) {}

void onShutdown(void*)
{
    serverGone.store(true);
}

/** A JACK client that is closed however the command ends. */
class Client
{
public:
    ~Client()
    {
        if (handle != nullptr)
        {
            stop();
            jack_client_close(handle);
        }
    }

    /** Ends the process callbacks: after this, nothing the callback was given is touched again. */
    void stop()
    {
        if (handle != nullptr && !stopped && !serverGone.load())
            jack_deactivate(handle);
        stopped = true;
    }

    /** Opens the client without ever starting a server; explains in one line why it cannot. */
    int open(const std::string& name)
    {
        // libjack reports on stderr by itself; this tool says it once, in its own words.
        jack_set_error_function(ignoreJackMessage);
        jack_set_info_function(ignoreJackMessage);
        jack_status_t status{};
        handle = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (handle == nullptr)
        {
            const char* server = std::getenv("JACK_DEFAULT_SERVER");
            return fail(noJackServer,
                        std::string("no JACK server is running") +
                            (server != nullptr ? std::string(" under the name '") + server + "'" : "") +
                            " (start one, or PipeWire's JACK service): nothing attached");
        }
        jack_on_shutdown(handle, onShutdown, nullptr);
        return success;
    }

    int connect(jack_port_t* port, const std::vector<std::string>& others, bool output)
    {
        const char* own = jack_port_name(port);
        for (const auto& other : others)
        {
            const int result =
                output ? jack_connect(handle, own, other.c_str()) : jack_connect(handle, other.c_str(), own);
            if (result != 0 && result != EEXIST)
                return fail(jackPortUnavailable, "cannot connect " + std::string(own) + " to '" + other +
                                                     "': no such port, or not of the right direction");
        }
        return success;
    }

    jack_client_t* handle = nullptr;
    bool stopped = false;
};

uint64_t newSenderId()
{
    std::random_device source;
    const uint64_t id = (static_cast<uint64_t>(source()) << 32) ^ source();
    return id | 1u; // odd, as the plug-in's are
}

std::string levelText(float peak)
{
    if (!(peak > 0.0f))
        return "  -inf dBFS";
    return format("%6.1f dBFS", 20.0 * std::log10(static_cast<double>(peak)));
}

/** A meter's peak as the status line shows it: taken at most every 100 ms, held in between. */
class ShownLevel
{
public:
    std::string text(PeakMeter& meter)
    {
        if (Clock::now() >= next)
        {
            peak = meter.take();
            next = Clock::now() + std::chrono::milliseconds(100);
        }
        return levelText(peak);
    }

private:
    float peak = 0.0f;
    Clock::time_point next = Clock::now();
};

/** Shows the status line until Ctrl-C, the server's end or `stop` says otherwise. */
template <typename Line, typename Stop>
int watch(Line&& line, Stop&& stop)
{
    const bool interactive = ::isatty(STDOUT_FILENO) != 0;
    const auto period = interactive ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    auto nextLine = Clock::now() + period;
    int code = success;
    while (stopRequested == 0)
    {
        if (serverGone.load())
        {
            code = jackServerGone;
            break;
        }
        if ((code = stop()) != success)
            break;
        if (Clock::now() >= nextLine)
        {
            std::printf(interactive ? "\r%s\x1b[K" : "%s\n", line().c_str());
            std::fflush(stdout);
            nextLine = Clock::now() + period;
        }
        sleepMs(10);
    }
    std::printf(interactive ? "\r%s\x1b[K\n" : "%s\n", line().c_str());
    std::fflush(stdout);
    if (code == jackServerGone)
    {
        fail(code, "the JACK server went away: stopped");
        // A client whose server died cannot be closed cleanly: libjack may wait for it for good, in
        // closing the client or in a thread that still asks it the time. Everything else is the
        // kernel's to reclaim, so the tool ends here, with what it printed on its way out.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

/** Tells a sender that still publishes on jack-in's bus from one that merely left its id behind.
    Every block published after another sender's counts a collision. A finished sender (a closed
    DAW, an earlier jack-in) leaves one: the first block finds its id. A live one keeps adding them,
    window after window. */
class LiveSenderWatch
{
public:
    explicit LiveSenderWatch(const VoiceBus::Endpoint& e) : endpoint(e) {}

    bool anotherPublishes()
    {
        if (Clock::now() < windowEnd)
            return false;
        const int32_t collisions = endpoint.collisionCount.load();
        windowsWithCollisions = collisions != seen ? windowsWithCollisions + 1 : 0;
        seen = collisions;
        windowEnd = Clock::now() + window;
        return windowsWithCollisions >= 2;
    }

private:
    static constexpr auto window = std::chrono::milliseconds(250);
    const VoiceBus::Endpoint& endpoint;
    int32_t seen = 0;
    int windowsWithCollisions = 0;
    Clock::time_point windowEnd = Clock::now() + window;
};

/** Declared after what a process callback uses, so that it stops the callbacks before those go. */
struct StopsOnReturn
{
    Client& client;
    ~StopsOnReturn() { client.stop(); }
};

int publishProcess(jack_nframes_t frames, void* arg);
int playProcess(jack_nframes_t frames, void* arg);

struct InSide
{
    jack_port_t* port = nullptr;
    Publisher* publisher = nullptr;
    double rate = 0.0;
};

/** JACK's frame clock without its wrap every 2^32 frames (a day at 48 kHz). */
class FrameCount
{
public:
    double operator()(jack_nframes_t raw) noexcept
    {
        // Signed: the interpolated clock may step back a little when a period comes late.
        total = started ? total + static_cast<double>(static_cast<int32_t>(raw - last)) : raw;
        started = true;
        last = raw;
        return total;
    }

private:
    bool started = false;
    jack_nframes_t last = 0;
    double total = 0.0;
};

/** The players of one jack-out, one for each region the bus's name led to while it ran (a sender
    that started after a clean-up makes the region anew). The JACK callbacks and the arrival watch
    use the newest, read anew each time; earlier ones stay until the client has stopped, as a callback
    may still be inside one. */
class FollowedPlayers
{
public:
    FollowedPlayers(int busIndex, RegionView&& first, double outputRate, PlayerSettings playerSettings)
        : bus(busIndex), rate(outputRate), settings(playerSettings)
    {
        add(std::move(first));
    }

    /** Any thread. */
    Player& current() noexcept { return *newest.load(std::memory_order_acquire); }

    /** Main thread, every few milliseconds: once the region played has gone quiet and the bus's name
        leads to another region of this layout, plays that one from the next period on. A live
        sender on the old region is played to its end: a name that changed says nothing of it. */
    void follow()
    {
        if (Clock::now() < nextLook)
            return;
        nextLook = Clock::now() + lookAgain;
        if (current().playing())
            return;
        auto fresh = RegionView::open(bus, RegionView::Access::readWrite);
        if (fresh.state == RegionState::current && fresh.identity != views.back()->identity)
            add(std::move(fresh));
    }

    const RegionView& view() const noexcept { return *views.back(); }

    /** Summed over every player, as the status line counts them. */
    uint64_t total(std::atomic<uint64_t> Player::*counter) const
    {
        uint64_t sum = 0;
        for (const auto& player : players)
            sum += ((*player).*counter).load(std::memory_order_relaxed);
        return sum;
    }

private:
    static constexpr auto lookAgain = std::chrono::milliseconds(500);

    void add(RegionView&& view)
    {
        views.push_back(std::make_unique<RegionView>(std::move(view)));
        players.push_back(std::make_unique<Player>(*views.back()->region, rate, settings));
        players.back()->maintain(); // a resampler for the bus's current rate, before its first period
        newest.store(players.back().get(), std::memory_order_release);
    }

    const int bus;
    const double rate;
    const PlayerSettings settings;
    std::vector<std::unique_ptr<RegionView>> views;
    std::vector<std::unique_ptr<Player>> players;
    std::atomic<Player*> newest{nullptr};
    Clock::time_point nextLook = Clock::now() + lookAgain;
};

struct OutSide
{
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    FollowedPlayers* players = nullptr;
    FrameCount frames; // the callback's own
};

// A DAW recording jack-out's port learns from JACK how late the voice reaches it, and can shift the
// take back by as much.
void reportLatency(jack_latency_callback_mode_t mode, void* arg)
{
    if (mode != JackCaptureLatency)
        return;
    auto& side = *static_cast<OutSide*>(arg);
    Player& player = side.players->current();
    const auto frames = static_cast<jack_nframes_t>(std::lround(player.targetSeconds() * player.outputRate));
    jack_latency_range_t range{frames, frames};
    jack_port_set_latency_range(side.port, JackCaptureLatency, &range);
}

// Re-sorting the graph can move jack-out before or after the sender in the cycle (a port connected,
// a client added), which steps the distance it finds by a period on the same clock.
int graphOrderChanged(void* arg)
{
    static_cast<OutSide*>(arg)->players->current().graphReordered();
    return 0;
}

int publishProcess(jack_nframes_t frames, void* arg)
{
    auto& side = *static_cast<InSide*>(arg);
    const auto* samples = static_cast<const float*>(jack_port_get_buffer(side.port, frames));
    side.publisher->process(samples, frames, side.rate);
    return 0;
}

int playProcess(jack_nframes_t frames, void* arg)
{
    auto& side = *static_cast<OutSide*>(arg);
    // Where this period begins on the server's frame clock: read from the client's shared timer.
    const Player::CycleTime cycle{side.frames(jack_last_frame_time(side.client))};
    side.players->current().process(static_cast<float*>(jack_port_get_buffer(side.port, frames)), frames,
                                    cycle);
    return 0;
}

/** Notes when the sender's blocks arrive, every millisecond, on JACK's clock, for as long as it lives. */
class ArrivalWatch
{
public:
    ArrivalWatch(FollowedPlayers& p, jack_client_t* c) : players(p), client(c)
    {
        // Timing is all it does: on a real-time server it runs on real-time scheduling too, below
        // the process thread, so that a busy machine does not make the blocks look late.
        const int priority = std::max(1, jack_client_real_time_priority(client) - 5);
        started =
            jack_client_create_thread(client, &thread, priority, jack_is_realtime(client), run, this) == 0;
    }

    ~ArrivalWatch()
    {
        stop.store(true);
        if (started)
            ::pthread_join(thread, nullptr);
    }

    ArrivalWatch(const ArrivalWatch&) = delete;
    ArrivalWatch& operator=(const ArrivalWatch&) = delete;

private:
    static void* run(void* arg)
    {
        auto& self = *static_cast<ArrivalWatch*>(arg);
        while (!self.stop.load())
        {
            // JACK's frame clock, interpolated between periods on its own estimate of their timing.
            self.players.current().observe(self.frames(jack_frame_time(self.client)));
            sleepMs(1);
        }
        return nullptr;
    }

    FollowedPlayers& players;
    jack_client_t* const client;
    FrameCount frames;
    std::atomic<bool> stop{false};
    jack_native_thread_t thread{};
    bool started = false;
};

/** What jack-in refuses before it publishes anything, as the other commands refuse it. */
int checkBeforeSending(int bus)
{
    const auto view = RegionView::open(bus, RegionView::Access::readOnly);
    const auto code = exitCodeFor(view.state, Role::sending);
    return code == success ? success : fail(code, refusal(bus, view, Role::sending));
}
} // namespace

int runJackIn(int bus, const JackOptions& options)
{
    if (const int code = checkBeforeSending(bus); code != success)
        return code;
    installStopHandlers();
    Client client;
    if (const int code = client.open(options.name); code != success)
        return code;

    VoiceBus::Endpoint endpoint;
    endpoint.senderId = newSenderId();
    endpoint.open(bus);
    if (endpoint.region == nullptr || endpoint.versionMismatch.load())
        return checkBeforeSending(bus) != success
                   ? foreignLayout
                   : fail(regionUnusable, busName(bus) + ": cannot open its region: not sending");

    Publisher publisher(endpoint);
    InSide side;
    side.port = jack_port_register(client.handle, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    side.publisher = &publisher;
    side.rate = jack_get_sample_rate(client.handle);
    // The callback uses `side`, `publisher` and `endpoint`: it must stop before they go, whichever
    // way this returns.
    const StopsOnReturn stopsFirst{client};
    if (side.port == nullptr || jack_set_process_callback(client.handle, publishProcess, &side) != 0 ||
        jack_activate(client.handle) != 0)
        return fail(failure, "the JACK server refused the client's port");
    if (const int code = client.connect(side.port, options.connect, false); code != success)
        return code;

    std::printf("%s publishes on %s as sender %016" PRIx64 " at %s\n", jack_port_name(side.port),
                busName(bus).c_str(), endpoint.senderId, rateText(side.rate).c_str());
    std::fflush(stdout);

    ShownLevel level;
    const auto line = [&]
    {
        return std::string(1, VoiceBus::busLetter(bus)) + "  " + rateText(side.rate) + "  " +
               level.text(publisher.meter) + format("  blocks %" PRIu64, publisher.blocks.load());
    };
    LiveSenderWatch others(endpoint);
    const int code = watch(line, [&] { return others.anotherPublishes() ? anotherSender : success; });
    if (code == anotherSender)
        fail(code, busName(bus) + ": another sender publishes on it too: stopped");
    return code;
}

int runJackOut(int bus, const JackOptions& options)
{
    RegionView view;
    if (const int code = attach(bus, view); code != success)
        return code;
    installStopHandlers();
    Client client;
    if (const int code = client.open(options.name); code != success)
        return code;

    FollowedPlayers players(bus, std::move(view), jack_get_sample_rate(client.handle),
                            PlayerSettings{options.latencySeconds});
    OutSide side;
    side.port = jack_port_register(client.handle, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    side.players = &players;
    side.client = client.handle;
    const ArrivalWatch arrivals(players, client.handle);
    // The callbacks use `side` and the players: they must stop before those go, whichever way this
    // returns.
    const StopsOnReturn stopsFirst{client};
    if (side.port == nullptr || jack_set_process_callback(client.handle, playProcess, &side) != 0 ||
        jack_set_latency_callback(client.handle, reportLatency, &side) != 0 ||
        jack_set_graph_order_callback(client.handle, graphOrderChanged, &side) != 0 ||
        jack_activate(client.handle) != 0)
        return fail(failure, "the JACK server refused the client's port");
    if (const int code = client.connect(side.port, options.connect, true); code != success)
        return code;

    const double outputRate = players.current().outputRate;
    const auto distance = options.latencySeconds
                              ? format("%.1f ms", *options.latencySeconds * 1000.0)
                              : std::string("one sender block and two periods of ") +
                                    std::to_string(jack_get_buffer_size(client.handle)) + " samples";
    std::printf("%s plays %s at %s, %s behind the sender\n", jack_port_name(side.port), busName(bus).c_str(),
                rateText(outputRate).c_str(), distance.c_str());
    std::fflush(stdout);

    ShownLevel level;
    const auto line = [&]
    {
        Player& player = players.current();
        auto text = std::string(1, VoiceBus::busLetter(bus)) + "  " + busRateText(player.busRate());
        if (player.muted())
            text += ": silent";
        else if (player.rateInUse() != 0.0 && player.rateInUse() != outputRate)
            text += " -> " + rateText(outputRate);
        text += "  " + level.text(player.meter);
        if (!player.playing())
            text += "  waiting";
        else
        {
            text += format("  latency %.1f ms", player.latencySeconds() * 1000.0);
            text += player.resampling() ? format("  drift %+.1f ppm", player.driftPpm()) : "  bit for bit";
        }
        text += format("  underruns %" PRIu64 "  skipped %" PRIu64 "  lost %" PRIu64,
                       players.total(&Player::underruns), players.total(&Player::skipped),
                       players.total(&Player::lost));
        if (const uint64_t replaced = players.total(&Player::nonFinite); replaced > 0)
            text += format("  non-finite %" PRIu64 " silenced", replaced);
        return text;
    };
    double reportedTarget = 0.0;
    const int code =
        watch(line,
              [&]
              {
                  players.follow();
                  Player& player = players.current();
                  player.maintain();
                  if (player.targetSeconds() != reportedTarget)
                  {
                      reportedTarget = player.targetSeconds();
                      jack_recompute_total_latencies(client.handle);
                  }
                  if (!player.layoutLost.load())
                      return success;
                  return VoiceBus::MappingGuard::shrank(players.view().region) ? regionShrank : foreignLayout;
              });
    if (code == foreignLayout)
        fail(code, busName(bus) + " was laid out afresh by another version: detached");
    if (code == regionShrank)
        fail(code, busName(bus) + "'s region was cut short under us: detached");
    return code;
}
} // namespace BusTool

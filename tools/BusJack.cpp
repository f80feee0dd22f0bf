// tonquill-bus jack-in and jack-out: a JACK client with one port, bridging a bus and the JACK graph
// (and through it PipeWire, other programs and other machines). The process callbacks only fetch
// their port buffer and hand it to JackBridge; the main thread opens, connects, shows the status
// line and watches for the end.

#include "tools/BusTool.h"
#include "tools/FollowedPlayers.h"
#include "tools/JackBridge.h"
#include "tools/JackClient.h"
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
    bool closed = false; // standard output's reader went away: the command ends quietly
    while (stopRequested == 0)
    {
        if (serverGone.load())
        {
            code = jackServerGone;
            break;
        }
        if ((code = stop()) != success)
            break;
        if ((closed = outputClosed()))
            break;
        if (Clock::now() >= nextLine)
        {
            if ((closed = !showStatusLine(line(), interactive)))
                break;
            nextLine = Clock::now() + period;
        }
        sleepMs(10);
    }
    if (!closed && showStatusLine(line(), interactive) && interactive)
        std::fputs("\n", stdout);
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

int publishProcess(jack_nframes_t frames, void* arg);
int playProcess(jack_nframes_t frames, void* arg);

struct InSide
{
    jack_port_t* port = nullptr;
    Publisher* publisher = nullptr;
    double rate = 0.0;
    std::atomic<bool> freewheeling{false};
};

// jack-in publishes each period as one block, whatever its length: a new buffer size needs nothing
// prepared. While the server freewheels (a DAW's export), it publishes as fast as the server runs its
// periods, which is what a receiver in the same graph keeps pace with.
int periodChangedForPublishing(jack_nframes_t, void*)
{
    return 0;
}

void freewheelForPublishing(int starting, void* arg)
{
    static_cast<InSide*>(arg)->freewheeling.store(starting != 0);
}

struct OutSide
{
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    FollowedPlayers* players = nullptr;
    std::atomic<bool> freewheeling{false};
    std::atomic<jack_nframes_t> reportedFrames{0}; // the port's latency, as the main thread set it
    double rate = 0.0;                             // the server's
};

/** The distance jack-out plays, in the server's frames: what it measures while it plays, what it aims
    at while it builds the distance up. */
jack_nframes_t latencyFrames(const Player& player)
{
    const double seconds = player.playing() ? player.latencySeconds() : player.targetSeconds();
    return static_cast<jack_nframes_t>(std::lround(std::max(0.0, seconds) * player.outputRate));
}

void reportLatency(jack_latency_callback_mode_t mode, void* arg)
{
    if (mode != JackCaptureLatency)
        return;
    auto& side = *static_cast<OutSide*>(arg);
    const jack_nframes_t frames = side.reportedFrames.load();
    jack_latency_range_t range{frames, frames};
    jack_port_set_latency_range(side.port, JackCaptureLatency, &range);
}

// Re-sorting the graph can move jack-out before or after the sender in the cycle (a port connected,
// a client added), which steps the distance it finds by a period on the same clock.
int graphOrderChanged(void* arg)
{
    static_cast<OutSide*>(arg)->players->inUse()->graphReordered();
    return 0;
}

// The server's other events, told to the player that plays now (JACK's notification thread): each
// moves the frame clock or the distance without the sender's clock having changed.
int periodChanged(jack_nframes_t, void* arg)
{
    static_cast<OutSide*>(arg)->players->inUse()->bufferSizeChanged();
    return 0;
}

int xrunHappened(void* arg)
{
    static_cast<OutSide*>(arg)->players->inUse()->xrun();
    return 0;
}

void freewheelChanged(int starting, void* arg)
{
    auto& side = *static_cast<OutSide*>(arg);
    side.freewheeling.store(starting != 0);
    side.players->inUse()->freewheel(starting != 0);
}

int publishProcess(jack_nframes_t frames, void* arg)
{
    auto& side = *static_cast<InSide*>(arg);
    const auto* samples = static_cast<const float*>(jack_port_get_buffer(side.port, frames));
    side.publisher->process(samples, frames, side.rate);
    return 0;
}

/** When the server woke for this period, on JACK's monotonic clock, in seconds: as it measured it,
    not as its frame clock estimates it (that estimate swings for seconds after an xrun). */
double cycleStart(jack_client_t* client, double rate) noexcept
{
    const jack_time_t now = jack_get_time();
    const double since = static_cast<double>(jack_frames_since_cycle_start(client)) / rate;
    return static_cast<double>(now) * 1.0e-6 - since;
}

int playProcess(jack_nframes_t frames, void* arg)
{
    auto& side = *static_cast<OutSide*>(arg);
    // Where this period begins on the server's frame clock: read from the client's shared timer.
    const Player::CycleTime cycle{cycleStart(side.client, side.rate)};
    side.players->inUse()->process(static_cast<float*>(jack_port_get_buffer(side.port, frames)), frames,
                                   cycle);
    return 0;
}

/** Notes when the sender's blocks arrive, on JACK's clock, for as long as it lives: it sleeps until
    shortly before the next block it times is due, then looks every millisecond until it comes. */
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
            // JACK's time: the monotonic clock, in microseconds.
            const double now = static_cast<double>(jack_get_time()) * 1.0e-6;
            const double wait = [&]
            {
                auto player = self.players.inUse();
                player->observe(now);
                return player->nextLookIn(now);
            }();
            sleepSeconds(wait);
        }
        return nullptr;
    }

    FollowedPlayers& players;
    jack_client_t* const client;
    std::atomic<bool> stop{false};
    jack_native_thread_t thread{};
    bool started = false;
};

/** A --latency longer than the ring holds is refused before anything is attached, with the limits at
    the bus's rate (48 kHz while the bus has none yet) and the server's period; the sender's block,
    not known yet, is taken as one period here, and the player keeps to the limits its blocks set. */
int checkLatency(int bus, const RegionView& view, const JackOptions& options, jack_client_t* client)
{
    if (!options.latencySeconds)
        return success;
    const double busRate = view.region != nullptr ? VoiceBus::shared(view.region->sampleRate).load() : 0.0;
    const double rate = VoiceBus::isAudioRate(busRate) ? busRate : 48000.0;
    const double period =
        static_cast<double>(jack_get_buffer_size(client)) * rate / jack_get_sample_rate(client);
    const auto limits = Player::latencyLimits(period, period);
    const double asked = *options.latencySeconds * rate;
    // Too short a distance is raised to the least that plays once the sender's blocks are known;
    // one the ring cannot hold is no use at all.
    if (asked <= limits.most)
        return success;
    return fail(
        badUsage,
        format("--latency %.1f ms cannot be played on %s: from %.1f to %.1f ms at %.0f Hz with periods of "
               "%u (the ring holds %d samples; a block and a period stay free)",
               *options.latencySeconds * 1000.0, busName(bus).c_str(), limits.least / rate * 1000.0,
               limits.most / rate * 1000.0, rate, jack_get_buffer_size(client), VoiceBus::ringLength));
}

/** jack-in's own mapping of the region it publishes on, watched while it lives: cut short under it,
    the region would end jack-in with SIGBUS inside JACK's thread; watched, its pages turn into private
    zeros and the main thread ends jack-in with its code instead. */
class GuardedMapping
{
public:
    explicit GuardedMapping(void* region)
        : mapping(region), watched(VoiceBus::MappingGuard::watch(region, VoiceBus::regionSize))
    {
    }
    ~GuardedMapping()
    {
        if (watched)
            VoiceBus::MappingGuard::forget(mapping);
    }
    GuardedMapping(const GuardedMapping&) = delete;
    GuardedMapping& operator=(const GuardedMapping&) = delete;

    bool shrank() const noexcept { return watched && VoiceBus::MappingGuard::shrank(mapping); }

private:
    void* const mapping;
    const bool watched;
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
        return client.finishingWith(
            checkBeforeSending(bus) != success
                ? foreignLayout
                : fail(regionUnusable, busName(bus) + ": cannot open its region: not sending"));

    const GuardedMapping guarded(endpoint.region); // let go of before the endpoint unmaps it
    Publisher publisher(endpoint);
    InSide side;
    side.port = jack_port_register(client.handle, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    side.publisher = &publisher;
    side.rate = jack_get_sample_rate(client.handle);
    // The callback uses `side`, `publisher` and `endpoint`: it must stop before they go, whichever
    // way this returns.
    const StopsOnReturn stopsFirst{client};
    if (side.port == nullptr || jack_set_process_callback(client.handle, publishProcess, &side) != 0 ||
        jack_set_buffer_size_callback(client.handle, periodChangedForPublishing, &side) != 0 ||
        jack_set_freewheel_callback(client.handle, freewheelForPublishing, &side) != 0 ||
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
               level.text(publisher.meter) + format("  blocks %" PRIu64, publisher.blocks.load()) +
               (side.freewheeling.load() ? "  freewheeling" : "");
    };
    LiveSenderWatch others(endpoint);
    const int code = watch(line,
                           [&]
                           {
                               if (guarded.shrank())
                                   return regionShrank;
                               return others.anotherPublishes() ? anotherSender : success;
                           });
    if (code == anotherSender)
        fail(code, busName(bus) + ": another sender publishes on it too: stopped");
    if (code == regionShrank)
        fail(code, busName(bus) + "'s region was cut short under us: stopped");
    return client.finishingWith(code);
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

    if (const int code = checkLatency(bus, view, options, client.handle); code != success)
        return client.finishingWith(code);
    FollowedPlayers players(bus, std::move(view), jack_get_sample_rate(client.handle),
                            PlayerSettings{options.latencySeconds});
    OutSide side;
    side.port = jack_port_register(client.handle, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    side.players = &players;
    side.client = client.handle;
    side.rate = jack_get_sample_rate(client.handle);
    const ArrivalWatch arrivals(players, client.handle);
    // The callbacks use `side` and the players: they must stop before those go, whichever way this
    // returns.
    const StopsOnReturn stopsFirst{client};
    if (side.port == nullptr || jack_set_process_callback(client.handle, playProcess, &side) != 0 ||
        jack_set_latency_callback(client.handle, reportLatency, &side) != 0 ||
        jack_set_graph_order_callback(client.handle, graphOrderChanged, &side) != 0 ||
        jack_set_buffer_size_callback(client.handle, periodChanged, &side) != 0 ||
        jack_set_xrun_callback(client.handle, xrunHappened, &side) != 0 ||
        jack_set_freewheel_callback(client.handle, freewheelChanged, &side) != 0 ||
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
        if (side.freewheeling.load())
            text += "  freewheeling";
        if (!player.playing())
            text += "  waiting";
        else
            text += format("  latency %.1f ms", player.latencySeconds() * 1000.0);
        if (const double off = player.beyondReachPpm(); off != 0.0)
            text += format("  sender %.1f%% %s: not followed", std::abs(off) / 1.0e4,
                           off < 0.0 ? "slow" : "fast");
        else if (player.playing())
            text += player.resampling() ? format("  drift %+.1f ppm", player.driftPpm()) : "  bit for bit";
        text += format("  underruns %" PRIu64 "  skipped %" PRIu64 "  lost %" PRIu64,
                       players.total(&Player::underruns), players.total(&Player::skipped),
                       players.total(&Player::lost));
        if (const uint64_t replaced = players.total(&Player::nonFinite); replaced > 0)
            text += format("  non-finite %" PRIu64 " silenced", replaced);
        return text;
    };
    double adjustedTold = 0.0;
    // The port's latency follows the distance played, once it moved by half a millisecond: every
    // change makes the server recompute the whole graph's latencies.
    const auto latencyStep = static_cast<long>(outputRate * 0.0005);
    const int code = watch(
        line,
        [&]
        {
            players.follow();
            Player& player = players.current();
            player.maintain();
            const auto frames = latencyFrames(player);
            if (frames != 0 && std::labs(static_cast<long>(frames) -
                                         static_cast<long>(side.reportedFrames.load())) >= latencyStep)
            {
                side.reportedFrames.store(frames);
                jack_recompute_total_latencies(client.handle);
            }
            if (const double adjusted = player.latencyAdjustedTo();
                adjusted != 0.0 && adjusted != adjustedTold)
            {
                adjustedTold = adjusted;
                std::fprintf(stderr,
                             "tonquill-bus: --latency %.1f ms cannot be played with the sender's blocks "
                             "and these periods: playing %.1f ms behind the sender\n",
                             *options.latencySeconds * 1000.0, adjusted * 1000.0);
            }
            if (!player.layoutLost.load())
                return success;
            return VoiceBus::MappingGuard::shrank(players.view().region) ? regionShrank : foreignLayout;
        });
    if (code == foreignLayout)
        fail(code, busName(bus) + " was laid out afresh by another version: detached");
    if (code == regionShrank)
        fail(code, busName(bus) + "'s region was cut short under us: detached");
    return client.finishingWith(code);
}
} // namespace BusTool

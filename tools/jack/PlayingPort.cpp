#include "tools/jack/PlayingPort.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace TonquillBus::jack
{
namespace
{
/** When the server woke for this period, on JACK's monotonic clock, in seconds: as it measured it,
    not as its frame clock estimates it (that estimate swings for seconds after an xrun). */
double cycleStart(jack_client_t* client, double rate) noexcept
{
    const jack_time_t now = jack_get_time();
    const double since = static_cast<double>(jack_frames_since_cycle_start(client)) / rate;
    return static_cast<double>(now) * 1.0e-6 - since;
}

jack_nframes_t latencyFrames(const Player& player)
{
    const double seconds = player.playing() ? player.latencySeconds() : player.targetSeconds();
    return static_cast<jack_nframes_t>(std::lround(std::max(0.0, seconds) * player.outputRate));
}
} // namespace

PlayingPort::PlayingPort(Client& jackClient, PlayerHandover& handover)
    : client(jackClient), players(handover), serverRate(jack_get_sample_rate(client.handle)),
      latencyStep(static_cast<long>(serverRate * 0.0005)), arrivals(players, client.handle)
{
    port = jack_port_register(client.handle, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    activated = port != nullptr && jack_set_process_callback(client.handle, process, this) == 0 &&
                jack_set_latency_callback(client.handle, latencyAsked, this) == 0 &&
                jack_set_graph_order_callback(client.handle, graphOrderChanged, this) == 0 &&
                jack_set_buffer_size_callback(client.handle, periodChanged, this) == 0 &&
                jack_set_xrun_callback(client.handle, xrunHappened, this) == 0 &&
                jack_set_freewheel_callback(client.handle, freewheelChanged, this) == 0 &&
                jack_activate(client.handle) == 0;
}

PlayingPort::~PlayingPort()
{
    client.stop();
}

std::optional<std::string> PlayingPort::connect(const std::vector<std::string>& ports)
{
    return client.connect(port, ports, true);
}

const char* PlayingPort::name() const noexcept
{
    return jack_port_name(port);
}

void PlayingPort::reportLatency(const Player& player)
{
    const auto frames = latencyFrames(player);
    if (frames != 0 &&
        std::labs(static_cast<long>(frames) - static_cast<long>(reportedFrames.load())) >= latencyStep)
    {
        reportedFrames.store(frames);
        jack_recompute_total_latencies(client.handle);
    }
}

int PlayingPort::process(jack_nframes_t frames, void* self)
{
    auto& out = *static_cast<PlayingPort*>(self);
    // Where this period begins on the server's frame clock: read from the client's shared timer.
    const Player::CycleTime cycle{cycleStart(out.client.handle, out.serverRate)};
    out.players.inUse()->process(static_cast<float*>(jack_port_get_buffer(out.port, frames)), frames, cycle);
    return 0;
}

void PlayingPort::latencyAsked(jack_latency_callback_mode_t mode, void* self)
{
    if (mode != JackCaptureLatency)
        return;
    auto& out = *static_cast<PlayingPort*>(self);
    const jack_nframes_t frames = out.reportedFrames.load();
    jack_latency_range_t range{frames, frames};
    jack_port_set_latency_range(out.port, JackCaptureLatency, &range);
}

// Re-sorting the graph can move jack-out before or after the sender in the cycle (a port connected,
// a client added), which steps the distance it finds by a period on the same clock.
int PlayingPort::graphOrderChanged(void* self)
{
    static_cast<PlayingPort*>(self)->players.inUse()->graphReordered();
    return 0;
}

// The server's other events, told to the player that plays now (JACK's notification thread): each
// moves the frame clock or the distance without the sender's clock having changed.
int PlayingPort::periodChanged(jack_nframes_t, void* self)
{
    static_cast<PlayingPort*>(self)->players.inUse()->bufferSizeChanged();
    return 0;
}

int PlayingPort::xrunHappened(void* self)
{
    static_cast<PlayingPort*>(self)->players.inUse()->xrun();
    return 0;
}

void PlayingPort::freewheelChanged(int starting, void* self)
{
    auto& out = *static_cast<PlayingPort*>(self);
    out.isFreewheeling.store(starting != 0);
    out.players.inUse()->freewheel(starting != 0);
}
} // namespace TonquillBus::jack

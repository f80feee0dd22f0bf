#pragma once

// jack-out's place in the JACK graph: one output port, "out", that the process callback fills from
// the player in use, the server's events told to that player, the arrival watch beside them, and the
// distance played reported as the port's latency.

#include "tools/jack/ArrivalWatch.h"
#include "tools/jack/JackClient.h"
#include "tools/jack/PlayerHandover.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace TonquillBus::jack
{
/** Registers the port and its callbacks, starts the arrival watch and activates the client. Declared
    after the players: when it goes it stops the callbacks first, then the arrival watch, before the
    players go. */
class PlayingPort
{
public:
    PlayingPort(Client& client, PlayerHandover& players);
    ~PlayingPort();
    PlayingPort(const PlayingPort&) = delete;
    PlayingPort& operator=(const PlayingPort&) = delete;

    /** False when the server refused the port or one of its callbacks. */
    bool active() const noexcept { return activated; }

    /** Connects ours to each of `ports`; says which one it could not. */
    std::optional<std::string> connect(const std::vector<std::string>& ports);

    const char* name() const noexcept;
    bool freewheeling() const noexcept { return isFreewheeling.load(); }

    /** Main thread: reports the distance `player` plays (what it measures while it plays, what it
        aims at while it builds the distance up) as the port's latency, once it moved by half a
        millisecond: every change makes the server recompute the whole graph's latencies. */
    void reportLatency(const Player& player);

private:
    static int process(jack_nframes_t frames, void* self);
    static void latencyAsked(jack_latency_callback_mode_t mode, void* self);
    static int graphOrderChanged(void* self);
    static int periodChanged(jack_nframes_t frames, void* self);
    static int xrunHappened(void* self);
    static void freewheelChanged(int starting, void* self);

    Client& client;
    PlayerHandover& players;
    const double serverRate;
    const long latencyStep; // frames
    jack_port_t* port = nullptr;
    std::atomic<bool> isFreewheeling{false};
    std::atomic<jack_nframes_t> reportedFrames{0}; // the port's latency, as the main thread set it
    const ArrivalWatch arrivals;
    bool activated = false;
};
} // namespace TonquillBus::jack

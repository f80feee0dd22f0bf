#pragma once

// jack-out's arrival watch: a thread of its own that notes when the sender's blocks arrive, on JACK's
// clock, for the player in use.

#include "tools/jack/PlayerHandover.h"

#include <atomic>
#include <jack/jack.h>
#include <jack/thread.h>

namespace TonquillBus::jack
{
/** Runs for as long as it lives: it sleeps until shortly before the next block it times is due, then
    looks every millisecond until it comes. */
class ArrivalWatch
{
public:
    ArrivalWatch(PlayerHandover& players, jack_client_t* client);
    ~ArrivalWatch();
    ArrivalWatch(const ArrivalWatch&) = delete;
    ArrivalWatch& operator=(const ArrivalWatch&) = delete;

private:
    static void* run(void* self);

    PlayerHandover& players;
    std::atomic<bool> stop{false};
    jack_native_thread_t thread{};
    bool started = false;
};
} // namespace TonquillBus::jack

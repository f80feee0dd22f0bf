#include "tools/jack/ArrivalWatch.h"

#include <algorithm>
#include <chrono>
#include <pthread.h>
#include <thread>

namespace TonquillBus::jack
{
ArrivalWatch::ArrivalWatch(PlayerHandover& handover, jack_client_t* client) : players(handover)
{
    // Timing is all it does: on a real-time server it runs on real-time scheduling too, below the
    // process thread, so that a busy machine does not make the blocks look late.
    const int priority = std::max(1, jack_client_real_time_priority(client) - 5);
    started = jack_client_create_thread(client, &thread, priority, jack_is_realtime(client), run, this) == 0;
}

ArrivalWatch::~ArrivalWatch()
{
    stop.store(true);
    if (started)
        ::pthread_join(thread, nullptr);
}

void* ArrivalWatch::run(void* self)
{
    auto& watch = *static_cast<ArrivalWatch*>(self);
    while (!watch.stop.load())
    {
        // JACK's time: the monotonic clock, in microseconds.
        const double now = static_cast<double>(jack_get_time()) * 1.0e-6;
        const double wait = [&]
        {
            auto player = watch.players.inUse();
            player->observe(now);
            return player->nextLookIn(now);
        }();
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    return nullptr;
}
} // namespace TonquillBus::jack

#pragma once

// What jack-in's JACK process callback does, without JACK itself (jack-out's is Player.h): the
// callback only fetches its port buffer and calls process() here, so the real-time rules (no
// allocation, no lock, no system call) can be proved on this code alone. Everything that allocates
// happens before the client is activated or on the main thread.

#include "tools/jack/PeakMeter.h"
#include "voicebus/Endpoint.h"

#include <atomic>
#include <cstdint>

namespace TonquillBus::jack
{
/** jack-in: every JACK period is published on the bus as one block, as the plug-in publishes one. */
class Publisher
{
public:
    explicit Publisher(VoiceBus::Endpoint& e) noexcept : endpoint(e) {}

    /** Audio thread. */
    void process(const float* samples, uint32_t count, double sampleRate) noexcept;

    PeakMeter meter;
    std::atomic<uint64_t> blocks{0};

private:
    VoiceBus::Endpoint& endpoint;
};
} // namespace TonquillBus::jack

#pragma once

// What the JACK process callbacks of jack-in and jack-out do (jack-out's: Player.h), without JACK itself: the
// callbacks only fetch their port buffers and call process() here, so the real-time rules (no allocation, no
// lock, no system call) can be proved on this code alone. Everything that allocates happens before
// the client is activated or on the main thread.

#include "tools/PeakMeter.h"
#include "tools/Player.h"
#include "voicebus/Endpoint.h"

#include <atomic>
#include <cstdint>

namespace BusTool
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
} // namespace BusTool

#pragma once

// The receiving side of a voice bus: attached to a mapped region of this layout, it keeps the
// heartbeat moving and reads the samples the sender publishes.

#include "voicebus/Region.h"

#include <cstdint>
#include <vector>

namespace VoiceBus
{
struct Arrival
{
    bool layoutLost = false; // the region no longer carries this layout's tag; nothing was touched
    uint64_t lost = 0;       // samples overwritten before they could be read; they came first
    uint32_t read = 0;       // samples handed over by this step
};

class Receiver
{
public:
    /** Starts at the current write position: only what is published from now on is read. */
    explicit Receiver(VoiceBus::Region& region) noexcept;

    /** One step: checks the tag, changes receiverHeartbeat, then appends the samples published since
        the previous step to `samples`. Once the tag is gone it stays detached and writes nothing. */
    Arrival poll(std::vector<float>& samples);

    /** One step as poll takes it, for a thread that must not allocate, lock or enter the kernel:
        copies at most `capacity` of the oldest unread samples to `out` (Arrival::read of them) and
        leaves the rest for the next step. */
    Arrival read(float* out, uint32_t capacity) noexcept;

    /** Samples published and not yet read, at most ringLength; 0 once detached. Changes nothing. */
    uint32_t pending() const noexcept;

    double sampleRate() const noexcept;

    /** The next position to read, as the bus counts positions; and the sender's write position. */
    uint32_t readPosition() const noexcept { return readPos; }
    uint32_t writePosition() const noexcept;
    uint64_t lostTotal() const noexcept { return lost; }

private:
    VoiceBus::Region& region;
    uint32_t readPos;
    uint64_t lost = 0;
    bool detached = false;
};
} // namespace VoiceBus

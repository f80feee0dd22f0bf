#pragma once

// One process's mapping of one voice bus region. The message thread opens, re-opens and closes it;
// the audio thread publishes blocks into it at the same time. See Endpoint.cpp for how the two are
// kept apart without the audio thread ever waiting.

#include "voicebus/Region.h"

#include <atomic>
#include <cstdint>

namespace VoiceBus
{
class Endpoint
{
public:
    Endpoint() = default;
    ~Endpoint();

    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    /** Message thread. Drops the current mapping, then maps the region of `bus` (0 ... 7): a new
        object is sized and initialised, an existing one of this layout is used as it is, one of
        another layout is mapped untouched with versionMismatch set. Shared memory first, the file
        under $TMPDIR when shared memory cannot be opened. On failure the endpoint stays closed. */
    void open(int bus);

    /** Message thread. Unmaps and closes; the object or file itself stays for later endpoints. */
    void close();

    /** Audio thread. Publishes one block: sender id, sample rate, block counter, the samples, then
        the write position (release). Skips the block, without waiting, when nothing usable is mapped
        or a re-open is in progress. Never allocates, locks or makes a system call. */
    bool publish(const float* samples, int numSamples, double sampleRate) noexcept;

    /** Audio thread. Publishes one block exactly as publish does, except that the samples are
        produced straight into the ring: write(from, count, slots) is called for each run of the
        block that forEachRingRun gives (slots null for leading samples that would be overwritten
        anyway) and must store samples from ... from + count - 1 there. The header is written before
        the first run and the write position after the last. When the block is skipped, write is
        never called and the result is false. */
    template <typename Write>
    bool publishInPlace(int numSamples, double sampleRate, Write&& write) noexcept
    {
        Region* r = beginPublishing(sampleRate);
        if (r != nullptr)
        {
            const uint32_t start = shared(r->writePos).load(std::memory_order_relaxed);
            forEachRingRun(*r, start, numSamples, write);
            shared(r->writePos).store(start + static_cast<uint32_t>(numSamples), std::memory_order_release);
        }
        endPublishing();
        return r != nullptr;
    }

    /** Message thread, while versionMismatch is set: lays the mapped region out afresh in this
        layout (zero-fill, tag) and only then clears the flag, so the audio thread never sees the
        flag clear on a half-initialised region. */
    void takeOver() noexcept;

    /** Message thread. How many times open has mapped a region. Whoever keeps something about the
        mapped region from one look to the next tells a fresh mapping by this count: the mapping's
        address may well repeat. */
    uint64_t openings() const noexcept { return mappingsOpened; }

    Region* region = nullptr; // written on the message thread only, with the audio side held off
    int32_t openBus = -1;
    uint64_t senderId = 0;
    std::atomic<int32_t> collisionCount{0};
    std::atomic<bool> versionMismatch{false};
    int32_t fd = -1;

private:
    class AudioSideHeldOff;

    void unmap() noexcept;

    // The two halves of publishing around the samples: the first holds the message thread off and
    // writes the header, returning the region (or null when the block is to be skipped); the
    // second lets the message thread in again. Always called in pairs.
    Region* beginPublishing(double sampleRate) noexcept;
    void endPublishing() noexcept;

    std::atomic<bool> audioInside{false}; // the audio thread is between its check and its last store
    std::atomic<bool> remapping{false};   // the message thread is changing the mapping
    uint64_t mappingsOpened = 0;          // message thread
};
} // namespace VoiceBus

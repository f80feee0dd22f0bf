#pragma once

// The saved state: the three send settings as a one-line XML element inside JUCE's binary XML frame
// ("VC2!", the text length, the text, a 0 byte). Hosts keep these bytes in their projects.

#include <JuceHeader.h>

#include <optional>

namespace ProcessorState
{
struct Settings
{
    int bus = 0;
    bool enabled = true;
    float gainDb = 0.0f;
};

/** Replaces `block`'s contents with the state block of `settings`. */
void write(const Settings& settings, juce::MemoryBlock& block);

/** The settings a block holds, read leniently (missing attributes take their defaults, the bus is
    clamped to A ... H, a trim above `maxGainDb` is `maxGainDb`, a trim that is not a number is
    `silencedGainDb`), or nothing when the block is unusable. */
std::optional<Settings> read(const void* data, int sizeInBytes, float maxGainDb, float silencedGainDb);
} // namespace ProcessorState

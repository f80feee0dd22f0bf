/*
 * Builds each bus's names from a clamped index and a process-wide prefix, tags freshly zeroed
 * regions, and copies sample blocks into the ring along forEachRingRun's split.
 */
#include "voicebus/Region.h"

#include <algorithm>
#include <cstring>

namespace VoiceBus
{
int clampBus(int bus) noexcept
{
    return std::clamp(bus, 0, numBuses - 1);
}

char busLetter(int bus) noexcept
{
    return static_cast<char>('A' + clampBus(bus));
}

static std::string& prefixStorage()
{
    // Initialised from productNamePrefix on the first call; setNamePrefix replaces it, so only
    // names built afterwards use the new prefix.
    static std::string prefix = productNamePrefix;
    return prefix;
}

const std::string& namePrefix()
{
    return prefixStorage();
}

void setNamePrefix(std::string prefix)
{
    prefixStorage() = std::move(prefix);
}

std::string objectName(int bus, const std::string& prefix)
{
    return "/" + prefix + busLetter(bus);
}

std::string fallbackPath(int bus, const char* tmpDir, const std::string& prefix)
{
    std::string path = tmpDir != nullptr ? tmpDir : "/tmp";
    // For bus 2 and tmpDir "/var/tmp", this adds the slash and yields "/var/tmp/" + prefix + 'C'.
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + prefix + busLetter(bus);
}

void initialise(Region& region) noexcept
{
    std::memset(static_cast<void*>(&region), 0, regionSize);
    shared(region.magic).store(layoutMagic, std::memory_order_seq_cst);
}

void writeRing(Region& region, uint32_t writePos, const float* samples, int n) noexcept
{
    forEachRingRun(region, writePos, n,
                   [samples](uint32_t from, uint32_t count, float* slots)
                   {
                       // A null run covers the leading samples that the block's own tail would
                       // overwrite, so nothing is copied for them.
                       if (slots != nullptr)
                           std::memcpy(slots, samples + from, count * sizeof(float));
                   });
}
} // namespace VoiceBus

#pragma once

// What a file found under a region's name may be used for. The ring carries a microphone's voice, so
// the rule is the same for the plug-in's endpoint, which lays regions out and publishes into them,
// and for the read-only view, which only looks.

#include <sys/stat.h>

namespace VoiceBus
{
enum class RegionFile
{
    ours,         // a plain file with one name, owned by this process's user
    notPlainFile, // a FIFO, a device, a second name of some other file: no region at all
    anotherUsers  // another user's, perhaps planted to hear the voice or feed the receiver
};

/** Applies the rule to what fstat said of the file. */
RegionFile judgeRegionFile(const struct stat& info) noexcept;
} // namespace VoiceBus

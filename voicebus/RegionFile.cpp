/*
 * Classifies an fstat result: anything but a single-link regular file is refused before its owner
 * is compared with the effective user.
 */
#include "voicebus/RegionFile.h"

#include <unistd.h>

namespace VoiceBus
{
RegionFile judgeRegionFile(const struct stat& info) noexcept
{
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1)
        return RegionFile::notPlainFile;
    return info.st_uid == ::geteuid() ? RegionFile::ours : RegionFile::anotherUsers;
}
} // namespace VoiceBus

/*
 * Reads or writes a bus's shared-memory object, or a plain file, as a whole through a descriptor
 * that each public helper opens and the static pair below always closes. The same helpers can hand
 * an object or file to another user. They also build region bytes that carry a given tag and can
 * read that tag back.
 */
#include "support/RegionFiles.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RegionFiles
{
static std::optional<Bytes> readAll(int fd)
{
    // A failed shm_open or open arrives here as -1 and reads as "does not exist".
    if (fd < 0)
        return std::nullopt;
    struct stat info
    {
    };
    ::fstat(fd, &info);
    Bytes bytes(static_cast<std::size_t>(info.st_size));
    const auto got = ::pread(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    // If fewer bytes come back than fstat reported, the result is nothing rather than a partial
    // copy.
    if (got != static_cast<ssize_t>(bytes.size()))
        return std::nullopt;
    return bytes;
}

static void writeAll(int fd, const Bytes& bytes)
{
    // Truncating first makes the result exactly these bytes: writing 10 bytes over 20 leaves 10,
    // not 20.
    [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
    [[maybe_unused]] const auto written = ::pwrite(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
}

std::optional<Bytes> readObject(int bus)
{
    return readAll(::shm_open(VoiceBus::objectName(bus).c_str(), O_RDONLY, 0));
}

void writeObject(int bus, const Bytes& bytes)
{
    writeAll(::shm_open(VoiceBus::objectName(bus).c_str(), O_RDWR | O_CREAT, 0666), bytes);
}

std::optional<Bytes> readFile(const std::string& path)
{
    return readAll(::open(path.c_str(), O_RDONLY));
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    writeAll(::open(path.c_str(), O_RDWR | O_CREAT, 0666), bytes);
}

namespace
{
bool giveAway(int fd)
{
    // The chmod runs only after the chown succeeded, and the descriptor is closed either way.
    const bool given = fd >= 0 && ::fchown(fd, anotherUser, anotherUser) == 0 && ::fchmod(fd, 0666) == 0;
    if (fd >= 0)
        ::close(fd);
    return given;
}
} // namespace

bool giveObjectToAnotherUser(int bus)
{
    return giveAway(::shm_open(VoiceBus::objectName(bus).c_str(), O_RDWR, 0));
}

bool giveFileToAnotherUser(const std::string& path)
{
    // O_NOFOLLOW makes a symlink at `path` fail the open instead of giving away its target.
    return giveAway(::open(path.c_str(), O_RDWR | O_NOFOLLOW));
}

Bytes patternedRegion(uint32_t magic)
{
    Bytes bytes(VoiceBus::regionSize);
    // Byte i holds (i*7+3) mod 256, so bytes 0, 1, 2 would be 3, 10, 17 before the magic
    // overwrites the first four.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    std::memcpy(bytes.data(), &magic, sizeof magic);
    return bytes;
}

uint32_t magicOf(const Bytes& bytes)
{
    uint32_t magic = 0;
    // The tag is read in native byte order, as patternedRegion writes it, so
    // magicOf(patternedRegion(m)) == m.
    std::memcpy(&magic, bytes.data(), sizeof magic);
    return magic;
}
} // namespace RegionFiles

#include "voicebus/RegionView.h"

#include "voicebus/MappingGuard.h"
#include "voicebus/RegionFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace VoiceBus
{
namespace
{
// Looks at what the descriptor refers to and maps it when it holds a region of this layout. Takes
// the descriptor over: the mapping does not need it once made.
void inspect(RegionView& view, int fd, RegionView::Access access)
{
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0)
    {
        view.error = errno;
        view.state = RegionState::unusable;
        ::close(fd);
        return;
    }

    view.size = static_cast<uint64_t>(info.st_size);
    view.owner = info.st_uid;
    view.identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    // The endpoint's rule: no region but a plain file of ours is attached to.
    const RegionFile file = judgeRegionFile(info);
    if (file == RegionFile::notPlainFile)
        view.state = RegionState::unusable;
    else if (file == RegionFile::anotherUsers)
        view.state = RegionState::otherOwner;
    else if (view.size < regionSize)
        view.state = RegionState::tooShort;
    else
    {
        const int protection = access == RegionView::Access::readWrite ? PROT_READ | PROT_WRITE : PROT_READ;
        void* mapping = ::mmap(nullptr, regionSize, protection, MAP_SHARED, fd, 0);
        if (mapping == MAP_FAILED)
        {
            view.error = errno;
            view.state = RegionState::unusable;
        }
        else if (!MappingGuard::watch(mapping, regionSize))
        {
            // Unwatched, a region cut short would end the process at its next read: refused, as mmap
            // refuses a mapping beyond the process's limit.
            ::munmap(mapping, regionSize);
            view.error = ENOMEM;
            view.state = RegionState::unusable;
        }
        else
        {
            // Watched from the first read on: the file may be cut short since fstat looked.
            auto* region = static_cast<Region*>(mapping);
            view.magic = shared(region->magic).load();
            if (view.magic == layoutMagic)
            {
                view.region = region;
                view.state = RegionState::current;
            }
            else
            {
                // Another layout's bytes are not ours to touch, not even by accident later.
                MappingGuard::forget(mapping);
                ::munmap(mapping, regionSize);
                view.state = view.magic == 0 ? RegionState::neverInitialised : RegionState::foreign;
            }
        }
    }
    ::close(fd);
}
bool isDenied(int error)
{
    return error == EACCES || error == EPERM;
}

constexpr int lookOnly = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// A region we may not open is usually another user's (regions are owner-only): say whose, as for one
// we could open. True when that is the answer; takes the descriptor over.
bool lookWithoutOpening(RegionView& view, int fd)
{
    struct stat info
    {
    };
    const bool otherOwner = fd >= 0 && ::fstat(fd, &info) == 0 && info.st_uid != ::geteuid();
    if (otherOwner)
    {
        view.state = RegionState::otherOwner;
        view.owner = info.st_uid;
        view.size = static_cast<uint64_t>(info.st_size);
        view.identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    }
    if (fd >= 0)
        ::close(fd);
    return otherOwner;
}

std::optional<FileIdentity> identityOf(int fd)
{
    struct stat info
    {
    };
    const bool found = fd >= 0 && ::fstat(fd, &info) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!found)
        return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}
} // namespace

std::vector<FileIdentity> regionFiles(const std::string& prefix)
{
    std::vector<FileIdentity> files;
    for (int bus = 0; bus < numBuses; ++bus)
        for (const int fd : {::shm_open(objectName(bus, prefix).c_str(), lookOnly, 0),
                             ::open(fallbackPath(bus, std::getenv("TMPDIR"), prefix).c_str(), lookOnly)})
            if (const auto file = identityOf(fd))
                files.push_back(*file);
    return files;
}

bool isAudioRate(double rate) noexcept
{
    return rate >= 8000.0 && rate <= 768000.0; // false for NaN
}

RegionView::~RegionView()
{
    release();
}

RegionView::RegionView(RegionView&& other) noexcept
{
    *this = std::move(other);
}

RegionView& RegionView::operator=(RegionView&& other) noexcept
{
    if (this != &other)
    {
        release();
        state = other.state;
        source = other.source;
        location = std::move(other.location);
        size = other.size;
        magic = other.magic;
        error = other.error;
        owner = other.owner;
        identity = other.identity;
        region = std::exchange(other.region, nullptr);
    }
    return *this;
}

void RegionView::release() noexcept
{
    if (region != nullptr)
    {
        MappingGuard::forget(region);
        ::munmap(region, regionSize);
    }
    region = nullptr;
}

RegionView RegionView::open(int bus, Access access)
{
    RegionView view;
    // /dev/shm and the fallback directory are writable by every local user: never block on a FIFO
    // planted under a region's name, never follow a link planted there.
    const int mode = (access == Access::readWrite ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

    view.source = RegionSource::sharedMemory;
    view.location = objectName(bus);
    int fd = ::shm_open(view.location.c_str(), mode, 0);
    if (fd < 0 && isDenied(errno) && lookWithoutOpening(view, ::shm_open(view.location.c_str(), lookOnly, 0)))
        return view;
    if (fd < 0)
    {
        const int objectError = errno;

        // An endpoint falls back to the file only when shared memory fails it, so a file found here
        // is the bus of a sender that could not use shared memory. The directory is usually
        // world-writable: never follow a link planted under the region's name, never block on a FIFO.
        const auto path = fallbackPath(bus, std::getenv("TMPDIR"));
        fd = ::open(path.c_str(), mode);
        if (fd < 0 && errno == ENOENT)
        {
            // No file either: whatever the object's trouble was is the answer.
            view.error = objectError == ENOENT ? 0 : objectError;
            view.state = objectError == ENOENT ? RegionState::missing : RegionState::unusable;
            if (view.state == RegionState::missing)
                view.source = RegionSource::none;
            return view;
        }

        view.source = RegionSource::file;
        view.location = path;
        if (fd < 0 && isDenied(errno) && lookWithoutOpening(view, ::open(path.c_str(), lookOnly)))
            return view;
        if (fd < 0)
        {
            view.error = errno;
            view.state = RegionState::unusable;
            return view;
        }
    }

    inspect(view, fd, access);
    return view;
}

const char* describe(RegionState state) noexcept
{
    switch (state)
    {
    case RegionState::missing:
        return "no region";
    case RegionState::unusable:
        return "unusable";
    case RegionState::otherOwner:
        return "owned by another user";
    case RegionState::tooShort:
        return "too short";
    case RegionState::neverInitialised:
        return "never initialised";
    case RegionState::current:
        return "current";
    case RegionState::foreign:
        return "foreign layout";
    }
    return "unknown";
}
} // namespace VoiceBus

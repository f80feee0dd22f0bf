#include "voicebus/Endpoint.h"

#include "voicebus/AsymmetricFence.h"
#include "voicebus/RegionFile.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace VoiceBus
{
// Re-opening while the audio thread publishes is a Dekker-style handshake on two flags. The audio
// thread raises audioInside and then looks at remapping; the message thread raises remapping and then
// waits for audioInside to fall. Each orders its store before its load (the message thread at the
// cost of a process-wide barrier, the audio thread for free: see AsymmetricFence.h), so neither can
// miss the other's flag: either the block sees remapping and is skipped, or the message thread waits
// for that one block's publish to finish before it unmaps or zero-fills anything. Only the message
// thread ever waits, and for at most one block.
class Endpoint::AudioSideHeldOff
{
public:
    explicit AudioSideHeldOff(Endpoint& e) : endpoint(e)
    {
        endpoint.remapping.store(true, std::memory_order_relaxed);
        AsymmetricFence::heavy();
        while (endpoint.audioInside.load(std::memory_order_acquire))
            std::this_thread::yield();
    }

    ~AudioSideHeldOff() { endpoint.remapping.store(false, std::memory_order_release); }

    AudioSideHeldOff(const AudioSideHeldOff&) = delete;
    AudioSideHeldOff& operator=(const AudioSideHeldOff&) = delete;

private:
    Endpoint& endpoint;
};

namespace
{
// Anything but a plain file of ours found under a region's name is not ours to size, fill or
// publish into.
bool isOwnPlainSingleFile(int fd)
{
    struct stat info
    {
    };
    return ::fstat(fd, &info) == 0 && judgeRegionFile(info) == RegionFile::ours;
}

// Grows a short object to the region size; never shrinks a longer one (it may be a larger layout
// that another program relies on). Fails when the object stays too short to map safely.
bool hasRegionSize(int fd)
{
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0)
        return false;
    if (info.st_size >= static_cast<off_t>(regionSize))
        return true;
    return ::ftruncate(fd, static_cast<off_t>(regionSize)) == 0 && ::fstat(fd, &info) == 0 &&
           info.st_size >= static_cast<off_t>(regionSize);
}

// The ring carries a microphone's voice: only its owner may read it or feed the receiver. A region
// of ours that an older version left open to others is closed when we open it.
constexpr mode_t ownerOnly = S_IRUSR | S_IWUSR;

bool isOwnerOnly(int fd)
{
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0)
        return false;
    return (info.st_mode & (S_IRWXG | S_IRWXO)) == 0 || ::fchmod(fd, ownerOnly) == 0;
}

// /dev/shm and the fallback directory are writable by every local user: never follow a link planted
// under the region's name, and never block on a FIFO planted there.
constexpr int openFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

int openFallbackFile(int bus)
{
    const auto path = fallbackPath(bus, std::getenv("TMPDIR"));
    return ::open(path.c_str(), openFlags | O_CREAT, ownerOnly);
}
} // namespace

Endpoint::~Endpoint()
{
    close();
}

void Endpoint::unmap() noexcept
{
    if (region != nullptr)
        ::munmap(region, regionSize);
    if (fd >= 0)
        ::close(fd);
    region = nullptr;
    fd = -1;
    openBus = -1;
}

void Endpoint::close()
{
    AudioSideHeldOff heldOff(*this);
    unmap();
}

void Endpoint::open(int bus)
{
    AudioSideHeldOff heldOff(*this);
    unmap();
    versionMismatch.store(false);

    const auto name = objectName(bus);
    int descriptor = ::shm_open(name.c_str(), openFlags | O_CREAT | O_EXCL, ownerOnly);
    const bool created = descriptor >= 0;
    if (!created)
        descriptor = ::shm_open(name.c_str(), openFlags | O_CREAT, ownerOnly);
    if (descriptor < 0)
        descriptor = openFallbackFile(bus);
    if (descriptor < 0)
        return;

    if (!isOwnPlainSingleFile(descriptor) || !isOwnerOnly(descriptor) || !hasRegionSize(descriptor))
    {
        ::close(descriptor);
        return;
    }

    void* mapping = ::mmap(nullptr, regionSize, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (mapping == MAP_FAILED)
    {
        ::close(descriptor);
        return;
    }

    region = static_cast<Region*>(mapping);
    fd = descriptor;
    ++mappingsOpened;

    const uint32_t magic = created ? 0u : shared(region->magic).load();
    if (magic == 0)
        initialise(*region);
    else if (magic != layoutMagic)
    {
        // Another layout: leave every byte alone; the window may take it over once it is idle.
        versionMismatch.store(true);
    }

    openBus = bus;
}

Region* Endpoint::beginPublishing(double sampleRate) noexcept
{
    audioInside.store(true, std::memory_order_relaxed);
    AsymmetricFence::light();
    if (remapping.load(std::memory_order_acquire) || region == nullptr || versionMismatch.load())
        return nullptr;

    Region& r = *region;
    const uint64_t previousSender = shared(r.senderId).load(std::memory_order_relaxed);
    if (previousSender != 0 && previousSender != senderId)
        collisionCount.fetch_add(1, std::memory_order_relaxed);

    shared(r.senderId).store(senderId, std::memory_order_relaxed);
    shared(r.sampleRate).store(sampleRate, std::memory_order_relaxed);
    shared(r.blockCounter).fetch_add(1);
    return &r;
}

void Endpoint::endPublishing() noexcept
{
    audioInside.store(false, std::memory_order_release);
}

bool Endpoint::publish(const float* samples, int numSamples, double sampleRate) noexcept
{
    return publishInPlace(numSamples, sampleRate,
                          [samples](uint32_t from, uint32_t count, float* slots)
                          {
                              if (slots != nullptr)
                                  std::memcpy(slots, samples + from, count * sizeof(float));
                          });
}

void Endpoint::takeOver() noexcept
{
    if (region == nullptr)
        return;
    AudioSideHeldOff heldOff(*this);
    initialise(*region);
    versionMismatch.store(false);
}
} // namespace VoiceBus

#pragma once

// A look at an existing bus region from outside the sending side: programs that inspect a bus or
// listen on it as a receiver. Nothing here ever creates, sizes or initialises a region; a bus that
// has none is reported as missing.

#include "voicebus/Region.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VoiceBus
{
enum class RegionSource
{
    none,
    sharedMemory,
    file
};

enum class RegionState
{
    missing,          // neither the shared-memory object nor the fallback file exists
    unusable,         // found, but cannot be opened as asked or is not a plain single file
    otherOwner,       // owned by another user: never mapped (it may have been planted)
    tooShort,         // shorter than regionSize: mapping it could fault, so it is not mapped
    neverInitialised, // full size, tag 0
    current,          // full size, tag layoutMagic: mapped
    foreign           // full size, another layout's tag
};

/** Which file a region lives in, whatever path leads to it. */
struct FileIdentity
{
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

class RegionView
{
public:
    enum class Access
    {
        readOnly, // for looking only; writing through `region` would fault
        readWrite // for a receiver, which changes receiverHeartbeat
    };

    RegionView() = default;
    ~RegionView();
    RegionView(RegionView&& other) noexcept;
    RegionView& operator=(RegionView&& other) noexcept;
    RegionView(const RegionView&) = delete;
    RegionView& operator=(const RegionView&) = delete;

    /** Finds the region of `bus` (0 ... 7) where an endpoint would: the shared-memory object first,
        then the fallback file under $TMPDIR, which is never followed through a link. Opens it without
        O_CREAT and keeps it mapped only when it carries this layout's tag, and only while MappingGuard
        can watch it (unusable, ENOMEM, when it watches as many as it can already). */
    static RegionView open(int bus, Access access);

    RegionState state = RegionState::missing;
    RegionSource source = RegionSource::none;
    std::string location;     // the object's name or the file's path that was looked at last
    uint64_t size = 0;        // bytes, once opened
    uint32_t magic = 0;       // the tag as found, for full-size regions
    int error = 0;            // errno behind `unusable`; 0 when the object is not a plain single file
    uint32_t owner = 0;       // the owner's user id, once opened
    FileIdentity identity;    // the file that was found, once opened
    Region* region = nullptr; // mapped exactly when state is current; watched by MappingGuard

private:
    void release() noexcept;
};

/** The files of every bus's shared-memory object and fallback file under `prefix` that exist now,
    links not followed. */
std::vector<FileIdentity> regionFiles(const std::string& prefix);

/** Whether a sample rate read from a peer is one that audio uses (8 kHz to 768 kHz): anything else
    is a broken or hostile header, never to be resampled from or written into a file. */
bool isAudioRate(double rate) noexcept;

/** A few words for a state: "no region", "current", "foreign layout", ... */
const char* describe(RegionState state) noexcept;
} // namespace VoiceBus

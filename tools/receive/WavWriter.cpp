#include "tools/receive/WavWriter.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

static_assert(std::endian::native == std::endian::little, "WAV files are little-endian, as this machine");

namespace TonquillBus::receive
{
namespace
{
constexpr uint16_t ieeeFloat = 3;
constexpr uint16_t bytesPerSample = 4;
constexpr uint32_t ds64BodySize = 8 + 8 + 8 + 4;
constexpr uint32_t fmtBodySize = 18;
constexpr std::size_t headerSize = 12 + (8 + ds64BodySize) + (8 + fmtBodySize) + (8 + 4) + 8;
// What an RF64 file's 32-bit size fields hold: "look in ds64".
constexpr uint32_t sizeInDs64 = UINT32_MAX;
// What a stream's size fields hold: no one can know them when the header goes out.
constexpr uint32_t unknownSize = UINT32_MAX;
constexpr std::size_t bufferSize = 64 * 1024;

void put16(unsigned char*& at, uint16_t value)
{
    std::memcpy(at, &value, 2);
    at += 2;
}

void put32(unsigned char*& at, uint32_t value)
{
    std::memcpy(at, &value, 4);
    at += 4;
}

void put64(unsigned char*& at, uint64_t value)
{
    std::memcpy(at, &value, 8);
    at += 8;
}

void putTag(unsigned char*& at, const char* tag)
{
    std::memcpy(at, tag, 4);
    at += 4;
}

/** Writes all `size` bytes at `offset`, carrying on after partial writes and signals. `done` tells how
    many reached the file, also when it fails. */
bool writeAt(int fd, const unsigned char* bytes, std::size_t size, uint64_t offset, std::size_t& done)
{
    done = 0;
    while (done < size)
    {
        const ssize_t now = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (now < 0 && errno == EINTR)
            continue;
        if (now <= 0)
            return false;
        done += static_cast<std::size_t>(now);
    }
    return true;
}

/** Appends all `size` bytes, carrying on after partial writes and signals, and waiting for room when
    the descriptor does not block. `done` tells how many went out, also when it fails. */
bool append(int fd, const unsigned char* bytes, std::size_t size, std::size_t& done)
{
    done = 0;
    while (done < size)
    {
        const ssize_t now = ::write(fd, bytes + done, size - done);
        if (now < 0 && errno == EAGAIN)
        {
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, -1);
            continue;
        }
        if (now < 0 && errno == EINTR)
            continue;
        if (now <= 0)
            return false;
        done += static_cast<std::size_t>(now);
    }
    return true;
}

std::string notPlain(const struct stat& info)
{
    if (S_ISDIR(info.st_mode))
        return "is a directory";
    if (!S_ISREG(info.st_mode))
        return "is not a plain file";
    return {};
}
} // namespace

WavWriter::~WavWriter()
{
    close();
}

std::string WavWriter::open(const std::string& path, const Vet& vet)
{
    close();
    rate = 0;
    samples = bytesOnDisk = headerSamples = 0;
    headerOnDisk = failed = stream = false;
    failedWith = 0;
    buffered = 0;

    // No O_TRUNC: the file is emptied only once it has been vetted. O_NONBLOCK keeps a FIFO from
    // waiting for a reader; it changes nothing for a plain file.
    const int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (opened < 0)
    {
        const int error = errno;
        struct stat info
        {
        };
        if (error == EISDIR)
            return "is a directory";
        // A FIFO without a reader or a socket cannot be opened at all: say what it is.
        if (::stat(path.c_str(), &info) == 0 && !notPlain(info).empty())
            return notPlain(info);
        return std::strerror(error);
    }

    struct stat info
    {
    };
    std::string refusal = ::fstat(opened, &info) == 0 ? notPlain(info) : std::strerror(errno);
    if (refusal.empty() && vet)
        refusal = vet(info);
    if (refusal.empty() && ::ftruncate(opened, 0) != 0)
        refusal = std::strerror(errno);
    if (!refusal.empty())
    {
        ::close(opened);
        return refusal;
    }

    fd = opened;
    if (buffer == nullptr)
        buffer = std::make_unique<unsigned char[]>(bufferSize);
    return {};
}

std::string WavWriter::openStream(int streamFd, const Vet& vet)
{
    close();
    rate = 0;
    samples = bytesOnDisk = headerSamples = 0;
    headerOnDisk = failed = false;
    failedWith = 0;
    buffered = 0;

    struct stat info
    {
    };
    if (::fstat(streamFd, &info) != 0)
        return std::strerror(errno);
    if (::isatty(streamFd) != 0)
        return "is a terminal";
    if (vet)
        if (auto refusal = vet(info); !refusal.empty())
            return refusal;

    fd = streamFd;
    stream = true;
    if (buffer == nullptr)
        buffer = std::make_unique<unsigned char[]>(bufferSize);
    return {};
}

bool WavWriter::start(uint32_t sampleRate)
{
    if (fd < 0 || failed || started() || sampleRate == 0)
        return false;
    rate = sampleRate;
    if (!writeHeader(0))
        cutBackToHeader();
    return !failed;
}

bool WavWriter::write(const float* data, std::size_t count)
{
    if (fd < 0 || failed || !started())
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (std::size_t left = count * bytesPerSample; left > 0;)
    {
        if (buffered == bufferSize && !drain())
            return false;
        const std::size_t now = std::min(left, bufferSize - buffered);
        std::memcpy(buffer.get() + buffered, bytes, now);
        buffered += now;
        bytes += now;
        left -= now;
    }
    samples += count;
    return true;
}

bool WavWriter::flush()
{
    if (fd < 0 || failed || !started() || !drain())
        return false;
    if (stream) // its header went out for good
        return true;
    if (!writeHeader(samples))
        cutBackToHeader();
    return !failed;
}

bool WavWriter::close()
{
    if (fd < 0)
        return false;
    const bool ok = flush();
    const bool closed = stream || ::close(fd) == 0;
    fd = -1;
    return ok && closed;
}

void WavWriter::setLargestPlainSize(uint64_t bytes)
{
    largestPlainSize = std::min<uint64_t>(bytes, UINT32_MAX);
}

bool WavWriter::drain()
{
    std::size_t done = 0;
    const bool ok = put(buffer.get(), buffered, headerSize + bytesOnDisk, done);
    bytesOnDisk += done;
    buffered = 0;
    if (!ok)
        failAfterSamples();
    return ok;
}

bool WavWriter::put(const unsigned char* bytes, std::size_t size, uint64_t offset, std::size_t& done)
{
    errno = 0;
    const bool ok = stream ? append(fd, bytes, size, done) : writeAt(fd, bytes, size, offset, done);
    if (!ok)
        failedWith = errno != 0 ? errno : EIO;
    return ok;
}

void WavWriter::failAfterSamples()
{
    failed = true;
    const uint64_t whole = bytesOnDisk / bytesPerSample;
    if (stream) // what went out stays out
    {
        samples = whole;
        return;
    }
    // Cutting a file shorter needs no free space, so this works on a full disk too.
    if (::ftruncate(fd, static_cast<off_t>(headerSize + whole * bytesPerSample)) == 0)
        bytesOnDisk = whole * bytesPerSample;
    samples = whole;
    if (!writeHeader(whole))
        cutBackToHeader();
}

void WavWriter::cutBackToHeader()
{
    // The header could not be brought up to date: drop the samples it does not cover. Without any
    // header the file is left empty rather than holding part of one.
    failed = true;
    if (stream) // only the header's one write can fail here: no sample went out
    {
        samples = 0;
        return;
    }
    const uint64_t keep = headerOnDisk ? headerSize + headerSamples * bytesPerSample : 0;
    if (::ftruncate(fd, static_cast<off_t>(keep)) == 0)
        bytesOnDisk = headerOnDisk ? headerSamples * bytesPerSample : 0;
    samples = headerSamples;
}

bool WavWriter::writeHeader(uint64_t sampleCount)
{
    const uint64_t dataBytes = sampleCount * bytesPerSample;
    const uint64_t riffBytes = headerSize - 8 + dataBytes;
    const bool rf64 = !stream && headerSize + dataBytes > largestPlainSize;

    unsigned char header[headerSize];
    unsigned char* at = header;
    putTag(at, rf64 ? "RF64" : "RIFF");
    put32(at, stream ? unknownSize : rf64 ? sizeInDs64 : static_cast<uint32_t>(riffBytes));
    putTag(at, "WAVE");
    // Readers skip "JUNK"; once the sizes outgrow 32 bits the same bytes become "ds64".
    putTag(at, rf64 ? "ds64" : "JUNK");
    put32(at, ds64BodySize);
    put64(at, rf64 ? riffBytes : 0);
    put64(at, rf64 ? dataBytes : 0);
    put64(at, rf64 ? sampleCount : 0);
    put32(at, 0); // no table of other chunks' sizes
    putTag(at, "fmt ");
    put32(at, fmtBodySize);
    put16(at, ieeeFloat);
    put16(at, 1); // channels
    put32(at, rate);
    put32(at,
          static_cast<uint32_t>(std::min<uint64_t>(uint64_t{rate} * bytesPerSample, UINT32_MAX))); // bytes/s
    put16(at, bytesPerSample); // bytes per frame
    put16(at, bytesPerSample * 8);
    put16(at, 0); // no extension
    putTag(at, "fact");
    put32(at, 4);
    put32(at, stream ? unknownSize : rf64 ? sizeInDs64 : static_cast<uint32_t>(sampleCount));
    putTag(at, "data");
    put32(at, stream ? unknownSize : rf64 ? sizeInDs64 : static_cast<uint32_t>(dataBytes));

    std::size_t done = 0;
    if (!put(header, sizeof header, 0, done))
        return false;
    headerOnDisk = true;
    headerSamples = sampleCount;
    return true;
}
} // namespace TonquillBus::receive

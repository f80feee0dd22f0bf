/*
 * Writes a mono 32-bit float WAV file in one pass: open creates it, start writes a header for the
 * rate, write appends raw samples, and flush or close rewrites that header with the counts so far.
 * Any failed write sets a flag that makes every later call return false until the next open.
 */
#include "tools/bus/WavWriter.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sys/stat.h>

// Integers and floats are copied out in memory order, so the bytes come out right only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little, "WAV files are little-endian, as this machine");

namespace
{
constexpr uint16_t ieeeFloat = 3;
constexpr uint16_t bytesPerSample = 4;
constexpr long headerSize = 12 + (8 + 18) + (8 + 4) + 8;
// The data chunk's size is 32 bits: a recording stops growing its header there (about 6 hours at
// 192 kHz), though the samples keep coming.
constexpr uint64_t mostSamplesInHeader = (std::numeric_limits<uint32_t>::max() - headerSize) / bytesPerSample;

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

void putTag(unsigned char*& at, const char* tag)
{
    std::memcpy(at, tag, 4);
    at += 4;
}
} // namespace

WavWriter::~WavWriter()
{
    close();
}

std::string WavWriter::open(const std::string& path)
{
    close();
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return "is a directory";
    file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return std::strerror(errno);
    rate = 0;
    samples = 0;
    failed = false;
    return {};
}

bool WavWriter::start(uint32_t sampleRate)
{
    // started() is just rate != 0, so a zero rate would leave the writer unstarted; a second start
    // is refused.
    if (file == nullptr || failed || started() || sampleRate == 0)
        return false;
    rate = sampleRate;
    failed = !writeHeader();
    return !failed;
}

bool WavWriter::write(const float* data, std::size_t count)
{
    if (file == nullptr || failed || !started())
        return false;
    // A short write makes the failure sticky, and the count then stays at the samples already
    // known to be in the file.
    if (count > 0 && std::fwrite(data, bytesPerSample, count, file) != count)
        failed = true;
    else
        samples += count;
    return !failed;
}

bool WavWriter::flush()
{
    if (file == nullptr || failed || !started())
        return false;
    failed = std::fflush(file) != 0 || !writeHeader() || std::fflush(file) != 0;
    return !failed;
}

bool WavWriter::close()
{
    if (file == nullptr)
        return false;
    // An unstarted file makes flush return false, so closing one that never got a header reports
    // false.
    const bool ok = flush();
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    return ok && closed;
}

bool WavWriter::writeHeader()
{
    // Capped at 1073741809 samples, or 4294967236 bytes, so the RIFF size of 50 plus this still
    // fits in 32 bits.
    const auto dataBytes = static_cast<uint32_t>(std::min(samples, mostSamplesInHeader) * bytesPerSample);
    unsigned char header[headerSize];
    unsigned char* at = header;
    putTag(at, "RIFF");
    put32(at, static_cast<uint32_t>(headerSize - 8) + dataBytes);
    putTag(at, "WAVE");
    putTag(at, "fmt ");
    put32(at, 18);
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
    put32(at, dataBytes / bytesPerSample);
    putTag(at, "data");
    put32(at, dataBytes);

    // On the first call from start the position is 0, so writing resumes at byte 58, just after
    // the header.
    const long end = std::ftell(file);
    return std::fseek(file, 0, SEEK_SET) == 0 &&
           std::fwrite(header, 1, sizeof header, file) == sizeof header &&
           std::fseek(file, end > headerSize ? end : headerSize, SEEK_SET) == 0;
}

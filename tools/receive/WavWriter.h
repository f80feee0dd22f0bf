#pragma once

// A mono 32-bit float WAV file written as samples arrive: RIFF, "JUNK", "fmt " (IEEE float), "fact",
// "data". The sizes in the header are brought up to date by flush(), so a file whose writer was killed
// still reads back to what was flushed. A file too large for the 32-bit sizes becomes RF64 at the next
// header update: "JUNK" is the room its "ds64" chunk takes, so the samples never move.
//
// After a failed write the file is cut back to its last whole sample and the header is made to cover
// exactly the samples in the file; samplesWritten() then says how many that is.
//
// A stream (openStream: a pipe, standard output) is only ever appended to: its header goes out once,
// with the sizes a reader cannot be told afterwards set to 0xFFFFFFFF, "unknown", as streaming WAV
// writers do; a reader takes the samples up to the end of the stream.

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace TonquillBus::receive
{
class WavWriter
{
public:
    /** Looks at the file open() found before it is emptied; a text says why it must not be written. */
    using Vet = std::function<std::string(const struct stat&)>;

    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    /** Creates the file or empties an existing one. Never blocks on a special file and refuses
        anything that is not a plain file. An existing file is emptied only once `vet` (when given)
        has passed it; a refused one keeps its bytes. Returns why it failed, or an empty text. */
    std::string open(const std::string& path, const Vet& vet = {});

    /** Writes to `fd` as a stream, which it never seeks, cuts or closes. Refuses a terminal, and
        whatever `vet` (when given) refuses. Returns why it failed, or an empty text. */
    std::string openStream(int fd, const Vet& vet = {});

    /** Writes the header for `sampleRate` (whole Hz), with no samples yet; false when that failed.
        Comes once, after open and before the first samples. */
    bool start(uint32_t sampleRate);
    bool started() const { return rate != 0; }

    /** Appends samples exactly as given; false when writing failed. */
    bool write(const float* samples, std::size_t count);

    /** Writes out what is buffered and updates the header's sizes; false when that failed. */
    bool flush();

    /** Flushes and closes; false when anything written so far failed. */
    bool close();

    /** The samples given so far; after a failure, exactly the samples the file holds (of a stream:
        the whole samples that went out). */
    uint64_t samplesWritten() const { return samples; }

    /** Whether writing failed because the stream's reader has gone (a closed pipe). */
    bool readerGone() const { return failedWith == EPIPE; }

    /** For tests: the largest file still written as plain RIFF; a larger one becomes RF64. Defaults
        to, and is kept at most, the largest size the 32-bit fields hold. */
    void setLargestPlainSize(uint64_t bytes);

private:
    bool drain();
    bool writeHeader(uint64_t sampleCount);
    bool put(const unsigned char* bytes, std::size_t size, uint64_t offset, std::size_t& done);
    void failAfterSamples();
    void cutBackToHeader();

    int fd = -1;
    bool stream = false; // appended to only; its descriptor is the caller's
    int failedWith = 0;  // errno of the write that failed
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t buffered = 0;
    uint32_t rate = 0;
    uint64_t samples = 0;
    uint64_t bytesOnDisk = 0;   // of samples, after the header
    uint64_t headerSamples = 0; // what the header on disk says
    bool headerOnDisk = false;
    uint64_t largestPlainSize = UINT32_MAX;
    bool failed = false;
};
} // namespace TonquillBus::receive

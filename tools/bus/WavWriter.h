#pragma once

// A mono 32-bit float WAV file written as samples arrive: RIFF, "fmt " (IEEE float), "fact", "data".
// The sizes in the header are brought up to date by flush(), so a file whose writer was killed still
// reads back to what was flushed.

#include <cstdint>
#include <cstdio>
#include <string>

class WavWriter
{
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    /** Creates the file or empties an existing one. Returns why it failed, or an empty text. */
    std::string open(const std::string& path);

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

    uint64_t samplesWritten() const { return samples; }

private:
    bool writeHeader();

    std::FILE* file = nullptr;
    uint32_t rate = 0;
    uint64_t samples = 0;
    bool failed = false;
};

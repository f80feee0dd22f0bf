#pragma once

// tonquill-bus record: what the receiver reads goes into a mono 32-bit float WAV file, exactly as sent.

#include "tools/bus/WavWriter.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace BusTool
{
class Recorder
{
public:
    enum class Result
    {
        going,
        done,
        failed
    };

    /** `path` relative to the working directory or absolute; records `secondsToRecord` of audio, or
        until finish() when not given. */
    Recorder(const std::string& path, std::optional<double> secondsToRecord);

    /** Creates or empties the file; returns why it cannot be written. */
    std::optional<std::string> open();

    /** Appends what arrived; the file's rate is the bus's rate when the first samples come. */
    Result write(const std::vector<float>& samples, double busRate);

    /** Completes the file (an empty recording is still a valid file); false when writing failed. */
    bool finish(double busRate);

    int64_t samplesWritten() const { return written; }
    double rate() const { return fileRate; }
    const std::string& path() const { return fullPath; }

private:
    bool start(double busRate);

    std::string fullPath;
    std::optional<double> seconds;
    WavWriter wav;
    std::optional<int64_t> limit;
    int64_t written = 0;
    double fileRate = 0.0;
    std::chrono::steady_clock::time_point nextHeaderUpdate;
};
} // namespace BusTool

#pragma once

// tonquill-bus record: what the receiver reads goes into a mono 32-bit float WAV file, exactly as sent
// and only at the rate the file's header states.

#include "tools/receive/WavWriter.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TonquillBus::receive
{
class Recorder
{
public:
    enum class Result
    {
        going,
        done,
        failed,
        rateChanged // the samples handed over may be at another rate than the file's: not written
    };

    /** `path` relative to the working directory or absolute, or "-" for standard output; records
        `secondsToRecord` of audio, or until finish() when not given. */
    Recorder(const std::string& path, std::optional<double> secondsToRecord);

    /** Creates or empties the file; returns why it cannot be written. Refuses, untouched, a special
        file and any bus's region, whatever path leads to it. Standard output is written as a stream
        (WavWriter::openStream), never to a terminal. */
    std::optional<std::string> open();

    /** Whether the recording goes to standard output, so that messages must go elsewhere. */
    bool toStandardOutput() const { return standardOutput; }

    /** Whether writing failed because the reader of standard output has gone. */
    bool readerGone() const { return wav.readerGone(); }

    /** Appends what arrived. `rateBefore` and `rateAfter` are the bus's rate read just before and
        just after the samples were read: the samples were published at rates between the two. The
        file's rate is fixed by the first samples; later ones are written only while every reading
        since equals it, and the first other rate read ends the file (rateChanged). */
    Result write(const std::vector<float>& samples, double rateBefore, double rateAfter);

    /** The bus's rate as the receiver attached (also to a region made anew). Samples of the first
        round after it that may have been published at another rate are not written: the file
        starts after them. */
    void attached(double busRate) { lastRate = busRate; }

    /** Completes the file (an empty recording is still a valid file); false when writing failed. */
    bool finish(double busRate);

    /** Samples in the file (or sent down the stream), also after a failure. */
    int64_t samplesWritten() const { return static_cast<int64_t>(wav.samplesWritten()); }
    double rate() const { return fileRate; }
    /** The file's full path, or "standard output". */
    const std::string& path() const { return fullPath; }

private:
    bool start(double busRate);

    bool standardOutput;
    std::string fullPath;
    std::optional<double> seconds;
    WavWriter wav;
    std::optional<int64_t> limit;
    double fileRate = 0.0;
    std::optional<double> lastRate; // what was published after the previous round's read (NaN: not
                                    // known), or at attaching
    std::chrono::steady_clock::time_point nextHeaderUpdate;
};
} // namespace TonquillBus::receive

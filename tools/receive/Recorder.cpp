#include "tools/receive/Recorder.h"

#include "voicebus/RegionView.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace TonquillBus::receive
{
namespace
{
using Clock = std::chrono::steady_clock;

std::string absolute(const std::string& path)
{
    if (!path.empty() && path.front() == '/')
        return path;
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
}

// Emptying a region for the file would cut it short under its sender and every reader: a host dies
// of SIGBUS. Looked up by the file itself, so no path (a link, /dev/shm/./...) leads around it.
std::string refuseRegions(const struct stat& file)
{
    const VoiceBus::FileIdentity identity{static_cast<uint64_t>(file.st_dev),
                                          static_cast<uint64_t>(file.st_ino)};
    for (const auto& prefix : {VoiceBus::namePrefix(), std::string(VoiceBus::productNamePrefix)})
        for (const auto& region : VoiceBus::regionFiles(prefix))
            if (region == identity)
                return "it is a voice bus's region";
    return {};
}
} // namespace

Recorder::Recorder(const std::string& path, std::optional<double> secondsToRecord)
    : standardOutput(path == "-"), fullPath(standardOutput ? "standard output" : absolute(path)),
      seconds(secondsToRecord)
{
}

std::optional<std::string> Recorder::open()
{
    if (standardOutput && ::isatty(STDOUT_FILENO) != 0)
        return "is a terminal (send the WAV to a file or a pipe: > FILE.wav, | program)";
    // Standard output may have been sent onto a region too (1<>/dev/shm/...): vetted the same way.
    const auto problem =
        standardOutput ? wav.openStream(STDOUT_FILENO, refuseRegions) : wav.open(fullPath, refuseRegions);
    if (!problem.empty())
        return problem;
    return std::nullopt;
}

Recorder::Result Recorder::write(const std::vector<float>& samples, double rateBefore, double rateAfter)
{
    // Samples read in this round were published after the previous round's read: if the rate
    // changed since (or during that round, when no one can tell where), some may be at another rate.
    // 0 is the rate before any block came, which no sample was published at.
    const bool steady = rateBefore == rateAfter || rateBefore == 0.0;
    const std::optional<double> previous =
        std::exchange(lastRate, steady ? rateAfter : std::numeric_limits<double>::quiet_NaN());
    if (wav.started())
    {
        // Once the file has a rate, any other seen ends it, also in a round that brought nothing:
        // the next one may bring the other rate's samples under a rate read back to the file's.
        if (rateBefore != fileRate || rateAfter != fileRate || (previous && *previous != fileRate))
            return Result::rateChanged;
        if (samples.empty())
            return Result::going;
    }
    else
    {
        if (samples.empty())
            return Result::going;
        if (!VoiceBus::isAudioRate(rateAfter))
            return Result::rateChanged;
        // A rate set before the first block ever published is no rate: 0 means none yet.
        const auto changedFrom = [&](double earlier) { return earlier != rateAfter && earlier != 0.0; };
        if (changedFrom(rateBefore) || (previous && changedFrom(*previous)))
            return Result::going; // the rate changed while these came: the file starts after them
        if (!start(rateAfter))
            return Result::failed;
    }

    auto count = static_cast<int64_t>(samples.size());
    if (limit)
        count = std::min(count, *limit - samplesWritten());
    if (!wav.write(samples.data(), static_cast<std::size_t>(count)))
        return Result::failed;

    // Keep the header up to date now and then, so that even a killed recording stays readable.
    if (Clock::now() >= nextHeaderUpdate)
    {
        if (!wav.flush())
            return Result::failed;
        nextHeaderUpdate = Clock::now() + std::chrono::seconds(1);
    }
    return limit && samplesWritten() >= *limit ? Result::done : Result::going;
}

bool Recorder::finish(double busRate)
{
    if (!wav.started() && !start(VoiceBus::isAudioRate(busRate) ? busRate : 48000.0))
        return false;
    return wav.close();
}

bool Recorder::start(double busRate)
{
    fileRate = busRate;
    if (!wav.start(static_cast<uint32_t>(std::lround(fileRate))))
        return false;
    if (seconds)
        limit = std::max<int64_t>(1, std::llround(*seconds * fileRate));
    nextHeaderUpdate = Clock::now() + std::chrono::seconds(1);
    return true;
}
} // namespace TonquillBus::receive

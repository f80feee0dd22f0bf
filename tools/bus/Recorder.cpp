#include "tools/bus/Recorder.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace BusTool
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
} // namespace

Recorder::Recorder(const std::string& path, std::optional<double> secondsToRecord)
    : fullPath(absolute(path)), seconds(secondsToRecord)
{
}

std::optional<std::string> Recorder::open()
{
    if (auto problem = wav.open(fullPath); !problem.empty())
        return problem;
    return std::nullopt;
}

Recorder::Result Recorder::write(const std::vector<float>& samples, double busRate)
{
    if (samples.empty())
        return Result::going;
    if (!wav.started() && !start(busRate))
        return Result::failed;

    auto count = static_cast<int64_t>(samples.size());
    if (limit)
        count = std::min(count, *limit - written);
    if (!wav.write(samples.data(), static_cast<std::size_t>(count)))
        return Result::failed;
    written += count;

    // Keep the header up to date now and then, so that even a killed recording stays readable.
    if (Clock::now() >= nextHeaderUpdate)
    {
        if (!wav.flush())
            return Result::failed;
        nextHeaderUpdate = Clock::now() + std::chrono::seconds(1);
    }
    return limit && written >= *limit ? Result::done : Result::going;
}

bool Recorder::finish(double busRate)
{
    if (!wav.started() && !start(busRate))
        return false;
    return wav.close();
}

bool Recorder::start(double busRate)
{
    // The WAV header holds the rate as a 32-bit integer; a sender that never set one still gets a file.
    fileRate = std::isfinite(busRate) && busRate >= 1.0 && busRate <= 4.0e9 ? busRate : 48000.0;
    if (!wav.start(static_cast<uint32_t>(fileRate)))
        return false;
    if (seconds)
        limit = std::max<int64_t>(1, std::llround(*seconds * fileRate));
    nextHeaderUpdate = Clock::now() + std::chrono::seconds(1);
    return true;
}
} // namespace BusTool

#include "tools/clock/Resampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <zita-resampler/vresampler.h>

namespace BusTool
{
Resampler::Resampler(double inputRate, double rate)
    : busRate(inputRate), outputRate(rate), resampler(std::make_unique<VResampler>()), input(maxInput)
{
    if (resampler->setup(outputRate / busRate, 1, filterHalfLength) != 0)
        throw std::runtime_error("cannot prepare the resampler for these rates");
    // How quickly a new ratio takes effect, in output samples: smooth enough that a correction never
    // steps, quick against a period.
    resampler->set_rrfilt(64.0);
}

Resampler::~Resampler() = default;

uint32_t Resampler::historyLength() const noexcept
{
    return static_cast<uint32_t>(resampler->inpsize() / 2 - 1);
}

void Resampler::restart(const float* history, uint32_t count) noexcept
{
    resampler->reset();
    resampler->set_rratio(1.0 / correctionInUse);
    // The filter needs this many samples before the first output lines up with the next input: it
    // gets the ones just played, zeros where there are none, as the first input of the next output.
    const uint32_t needed = historyLength();
    const uint32_t have = std::min(count, needed);
    std::fill_n(input.begin(), needed - have, 0.0f);
    std::copy_n(history + (count - have), have, input.begin() + (needed - have));
    first = 0;
    buffered = needed;
}

void Resampler::setCorrection(double correction) noexcept
{
    if (correction != correctionInUse)
    {
        correctionInUse = correction;
        resampler->set_rratio(1.0 / correction);
    }
}

void Resampler::beginOutput(float* out, uint32_t count) noexcept
{
    resampler->out_data = out;
    resampler->out_count = count;
}

uint32_t Resampler::outputWanted() const noexcept
{
    return resampler->out_count;
}

uint32_t Resampler::inputFor(uint32_t outputs) const noexcept
{
    // Just enough for what is left to produce, so that little waits here outside the bus's ring.
    const double needed = std::ceil(static_cast<double>(outputs) * busRate / outputRate * correctionInUse);
    return std::clamp(static_cast<uint32_t>(needed), 1u, maxInput);
}

void Resampler::run() noexcept
{
    resampler->inp_data = input.data() + first;
    resampler->inp_count = buffered;
    resampler->process();
    first += buffered - resampler->inp_count;
    buffered = resampler->inp_count;
}

} // namespace BusTool

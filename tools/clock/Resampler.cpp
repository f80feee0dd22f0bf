#include "tools/clock/Resampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <zita-resampler/vresampler.h>

namespace TonquillBus::clock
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
    const uint32_t used = buffered - resampler->inp_count;
    keepTaken(input.data() + first, used);
    first += used;
    buffered = resampler->inp_count;
}

void Resampler::keepTaken(const float* samples, uint32_t count) noexcept
{
    const uint32_t kept = std::min(count, takenKept);
    for (uint32_t i = count - kept; i < count; ++i)
    {
        taken[takenEnd] = samples[i];
        takenEnd = (takenEnd + 1) % takenKept;
    }
}

uint32_t Resampler::handBack(float* out, uint32_t count, uint32_t fade, float* resume) noexcept
{
    // The next output lies inpdist() input samples before the first one not yet taken (the filter
    // looks ahead by its half length). Bit for bit resumes at the nearest whole sample: less than
    // half a sample off, which the fade makes inaudible.
    fade = std::min({fade, count, takenKept / 2});
    const auto behind = static_cast<uint32_t>(
        std::clamp<long>(std::lround(resampler->inpdist()), 0L, static_cast<long>(takenKept - 1 - fade)));
    const auto takenAt = [&](uint32_t back) { return taken[(takenEnd + takenKept - back) % takenKept]; };
    // Output sample count - 1 - j stands for the input sample behind + 1 + j before the first not
    // taken (at a ratio of 1; one off by a cent is a hundredth of a sample off over a fade).
    for (uint32_t j = 0; j < fade; ++j)
    {
        const float exact = static_cast<float>(fade - j) / static_cast<float>(fade + 1);
        float& sample = out[count - 1 - j];
        sample = sample * (1.0f - exact) + takenAt(behind + 1 + j) * exact;
    }
    for (uint32_t i = 0; i < behind; ++i)
        resume[i] = takenAt(behind - i);
    std::copy_n(input.begin() + first, buffered, resume + behind);
    return behind + buffered;
}

} // namespace TonquillBus::clock

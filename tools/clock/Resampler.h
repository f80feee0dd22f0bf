#pragma once

// jack-out's resampler: the bus's rate into the JACK server's, at a ratio the clock follower trims
// period by period. zita-resampler's VResampler is made for exactly this (a variable-ratio
// polyphase filter that never allocates once set up), as bridges between sound cards use it.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class VResampler;

namespace TonquillBus::clock
{
class Resampler
{
public:
    /** Whether the filter converts between these rates: down by at most 16 times, up by at most
        256 (a bus at 768 kHz plays on a server at 48 kHz, not at 44.1 kHz). */
    static bool converts(double busRate, double outputRate) noexcept
    {
        const double ratio = outputRate / busRate;
        return ratio * 16.0 >= 1.0 && ratio <= 256.0;
    }

    /** Main thread: sets the filter up (allocates); throws for rates it does not convert. */
    Resampler(double busRate, double outputRate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    /** Audio thread. Starts over as if `history` (the bus samples just played, oldest first) had gone
        through it: the next output continues right after them, with no gap and no jump. */
    void restart(const float* history, uint32_t count) noexcept;

    /** Audio thread: `count` output samples. `correction` is how many bus samples to use per output
        sample, relative to the nominal ratio (1: none). `source(samples, n)` must fill n bus samples. */
    template <typename Source>
    void output(float* out, uint32_t count, double correction, Source&& source) noexcept
    {
        setCorrection(correction);
        beginOutput(out, count);
        while (outputWanted() > 0)
        {
            if (buffered == 0)
            {
                const uint32_t wanted = inputFor(outputWanted());
                source(input.data(), wanted);
                first = 0;
                buffered = wanted;
            }
            run();
        }
    }

    /** Audio thread, just after output() at a ratio of (nearly) 1: hands the stream back to be played
        bit for bit. The last `fade` samples of `out` (the `count` just made) are faded into the bus
        samples they stand for, and `resume` gets the bus samples from the next output's position on
        that the resampler took in and has not played (its look-ahead and what it holds): played
        next, then the bus's ring, they continue the output without a gap or a repeat. Returns how
        many; `resume` needs room for lookAhead() + 2 + bufferedInput(). */
    uint32_t handBack(float* out, uint32_t count, uint32_t fade, float* resume) noexcept;

    /** The most handBack() gives. */
    static constexpr uint32_t mostHandedBack() noexcept { return takenKept + maxInput; }

    /** Bus samples handed over and not yet used. */
    uint32_t bufferedInput() const noexcept { return buffered; }

    /** Bus samples by which its output lags its input. */
    static constexpr uint32_t lookAhead() noexcept { return filterHalfLength; }

    /** How many history samples restart() uses. */
    uint32_t historyLength() const noexcept;

    const double busRate;
    const double outputRate;

private:
    void setCorrection(double correction) noexcept;
    void beginOutput(float* out, uint32_t count) noexcept;
    uint32_t outputWanted() const noexcept;
    uint32_t inputFor(uint32_t outputs) const noexcept;
    void run() noexcept;
    void keepTaken(const float* samples, uint32_t count) noexcept;

    static constexpr uint32_t filterHalfLength = 32; // 1 kHz through 44.1 -> 48 kHz: 1e-7 from ideal
    static constexpr uint32_t maxInput = 8192;
    // The last input samples the filter took, for handBack(): its look-ahead and a fade's worth.
    static constexpr uint32_t takenKept = 128;

    std::unique_ptr<VResampler> resampler;
    std::vector<float> input;
    uint32_t first = 0;                   // where the unused input starts
    uint32_t buffered = 0;                // unused input samples
    std::array<float, takenKept> taken{}; // the last input samples the filter took, a ring
    uint32_t takenEnd = 0;                // where the next one taken goes
    double correctionInUse = 1.0;
};
} // namespace TonquillBus::clock

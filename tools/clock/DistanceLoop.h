#pragma once

// jack-out's clock follower: keeps the distance between the sender's write position and the player's
// read position at a target by steering a resampler's ratio, as every bridge between two sound cards
// does. Plain arithmetic, set up on the main thread and stepped once per JACK period on the audio
// thread.
//
// The distance is sampled once a period, while the sender adds whole blocks at times of its own: the
// samples carry a sawtooth of up to a block and a period, and where the two clocks beat they carry it
// slowly, well inside any useful loop bandwidth. So the loop low-passes the distance, then runs a
// proportional-integral control on it, first wide to lock quickly, then narrow so that the beat moves
// the ratio by only tens of parts per million (far below what the ear hears as pitch).

#include <cstdint>
#include <optional>

namespace BusTool
{
class DistanceLoop
{
public:
    struct Settings
    {
        double busRate = 48000.0;       // samples of the bus per second
        double target = 1024.0;         // bus samples between the sender's write position and our reading
        std::optional<double> distance; // where the distance is when the loop takes over, if known
        double drift = 0.0;             // the sender's clock against ours as far as known (1e-6 per ppm)
    };

    explicit DistanceLoop(const Settings& settings) noexcept;

    /** One period of `seconds`: `distance` bus samples were waiting when it began. Returns how many
        bus samples to read per output sample, relative to the nominal ratio: 1 + the correction.
        `measuredDrift` (ppm), when the sender's clock was measured directly, replaces the integral
        path's slow estimate. */
    double step(double distance, double seconds, std::optional<double> measuredDrift = std::nullopt) noexcept;

    /** A period in which the distance says nothing of the sender's clock (it paused, or a burst is
        being played): the ratio keeps the drift measured so far and nothing is learnt. */
    double hold() const noexcept { return 1.0 + integral; }

    /** The sender's clock against ours as the loop has measured it, in parts per million: positive
        when the sender runs fast. Averaged over half a minute once locked: the correction itself
        moves a little with the beat of the sender's blocks against our periods. */
    double driftPpm() const noexcept { return averageDrift * 1.0e6; }

    /** The distance as the loop sees it (low-passed), in bus samples. */
    double smoothedDistance() const noexcept { return target + smoothed * busRate; }

    /** The distance is measured another way from now on, `by` samples longer for the same state. */
    void shiftTarget(double by) noexcept { target += by; }

    double targetDistance() const noexcept { return target; }

    /** The distance stepped (the player dropped samples): the low-pass starts again from the next
        distance instead of taking the step for an error that builds up slowly. */
    void distanceStepped() noexcept { restartSmoothing = true; }

    bool locked() const noexcept { return elapsed >= acquireSeconds; }

    /** The last step was steered by the measured drift it was given (it kept the distance near). */
    bool steeredByMeasurement() const noexcept { return usedMeasurement; }

    static constexpr double acquireSeconds = 15.0;
    static constexpr double mostCorrection = 0.01; // 10000 ppm: far beyond any pair of sound cards
    static constexpr double trustedErrorSeconds = 0.005;

private:
    double busRate;
    double target;
    double smoothed = 0.0; // low-passed distance error, seconds
    double integral = 0.0; // the correction the integral path holds: the drift, once locked
    double averageDrift = 0.0;
    double elapsed = 0.0;
    bool restartSmoothing = false;
    bool usedMeasurement = false;
    bool measurementSetAside = false;
};
} // namespace BusTool

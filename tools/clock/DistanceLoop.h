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
//
// The loop aims at where the distance is when it takes over, and walks that aim to the target at a
// bounded pace: a distance pulled back by the loop's gains alone would be played several thousand
// parts per million off pitch for seconds, an audible bend.

#include <cstdint>
#include <optional>

namespace TonquillBus::clock
{
class DistanceLoop
{
public:
    struct Settings
    {
        double busRate = 48000.0;       // samples of the bus per second
        double target = 1024.0;         // bus samples between the sender's write position and our reading
        std::optional<double> distance; // where the distance is when the loop takes over, else first measured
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
    double smoothedDistance() const noexcept { return aim + smoothed * busRate; }

    /** The distance is measured another way from now on, `by` samples longer for the same state. */
    void shiftTarget(double by) noexcept
    {
        target += by;
        aim += by;
        aimedSum += by * aimedWeight;
    }

    /** The distance to hold from now on: walked to from where the loop aims now. */
    void aimAt(double distance) noexcept { target = distance; }

    double targetDistance() const noexcept { return target; }
    /** Where the loop holds the distance now, on its way to the target. */
    double aimedDistance() const noexcept { return aim; }

    /** The distance stepped (the player dropped samples, or played on from a new start): the loop
        finds anew where the distance is, during `aimingSeconds` in which it keeps its ratio, and
        aims from there, instead of taking the step for an error that builds up slowly. */
    void distanceStepped() noexcept { aimAnew = true; }

    bool locked() const noexcept { return elapsed >= acquireSeconds; }

    /** The last step was steered by the measured drift it was given (it kept the distance near). */
    bool steeredByMeasurement() const noexcept { return usedMeasurement; }

    static constexpr double acquireSeconds = 15.0;
    static constexpr double mostCorrection = 0.01; // 10000 ppm: far beyond any pair of sound cards
    static constexpr double trustedErrorSeconds = 0.005;
    // How fast the aim walks to the target, as a change of pitch: under a cent, which no ear hears.
    static constexpr double mostPull = 500.0e-6;
    static constexpr double aimingSeconds = 1.0;

private:
    double busRate;
    double target;
    double aim;
    double smoothed = 0.0; // low-passed distance error, seconds
    double integral = 0.0; // the correction the integral path holds: the drift, once locked
    double averageDrift = 0.0;
    double elapsed = 0.0;
    bool aimAnew = false;
    double aimingFor = 0.0; // seconds still averaging the distance to aim from
    double aimedSum = 0.0;
    double aimedWeight = 0.0;
    bool usedMeasurement = false;
    bool measurementSetAside = false;
};
} // namespace TonquillBus::clock

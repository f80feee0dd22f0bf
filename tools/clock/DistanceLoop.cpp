#include "tools/clock/DistanceLoop.h"

#include <algorithm>
#include <cmath>

namespace BusTool
{
namespace
{
struct Gains
{
    double smoothing; // low-pass time constant, seconds
    double proportional;
    double integral;
};

// A critically damped second-order loop (damping 0.707) of the given bandwidth, behind a low-pass
// well above it.
constexpr Gains gainsFor(double bandwidthHz, double smoothingSeconds)
{
    const double w = 2.0 * M_PI * bandwidthHz;
    return {smoothingSeconds, 2.0 * 0.707 * w, w * w};
}

constexpr Gains acquiring = gainsFor(0.05, 1.0);
constexpr Gains holding = gainsFor(0.01, 4.0);
constexpr double driftAveragingSeconds = 30.0;
} // namespace

DistanceLoop::DistanceLoop(const Settings& settings) noexcept
    : busRate(settings.busRate), target(settings.target),
      smoothed(settings.distance ? (*settings.distance - settings.target) / settings.busRate : 0.0),
      integral(std::clamp(settings.drift, -mostCorrection, mostCorrection)), averageDrift(integral)
{
}

double DistanceLoop::step(double distance, double dt, std::optional<double> measuredDrift) noexcept
{
    const Gains& gains = locked() ? holding : acquiring;
    elapsed += dt;

    const double error = (distance - target) / busRate;
    smoothed +=
        restartSmoothing ? error - smoothed : std::min(1.0, dt / gains.smoothing) * (error - smoothed);
    restartSmoothing = false;
    if (measuredDrift)
        integral = std::clamp(*measuredDrift * 1.0e-6, -mostCorrection, mostCorrection);
    else
        integral = std::clamp(integral + gains.integral * smoothed * dt, -mostCorrection, mostCorrection);
    const double averaging = locked() ? driftAveragingSeconds : gains.smoothing;
    averageDrift += std::min(1.0, dt / averaging) * (integral - averageDrift);
    return 1.0 + std::clamp(gains.proportional * smoothed + integral, -mostCorrection, mostCorrection);
}
} // namespace BusTool

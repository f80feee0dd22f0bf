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
constexpr double agreement = 200.0e-6;
} // namespace

DistanceLoop::DistanceLoop(const Settings& settings) noexcept
    : busRate(settings.busRate), target(settings.target),
      smoothed(settings.distance ? (*settings.distance - settings.target) / settings.busRate : 0.0),
      integral(std::clamp(settings.drift, -mostCorrection, mostCorrection)), averageDrift(integral)
{
}

double DistanceLoop::step(double distance, double dt, std::optional<double> measuredDrift) noexcept
{
    elapsed += dt;
    const double error = (distance - target) / busRate;
    const bool wasFar = std::abs(smoothed) > trustedErrorSeconds;
    const Gains& gains = locked() && !wasFar ? holding : acquiring;
    smoothed +=
        restartSmoothing ? error - smoothed : std::min(1.0, dt / gains.smoothing) * (error - smoothed);
    restartSmoothing = false;
    // A measured drift steers only while it keeps the distance where it belongs: one that lets the
    // distance run off (a sender whose clock wobbles, a line misjudged) is set aside, and the
    // integral path finds the drift from the distance itself, as quickly as when it first locked.
    // It is believed again once it agrees with what the loop found.
    if (std::abs(smoothed) > trustedErrorSeconds)
        measurementSetAside = true;
    else if (measuredDrift && std::abs(*measuredDrift * 1.0e-6 - integral) < agreement)
        measurementSetAside = false;
    usedMeasurement = measuredDrift.has_value() && !measurementSetAside;
    if (usedMeasurement)
        integral = std::clamp(*measuredDrift * 1.0e-6, -mostCorrection, mostCorrection);
    else
        integral = std::clamp(integral + gains.integral * smoothed * dt, -mostCorrection, mostCorrection);
    const double averaging = locked() ? driftAveragingSeconds : gains.smoothing;
    averageDrift += std::min(1.0, dt / averaging) * (integral - averageDrift);
    return 1.0 + std::clamp(gains.proportional * smoothed + integral, -mostCorrection, mostCorrection);
}
} // namespace BusTool

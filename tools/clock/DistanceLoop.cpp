#include "tools/clock/DistanceLoop.h"

#include <algorithm>
#include <cmath>

namespace TonquillBus::clock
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
    : busRate(settings.busRate), target(settings.target), aim(settings.distance.value_or(settings.target)),
      integral(std::clamp(settings.drift, -mostCorrection, mostCorrection)), averageDrift(integral),
      aimAnew(!settings.distance.has_value())
{
}

double DistanceLoop::step(double distance, double dt, std::optional<double> measuredDrift) noexcept
{
    elapsed += dt;
    if (aimAnew)
    {
        aimAnew = false;
        aimingFor = aimingSeconds;
        aimedSum = 0.0;
        aimedWeight = 0.0;
        smoothed = 0.0;
    }
    double walk = 0.0;
    if (aimingFor > 0.0)
    {
        // Where the distance is, averaged over many of the sawtooth's teeth, is where the loop aims
        // from: meanwhile the aim is the average so far, which a drift still moves the distance away
        // from, so that the loop goes on learning it.
        aimingFor -= dt;
        aimedSum += distance * dt;
        aimedWeight += dt;
        aim = aimedSum / aimedWeight;
    }
    else
    {
        // The aim walks to the target; reading faster or slower by the pace it walks at moves the
        // distance along with it, so that the loop's error stays what the clocks make of it.
        walk = std::clamp(target - aim, -mostPull * busRate * dt, mostPull * busRate * dt);
        aim += walk;
    }
    const double pull = dt > 0.0 ? -walk / (busRate * dt) : 0.0;
    const double error = (distance - aim) / busRate;
    const bool wasFar = std::abs(smoothed) > trustedErrorSeconds;
    const Gains& gains = locked() && !wasFar ? holding : acquiring;
    smoothed += std::min(1.0, dt / gains.smoothing) * (error - smoothed);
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
    return 1.0 + std::clamp(gains.proportional * smoothed + integral + pull, -mostCorrection, mostCorrection);
}
} // namespace TonquillBus::clock

/*
 * Turns values into the fixed texts that status lines and messages are built from. Each function
 * returns a new string and keeps no state. format fills in the numeric patterns, and busRateText
 * builds on rateText. meterText builds on levelText.
 */
#include "tools/cli/Texts.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

namespace TonquillBus::cli
{
namespace
{
constexpr int meterWidth = 30;
constexpr double meterFloorDb = -60.0;
} // namespace

std::string rateText(double rate)
{
    // %.10g drops trailing zeros: 48000 gives "48000 Hz" and 44100.5 gives "44100.5 Hz".
    return format("%.10g Hz", rate);
}

std::string busRateText(double rate)
{
    if (rate == 0.0)
        return "no rate yet";
    // Any nonzero rate that VoiceBus::isAudioRate rejects is still shown, with a marker added.
    if (!VoiceBus::isAudioRate(rate))
        return rateText(rate) + " (no audio rate)";
    return rateText(rate);
}

std::string busName(int bus)
{
    return std::string("bus ") + VoiceBus::busLetter(bus);
}

std::string problemText(const VoiceBus::RegionView& view)
{
    using VoiceBus::RegionState;
    switch (view.state)
    {
    case RegionState::unusable:
        return std::string("unusable (") +
               (view.error != 0 ? std::strerror(view.error) : "not a plain file") + ")";
    case RegionState::tooShort:
        return format("too short (%" PRIu64 " of %zu bytes)", view.size, VoiceBus::regionSize);
    case RegionState::foreign:
        return format("foreign layout (tag 0x%08" PRIx32 ")", view.magic);
    case RegionState::otherOwner:
        return format("owned by another user (uid %" PRIu32 ")", view.owner);
    case RegionState::missing:
    // These states have no details worth adding, so VoiceBus::describe words them.
    case RegionState::neverInitialised:
    case RegionState::current:
        break;
    }
    return VoiceBus::describe(view.state);
}

std::string levelText(float peak)
{
    // Written as a negation so that zero, negative and NaN peaks all read as silence.
    if (!(peak > 0.0f))
        return "  -inf dBFS";
    return format("%6.1f dBFS", 20.0 * std::log10(static_cast<double>(peak)));
}

std::string meterText(const receive::Level& level)
{
    if (level.samples == 0)
        return "no blocks arriving";
    std::size_t filled = 0;
    if (level.peak > 0.0f)
    {
        const double db = 20.0 * std::log10(static_cast<double>(level.peak));
        // Maps -60..0 dB onto 0..1. A peak of 0.1 is -20 dB, which gives 40/60 ≈ 0.667 and 20 of
        // 30 marks. Peaks above 1.0 clamp to a full bar.
        const double fraction = std::clamp((db - meterFloorDb) / -meterFloorDb, 0.0, 1.0);
        filled = static_cast<std::size_t>(std::lround(fraction * meterWidth));
    }
    const auto bar = std::string(filled, '#') + std::string(meterWidth - filled, '-');
    return levelText(level.peak) + " [" + bar + "]";
}
} // namespace TonquillBus::cli

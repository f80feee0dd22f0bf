#pragma once

// How the tool writes what it shows: rates, bus names, a region's problem, a level. Every status line
// and message is made of these, so each reads the same wherever it appears.

#include "tools/receive/Level.h"
#include "voicebus/RegionView.h"

#include <cstdio>
#include <string>

namespace TonquillBus::cli
{
template <typename... Values>
std::string format(const char* pattern, Values... values)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

std::string rateText(double rate);

/** A rate read from a bus: "48000 Hz", "no rate yet" for 0, or the value marked as no audio rate. */
std::string busRateText(double rate);
std::string busName(int bus);

/** Why a region that is not current cannot be used, in a few words. */
std::string problemText(const VoiceBus::RegionView& view);

/** A peak as the status lines show it: "%6.1f dBFS", "  -inf dBFS" for silence. */
std::string levelText(float peak);

/** listen's and record's meter: the level with a bar from -60 dBFS up, or "no blocks arriving". */
std::string meterText(const receive::Level& level);
} // namespace TonquillBus::cli

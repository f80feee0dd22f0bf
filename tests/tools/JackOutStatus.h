#pragma once

// jack-out's status line as the tests read it: "A  48000 Hz  -12.0 dBFS  latency 21.3 ms  drift
// +99.8 ppm  underruns 0  skipped 0  lost 0".

#include <cstdint>
#include <string>
#include <vector>

struct StatusLine
{
    double latencyMs = -1.0; // -1 for a line without one (waiting)
    bool bitForBit = false;
    bool resampling = false; // shows a drift
    double driftPpm = 0.0;
    uint64_t underruns = 0, skipped = 0, lost = 0;
    std::string text;
};

StatusLine parseStatus(const std::string& line);

/** Every status line in a tool's output so far. */
std::vector<StatusLine> statusLines(const std::string& output);

/** The middle of `values` (NaN for none): a machine that stalls now and then bumps a line or two, not
    the median. */
double median(std::vector<double> values);

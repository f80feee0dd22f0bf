/*
 * Turns jack-out's status text into StatusLine values: each field is found by searching for its
 * key word and reading the number that follows it with strtod. statusLines splits output into
 * lines and parses only those holding "underruns ". median reorders its own copy with nth_element
 * and returns the middle element.
 */
#include "JackOutStatus.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>

StatusLine parseStatus(const std::string& line)
{
    StatusLine status;
    status.text = line;
    const auto number = [&](const std::string& key) -> std::optional<double>
    {
        const auto at = line.find(key);
        if (at == std::string::npos)
            return std::nullopt;
        // Reads from just past the key; text that is not a number there yields 0.
        return std::strtod(line.c_str() + at + key.size(), nullptr);
    };
    if (const auto latency = number("latency "))
        status.latencyMs = *latency;
    status.bitForBit = line.find("bit for bit") != std::string::npos;
    // Any line showing "drift " counts as resampling, whatever the ppm.
    status.resampling = line.find("drift ") != std::string::npos;
    status.driftPpm = number("drift ").value_or(0.0);
    status.underruns = static_cast<uint64_t>(number("underruns ").value_or(-1.0));
    status.skipped = static_cast<uint64_t>(number("skipped ").value_or(-1.0));
    status.lost = static_cast<uint64_t>(number("lost ").value_or(-1.0));
    return status;
}

std::vector<StatusLine> statusLines(const std::string& output)
{
    std::vector<StatusLine> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.find("underruns ") != std::string::npos)
            lines.push_back(parseStatus(line));
    return lines;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return std::nan("");
    // For an even count this is the upper middle: {1, 2, 3, 4} gives index 2, so 3.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

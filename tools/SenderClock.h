#pragma once

// When the sender's blocks arrive, finer than our periods can tell. Sampled once a period, the
// distance to the sender moves in steps of whole blocks: between two steps it says nothing of the
// sender's clock, and a sender whose clock is 100 ppm off shows one step in a minute and a half. So
// a thread of jack-out's looks at the bus every millisecond and notes when each block arrived, and a
// straight line through the last 20 s of arrivals says where the sender's write position is at any
// moment (the distance, smooth) and how fast it moves (the sender's clock, to a few ppm).

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace BusTool
{
class SenderClock
{
public:
    /** Where the sender's write position was at `time` and how fast it moves. Times are in any
        unit the observer and the reader share (jack-out: the server's frames). */
    struct Line
    {
        double time = 0.0;
        uint32_t position = 0; // the write position then, as the bus counts it
        double rate = 0.0;     // samples per unit of time; 0 while there is no line
        double positionAt(double when) const noexcept { return rate * (when - time); }
    };

    /** The observing thread: the bus's write position as seen at `time`, and the rate at which it
        would move if the sender's clock were the observer's (a change starts the line over, as does
        a pause of the sender). */
    void observe(double time, uint32_t writePos, double nominalRate) noexcept;

    /** Any thread, the audio thread included (no lock, no wait): the latest line. */
    Line line() const noexcept;

    /** The sender's clock against the observer's, in ppm; 0 while there is no line. */
    double driftPpm() const noexcept { return driftPpm(line()); }
    /** The same for a line already read. */
    double driftPpm(const Line& line) const noexcept;

    // In units of time as observed, for a window of 20 s, a line after 5 s and a pause of 0.5 s at
    // the rate given (the observer's ticks per second).
    explicit SenderClock(double ticksPerSecond = 1.0) noexcept : second(ticksPerSecond) {}
    static constexpr double windowSeconds = 20.0;
    static constexpr double leastSeconds = 5.0;
    static constexpr double pauseSeconds = 0.5;
    static constexpr double refitSeconds = 0.1;

private:
    struct Arrival
    {
        double time;
        double position; // unwrapped
    };

    void fit() noexcept;
    void startOver(double rate) noexcept;

    const double second;
    double nominal = 0.0;
    std::array<Arrival, 4096> arrivals{};
    std::array<double, 4096> lateness{}; // the fit's scratch: how late each arrival came
    std::optional<double> lastFit;       // when the line was last fitted
    std::size_t first = 0, count = 0;
    bool seenAny = false;
    uint32_t lastRaw = 0;
    double unwrapped = 0.0;

    // The line, handed to readers through a sequence counter: odd while it is being written.
    std::atomic<uint32_t> sequence{0};
    std::atomic<double> lineTime{0.0};
    std::atomic<uint32_t> linePosition{0};
    std::atomic<double> lineRate{0.0};
    std::atomic<double> nominalRate{0.0};
};
} // namespace BusTool

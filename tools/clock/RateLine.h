#pragma once

// A counter's straight line through time: where it is at any moment and how fast it moves, fitted to
// the moments it was seen to move. jack-out keeps two, both against the same monotonic clock: the
// sender's write position, seen by a thread that looks at the bus every millisecond around the blocks
// it times, and the server's frame count, stamped at the start of its periods. Sampled once a period, the
// distance to the sender moves in steps of whole blocks and says nothing of the sender's clock between two
// steps (a sender 100 ppm off shows one step in a minute and a half); the two lines over the last 20 s tell
// the distance smoothly and the two clocks against each other to a few ppm.
//
// A counter does not always move continuously: a server that missed periods (an xrun), changed its
// period or freewheeled resumes its count somewhere else, and a sender that restarted or skipped
// resumes its position somewhere else. Either breaks the line into segments: each segment has an
// offset of its own while all of them share one slope, so the rate is still measured over the whole
// window, and the line is anchored in the newest segment.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace TonquillBus::clock
{
class RateLine
{
public:
    /** Where the counter was at `time` and how fast it moves. Times are in any unit the observer and
        the reader share (jack-out: seconds of the monotonic clock). */
    struct Line
    {
        double time = 0.0;
        uint32_t position = 0; // the count then, as the counter counts it (32 bits, wrapping)
        double rate = 0.0;     // samples per unit of time; 0 while there is no line
        double span = 0.0;     // units of time of arrivals the slope was measured over
        bool anchored = false; // enough arrivals since the last break to tell where the line lies now
        // How widely the arrivals scatter about the line (from their 5th to their 95th percentile
        // of lateness), units of time: a line may be tilted by that much over its span. A sender
        // seen every millisecond scatters by about one; one that publishes only in our own periods
        // (a client of the same server whose samples run at another rate) by a whole period.
        double spread = 0.0;
        double positionAt(double when) const noexcept { return rate * (when - time); }
        /** How far off the slope may be, as a fraction of it: the spread over the span. */
        double slopeUncertainty() const noexcept { return span > 0.0 ? spread / span : 1.0; }
    };

    /** The observing thread: the count as seen at `time`, and the rate at which it moves nominally
        (a change starts the line over, as does a pause of the counter). `timed`: a step since the
        last observation came at `time`, as far as the line is concerned; otherwise only the count
        is taken (it stepped at some moment since), not fitted. */
    void observe(double time, uint32_t count, double nominalRate, bool timed = true) noexcept;

    /** The observing thread, for a counter it polls: a look at the count at `time`. A step is timed
        when the look before came at most `timedLookSeconds` earlier. */
    void look(double time, uint32_t counted, double rateNominally) noexcept;

    /** The observing thread: the count may have stepped since the last observation (an xrun, a new
        period, freewheeling). The next arrival starts a new segment, once the counter has settled;
        the slope measured so far is kept. */
    void breakLine() noexcept { breakPending = true; }

    /** The observing thread, after look(): how long it may wait before it looks again, in units of
        time. A step is timed about every `timedSpacingSeconds` (thousands over the window, plenty for
        the line): the steps between are left to be seen in one look, and the timed one is looked for
        from shortly before the line says it is due (by a margin, so that it is seen no later than by
        looking every `lookSeconds`), then every `lookSeconds` until it comes. Every `lookSeconds`
        while there is no line to tell when. */
    double nextLookIn(double time) const noexcept;
    static constexpr double lookSeconds = 0.001;
    static constexpr double timedLookSeconds = 0.003;
    static constexpr double lookEarlySeconds = 0.002;
    static constexpr double timedSpacingSeconds = 0.020;
    static constexpr double longestWaitSeconds = 0.020;

    /** Any thread, the audio thread included (no lock, no wait): the latest line. */
    Line line() const noexcept;

    /** The counter's rate against its nominal one, in ppm; 0 while there is no line. */
    double driftPpm() const noexcept { return driftPpm(line()); }
    /** The same for a line already read. */
    double driftPpm(const Line& line) const noexcept;

    /** Segments started since the clock was made: by breakLine, or by an arrival that did not fit the
        line (the sender's position or the observer's clock jumped). */
    uint32_t segmentsStarted() const noexcept { return segmentCount.load(std::memory_order_relaxed); }

    // In units of time as observed, for a window of 20 s, a line after 5 s and a pause of 0.5 s at
    // the rate given (the observer's ticks per second). After a break, arrivals are left out for
    // `settle` seconds: a server may run its first periods after an xrun back to back.
    explicit RateLine(double ticksPerSecond = 1.0, double settle = 0.0) noexcept
        : second(ticksPerSecond), settleSeconds(settle)
    {
    }
    static constexpr double windowSeconds = 20.0;
    static constexpr double leastSeconds = 5.0;
    static constexpr double pauseSeconds = 0.5;
    static constexpr double refitSeconds = 0.1;
    // An arrival this much earlier than the line says, all at once, cannot be one of the same
    // segment: arrivals are seen late (polling, scheduling; a sender in the same graph as the server
    // publishes in its periods), never early beyond that, unless the counter's rate rose, which
    // moves them earlier gradually. A smaller jump tilts the line until the window has moved past.
    static constexpr double earliestSeconds = 0.010;
    // The slope of the last leastSeconds differs from the window's by this much: the sender's clock
    // changed (a sound card switched, a rate retuned), and only the recent arrivals are kept.
    static constexpr double clockStepPpm = 500.0;

private:
    struct Arrival
    {
        double time;
        double position; // unwrapped
        uint32_t segment;
    };
    struct Fit
    {
        double slope = 0.0;             // time per sample
        double anchorTime = 0;          // the newest arrival's time on the line
        double span = 0.0;              // time covered by the segments' arrivals, summed
        std::size_t newestArrivals = 0; // in the newest segment, which anchors the line
        double newestSeconds = 0.0;     // time the newest segment's arrivals span
        double spread = 0.0;            // the arrivals' lateness, 5th to 95th percentile
    };

    void fit() noexcept;
    std::optional<double> stepDue(double steps) const noexcept;
    std::optional<Fit> fitFrom(std::size_t from) noexcept;
    void startOver(double rate) noexcept;
    void startSegment() noexcept;
    bool fitsLine(double time, double position) noexcept;
    const Arrival& at(std::size_t i) const noexcept { return arrivals[(first + i) % arrivals.size()]; }

    static constexpr std::size_t mostSegments = 64;
    // A new segment anchors the line once it has this many arrivals over this long: its offset is
    // their lower edge, which a few arrivals just after a stall (seen late, or in a burst) misplace.
    static constexpr std::size_t anchoringArrivals = 4;
    static constexpr double anchoringSeconds = 1.0;

    const double second;
    const double settleSeconds;
    double nominal = 0.0;
    std::array<Arrival, 8192> arrivals{};
    std::array<double, 8192> lateness{}; // the fit's scratch: how late each arrival came
    std::optional<double> lastFit;       // when the line was last fitted
    std::size_t first = 0, count = 0;
    bool seenAny = false;
    bool breakPending = false;
    std::optional<double> settledAt; // after a break: when arrivals count again
    // A new segment's first step is looked for every millisecond: when the steps come is told from
    // the last one timed, and the one before the segment began tells nothing of the new one.
    bool segmentTimed = true;
    uint32_t segment = 0;
    uint32_t lastRaw = 0;
    double unwrapped = 0.0;
    double fittedSlope = 0.0, fittedTime = 0.0, fittedPosition = 0.0; // the observer's own copy
    double lastEarliness = 0.0; // how early the last arrival came against the line
    double lastStepSize = 0.0;
    std::optional<double> lastLook;  // look(): when the count was last looked at
    double lastTimedStep = -1.0e300; // when the last timed step came, and where it took the count
    double lastTimedPosition = 0.0;
    int stepSeen = 0; // fits in a row whose last seconds told of another rate

    // The line, handed to readers through a sequence counter: odd while it is being written.
    std::atomic<uint32_t> sequence{0};
    std::atomic<double> lineTime{0.0};
    std::atomic<uint32_t> linePosition{0};
    std::atomic<double> lineRate{0.0};
    std::atomic<double> lineSpan{0.0};
    std::atomic<bool> lineAnchored{false};
    std::atomic<double> lineSpread{0.0};
    std::atomic<double> nominalRate{0.0};
    std::atomic<uint32_t> segmentCount{0};
};
} // namespace TonquillBus::clock

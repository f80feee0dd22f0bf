#pragma once

// What jack_soak makes of an hour of jack-out's output without keeping it: a streaming watch on a
// sine's continuity, the log of the events the soak made (each with a window in which its own
// re-prime or fade is expected), and a running spread of a figure.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace Soak
{
/** The events made so far, each with the window in which what it does to the sound is its own: from
    just before it was made until a few seconds after it ended. Windows are kept both in samples of
    the recording and in seconds of the run, for the sound and for the status lines. */
class EventLog
{
public:
    static constexpr uint64_t openEnd = std::numeric_limits<uint64_t>::max();

    struct Entry
    {
        std::string name;
        double startSeconds = 0.0;
        uint64_t startSample = 0;
        double endSeconds = std::numeric_limits<double>::infinity(); // while still open
        uint64_t endSample = openEnd;
    };

    /** Opens a window at `sample` of the recording (the next one to be recorded) and `seconds` of
        the run; returns its id for close(). */
    std::size_t open(const std::string& name, double seconds, uint64_t sample);
    void close(std::size_t id, double seconds, uint64_t sample);

    bool containsSample(uint64_t sample) const { return holding(sample) != nullptr; }
    /** The window that holds `sample`, the latest to start where several do. */
    const Entry* holding(uint64_t sample) const;
    /** Whether any window covers part of the samples [from, to). */
    bool overlapsSamples(uint64_t from, uint64_t to) const;
    /** Whether any window covers part of [from, to] in seconds of the run. */
    bool overlapsSeconds(double from, double to) const;

    // Windows are not always opened in the order they start (one for something seen happen starts
    // where it was last known not to have happened).

    /** The latest event that started at or before `sample`, if any. */
    const Entry* precedingSample(uint64_t sample) const;
    /** The latest event that started at or before `seconds`, if any. */
    const Entry* precedingSeconds(double seconds) const;

    const std::vector<Entry>& entries() const { return log; }

private:
    std::vector<Entry> log;
};

/** Something heard that a clean, continuous sine does not do. */
struct Incident
{
    enum class Kind
    {
        departure, // one or more samples off the sine's recurrence (a skip, a repeat, a click, a fade)
        silence,   // a run of exact zeros longer than a fade
        gap        // the recording itself lost samples (its ring overflowed): nothing can be said there
    };
    Kind kind = Kind::departure;
    uint64_t at = 0;     // first sample of the recording involved
    uint64_t length = 0; // samples from the first to the last involved
    double worst = 0.0;  // departures: the largest residual
};

/** The pitch a stretch of the recording was heard at, against the sine's nominal frequency. */
struct Pitch
{
    uint64_t at = 0;     // first sample of the stretch
    uint64_t length = 0; // samples
    double ppm = 0.0;
};

/** Watches a recording for departures from a sine, sample by sample as it comes, without keeping it.
    A sine obeys x[n+1] + x[n-1] = 2 cos(w) x[n]: a skipped or repeated sample, a gap, a click or a
    fade breaks that by hundredths; resampling and a pitch off by 1000 ppm by millionths. Departures
    closer together than `mergeWithin` samples count as one. A NaN in the recording marks a gap in
    it: continuity is taken up again after it.
    It also tells the pitch heard, stretch by stretch: the least-squares fit of cos(w) to that same
    recurrence, to a fraction of a ppm. A stretch with a departure, a silence or a gap tells none. */
class SineWatch
{
public:
    struct Settings
    {
        double rate = 48000.0;
        double frequency = 1000.0;
        double tolerance = 1.0e-3;
        uint64_t silenceLongerThan = 32;
        uint64_t mergeWithin = 480;
        uint64_t pitchStretch = 48000;
    };

    explicit SineWatch(const Settings& settings);

    /** The sine's pitch as played: its frequency off by `ppm` (the sender's clock against the server's). */
    void setPitchPpm(double ppm);

    /** The next `count` samples of the recording. */
    void feed(const float* samples, std::size_t count);

    /** The recording ended: closes what is still open. */
    void finish();

    /** Incidents that have ended since the last call, in the order they began. */
    std::vector<Incident> takeFinished();

    /** The pitch of each clean stretch that has ended since the last call. */
    std::vector<Pitch> takePitches();

    uint64_t samplesSeen() const { return seen; }

private:
    void look(float sample);
    void closeDeparture();
    void closeSilence();
    void endStretch(uint64_t next);

    Settings settings;
    double twoCos = 0.0;
    uint64_t seen = 0;
    float before = 0.0f, last = 0.0f; // x[n-1] and x[n] while checking x[n+1]
    int known = 0;                    // samples since the start or the latest gap, up to 2
    std::optional<Incident> departure;
    uint64_t lastDeparting = 0;
    uint64_t zeroRun = 0, zeroRunStart = 0;
    std::vector<Incident> finished;
    // The stretch whose pitch is being fitted: sums of x[n] (x[n+1] + x[n-1]) and of 2 x[n]^2.
    uint64_t stretchStart = 0;
    double cross = 0.0, squares = 0.0;
    bool spoiled = false;
    std::vector<Pitch> pitches;
};

/** Minimum, maximum, mean and standard deviation of a series, kept as it comes. */
class Spread
{
public:
    void add(double value);
    std::size_t count() const { return n; }
    double min() const { return lowest; }
    double max() const { return highest; }
    double mean() const { return average; }
    double stddev() const;

private:
    std::size_t n = 0;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    double average = 0.0, squares = 0.0;
};
} // namespace Soak

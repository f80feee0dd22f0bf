/*
 * Analyses a long recording as it streams in, without keeping it. EventLog stores windows that are
 * opened and later closed by id, and finds the window covering a sample or a time, preferring the
 * latest start where several qualify. SineWatch takes samples through feed and checks each one
 * against the sine recurrence, using the twoCos value that setPitchPpm sets. It merges nearby
 * departures into one incident, notes long zero runs and NaN gaps, and fits a pitch for each
 * stretch that nothing spoiled. Call finish before the last takeFinished so that incidents still
 * open get reported. Spread keeps min, max, mean and deviation.
 */
#include "SoakAnalysis.h"

#include <algorithm>
#include <cmath>

namespace Soak
{
std::size_t EventLog::open(const std::string& name, double seconds, uint64_t sample)
{
    log.push_back(Entry{name, seconds, sample});
    // The id is the entry's index, and entries are only appended, so the id stays valid for close.
    return log.size() - 1;
}

void EventLog::close(std::size_t id, double seconds, uint64_t sample)
{
    // at() throws std::out_of_range for an id that open never returned.
    log.at(id).endSeconds = seconds;
    log.at(id).endSample = sample;
}

const EventLog::Entry* EventLog::holding(uint64_t sample) const
{
    const Entry* found = nullptr;
    // An open window ends at openEnd, so it holds every sample from its start on; on equal starts
    // the strict > keeps the earlier entry.
    for (const auto& e : log)
        if (sample >= e.startSample && sample < e.endSample &&
            (found == nullptr || e.startSample > found->startSample))
            found = &e;
    return found;
}

bool EventLog::overlapsSamples(uint64_t from, uint64_t to) const
{
    return std::any_of(log.begin(), log.end(),
                       [&](const Entry& e) { return e.startSample < to && from < e.endSample; });
}

bool EventLog::overlapsSeconds(double from, double to) const
{
    // The <= makes a window starting exactly at `to` count, as the closed [from, to] needs; open
    // windows end at infinity.
    return std::any_of(log.begin(), log.end(),
                       [&](const Entry& e) { return e.startSeconds <= to && from < e.endSeconds; });
}

namespace
{
/** The latest entry of `log` whose start, by `start`, is at or before `at`. */
template <typename Value>
const EventLog::Entry* latestStartingBy(const std::vector<EventLog::Entry>& log,
                                        Value EventLog::Entry::*start, Value at)
{
    const EventLog::Entry* found = nullptr;
    // The >= lets a later entry in the log win a tie on start.
    for (const auto& e : log)
        if (e.*start <= at && (found == nullptr || e.*start >= found->*start))
            found = &e;
    return found;
}
} // namespace

const EventLog::Entry* EventLog::precedingSample(uint64_t sample) const
{
    return latestStartingBy(log, &Entry::startSample, sample);
}

const EventLog::Entry* EventLog::precedingSeconds(double seconds) const
{
    return latestStartingBy(log, &Entry::startSeconds, seconds);
}

//==============================================================================
SineWatch::SineWatch(const Settings& s) : settings(s)
{
    setPitchPpm(0.0);
}

void SineWatch::setPitchPpm(double ppm)
{
    // Example: 1000 Hz at 48 kHz and 0 ppm gives w of about 0.1309 rad and twoCos of about 1.9829.
    const double w = 2.0 * M_PI * settings.frequency * (1.0 + ppm * 1.0e-6) / settings.rate;
    twoCos = 2.0 * std::cos(w);
}

void SineWatch::feed(const float* samples, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        look(samples[i]);
}

void SineWatch::look(float sample)
{
    const uint64_t n = seen++;
    // Checked before this sample is counted, so each stretch covers exactly pitchStretch samples.
    if (n - stretchStart >= settings.pitchStretch)
        endStretch(n);
    if (std::isnan(sample))
    {
        closeDeparture();
        closeSilence();
        finished.push_back(Incident{Incident::Kind::gap, n, 1, 0.0});
        // After a gap, two fresh samples are needed before the recurrence is checked again.
        known = 0;
        spoiled = true;
        return;
    }

    if (std::fpclassify(sample) == FP_ZERO)
    {
        if (zeroRun++ == 0)
            zeroRunStart = n;
        // The stretch is spoiled only once the run exceeds silenceLongerThan, e.g. at the 33rd
        // zero with the default 32.
        spoiled = spoiled || zeroRun > settings.silenceLongerThan;
    }
    else
        closeSilence();

    if (known == 2)
    {
        // A sample off the sine shows first here, as the newest of the three: the departure is dated
        // by it, so that one an event caused never seems to come before the event.
        const double residual = std::abs(static_cast<double>(sample) + static_cast<double>(before) -
                                         twoCos * static_cast<double>(last));
        if (residual > settings.tolerance)
        {
            if (!departure)
                departure = Incident{Incident::Kind::departure, n, 1, residual};
            departure->worst = std::max(departure->worst, residual);
            lastDeparting = n;
            spoiled = true;
        }
        else if (departure && n - lastDeparting > settings.mergeWithin)
            closeDeparture();
        // Least squares of x[n+1]+x[n-1] against c·x[n] gives c = cross / (squares/2), so
        // cross/squares is cos(w).
        cross += static_cast<double>(last) * (static_cast<double>(sample) + static_cast<double>(before));
        squares += 2.0 * static_cast<double>(last) * static_cast<double>(last);
    }
    else
        ++known;
    before = last;
    last = sample;
}

void SineWatch::closeDeparture()
{
    if (!departure)
        return;
    departure->length = lastDeparting - departure->at + 1;
    finished.push_back(*departure);
    departure.reset();
}

void SineWatch::closeSilence()
{
    if (zeroRun > settings.silenceLongerThan)
        finished.push_back(Incident{Incident::Kind::silence, zeroRunStart, zeroRun, 0.0});
    zeroRun = 0;
}

void SineWatch::endStretch(uint64_t next)
{
    if (!spoiled && squares > 0.0)
    {
        const double nominal = 2.0 * M_PI * settings.frequency / settings.rate;
        // The clamp keeps acos defined when rounding pushes the ratio past ±1; the ppm is measured
        // against the nominal frequency, not the set pitch.
        const double w = std::acos(std::clamp(cross / squares, -1.0, 1.0));
        pitches.push_back(Pitch{stretchStart, next - stretchStart, (w / nominal - 1.0) * 1.0e6});
    }
    stretchStart = next;
    cross = squares = 0.0;
    spoiled = false;
}

std::vector<Pitch> SineWatch::takePitches()
{
    std::vector<Pitch> taken;
    taken.swap(pitches);
    return taken;
}

void SineWatch::finish()
{
    closeDeparture();
    closeSilence();
}

std::vector<Incident> SineWatch::takeFinished()
{
    std::vector<Incident> taken;
    taken.swap(finished);
    // A departure is pushed only when it closes, after incidents that began later, hence the sort
    // by start and then kind.
    std::sort(taken.begin(), taken.end(),
              [](const Incident& a, const Incident& b)
              { return a.at != b.at ? a.at < b.at : static_cast<int>(a.kind) < static_cast<int>(b.kind); });
    return taken;
}

//==============================================================================
void Spread::add(double value)
{
    ++n;
    lowest = std::min(lowest, value);
    highest = std::max(highest, value);
    // Welford's running mean and sum of squared deviations.
    const double delta = value - average;
    average += delta / static_cast<double>(n);
    squares += delta * (value - average);
}

double Spread::stddev() const
{
    // Sample deviation with n−1; zero for fewer than two values.
    return n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0.0;
}
} // namespace Soak

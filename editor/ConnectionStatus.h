#pragma once

// The decision behind the window's status line, as a pure function of what one timer tick reads and
// the clock, and the Monitor that runs it: on each tick of the window's timer the Monitor gathers a
// Reading from the endpoint, calls decide and keeps the Watch; the window shows the Verdict and has
// the processor act on it. Keeping the decision free of timers, windows and shared memory lets every
// row of it be checked directly.

#include "style/Palette.h"
#include "voicebus/Endpoint.h"

#include <JuceHeader.h>

#include <cstdint>

namespace ConnectionStatus
{
/** What the monitor remembers from one tick to the next. */
struct Watch
{
    uint64_t lastHeartbeat = 0;
    int32_t staleTicks = 0;
    int32_t lastCollisionCount = 0;
    int64_t lastActivity = -1;         // blockCounter + receiverHeartbeat while a mismatch is pending
    double lastActivityChangeMs = 0.0; // when lastActivity last changed
};

/** What one tick reads. Region fields are 0 when nothing is mapped. */
struct Reading
{
    bool regionMapped = false;
    uint64_t receiverHeartbeat = 0;
    uint64_t blockCounter = 0;
    double sampleRate = 0.0;
    int32_t collisionCount = 0;
    bool versionMismatch = false;
    bool enabled = true;
    int bus = 0;
    double nowMs = 0.0; // monotonic clock
};

struct Verdict
{
    juce::String text;
    juce::Colour colour;
    bool takeOver = false; // wipe the idle foreign region and lay it out in this layout now
    Watch watch;           // what to remember for the next tick
};

/** How long a region of another layout must sit idle before it is taken over. */
constexpr double takeOverAfterMs = 2000.0;

/** Ticks without a heartbeat change during which a receiver still counts as present. */
constexpr int32_t heartbeatGraceTicks = 2;

inline const juce::Colour grey = Palette::dimText;
inline const juce::Colour red = Palette::red;
inline const juce::Colour green = Palette::green;
inline const juce::Colour amber = Palette::amber;

/** One tick of the monitor. */
Verdict decide(const Watch& before, const Reading& now);

/** The status monitor of one window: the one owner of the Watch, which it carries from tick to tick
    for the endpoint it is ticked against. Message thread only. It lives as long as the window does,
    so a window opened anew starts with nothing remembered. It only reads the endpoint: taking an
    idle foreign region over, as the verdict may say, is the processor's to do. */
class Monitor
{
public:
    /** One tick against a live endpoint, as the window's timer runs it: reads the mapped region,
        decides and remembers the watch. A region the endpoint has mapped since the last tick starts
        its idle count afresh. */
    Verdict tick(const VoiceBus::Endpoint& endpoint, bool enabled, int bus, double nowMs);

    /** What the last tick left to remember. */
    const Watch& watch() const noexcept { return remembered; }

private:
    Watch remembered;
    uint64_t openingsSeen = 0; // the endpoint's openings() at the last tick
};
} // namespace ConnectionStatus

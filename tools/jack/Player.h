#pragma once

// jack-out's player: what its JACK process callback does, apart from JACK, so that the real-time
// rules can be proved on it alone.
//
// It plays the bus at a set distance behind the sender. While the sender shares the JACK server's
// clock (a DAW on the same server) it hands the bus's samples on bit for bit. Once the distance
// wanders (the sender's sound card runs at its own speed), or when the bus runs at another rate than
// the server, a variable-ratio resampler steered by the clock follower keeps the distance where it
// was set, so nothing is skipped and no gap is played. The player is the glue: it moves the samples,
// builds the distance up, fades, and hands the follower what it measured and the server's events.

#include "tools/clock/ClockFollower.h"
#include "tools/clock/RateLine.h"
#include "tools/clock/Resampler.h"
#include "tools/jack/PeakMeter.h"
#include "voicebus/Receiver.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace TonquillBus::jack
{
struct PlayerSettings
{
    /** The distance behind the sender; by default one sender's block plus two periods. */
    std::optional<double> latencySeconds;
};

class Player
{
public:
    Player(VoiceBus::Region& region, double outputRate, PlayerSettings settings = {});
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    /** When a period began: the moment, on the monotonic clock observe() is given (JACK's time, in
        seconds), at which the server woke for it. */
    struct CycleTime
    {
        double seconds = 0.0;
    };

    /** Audio thread: `count` samples at the output rate. Without `cycle`, the distance is taken as
        it is found at the period's start, in whole blocks. */
    void process(float* out, uint32_t count, std::optional<CycleTime> cycle = std::nullopt) noexcept;

    /** The observing thread, as often as nextLookIn() says: notes when the sender's blocks arrive, at
        `seconds` of the monotonic clock, and when the server's periods began, as process() was told. */
    void observe(double seconds) noexcept;

    /** The observing thread, after observe(): how long it may wait before it looks again, in
        seconds: until shortly before the sender's next block is due, then every millisecond. */
    double nextLookIn(double seconds) const noexcept;

    // The server's events, from any thread (JACK's notification thread); the audio thread and the
    // observing thread take them up on their next turn.

    /** The server re-sorted its graph: a client that moved against the sender in the cycle finds the
        sender's blocks a period earlier or later from then on, though the clocks are still one. */
    void graphReordered() noexcept { reorders.fetch_add(1, std::memory_order_relaxed); }
    /** The server missed periods: its frame clock resumes elsewhere, a sender on another clock has
        published on meanwhile. */
    void xrun() noexcept { xruns.fetch_add(1, std::memory_order_relaxed); }
    /** The server's period changed: the distance is built up anew for it. */
    void bufferSizeChanged() noexcept { periodChanges.fetch_add(1, std::memory_order_relaxed); }
    /** The server started or stopped freewheeling (running periods as fast as it can, as a DAW's
        export does): its frame clock then tells nothing of time. */
    void freewheel(bool on) noexcept;

    /** Main thread: prepares a resampler whenever the bus's rate changes and frees what the audio
        thread let go of. Call every few milliseconds. A rate that is no audio rate, or that the
        resampler cannot convert to the server's, never reaches it: the player goes silent until the
        bus has a usable one. */
    void maintain();

    double busRate() const noexcept { return receiver.sampleRate(); }
    double rateInUse() const noexcept { return usedRate.load(std::memory_order_relaxed); }
    bool muted() const noexcept { return mute.load(std::memory_order_relaxed); }

    /** What the status line shows, published by the audio thread. */
    bool playing() const noexcept { return shownPlaying.load(std::memory_order_relaxed); }
    bool resampling() const noexcept { return shownResampling.load(std::memory_order_relaxed); }
    double driftPpm() const noexcept { return shownDrift.load(std::memory_order_relaxed); }
    double latencySeconds() const noexcept { return shownLatency.load(std::memory_order_relaxed); }
    /** The distance aimed at, with what the resampler holds, in seconds; 0 until known. */
    double targetSeconds() const noexcept { return shownTarget.load(std::memory_order_relaxed); }
    /** A sender whose clock is farther off than the follower may follow: its drift in ppm, else 0. */
    double beyondReachPpm() const noexcept { return shownBeyondReach.load(std::memory_order_relaxed); }
    /** The distance asked for (--latency) could not be played at the bus's rate and period: the
        distance played instead, in seconds; 0 when it could. */
    double latencyAdjustedTo() const noexcept { return shownAdjusted.load(std::memory_order_relaxed); }

    /** The distances a --latency may set at `busRate` for a sender's `block` and a `period` (bus
        samples): from one block and one period up to what the ring holds less a block and a period. */
    struct LatencyLimits
    {
        double least = 0.0, most = 0.0; // bus samples
    };
    static LatencyLimits latencyLimits(double block, double period) noexcept;

    const double outputRate;
    PeakMeter meter;
    std::atomic<uint64_t> underruns{0};
    std::atomic<uint64_t> skipped{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> nonFinite{0}; // NaN and infinite samples (from the bus or overflowing the
                                        // resampler), played as silence
    std::atomic<bool> layoutLost{false};

    static constexpr uint32_t fadeLength = 32; // output samples over which a stop or start is faded

private:
    enum class Phase
    {
        priming, // waiting until the distance is built up
        playing
    };

    bool takeUpEvents() noexcept;
    void startOverForNewPeriod() noexcept;
    void jumpTo(uint32_t& waiting, uint32_t keep) noexcept;
    void takeUpNewResampler() noexcept;
    void prime(float* out, uint32_t count, uint32_t waiting) noexcept;
    void startPlaying(uint32_t count, uint32_t waiting) noexcept;
    void play(float* out, uint32_t count, uint32_t waiting) noexcept;
    void playDirect(float* out, uint32_t count, const clock::ClockFollower::Period& period) noexcept;
    void playResampled(float* out, uint32_t count, const clock::ClockFollower::Period& period) noexcept;
    void runDry(float* out, uint32_t played, uint32_t count, bool underrun = true) noexcept;
    void showFollower() noexcept;
    clock::ClockFollower::Period measure(uint32_t count, uint32_t waiting) const noexcept;
    uint32_t waitingNow() const noexcept;
    uint32_t pull(float* out, uint32_t count) noexcept;
    void drop(uint32_t count) noexcept;
    void remember(const float* played, uint32_t count) noexcept;
    void silenceNonFinite(float* samples, uint32_t count) noexcept;
    void fadeIn(float* out, uint32_t count) noexcept;
    void crossFadeFromTail(float* out, uint32_t count) noexcept;
    double periodInBusSamples(uint32_t count) const noexcept;
    double busRateNow() const noexcept;

    VoiceBus::Receiver receiver;
    const PlayerSettings settings;
    clock::RateLine senderLine;         // the observing thread's; its line is read here
    clock::RateLine serverLine;         // the same for the frames we played
    uint32_t framesPlayed = 0;          // audio thread: every period's length, summed (wrapping)
    std::optional<CycleTime> cycleTime; // of the period being played
    std::vector<float> scratch;

    // The observing thread's own.
    uint64_t xrunsObserved = 0, periodChangesObserved = 0;
    bool wasFreewheeling = false;
    uint32_t lastStamp = 0;
    double lastServerStamp = -1.0e300; // the last period's stamp the server's line took

    // Audio thread's own.
    Phase phase = Phase::priming;
    clock::Resampler* resampler = nullptr; // for the rate in use; null until the bus has one
    bool otherClock = false;               // the sender's clock showed to be another than the server's
    double knownDrift = 0.0;               // ppm, what the follower found of it
    clock::ClockFollower follower;
    double target = 0.0;           // bus samples
    uint32_t blockSize = 0;        // the least that arrived in one period while priming
    uint32_t lastWaiting = 0;      // while priming
    double quietSeconds = 0.0;     // while priming: since anything new arrived
    uint32_t fadeInLeft = 0;       // output samples still to fade in
    uint32_t waitingAfterRead = 0; // while playing: to tell new arrivals by
    double sinceArrival = 0.0;     // seconds
    double flowingSeconds = 0.0;   // blocks kept arriving for this long: the distance tells of the
                                   // sender's clock
    float lastOut = 0.0f;          // for a stop without a click
    uint64_t xrunsSeen = 0, reordersSeen = 0, periodChangesSeen = 0;
    uint32_t lastCount = 0; // the length of the last period
    bool freewheelSeen = false;
    std::array<float, fadeLength> tail{}; // the old stream's next samples, faded out over a jump
    uint32_t tailLength = 0;
    std::array<float, 64> history{}; // the last bus samples played bit for bit, oldest first
    // Bus samples the resampler took in and handed back unplayed, played before the ring's. Room for
    // what is left of one hand-back and a whole next one.
    std::vector<float> carry;
    uint32_t carryFirst = 0, carryLength = 0;

    // Handed between the threads.
    clock::Resampler* next = nullptr;                // prepared, not yet taken up
    std::atomic<clock::Resampler*> retired{nullptr}; // let go of, not yet freed
    std::atomic<bool> switchPending{false};          // `next` waits to be taken up
    std::atomic<uint64_t> reorders{0}, xruns{0}, periodChanges{0};
    std::atomic<bool> freewheeling{false};
    // The latest period's start, from the audio thread to the observing one: odd while written.
    std::atomic<uint32_t> stampSequence{0};
    std::atomic<uint32_t> stampFrames{0};
    std::atomic<double> stampSeconds{0.0};
    std::atomic<double> usedRate{0.0};
    std::atomic<bool> mute{false};
    std::atomic<bool> shownPlaying{false};
    std::atomic<bool> shownResampling{false};
    std::atomic<double> shownDrift{0.0};
    std::atomic<double> shownLatency{0.0};
    std::atomic<double> shownTarget{0.0};
    std::atomic<double> shownBeyondReach{0.0};
    std::atomic<double> shownAdjusted{0.0};
    std::vector<std::unique_ptr<clock::Resampler>> owned;
};
} // namespace TonquillBus::jack

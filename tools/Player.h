#pragma once

// jack-out's player: what its JACK process callback does, apart from JACK, so that the real-time
// rules can be proved on it alone.
//
// It plays the bus at a set distance behind the sender. While the sender shares the JACK server's
// clock (a DAW on the same server) it hands the bus's samples on bit for bit. Once the distance
// wanders (the sender's sound card runs at its own speed), or when the bus runs at another rate than
// the server, a variable-ratio resampler steered by a clock-following loop (DistanceLoop) keeps the
// distance where it was set, so nothing is skipped and no gap is played.

#include "tools/DistanceLoop.h"
#include "tools/PeakMeter.h"
#include "tools/Resampler.h"
#include "tools/SenderClock.h"
#include "voicebus/Receiver.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace BusTool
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

    /** When a period began, in the server's frames, counted as observe() counts them (JACK's frame
        clock, unwrapped): the server's own clock, whatever the wall clock says. */
    struct CycleTime
    {
        double frame = 0.0;
    };

    /** Audio thread: `count` samples at the output rate. Without `cycle`, the distance is taken as
        it is found at the period's start, in whole blocks. */
    void process(float* out, uint32_t count, std::optional<CycleTime> cycle = std::nullopt) noexcept;

    /** The observing thread, every millisecond or so: notes when the sender's blocks arrive, at
        `frame` of the server's clock (interpolated between periods, as JACK's frame clock is). */
    void observe(double frame) noexcept;

    /** Any thread (JACK's notification thread): the server re-sorted its graph. A client that moved
        against the sender in the cycle finds the sender's blocks a period earlier or later from then
        on, though the clocks are still one: the distance the bit-for-bit check holds on to is taken
        anew once it has settled, instead of taking the step for a drifting clock. */
    void graphReordered() noexcept { reordered.store(true, std::memory_order_relaxed); }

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

    void takeUpNewResampler() noexcept;
    void prime(float* out, uint32_t count, uint32_t waiting) noexcept;
    void startPlaying(uint32_t count, uint32_t waiting) noexcept;
    void play(float* out, uint32_t count, uint32_t waiting) noexcept;
    void playDirect(float* out, uint32_t count, uint32_t waiting) noexcept;
    void playResampled(float* out, uint32_t count, uint32_t waiting) noexcept;
    void runDry(float* out, uint32_t played, uint32_t count) noexcept;
    void watchForDrift(uint32_t waiting, uint32_t count) noexcept;
    void startResampling() noexcept;
    uint32_t pull(float* out, uint32_t count) noexcept;
    void drop(uint32_t count) noexcept;
    void remember(const float* played, uint32_t count) noexcept;
    void silenceNonFinite(float* samples, uint32_t count) noexcept;
    void fadeIn(float* out, uint32_t count) noexcept;
    double periodInBusSamples(uint32_t count) const noexcept;
    double distanceNow(uint32_t waiting) noexcept;
    std::optional<double> measuredDrift() const noexcept;

    VoiceBus::Receiver receiver;
    const PlayerSettings settings;
    SenderClock senderClock;            // the observing thread's; its line is read here
    std::optional<CycleTime> cycleTime; // of the period being played
    bool measuredByLine = false;        // the distance came from the sender's clock last time
    double lastDistance = 0.0;
    std::vector<float> scratch;

    // Audio thread's own.
    Phase phase = Phase::priming;
    Resampler* resampler = nullptr; // for the rate in use; null until the bus has one
    bool resamplingNow = false;
    bool otherClock = false; // the sender's clock showed to be another than the server's
    DistanceLoop loop{DistanceLoop::Settings{}};
    double target = 0.0;             // bus samples
    uint32_t blockSize = 0;          // greatest common divisor of what arrived per period while priming
    uint32_t lastWaiting = 0;        // while priming
    double quietSeconds = 0.0;       // while priming: since anything new arrived
    uint32_t fadeInLeft = 0;         // output samples still to fade in
    uint32_t waitingAfterRead = 0;   // while playing: to tell new arrivals by
    double sinceArrival = 0.0;       // seconds
    double flowingSeconds = 0.0;     // blocks kept arriving for this long: the distance tells of the
                                     // sender's clock
    float lastOut = 0.0f;            // for a stop without a click
    double directDistance = 0.0;     // low-passed, while playing bit for bit
    double directBaseline = 0.0;     // where it settles while the clocks are one
    double settledDistance = 0.0;    // directBaseline as playing started: where a drifting sender is held
    double sinceBaseline = 0.0;      // seconds since directBaseline was taken
    double rebaselineIn = 0.0;       // seconds until directBaseline is taken anew after a reorder
    std::array<float, 64> history{}; // the last bus samples played bit for bit, oldest first

    // Handed between the threads.
    Resampler* next = nullptr;                // prepared, not yet taken up
    std::atomic<Resampler*> retired{nullptr}; // let go of, not yet freed
    std::atomic<bool> switchPending{false};   // `next` waits to be taken up
    std::atomic<bool> reordered{false};       // the graph was re-sorted since the audio thread looked
    std::atomic<double> usedRate{0.0};
    std::atomic<bool> mute{false};
    std::atomic<bool> shownPlaying{false};
    std::atomic<bool> shownResampling{false};
    std::atomic<double> shownDrift{0.0};
    std::atomic<double> shownLatency{0.0};
    std::atomic<double> shownTarget{0.0};
    std::vector<std::unique_ptr<Resampler>> owned;
};
} // namespace BusTool

#pragma once

// What the JACK process callbacks of jack-in and jack-out do, without JACK itself: the callbacks
// only fetch their port buffers and call process() here, so the real-time rules (no allocation, no
// lock, no system call) can be proved on this code alone. Everything that allocates happens before
// the client is activated or on the main thread.

#include "voicebus/Endpoint.h"
#include "voicebus/Receiver.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct soxr;

namespace BusTool
{
/** Keeps the loudest sample since the last take(), written by the audio thread only. */
class PeakMeter
{
public:
    void add(const float* samples, uint32_t count) noexcept;
    float take() noexcept { return peak.exchange(0.0f, std::memory_order_relaxed); }

private:
    std::atomic<float> peak{0.0f};
};

/** jack-in: every JACK period is published on the bus as one block, as the plug-in publishes one. */
class Publisher
{
public:
    explicit Publisher(VoiceBus::Endpoint& e) noexcept : endpoint(e) {}

    /** Audio thread. */
    void process(const float* samples, uint32_t count, double sampleRate) noexcept;

    PeakMeter meter;
    std::atomic<uint64_t> blocks{0};

private:
    VoiceBus::Endpoint& endpoint;
};

/** Turns the bus's rate into the JACK server's. Built, and run through its first blocks (the only
    ones during which the resampler allocates), on the main thread. */
class RateConverter
{
public:
    RateConverter(double busRate, double outputRate, class Player& player);
    ~RateConverter();
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;

    /** Audio thread: exactly `count` samples at the output rate. */
    void output(float* out, uint32_t count) noexcept;

    const double busRate;
    static constexpr uint32_t maxInput = 4096; // bus samples handed to the resampler at once

private:
    static std::size_t supply(void* state, const float** data, std::size_t requested) noexcept;

    Player& player;
    soxr* resampler = nullptr;
    std::vector<float> input;
    bool warmingUp = true;
};

/** jack-out: plays the bus at a fixed distance behind the sender.

    Samples are held back until primeLevel of them are waiting, then played in order; that distance
    absorbs a sender's block arriving at any point of a JACK period. When the bus runs dry the rest of
    the period is silence, an underrun is counted and the distance is built up again. When more than
    maxLevel wait (a sender whose clock runs fast, or one that published a long burst), the oldest
    are skipped down to primeLevel, so the latency never grows. */
class Player
{
public:
    static constexpr uint32_t primeLevel = 1024;
    static constexpr uint32_t maxLevel = 4 * primeLevel;

    Player(VoiceBus::Region& region, double outputRate);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    /** Audio thread: `count` samples at the output rate. */
    void process(float* out, uint32_t count) noexcept;

    /** Main thread: prepares a converter when the bus's rate no longer matches the one in use and
        frees what the audio thread let go of. Call every few milliseconds. A rate that is no audio
        rate never reaches the resampler: the player goes silent until the bus has a usable one. */
    void maintain();

    /** Silent because the bus's rate is no audio rate. */
    bool muted() const noexcept { return mute.load(std::memory_order_relaxed); }

    /** Bus samples at the bus's rate; used by RateConverter and, at equal rates, by process. */
    void pull(float* out, uint32_t count) noexcept;

    double busRate() const noexcept { return receiver.sampleRate(); }
    double rateInUse() const noexcept { return usedRate.load(std::memory_order_relaxed); }

    const double outputRate;
    PeakMeter meter;
    std::atomic<uint64_t> underruns{0};
    std::atomic<uint64_t> skipped{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> nonFinite{0}; // NaN and infinite bus samples, played as silence
    std::atomic<bool> layoutLost{false};

private:
    void silenceNonFinite(float* samples, uint32_t count) noexcept;

    VoiceBus::Receiver receiver;
    bool playing = false;
    std::vector<float> scratch;

    RateConverter* converter = nullptr;           // audio thread's; null at equal rates
    std::atomic<RateConverter*> next{nullptr};    // prepared, not yet taken up
    std::atomic<RateConverter*> retired{nullptr}; // let go of, not yet freed
    std::atomic<bool> switchPending{false};       // a switch to `next` (possibly null) waits
    std::atomic<double> usedRate{0.0};
    std::atomic<bool> mute{false};
    std::vector<std::unique_ptr<RateConverter>> owned;
};
} // namespace BusTool

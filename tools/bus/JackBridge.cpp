/*
 * These are the real-time halves of jack-in and jack-out. Publisher passes each JACK period to the
 * endpoint, counts it and meters it. Player reads the bus at a fixed distance behind the sender.
 * When the bus's rate differs from the server's, Player plays through a RateConverter, whose soxr
 * resampler pulls bus samples back through Player::pull. Converters are built and freed by
 * maintain on the main thread. They are handed to and from the audio thread's process through
 * next, switchPending and retired, so the audio thread never allocates or frees.
 */
#include "tools/bus/JackBridge.h"

#include "voicebus/RegionView.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <soxr.h>
#include <stdexcept>
#include <string>

namespace BusTool
{
void PeakMeter::add(const float* samples, uint32_t count) noexcept
{
    // Starting from the stored peak lets the maximum span several periods until take() resets it
    // to zero.
    float loudest = peak.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i)
        loudest = std::max(loudest, std::abs(samples[i])); // a NaN never wins the comparison
    peak.store(loudest, std::memory_order_relaxed);
}

//==============================================================================
void Publisher::process(const float* samples, uint32_t count, double sampleRate) noexcept
{
    endpoint.publish(samples, static_cast<int>(count), sampleRate);
    blocks.fetch_add(1, std::memory_order_relaxed);
    meter.add(samples, count);
}

//==============================================================================
RateConverter::RateConverter(double inputRate, double outputRate, Player& p)
    : busRate(inputRate), player(p), input(maxInput)
{
    soxr_error_t error = nullptr;
    const auto quality = soxr_quality_spec(SOXR_HQ, 0);
    const auto runtime = soxr_runtime_spec(1); // no worker threads next to the JACK thread
    resampler = soxr_create(inputRate, outputRate, 1, &error, nullptr, &quality, &runtime);
    if (resampler == nullptr)
        throw std::runtime_error(std::string("cannot prepare the resampler: ") + (error ? error : "?"));
    // From here on soxr asks supply for input, at most maxInput samples per call.
    soxr_set_input_fn(resampler, reinterpret_cast<soxr_input_fn_t>(&RateConverter::supply), this, maxInput);

    // The resampler sizes its internal buffers on its first blocks: let it do so here, on silence.
    std::vector<float> out(2 * maxInput);
    for (int i = 0; i < 8; ++i)
        soxr_output(resampler, out.data(), out.size());
    // Only after this flag clears does supply start taking real samples from the player; until
    // then it fed silence.
    warmingUp = false;
}

RateConverter::~RateConverter()
{
    soxr_delete(resampler);
}

std::size_t RateConverter::supply(void* state, const float** data, std::size_t requested) noexcept
{
    auto& self = *static_cast<RateConverter*>(state);
    // Clamped because input holds exactly maxInput floats.
    const auto count = static_cast<uint32_t>(std::min<std::size_t>(requested, maxInput));
    if (self.warmingUp)
        std::fill_n(self.input.begin(), count, 0.0f);
    else
        self.player.pull(self.input.data(), count);
    *data = self.input.data();
    return count;
}

void RateConverter::output(float* out, uint32_t count) noexcept
{
    const std::size_t done = soxr_output(resampler, out, count);
    // Pads any shortfall with silence, so the JACK period is always filled completely.
    if (done < count)
        std::fill(out + done, out + count, 0.0f);
}

//==============================================================================
Player::Player(VoiceBus::Region& region, double rate)
    : outputRate(rate), receiver(region), scratch(VoiceBus::ringLength)
{
    // Until a converter is taken up, the rate in use is the output rate, so a bus already at that
    // rate never triggers a switch.
    usedRate.store(rate);
}

Player::~Player() = default;

void Player::pull(float* out, uint32_t count) noexcept
{
    if (layoutLost.load(std::memory_order_relaxed))
    {
        std::fill_n(out, count, 0.0f);
        return;
    }

    const uint32_t waiting = receiver.pending();
    if (!playing)
    {
        // The threshold is the larger of primeLevel and count. With count 256 playback waits for
        // 1024 pending samples, and with count 2048 it waits for 2048.
        if (waiting < std::max(primeLevel, count))
        {
            // Still building up the distance; the heartbeat goes on meanwhile.
            layoutLost.store(receiver.read(scratch.data(), 0).layoutLost, std::memory_order_relaxed);
            std::fill_n(out, count, 0.0f);
            return;
        }
        playing = true;
    }
    // Example: with count 256 the limit is 4096. If 5000 samples are waiting, 5000 - 1024 = 3976
    // are dropped, leaving 1024 to play.
    if (waiting > std::max(maxLevel, 2 * count))
    {
        const auto drop = receiver.read(scratch.data(), waiting - std::max(primeLevel, count));
        skipped.fetch_add(drop.read, std::memory_order_relaxed);
        lost.fetch_add(drop.lost, std::memory_order_relaxed);
    }

    const auto arrival = receiver.read(out, count);
    lost.fetch_add(arrival.lost, std::memory_order_relaxed);
    silenceNonFinite(out, arrival.read);
    if (arrival.layoutLost)
        layoutLost.store(true, std::memory_order_relaxed);
    if (arrival.read < count)
    {
        std::fill(out + arrival.read, out + count, 0.0f);
        underruns.fetch_add(1, std::memory_order_relaxed);
        // Clearing playing makes the next call rebuild the full distance before it plays again.
        playing = false;
    }
}

void Player::silenceNonFinite(float* samples, uint32_t count) noexcept
{
    // One NaN in a mixer's sum silences or breaks everything downstream of it, often until restart.
    uint32_t replaced = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i]))
        {
            samples[i] = 0.0f;
            ++replaced;
        }
    if (replaced > 0)
        nonFinite.fetch_add(replaced, std::memory_order_relaxed);
}

void Player::process(float* out, uint32_t count) noexcept
{
    // The acquire load pairs with the release store in maintain, so the value of next is visible
    // here.
    if (switchPending.load(std::memory_order_acquire))
    {
        // The old converter goes back to the main thread for freeing; it is never deleted on the
        // audio thread.
        if (converter != nullptr)
            retired.store(converter, std::memory_order_relaxed);
        converter = next.load(std::memory_order_relaxed);
        usedRate.store(converter != nullptr ? converter->busRate : outputRate, std::memory_order_relaxed);
        // The release store comes after retired was set, so maintain sees the retired converter
        // once it reads the flag as false.
        switchPending.store(false, std::memory_order_release);
    }

    if (converter != nullptr)
        converter->output(out, count);
    else
        pull(out, count);
    if (mute.load(std::memory_order_relaxed))
        std::fill_n(out, count, 0.0f); // read on (the heartbeat moves), play nothing
    meter.add(out, count);
}

void Player::maintain()
{
    // The audio thread hands the old converter back before it clears the flag: look at the flag first.
    if (switchPending.load(std::memory_order_acquire))
        return;
    // Erasing the converter's entry from owned destroys it.
    if (auto* old = retired.exchange(nullptr, std::memory_order_relaxed))
        std::erase_if(owned, [old](const auto& c) { return c.get() == old; });

    const double rate = busRate();
    // A sender that never published has no rate yet: play it as if it had the server's.
    mute.store(rate != 0.0 && !VoiceBus::isAudioRate(rate), std::memory_order_relaxed);
    // No switch is prepared for a rate that is not an audio rate, or for one already in use.
    if (!VoiceBus::isAudioRate(rate) || rate == usedRate.load(std::memory_order_relaxed))
        return;

    RateConverter* prepared = nullptr;
    // At equal rates next stays null, so process pulls directly from the bus.
    if (rate != outputRate)
    {
        // Allocation and warm-up happen here, on the main thread.
        owned.push_back(std::make_unique<RateConverter>(rate, outputRate, *this));
        prepared = owned.back().get();
    }
    next.store(prepared, std::memory_order_relaxed);
    // next is stored before this release, so the audio thread sees the new value when it sees the
    // flag.
    switchPending.store(true, std::memory_order_release);
}
} // namespace BusTool

// One period of jack-out's player (256 samples at 48 kHz, what its JACK callback does) against a
// memcpy of the period, and against publishing a period on the bus and copying it out again, which
// is the least a receiver can do: bit for bit on the server's clock, resampling from a sender 1000 ppm
// off it, and converting a 44.1 kHz bus. The sender publishes in the same loop, as its clock asks.

#include "BenchSupport.h"
#include "tools/jack/Player.h"
#include "voicebus/Region.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
constexpr uint32_t period = 256;
constexpr double serverRate = 48000.0;

/** A sender of a 1 kHz sine in blocks of 256 on a region of this process, its clock `ppm` off. */
class Sender
{
public:
    Sender(double rate, double ppmOff) : busRate(rate), ppm(ppmOff), block(period)
    {
        // Five whole cycles in a block: the same block again and again is a continuous sine.
        for (uint32_t i = 0; i < period; ++i)
            block[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 5.0 * i / period));
        VoiceBus::initialise(*region);
        VoiceBus::shared(region->sampleRate).store(busRate);
    }

    /** Publishes every block its clock has finished by `frames` of the server's clock. */
    void runUntil(uint64_t frames)
    {
        const double due = static_cast<double>(frames) / serverRate * (1.0 + ppm * 1.0e-6) * busRate;
        while (static_cast<double>(sent + period) <= due)
            publishNext();
    }

    void publishNext()
    {
        const uint32_t at = VoiceBus::shared(region->writePos).load(std::memory_order_relaxed);
        VoiceBus::writeRing(*region, at, block.data(), static_cast<int>(period));
        VoiceBus::shared(region->writePos).store(at + period, std::memory_order_release);
        sent += period;
    }

    std::unique_ptr<VoiceBus::Region> region = std::make_unique<VoiceBus::Region>();

private:
    const double busRate;
    const double ppm;
    std::vector<float> block;
    uint64_t sent = 0;
};

void memcpyPeriod(benchmark::State& state)
{
    std::vector<float> in(period, 0.25f), out(period);
    for (auto _ : state)
    {
        std::memcpy(out.data(), in.data(), period * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// Publishing one period and reading it back with a plain copy out of the ring.
void publishAndCopy(benchmark::State& state)
{
    Sender sender(serverRate, 0.0);
    std::vector<float> out(period);
    uint32_t readPos = 0;
    for (auto _ : state)
    {
        sender.publishNext();
        const uint32_t start = readPos & VoiceBus::ringMask;
        std::memcpy(out.data(), sender.region->ring + start, period * sizeof(float));
        readPos += period;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// Plays `state` periods after `warmUpSeconds` of playing untimed, by which the player has chosen its
// path; fails the benchmark if that is not the one asked for.
void play(benchmark::State& state, double busRate, double ppm, bool resampling)
{
    Sender sender(busRate, ppm);
    TonquillBus::jack::Player player(*sender.region, serverRate);
    std::vector<float> out(period);
    uint64_t frames = 0;
    const auto onePeriod = [&]
    {
        sender.runUntil(frames);
        player.process(out.data(), period,
                       TonquillBus::jack::Player::CycleTime{static_cast<double>(frames) / serverRate});
        frames += period;
    };
    player.maintain();
    for (uint64_t p = 0; p < static_cast<uint64_t>(30.0 * serverRate / period); ++p)
    {
        onePeriod();
        if (p % 64 == 0)
            player.maintain();
    }
    if (!player.playing() || player.resampling() != resampling)
    {
        state.SkipWithError("the player is not on the path measured");
        return;
    }
    for (auto _ : state)
    {
        onePeriod();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void playBitForBit(benchmark::State& state)
{
    play(state, serverRate, 0.0, false);
}

void playFollowingAnotherClock(benchmark::State& state)
{
    play(state, serverRate, 1000.0, true);
}

void playFrom44k1(benchmark::State& state)
{
    play(state, 44100.0, 0.0, true);
}
} // namespace

BENCHMARK(memcpyPeriod);
BENCHMARK(publishAndCopy);
BENCHMARK(playBitForBit);
BENCHMARK(playFollowingAnotherClock);
BENCHMARK(playFrom44k1);

int main(int argc, char** argv)
{
    BenchSupport::RatioReporter reporter;
    for (const char* played : {"playBitForBit", "playFollowingAnotherClock", "playFrom44k1"})
    {
        reporter.compare(played, "memcpyPeriod");
        reporter.compare(played, "publishAndCopy");
    }
    return BenchSupport::run(argc, argv, reporter);
}

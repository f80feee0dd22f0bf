// jack-out's player as the tool runs it, four threads at once: the audio thread plays periods, the
// arrival watch observes, JACK's notification thread tells of the server's events, and the main
// thread maintains the resampler, while a sender publishes at another rate. Built under
// ThreadSanitizer too, where any unsynchronised touch between them fails the run.

#include "tools/jack/Player.h"
#include "voicebus/Region.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}
} // namespace

TEST(PlayerThreads, FourThreadsShareThePlayerWithoutARace)
{
    auto region = std::make_unique<VoiceBus::Region>();
    VoiceBus::initialise(*region);
    VoiceBus::shared(region->sampleRate).store(44100.0);
    TonquillBus::jack::Player player(*region, 48000.0);
    player.maintain();

    std::atomic<bool> stop{false};
    const auto start = Clock::now();
    std::thread sender(
        [&]
        {
            std::vector<float> block(441);
            uint64_t sent = 0;
            while (!stop)
            {
                for (uint32_t i = 0; i < 441; ++i)
                    block[i] = static_cast<float>(0.5 * std::sin(0.1 * static_cast<double>(sent + i)));
                const uint32_t at = VoiceBus::shared(region->writePos).load();
                VoiceBus::writeRing(*region, at, block.data(), 441);
                VoiceBus::shared(region->writePos).store(at + 441, std::memory_order_release);
                sent += 441;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    std::atomic<uint64_t> played{0};
    std::thread audio(
        [&]
        {
            std::vector<float> out(512);
            while (!stop)
            {
                player.process(out.data(), 256, TonquillBus::jack::Player::CycleTime{secondsSince(start)});
                played += 256;
                std::this_thread::sleep_for(std::chrono::microseconds(5333));
            }
        });
    std::thread watch(
        [&]
        {
            while (!stop)
            {
                player.observe(secondsSince(start));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    std::thread notifications(
        [&]
        {
            for (int event = 0; !stop; ++event)
            {
                switch (event % 5)
                {
                case 0:
                    player.graphReordered();
                    break;
                case 1:
                    player.xrun();
                    break;
                case 2:
                    player.freewheel(true);
                    break;
                case 3:
                    player.freewheel(false);
                    break;
                default:
                    player.bufferSizeChanged();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
        });

    // The main thread: maintains, and reads what the status line shows.
    double shown = 0.0;
    while (secondsSince(start) < 3.0)
    {
        player.maintain();
        shown +=
            player.latencySeconds() + player.driftPpm() + player.targetSeconds() + player.beyondReachPpm();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (auto* thread : {&sender, &audio, &watch, &notifications})
        thread->join();

    EXPECT_GT(played.load(), 0u);
    EXPECT_TRUE(std::isfinite(shown));
    EXPECT_EQ(44100.0, player.rateInUse());
}

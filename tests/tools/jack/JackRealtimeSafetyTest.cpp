// The JACK process callbacks of jack-in and jack-out run on JACK's real-time thread: they must never
// allocate or enter the kernel. Both are checked on the code the callbacks call, as the send path's
// are: heap calls are counted through this program's own malloc family, and system calls are
// forbidden by a seccomp filter in a child process, which the kernel kills on the first one.

#include "support/RealtimeChecks.h"
#include "support/TestEnvironment.h"
#include "tools/jack/Player.h"
#include "tools/jack/Publisher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <memory>

using namespace RealtimeChecks;

namespace
{
void expectNoSystemCall(int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == noSeccomp)
        GTEST_SKIP() << "seccomp filters are not available here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
        << " (SIGSYS means a system call was made)";
}

/** A region in this process, with a sender that is just a few stores into it. */
struct Bus
{
    Bus() { VoiceBus::initialise(*region); }

    void publish(uint32_t count, double rate)
    {
        std::vector<float>& block = samples;
        for (uint32_t i = 0; i < count; ++i)
            block[i] = std::sin(0.05f * static_cast<float>(next + i));
        const uint32_t at = VoiceBus::shared(region->writePos).load();
        VoiceBus::shared(region->sampleRate).store(rate);
        VoiceBus::writeRing(*region, at, block.data(), static_cast<int>(count));
        VoiceBus::shared(region->writePos).store(at + count, std::memory_order_release);
        next += count;
    }

    std::unique_ptr<VoiceBus::Region> region = std::make_unique<VoiceBus::Region>();
    std::vector<float> samples = std::vector<float>(2 * VoiceBus::ringLength);
    std::vector<float> played = std::vector<float>(2048);
    uint32_t next = 0;
};

// Every way through the player: waiting for the first samples, building up the distance, playing,
// running dry, a burst too long to keep (skipped), a lapped ring (lost), periods of odd lengths, and
// every event of the server's: a re-sorted graph, an xrun, freewheeling, a new buffer size.
void playEveryWay(TonquillBus::jack::Player& player, Bus& bus, double rate)
{
    auto& out = bus.played;
    const uint32_t periods[] = {256, 64, 1000, 2048, 1};
    for (int round = 0; round < 600; ++round)
    {
        const auto period = periods[round / 20 % 5]; // a new period now and then, as a server's
        if (round % 50 < 30)
            bus.publish(static_cast<uint32_t>(round % 7) * 100 + 1, rate);
        if (round % 97 == 0)
            bus.publish(20000, rate);
        if (round % 151 == 0)
            bus.publish(VoiceBus::ringLength + 500, rate);
        if (round % 200 == 40)
            player.graphReordered();
        if (round % 200 == 80)
            player.xrun();
        if (round % 200 == 120 || round % 200 == 160)
            player.freewheel(round % 200 == 120);
        if (round % 300 == 10)
            player.bufferSizeChanged();
        player.process(out.data(), period);
    }
}

// A sender whose clock runs 4000 ppm fast, in step otherwise: the player starts bit for bit, notices
// the drift and switches to following it with the resampler, all inside the callback.
void playDrifting(TonquillBus::jack::Player& player, Bus& bus, double rate)
{
    auto& out = bus.played;
    double owed = 0.0;
    for (int period = 0; period < 3000; ++period)
    {
        owed += 256.0 * 1.004;
        const auto now = static_cast<uint32_t>(owed);
        bus.publish(now, rate);
        owed -= now;
        player.process(out.data(), 256);
    }
}

// A sender on the server's clock that falls 6 ms behind over its first 3 s, taken for another clock,
// then handed back to bit for bit once its line (timed as the arrival watch times it, every
// millisecond) reads the server's clock. Returns whether it went both ways.
bool playHandedBack(TonquillBus::jack::Player& player, Bus& bus)
{
    auto& out = bus.played;
    bool resampled = false;
    double published = 0.0;
    for (int period = 0; period < 45 * 48000 / 256; ++period)
    {
        const double now = period * 256.0 / 48000.0;
        const double due = (now - std::min(now, 3.0) * 0.002) * 48000.0;
        for (; published + 256.0 <= due; published += 256.0)
            bus.publish(256, 48000.0);
        player.process(out.data(), 256, TonquillBus::jack::Player::CycleTime{now});
        for (double look = now + 0.0005; look < now + 256.0 / 48000.0; look += 0.001)
            player.observe(look);
        resampled = resampled || player.resampling();
    }
    return resampled && !player.resampling();
}

/** A player at 48 kHz on `bus`, which has published a sample at `busRate`, its resampler prepared. */
std::unique_ptr<TonquillBus::jack::Player> playerOn(Bus& bus, double busRate)
{
    bus.publish(1, busRate);
    auto player = std::make_unique<TonquillBus::jack::Player>(*bus.region, 48000.0);
    player->maintain();
    return player;
}

class JackCallbacks : public testing::Test
{
protected:
    void SetUp() override { TestEnvironment::removeRegions(); }
    void TearDown() override { TestEnvironment::removeRegions(); }
};
} // namespace

TEST_F(JackCallbacks, PlayingNeverTouchesTheHeapNorTheKernelAtEqualOrOtherRates)
{
    for (const double busRate : {48000.0, 44100.0, 96000.0})
    {
        SCOPED_TRACE(busRate);
        Bus bus;
        bus.publish(1, busRate);
        TonquillBus::jack::Player player(*bus.region, 48000.0);
        player.maintain(); // the converter is prepared here, outside the callback
        std::vector<float> warmUp(256);
        player.process(warmUp.data(), 256); // takes the prepared converter up
        EXPECT_EQ(busRate, player.rateInUse());

        heapCalls = 0;
        counting = true;
        playEveryWay(player, bus, busRate);
        counting = false;
        EXPECT_EQ(0, heapCalls.load());
        EXPECT_GT(player.underruns.load(), 0u);
        EXPECT_GT(player.skipped.load(), 0u);
        EXPECT_GT(player.lost.load(), 0u);

        expectNoSystemCall(runWithoutSystemCalls([&] { playEveryWay(player, bus, busRate); }));
    }
}

TEST_F(JackCallbacks, FollowingADriftingClockNeverTouchesTheHeapNorTheKernel)
{
    for (const double busRate : {48000.0, 44100.0})
    {
        SCOPED_TRACE(busRate);
        Bus bus;
        auto player = playerOn(bus, busRate);
        heapCalls = 0;
        counting = true;
        playDrifting(*player, bus, busRate);
        counting = false;
        EXPECT_EQ(0, heapCalls.load());
        EXPECT_TRUE(player->resampling());
        EXPECT_GT(player->driftPpm(), 1000.0);
        EXPECT_EQ(0u, player->underruns.load());

        Bus other;
        auto watched = playerOn(other, busRate);
        expectNoSystemCall(runWithoutSystemCalls(
            [&]
            {
                playDrifting(*watched, other, busRate);
                if (!watched->resampling())
                    std::abort();
            }));
    }
}

TEST_F(JackCallbacks, PublishingNeverTouchesTheHeapNorTheKernelEvenWithAnotherSender)
{
    VoiceBus::Endpoint endpoint;
    endpoint.senderId = 0x1235;
    endpoint.open(0);
    ASSERT_NE(nullptr, endpoint.region);
    TonquillBus::jack::Publisher publisher(endpoint);
    std::vector<float> in(4096, 0.25f);
    const auto publishMany = [&]
    {
        for (uint32_t round = 0; round < 2000; ++round)
        {
            if (round % 13 == 0)
                endpoint.region->senderId = 0x777; // someone else published in between
            publisher.process(in.data(), 1 + (round * 37) % 4096, 48000.0);
        }
    };

    heapCalls = 0;
    counting = true;
    publishMany();
    counting = false;
    EXPECT_EQ(0, heapCalls.load());
    EXPECT_GT(endpoint.collisionCount.load(), 0);
    EXPECT_EQ(2000u, publisher.blocks.load());

    expectNoSystemCall(runWithoutSystemCalls(publishMany));

    // The counter and the filter do catch what they look for.
    counting = true;
    auto* allocated = new std::vector<float>(10);
    counting = false;
    delete allocated;
    EXPECT_GT(heapCalls.load(), 0);
    const int probe = runWithoutSystemCalls([] { ::getppid(); });
    EXPECT_TRUE(WIFSIGNALED(probe) && WTERMSIG(probe) == SIGSYS);
}

TEST_F(JackCallbacks, HandingBackToBitForBitNeverTouchesTheHeapNorTheKernel)
{
    Bus bus;
    auto player = playerOn(bus, 48000.0);
    heapCalls = 0;
    counting = true;
    const bool bothWays = playHandedBack(*player, bus);
    counting = false;
    EXPECT_TRUE(bothWays) << "the case is not made: resampled, then bit for bit";
    EXPECT_EQ(0, heapCalls.load());

    Bus other;
    auto watched = playerOn(other, 48000.0);
    expectNoSystemCall(runWithoutSystemCalls(
        [&]
        {
            if (!playHandedBack(*watched, other))
                std::abort();
        }));
}

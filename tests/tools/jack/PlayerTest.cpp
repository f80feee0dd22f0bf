// jack-out's player against a simulated sender whose sound card runs at its own speed: the whole
// clock-following path (distance loop, resampler, the bit-for-bit path and the switch between them)
// runs here period by period in simulated time, minutes of it in a blink. The same against a real
// JACK server lives in JackClockTest.cpp.

#include "tools/jack/Player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace
{
constexpr double serverRate = 48000.0;
constexpr double toneHz = 1000.0;

/** A region in this process and a sender that publishes a 1 kHz sine of amplitude 0.5 in blocks,
    its clock off by `ppm` against the server's. */
class SimulatedSender
{
public:
    SimulatedSender(double rate, uint32_t block, double ppmOff, bool noise = false, double tone = toneHz)
        : busRate(rate), blockLength(block), ppm(ppmOff), sendsNoise(noise), toneFrequency(tone)
    {
        VoiceBus::initialise(*region);
        VoiceBus::shared(region->sampleRate).store(busRate);
    }

    /** Publishes every block its clock has finished by `seconds` of server time, `shift` later. */
    void runUntil(double seconds)
    {
        const double senderSeconds = (seconds - shift) * (1.0 + ppm * 1.0e-6);
        while (static_cast<double>(sent + blockLength) <= senderSeconds * busRate && !stopped)
        {
            std::vector<float> block(blockLength);
            for (uint32_t i = 0; i < blockLength; ++i)
                block[i] = sample(sent + i);
            const uint32_t at = VoiceBus::shared(region->writePos).load();
            VoiceBus::writeRing(*region, at, block.data(), static_cast<int>(blockLength));
            VoiceBus::shared(region->writePos).store(at + blockLength, std::memory_order_release);
            sent += blockLength;
        }
    }

    /** The sine, or a sequence in which no run of samples repeats. */
    float sample(uint64_t k) const
    {
        if (sendsNoise)
        {
            uint32_t x = static_cast<uint32_t>(k) * 2654435761u + 12345u;
            x ^= x >> 15;
            return static_cast<float>(static_cast<int32_t>(x)) / 4294967296.0f;
        }
        return static_cast<float>(0.5 *
                                  std::sin(2.0 * M_PI * toneFrequency * static_cast<double>(k) / busRate));
    }

    std::unique_ptr<VoiceBus::Region> region = std::make_unique<VoiceBus::Region>();
    const double busRate;
    const uint32_t blockLength;
    double ppm;
    const bool sendsNoise;
    const double toneFrequency;
    uint64_t sent = 0;
    bool stopped = false;
    double shift = 0.0; // seconds: where the sender runs in the server's cycle against the player
};

struct Run
{
    std::vector<float> played;
    double worstResidual = 0.0; // from a sine, over the checked part
    double smallestLatency = 1.0, largestLatency = 0.0;
    bool resampledAll = true, directAll = true;
};

/** Plays `seconds` in periods of `period`, checking from `checkFrom` seconds on; `beforePeriod` runs
    first thing in each period, given its time. */
Run play(TonquillBus::jack::Player& player, SimulatedSender& sender, uint32_t period, double seconds,
         double checkFrom, const std::function<void(double)>& beforePeriod = {})
{
    Run run;
    std::vector<float> out(period);
    const auto periods = static_cast<uint64_t>(seconds * serverRate / period);
    player.maintain();
    for (uint64_t p = 0; p < periods; ++p)
    {
        const double now = static_cast<double>(p * period) / serverRate;
        if (beforePeriod)
            beforePeriod(now);
        sender.runUntil(now);
        player.process(out.data(), period);
        if (p % 64 == 0)
            player.maintain();
        if (now < checkFrom)
            continue;
        run.played.insert(run.played.end(), out.begin(), out.end());
        run.smallestLatency = std::min(run.smallestLatency, player.latencySeconds());
        run.largestLatency = std::max(run.largestLatency, player.latencySeconds());
        run.resampledAll = run.resampledAll && player.resampling();
        run.directAll = run.directAll && !player.resampling();
    }
    // A sine of frequency w obeys x[n+1] + x[n-1] = 2 cos(w) x[n]; a skipped or repeated sample, a
    // gap or a click breaks that by hundredths, resampling noise by millionths.
    const double w = 2.0 * M_PI * toneHz * (1.0 + sender.ppm * 1.0e-6) / serverRate;
    for (std::size_t n = 1; n + 1 < run.played.size(); ++n)
        run.worstResidual =
            std::max(run.worstResidual, std::abs(static_cast<double>(run.played[n + 1]) + run.played[n - 1] -
                                                 2.0 * std::cos(w) * run.played[n]));
    return run;
}

/** Whether what was played is a run of the sender's samples, bit for bit. Looked for from the latest
    run it may be on back: a tone repeats (a sine of 1001 Hz every second), and the same sample of
    two of its turns may round to floats a bit apart. */
testing::AssertionResult playedBitForBit(const Run& run, const SimulatedSender& sender)
{
    if (run.played.size() <= 4u || run.played.size() > sender.sent)
        return testing::AssertionFailure() << "nothing played, or more than was sent";
    const auto sameAt = [&](std::size_t i, uint64_t k)
    {
        const float sent = sender.sample(k);
        return std::memcmp(&run.played[i], &sent, sizeof sent) == 0;
    };
    uint64_t at = sender.sent - run.played.size() + 1;
    do
        --at;
    while (at > 0 && !(sameAt(0, at) && sameAt(1, at + 1) && sameAt(2, at + 2)));
    if (!(sameAt(0, at) && sameAt(1, at + 1) && sameAt(2, at + 2)))
        return testing::AssertionFailure() << "the first samples played were never sent";
    for (std::size_t i = 0; i < run.played.size(); ++i)
        if (!sameAt(i, at + i))
            return testing::AssertionFailure() << "not the sent samples, bit for bit, from sample " << i;
    return testing::AssertionSuccess();
}

/** Plays `seconds` in periods of 256 with each period's start stamped and the sender's arrivals timed
    as jack-out's arrival watch times them (a look every millisecond), so that the sender's line forms;
    `afterPeriod(now, out)` runs after each period, `beforePeriod(now)` first thing. */
void playTimed(TonquillBus::jack::Player& player, SimulatedSender& sender, double seconds,
               const std::function<void(double, const std::vector<float>&)>& afterPeriod,
               const std::function<void(double)>& beforePeriod = {})
{
    std::vector<float> out(256);
    player.maintain();
    for (uint64_t p = 0; p < static_cast<uint64_t>(seconds * serverRate / 256.0); ++p)
    {
        const double now = static_cast<double>(p * 256) / serverRate;
        if (beforePeriod)
            beforePeriod(now);
        sender.runUntil(now);
        player.process(out.data(), 256, TonquillBus::jack::Player::CycleTime{now});
        for (double look = now + 0.0005; look < now + 256.0 / serverRate; look += 0.001)
            player.observe(look);
        if (p % 64 == 0)
            player.maintain();
        afterPeriod(now, out);
    }
}
} // namespace

// Today's sound cards differ by tens to hundreds of parts per million, cheap ones by more. Simulated
// for longer than a fixed distance of ~1000 samples would last: it runs dry after 21 s at -1000 ppm
// and 3.5 minutes at -100, and skips after 64 s at +1000 and 10.7 minutes at +100.
// A bus at 44.1 kHz goes through the same loop, converted to the server's 48 kHz; smaller blocks and
// periods get the smaller distance the rule gives them.
TEST(Player, FollowsASenderOnAnotherClockWithoutSkipOrGap)
{
    struct Case
    {
        double busRate, ppm;
        uint32_t block = 512, period = 256;
    };
    for (const auto& c : {Case{48000.0, -1000.0}, Case{48000.0, -100.0}, Case{48000.0, 100.0},
                          Case{48000.0, 1000.0}, Case{44100.0, 0.0}, Case{44100.0, 100.0},
                          Case{48000.0, -1000.0, 128, 128}, Case{48000.0, 1000.0, 64, 64}})
    {
        SCOPED_TRACE(testing::Message() << c.busRate << " Hz, " << c.ppm << " ppm, block " << c.block
                                        << ", period " << c.period);
        SimulatedSender sender(c.busRate, c.block, c.ppm);
        TonquillBus::jack::Player player(*sender.region, serverRate);
        const double seconds = std::abs(c.ppm) == 100.0 ? 660.0 : 180.0;
        const auto run = play(player, sender, c.period, seconds, 60.0);

        EXPECT_EQ(0u, player.underruns.load());
        EXPECT_EQ(0u, player.skipped.load());
        EXPECT_TRUE(run.resampledAll) << "the drift was not noticed in the first minute";
        EXPECT_NEAR(c.ppm, player.driftPpm(), 30.0);
        // At most one block and two periods (1024 samples, 21.3 ms at 48 kHz for 512 and 256), with
        // the resampler's 32 samples of look-ahead; held within half a block and half a period of
        // where it was set.
        const double target = player.targetSeconds() * c.busRate;
        const double period = c.period * c.busRate / serverRate;
        const double band = (c.block + period) / 2.0;
        EXPECT_LE(target, c.block + 2.0 * period + 32.0 + 0.5);
        EXPECT_GE(target, c.block + period);
        EXPECT_GT(run.smallestLatency * c.busRate, target - band);
        EXPECT_LT(run.largestLatency * c.busRate, target + band);
        EXPECT_LT(run.worstResidual, 1.0e-4);
        std::printf(
            "%5.0f Hz %+6.0f ppm, block %3u, period %3u: measured %+7.1f ppm, latency %.1f ms (%.1f to "
            "%.1f), worst residual %.2g\n",
            c.busRate, c.ppm, c.block, c.period, player.driftPpm(), player.targetSeconds() * 1000.0,
            run.smallestLatency * 1000.0, run.largestLatency * 1000.0, run.worstResidual);
    }
}

// A DAW on the same JACK server publishes one block per period of the server's clock: the voice
// passes bit for bit, and stays so.
TEST(Player, PassesASenderOnTheServersClockBitForBit)
{
    for (const uint32_t block : {256u, 512u, 128u})
    {
        SCOPED_TRACE(block);
        SimulatedSender sender(serverRate, block, 0.0, true);
        TonquillBus::jack::Player player(*sender.region, serverRate);
        const auto run = play(player, sender, 256, 60.0, 1.0);

        EXPECT_TRUE(run.directAll);
        EXPECT_EQ(0u, player.underruns.load());
        EXPECT_TRUE(playedBitForBit(run, sender));
    }
}

// Connecting a port or adding a client makes JACK re-sort its graph, which can move jack-out before
// or after the sender in the cycle: on the same clock, the sender's blocks are found a period later
// or earlier from then on. Told of the reorder, the player takes the new distance as where it
// settles and stays bit for bit; not told, it would take the step for a drifting clock.
TEST(Player, AGraphReorderOnTheServersClockKeepsItBitForBit)
{
    constexpr uint32_t period = 256;
    struct Case
    {
        double periodsLater;
        bool told;
    };
    for (const auto& c : {Case{1.0, true}, Case{-1.0, true}, Case{1.0, false}})
    {
        SCOPED_TRACE(testing::Message() << "the sender " << c.periodsLater << " periods later, "
                                        << (c.told ? "told" : "not told"));
        SimulatedSender sender(serverRate, 512, 0.0, true);
        TonquillBus::jack::Player player(*sender.region, serverRate);
        double reportedBefore = 0.0;
        const auto run = play(player, sender, period, 40.0, 1.0,
                              [&](double now)
                              {
                                  if (now < 20.0 || sender.shift != 0.0)
                                      return;
                                  reportedBefore = player.targetSeconds();
                                  sender.shift = c.periodsLater * period / serverRate;
                                  if (c.told)
                                      player.graphReordered();
                              });

        EXPECT_EQ(0u, player.underruns.load());
        EXPECT_EQ(0u, player.skipped.load());
        EXPECT_EQ(c.told, run.directAll) << "taken for a drifting clock";
        if (c.told)
        {
            EXPECT_TRUE(playedBitForBit(run, sender));
            // The latency reported on the port follows: the voice arrives about a period sooner or
            // later (the distance found wavers by a few dozen samples as blocks land around a look).
            EXPECT_NEAR(-c.periodsLater * period / serverRate, player.targetSeconds() - reportedBefore,
                        0.0015);
        }
    }
}

// The graph is re-sorted for every client that connects, also while a sender on another clock drifts:
// the drift is still found, and the sender is held at the distance set, as without the reorder, not
// where it had drifted to meanwhile.
TEST(Player, AGraphReorderDuringADriftNeitherHidesItNorMovesTheDistance)
{
    for (const double ppm : {-1000.0, 1000.0})
    {
        SCOPED_TRACE(ppm);
        double heldAt[2] = {};
        for (const bool reordered : {false, true})
        {
            SimulatedSender sender(serverRate, 512, ppm);
            TonquillBus::jack::Player player(*sender.region, serverRate);
            bool told = false;
            const auto run = play(player, sender, 256, 60.0, 30.0,
                                  [&](double now)
                                  {
                                      if (reordered && now >= 2.5 && !told)
                                          player.graphReordered(), told = true;
                                  });
            EXPECT_TRUE(run.resampledAll) << "the drift went unnoticed";
            EXPECT_EQ(0u, player.underruns.load());
            EXPECT_EQ(0u, player.skipped.load());
            heldAt[reordered] = player.targetSeconds() * serverRate;
            const double band = (512.0 + 256.0) / 2.0 / serverRate;
            EXPECT_NEAR(player.targetSeconds(), run.smallestLatency, band);
            EXPECT_NEAR(player.targetSeconds(), run.largestLatency, band);
        }
        EXPECT_NEAR(heldAt[false], heldAt[true], 1.0) << "samples";
    }
}

// A sender that stops fades out instead of cutting off, and one that comes back is played again at
// the distance set, faded in.
TEST(Player, ASenderThatStopsFadesOutAndOneThatComesBackIsPickedUp)
{
    SimulatedSender sender(serverRate, 512, 0.0);
    TonquillBus::jack::Player player(*sender.region, serverRate);
    std::vector<float> out(256);
    std::vector<float> played;
    const auto periodsFor = [](double seconds)
    { return static_cast<uint64_t>(seconds * serverRate / 256.0); };
    uint64_t period = 0;
    const auto playFor = [&](double seconds, bool sending)
    {
        sender.stopped = !sending;
        for (const auto end = period + periodsFor(seconds); period < end; ++period)
        {
            const double now = static_cast<double>(period * 256) / serverRate;
            if (!sending)
                sender.sent = static_cast<uint64_t>(now * serverRate) / 512 * 512; // its clock runs on
            sender.runUntil(now);
            player.process(out.data(), 256);
            player.maintain();
            played.insert(played.end(), out.begin(), out.end());
        }
    };

    playFor(5.0, true);
    EXPECT_TRUE(player.playing());
    playFor(1.0, false);
    EXPECT_FALSE(player.playing());
    EXPECT_EQ(1u, player.underruns.load());
    playFor(5.0, true);
    EXPECT_TRUE(player.playing());
    EXPECT_EQ(1u, player.underruns.load());
    EXPECT_LE(player.targetSeconds() * serverRate, 1024.0 + 32.0 + 0.5);

    // The sine moves by at most 0.066 from one sample to the next; a cut or a sudden start by up
    // to its amplitude.
    double steepest = 0.0;
    for (std::size_t i = 1; i < played.size(); ++i)
        steepest = std::max(steepest, std::abs(static_cast<double>(played[i]) - played[i - 1]));
    EXPECT_LT(steepest, 0.07);
}

// A sender on another clock that stalls once (its machine was busy) and catches up is resampled
// again from the first period after the gap: played bit for bit, it would drift into the next one.
// One that stops for good is forgotten: a DAW on the server's own clock that starts sending next
// passes bit for bit.
TEST(Player, AStallKeepsTheSendersClockAndAStopForgetsIt)
{
    SimulatedSender sender(serverRate, 512, -1000.0);
    TonquillBus::jack::Player player(*sender.region, serverRate);
    std::vector<float> out(256);
    uint64_t period = 0;
    const auto playFor = [&](double seconds, double stalled = 0.0)
    {
        const auto end = period + static_cast<uint64_t>(seconds * serverRate / 256.0);
        const double from = static_cast<double>(period * 256) / serverRate;
        for (; period < end; ++period)
        {
            const double now = static_cast<double>(period * 256) / serverRate;
            if (now >= from + stalled)
                sender.runUntil(now); // what the stall held back comes at once, as a burst
            player.process(out.data(), 256);
            player.maintain();
        }
    };

    playFor(20.0);
    ASSERT_TRUE(player.resampling());
    ASSERT_EQ(0u, player.underruns.load());
    playFor(1.0, 0.05);
    EXPECT_EQ(1u, player.underruns.load());
    EXPECT_TRUE(player.playing());
    EXPECT_TRUE(player.resampling()) << "the sender's clock was forgotten over a stall";

    sender.stopped = true;
    playFor(1.0);
    EXPECT_FALSE(player.playing());
    sender.stopped = false;
    sender.ppm = 0.0;
    sender.sent = static_cast<uint64_t>(static_cast<double>(period * 256)) / 512 * 512;
    playFor(20.0);
    EXPECT_TRUE(player.playing());
    EXPECT_FALSE(player.resampling()) << "a sender on the server's clock is resampled after another stopped";
    EXPECT_EQ(2u, player.underruns.load());
}

// Every audio rate a bus may state against the servers' usual ones: the resampler converts down by
// at most 16 times, so a bus at 768 kHz is silent on a 44.1 kHz server instead of ending jack-out.
TEST(Player, ARateTheResamplerCannotConvertIsSilentNotFatal)
{
    struct Case
    {
        double busRate, serverRate;
        bool plays;
    };
    for (const auto& c :
         {Case{768000.0, 48000.0, true}, Case{768000.0, 44100.0, false}, Case{705600.0, 44100.0, true},
          Case{8000.0, 192000.0, true}, Case{0.5, 48000.0, false}})
    {
        SCOPED_TRACE(testing::Message() << c.busRate << " Hz on " << c.serverRate << " Hz");
        SimulatedSender sender(c.busRate, 512, 0.0);
        TonquillBus::jack::Player player(*sender.region, c.serverRate);
        ASSERT_NO_THROW(player.maintain());
        std::vector<float> out(256);
        player.process(out.data(), 256);
        EXPECT_EQ(!c.plays, player.muted());
        EXPECT_EQ(c.plays ? c.busRate : 0.0, player.rateInUse());
    }
}

// A sender on the server's clock that was taken for another (here it falls 6 ms behind over its
// first 3 s, as a sender running in our own cycles may seem to while the share of its blocks
// published before our look moves, before its line can tell) is played bit for bit again once its
// line, timed as jack-out's arrival watch times it, reads the server's clock: without a gap, a
// repeat or a click where the resampler hands back, and at the distance the loop held.
TEST(Player, ASenderOnTheServersClockTakenForAnotherIsHandedBackBitForBit)
{
    // A tone that repeats only every second: a sample off shows bit for bit.
    constexpr double tone = 1001.0;
    SimulatedSender sender(serverRate, 256, 0.0, false, tone);
    TonquillBus::jack::Player player(*sender.region, serverRate);
    ::Run run;
    double handedBackAt = 0.0, targetBefore = 0.0;
    bool wasResampling = false;
    playTimed(
        player, sender, 90.0,
        [&](double now, const std::vector<float>& out)
        {
            if (wasResampling && !player.resampling() && handedBackAt == 0.0)
                handedBackAt = now;
            if (player.resampling())
                targetBefore = player.targetSeconds();
            wasResampling = wasResampling || player.resampling();
            if (now >= 10.0)
                run.played.insert(run.played.end(), out.begin(), out.end());
        },
        [&](double now) { sender.shift = std::min(now, 3.0) * 0.002; });
    ASSERT_TRUE(wasResampling) << "the sender was never taken for another clock: the case is not made";
    ASSERT_GT(handedBackAt, 0.0) << "never handed back";
    EXPECT_FALSE(player.resampling());
    EXPECT_EQ(0u, player.underruns.load());
    EXPECT_EQ(0u, player.skipped.load());
    // One sine from 10 s on, through the hand-back.
    const double w = 2.0 * M_PI * tone / serverRate;
    for (std::size_t n = 1; n + 1 < run.played.size(); ++n)
        run.worstResidual =
            std::max(run.worstResidual, std::abs(static_cast<double>(run.played[n + 1]) + run.played[n - 1] -
                                                 2.0 * std::cos(w) * run.played[n]));
    EXPECT_LT(run.worstResidual, 1.0e-3);
    // Bit for bit from the hand-back on, at the distance the loop held (its look-ahead included).
    ::Run after;
    const auto handBackSample = static_cast<std::size_t>((handedBackAt + 0.1 - 10.0) * serverRate);
    after.played.assign(run.played.begin() + static_cast<std::ptrdiff_t>(handBackSample), run.played.end());
    EXPECT_TRUE(playedBitForBit(after, sender));
    EXPECT_NEAR(targetBefore, player.latencySeconds(), 256.0 / serverRate);
    std::printf(
        "handed back %.1f s in; latency %.2f ms resampled, %.2f ms bit for bit; worst residual %.2g\n",
        handedBackAt, targetBefore * 1e3, player.latencySeconds() * 1e3, run.worstResidual);
}

// The least distance a --latency may set (a block and a period) is played without a gap, bit for bit
// and resampled alike, with the arrivals timed as jack-out's arrival watch times them.
TEST(Player, TheLeastDistanceIsPlayedWithoutAGapBitForBitAndResampled)
{
    for (const double ppm : {0.0, -300.0, 300.0})
    {
        SCOPED_TRACE(testing::Message() << ppm << " ppm");
        SimulatedSender sender(serverRate, 512, ppm);
        TonquillBus::jack::Player player(*sender.region, serverRate,
                                         TonquillBus::jack::PlayerSettings{0.001});
        uint64_t underrunsAfterStart = 0;
        playTimed(player, sender, 120.0,
                  [&](double now, const std::vector<float>&)
                  {
                      if (now < 20.0)
                          underrunsAfterStart = player.underruns.load();
                  });
        EXPECT_EQ(underrunsAfterStart, player.underruns.load());
        EXPECT_EQ(0u, player.skipped.load());
        EXPECT_EQ(ppm != 0.0, player.resampling());
        EXPECT_NEAR((512.0 + 256.0) / serverRate, player.latencyAdjustedTo(), 1.0e-9);
    }
}

// A DAW's plug-in on the same server runs in our own cycles, on another core: it publishes just
// before our look or just after it as the cores fall, the blocks found moving by a whole period. A
// machine under load may hold one pattern for seconds and then change it, before the sender's line
// can tell: taken for another clock then, it is resampled at a drift a sound card could have, not at
// the thousands of ppm a period moved in a second reads as, so the distance stays within a period of
// where it was set, and it is handed back to bit for bit once the line tells.
TEST(Player, ASenderInOurOwnCyclesIsNeverPlayedFarFromItsDistance)
{
    constexpr uint32_t period = 1024;
    constexpr double tone = 1001.0;
    SimulatedSender sender(serverRate, period, 0.0, false, tone);
    TonquillBus::jack::Player player(*sender.region, serverRate);
    std::vector<float> out(period), played;
    player.maintain();
    uint32_t dice = 12345;
    double farthest = 0.0;
    bool resampled = false;
    for (uint64_t p = 0; p < static_cast<uint64_t>(60.0 * serverRate / period); ++p)
    {
        const double now = static_cast<double>(p * period) / serverRate;
        dice = dice * 1664525u + 1013904223u;
        // Before our look at first, then mostly after it, then either way.
        const double afterShare = now < 0.3 ? 0.0 : now < 4.0 ? 0.95 : 0.5;
        const bool after = static_cast<double>((dice >> 8) % 1000) < afterShare * 1000.0;
        const double published = now + 1.0e-9; // the block that ends as this period begins
        if (!after)
            sender.runUntil(published);
        player.process(out.data(), period, TonquillBus::jack::Player::CycleTime{now});
        sender.runUntil(published);
        for (double look = now + 0.0005; look < now + period / serverRate; look += 0.001)
            player.observe(look);
        if (p % 16 == 0)
            player.maintain();
        resampled = resampled || player.resampling();
        if (player.playing() && now >= 1.0)
        {
            farthest = std::max(farthest, std::abs(player.latencySeconds() - player.targetSeconds()));
            played.insert(played.end(), out.begin(), out.end());
        }
    }
    EXPECT_FALSE(player.resampling()) << "not handed back";
    EXPECT_EQ(0u, player.underruns.load());
    EXPECT_EQ(0u, player.skipped.load());
    EXPECT_LT(farthest * serverRate, period) << farthest * 1e3 << " ms from the distance set";
    double worst = 0.0;
    const double w = 2.0 * M_PI * tone / serverRate;
    for (std::size_t n = 1; n + 1 < played.size(); ++n)
        worst = std::max(worst, std::abs(static_cast<double>(played[n + 1]) + played[n - 1] -
                                         2.0 * std::cos(w) * played[n]));
    EXPECT_LT(worst, 1.0e-3);
    std::printf("at most %.1f ms from the distance set (%s); worst residual %.2g\n", farthest * 1e3,
                resampled ? "taken for another clock and handed back" : "bit for bit throughout", worst);
}

// The server missed periods the sender missed more of (a DAW's plug-in held up by the same load): its
// stream goes on from where it stopped, so the distance stepped down by what it lost. Told of the
// xrun, the player builds the distance up again, no underrun of its own, instead of playing on that
// much nearer to running dry, xrun after xrun.
TEST(Player, AnXrunThatCostTheSenderPeriodsIsNotLeftInTheDistance)
{
    SimulatedSender sender(serverRate, 256, 0.0, true);
    TonquillBus::jack::Player player(*sender.region, serverRate, TonquillBus::jack::PlayerSettings{0.04});
    double before = 0.0, lowestAfter = 1.0;
    bool lost = false;
    playTimed(
        player, sender, 30.0,
        [&](double now, const std::vector<float>&)
        {
            if (now < 10.0)
                before = player.latencySeconds();
            else if (now > 12.0)
                lowestAfter = std::min(lowestAfter, player.latencySeconds());
        },
        [&](double now)
        {
            if (now >= 10.0 && !lost)
            {
                // Three of its blocks never come; it publishes on from where it was.
                lost = true;
                sender.shift += 3.0 * 256.0 / serverRate;
                player.xrun();
            }
        });
    EXPECT_EQ(0u, player.underruns.load());
    EXPECT_FALSE(player.resampling());
    EXPECT_NEAR(before, lowestAfter, 256.0 / serverRate) << "played on nearer to running dry";
    std::printf("distance %.2f ms before, at least %.2f ms after\n", before * 1e3, lowestAfter * 1e3);
}

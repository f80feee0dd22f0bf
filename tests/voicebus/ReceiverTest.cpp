// The receiver on a region in this process, where the writer can be put exactly as far ahead
// as a case needs.

#include "voicebus/Receiver.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

namespace
{
struct Bus
{
    std::unique_ptr<VoiceBus::Region> region = std::make_unique<VoiceBus::Region>();

    // The region is laid out first and only then moved, so a case can attach its receiver at any
    // write position, even one just short of the 32-bit wrap.
    explicit Bus(uint32_t writePos)
    {
        VoiceBus::initialise(*region);
        region->writePos = writePos;
    }

    /** Publishes n samples numbered on from the current write position. */
    void publish(uint32_t n)
    {
        // Each sample's value is its own position, so what a receiver hands back shows exactly
        // which positions it read.
        const uint32_t start = region->writePos;
        std::vector<float> samples(n);
        for (uint32_t i = 0; i < n; ++i)
            samples[i] = static_cast<float>(start + i);
        VoiceBus::writeRing(*region, start, samples.data(), static_cast<int>(n));
        // The write position moves only after the samples are in the ring.
        region->writePos = start + n;
    }
};

std::vector<float> numbered(uint32_t first, uint32_t count)
{
    std::vector<float> values(count);
    for (uint32_t i = 0; i < count; ++i)
        values[i] = static_cast<float>(first + i);
    return values;
}
} // namespace

TEST(Receiver, ReadsWhatArrivedSinceAttachingAcrossTheRingEdgeAndLosesOnlyWhatWasOverwritten)
{
    struct Case
    {
        const char* name;
        uint32_t attachAt;
        uint32_t published;
        uint64_t lost;
    };
    // The ring holds 32768 samples. Publishing 40000 from 1000 overwrites the oldest 7232, which
    // must count as lost. The last case starts 4096 below 2^32 and ends at 5904.
    const Case cases[] = {
        {"nothing yet", 1000, 0, 0},
        {"one block", 1000, 512, 0},
        {"a full ring", 1000, 32768, 0},
        {"one sample too many", 1000, 32769, 1},
        {"far behind", 1000, 40000, 40000 - 32768},
        {"across the 32-bit wrap", 0xFFFFF000u, 10000, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bus bus(c.attachAt);
        VoiceBus::Receiver receiver(*bus.region);
        bus.publish(c.published);

        std::vector<float> samples;
        const auto arrival = receiver.poll(samples);
        EXPECT_FALSE(arrival.layoutLost);
        EXPECT_EQ(c.lost, arrival.lost);
        EXPECT_EQ(c.lost, receiver.lostTotal());
        // Unsigned subtraction keeps the expected first position right across the wrap, as with
        // 5904 - 10000 in the last case.
        const auto kept = static_cast<uint32_t>(c.published - c.lost);
        EXPECT_EQ(numbered(bus.region->writePos - kept, kept), samples);
    }
}

TEST(Receiver, KeepsTheHeartbeatMovingAndGoesOnWhereItLeftOff)
{
    Bus bus(0);
    VoiceBus::Receiver receiver(*bus.region);
    std::vector<float> samples;
    for (int round = 1; round <= 3; ++round)
    {
        bus.publish(100);
        receiver.poll(samples);
        // The heartbeat goes up by one with each poll, starting from zero after initialise.
        EXPECT_EQ(static_cast<uint64_t>(round), bus.region->receiverHeartbeat);
    }
    // The vector is never cleared, so this checks that poll appends and that each round goes on
    // exactly where the last stopped.
    EXPECT_EQ(numbered(0, 300), samples);
}

TEST(Receiver, StartsOverWhenTheRegionIsLaidOutAfresh)
{
    Bus bus(50000);
    VoiceBus::Receiver receiver(*bus.region);
    // The receiver still remembers position 50000, yet the fresh layout must not read as 50000
    // lost samples.
    VoiceBus::initialise(*bus.region); // writePos back to 0
    std::vector<float> samples;
    EXPECT_EQ(0u, receiver.poll(samples).lost);
    EXPECT_TRUE(samples.empty());

    bus.publish(10);
    receiver.poll(samples);
    EXPECT_EQ(numbered(0, 10), samples);
}

TEST(Receiver, DetachesWithoutWritingOnceAnotherLayoutsTagAppears)
{
    Bus bus(0);
    VoiceBus::Receiver receiver(*bus.region);
    bus.region->magic = 0x11111111;
    // An odd heartbeat value shows whether the receiver wrote to a region it no longer recognises.
    bus.region->receiverHeartbeat = 42;
    std::vector<float> samples;
    EXPECT_TRUE(receiver.poll(samples).layoutLost);
    bus.region->magic = VoiceBus::layoutMagic; // even if it comes back, the receiver stays away
    EXPECT_TRUE(receiver.poll(samples).layoutLost);
    EXPECT_EQ(42u, bus.region->receiverHeartbeat);
}

TEST(Receiver, ReadHandsOverAtMostItsCapacityAndLeavesTheRestForTheNextStep)
{
    // 256 below 2^32, so the 40000 samples cross the wrap as well as the ring edge.
    Bus bus(0xFFFFFF00u); // across the ring edge and the 32-bit wrap
    VoiceBus::Receiver receiver(*bus.region);
    bus.publish(40000);
    EXPECT_EQ(32768u, receiver.pending());

    std::vector<float> samples;
    float out[5000];
    const auto first = receiver.read(out, 5000);
    // The overwritten samples are reported with the first read only; later reads report none.
    EXPECT_EQ(40000u - 32768u, first.lost);
    EXPECT_EQ(5000u, first.read);
    samples.insert(samples.end(), out, out + first.read);
    EXPECT_EQ(32768u - 5000u, receiver.pending());

    for (VoiceBus::Arrival step; (step = receiver.read(out, 5000)).read > 0;)
    {
        EXPECT_EQ(0u, step.lost);
        samples.insert(samples.end(), out, out + step.read);
    }
    EXPECT_EQ(0u, receiver.pending());
    EXPECT_EQ(numbered(bus.region->writePos - 32768u, 32768u), samples);
    EXPECT_EQ(40000u - 32768u, receiver.lostTotal());
}

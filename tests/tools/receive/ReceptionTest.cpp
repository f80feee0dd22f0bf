// Receiving as listen and record do, on buses of the test's own that a sender in this process
// publishes on: the follower of a bus's name, and what a reception counts across a region made anew.

#include "tools/receive/Reception.h"
#include "support/RegionFiles.h"
#include "support/TestEnvironment.h"
#include "tools/receive/RegionFollower.h"
#include "voicebus/Endpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using TonquillBus::receive::Reception;
using TonquillBus::receive::RegionFollower;
using VoiceBus::RegionView;

constexpr int bus = 2;

/** A sender on `bus`: opening it makes the region when there is none. */
std::unique_ptr<VoiceBus::Endpoint> openSender()
{
    auto sender = std::make_unique<VoiceBus::Endpoint>();
    sender->senderId = 11;
    sender->open(bus);
    return sender;
}

void publish(VoiceBus::Endpoint& sender, std::vector<float> samples)
{
    ASSERT_TRUE(sender.publish(samples.data(), static_cast<int>(samples.size()), 48000.0));
}

RegionView attached()
{
    return RegionView::open(bus, RegionView::Access::readWrite);
}

class ReceptionTest : public testing::Test
{
protected:
    void TearDown() override { TestEnvironment::removeRegions(); }
};
} // namespace

TEST_F(ReceptionTest, TheFollowerFindsOnlyAnotherRegionOfThisLayoutAndLooksNoMoreThanTwiceASecond)
{
    enum class Then
    {
        nothing,          // the name still leads to the region followed
        removed,          // removed, nothing made anew
        madeAnew,         // removed and made anew by a sender
        madeAnewForeign,  // removed and made anew by another version
        madeAnewUnlaidOut // removed and made anew, never laid out
    };
    struct Case
    {
        const char* name;
        Then then;
        bool found;
    };
    const Case cases[] = {
        {"the same region", Then::nothing, false},
        {"removed", Then::removed, false},
        {"made anew", Then::madeAnew, true},
        {"made anew in another layout", Then::madeAnewForeign, false},
        {"made anew and never laid out", Then::madeAnewUnlaidOut, false},
    };
    const auto start = RegionFollower::Clock::now();
    const auto due = start + RegionFollower::lookEvery;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto first = openSender();
        const auto view = attached();
        ASSERT_EQ(VoiceBus::RegionState::current, view.state);
        RegionFollower follower(bus, view.identity, start);

        std::unique_ptr<VoiceBus::Endpoint> second;
        if (c.then != Then::nothing)
            TestEnvironment::removeRegions();
        if (c.then == Then::madeAnew)
            second = openSender();
        if (c.then == Then::madeAnewForeign)
            RegionFiles::writeObject(bus, RegionFiles::patternedRegion(VoiceBus::layoutMagic + 1));
        if (c.then == Then::madeAnewUnlaidOut)
            RegionFiles::writeObject(bus, RegionFiles::patternedRegion(0));

        EXPECT_FALSE(follower.lookAgain(due - std::chrono::milliseconds(1))) << "looked before it was due";
        const auto found = follower.lookAgain(due);
        ASSERT_EQ(c.found, found.has_value());
        if (found)
        {
            EXPECT_NE(view.identity, found->identity);
            EXPECT_EQ(VoiceBus::RegionState::current, found->state);
            EXPECT_FALSE(follower.lookAgain(due + RegionFollower::lookEvery))
                << "the new one is followed now";
        }
        TestEnvironment::removeRegions();
    }
}

TEST_F(ReceptionTest, WhatWasLostAndNotFiniteOnARegionLeftBehindStillCountsAndItsLevelIsNotShown)
{
    const auto first = openSender();
    Reception reception(bus, attached(), nullptr);

    // More than the ring holds, with two NaNs among the samples that survive, at a level of 0.5.
    std::vector<float> burst(VoiceBus::ringLength + 1000, 0.5f);
    burst[burst.size() - 1] = std::numeric_limits<float>::quiet_NaN();
    burst[burst.size() - 2] = std::numeric_limits<float>::quiet_NaN();
    publish(*first, burst);
    ASSERT_EQ(Reception::Outcome::going, reception.round());
    ASSERT_EQ(1000u, reception.lost());
    ASSERT_EQ(2u, reception.nonFinite());
    ASSERT_EQ(0.5f, reception.level().peak);

    // A clean-up, then a sender that makes the region anew and publishes at another level.
    TestEnvironment::removeRegions();
    const auto second = openSender();
    std::vector<float> quiet(256, 0.25f);
    // The follower looks at the name twice a second: rounds go on until it has moved.
    for (;;)
    {
        publish(*second, quiet);
        ASSERT_EQ(Reception::Outcome::going, reception.round());
        if (reception.level().peak == 0.25f)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(1000u, reception.lost());
    EXPECT_EQ(2u, reception.nonFinite());
    EXPECT_EQ(0u, reception.level().nonFinite);

    // Something lost on the new region adds to what the old one lost.
    publish(*second, std::vector<float>(VoiceBus::ringLength + 10, 0.25f));
    ASSERT_EQ(Reception::Outcome::going, reception.round());
    EXPECT_EQ(1010u, reception.lost());
}

TEST_F(ReceptionTest, ARegionLaidOutAfreshByAnotherVersionEndsTheReception)
{
    const auto sender = openSender();
    Reception reception(bus, attached(), nullptr);
    publish(*sender, std::vector<float>(64, 0.1f));
    ASSERT_EQ(Reception::Outcome::going, reception.round());

    VoiceBus::shared(sender->region->magic).store(VoiceBus::layoutMagic + 1);
    EXPECT_EQ(Reception::Outcome::foreignLayout, reception.round());
}

// What jack_soak makes of a recording: a soak that missed a skipped sample, or took a fade inside an
// event's window for one outside it, would pass a broken jack-out for an hour.

#include "SoakAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

using Soak::Incident;

namespace
{
constexpr double rate = 48000.0;

std::vector<float> sine(std::size_t count, double frequency = 1000.0, double phase = 0.0)
{
    std::vector<float> x(count);
    for (std::size_t n = 0; n < count; ++n)
        x[n] = static_cast<float>(0.5 *
                                  std::sin(2.0 * M_PI * frequency * static_cast<double>(n) / rate + phase));
    return x;
}

/** The incidents a fresh watch finds in `x`, fed in pieces of `piece` samples. */
std::vector<Incident> incidents(const std::vector<float>& x, std::size_t piece, double pitchPpm = 0.0)
{
    Soak::SineWatch watch{Soak::SineWatch::Settings{}};
    watch.setPitchPpm(pitchPpm);
    for (std::size_t at = 0; at < x.size(); at += piece)
        watch.feed(x.data() + at, std::min(piece, x.size() - at));
    watch.finish();
    return watch.takeFinished();
}

struct Expected
{
    Incident::Kind kind;
    uint64_t at;         // the first sample off the sine: never earlier, or an event's own fade would
                         // seem to come before the event
    uint64_t length = 0; // 0: any
};

struct Case
{
    const char* what;
    std::function<std::vector<float>()> make;
    std::vector<Expected> expected;
    double pitchPpm = 0.0;
};
} // namespace

TEST(SoakAnalysis, FindsWhatAListenerWouldHearAndNothingElse)
{
    using Kind = Incident::Kind;
    const std::vector<Case> cases{
        {"a clean sine", [] { return sine(96000); }, {}},
        {"a sine played 1000 ppm fast, watched at the pitch asked",
         [] { return sine(96000, 1001.0); },
         {},
         1000.0},
        {"a sine 1000 ppm fast, watched at the nominal pitch", [] { return sine(96000, 1001.0); }, {}},
        {"one sample skipped",
         []
         {
             auto x = sine(96001);
             x.erase(x.begin() + 30000);
             return x;
         },
         {{Kind::departure, 30000}}},
        {"one sample repeated",
         []
         {
             auto x = sine(96000);
             x.insert(x.begin() + 30000, x[30000]);
             return x;
         },
         {{Kind::departure, 30001}}},
        {"a gap of 100 zeros: one silence, its two edges one break",
         []
         {
             auto x = sine(96000);
             std::fill(x.begin() + 40000, x.begin() + 40100, 0.0f);
             return x;
         },
         {{Kind::departure, 40000}, {Kind::silence, 40000, 100}}},
        {"32 zeros are a fade's length, not a silence, but still a break",
         []
         {
             auto x = sine(96000);
             std::fill(x.begin() + 40000, x.begin() + 40032, 0.0f);
             return x;
         },
         {{Kind::departure, 40000}}},
        {"a fade out, a second of silence and a fade in: two breaks apart, one silence",
         []
         {
             auto x = sine(96000);
             for (std::size_t n = 0; n < 32; ++n)
                 x[20000 + n] *= static_cast<float>(31 - n) / 32.0f;
             std::fill(x.begin() + 20032, x.begin() + 68032, 0.0f);
             for (std::size_t n = 0; n < 32; ++n)
                 x[68032 + n] *= static_cast<float>(n) / 32.0f;
             return x;
         },
         {{Kind::departure, 20000}, {Kind::silence, 20031, 48002}, {Kind::departure, 68033}}},
        {"a gap in the recording: marked, continuity taken up after it at another phase",
         []
         {
             auto x = sine(50000);
             x.push_back(std::numeric_limits<float>::quiet_NaN());
             const auto after = sine(50000, 1000.0, 1.0);
             x.insert(x.end(), after.begin(), after.end());
             return x;
         },
         {{Kind::gap, 50000, 1}}},
        {"the same sine at half the amplitude from a point on: a step, a break",
         []
         {
             auto x = sine(96000);
             for (std::size_t n = 50000; n < x.size(); ++n)
                 x[n] *= 0.5f;
             return x;
         },
         {{Kind::departure, 50000}}},
    };
    for (const auto& c : cases)
        for (const std::size_t piece : {std::size_t{7}, std::size_t{1024}, std::size_t{1} << 20})
        {
            SCOPED_TRACE(std::string(c.what) + ", in pieces of " + std::to_string(piece));
            const auto found = incidents(c.make(), piece, c.pitchPpm);
            ASSERT_EQ(c.expected.size(), found.size());
            for (std::size_t i = 0; i < found.size(); ++i)
            {
                EXPECT_EQ(c.expected[i].kind, found[i].kind) << i;
                EXPECT_EQ(c.expected[i].at, found[i].at) << i;
                if (c.expected[i].length != 0)
                {
                    EXPECT_EQ(c.expected[i].length, found[i].length) << i;
                }
            }
        }
}

// The pitch heard, second by second, is what tells a loop that follows the wrong drift: a sine 0.9%
// flat has no break in it.
TEST(SoakAnalysis, HearsThePitchToAFractionOfAPpmAndNotAcrossABreak)
{
    for (const double ppm : {0.0, 300.0, -500.0, -9000.0})
    {
        SCOPED_TRACE(ppm);
        Soak::SineWatch watch{Soak::SineWatch::Settings{}};
        const auto x = sine(48000 * 3 + 10, 1000.0 * (1.0 + ppm * 1.0e-6));
        watch.feed(x.data(), x.size());
        const auto heard = watch.takePitches();
        ASSERT_EQ(3u, heard.size());
        for (std::size_t i = 0; i < heard.size(); ++i)
        {
            EXPECT_EQ(48000u * i, heard[i].at);
            EXPECT_NEAR(ppm, heard[i].ppm, 0.5);
        }
    }

    auto x = sine(48000 * 3 + 10);
    x.erase(x.begin() + 70000); // in the second stretch
    Soak::SineWatch watch{Soak::SineWatch::Settings{}};
    watch.feed(x.data(), x.size());
    const auto heard = watch.takePitches();
    ASSERT_EQ(2u, heard.size()) << "the stretch with the skip tells no pitch";
    EXPECT_EQ(0u, heard[0].at);
    EXPECT_EQ(96000u, heard[1].at);
    EXPECT_NEAR(0.0, heard[1].ppm, 0.5);
}

// Departures close together are one break: a click of a few samples is one, not five.
TEST(SoakAnalysis, DeparturesWithinTenMillisecondsAreOneBreak)
{
    auto x = sine(96000);
    for (const std::size_t at : {30000u, 30100u, 30310u})
        x[at] = 0.5f;
    x[60000] = -0.5f; // far from the others
    const auto found = incidents(x, 4096);
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ(Incident::Kind::departure, found[0].kind);
    EXPECT_LE(found[0].at, 30000u);
    EXPECT_GE(found[0].at + found[0].length, 30311u) << "one break from the first departure to the last";
    EXPECT_LE(found[1].at, 60000u);
    EXPECT_GT(found[1].at, 59990u);
}

// A break belongs to the event whose window holds its first sample: a window is open from just
// before the event until it is closed, and an open one reaches to whatever comes.
TEST(SoakAnalysis, AnEventsWindowHoldsWhatFollowsItUntilItCloses)
{
    Soak::EventLog log;
    const auto first = log.open("period 1024", 25.0, 1000);
    log.close(first, 30.0, 2000);
    log.open("freewheel 3 s", 45.0, 5000);

    EXPECT_FALSE(log.containsSample(999));
    EXPECT_TRUE(log.containsSample(1000));
    EXPECT_TRUE(log.containsSample(1999));
    EXPECT_FALSE(log.containsSample(2000));
    EXPECT_FALSE(log.containsSample(4999));
    EXPECT_TRUE(log.containsSample(1'000'000)) << "an open window reaches on";

    EXPECT_FALSE(log.overlapsSamples(2000, 5000));
    EXPECT_TRUE(log.overlapsSamples(1999, 2000));
    EXPECT_TRUE(log.overlapsSamples(4999, 5001));
    EXPECT_FALSE(log.overlapsSeconds(31.0, 44.0));
    EXPECT_TRUE(log.overlapsSeconds(29.0, 31.0));
    EXPECT_TRUE(log.overlapsSeconds(44.0, 46.0));
    EXPECT_TRUE(log.overlapsSeconds(100.0, 101.0));

    EXPECT_EQ(nullptr, log.precedingSample(999));
    ASSERT_NE(nullptr, log.precedingSample(4000));
    EXPECT_EQ("period 1024", log.precedingSample(4000)->name);
    EXPECT_EQ("freewheel 3 s", log.precedingSeconds(50.0)->name);

    // Seen after the fact: opened last, it starts before the freewheeling and holds what follows it.
    const auto stall = log.open("server stall", 44.0, 4500);
    log.close(stall, 50.0, 6000);
    EXPECT_EQ("server stall", log.precedingSample(4800)->name);
    EXPECT_EQ("freewheel 3 s", log.precedingSample(5500)->name);
    EXPECT_EQ("freewheel 3 s", log.holding(5500)->name) << "the latest to start of the two that hold it";
    EXPECT_EQ("server stall", log.holding(4800)->name);
    EXPECT_EQ("freewheel 3 s", log.precedingSeconds(46.0)->name);
}

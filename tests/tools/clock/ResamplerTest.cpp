// The resampler handing its stream back to be played bit for bit: what it made, then what it gives
// back, then the input it never took must be one stream, at every phase the filter may stand at.

#include "tools/clock/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
constexpr double rate = 48000.0;

float toneAt(uint64_t k)
{
    return static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(k) / rate));
}
} // namespace

TEST(Resampler, HandsItsStreamBackWithoutAGapARepeatOrAClick)
{
    // Corrections as the loop leaves them on a sender that turned out to be on our clock: none, a few
    // ppm, and half a cent either way for a while, which leaves the filter between two samples.
    struct Case
    {
        double correction;
        uint32_t periods;
    };
    for (const auto& c : {Case{1.0, 50}, Case{1.000003, 400}, Case{1.003, 37}, Case{0.997, 91}})
    {
        SCOPED_TRACE(testing::Message() << "correction " << c.correction << ", " << c.periods << " periods");
        TonquillBus::clock::Resampler resampler(rate, rate);
        std::vector<float> history(64);
        for (uint32_t i = 0; i < history.size(); ++i)
            history[i] = toneAt(i);
        resampler.restart(history.data(), static_cast<uint32_t>(history.size()));
        uint64_t next = history.size(); // the next input sample to hand over
        const auto source = [&](float* samples, uint32_t n)
        {
            for (uint32_t i = 0; i < n; ++i)
                samples[i] = toneAt(next++);
        };

        std::vector<float> played;
        std::vector<float> out(256);
        for (uint32_t p = 0; p < c.periods; ++p)
        {
            resampler.output(out.data(), 256, c.correction, source);
            if (p + 1 < c.periods)
                played.insert(played.end(), out.begin(), out.end());
        }
        std::vector<float> resume(TonquillBus::clock::Resampler::lookAhead() + 2 + resampler.bufferedInput());
        const uint32_t given = resampler.handBack(out.data(), 256, 32, resume.data());
        played.insert(played.end(), out.begin(), out.end());
        ASSERT_LE(given, resume.size());
        const std::size_t resumedAt = played.size();
        played.insert(played.end(), resume.begin(), resume.begin() + given);
        for (uint32_t i = 0; i < 256; ++i)
            played.push_back(toneAt(next++));

        // From the hand-back on the samples are the bus's own, bit for bit and in order, and the
        // first one given back is the one nearest to where the next output would have stood: past the
        // fade, one step of the ratio on from the last sample made as it was. Where that stood is
        // read off the sine's phase (x = A sin(w k) at input sample k, so modulo a tone's period).
        const uint64_t firstGiven = next - 256 - given;
        const double w = 2.0 * M_PI * 1000.0 / rate;
        const auto positionOf = [&](std::size_t n)
        {
            const double phase = std::atan2(played[n], (played[n + 1] - played[n - 1]) / (2.0 * std::sin(w)));
            return phase / w;
        };
        const std::size_t lastMade = resumedAt - 33;
        const double due = positionOf(lastMade) + 33.0 * c.correction;
        const double toneLength = rate / 1000.0;
        const double off = std::remainder(static_cast<double>(firstGiven) - due, toneLength);
        EXPECT_LE(std::abs(off), 0.55) << "resumed " << off << " samples from where the stream stood";
        if (c.correction == 1.0)
        {
            EXPECT_EQ(64u + (c.periods * 256u), firstGiven);
        }
        for (uint32_t i = 0; i < given + 256; ++i)
            ASSERT_EQ(toneAt(firstGiven + i), played[resumedAt + i])
                << "sample " << i << " after the hand-back";
        // And the whole is one sine (x[n+1] + x[n-1] = 2 cos(w) x[n]): a gap, a repeat or a step of
        // the fade breaks that by hundredths; the fade over less than half a sample by far less.
        double worst = 0.0;
        for (std::size_t n = resumedAt - 300; n + 1 < played.size(); ++n)
            worst = std::max(worst, std::abs(static_cast<double>(played[n + 1]) + played[n - 1] -
                                             2.0 * std::cos(w) * played[n]));
        EXPECT_LT(worst, 2.0e-3);
    }
}

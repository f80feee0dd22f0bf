// What the RTP tools read from B's PipeWire log (MachinePipeWire.h): the source's corrections, and
// whether its loop has settled, on made-up logs shaped as PipeWire 0.3.65 writes them. The network
// tests and two_clocks start judging the path from that moment on, so a loop taken for settled too
// early (or never) would blame or spare the path wrongly.

#include "MachinePipeWire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;

/** One debug line of the source's loop, as the daemon logs it each cycle. */
std::string loopLine(double seconds, double errorSamples, double correction)
{
    char line[256];
    std::snprintf(line, sizeof line,
                  "[D][%.6f] mod.rtp-source | [module-rtp-sourc:  285 stream_process()] avail:14778 "
                  "target:14790 error:%f corr:%f\n",
                  seconds, errorSamples * 3.0, correction);
    return line;
}

/** `seconds` of a loop cycling every 256 samples at 48 kHz, its error and correction at each moment. */
std::vector<Rtp::Correction> loopOver(double seconds, const std::function<double(double)>& error,
                                      const std::function<double(double)>& correction)
{
    std::vector<Rtp::Correction> log;
    for (double t = 0; t < seconds; t += 256.0 / 48000.0)
        log.push_back({1000.0 + t, correction(t), error(t)});
    return log;
}
} // namespace

TEST(RtpLoop, ReadsTheSourcesCorrectionsAndTheirBufferErrorFromItsDebugLinesOnly)
{
    const std::string log = "[I][1000.000000] mod.rtp-source | [module-rtp-sourc:  662 session_new()] new "
                            "session root 1 0 IN IP4 192.0.2.1 tonquill-bus-A\n" +
                            loopLine(1000.5, 12.0, 1.000006) +
                            "[D][1000.600000] mod.rtp-source | [module-rtp-sourc:  294 stream_process()] "
                            "first: avail:18720 skip:3930 target:14790\n" +
                            loopLine(1000.7, -96.0, 0.999512);
    const auto found = Rtp::corrections(log);
    ASSERT_EQ(2u, found.size());
    EXPECT_DOUBLE_EQ(1000.5, found[0].seconds);
    EXPECT_DOUBLE_EQ(1.000006, found[0].correction);
    EXPECT_DOUBLE_EQ(12.0, found[0].error); // samples: the log counts bytes, three a sample
    EXPECT_DOUBLE_EQ(-96.0, found[1].error);
    EXPECT_DOUBLE_EQ(0.999512, found[1].correction);
}

TEST(RtpLoop, IsSettledOnlyWhereItsBufferAndItsCorrectionHoldOnAverageOverTheWholeWindow)
{
    const auto constant = [](double value) { return [value](double) { return value; }; };
    const struct
    {
        const char* what;
        double seconds;
        std::function<double(double)> error, correction;
        bool settled;
    } cases[] = {
        // Its correction still 1 while the buffer is 2 ms short: the loop has not begun to pull.
        {"not yet pulling", 12.0, constant(96.0), constant(1.0), false},
        {"at rest", 12.0, constant(3.0), constant(1.000004), true},
        // Following the two graphs' cycles as they slide past each other.
        {"swinging around its target", 12.0, [](double t) { return 40.0 * std::sin(2 * pi * t / 5.0); },
         [](double t) { return 1.0 + 400e-6 * std::cos(2 * pi * t / 5.0); }, true},
        {"pulling towards its target", 12.0, constant(20.0), [](double t) { return 1.0 - 60e-6 * t; }, false},
        {"holding its buffer half a packet off", 12.0, constant(-64.0), constant(1.0), false},
        {"not yet long enough", 9.0, constant(0.0), constant(1.0), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.settled, Rtp::settled(loopOver(c.seconds, c.error, c.correction))) << c.what;
}

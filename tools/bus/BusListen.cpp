// tonquill-bus listen (and the receiving loop that record shares): attached as the bus's receiver,
// it shows the voice's level live until Ctrl-C.

#include "tools/bus/BusTool.h"
#include "tools/bus/Recorder.h"
#include "voicebus/Receiver.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <unistd.h>
#include <utility>
#include <vector>

namespace BusTool
{
namespace
{
using Clock = std::chrono::steady_clock;
using VoiceBus::Receiver;

constexpr long pollMs = 10;
constexpr int meterWidth = 30;
constexpr double meterFloorDb = -60.0;

/** Peak level of what arrived since the last reset. */
struct Meter
{
    float peak = 0.0f;
    uint64_t samples = 0;

    void add(const std::vector<float>& block)
    {
        for (const float sample : block)
            peak = std::max(peak, std::abs(sample)); // a NaN never wins the comparison
        samples += block.size();
    }

    std::string text() const
    {
        if (samples == 0)
            return "no blocks arriving";
        if (!(peak > 0.0f))
            return format("  -inf dBFS [%s]", std::string(meterWidth, '-').c_str());
        const double db = 20.0 * std::log10(static_cast<double>(peak));
        const double fraction = std::clamp((db - meterFloorDb) / -meterFloorDb, 0.0, 1.0);
        const auto filled = static_cast<std::size_t>(std::lround(fraction * meterWidth));
        const auto bar = std::string(filled, '#') + std::string(meterWidth - filled, '-');
        return format("%6.1f dBFS [%s]", db, bar.c_str());
    }
};

/** One line that is rewritten in place on a terminal; elsewhere (a pipe, a file) a line per second. */
class LiveLine
{
public:
    Clock::duration period() const
    {
        return interactive ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    }

    void show(const std::string& text)
    {
        if (interactive)
            std::printf("\r%s\x1b[K", text.c_str());
        else
            std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }

    void finish(const std::string& text)
    {
        show(text);
        if (interactive)
            std::printf("\n");
        std::fflush(stdout);
    }

private:
    const bool interactive = ::isatty(STDOUT_FILENO) != 0;
};

/** Listens (and records, when given a recorder) until Ctrl-C, the recording's end or a failure. */
int receive(int bus, RegionView& view, Recorder* recorder)
{
    installStopHandlers();
    Receiver receiver(*view.region);
    LiveLine line;
    Meter meter;     // since the line was last shown
    Meter lastMeter; // what it showed
    std::vector<float> samples;
    samples.reserve(VoiceBus::ringLength);

    const auto lineText = [&]
    {
        auto text = std::string(1, VoiceBus::busLetter(bus)) + "  " + rateText(receiver.sampleRate()) + "  " +
                    (meter.samples > 0 ? meter : lastMeter).text() +
                    format("  lost %" PRIu64, receiver.lostTotal());
        if (recorder != nullptr && recorder->rate() > 0.0)
            text += format("  recorded %.2f s",
                           static_cast<double>(recorder->samplesWritten()) / recorder->rate());
        else if (recorder != nullptr)
            text += "  recorded 0.00 s";
        return text;
    };

    int code = success;
    auto nextLine = Clock::now() + line.period();
    // Each round changes the heartbeat first, then reads and hands on everything published so far, all
    // before the next round begins. So once the heartbeat has changed twice after a sample was
    // published, that sample is in the file: the tests rely on this instead of on timing.
    for (bool going = true; going && stopRequested == 0;)
    {
        samples.clear();
        if (receiver.poll(samples).layoutLost)
        {
            code = foreignLayout;
            break;
        }
        meter.add(samples);

        if (recorder != nullptr)
        {
            const auto result = recorder->write(samples, receiver.sampleRate());
            if (result == Recorder::Result::failed)
                code = outputNotWritable;
            going = result == Recorder::Result::going;
        }

        if (going && Clock::now() >= nextLine)
        {
            line.show(lineText());
            lastMeter = std::exchange(meter, {});
            nextLine = Clock::now() + line.period();
        }
        if (going)
            sleepMs(pollMs);
    }
    line.finish(lineText());

    if (recorder != nullptr)
    {
        if (!recorder->finish(receiver.sampleRate()) && code == success)
            code = outputNotWritable;
        if (code == outputNotWritable)
            fail(code, "writing " + recorder->path() + " failed; it holds what was written before");
        const double seconds =
            recorder->rate() > 0.0 ? static_cast<double>(recorder->samplesWritten()) / recorder->rate() : 0.0;
        std::printf("recorded %" PRId64 " samples (%.2f s at %s) to %s\n", recorder->samplesWritten(),
                    seconds, rateText(recorder->rate()).c_str(), recorder->path().c_str());
        if (receiver.lostTotal() > 0)
            std::printf("%" PRIu64 " samples were lost: the recording fell more than %d samples behind\n",
                        receiver.lostTotal(), VoiceBus::ringLength);
    }
    if (code == foreignLayout)
        fail(code, busName(bus) + " was laid out afresh by another version: detached");
    return code;
}

} // namespace

int runListen(int bus)
{
    RegionView view;
    if (const int code = attach(bus, view); code != success)
        return code;
    return receive(bus, view, nullptr);
}

int runRecord(int bus, const std::string& path, std::optional<double> seconds)
{
    RegionView view;
    if (const int code = attach(bus, view); code != success)
        return code;
    Recorder recorder(path, seconds);
    if (const auto problem = recorder.open())
        return fail(outputNotWritable, "cannot write " + recorder.path() + ": " + *problem);
    return receive(bus, view, &recorder);
}

} // namespace BusTool

// tonquill-bus listen (and the receiving loop that record shares): attached as the bus's receiver,
// it shows the voice's level live until Ctrl-C.

#include "tools/BusTool.h"
#include "tools/Recorder.h"
#include "voicebus/MappingGuard.h"
#include "voicebus/Receiver.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <memory>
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
// How often the bus's name is looked up again, to follow a region that was removed and made anew.
constexpr auto lookAgain = std::chrono::milliseconds(500);
constexpr int meterWidth = 30;
constexpr double meterFloorDb = -60.0;

/** Peak level of what arrived since the last reset. */
struct Meter
{
    float peak = 0.0f;
    uint64_t samples = 0;
    uint64_t nonFinite = 0; // NaN and infinities carry no level: counted instead

    void add(const std::vector<float>& block)
    {
        for (const float sample : block)
        {
            if (std::isfinite(sample))
                peak = std::max(peak, std::abs(sample));
            else
                ++nonFinite;
        }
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
    explicit LiveLine(std::FILE* stream) : to(stream), interactive(::isatty(::fileno(stream)) != 0) {}

    Clock::duration period() const
    {
        return interactive ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    }

    /** False once standard output is closed. */
    bool show(const std::string& text) { return showStatusLine(text, interactive, to); }

    void finish(const std::string& text)
    {
        if (show(text) && interactive)
        {
            std::fputs("\n", to);
            std::fflush(to);
        }
    }

private:
    std::FILE* const to;
    const bool interactive;
};

/** The receiving end of a bus that follows the bus's name: when the region is removed and made anew
    (a sender that started after a clean-up), the next look finds the new one and reads on there. */
class FollowedBus
{
public:
    FollowedBus(int busIndex, RegionView& attached)
        : bus(busIndex), view(std::move(attached)), receiver(std::make_unique<Receiver>(*view.region))
    {
    }

    Receiver& current() { return *receiver; }
    bool shrank() const { return VoiceBus::MappingGuard::shrank(view.region); }

    /** True when it moved to a new region. A missing name keeps the old one: a sender may still have
        it mapped. */
    bool follow()
    {
        if (Clock::now() < nextLook)
            return false;
        nextLook = Clock::now() + lookAgain;
        auto fresh = RegionView::open(bus, RegionView::Access::readWrite);
        if (fresh.state != RegionState::current || fresh.identity == view.identity)
            return false;
        const uint64_t lostBefore = lostEarlier + receiver->lostTotal();
        receiver.reset();
        view = std::move(fresh);
        receiver = std::make_unique<Receiver>(*view.region);
        lostEarlier = lostBefore;
        return true;
    }

    uint64_t lostTotal() const { return lostEarlier + receiver->lostTotal(); }

private:
    const int bus;
    RegionView view;
    std::unique_ptr<Receiver> receiver;
    uint64_t lostEarlier = 0;
    Clock::time_point nextLook = Clock::now() + lookAgain;
};

std::string ending(int code, int bus, const Recorder* recorder, double rate, double fileRate)
{
    const auto name = busName(bus);
    switch (code)
    {
    case foreignLayout:
        return name + " was laid out afresh by another version: detached";
    case regionShrank:
        return name + "'s region was cut short under us: detached";
    case rateChanged:
        if (fileRate == 0.0)
            return name + " carries " + busRateText(rate) + ": nothing recorded";
        return name + "'s sample rate changed from " + rateText(fileRate) + " to " + busRateText(rate) +
               ": the recording ends before the change";
    case outputNotWritable:
        return "writing " + (recorder != nullptr ? recorder->path() : std::string("the file")) +
               " failed; it holds what was written before";
    default:
        return {};
    }
}

/** Listens (and records, when given a recorder) until Ctrl-C, the recording's end, a failure or the
    close of standard output. */
int receive(int bus, RegionView& view, Recorder* recorder)
{
    installStopHandlers();
    FollowedBus followed(bus, view);
    // Standard output may be the recording itself: then the tool's own lines go to standard error.
    std::FILE* const messages = recorder != nullptr && recorder->toStandardOutput() ? stderr : stdout;
    LiveLine line(messages);
    Meter meter;     // since the line was last shown
    Meter lastMeter; // what it showed
    uint64_t nonFinite = 0;
    std::vector<float> samples;
    samples.reserve(VoiceBus::ringLength);

    const auto lineText = [&]
    {
        auto text = std::string(1, VoiceBus::busLetter(bus)) + "  " +
                    busRateText(followed.current().sampleRate()) + "  " +
                    (meter.samples > 0 ? meter : lastMeter).text() +
                    format("  lost %" PRIu64, followed.lostTotal());
        if (nonFinite + meter.nonFinite > 0)
            text += format("  non-finite %" PRIu64, nonFinite + meter.nonFinite);
        if (recorder != nullptr && recorder->rate() > 0.0)
            text += format("  recorded %.2f s",
                           static_cast<double>(recorder->samplesWritten()) / recorder->rate());
        else if (recorder != nullptr)
            text += "  recorded 0.00 s";
        return text;
    };

    int code = success;
    bool outputGone = false; // standard output closed: the command ends quietly, with success
    double rate = 0.0;
    auto nextLine = Clock::now() + line.period();
    // Each round changes the heartbeat first, then reads and hands on everything published so far, all
    // before the next round begins. So once the heartbeat has changed twice after a sample was
    // published, that sample is in the file: the tests rely on this instead of on timing.
    if (recorder != nullptr)
        recorder->attached(followed.current().sampleRate());
    for (bool going = true; going && stopRequested == 0;)
    {
        if (outputClosed())
        {
            outputGone = true;
            break;
        }
        if (followed.follow())
        {
            lastMeter = meter = {};
            if (recorder != nullptr)
                recorder->attached(followed.current().sampleRate());
        }
        auto& receiver = followed.current();
        samples.clear();
        const double rateBefore = receiver.sampleRate();
        const bool layoutLost = receiver.poll(samples).layoutLost;
        rate = receiver.sampleRate();
        if (layoutLost)
        {
            code = followed.shrank() ? regionShrank : foreignLayout;
            break;
        }
        meter.add(samples);

        if (recorder != nullptr)
        {
            switch (recorder->write(samples, rateBefore, rate))
            {
            case Recorder::Result::going:
                break;
            case Recorder::Result::done:
                going = false;
                break;
            case Recorder::Result::failed:
                if (recorder->readerGone())
                    outputGone = true;
                else
                    code = outputNotWritable;
                going = false;
                break;
            case Recorder::Result::rateChanged:
                code = rateChanged;
                going = false;
                break;
            }
        }

        if (going && Clock::now() >= nextLine)
        {
            if (!line.show(lineText()))
            {
                outputGone = true;
                break;
            }
            nonFinite += meter.nonFinite;
            lastMeter = std::exchange(meter, {});
            nextLine = Clock::now() + line.period();
        }
        if (going)
            sleepMs(pollMs);
    }
    if (!outputGone)
        line.finish(lineText());

    // The rate the file was started with, before finishing gives an empty file one.
    const double fileRate = recorder != nullptr ? recorder->rate() : 0.0;
    if (recorder != nullptr)
    {
        // A file is completed whatever ended the recording; a stream whose reader has gone is not.
        if (!recorder->finish(rate) && code == success && !(recorder->toStandardOutput() && outputGone))
            code = outputNotWritable;
        const double seconds =
            recorder->rate() > 0.0 ? static_cast<double>(recorder->samplesWritten()) / recorder->rate() : 0.0;
        if (!outputGone)
        {
            std::fprintf(messages, "recorded %" PRId64 " samples (%.2f s at %s) to %s\n",
                         recorder->samplesWritten(), seconds, rateText(recorder->rate()).c_str(),
                         recorder->path().c_str());
            if (followed.lostTotal() > 0)
                std::fprintf(messages,
                             "%" PRIu64
                             " samples were lost: the recording fell more than %d samples behind\n",
                             followed.lostTotal(), VoiceBus::ringLength);
        }
    }
    if (code != success)
        fail(code, ending(code, bus, recorder, rate, fileRate));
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

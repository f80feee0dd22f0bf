// tonquill-bus listen and record: attached as the bus's receiver, they show the voice's level live
// until Ctrl-C; record also writes the voice into a WAV file.

#include "tools/cli/Attaching.h"
#include "tools/cli/Commands.h"
#include "tools/cli/LiveLine.h"
#include "tools/cli/Texts.h"
#include "tools/receive/Reception.h"

#include <cinttypes>

namespace TonquillBus::cli
{
namespace
{
using receive::Reception;
using receive::Recorder;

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

/** How a command ends when a round of the reception ends it. */
std::optional<LiveLine::Ending> endingOf(Reception::Outcome outcome)
{
    switch (outcome)
    {
    case Reception::Outcome::going:
        return std::nullopt;
    case Reception::Outcome::recorded:
        return LiveLine::Ending{success};
    case Reception::Outcome::regionShrank:
        return LiveLine::Ending{regionShrank};
    case Reception::Outcome::foreignLayout:
        return LiveLine::Ending{foreignLayout};
    case Reception::Outcome::writeFailed:
        return LiveLine::Ending{outputNotWritable};
    case Reception::Outcome::readerGone:
        return LiveLine::Ending{success, true};
    case Reception::Outcome::rateChanged:
        return LiveLine::Ending{rateChanged};
    }
    return LiveLine::Ending{failure};
}

/** Listens (and records, when given a recorder) until Ctrl-C, the recording's end, a failure or the
    close of standard output. */
int listenOn(int bus, VoiceBus::RegionView&& view, Recorder* recorder)
{
    installStopHandlers();
    Reception reception(bus, std::move(view), recorder);
    // Standard output may be the recording itself: then the tool's own lines go to standard error.
    std::FILE* const messages = recorder != nullptr && recorder->toStandardOutput() ? stderr : stdout;

    const auto lineText = [&]
    {
        auto text = std::string(1, VoiceBus::busLetter(bus)) + "  " + busRateText(reception.busRate()) +
                    "  " + meterText(reception.level()) + format("  lost %" PRIu64, reception.lost());
        if (reception.nonFinite() > 0)
            text += format("  non-finite %" PRIu64, reception.nonFinite());
        if (recorder != nullptr && recorder->rate() > 0.0)
            text += format("  recorded %.2f s",
                           static_cast<double>(recorder->samplesWritten()) / recorder->rate());
        else if (recorder != nullptr)
            text += "  recorded 0.00 s";
        reception.takeLevel(); // the next line shows what comes after this one
        return text;
    };
    const auto [code, outputGone] =
        LiveLine(messages).run([&] { return endingOf(reception.round()); }, lineText);

    // The rate the file was started with, before finishing gives an empty file one.
    const double fileRate = recorder != nullptr ? recorder->rate() : 0.0;
    int result = code;
    if (recorder != nullptr)
    {
        // A file is completed whatever ended the recording; a stream whose reader has gone is not.
        if (!recorder->finish(reception.lastRate()) && result == success &&
            !(recorder->toStandardOutput() && outputGone))
            result = outputNotWritable;
        const double seconds =
            recorder->rate() > 0.0 ? static_cast<double>(recorder->samplesWritten()) / recorder->rate() : 0.0;
        if (!outputGone)
        {
            std::fprintf(messages, "recorded %" PRId64 " samples (%.2f s at %s) to %s\n",
                         recorder->samplesWritten(), seconds, rateText(recorder->rate()).c_str(),
                         recorder->path().c_str());
            if (reception.lost() > 0)
                std::fprintf(messages,
                             "%" PRIu64
                             " samples were lost: the recording fell more than %d samples behind\n",
                             reception.lost(), VoiceBus::ringLength);
        }
    }
    if (result != success)
        fail(result, ending(result, bus, recorder, reception.lastRate(), fileRate));
    return result;
}
} // namespace

int runListen(int bus)
{
    VoiceBus::RegionView view;
    if (const int code = attach(bus, view); code != success)
        return code;
    return listenOn(bus, std::move(view), nullptr);
}

int runRecord(int bus, const std::string& path, std::optional<double> seconds)
{
    VoiceBus::RegionView view;
    if (const int code = attach(bus, view); code != success)
        return code;
    Recorder recorder(path, seconds);
    if (const auto problem = recorder.open())
        return fail(outputNotWritable, "cannot write " + recorder.path() + ": " + *problem);
    return listenOn(bus, std::move(view), &recorder);
}
} // namespace TonquillBus::cli

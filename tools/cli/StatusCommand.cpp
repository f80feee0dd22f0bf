// tonquill-bus status: one line per bus, watched for a moment to see whether blocks arrive and a
// receiver's heartbeat moves. Only reads.

#include "tools/cli/Commands.h"
#include "tools/cli/ExitCodes.h"
#include "tools/cli/Output.h"
#include "tools/cli/Stopping.h"
#include "tools/cli/Texts.h"
#include "voicebus/Liveness.h"
#include "voicebus/MappingGuard.h"

#include <array>
#include <cinttypes>

namespace TonquillBus::cli
{
namespace
{
using VoiceBus::RegionView;
namespace Liveness = VoiceBus::Liveness;

std::string sourceText(const RegionView& view)
{
    switch (view.source)
    {
    case VoiceBus::RegionSource::sharedMemory:
        return "shm ";
    case VoiceBus::RegionSource::file:
        return "file";
    case VoiceBus::RegionSource::none:
        break;
    }
    return "-   ";
}
} // namespace

int runStatus()
{
    std::array<RegionView, VoiceBus::numBuses> views;
    std::array<Liveness::BusWatch, VoiceBus::numBuses> watches{};
    for (std::size_t bus = 0; bus < views.size(); ++bus)
    {
        views[bus] = RegionView::open(static_cast<int>(bus), RegionView::Access::readOnly);
        if (views[bus].region != nullptr)
            watches[bus].note(Liveness::signsOf(*views[bus].region), Liveness::clockMs());
    }

    // Long enough that a receiver or sender still for all of it has none behind it.
    sleepMs(static_cast<long>(Liveness::stillAfterMs));

    for (std::size_t bus = 0; bus < views.size(); ++bus)
    {
        const auto& view = views[bus];
        std::string line =
            std::string(1, VoiceBus::busLetter(static_cast<int>(bus))) + "  " + sourceText(view) + "  ";
        if (view.region == nullptr)
            line += problemText(view);
        else
        {
            auto& r = *view.region;
            const auto signs = Liveness::signsOf(r);
            const uint64_t sender = VoiceBus::shared(r.senderId).load(std::memory_order_relaxed);
            const double rate = VoiceBus::shared(r.sampleRate).load(std::memory_order_relaxed);
            const uint32_t writePos = VoiceBus::shared(r.writePos).load(std::memory_order_acquire);
            // Read first, judge after: a region cut short reads as zeros once the fault was handled.
            if (VoiceBus::MappingGuard::shrank(view.region))
                line += "cut short while watched";
            else
            {
                auto& watch = watches[bus];
                const double now = Liveness::clockMs();
                watch.note(signs, now);
                line += "current  " + busRateText(rate);
                line += format("  blocks %" PRIu64 "  writePos %" PRIu32, signs.blocks, writePos);
                line += sender == 0 ? std::string("  sender none") : format("  sender %016" PRIx64, sender);
                line += watch.receiverAttached(now) ? "  receiver attached" : "  no receiver";
                line += watch.blocksArriving(now) ? "  blocks arriving" : "  no blocks arriving";
            }
        }
        if (!showStatusLine(line, false))
            break; // standard output is closed: nothing more to say, and nothing went wrong
    }
    return success;
}
} // namespace TonquillBus::cli

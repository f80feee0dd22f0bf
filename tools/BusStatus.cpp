// tonquill-bus status: one line per bus, watched for a moment to see whether blocks arrive and a
// receiver's heartbeat moves. Only reads.

#include "tools/BusTool.h"
#include "voicebus/MappingGuard.h"

#include <array>
#include <cinttypes>

namespace BusTool
{
namespace
{
constexpr long statusWatchMs = 200;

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

struct Activity
{
    uint64_t heartbeat = 0;
    uint64_t blocks = 0;
};

Activity activityOf(VoiceBus::Region& r)
{
    return {VoiceBus::shared(r.receiverHeartbeat).load(std::memory_order_relaxed),
            VoiceBus::shared(r.blockCounter).load(std::memory_order_relaxed)};
}

} // namespace

int runStatus()
{
    std::array<RegionView, VoiceBus::numBuses> views;
    std::array<Activity, VoiceBus::numBuses> before{};
    for (std::size_t bus = 0; bus < views.size(); ++bus)
    {
        views[bus] = RegionView::open(static_cast<int>(bus), RegionView::Access::readOnly);
        if (views[bus].region != nullptr)
            before[bus] = activityOf(*views[bus].region);
    }

    sleepMs(statusWatchMs);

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
            const auto after = activityOf(r);
            const uint64_t sender = VoiceBus::shared(r.senderId).load(std::memory_order_relaxed);
            const double rate = VoiceBus::shared(r.sampleRate).load(std::memory_order_relaxed);
            const uint32_t writePos = VoiceBus::shared(r.writePos).load(std::memory_order_acquire);
            // Read first, judge after: a region cut short reads as zeros once the fault was handled.
            if (VoiceBus::MappingGuard::shrank(view.region))
                line += "cut short while watched";
            else
            {
                line += "current  " + busRateText(rate);
                line += format("  blocks %" PRIu64 "  writePos %" PRIu32, after.blocks, writePos);
                line += sender == 0 ? std::string("  sender none") : format("  sender %016" PRIx64, sender);
                line += after.heartbeat != before[bus].heartbeat ? "  receiver attached" : "  no receiver";
                line += after.blocks != before[bus].blocks ? "  blocks arriving" : "  no blocks arriving";
            }
        }
        if (!showStatusLine(line, false))
            break; // standard output is closed: nothing more to say, and nothing went wrong
    }
    return success;
}

} // namespace BusTool

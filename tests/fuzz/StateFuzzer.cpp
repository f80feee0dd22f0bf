// Any bytes handed to setStateInformation, as a host or a damaged project file might: nothing
// crashes, the bus stays within A ... H with the endpoint on it, and whatever state results saves and
// restores to itself.

#include "plugin/VoiceSendProcessor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
void require(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "state invariant violated: %s\n", what);
        std::abort();
    }
}

void removeRegions()
{
    for (int bus = 0; bus < VoiceBus::numBuses; ++bus)
        ::shm_unlink(VoiceBus::objectName(bus).c_str());
}

VoiceSendProcessor& processor()
{
    static VoiceSendProcessor* instance = []
    {
        VoiceBus::setNamePrefix("TqFuzz_" + std::to_string(::getpid()) + "_");
        std::atexit(removeRegions);
        return new VoiceSendProcessor(); // lives for the whole run
    }();
    return *instance;
}

bool sameFloat(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto& p = processor();
    p.setStateInformation(data, static_cast<int>(std::min<size_t>(size, 1 << 20)));

    require(p.busIndex() >= 0 && p.busIndex() < VoiceBus::numBuses, "bus within A ... H");
    require(p.busEndpoint().region == nullptr || p.busEndpoint().openBus == p.busIndex(),
            "the endpoint holds the chosen bus");

    juce::MemoryBlock saved;
    p.getStateInformation(saved);
    const int bus = p.busIndex();
    const bool enabled = p.isSending();
    const float gain = p.trimDb();

    p.chooseBus((bus + 1) % VoiceBus::numBuses); // so that the restore must set everything itself
    p.setSending(!enabled);
    p.setTrimDb(gain + 1.0f);
    p.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    require(p.busIndex() == bus && p.isSending() == enabled, "a saved state restores bus and switch");
    require(sameFloat(p.trimDb(), gain) || (std::isnan(gain) && std::isnan(p.trimDb())),
            "a saved state restores the trim exactly");
    return 0;
}

/*
 * Registers jack-in's one input port and its callbacks, activates the client, and gives each
 * period's buffer to the Publisher at the server rate read once at construction. Each static
 * callback gets this object back as its void pointer. Because guarded is built before the port
 * exists and destroyed only after the destructor has stopped the client, MappingGuard watches the
 * endpoint's region for as long as any callback can write into it.
 */
#include "tools/jack/PublishingPort.h"

#include "voicebus/MappingGuard.h"

namespace TonquillBus::jack
{
PublishingPort::PublishingPort(Client& jackClient, VoiceBus::Endpoint& endpoint)
    : client(jackClient), guarded(endpoint.region), publisher(endpoint),
      serverRate(jack_get_sample_rate(client.handle))
{
    port = jack_port_register(client.handle, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    // The && chain stops at the first refusal, and activation comes last, so every callback is in
    // place before the first period runs.
    activated = port != nullptr && jack_set_process_callback(client.handle, process, this) == 0 &&
                jack_set_buffer_size_callback(client.handle, periodChanged, this) == 0 &&
                jack_set_freewheel_callback(client.handle, freewheelChanged, this) == 0 &&
                jack_activate(client.handle) == 0;
}

PublishingPort::~PublishingPort()
{
    // This ends the callbacks before publisher and guarded, which they use, are destroyed.
    client.stop();
}

std::optional<std::string> PublishingPort::connect(const std::vector<std::string>& ports)
{
    return client.connect(port, ports, false);
}

const char* PublishingPort::name() const noexcept
{
    return jack_port_name(port);
}

bool PublishingPort::regionShrank() const noexcept
{
    return guarded.shrank();
}

int PublishingPort::process(jack_nframes_t frames, void* self)
{
    auto& in = *static_cast<PublishingPort*>(self);
    const auto* samples = static_cast<const float*>(jack_port_get_buffer(in.port, frames));
    in.publisher.process(samples, frames, in.serverRate);
    return 0;
}

// Each period is published as one block, whatever its length: a new buffer size needs nothing
// prepared.
int PublishingPort::periodChanged(jack_nframes_t, void*)
{
    return 0;
}

void PublishingPort::freewheelChanged(int starting, void* self)
{
    static_cast<PublishingPort*>(self)->isFreewheeling.store(starting != 0);
}

PublishingPort::GuardedMapping::GuardedMapping(void* region)
    : mapping(region), watched(VoiceBus::MappingGuard::watch(region, VoiceBus::regionSize))
{
}

PublishingPort::GuardedMapping::~GuardedMapping()
{
    // Only a mapping that watch accepted is forgotten.
    if (watched)
        VoiceBus::MappingGuard::forget(mapping);
}

bool PublishingPort::GuardedMapping::shrank() const noexcept
{
    return watched && VoiceBus::MappingGuard::shrank(mapping);
}
} // namespace TonquillBus::jack

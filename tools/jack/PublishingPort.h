#pragma once

// jack-in's place in the JACK graph: one input port, "in", whose every period the process callback
// hands to the Publisher, which publishes it on the bus as one block.

#include "tools/jack/JackClient.h"
#include "tools/jack/Publisher.h"
#include "voicebus/Endpoint.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TonquillBus::jack
{
/** Registers the port and its callbacks and activates the client. Declared after the endpoint, whose
    region the callback writes into: it stops the callbacks when it goes, before the endpoint does. */
class PublishingPort
{
public:
    PublishingPort(Client& client, VoiceBus::Endpoint& endpoint);
    ~PublishingPort();
    PublishingPort(const PublishingPort&) = delete;
    PublishingPort& operator=(const PublishingPort&) = delete;

    /** False when the server refused the port or one of its callbacks. */
    bool active() const noexcept { return activated; }

    /** Connects each of `ports` to ours; says which one it could not. */
    std::optional<std::string> connect(const std::vector<std::string>& ports);

    const char* name() const noexcept;
    double rate() const noexcept { return serverRate; }
    /** The server runs its periods as fast as it can (a DAW's export): so is each one published. */
    bool freewheeling() const noexcept { return isFreewheeling.load(); }

    PeakMeter& meter() noexcept { return publisher.meter; }
    uint64_t blocksPublished() const noexcept { return publisher.blocks.load(); }

    /** The region was cut short under us: its pages read as zeros now, where the process thread
        would otherwise have died of SIGBUS. */
    bool regionShrank() const noexcept;

private:
    /** The endpoint's own mapping, watched by MappingGuard from before the first period until after
        the last. */
    class GuardedMapping
    {
    public:
        explicit GuardedMapping(void* region);
        ~GuardedMapping();
        GuardedMapping(const GuardedMapping&) = delete;
        GuardedMapping& operator=(const GuardedMapping&) = delete;

        bool shrank() const noexcept;

    private:
        void* const mapping;
        const bool watched;
    };

    static int process(jack_nframes_t frames, void* self);
    static int periodChanged(jack_nframes_t frames, void* self);
    static void freewheelChanged(int starting, void* self);

    Client& client;
    const GuardedMapping guarded;
    Publisher publisher;
    jack_port_t* port = nullptr;
    const double serverRate;
    std::atomic<bool> isFreewheeling{false};
    bool activated = false;
};
} // namespace TonquillBus::jack

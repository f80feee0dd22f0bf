#pragma once

// A PipeWire daemon of the test's own and PipeWire's JACK library to reach it, so that the tools
// are tried under PipeWire without ever touching a user's daemon, desktop or session bus.

#include <jack/jack.h>
#include <string>
#include <sys/types.h>

/** Whether a PipeWire daemon accepts connections on the socket at `path`. A socket in the file system
    is reached from any network namespace. */
bool pipeWireListens(const std::string& path);

/** PipeWire's libjack, loaded beside (never instead of) the libjack the system links by default: this
    process's JACK clients reach the test's daemon through it. Only what the tests call is looked up. */
struct PipeWireJack
{
    /** The library, loaded once; nullptr if PipeWire's JACK library is not installed. */
    static const PipeWireJack* load();

    /** Why load() found nothing. */
    static std::string problem();

    /** Makes the programs this process starts from now on use PipeWire's libjack, as pw-jack does. */
    static void useForChildren();

    decltype(&::jack_client_open) clientOpen = nullptr;
    decltype(&::jack_client_close) clientClose = nullptr;
    decltype(&::jack_activate) activate = nullptr;
    decltype(&::jack_deactivate) deactivate = nullptr;
    decltype(&::jack_get_sample_rate) sampleRate = nullptr;
    decltype(&::jack_port_register) portRegister = nullptr;
    decltype(&::jack_port_get_buffer) portBuffer = nullptr;
    decltype(&::jack_port_connected_to) portConnectedTo = nullptr;
    decltype(&::jack_set_process_callback) setProcessCallback = nullptr;
};

/** A pipewire daemon with nothing but a dummy driver, at one rate and a quantum of 256, listening in
    a runtime folder of its own. It becomes the daemon that this process and the programs it starts
    connect to (PIPEWIRE_REMOTE); once stopped, they find no daemon at all. */
class PipeWireDaemon
{
public:
    static constexpr int quantum = 256;

    /** Whether the pipewire program can be found. */
    static bool installed();

    explicit PipeWireDaemon(unsigned rate);
    ~PipeWireDaemon();
    PipeWireDaemon(const PipeWireDaemon&) = delete;
    PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

    void stop();

    bool running() const { return pid > 0; }

    /** What the daemon printed, for the message of a test it failed. */
    std::string log() const;

private:
    std::string folder;
    std::string logPath;
    pid_t pid = -1;
};

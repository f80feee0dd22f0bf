#pragma once

// The JACK client of jack-in and jack-out: opened without ever starting a server, closed however the
// command ends, and told when its server goes away.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <jack/jack.h>
#include <optional>
#include <string>
#include <vector>

namespace TonquillBus::jack
{
/** Set by JACK's shutdown callback: the server went away. */
extern std::atomic<bool> serverGone;

/** A JACK client that is closed however the command ends, and never keeps the process waiting for
    a server that is gone: libjack may wait for one for good in deactivating or closing a client. So
    both run on a helper thread, and when they have not returned within half a second of the
    command's end (or the server is known to be gone), the process ends there, with the command's
    exit code, before anything a callback may still be using is destroyed. */
class Client
{
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /** Ends the process callbacks: after this, nothing the callback was given is touched again. */
    void stop();

    /** Opens the client without ever starting a server; says in a few words why it cannot. */
    std::optional<std::string> open(const std::string& name);

    /** Connects `port` to each of `others` (from it when `output`, to it otherwise); says which one
        it could not. */
    std::optional<std::string> connect(jack_port_t* port, const std::vector<std::string>& others,
                                       bool output);

    double sampleRate() const noexcept { return jack_get_sample_rate(handle); }
    uint32_t periodFrames() const noexcept { return jack_get_buffer_size(handle); }

    /** Notes the code the command is about to return, which the process ends with should closing the
        client get stuck; returns it. Until then that is EXIT_FAILURE. */
    int finishingWith(int code) noexcept
    {
        exitCode = code;
        return code;
    }

    jack_client_t* handle = nullptr;

private:
    using Clock = std::chrono::steady_clock;

    /** Runs `call` on the handle from a helper thread; ends the process if it is not back in time. */
    void callWithinTime(int (*call)(jack_client_t*));
    [[noreturn]] void endProcess() const;

    bool stopped = false;
    int exitCode = EXIT_FAILURE;
    std::optional<Clock::time_point> closingDeadline;
};
} // namespace TonquillBus::jack

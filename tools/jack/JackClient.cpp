#include "tools/jack/JackClient.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace TonquillBus::jack
{
std::atomic<bool> serverGone{false};

namespace
{
void ignoreJackMessage(const char*) {}

void onShutdown(void*)
{
    serverGone.store(true);
}
} // namespace

Client::~Client()
{
    if (handle != nullptr)
    {
        stop();
        callWithinTime(jack_client_close);
    }
}

void Client::stop()
{
    if (handle != nullptr && !stopped)
        callWithinTime(jack_deactivate);
    stopped = true;
}

void Client::callWithinTime(int (*call)(jack_client_t*))
{
    // A server that is gone is not asked anything: a callback may still be running, so what it
    // uses must not be destroyed either.
    if (serverGone.load())
        endProcess();
    // One budget for deactivating and closing together, from the moment the command ends.
    if (!closingDeadline)
        closingDeadline = Clock::now() + std::chrono::milliseconds(500);
    std::promise<void> returned;
    auto back = returned.get_future();
    std::thread helper(
        [&]
        {
            call(handle);
            returned.set_value();
        });
    if (back.wait_until(*closingDeadline) != std::future_status::ready)
        endProcess(); // the helper, and whatever libjack waits for, go with the process
    helper.join();
}

void Client::endProcess() const
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exitCode);
}

std::optional<std::string> Client::open(const std::string& name)
{
    // libjack reports on stderr by itself; this tool says it once, in its own words.
    jack_set_error_function(ignoreJackMessage);
    jack_set_info_function(ignoreJackMessage);
    jack_status_t status{};
    handle = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (handle == nullptr)
    {
        const char* server = std::getenv("JACK_DEFAULT_SERVER");
        return std::string("no JACK server is running") +
               (server != nullptr ? std::string(" under the name '") + server + "'" : "") +
               " (start one, or PipeWire's JACK service): nothing attached";
    }
    jack_on_shutdown(handle, onShutdown, nullptr);
    return std::nullopt;
}

std::optional<std::string> Client::connect(jack_port_t* port, const std::vector<std::string>& others,
                                           bool output)
{
    const char* own = jack_port_name(port);
    for (const auto& other : others)
    {
        const int result =
            output ? jack_connect(handle, own, other.c_str()) : jack_connect(handle, other.c_str(), own);
        if (result != 0 && result != EEXIST)
            return "cannot connect " + std::string(own) + " to '" + other +
                   "': no such port, or not of the right direction";
    }
    return std::nullopt;
}
} // namespace TonquillBus::jack

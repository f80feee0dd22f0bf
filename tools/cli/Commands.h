#pragma once

// The commands of tonquill-bus, as the command line hands them over; each returns the exit code.

#include <optional>
#include <string>
#include <vector>

namespace TonquillBus::cli
{
int runStatus();
int runListen(int bus);
int runRecord(int bus, const std::string& path, std::optional<double> seconds);

struct JackOptions
{
    std::string name;                     // the JACK client's name
    std::vector<std::string> connect;     // ports to connect the client's port to
    std::optional<double> latencySeconds; // jack-out: the distance behind the sender, if set
};
int runJackIn(int bus, const JackOptions& options);
int runJackOut(int bus, const JackOptions& options);
} // namespace TonquillBus::cli

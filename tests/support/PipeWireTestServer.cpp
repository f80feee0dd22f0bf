#include "support/PipeWireTestServer.h"

#include "support/BusToolHarness.h"
#include "support/TestEnvironment.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using BusToolHarness::waitUntil;

namespace
{
// Where Debian's pipewire-jack puts PipeWire's libjack; pw-jack names the folder the same way, and
// the loader fills in $LIB (lib/x86_64-linux-gnu on this machine) for dlopen as for LD_LIBRARY_PATH.
const std::string jackFolder = "/usr/${LIB}/pipewire-0.3/jack";

std::string loadProblem;

template <typename Function>
void lookUp(void* library, const char* name, Function& function, bool& complete)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (function == nullptr)
    {
        loadProblem = std::string("PipeWire's libjack has no ") + name;
        complete = false;
    }
}

const PipeWireJack* loadOnce()
{
    // RTLD_LOCAL: its symbols stay its own, so nothing else in this process binds to them.
    void* library = ::dlopen((jackFolder + "/libjack.so.0").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        loadProblem =
            std::string("PipeWire's JACK library is not installed (Debian: pipewire-jack): ") + ::dlerror();
        return nullptr;
    }
    static PipeWireJack jack;
    bool complete = true;
    lookUp(library, "jack_client_open", jack.clientOpen, complete);
    lookUp(library, "jack_client_close", jack.clientClose, complete);
    lookUp(library, "jack_activate", jack.activate, complete);
    lookUp(library, "jack_deactivate", jack.deactivate, complete);
    lookUp(library, "jack_get_sample_rate", jack.sampleRate, complete);
    lookUp(library, "jack_port_register", jack.portRegister, complete);
    lookUp(library, "jack_port_get_buffer", jack.portBuffer, complete);
    lookUp(library, "jack_port_connected_to", jack.portConnectedTo, complete);
    lookUp(library, "jack_set_process_callback", jack.setProcessCallback, complete);
    return complete ? &jack : nullptr;
}

// The daemon's whole configuration: no hardware, no session manager, no session bus. Its one clock
// is forced: the rate is the only one allowed and the quantum cannot move, whatever a client asks for.
constexpr const char* configurationTemplate = R"(
context.properties = {
    core.daemon = true
    core.name = pipewire-0              # the socket, in the runtime folder
    support.dbus = false
    default.clock.rate = RATE
    default.clock.allowed-rates = [ RATE ]
    default.clock.quantum = QUANTUM
    default.clock.min-quantum = QUANTUM
    default.clock.max-quantum = QUANTUM
}
context.spa-libs = {
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }   # the socket clients connect to
    { name = libpipewire-module-access }            # lets a connecting client in
    { name = libpipewire-module-client-node }       # nodes that live in a client: every JACK client
    { name = libpipewire-module-spa-node-factory }  # makes the driver below
    { name = libpipewire-module-link-factory }      # links that clients make: jack_connect
]
context.objects = [
    # Its timer runs the graph, as a sound card's clock would.
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver priority.driver = 20000 } }
]
)";

std::string configuration(unsigned rate)
{
    std::string text = configurationTemplate;
    const auto fillIn = [&](const std::string& word, const std::string& value)
    {
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
            text.replace(at, word.size(), value);
    };
    fillIn("RATE", std::to_string(rate));
    fillIn("QUANTUM", std::to_string(PipeWireDaemon::quantum));
    return text;
}

} // namespace

bool pipeWireListens(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

//==============================================================================
const PipeWireJack* PipeWireJack::load()
{
    static const PipeWireJack* const jack = loadOnce();
    return jack;
}

std::string PipeWireJack::problem()
{
    return loadProblem;
}

void PipeWireJack::useForChildren()
{
    const char* earlier = std::getenv("LD_LIBRARY_PATH");
    const auto path = jackFolder + (earlier != nullptr ? std::string(":") + earlier : std::string());
    if (earlier == nullptr || std::string(earlier).find(jackFolder) != 0)
        ::setenv("LD_LIBRARY_PATH", path.c_str(), 1);
}

//==============================================================================
bool PipeWireDaemon::installed()
{
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();)
    {
        const auto end = std::min(folders.find(':', start), folders.size());
        if (::access((folders.substr(start, end - start) + "/pipewire").c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

PipeWireDaemon::PipeWireDaemon(unsigned rate)
{
    static int daemons = 0;
    folder = TestEnvironment::makeFolder("pipewire-" + std::to_string(++daemons));
    ::chmod(folder.c_str(), 0700); // as a runtime folder must be
    logPath = folder + "/pipewire.log";
    std::ofstream(folder + "/tonquill-test.conf") << configuration(rate);

    // The folder is the runtime folder of the daemon and of every client; PIPEWIRE_REMOTE names the
    // socket by its full path, so no client can fall back to a user's daemon. Nothing a user set for
    // their own JACK or PipeWire clients applies here.
    const auto socket = folder + "/pipewire-0";
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    ::setenv("PIPEWIRE_RUNTIME_DIR", folder.c_str(), 1);
    ::setenv("PIPEWIRE_REMOTE", socket.c_str(), 1);
    for (const char* name : {"JACK_DEFAULT_SERVER", "PIPEWIRE_QUANTUM", "PIPEWIRE_LATENCY", "PIPEWIRE_RATE"})
        ::unsetenv(name);

    pid = ::fork();
    if (pid == 0)
    {
        const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM); // a test that crashes still stops its daemon
        ::setenv("PIPEWIRE_CONFIG_DIR", folder.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::execlp("pipewire", "pipewire", "-c", "tonquill-test.conf", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool gaveUp = false;
    const bool answered = waitUntil(
        [&]
        {
            gaveUp = ::waitpid(pid, nullptr, WNOHANG) == pid;
            return gaveUp || pipeWireListens(socket);
        });
    if (gaveUp)
        pid = -1;
    else if (!answered)
        stop();
}

PipeWireDaemon::~PipeWireDaemon()
{
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

void PipeWireDaemon::stop()
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string PipeWireDaemon::log() const
{
    return BusToolHarness::slurp(logPath);
}

#include "support/JackTestServer.h"

#include "support/BusToolHarness.h"
#include "support/TestEnvironment.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <jack/jack.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using BusToolHarness::realtimeAllowed;
using BusToolHarness::slurp;
using BusToolHarness::waitUntil;

namespace
{
// jackd enters its name in JACK's server table, which the whole machine shares and which holds eight
// names, and takes it out when it ends cleanly. Stopped while a client is leaving, it writes to that
// client's closed socket and dies of SIGPIPE with its name still entered; enough of those and the
// machine refuses every further server. A server started under a dead one's name takes over its
// entry, and ends cleanly when nobody is attached: that is how these tests tidy up after themselves.
const std::string testServerPrefix = "tonquill-test-";

// What jackd prints when the table has no room for its name.
constexpr const char* tableFull = "Too many servers already active";

/** jackd under `name`, once it answers clients; -1 if it gave up or never answered. */
pid_t startJackd(const std::string& name, const std::string& logPath, bool realtime = false)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM); // a test that crashes still stops its server
        // -S: each cycle waits for every client, so a busy machine delays periods instead of
        // dropping one between the probe and the tool.
        if (realtime)
            ::execlp("jackd", "jackd", "-n", name.c_str(), "-S", "--realtime", "-P", "40", "-d", "dummy",
                     "-r", "48000", "-p", "256", static_cast<char*>(nullptr));
        else
            ::execlp("jackd", "jackd", "-n", name.c_str(), "-S", "--no-realtime", "-d", "dummy", "-r",
                     "48000", "-p", "256", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    bool gaveUp = false;
    const bool answered = waitUntil(
        [&]
        {
            jack_status_t status{};
            const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
            if (auto* client = jack_client_open("probe-ready", options, &status, name.c_str()))
            {
                jack_client_close(client);
                return true;
            }
            gaveUp = ::waitpid(pid, nullptr, WNOHANG) == pid;
            return gaveUp;
        });
    if (gaveUp)
        return -1;
    if (!answered)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

/** Stops jackd; false if it died instead of ending cleanly, leaving its name in the table. A jackd
    started again over the remains of one that was killed may never end on SIGTERM: it is killed once
    the harness's deadline has passed, so that a test's clean-up cannot hang. */
bool endsCleanly(pid_t pid)
{
    ::kill(pid, SIGTERM);
    int status = 0;
    if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }))
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/** The names of test servers in JACK's table whose test process has ended. */
std::vector<std::string> leftoverTestServers()
{
    // Entries read "jack-<uid>:<server name>:".
    const auto table = slurp("/dev/shm/jack-shm-registry");
    const auto tag = "jack-" + std::to_string(::getuid()) + ":" + testServerPrefix;
    std::vector<std::string> names;
    for (auto at = table.find(tag); at != std::string::npos; at = table.find(tag, at + 1))
    {
        const auto nameStart = at + tag.size() - testServerPrefix.size();
        const auto nameEnd = table.find(':', nameStart);
        if (nameEnd == std::string::npos)
            break;
        const auto name = table.substr(nameStart, nameEnd - nameStart);
        const auto testPid = std::atoi(name.c_str() + testServerPrefix.size());
        if (testPid > 0 && ::kill(testPid, 0) != 0 && errno == ESRCH)
            names.push_back(name);
    }
    return names;
}

/** Frees the entries that earlier test runs left in JACK's table, by taking each over and ending it. */
void reclaimLeftovers(const std::string& logPath)
{
    for (const auto& name : leftoverTestServers())
        if (const pid_t pid = startJackd(name, logPath); pid > 0)
            endsCleanly(pid);
}

} // namespace

JackServer::JackServer(Scheduling scheduling)
    : isRealtime(scheduling == Scheduling::realtimeWhereAllowed && realtimeAllowed())
{
    static int servers = 0;
    name = testServerPrefix + std::to_string(::getpid()) + "-" + std::to_string(++servers);
    ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    logPath = TestEnvironment::makeFolder("jackd") + "/" + name + ".log";
    pid = startJackd(name, logPath, isRealtime);
    if (pid < 0 && log().find(tableFull) != std::string::npos)
    {
        reclaimLeftovers(logPath);
        pid = startJackd(name, logPath, isRealtime);
    }
}

JackServer::~JackServer()
{
    stop();
    // Clients cut off by a server that went away leave their semaphores behind.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
        if (entry.path().filename().string().find("_" + name + "_") != std::string::npos)
            std::filesystem::remove(entry.path(), error);
}

void JackServer::stop()
{
    for (int attempt = 1; pid > 0; ++attempt)
    {
        const bool clean = endsCleanly(pid);
        // Started again, it takes over the entry the dead server left.
        pid = clean || privateShm || attempt == 3 ? -1 : startJackd(name, logPath);
    }
}

std::string JackServer::log() const
{
    auto text = BusToolHarness::slurp(logPath);
    if (text.find(tableFull) != std::string::npos)
        text += "(JACK's server table, /dev/shm/jack-shm-registry, is full. Names of servers that "
                "died stay in it until a server under the same name starts, or, while no JACK "
                "server runs on the machine, until that file is removed.)\n";
    return text;
}

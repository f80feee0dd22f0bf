#include "TwoMachines.h"

#include "support/BusToolHarness.h"
#include "support/TestEnvironment.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using BusToolHarness::slurp;
using BusToolHarness::waitUntil;

namespace
{
/** In the keeper: the machine's own namespaces and /dev/shm; an empty text, or what failed. */
std::string makeNamespaces()
{
    const auto failed = [](const char* step) { return std::string(step) + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return failed("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    // Without this, the tmpfs would be mounted on this machine's /dev/shm too.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making its mounts private");
    if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return failed("mounting a tmpfs on /dev/shm");
    return {};
}

/** Ends the child with its parent, even if the parent is killed; false if the parent is gone already. */
bool diesWithParent(pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return ::getppid() == parent;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}
} // namespace

Machine::Machine(const std::string& machineName)
    : name(machineName), folder(TestEnvironment::makeFolder("machine-" + machineName))
{
    int report[2];
    if (::pipe(report) != 0)
    {
        failure = "no pipe";
        return;
    }
    const pid_t parent = ::getpid();
    keeper = ::fork();
    if (keeper == 0)
    {
        ::close(report[0]);
        if (!diesWithParent(parent))
            ::_exit(0);
        const auto problem = makeNamespaces();
        [[maybe_unused]] const auto written = ::write(report[1], problem.data(), problem.size());
        ::close(report[1]);
        if (!problem.empty())
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    char text[256];
    for (ssize_t got; (got = ::read(report[0], text, sizeof text)) > 0;)
        failure.append(text, static_cast<std::size_t>(got));
    ::close(report[0]);
    if (keeper < 0)
        failure = "cannot fork";
    if (!failure.empty())
        return;
    const auto spaces = "/proc/" + std::to_string(keeper) + "/ns/";
    networkNamespace = ::open((spaces + "net").c_str(), O_RDONLY | O_CLOEXEC);
    mountNamespace = ::open((spaces + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (networkNamespace < 0 || mountNamespace < 0)
        failure = "cannot open " + spaces + ": " + std::strerror(errno);
}

Machine::~Machine()
{
    // Once the keeper and every process that entered are gone, so are the namespaces, the tmpfs with
    // whatever buses and JACK servers it held, and the network device on this side of the pair.
    if (networkNamespace >= 0)
        ::close(networkNamespace);
    if (mountNamespace >= 0)
        ::close(mountNamespace);
    if (keeper > 0)
    {
        ::kill(keeper, SIGKILL);
        ::waitpid(keeper, nullptr, 0);
    }
}

std::string Machine::pathInside(const std::string& path) const
{
    return "/proc/" + std::to_string(keeper) + "/root" + path;
}

bool Machine::enter() const
{
    if (::setns(networkNamespace, CLONE_NEWNET) != 0 || ::setns(mountNamespace, CLONE_NEWNS) != 0)
        return false;
    ::setenv("TMPDIR", folder.c_str(), 1);
    ::unsetenv("JACK_DEFAULT_SERVER");
    ::setenv("JACK_NO_START_SERVER", "1", 1); // jack_lsp and friends never start a server of their own
    return true;
}

//==============================================================================
MachineProcess::MachineProcess(const Machine* machine, const std::vector<std::string>& args)
    : command(joined(args))
{
    static int runs = 0;
    const auto program = args.front().substr(args.front().find_last_of('/') + 1);
    logPath = (machine != nullptr ? machine->folder : TestEnvironment::folder()) + "/" +
              std::to_string(++runs) + "-" + program + ".log";
    std::vector<std::string> words = args;
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0)
    {
        if (!diesWithParent(parent))
            ::_exit(126);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (machine != nullptr && !machine->enter())
        {
            std::perror("cannot enter the machine");
            ::_exit(126);
        }
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::perror(argv[0]);
        ::_exit(127);
    }
}

MachineProcess::~MachineProcess()
{
    // Only a machine's own programs are left to kill, and whatever they leave in its /dev/shm goes
    // with it: a hard stop is tidy here.
    if (pid > 0)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

int MachineProcess::finish()
{
    const int code = BusToolHarness::waitForExit(pid);
    pid = -1;
    return code;
}

bool MachineProcess::running()
{
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid)
        pid = -1;
    return pid > 0;
}

std::string MachineProcess::log() const
{
    return "$ " + command + "\n" + slurp(logPath);
}

CommandResult runOn(const Machine* machine, const std::vector<std::string>& args)
{
    MachineProcess process(machine, args);
    CommandResult result;
    result.exitCode = process.finish();
    result.output = process.log();
    return result;
}

bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

//==============================================================================
TwoMachines::TwoMachines()
{
    for (const Machine* machine : {&a, &b})
        if (!machine->problem().empty())
        {
            problem = "machine " + machine->name + ": " + machine->problem();
            return;
        }
    if (!onPath("ip"))
    {
        problem = "the ip command (iproute2) is not installed";
        return;
    }
    // Both ends are made on the machines themselves (B's named by its keeper's process), so the pair
    // never shows on this machine's own network; the process id keeps the names apart from another
    // run's while the pair is being made.
    const auto tag = std::to_string(::getpid());
    const auto endA = "tqa" + tag, endB = "tqb" + tag;
    const struct
    {
        const Machine* machine;
        std::vector<std::string> args;
    } steps[] = {
        {&a,
         {"ip", "link", "add", "name", endA, "type", "veth", "peer", "name", endB, "netns",
          std::to_string(b.holder())}},
        {&a, {"ip", "address", "add", std::string(addressA) + "/24", "dev", endA}},
        {&b, {"ip", "address", "add", std::string(addressB) + "/24", "dev", endB}},
        {&a, {"ip", "link", "set", endA, "up"}},
        {&b, {"ip", "link", "set", endB, "up"}},
        {&a, {"ip", "link", "set", "lo", "up"}},
        {&b, {"ip", "link", "set", "lo", "up"}},
    };
    for (const auto& step : steps)
        if (const auto result = runOn(step.machine, step.args); result.exitCode != 0)
        {
            problem = "on machine " + step.machine->name + ":\n" + result.output;
            return;
        }
}

bool hasPort(const Machine& machine, const std::string& port)
{
    const auto listed = runOn(&machine, {"jack_lsp"});
    return listed.exitCode == 0 && listed.output.find("\n" + port + "\n") != std::string::npos;
}

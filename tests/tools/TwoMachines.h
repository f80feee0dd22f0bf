#pragma once

// Two machines on this one, for tests that carry a bus over a network: each machine is a network
// namespace and a mount namespace of its own with a private /dev/shm, so it has its own voice buses
// and its own JACK servers, and the two are joined by a veth pair with documentation addresses.
// Nothing of it shows outside the namespaces (both ends of the pair are made inside them), and all of
// it goes when the last process in a machine ends: every process here dies with the test.

#include <string>
#include <sys/types.h>
#include <vector>

/** A network namespace and a mount namespace with a tmpfs on /dev/shm, held by a child that waits. */
class Machine
{
public:
    explicit Machine(const std::string& name);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    /** Empty once the machine stands; otherwise why it could not be made. */
    const std::string& problem() const { return failure; }

    /** A path inside the machine (its /dev/shm, say) as this process reaches it. */
    std::string pathInside(const std::string& path) const;

    /** Moves the calling process, a child just forked, onto the machine: its network, its mounts, its
        TMPDIR, and no JACK server but the machine's own default one. False if it cannot. */
    bool enter() const;

    /** The process that holds the namespaces: `ip ... netns PID` names the machine's network by it. */
    pid_t holder() const { return keeper; }

    const std::string name;
    const std::string folder; // its TMPDIR and its programs' logs, in the run's folder

private:
    pid_t keeper = -1;
    int networkNamespace = -1;
    int mountNamespace = -1;
    std::string failure;
};

/** A program running on a machine (or, without one, on this machine), its output going to a log. It is
    killed when destroyed, and with the test. */
class MachineProcess
{
public:
    MachineProcess(const Machine* machine, const std::vector<std::string>& args);
    ~MachineProcess();
    MachineProcess(const MachineProcess&) = delete;
    MachineProcess& operator=(const MachineProcess&) = delete;

    /** Waits for the program to end: its exit code, or -1 if a signal ended it or it never ended. */
    int finish();

    bool running();
    std::string log() const;
    /** The file its output goes to, for reading it as it grows. */
    const std::string& logFile() const { return logPath; }
    const std::string command;

private:
    pid_t pid = -1;
    std::string logPath;
};

struct CommandResult
{
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

/** Runs a short command on a machine (this one without) to its end. */
CommandResult runOn(const Machine* machine, const std::vector<std::string>& args);

/** Whether a program of that name is on PATH. */
bool onPath(const std::string& program);

/** Whether jack_lsp on the machine lists the port. */
bool hasPort(const Machine& machine, const std::string& port);

/** Machine A at 192.0.2.1/24 and machine B at 192.0.2.2/24, on the two ends of one veth pair. */
class TwoMachines
{
public:
    TwoMachines();

    /** Empty once both machines stand, joined and addressed; otherwise why not. */
    std::string problem;

    Machine a{"A"};
    Machine b{"B"};
    static constexpr const char* addressA = "192.0.2.1";
    static constexpr const char* addressB = "192.0.2.2";
};

#pragma once

// What a test needs to prove that code never allocates or enters the kernel. Link
// tests/support/RealtimeChecks.cpp into the test program: it replaces the program's malloc family
// with one that counts (so never into a sanitized build, whose runtime replaces it too).

#include <atomic>
#include <cstddef>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace RealtimeChecks
{
/** While `counting` is true on a thread, every heap call that thread makes adds one to `heapCalls`.
    Only the testing thread counts: JUCE's own threads may allocate meanwhile. */
extern thread_local bool counting;
extern std::atomic<long> heapCalls;

/** The exit status of a child that could not install its seccomp filter. */
constexpr int noSeccomp = 77;

/** Runs `work` in a child in which the only system call allowed is the final exit; any other one
    makes the kernel kill the child with SIGSYS. Returns the child's wait status. */
template <typename Work>
int runWithoutSystemCalls(Work&& work)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        sock_filter rules[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
            ::_exit(noSeccomp);
        work();
        ::syscall(__NR_exit_group, 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}
} // namespace RealtimeChecks

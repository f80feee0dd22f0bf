#include "voicebus/AsymmetricFence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace VoiceBus::AsymmetricFence
{
namespace
{
long membarrier(int command)
{
    return ::syscall(__NR_membarrier, command, 0u, 0);
}

bool registerProcessWide()
{
    const long supported = membarrier(MEMBARRIER_CMD_QUERY);
    return supported > 0 && (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}
} // namespace

const bool Detail::processWide = registerProcessWide();

void heavy() noexcept
{
    // The barrier also orders this thread's own accesses; a failed call leaves a full fence here,
    // which is enough only if the cheap side fences too, so it is never expected to fail once
    // registered.
    if (!Detail::processWide || membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0)
        std::atomic_thread_fence(std::memory_order_seq_cst);
}
} // namespace VoiceBus::AsymmetricFence

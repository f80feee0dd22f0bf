#pragma once

// Store-then-load ordering between two threads where one of them must stay cheap: the audio thread
// runs it once per block and may neither wait nor make a system call, the message thread runs it only
// when it re-maps a region. The cheap side orders its store before its load for the compiler alone;
// the heavy side makes every running thread of the process pass a full memory barrier
// (membarrier(2), private expedited), which puts that order into the hardware for both. Where the
// kernel offers no such barrier, the cheap side falls back to a full fence of its own.

#include <atomic>

namespace VoiceBus::AsymmetricFence
{
namespace Detail
{
/** Whether heavy() uses membarrier: decided when the code is loaded, and never changes. */
extern const bool processWide;
} // namespace Detail

/** The cheap side: between a store and a load that must not be reordered. */
inline void light() noexcept
{
    if (Detail::processWide)
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

/** The heavy side: between a store and a load that must not be reordered, on a thread that may make
    system calls. */
void heavy() noexcept;
} // namespace VoiceBus::AsymmetricFence

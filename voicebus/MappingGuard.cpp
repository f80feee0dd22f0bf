#include "voicebus/MappingGuard.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <sys/mman.h>

namespace VoiceBus::MappingGuard
{
namespace
{
// Lock-free slots, as the signal handler reads them: a slot is free while its start is 0.
struct Slot
{
    std::atomic<uintptr_t> start{0};
    std::atomic<std::size_t> size{0};
    std::atomic<bool> shrank{false};
};

std::array<Slot, capacity> slots;

Slot* find(uintptr_t address) noexcept
{
    for (auto& slot : slots)
    {
        const uintptr_t start = slot.start.load(std::memory_order_acquire);
        if (start != 0 && address >= start && address - start < slot.size.load(std::memory_order_relaxed))
            return &slot;
    }
    return nullptr;
}

void onBusError(int signal, siginfo_t* info, void*)
{
    Slot* slot = find(reinterpret_cast<uintptr_t>(info->si_addr));
    const auto start = slot != nullptr ? slot->start.load(std::memory_order_relaxed) : 0;
    if (slot == nullptr ||
        ::mmap(reinterpret_cast<void*>(start), slot->size.load(std::memory_order_relaxed),
               PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
    {
        // Not ours: the fault is returned to, and ends the process as it would have without us.
        ::signal(signal, SIG_DFL);
        return;
    }
    slot->shrank.store(true, std::memory_order_release);
}
} // namespace

void install()
{
    struct sigaction action
    {
    };
    action.sa_sigaction = onBusError;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    ::sigaction(SIGBUS, &action, nullptr);
}

bool watch(void* mapping, std::size_t size) noexcept
{
    for (auto& slot : slots)
        if (slot.start.load(std::memory_order_relaxed) == 0)
        {
            // The size and flag are in place before the handler can find the slot by its start.
            slot.size.store(size, std::memory_order_relaxed);
            slot.shrank.store(false, std::memory_order_relaxed);
            slot.start.store(reinterpret_cast<uintptr_t>(mapping), std::memory_order_release);
            return true;
        }
    return false;
}

void forget(const void* mapping) noexcept
{
    for (auto& slot : slots)
        if (slot.start.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(mapping))
            slot.start.store(0, std::memory_order_release);
}

bool shrank(const void* mapping) noexcept
{
    Slot* slot = find(reinterpret_cast<uintptr_t>(mapping));
    return slot != nullptr && slot->shrank.load(std::memory_order_acquire);
}
} // namespace VoiceBus::MappingGuard

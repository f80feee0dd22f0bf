// The program's malloc family, counting the calls of a thread while it asks to (RealtimeChecks.h).

#include "support/RealtimeChecks.h"

#include <cstddef>
#include <malloc.h>

// glibc's own allocator entry points: the replacements below call these, since calling malloc or
// free from inside them would call themselves.
extern "C"
{
    void* __libc_malloc(size_t);
    void* __libc_calloc(size_t, size_t);
    void* __libc_realloc(void*, size_t);
    void* __libc_memalign(size_t, size_t);
    void __libc_free(void*);
}

namespace RealtimeChecks
{
// It is thread_local, so only a thread that sets it adds to the count; other threads allocating at
// the same time never do.
thread_local bool counting = false;
std::atomic<long> heapCalls{0};
} // namespace RealtimeChecks

namespace
{

// A relaxed add is enough here, because tests read only the total and not any ordering with other
// memory.
void noteHeapCall()
{
    if (RealtimeChecks::counting)
        RealtimeChecks::heapCalls.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C"
{
    void* malloc(size_t size)
    {
        noteHeapCall();
        return __libc_malloc(size);
    }

    void* calloc(size_t count, size_t size)
    {
        noteHeapCall();
        return __libc_calloc(count, size);
    }

    void* realloc(void* pointer, size_t size)
    {
        noteHeapCall();
        return __libc_realloc(pointer, size);
    }

    void* aligned_alloc(size_t alignment, size_t size)
    {
        noteHeapCall();
        // aligned_alloc and memalign both go to glibc's memalign, so every aligned request is
        // counted exactly once.
        return __libc_memalign(alignment, size);
    }

    void* memalign(size_t alignment, size_t size)
    {
        noteHeapCall();
        return __libc_memalign(alignment, size);
    }

    int posix_memalign(void** result, size_t alignment, size_t size)
    {
        noteHeapCall();
        *result = __libc_memalign(alignment, size);
        return *result != nullptr ? 0 : 12;
    }

    void free(void* pointer)
    {
        if (pointer != nullptr) // empty JUCE containers free nullptr when they go
            noteHeapCall();
        __libc_free(pointer);
    }
}

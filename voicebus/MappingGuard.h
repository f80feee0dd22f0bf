#pragma once

// A reader's mapping of a region survives the region's file being cut short under it. Any program of
// the same user can truncate a region while we read it (or record onto it by mistake); touching a
// page past the new end then raises SIGBUS, which would kill the reader. Once install() has run, such
// a fault inside a watched mapping replaces the whole mapping with zero-filled private memory, so the
// reader carries on and finds the layout's tag gone, and shrank() tells it why.

#include <cstddef>

namespace VoiceBus::MappingGuard
{
/** Installs the SIGBUS handler for this process. Only programs that own their signals call it (the
    command-line tool), never a plug-in inside a host. */
void install();

/** How many mappings can be watched at a time. */
constexpr std::size_t capacity = 16;

/** Puts a mapping of `size` bytes under watch; false when `capacity` mappings are watched already,
    and the caller must then not read it (a fault would end the process). Safe to call whether or not
    install() ran. watch and forget come from one thread at a time (the thread that maps and unmaps). */
[[nodiscard]] bool watch(void* mapping, std::size_t size) noexcept;

/** Takes the mapping off the watch list before it is unmapped. */
void forget(const void* mapping) noexcept;

/** True once a fault replaced the watched mapping. */
bool shrank(const void* mapping) noexcept;
} // namespace VoiceBus::MappingGuard

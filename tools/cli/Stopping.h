#pragma once

// Ctrl-C and its kin: how a running command learns that it is to end, and the pause between its
// rounds that such a signal cuts short.

#include <csignal>

namespace TonquillBus::cli
{
/** Set by Ctrl-C (and SIGTERM, SIGHUP) once installStopHandlers has run. */
extern volatile std::sig_atomic_t stopRequested;
void installStopHandlers();

/** Sleeps; a stop signal ends it at once. */
void sleepMs(long ms);
} // namespace TonquillBus::cli

/*
 * Alternates looks a millisecond apart for watchSeconds with a sleepSeconds pause, keeping its own
 * pace from the first call.
 */
#include "tools/clock/LookSchedule.h"

namespace BusTool
{
LookSchedule::Next LookSchedule::after(double now) noexcept
{
    if (!started)
    {
        started = true;
        watchUntil = now + watchSeconds;
    }
    if (now < watchUntil)
        return {closeLookSeconds, Look::again};
    // The next window opens once the sleep ends: now 0.04 means watching until 0.20.
    watchUntil = now + sleepSeconds + watchSeconds;
    return {sleepSeconds, Look::afterSleep};
}
} // namespace BusTool

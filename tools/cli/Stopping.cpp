#include "tools/cli/Stopping.h"

#include <ctime>
#include <initializer_list>

namespace TonquillBus::cli
{
volatile std::sig_atomic_t stopRequested = 0;

namespace
{
void requestStop(int)
{
    stopRequested = 1;
}
} // namespace

void installStopHandlers()
{
    struct sigaction action
    {
    };
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a pending sleep ends at once
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    // A file size limit must not kill us before the recording is finished: the write fails instead,
    // and the file is completed. (SIGPIPE is ignored from the start: prepareStandardStreams.)
    ::signal(SIGXFSZ, SIG_IGN);
}

void sleepMs(long ms)
{
    const timespec duration{static_cast<time_t>(ms / 1000), (ms % 1000) * 1000000L};
    ::nanosleep(&duration, nullptr);
}
} // namespace TonquillBus::cli

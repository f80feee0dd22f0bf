#include "tools/cli/Output.h"

#include "tools/cli/ExitCodes.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace TonquillBus::cli
{
namespace
{
bool standardOutputGone = false; // once known, for good: a reader that left never comes back
} // namespace

void prepareStandardStreams()
{
    ::signal(SIGPIPE, SIG_IGN);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            ::open("/dev/null", O_RDWR); // the lowest free descriptor: this one
}

bool outputClosed()
{
    // A pipe or socket whose reader has gone reports an error or a hang-up to poll(); a terminal,
    // a file or /dev/null never does.
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (!standardOutputGone && ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0)
        standardOutputGone = true;
    return standardOutputGone;
}

bool showStatusLine(const std::string& text, bool interactive, std::FILE* stream)
{
    errno = 0;
    const bool written = std::fprintf(stream, interactive ? "\r%s\x1b[K" : "%s\n", text.c_str()) >= 0 &&
                         std::fflush(stream) == 0;
    if (!written && errno == EPIPE && stream == stdout)
        standardOutputGone = true;
    return !outputClosed();
}

int fail(int code, const std::string& message)
{
    std::fprintf(stderr, "tonquill-bus: %s\n", message.c_str());
    return code;
}

int usageError(const std::string& message)
{
    return fail(badUsage, message + " (see tonquill-bus --help)");
}
} // namespace TonquillBus::cli

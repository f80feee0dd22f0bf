/*
 * Builds the live line for a stream and ends its last showing.
 */
#include "tools/cli/LiveLine.h"

#include <unistd.h>

namespace TonquillBus::cli
{
LiveLine::LiveLine(std::FILE* stream)
    : to(stream), interactive(::isatty(::fileno(stream)) != 0),
      period(interactive ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000))
{
}

void LiveLine::finish(const std::string& text)
{
    // A terminal line is redrawn in place, so a newline keeps it.
    if (show(text) && interactive)
    {
        std::fputs("\n", to);
        std::fflush(to);
    }
}
} // namespace TonquillBus::cli

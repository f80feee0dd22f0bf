#pragma once

// The live status line of listen, record, jack-in and jack-out, and the loop that keeps it: one line
// rewritten in place on a terminal every 100 ms, elsewhere (a pipe, a file) a line a second.

#include "tools/cli/ExitCodes.h"
#include "tools/cli/Output.h"
#include "tools/cli/Stopping.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace TonquillBus::cli
{
class LiveLine
{
public:
    /** How a command's rounds ended: with its exit code, or quietly (with success) because the reader
        of standard output went away. */
    struct Ending
    {
        int code = success;
        bool outputGone = false;
    };

    explicit LiveLine(std::FILE* stream);

    /** Runs `round` every 10 ms until Ctrl-C, the close of standard output or a round that returns
        an ending, and shows `text()` as often as the line is due; then shows it a last time, unless
        standard output is gone. */
    template <typename Round, typename Text>
    Ending run(Round&& round, Text&& text)
    {
        auto nextLine = Clock::now() + period;
        Ending ending;
        while (stopRequested == 0)
        {
            if (outputClosed())
            {
                ending.outputGone = true;
                break;
            }
            if (const std::optional<Ending> ended = round())
            {
                ending = *ended;
                break;
            }
            if (Clock::now() >= nextLine)
            {
                if (!show(text()))
                {
                    ending.outputGone = true;
                    break;
                }
                nextLine = Clock::now() + period;
            }
            sleepMs(10);
        }
        if (!ending.outputGone)
            finish(text());
        return ending;
    }

private:
    using Clock = std::chrono::steady_clock;

    bool show(const std::string& text) { return showStatusLine(text, interactive, to); }
    void finish(const std::string& text);

    std::FILE* const to;
    const bool interactive;
    const Clock::duration period;
};
} // namespace TonquillBus::cli

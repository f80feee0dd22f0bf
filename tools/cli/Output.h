#pragma once

// The tool's standard streams: prepared before anything else, watched for a reader that went away,
// and the one way a failure is told.

#include <cstdio>
#include <string>

namespace TonquillBus::cli
{
/** Comes first in main: a closed standard output becomes a failed write (EPIPE) instead of killing the
    tool, and descriptors 0 to 2 that were not open lead to /dev/null, so that no file the tool opens
    (a recording) ever takes their place and receives its messages. */
void prepareStandardStreams();

/** True once standard output leads nowhere: its reader has gone (`| head`), seen without writing, so
    that a loop ends at once rather than at its next line. Every command then ends quietly, with
    success. */
bool outputClosed();

/** Shows a status line on `stream` and flushes it: rewritten in place on a terminal
    ("\r...\x1b[K"), a line of its own elsewhere. False once standard output is closed (also when
    this write found it so): the caller ends, quietly. */
bool showStatusLine(const std::string& text, bool interactive, std::FILE* stream = stdout);

/** Prints "tonquill-bus: " and the message to stderr; returns `code`. */
int fail(int code, const std::string& message);
int usageError(const std::string& message);
} // namespace TonquillBus::cli

// Xlib on its own, away from JUCE's headers, whose names it would clash with.

#include <X11/Xlib.h>

namespace
{
int ignoreError(Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

// A window under an Xvfb without a window manager draws X errors that only a JUCE application's own
// handler would swallow; without one, Xlib's default handler ends the program.
void tolerateXErrors()
{
    XSetErrorHandler(ignoreError);
}

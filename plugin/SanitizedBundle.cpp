// Built into the bundles of the AddressSanitizer build only. Such a bundle names the sanitizer's
// runtime library among its dependencies, so a host that was not built with the sanitizer loads the
// runtime together with the plug-in. The runtime refuses to start that late unless told it may; it
// asks this function for its defaults. (A host started with the runtime preloaded has set it up before
// the plug-in arrives and never asks.)

#include <sanitizer/asan_interface.h>

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "verify_asan_link_order=0";
}

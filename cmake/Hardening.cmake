# Debian's hardening flags, for everything the project builds: JUCE's sources compiled into the plug-in,
# both bundles, tonquill-bus, and the tests and benchmarks, which so run the code as the package ships
# it. They are what `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` gives on Debian 12
# (amd64) without -g, -O2 and -ffile-prefix-map, which are the build type's business, and without
# -Wdate-time, which would warn about juce_core's __DATE__ and __TIME__. -fstack-clash-protection
# and -fcf-protection come on top: dpkg-buildflags adds them too from dpkg 1.22 (Debian 13) on.
# Written out rather than asked of dpkg-buildflags when configuring, so that what is built does not
# depend on the machine's dpkg, its /etc/dpkg/buildflags.conf or DEB_* variables in the environment.
#
# Never with a sanitizer (the fuzzers run with AddressSanitizer): the sanitizers intercept the C
# library's functions themselves, which _FORTIFY_SOURCE would replace by their checking versions.

include(CMakeDependentOption)
cmake_dependent_option(TONQUILL_HARDENING "Build with Debian's hardening flags (never with a sanitizer)"
    ON "NOT TONQUILL_SANITIZE;NOT TONQUILL_BUILD_FUZZERS" OFF)

if(TONQUILL_HARDENING)
    # Checking versions of memcpy, snprintf, read and the like where the compiler knows the buffer's
    # size. They need an optimizing build (glibc warns without one), so not in Debug.
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    add_compile_options(
        -fstack-protector-strong          # a canary in every function with a local array or address taken
        -fstack-clash-protection          # large stack frames touched page by page as they grow
        -fcf-protection                   # indirect branches land only on endbr64 (x86 CET)
        -Wformat -Werror=format-security) # a printf-like call with a variable format and no arguments
    # Every symbol bound at load, after which the whole relocated part (GOT included) is read-only.
    add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

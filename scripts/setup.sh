#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on a fresh Debian machine:
# the Debian packages and the embedded font. Safe to run again; quiet when all is there.
#   scripts/setup.sh              everything
#   scripts/setup.sh PACKAGE...   only these Debian packages (scripts/format.sh: clang-format-14)
# Installing needs root. When another apt or dpkg is running (an unattended upgrade), it waits for it
# to finish, up to ten minutes, instead of failing at once.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    juce-modules-source   # JUCE 7 modules, CMake package, juceaide, the -dev libraries they use
    cmake ninja-build ccache pkg-config
    g++ clang-14 libclang-rt-14-dev   # compilers; sanitizer and libFuzzer runtimes
    clang-format-14      # scripts/format.sh
    libgtest-dev libbenchmark-dev
    libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev
    libxext-dev libasound2-dev
    libjack-jackd2-dev libzita-resampler-dev   # tonquill-bus jack-in / jack-out
    jackd2               # the tests start their own dummy JACK server
    pipewire pipewire-jack   # a test runs jack-in / jack-out on a PipeWire daemon of its own
    iproute2             # ip: the network test joins its two namespace machines with a veth pair
    zita-njbridge        # zita-j2n / zita-n2j: a bus between machines on clocks of their own (two_clocks)
    xvfb xauth           # a display for window tests
    lilv-utils           # lv2info and lv2apply, which check the LV2 bundle
    lv2-dev sordi        # lv2_validate, LV2's checker of a bundle's description (scripts/validate.sh)
    jalv                 # a real LV2 host, run by the tests on their own JACK server
    ardour               # Ardour 7, a DAW: tests/host/ArdourTest.cpp drives it headless (ardour7-lua)
    dpkg-dev lintian file   # building and checking the Debian package (dpkg-shlibdeps, lintian)
    # what the prebuilt validators in ../shared/tools need at run time (scripts/validate.sh)
    libasound2 libfreetype6 libflac12 libvorbis0a libvorbisenc2 libvorbisfile3 libogg0 libpng16-16
    libjpeg62-turbo libbrotli1 zlib1g
)

only=("$@")
((${#only[@]})) && packages=("${only[@]}")

missing=()
((${#only[@]})) || command -v npm >/dev/null || missing+=(npm)   # fetches the font package
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    wait=(-o DPkg::Lock::Timeout=600)   # the dpkg and apt list locks both honour it
    apt-get "${wait[@]}" update -qq
    apt-get "${wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

((${#only[@]})) || scripts/fetch-font.sh

#!/usr/bin/env bash
# Checks the LV2 bundle's description with LV2's own checker, lv2_validate (Debian's lv2-dev, on
# sord_validate from sordi): 0 errors. Then runs the VST3 community's two validators on the built
# VST3 bundle:
#   Steinberg's vst3-validator in extensive mode: exit code 0 and "Result: ... 0 tests failed";
#   pluginval at strictness 10 under Xvfb: exit code 0 and "SUCCESS".
#
#   scripts/validate.sh [BUNDLE]     (the VST3 bundle; the LV2 bundle beside it is checked)
#
# The validators come prebuilt from ../shared/tools (or TONQUILL_VALIDATORS); without them this
# script says that it skipped them and passes. The plug-in under test runs with a throw-away HOME
# (no real settings file) and a private /dev/shm (no real voice bus), which needs a mount namespace:
# root, or unprivileged user namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."

tools="${TONQUILL_VALIDATORS:-../shared/tools}"
bundle="${1:-build/TonquillFX_artefacts/Release/VST3/Tonquill FX.vst3}"

if [[ -z ${TONQUILL_VALIDATE_ISOLATED:-} ]]; then
    lv2Bundle="$(dirname "$bundle")/../LV2/Tonquill FX.lv2"
    if [[ ! -d $lv2Bundle ]]; then
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build build --target TonquillFX_LV2
    fi
    # lv2_validate splits its arguments at spaces: it gets copies in a plain folder.
    turtle=$(mktemp -d)
    cp "$lv2Bundle"/*.ttl "$turtle"/
    report=$(lv2_validate "$turtle"/*.ttl 2>&1) || true
    rm -rf "$turtle"
    if ! grep -q '^Found 0 errors' <<<"$report"; then
        echo "$report"
        echo "validate: lv2_validate FAILED on $lv2Bundle"
        exit 1
    fi
    echo "validate: lv2_validate: $(grep '^Found' <<<"$report")"
fi

if [[ ! -x $tools/vst3-validator || ! -x $tools/pluginval ]]; then
    echo "validate: no validators in $tools: skipped"
    exit 0
fi

if [[ -z ${TONQUILL_VALIDATE_ISOLATED:-} ]]; then
    if [[ ! -d $bundle ]]; then
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build build --target TonquillFX_VST3
    fi
    namespace=(unshare --mount)
    ((EUID == 0)) || namespace=(unshare --user --map-root-user --mount)
    TONQUILL_VALIDATE_ISOLATED=1 exec "${namespace[@]}" "$0" "$bundle"
fi

# Inside the private mount namespace from here on.
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
home=$(mktemp -d)
logs=$(mktemp -d)
trap 'rm -rf "$home" "$logs"' EXIT
failed=0

# A bundle built with AddressSanitizer (scripts/configure-asan.sh) brings the sanitizer runtime along,
# which then starts only when the bundle is loaded. Preloaded into the validators, it starts first and
# checks the C library's calls as well. They stop at the first memory error or undefined behaviour
# and leave leak checking to the test suite, because LeakSanitizer cannot name the owner of memory
# allocated by libraries that are unloaded before the host exits, as hosts unload plug-ins.
sanitized=()
library=("$bundle"/Contents/x86_64-linux/*.so)
# grep -c, not -q: it reads all of nm's output, so nm never dies of a closed pipe (pipefail).
if nm -D --undefined-only "${library[0]}" | grep -c ' __asan_init$' >/dev/null; then
    sanitized=(env "LD_PRELOAD=$(clang-14 -print-file-name=libclang_rt.asan-x86_64.so)"
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
    echo "validate: the bundle is built with AddressSanitizer; its runtime is preloaded"
fi

# The sanitizers' reports, when a validator was stopped by one.
sanitizerReport() { grep -A 30 -E 'ERROR: AddressSanitizer|runtime error:' "$1" | head -n 40 || true; }

echo "validate: Steinberg's vst3-validator -e on $bundle"
if HOME="$home" "${sanitized[@]}" "$tools/vst3-validator" -e "$bundle" >"$logs/vst3-validator.log" 2>&1 &&
    grep -Eq '^Result: [0-9]+ tests passed, 0 tests failed' "$logs/vst3-validator.log"; then
    grep '^Result:' "$logs/vst3-validator.log"
else
    grep -E '\[(Failed|Error)\]|^Result:' "$logs/vst3-validator.log" | tail -n 40 || tail -n 40 "$logs/vst3-validator.log"
    sanitizerReport "$logs/vst3-validator.log"
    echo "validate: vst3-validator FAILED"
    failed=1
fi

echo "validate: pluginval --strictness-level 10 on $bundle"
if HOME="$home" xvfb-run -a "${sanitized[@]}" "$tools/pluginval" --strictness-level 10 --validate "$bundle" \
    >"$logs/pluginval.log" 2>&1 && grep -q '^SUCCESS' "$logs/pluginval.log"; then
    echo "pluginval: SUCCESS"
else
    tail -n 40 "$logs/pluginval.log"
    sanitizerReport "$logs/pluginval.log"
    echo "validate: pluginval FAILED"
    failed=1
fi

((failed == 0)) && echo "validate: both validators passed"
exit "$failed"

#!/usr/bin/env bash
# Builds and runs every test: the Release suite (window tests under Xvfb), the same suite under
# AddressSanitizer with UndefinedBehaviorSanitizer, each libFuzzer target for a short bounded time,
# then the concurrency tests under ThreadSanitizer. The project's own code builds with -Werror. build/
# is configured as scripts/run.sh configures it, so what run.sh built is not built again. A failing
# stage ends the script with its exit code, naming the stage and the ones not run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

# Each stage chains its steps with &&: called from an `||`, a function runs on past a failing command
# even under set -e.
release() {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
        cmake --build build &&
        ctest --test-dir build --output-on-failure -j "$jobs"
}

sanitized() {
    scripts/configure-asan.sh build-asan &&
        cmake --build build-asan &&
        ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp" \
        ctest --test-dir build-asan --output-on-failure -j "$jobs"
}

fuzzing() {
    scripts/fuzz.sh "${TONQUILL_FUZZ_SECONDS:-20}"
}

threads() {
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTONQUILL_SANITIZE=thread -DTONQUILL_BUILD_BENCHMARKS=OFF >/dev/null &&
        cmake --build build-tsan --target voicebus_tests player_threads_tests &&
        TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/support/tsan.supp" \
        ctest --test-dir build-tsan --output-on-failure -R "voicebus_tests|player_threads_tests"
}

stages=(release sanitized fuzzing threads)
declare -A titles=(
    [release]="Release build and test suite"
    [sanitized]="The suite under AddressSanitizer and UndefinedBehaviorSanitizer"
    [fuzzing]="Fuzzing: each target for a short bounded time"
    [threads]="Concurrency tests under ThreadSanitizer"
)
for ((i = 0; i < ${#stages[@]}; i++)); do
    stage=${stages[i]}
    echo "== ${titles[$stage]}"
    status=0
    "$stage" || status=$?
    if ((status != 0)); then
        echo "test.sh: FAILED in \"${titles[$stage]}\" (exit code $status)" >&2
        for skipped in "${stages[@]:i+1}"; do
            echo "test.sh: not run: ${titles[$skipped]}" >&2
        done
        exit "$status"
    fi
done
echo "test.sh: every stage passed"

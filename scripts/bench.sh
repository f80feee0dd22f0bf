#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them all; each prints its ratios to a baseline measured
# in the same run. Extra arguments go to every benchmark program (e.g. --benchmark_min_time=1).
# --quick runs each for a moment only, to check that they still build, run and find every baseline
# (CI does this); its figures mean nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

idleSeconds=10
cpuSeconds=10
if [ "${1:-}" = "--quick" ]; then
    shift
    set -- --benchmark_min_time=0.01 "$@"
    idleSeconds=0.4
    cpuSeconds=1
fi

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTONQUILL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build --target tonquill_benchmarks
for program in build/bench/*_bench; do
    echo "== $(basename "$program")"
    case "$(basename "$program")" in
    editor_idle_bench)
        # Opens real windows for a while each (under Xvfb when there is no display); no benchmark flags.
        if [ -n "${DISPLAY:-}" ]; then "$program" "$idleSeconds"; else xvfb-run -a "$program" "$idleSeconds"; fi
        ;;
    *) "$program" "$@" ;;
    esac
done
echo "== jack-out's CPU time (scripts/jack-out-cpu.sh)"
scripts/jack-out-cpu.sh "$cpuSeconds"

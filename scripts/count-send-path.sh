#!/usr/bin/env bash
# Counts the instructions of one processBlock call (stereo and mono, 512 and 4096 samples, sending)
# with callgrind, against one memcpy of the same input bytes: each figure is the difference between
# runs of two block counts, divided by the extra blocks, so start-up and the first block's misses
# drop out. Usage: scripts/count-send-path.sh [BUILD_DIR]   (default build, Release)
# ISA=sse2 (or avx2) forces that build of the send path; by default the one chosen at load runs.
# The build has Debian's hardening flags, as the package does; HARDENING=OFF counts it without them
# (the folder keeps that setting until the next run of this script).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
program="$build/bench/send_path_count"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTONQUILL_BUILD_BENCHMARKS=ON \
    -DTONQUILL_HARDENING="${HARDENING:-ON}" >/dev/null
cmake --build "$build" --target send_path_count >/dev/null

few=200
many=1200
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# instructions TOGGLE ARGS...: the Ir total callgrind collected inside TOGGLE.
instructions() {
    local toggle="$1"
    shift
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$toggle" \
        --callgrind-out-file="$work/out" "$program" "$@" >/dev/null 2>&1
    sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$work/out"
}

# perBlock TOGGLE ARGS... (the block count is appended)
perBlock() {
    local toggle="$1"
    shift
    local a b
    a=$(instructions "$toggle" "$@" "$few")
    b=$(instructions "$toggle" "$@" "$many")
    echo $(((b - a) / (many - few)))
}

echo "send path build: ${ISA:-as chosen at load}, hardening ${HARDENING:-ON}"
printf '%-34s %12s %12s %8s\n' "shape" "processBlock" "memcpy" "ratio"
for shape in "2 512" "1 512" "2 4096" "1 4096"; do
    set -- $shape
    bytes=$(($1 * $2 * 4))
    process=$(perBlock 'VoiceSendProcessor::processBlock(*' process "$1" "$2" "${ISA:-loaded}")
    copy=$(perBlock 'countedMemcpy' memcpy "$bytes")
    printf '%-34s %12d %12d %7.2fx\n' "$1 ch x $2 samples ($bytes B)" "$process" "$copy" \
        "$(echo "scale=4; $process / $copy" | bc)"
done

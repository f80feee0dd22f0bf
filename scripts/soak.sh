#!/usr/bin/env bash
# A soak of `tonquill-bus jack-out`: MINUTES (default 60) of a sender on a clock of its own played into
# a JACK server of the soak's own (jackd's dummy backend, 48 kHz) while the server and the sender do
# everything they do to it in turn, one event every 20 s: new buffer sizes, freewheeling, xruns, a
# jump of the sender's position, changes of its drift (tests/tools/JackSoak.cpp). What jack-out plays
# is checked as it comes; a line a minute, a summary at the end, exit code 0 when nothing broke
# outside the events' own windows and jack-out ran throughout. Private JACK server and bus names;
# everything is stopped and removed at the end, also on Ctrl-C.
# Run it as root (or with an rtprio limit): the server, its clients and the sender then run with
# real-time scheduling, as on a musician's machine; without it a busy machine holds them up.
# Usage: scripts/soak.sh [MINUTES] [BUILD_DIR] [OPTION...]   (default build, Release; the options go to
# jack_soak: --latency MS for jack-out, --status-log FILE to keep jack-out's status lines)
#
# With a path first, a soak of a bus carried from one machine to another instead: two machines of
# network namespaces on this one (as root), bus A on machine A through jack-out, the path and jack-in
# to bus A on machine B, each machine's server on a card of its own (tests/tools/TwoClocks.cpp).
# It prints, every 10 s and at the end, breaks and silences on B, the delay from bus to bus
# (median, least and most) and the pace each side ran at.
#   scripts/soak.sh zita [MINUTES] [BUILD_DIR] [OPTION...]      zita-njbridge, B's card 1000 ppm fast
#   scripts/soak.sh netjack [MINUTES] [BUILD_DIR] [OPTION...]   NetJACK2 (B runs on A's clock)
#   scripts/soak.sh rtp [MINUTES] [BUILD_DIR] [OPTION...]       PipeWire's RTP modules, a PipeWire daemon
#                                                              on each machine, B's card 1000 ppm fast
# (the options go to two_clocks: --card-ppm PPM, --period FRAMES, --buffer MS for zita-n2j's --buff or
# the RTP source's sess.latency.msec, --packet FRAMES for the samples in an RTP packet, --stream-rate HZ
# for the RTP stream's rate)
set -euo pipefail
cd "$(dirname "$0")/.."
path=""
case "${1:-}" in
    zita | netjack | rtp) path="$1"; shift ;;
esac
minutes="${1:-60}"
build="${2:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if [[ -n "$path" ]]; then
    cmake --build "$build" --target tonquill-bus two_clocks >/dev/null
    engine="$path"
    [[ "$path" == netjack ]] && engine=netjack2
    # two_clocks stops everything it started when it ends, also on Ctrl-C.
    exec "$build/tests/tools/two_clocks" --engine "$engine" --seconds "$((minutes * 60))" "${@:3}"
fi
cmake --build "$build" --target tonquill-bus jack_soak >/dev/null

# The soak runs in a session of its own, so that Ctrl-C reaches this script alone, which hands it on:
# the soak then stops jack-out before the server, which a Ctrl-C sent to all of them at once would
# not guarantee.
setsid "$build/tests/tools/jack_soak" "$minutes" "${@:3}" &
soak=$!
trap 'kill -TERM "$soak" 2>/dev/null || true' INT TERM
status=0
wait "$soak" || status=$?
# A signal that reached this script ended the wait, not the soak: wait for the soak's own end.
while kill -0 "$soak" 2>/dev/null; do
    status=0
    wait "$soak" || status=$?
done
exit "$status"

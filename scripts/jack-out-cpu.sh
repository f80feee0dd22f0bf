#!/usr/bin/env bash
# The CPU time `tonquill-bus jack-out` takes over SECONDS (default 10) while a live sender publishes,
# beside the CPU time of that sender, `tonquill-bus jack-in` (one copy per period), over the same
# seconds of the same run: once bit for bit (both on one JACK server), once resampling (the sender on
# a server at 44.1 kHz, jack-out on one at 48 kHz, each with its own clock). Private JACK servers
# (the dummy backend, periods of 256) and private bus names; everything is stopped and removed at the
# end. CPU time is summed over each process's threads from the scheduler's own count, to the
# nanosecond (/proc/PID/stat counts in ticks of 10 ms, a quarter of what the sender takes), with how
# often the threads were scheduled in: mostly wake-ups, which cost more than the work done on them.
# Usage: scripts/jack-out-cpu.sh [SECONDS] [BUILD_DIR]   (default build, Release)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
build="${2:-build}"
tool="$build/tools/tonquill-bus"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tonquill-bus >/dev/null

prefix="TonquillCpuBench$$_"
tools=()
servers=()
# The tools end first: a jackd stopped while a client is still leaving dies of SIGPIPE and leaves
# its name in JACK's server table, which the whole machine shares and which holds eight names.
cleanup() {
    for pid in "${tools[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
    for pid in "${tools[@]}"; do wait "$pid" 2>/dev/null || true; done
    for pid in "${servers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -f /dev/shm/"$prefix"*
    # A server stopped while one of its clients was still leaving can leave its semaphores behind.
    rm -f /dev/shm/jack_sem.*_cpu-bench-*-$$_*
}
trap cleanup EXIT

server() { # name rate
    jackd -n "$1" -S --no-realtime -d dummy -r "$2" -p 256 >/dev/null 2>&1 &
    servers+=($!)
    for _ in $(seq 100); do
        jack_lsp -s "$1" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "jack-out-cpu: jackd $1 did not start" >&2
    exit 1
}

start() { # server command...
    JACK_DEFAULT_SERVER="$1" "$tool" "${@:2}" --prefix "$prefix" >/dev/null 2>&1 &
    tools+=($!)
    last=$!
}

waitForBus() { # letter: until the sender has made its region
    for _ in $(seq 100); do
        [ -e "/dev/shm/$prefix$1" ] && return 0
        sleep 0.1
    done
    echo "jack-out-cpu: no region for bus $1" >&2
    exit 1
}

cpu() { # pid: CPU time of all its threads so far, in ns, and how often they were scheduled in
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1; runs += $3 } END { print ns, runs }'
}

measure() { # label sender_pid player_pid
    # Both attached and playing, and jack-out's line through the sender's blocks formed (it takes
    # 5 s of them; until then jack-out looks at the bus every millisecond): the steady state.
    sleep 7
    local s0 p0 s1 p1
    s0=$(cpu "$2") p0=$(cpu "$3")
    sleep "$seconds"
    s1=$(cpu "$2") p1=$(cpu "$3")
    awk -v label="$1" -v s0="$s0" -v s1="$s1" -v p0="$p0" -v p1="$p1" -v t="$seconds" 'BEGIN {
        split(s0, a, " "); split(s1, b, " "); split(p0, c, " "); split(p1, d, " ")
        s = (b[1] - a[1]) / 1e6; p = (d[1] - c[1]) / 1e6
        printf "  %-40s jack-out %4.0f ms CPU in %s s (%.2f%% of a core, %.0f wake-ups/s) = %s x jack-in (%.0f ms, %.0f wake-ups/s)\n",
            label, p, t, p / t / 10, (d[2] - c[2]) / t, (s > 0 ? sprintf("%.2f", p / s) : "inf"), s, (b[2] - a[2]) / t
    }'
}

echo "jack-out's CPU time with a live sender, against the sender's (jack-in), same run:"
server "cpu-bench-48k-$$" 48000
start "cpu-bench-48k-$$" jack-in A
sender=$last
waitForBus A
start "cpu-bench-48k-$$" jack-out A
measure "bit for bit (one server, 48 kHz)" "$sender" "$last"
kill -INT "$sender" "$last"
wait "$sender" "$last" 2>/dev/null || true

server "cpu-bench-44k1-$$" 44100
start "cpu-bench-44k1-$$" jack-in B
sender=$last
waitForBus B
start "cpu-bench-48k-$$" jack-out B
measure "resampling (44.1 kHz server to 48 kHz)" "$sender" "$last"

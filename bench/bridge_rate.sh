#!/usr/bin/env bash
# How fast one busbridge carries a busy bus to mosquitto, and its memory.
# A private router, a private mosquitto on a Unix socket and a bridge in a
# temporary directory; bridge_load posts COUNT messages of SIZE bytes to
# the bridge's module as fast as the bus takes them, and mosquitto_sub, a
# QoS 1 subscriber, counts the lines that come out. Two runs:
#   carried   --queue COUNT: nothing may be dropped; the rate is COUNT over
#             the time from the first post to the last line received
#   bounded   the default --queue (1000): what a bus faster than the broker
#             costs, the lines dropped and counted, and the bridge's memory
# Prints a Markdown table, with the bridge's CPU time (all its threads) per
# line and its peak resident set (VmHWM); --record also writes the figures docs/fleet.md
# quotes (rate, CPU per line, memory) to bench/results/bridge_rate.txt (scripts/figures.sh bridge).
# Usage: bench/bridge_rate.sh [-n COUNT] [-s SIZE] [--record]
#   (defaults: 100000 messages of 16 bytes; under a minute here)
# BUSBRIDGE=PATH runs another build's bridge (an A/B: bench/mqtt_client_ab.sh),
# BRIDGE_ARGS its extra options (--monitor).
set -euo pipefail
cd "$(dirname "$0")/.."

count=100000 size=16 record=0
while [ $# -gt 0 ]; do
    case $1 in
    -n) count=$2; shift 2 ;;
    -s) size=$2; shift 2 ;;
    --record) record=1; shift ;;
    *) echo "usage: $0 [-n COUNT] [-s SIZE] [--record]" >&2; exit 1 ;;
    esac
done

need=()
command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ] || need+=(mosquitto)
command -v mosquitto_sub >/dev/null || need+=(mosquitto-clients)
command -v pkg-config >/dev/null || need+=(pkg-config)
pkg-config --exists libmosquitto 2>/dev/null || need+=(libmosquitto-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
    sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi
mosquitto_bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)
cmake --preset host >/dev/null
cmake --build --preset host --target busbridge busrouter bridge_load >/dev/null
bin=build/host/bin

dir=$(mktemp -d /tmp/bridge-rate-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
export ZQBUS_SOCKET=$dir/bus.sock ZQBUS_LOG=0

# Waits up to 10 s for a file to hold a text.
wait_for() { # FILE TEXT
    for _ in $(seq 200); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
    echo "bridge_rate: '$2' never came in $1" >&2
    exit 1
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

"$bin/busrouter" 2>"$dir/router.err" &
pids+=($!)
for _ in $(seq 200); do [ -S "$ZQBUS_SOCKET" ] && break; sleep 0.05; done
# No bound of the broker's own on what waits for the subscriber.
printf 'listener 0 %s\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n' \
    "$dir/mqtt.sock" >"$dir/mosquitto.conf"
[ "$(id -u)" = 0 ] && echo "user root" >>"$dir/mosquitto.conf"
"$mosquitto_bin" -c "$dir/mosquitto.conf" 2>"$dir/mosquitto.err" &
pids+=($!)
for _ in $(seq 200); do [ -S "$dir/mqtt.sock" ] && break; sleep 0.05; done

# One run: RUN QUEUE. Prints a table row; sets rate, memory_kib, dropped.
run() {
    local name=$1 queue=$2 out=$dir/$1.sub
    # shellcheck disable=SC2086 # BRIDGE_ARGS: words of their own
    "${BUSBRIDGE:-$bin/busbridge}" --unix "$dir/mqtt.sock" --device bench --queue "$queue" \
        ${BRIDGE_ARGS:-} 2>"$dir/$name.err" &
    local bridge=$!
    pids+=($bridge)
    wait_for "$dir/$name.err" "connected to the broker"
    wait_for "$dir/$name.err" "joined the bus"
    mosquitto_sub --unix "$dir/mqtt.sock" -V 5 -q 1 -v -t zqbus/bench/status \
        -t 'zqbus/bench/traffic/#' >"$out" &
    local sub=$!
    pids+=($sub)
    wait_for "$out" "zqbus/bench/status online" # subscribed
    local t0 t1 lines last=-1
    t0=$(now_ms)
    "$bin/bridge_load" 66 "$count" "$size"
    # Until every line came, or none came for a second.
    while :; do
        lines=$(grep -c '^zqbus/bench/traffic/' "$out" || true)
        [ "$lines" -ge "$count" ] && break
        [ "$lines" = "$last" ] && break
        last=$lines t1=$(now_ms)
        for _ in $(seq 20); do
            [ "$(grep -c '^zqbus/bench/traffic/' "$out" || true)" != "$lines" ] && break
            sleep 0.05
        done
    done
    t1=$(now_ms)
    [ "$lines" -ge "$count" ] || t1=$((t1 - 1000)) # the quiet second is no work
    memory_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$bridge/status")
    local ticks=$(awk '{ print $14 + $15 }' "/proc/$bridge/stat") hz=$(getconf CLK_TCK)
    # Retained, when any were dropped: else the wait ends with nothing.
    dropped=$({ mosquitto_sub --unix "$dir/mqtt.sock" -V 5 -C 1 -W 2 -t zqbus/bench/dropped \
        2>/dev/null || true; } | sed -n 's/.*"dropped":\([0-9]*\).*/\1/p')
    dropped=${dropped:-0}
    rate=$((lines * 1000 / (t1 - t0 > 0 ? t1 - t0 : 1)))
    kill "$sub" "$bridge"
    wait "$sub" "$bridge" 2>/dev/null || true
    cpu_us=$((ticks * 1000000 / hz / (lines > 0 ? lines : 1)))
    if [ "$name" = carried ]; then
        printf '| %s | %d | %d | %d | %d ms | %d | %d | %d |\n' "$name" "$queue" "$lines" \
            "$dropped" $((t1 - t0)) "$rate" "$cpu_us" "$memory_kib"
    else # the posts outrun the broker: a rate would say how fast they came
        printf '| %s | %d | %d | %d | | | | %d |\n' "$name" "$queue" "$lines" "$dropped" \
            "$memory_kib"
    fi
    if [ "$name" = carried ] && [ $((lines + dropped)) -ne "$count" ]; then
        echo "bridge_rate: $count posted, $lines published and $dropped dropped" >&2
        exit 1
    fi
}

echo "busbridge: $count posts of $size bytes from a busy bus to mosquitto (QoS 1)"
echo
echo "| run | --queue | lines received | dropped (counted) | time | lines/s | bridge CPU per line (µs) | bridge peak memory (KiB) |"
echo "|---|---|---|---|---|---|---|---|"
run carried "$count"
carried_rate=$rate carried_cpu=$cpu_us
run bounded 1000
bounded_memory=$memory_kib
if [ $record = 1 ]; then
    {
        echo "# bench/bridge_rate.sh -n $count -s $size, $(date -u +%Y-%m-%d), $(nproc) CPUs"
        echo "rate $(printf '%d' $((carried_rate / 1000))),$(printf '%03d' $((carried_rate % 1000)))"
        echo "cpu $carried_cpu"
        echo "memory $((bounded_memory / 1024)).$((bounded_memory % 1024 * 10 / 1024))"
    } >bench/results/bridge_rate.txt
    echo
    echo "recorded in bench/results/bridge_rate.txt"
fi

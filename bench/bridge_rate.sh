#!/usr/bin/env bash
# How fast one busbridge carries a busy bus to mosquitto, and its memory.
# A private router, a private mosquitto on a Unix socket and a bridge in a
# temporary directory; bridge_load posts COUNT messages of SIZE bytes to
# the bridge's module as fast as the bus takes them, and mosquitto_sub, a
# QoS 1 subscriber, counts the lines that come out. The runs:
#   carried   --queue COUNT --queue-max 2047: nothing may be dropped; the rate is COUNT over
#             the time from the first post to the last line received
#   spooled   the same with --spool (a directory on the disk /var/tmp is on)
#   floor     bridge_floor: one libmosquitto client on one thread publishing
#             COUNT lines of the bridge's lines' size at QoS 1, 64 in
#             flight, to the same broker and subscriber; timed the same way
#   bounded   the default --queue (1000): what a bus faster than the broker
#             costs, the lines dropped and counted, and the bridge's memory
# carried, spooled and floor run ROUNDS times, interleaved in a new order each
# round; the medians and their ratios follow the table.
# Prints a Markdown table, with the CPU time (all threads) per line and the
# peak resident set (VmHWM); --record also writes the figures docs/fleet.md
# quotes to bench/results/bridge_rate.txt (scripts/figures.sh bridge).
# Usage: bench/bridge_rate.sh [-n COUNT] [-s SIZE] [-r ROUNDS] [-c] [--record]
#   (defaults: 100000 messages of 16 bytes, 3 rounds; a few minutes here)
#   -c: the carried runs alone, without the table's summary
# BUSBRIDGE=PATH runs another build's bridge (an A/B: bench/mqtt_client_ab.sh),
# BRIDGE_ARGS its extra options (--monitor), CARRIED_ARGS the carried run's
# bound instead of --queue-max 2047 (empty for a bridge without that option).
set -euo pipefail
cd "$(dirname "$0")/.."

count=100000 size=16 rounds=3 record=0 carried_only=0
carried_args=${CARRIED_ARGS---queue-max 2047}
while [ $# -gt 0 ]; do
    case $1 in
    -n) count=$2; shift 2 ;;
    -s) size=$2; shift 2 ;;
    -r) rounds=$2; shift 2 ;;
    -c) carried_only=1; shift ;;
    --record) record=1; shift ;;
    *) echo "usage: $0 [-n COUNT] [-s SIZE] [-r ROUNDS] [-c] [--record]" >&2; exit 1 ;;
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
cmake --build --preset host --target busbridge busrouter bridge_load bridge_floor >/dev/null
bin=build/host/bin

dir=$(mktemp -d /tmp/bridge-rate-XXXXXX)
# The spool on a disk, as on a device: /tmp may be memory.
spool_root=$(mktemp -d /var/tmp/bridge-spool-XXXXXX)
pids=()
cleanup() {
    local status=$?
    # A run that failed says what the programs said.
    [ $status = 0 ] || tail -n 5 "$dir"/*.err >&2 2>/dev/null || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir" "$spool_root"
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

# Waits until the subscriber's output holds COUNT traffic lines, or none
# came for a second; sets lines and t1 (the quiet second not counted).
wait_received() { # OUT
    local last=-1
    while :; do
        lines=$(grep -c '^zqbus/bench/traffic/' "$1" || true)
        [ "$lines" -ge "$count" ] && break
        [ "$lines" = "$last" ] && break
        last=$lines
        for _ in $(seq 20); do
            [ "$(grep -c '^zqbus/bench/traffic/' "$1" || true)" != "$lines" ] && break
            sleep 0.05
        done
    done
    t1=$(now_ms)
    [ "$lines" -ge "$count" ] || t1=$((t1 - 1000))
}

start_subscriber() { # OUT
    mosquitto_sub --unix "$dir/mqtt.sock" -V 5 -q 1 -v -t zqbus/bench/status \
        -t 'zqbus/bench/traffic/#' >"$1" &
    sub=$!
    pids+=($sub)
}

# One bridge run: NAME QUEUE [OPTION...]. Prints a table row; sets rate,
# cpu_ns (per line), memory_kib, dropped, line_size.
run() {
    local name=$1 queue=$2 out=$dir/$1.sub
    shift 2
    rm -rf "$spool_root/spool"
    # shellcheck disable=SC2086 # BRIDGE_ARGS: words of their own
    "${BUSBRIDGE:-$bin/busbridge}" --unix "$dir/mqtt.sock" --device bench --queue "$queue" "$@" \
        ${BRIDGE_ARGS:-} 2>"$dir/$name.err" &
    local bridge=$!
    pids+=($bridge)
    wait_for "$dir/$name.err" "connected to the broker"
    wait_for "$dir/$name.err" "joined the bus"
    start_subscriber "$out"
    wait_for "$out" "zqbus/bench/status online" # subscribed
    local t0
    t0=$(now_ms)
    "$bin/bridge_load" 66 "$count" "$size"
    wait_received "$out"
    memory_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$bridge/status")
    local ticks=$(awk '{ print $14 + $15 }' "/proc/$bridge/stat") hz=$(getconf CLK_TCK)
    # Retained, when any were dropped: else the wait ends with nothing.
    dropped=$({ mosquitto_sub --unix "$dir/mqtt.sock" -V 5 -C 1 -W 2 -t zqbus/bench/dropped \
        2>/dev/null || true; } | sed -n 's/.*"dropped":\([0-9]*\).*/\1/p')
    dropped=${dropped:-0}
    rate=$((lines * 1000 / (t1 - t0 > 0 ? t1 - t0 : 1)))
    # The lines' payloads, for the floor to publish as many bytes.
    line_size=$(awk '/^zqbus\/bench\/traffic\// { n++; s += length($0) - length($1) - 1 }
        END { print n ? int(s / n) : 0 }' "$out")
    kill "$sub" "$bridge"
    wait "$sub" "$bridge" 2>/dev/null || true
    # Retained lines of this run must not reach the next one's subscriber.
    mosquitto_pub --unix "$dir/mqtt.sock" -V 5 -r -n -t zqbus/bench/dropped 2>/dev/null || true
    cpu_ns=$((ticks * 1000000000 / hz / (lines > 0 ? lines : 1)))
    if [ "$name" != bounded ]; then
        printf '| %s | %d | %d | %d | %d ms | %d | %s | %d |\n' "$name" "$queue" "$lines" \
            "$dropped" $((t1 - t0)) "$rate" "$(us "$cpu_ns")" "$memory_kib"
    else # the posts outrun the broker: a rate would say how fast they came
        printf '| %s | %d | %d | %d | | | | %d |\n' "$name" "$queue" "$lines" "$dropped" \
            "$memory_kib"
    fi
    if [ "$name" != bounded ] && [ $((lines + dropped)) -ne "$count" ]; then
        echo "bridge_rate: $count posted, $lines published and $dropped dropped" >&2
        exit 1
    fi
}

# The floor: bridge_floor publishing COUNT lines of SIZE bytes. Sets rate and cpu_ns.
run_floor() { # SIZE
    local out=$dir/floor.sub t0
    # The bridge's retained status stands in for it: the subscriber has it once subscribed.
    mosquitto_pub --unix "$dir/mqtt.sock" -V 5 -r -t zqbus/bench/status -m online
    start_subscriber "$out"
    wait_for "$out" "zqbus/bench/status online"
    t0=$(now_ms)
    local said
    said=$("$bin/bridge_floor" "$dir/mqtt.sock" "$count" "$1")
    wait_received "$out"
    kill "$sub"
    wait "$sub" 2>/dev/null || true
    rate=$((lines * 1000 / (t1 - t0 > 0 ? t1 - t0 : 1)))
    cpu_ns=$((${said#floor } * 1000 / (lines > 0 ? lines : 1)))
    printf '| floor | | %d | | %d ms | %d | %s | |\n' "$lines" $((t1 - t0)) "$rate" "$(us "$cpu_ns")"
}

# Nanoseconds as microseconds with one decimal.
us() { printf '%d.%d' $(($1 / 1000)) $(($1 % 1000 / 100)); }
# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b ? a / b : 0 }'; }

echo "busbridge: $count posts of $size bytes from a busy bus to mosquitto (QoS 1), $rounds rounds"
echo
echo "| run | --queue | lines received | dropped (counted) | time | lines/s | CPU per line (µs) | peak memory (KiB) |"
echo "|---|---|---|---|---|---|---|---|"
declare -A rates cpus
floor_size=0
for round in $(seq "$rounds"); do
    # A new order each round: carried, spooled and floor take turns going first.
    case $((round % 3)) in
    1) order="carried spooled floor" ;;
    2) order="spooled floor carried" ;;
    0) order="floor carried spooled" ;;
    esac
    [ $carried_only = 0 ] || order=carried
    for what in $order; do
        case $what in
        carried) run carried "$count" $carried_args ;;
        spooled) run spooled "$count" --spool "$spool_root/spool" --spool-max 1024 ;;
        floor)
            # The bridge's lines' size, once a bridge run has shown it.
            [ "$floor_size" -gt 0 ] || { run carried "$count" $carried_args >/dev/null; floor_size=$line_size; }
            run_floor "$floor_size"
            ;;
        esac
        rates[$what]="${rates[$what]:-} $rate"
        cpus[$what]="${cpus[$what]:-} $cpu_ns"
    done
done
[ $carried_only = 0 ] || exit 0
run bounded 1000
bounded_memory=$memory_kib
for what in carried spooled floor; do
    # shellcheck disable=SC2086
    eval "${what}_rate=$(median ${rates[$what]}) ${what}_cpu=$(median ${cpus[$what]})"
done
echo
echo "Medians over $rounds rounds (lines of $floor_size bytes):"
echo
echo "| | lines/s | CPU per line (µs) | lines/s, ratio to the floor | CPU per line, ratio to the floor |"
echo "|---|---|---|---|---|"
for what in carried spooled floor; do
    r=${what}_rate c=${what}_cpu
    printf '| %s | %d | %s | %s | %s |\n' "$what" "${!r}" "$(us "${!c}")" \
        "$(ratio "${!r}" "$floor_rate")" "$(ratio "${!c}" "$floor_cpu")"
done
echo
echo "The spool's cost: $(ratio "$spooled_rate" "$carried_rate")× the lines/s and" \
    "$(ratio "$spooled_cpu" "$carried_cpu")× the CPU per line of the bridge without it."
if [ $record = 1 ]; then
    thousands() { printf "%d,%03d" $(($1 / 1000)) $(($1 % 1000)); }
    {
        echo "# bench/bridge_rate.sh -n $count -s $size -r $rounds, $(date -u +%Y-%m-%d), $(nproc) CPUs"
        echo "rate $(thousands "$carried_rate")"
        echo "cpu $(us "$carried_cpu")"
        echo "memory $((bounded_memory / 1024)).$((bounded_memory % 1024 * 10 / 1024))"
        echo "spool-rate $(thousands "$spooled_rate")"
        echo "spool-cpu $(us "$spooled_cpu")"
        echo "floor-rate $(thousands "$floor_rate")"
        echo "floor-cpu $(us "$floor_cpu")"
        echo "floor-size $floor_size"
        echo "rate-ratio $(ratio "$carried_rate" "$floor_rate")"
        echo "cpu-ratio $(ratio "$carried_cpu" "$floor_cpu")"
        echo "spool-rate-ratio $(ratio "$spooled_rate" "$carried_rate")"
        echo "spool-cpu-ratio $(ratio "$spooled_cpu" "$carried_cpu")"
    } >bench/results/bridge_rate.txt
    echo
    echo "recorded in bench/results/bridge_rate.txt"
fi

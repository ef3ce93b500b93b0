#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 30), side by
# side, on a scratch copy of its seeds in fuzz/corpus; nothing is written into
# the repository. Fails when a target finds anything: its log and the input
# that did it stay in the directory printed.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: $0 [SECONDS]" >&2
    exit 1
fi
targets=(fuzz_router_frames fuzz_module_frames fuzz_crc fuzz_md5 fuzz_tz fuzz_flat_json fuzz_mqtt_codec)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=$(mktemp -d "${TMPDIR:-/tmp}/busprobe-fuzz.XXXXXX")
bin=build/fuzz/bin

# The committed seeds are what the generator writes today (frame layouts change).
"$bin/fuzz_seeds" "$work/seeds"
if ! diff -r fuzz/corpus "$work/seeds" >/dev/null; then
    echo "fuzz: fuzz/corpus is not what fuzz/make_seeds.cpp writes; regenerate it:" >&2
    echo "  rm -r fuzz/corpus && $bin/fuzz_seeds fuzz/corpus" >&2
    exit 1
fi

declare -A pid
for t in "${targets[@]}"; do
    mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
    cp fuzz/corpus/"$t"/* "$work/$t/corpus/"
    # -close_fd_mask=1: zq_tz_set prints a line per call on standard output.
    # A single input running for -timeout seconds counts as a finding (a hang).
    "$bin/$t" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 -close_fd_mask=1 \
        -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" >"$work/$t/log" 2>&1 &
    pid[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
    status=0
    wait "${pid[$t]}" || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$work/$t/log")
    if [ "$status" = 0 ] && [ -n "$runs" ]; then
        echo "fuzz: $t: $runs executions, no findings"
    else
        failed=1
        echo "fuzz: $t: FAILED (status $status); log $work/$t/log, inputs in $work/$t/artifacts/"
        grep -m 12 -E '^(==[0-9]+==|SUMMARY|fuzz_|.*runtime error)' "$work/$t/log" | sed 's/^/    /' || true
        ls "$work/$t/artifacts" | sed "s|^|    $work/$t/artifacts/|"
    fi
done

if [ "$failed" = 0 ]; then
    rm -rf "$work"
else
    exit 1
fi

#!/usr/bin/env bash
# Builds the host benchmarks and runs them: CRC-32 (ours, zlib, byte at a
# time), MD5 (ours, OpenSSL EVP) and the tick (cached, fresh, clock_gettime).
# Each benchmark is repeated, the repetitions of one program run in random
# interleaved order, and the ratios come from the medians of this run.
# Then times whole runs of busprobe beside dbus-send and mosquitto_pub
# (bench/whole_runs.sh).
# Usage: bench/run.sh [REPETITIONS]   (default 9)
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-9}

[ -f build/host/build.ninja ] || cmake --preset host >/dev/null
cmake --build --preset host --target crc_bench md5_bench tick_bench >/dev/null
bin=build/host/bin

out=$(mktemp -d /tmp/busprobe-bench-XXXXXX)
trap 'rm -rf "$out"' EXIT
for program in crc_bench md5_bench tick_bench; do
    echo "== $program"
    "$bin/$program" --benchmark_repetitions="$repetitions" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true \
        --benchmark_color=false | tee "$out/$program"
    echo
done

model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:FILEPATH=//p' build/host/CMakeCache.txt)
echo "== Summary: ${model:-unknown processor}, $(nproc) CPUs, $(uname -sm), $("$cxx" --version | head -n 1)"
for program in crc_bench md5_bench tick_bench; do
    echo
    sed -n '/^Ratios,/,$p' "$out/$program"
done

echo
echo "== Whole runs (bench/whole_runs.sh)"
bench/whole_runs.sh

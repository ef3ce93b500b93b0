#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (when missing and
# when it can), checks the sources' conventions, then builds and runs the
# whole suite on every preset:
#   style   every source as clang-format makes it, and no clang-tidy warning
#           on the product (scripts/style.sh; .clang-format, .clang-tidy)
#   host    the plain build
#   release the Release build type, as users and the benchmarks build it
#   asan    AddressSanitizer and UndefinedBehaviorSanitizer
#   fuzz    every libFuzzer target for 30 seconds (scripts/fuzz.sh; clang)
#   tsan    ThreadSanitizer
#   armhf   the device build (32-bit ARM hard-float), every test under qemu-arm
#   dropin  the host platform built and installed alone (preset platform),
#           then the tool against that library, given from outside
# Pass preset names to run only those: scripts/test.sh host armhf
#
# It prints one line for each preset that passes ("host: 300 tests passed in
# 31 s") and one for each test it skipped, with the test's reason. At the
# first failure it prints what failed in full (the configuration's or the
# build's errors, or the failing tests' output) and stops with status 1; the
# whole output of every step is in build/test-logs/. -v prints everything as
# it comes instead.
#   scripts/test.sh [-v] [PRESET...]
set -euo pipefail
cd "$(dirname "$0")/.."

verbose=0
presets=()
for arg in "$@"; do
    case $arg in
    -v) verbose=1 ;;
    -*) echo "usage: $0 [-v] [PRESET...]" >&2; exit 1 ;;
    *) presets+=("$arg") ;;
    esac
done
[ ${#presets[@]} -gt 0 ] || presets=(style host release asan fuzz tsan armhf dropin)

packages=(cmake ninja-build g++ binutils libgtest-dev libgmock-dev googletest zlib1g-dev libssl-dev
          libbenchmark-dev g++-arm-linux-gnueabihf qemu-user zlib1g-dev:armhf libssl-dev:armhf
          clang libclang-rt-14-dev llvm systemd pkgconf lintian groff-base bash-completion zsh
          libmosquitto-dev mosquitto mosquitto-clients jq
          clang-format clang-tidy)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "test: installing ${missing[*]}"
    if [ "$(id -u)" = 0 ]; then sudo=""; elif sudo -n true 2>/dev/null; then sudo="sudo"; else
        echo "test: missing Debian packages: ${missing[*]} (install them as root)" >&2
        exit 1
    fi
    # The target's libraries (zlib, and OpenSSL for the tests and busbridge)
    # are multiarch packages.
    if [[ " ${missing[*]}" == *:armhf* ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
        $sudo dpkg --add-architecture armhf
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

logs=build/test-logs
mkdir -p "$logs"

# The skipped tests of a ctest run, one line each, "NAME: REASON", from
# ctest's output (which tests) and its log of every test's output (why:
# the line GTEST_SKIP() printed after "Skipped", else the test's last line).
skipped_tests() { # CTEST_OUTPUT TEST_LOG
    local names
    names=$(awk '$2 == "Test" && /\*\*\*Skipped/ { print $4 }' "$1")
    [ -n "$names" ] || return 0
    awk -v names="$names" '
        BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) want[list[i]] = 1 }
        /^[0-9]+\/[0-9]+ Test: / { name = $3; out = 0; next }
        name != "" && /^Output:$/ { out = 1; rule = 1; grab = 0; reason = ""; last = ""; next }
        out && rule { rule = 0; next }
        out && /^<end of output>$/ {
            if (name in want) {
                why = reason != "" ? reason : last
                print name ": " (why != "" ? why : "no reason given")
                delete want[name]
            }
            out = 0; name = ""; next
        }
        out {
            if (grab && reason == "" && $0 !~ /^\[  SKIPPED \]/) reason = $0
            grab = /: Skipped$/
            if (/[^ \t]/) last = $0
        }
        END { for (name in want) print name ": not in the test log" }' "$2" | LC_ALL=C sort
}

# What a failed step printed, without the build's progress lines and, for
# ctest, without the lines of the tests that passed or were skipped.
failure_output() { # LOG
    awk '/^\[[0-9]+\/[0-9]+\] / { next }
         /^ +Start +[0-9]+: / { next }
         $2 == "Test" && / +Passed +[0-9.]+ sec$/ { next }
         $2 == "Test" && /\*\*\*Skipped +[0-9.]+ sec$/ { next }
         /^The following tests did not run:$/ { skipping = 1; next }
         skipping && /^\t/ { next }
         { skipping = 0; print }' "$1"
}

# run PRESET WHAT LOG COMMAND...: runs one step of a preset. Quiet, its
# output goes to LOG, and all of it that matters is printed when it fails.
run() {
    local preset=$1 what=$2 log=$3 status=0
    shift 3
    if [ "$verbose" = 1 ]; then
        "$@" 2>&1 | tee "$log" || status=$?
    else
        "$@" >"$log" 2>&1 || status=$?
    fi
    [ "$status" = 0 ] && return 0
    if [ "$verbose" = 0 ]; then
        [ -t 1 ] && printf '\r\033[K'
        failure_output "$log"
    fi
    echo "$preset: $what failed (status $status; the whole output: $log)"
    exit 1
}

for preset in "${presets[@]}"; do
    start=$SECONDS
    if [ "$verbose" = 1 ]; then
        echo "== $preset"
    elif [ -t 1 ]; then
        printf '%s: building and testing ...' "$preset"
    fi
    log=$logs/$preset
    if [ "$preset" = style ]; then
        run style "checks" "$log.log" scripts/style.sh
        [ -t 1 ] && [ "$verbose" = 0 ] && printf '\r\033[K'
        echo "style: $(grep -h '^format: \|^tidy: ' "$log.log" | sed 's/^[a-z]*: //' | paste -sd ';' - | sed 's/;/; /'), in $((SECONDS - start)) s"
        continue
    fi
    if [ "$preset" = fuzz ]; then
        run fuzz "fuzzing" "$log.log" scripts/fuzz.sh
        [ -t 1 ] && [ "$verbose" = 0 ] && printf '\r\033[K'
        echo "fuzz: $(grep -c ', no findings$' "$log.log") targets, no findings, in $((SECONDS - start)) s"
        continue
    fi
    if [ "$preset" = dropin ]; then
        # The platform library and bus programs the dropin preset links and runs.
        run platform "configuration" "$logs/platform.configure.log" cmake --preset platform
        run platform "build" "$logs/platform.build.log" cmake --build --preset platform
        run platform "install" "$logs/platform.install.log" cmake --install build/platform
    fi
    run "$preset" "configuration" "$log.configure.log" cmake --preset "$preset" -DBUSPROBE_TESTS=ON
    run "$preset" "build" "$log.build.log" cmake --build --preset "$preset"
    status=0
    if [ "$verbose" = 1 ]; then
        ctest --preset "$preset" --no-tests=error 2>&1 | tee "$log.test.log" || status=$?
    else
        ctest --preset "$preset" --no-tests=error >"$log.test.log" 2>&1 || status=$?
        [ -t 1 ] && printf '\r\033[K'
    fi
    skipped=$(skipped_tests "$log.test.log" "build/$preset/Testing/Temporary/LastTest.log")
    total=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$log.test.log")
    failed=${total% *} total=${total#* }
    if [ "$status" != 0 ]; then
        [ "$verbose" = 1 ] || failure_output "$log.test.log"
    fi
    count=0
    [ -z "$skipped" ] || count=$(printf '%s\n' "$skipped" | wc -l)
    if [ "$status" != 0 ]; then
        [ -z "$skipped" ] || printf '%s\n' "$skipped" | sed "s/^/$preset: skipped /"
        echo "$preset: ${failed:-?} of ${total:-?} tests failed (status $status; every test's output: build/$preset/Testing/Temporary/LastTest.log)"
        exit 1
    fi
    passed=$((total - count))
    if [ "$count" = 0 ]; then
        echo "$preset: $passed tests passed in $((SECONDS - start)) s"
    else
        echo "$preset: $passed tests passed, $count skipped, in $((SECONDS - start)) s"
        printf '%s\n' "$skipped" | sed "s/^/$preset: skipped /"
    fi
done

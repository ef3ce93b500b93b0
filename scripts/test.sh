#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (when missing and
# when it can), then builds and runs the whole suite on every preset:
#   host   the plain build
#   asan   AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan   ThreadSanitizer
# Pass preset names to run only those: scripts/test.sh host
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ binutils libgtest-dev libgmock-dev zlib1g-dev libssl-dev
          libbenchmark-dev)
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
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(host asan tsan)
for preset in "${presets[@]}"; do
    echo "== $preset"
    start=$SECONDS
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
    echo "== $preset: $((SECONDS - start)) s"
done

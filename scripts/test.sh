#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (when missing and
# when it can), then builds and runs the whole suite on every preset:
#   host    the plain build
#   release the Release build type, as users and the benchmarks build it
#   asan    AddressSanitizer and UndefinedBehaviorSanitizer
#   fuzz    every libFuzzer target for 30 seconds (scripts/fuzz.sh; clang)
#   tsan    ThreadSanitizer
#   armhf   the device build (32-bit ARM hard-float), every test under qemu-arm
#   dropin  the host platform built and installed alone (preset platform),
#           then the tool against that library, given from outside
# Pass preset names to run only those: scripts/test.sh host armhf
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ binutils libgtest-dev libgmock-dev googletest zlib1g-dev libssl-dev
          libbenchmark-dev g++-arm-linux-gnueabihf qemu-user zlib1g-dev:armhf libssl-dev:armhf
          clang libclang-rt-14-dev llvm systemd pkgconf lintian groff-base bash-completion zsh)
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
    # The target's libraries for the tests (zlib, OpenSSL) are multiarch packages.
    if [[ " ${missing[*]}" == *:armhf* ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
        $sudo dpkg --add-architecture armhf
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(host release asan fuzz tsan armhf dropin)
for preset in "${presets[@]}"; do
    echo "== $preset"
    start=$SECONDS
    if [ "$preset" = fuzz ]; then
        scripts/fuzz.sh
        echo "== $preset: $((SECONDS - start)) s"
        continue
    fi
    if [ "$preset" = dropin ]; then
        # The platform library and bus programs the dropin preset links and runs.
        cmake --preset platform >/dev/null
        cmake --build --preset platform
        cmake --install build/platform >/dev/null
    fi
    cmake --preset "$preset" -DBUSPROBE_TESTS=ON >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" --no-tests=error
    echo "== $preset: $((SECONDS - start)) s"
done

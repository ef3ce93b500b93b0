#!/usr/bin/env bash
# Checks the conventions a reviewer would otherwise check by eye:
#   format  every C++ source and header of the project is as clang-format
#           makes it (.clang-format): clang-format --dry-run -Werror
#   tidy    the product's sources (tool/, util/, vocabulary/, number_text/,
#           platform/) give no warning of the checks in .clang-tidy, with
#           the host preset's compile commands (configured here)
# Prints one line for each and fails at the first that finds anything, with
# what it found. scripts/test.sh runs it as its step "style".
#   scripts/style.sh [format|tidy]...
set -euo pipefail
cd "$(dirname "$0")/.."

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(format tidy)
jobs=${STYLE_JOBS:-6}

# The project's files under the given directories, as git knows them (or, in
# a tree without git, as they lie), without build trees.
sources() { # PATTERN DIR...
    local pattern=$1
    shift
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -- "$@" | grep -E "$pattern" || true
    else
        find "$@" -path '*/build' -prune -o -type f -print | sed 's|^\./||' | grep -E "$pattern" || true
    fi
}

check_format() {
    local files
    mapfile -t files < <(sources '\.(cpp|h)$' .)
    [ ${#files[@]} -gt 0 ] || { echo "format: no sources found"; exit 1; }
    if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$jobs" clang-format --dry-run -Werror 2>&1; then
        echo "format: the lines above are not as clang-format makes them (clang-format -i FILE mends them)"
        exit 1
    fi
    echo "format: ${#files[@]} files as clang-format makes them"
}

check_tidy() {
    cmake --preset host >/dev/null
    local db=build/host/compile_commands.json files missing=() compiled=()
    mapfile -t files < <(sources '\.cpp$' tool util vocabulary number_text platform)
    for f in "${files[@]}"; do
        if grep -qF "\"file\": \"$PWD/$f\"" "$db"; then compiled+=("$f"); else missing+=("$f"); fi
    done
    # A source the build does not compile here (busbridge without OpenSSL)
    # would be checked without its include paths: said, not guessed at.
    if [ ${#missing[@]} -gt 0 ]; then
        echo "tidy: not in $db, so not checked: ${missing[*]}"
        exit 1
    fi
    local out
    out=$(printf '%s\0' "${compiled[@]}" |
        xargs -0 -n 4 -P "$jobs" clang-tidy -p build/host --quiet 2>/dev/null) || {
        printf '%s\n' "$out"
        echo "tidy: the warnings above (.clang-tidy lists the checks and why some are left out)"
        exit 1
    }
    echo "tidy: no clang-tidy warning in ${#compiled[@]} files"
}

for step in "${steps[@]}"; do
    case $step in
    format) check_format ;;
    tidy) check_tidy ;;
    *) echo "usage: $0 [format|tidy]..." >&2; exit 1 ;;
    esac
done

#!/bin/sh
# The oldest system the programs run on: prints the newest GLIBC_ version
# each binary needs (and, for ARM, the CPU architecture and floating-point
# unit it was built for), and fails when one needs a newer C library than
# FLOOR, or another CPU or FPU than the ones given.
# Usage: check_floor.sh READELF FLOOR CPU FPU FILE...
#   CPU: the architecture and its profile's letter (v7-A); FPU: as readelf -A
#   says it (VFPv3-D16); - for no check
set -eu
readelf=$1 floor=$2 cpu=$3 fpu=$4
shift 4

status=0
for file in "$@"; do
    # The versions the file asks of the libraries it needs.
    needed=$("$readelf" -V --wide "$file" | sed -n '/Version needs section/,$p' |
        grep -o 'Name: GLIBC_[0-9.]*' | sed 's/Name: GLIBC_//' | sort -uV | tail -1)
    attributes=$("$readelf" -A "$file")
    file_cpu=$(echo "$attributes" | sed -n 's/^ *Tag_CPU_arch: //p')
    profile=$(echo "$attributes" | sed -n 's/^ *Tag_CPU_arch_profile: \(.\).*/\1/p')
    file_cpu=$file_cpu${profile:+-$profile}
    file_fpu=$(echo "$attributes" | sed -n 's/^ *Tag_FP_arch: //p')
    echo "$(basename "$file"): GLIBC_${needed:-none}${file_cpu:+, $file_cpu}${file_fpu:+, $file_fpu}"
    newest=$(printf '%s\n%s\n' "$floor" "${needed:-0}" | sort -V | tail -1)
    if [ "$newest" != "$floor" ]; then
        echo "  needs GLIBC_$needed, newer than the floor $floor"
        status=1
    fi
    if [ "$cpu" != - ] && [ "$file_cpu" != "$cpu" ]; then
        echo "  built for the CPU '$file_cpu', not $cpu"
        status=1
    fi
    if [ "$fpu" != - ] && [ "$file_fpu" != "$fpu" ]; then
        echo "  built for the FPU '$file_fpu', not $fpu"
        status=1
    fi
done
exit $status

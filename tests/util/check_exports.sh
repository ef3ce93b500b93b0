#!/bin/sh
# Checks that a program exports, of its own functions, exactly the five the
# platform library calls: the defined function symbols of its dynamic symbol
# table must be these five.
# Usage: check_exports.sh NM PROGRAM (NM: the nm of the target's binutils)
set -eu
nm=$1
program=$2
expected='Md5_encode_string
_Z10zq_gen_crcmPKcm
get_tick_count
tm_cmp
zq_tz_set'

# Defined text symbols (T, W, i) of the dynamic table; data copied in from
# the C library (stdout, optarg) is not ours and is not a function.
actual=$("$nm" -D --defined-only "$program" | awk '$2 ~ /^[TtWwi]$/ { print $3 }' | LC_ALL=C sort)

if [ "$actual" != "$expected" ]; then
    echo "$program exports these functions:"
    echo "$actual"
    echo "expected exactly:"
    echo "$expected"
    exit 1
fi
echo "$program: the five exports, no other function"

// The line that says where a benchmark ran.
#pragma once

// "machine: PROCESSOR, N CPUs, Linux RELEASE ARCH, Debian VERSION; libnats
// X, libmosquitto Y, libdbus Z; load A B C", on standard output.
void print_machine(void);

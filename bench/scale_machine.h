// The line that says where a benchmark ran.
#pragma once

// "machine: PROCESSOR, N CPUs, Linux RELEASE ARCH, Debian VERSION; libdbus
// X, libmosquitto Y; load A B C", on standard output.
void print_machine(void);

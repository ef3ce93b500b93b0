// What the project's programs (busprobe, busrouter, buslisten) say about
// their command line beyond their usage.
#pragma once

// "PROGRAM VERSION" on standard output, the project's version. The exit
// status: 0, or 1 when it could not be written.
int print_version(const char *program);

// After getopt_long returned '?' or ':' (opterr 0, optstring starting with
// ':'): one line on standard error naming the option and where the usage
// is. The exit status: 1.
int option_mistake(const char *program, int opt, char *const *argv);

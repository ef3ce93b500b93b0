// The command line: fills the request state, or answers -h, -l, --help and
// --version itself.
#pragma once

// Reads every option left to right; the last word on a field wins. Ends the
// process for -h, --help and --version (status 0), -l (status 1) and errors
// (status 1).
void parse_options(int argc, char **argv);

// Registry walks: name resolution for -t and -c, and the -l listing.
// Each returns 0, so the walk always runs to its end.
int match_mod_name(int id, const char *name);
int match_msg_name(int id, const char *name);
int list_mod_entry(int id, const char *name);
int list_msg_entry(int id, const char *name);

// The -h text, with prog as the invocation name: the device's, which leaves
// out -u, -w and -a.
void print_usage(const char *prog);

// The --help text: every option and setting of the host's busprobe.
void print_help(void);

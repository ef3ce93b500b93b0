// Running the project's programs as real processes from tests.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The full path of one of the built programs ("busprobe", "busrouter", ...).
std::string program(const std::string &name);

// argv as it is started: under emulation, behind the emulator's command.
std::vector<std::string> with_emulator(const std::vector<std::string> &argv);
// Whether the built programs run behind an emulator.
bool emulated();

// How a child's standard streams are connected, beyond the defaults:
// standard input from /dev/null, standard output and error into pipes.
struct child_io {
    const std::string *input = nullptr; // standard input: these bytes, then its end
    bool terminal = false;              // standard output: a pseudo-terminal (line ends as written)
};

struct run_result {
    int status = -1; // exit status, or 128 + signal
    bool timed_out = false;
    std::string out, err;
};

// Runs a program to its end (killed after timeout_ms), with env entries
// ("NAME=value") added to the test's own environment.
run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
               int timeout_ms = 10000, const child_io &io = {});
// The same with argv exactly as given, no emulator in front: for a program
// of the build machine (mosquitto_rr, openssl) beside the built ones.
run_result run_native(const std::vector<std::string> &argv,
                      const std::vector<std::string> &env = {}, int timeout_ms = 10000,
                      const child_io &io = {});

// A program left running in the background.
struct child {
    pid_t pid = -1;
    int out_fd = -1, err_fd = -1;
    std::string out, err;
    int status = -1;
};

child *start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
             const child_io &io = {});
// Starts argv exactly as given, with no emulator in front: for a host
// program (prlimit, sh) that runs a built one itself.
child *start_native(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                    const child_io &io = {});

// Reads the child's output until stderr holds needle (true) or timeout_ms
// passed or the child closed its output (false).
bool wait_err(child *c, const std::string &needle, int timeout_ms = 5000);
// Reads until stdout holds n lines (true) or timeout_ms passed (false).
bool wait_lines(child *c, size_t n, int timeout_ms = 5000);
// Waits for the child to end by itself (true), at most timeout_ms; reads all its output.
bool wait_exit(child *c, int timeout_ms = 5000);
// Ends the child (SIGTERM, then SIGKILL) and reads the rest of its output.
void stop(child *c);

// The monotonic clock in milliseconds, for deadlines.
long long now_ms();

// The lines of a text, without their newlines.
std::vector<std::string> lines(const std::string &text);

// What the contract's end-to-end tests share: their peers (contract_mod,
// tests/bus/contract_mod.cpp) and the outcome lines those print.
#pragma once

#include "bus.h"

#include <string>
#include <vector>

class contract : public bus_test {
  protected:
    // contract_mod args..., in the background; with `ready`, once it has
    // printed "ID ready" (null, a failure, when it does not).
    child *peer(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                bool ready = true);
    // contract_mod args... run to its end.
    run_result peer_run(const std::vector<std::string> &args,
                        const std::vector<std::string> &env = {}, int timeout_ms = 20000);
};

// A send's outcome as contract_mod prints it:
//   "send R ERRNO after T ms reply L: TEXT" or "async STATUS ERRNO reply L: TEXT".
struct outcome {
    bool said = false; // the line was there
    long result = 0;   // send_msg()'s return, or the callback's status
    std::string errno_name;
    long ms = -1;     // how long send_msg() took (sync only)
    long reply = 0;   // the reply's length the caller was given
    std::string text; // the library's line for the failure
};
outcome outcome_in(const std::string &out, const std::string &kind);

// Whether out has the line.
bool has_line(const std::string &out, const std::string &line);
// The number after `prefix` on the last line that starts with it, or -1.
long last_count(const std::string &out, const std::string &prefix);
// Reads what c has printed by now (waiting a moment for more).
void catch_up(child *c, int ms = 300);
// Writes as much of bytes to each of the non-blocking fds as they take,
// round and round, for ms milliseconds; how many bytes went in all.
long long write_for(const std::vector<int> &fds, const std::string &bytes, int ms);
// Sleeps ms milliseconds.
void pause_ms(int ms);

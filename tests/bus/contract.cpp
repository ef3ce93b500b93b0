/*
 * Helpers for the contract tests. peer and peer_run start contract_mod with the caller's
 * arguments, one in the background and one run to its end. outcome_in, has_line and last_count
 * read the lines it prints, and pause_ms, catch_up and write_for pace a test.
 */
#include "contract.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

child *contract::peer(const std::vector<std::string> &args, const std::vector<std::string> &env,
                      bool ready) {
    std::vector<std::string> argv = {program("contract_mod")};
    argv.insert(argv.end(), args.begin(), args.end());
    child *c = spawn(argv, env);
    if (!ready) return c;
    // The ready line starts with the first argument, the module id: args {"81", "serve"} wait for
    // "81 ready\n" at the start of out, and no such line within 20 s gives null.
    std::string want = args.at(0) + " ready\n";
    if (!wait_lines(c, 1, 20000) || c->out.compare(0, want.size(), want) != 0) {
        ADD_FAILURE() << "contract_mod " << args.at(0) << " did not join: " << c->out << c->err;
        return nullptr;
    }
    return c;
}

run_result contract::peer_run(const std::vector<std::string> &args,
                              const std::vector<std::string> &extra_env, int timeout_ms) {
    std::vector<std::string> argv = {program("contract_mod")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env(extra_env), timeout_ms);
}

outcome outcome_in(const std::string &out, const std::string &kind) {
    outcome o;
    for (const std::string &line : lines(out)) {
        // Only lines starting with kind and a space count, and a later match overwrites an earlier
        // one, so the last outcome wins.
        if (line.compare(0, kind.size() + 1, kind + " ") != 0) continue;
        char name[32] = "";
        int used = 0;
        const char *s = line.c_str() + kind.size() + 1;
        if (kind == "send") {
            // %n is not counted in sscanf's result, so all four fields (three for async) must
            // parse; it marks where TEXT begins.
            if (sscanf(s, "%ld %31s after %ld ms reply %ld: %n", &o.result, name, &o.ms, &o.reply,
                       &used) < 4)
                continue;
        } else if (sscanf(s, "%ld %31s reply %ld: %n", &o.result, name, &o.reply, &used) < 3) {
            continue;
        }
        o.said = true;
        o.errno_name = name;
        o.text = s + used;
    }
    return o;
}

bool has_line(const std::string &out, const std::string &line) {
    for (const std::string &l : lines(out))
        if (l == line) return true;
    return false;
}

long last_count(const std::string &out, const std::string &prefix) {
    long n = -1;
    for (const std::string &l : lines(out))
        if (l.compare(0, prefix.size(), prefix) == 0)
            n = strtol(l.c_str() + prefix.size(), nullptr, 10);
    return n;
}

void pause_ms(int ms) {
    // For example, 1500 ms gives 1 s and 500,000,000 ns.
    timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

void catch_up(child *c, int ms) {
    // Asks for 2^30 lines, a count never reached, so it reads until ms runs out.
    wait_lines(c, (size_t)1 << 30, ms);
}

// Writes as much of bytes to each of fds as they take, round and round,
// for ms milliseconds; how many bytes went in all.
long long write_for(const std::vector<int> &fds, const std::string &bytes, int ms) {
    std::vector<size_t> done(fds.size(), 0);
    long long total = 0;
    for (long long end = now_ms() + ms; now_ms() < end;) {
        bool any = false;
        for (size_t i = 0; i < fds.size(); i++) {
            // An fd whose whole frame has gone is skipped, so each fd takes at most one copy of
            // bytes.
            if (done[i] == bytes.size()) continue;
            ssize_t n = send(fds[i], bytes.data() + done[i], bytes.size() - done[i], MSG_NOSIGNAL);
            if (n > 0) done[i] += (size_t)n, total += n, any = true;
        }
        // Sleeps only when no fd took any bytes this round.
        if (!any) pause_ms(20);
    }
    return total;
}

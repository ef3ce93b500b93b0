// An end-to-end soak with real processes, for what the router's in-process
// simulation cannot reach (the library's inbox, filter(), threads, deferred
// answers): modules of random behaviour (soak_mod.cpp) send to each other
// from two threads each, answer at once, slowly or later from a worker
// thread, and some are killed and rejoin with the same id, while a monitor
// watches. Then every promise of docs/bus.md that the logs can show is
// checked: each send got exactly one outcome; one its sender was told was
// not carried out never reached filter(), one acknowledged did; every reply
// is the asker's own; the monitor saw every acknowledged send, or was told.
// SOAK_SEED=N replays the choices of a run (the seed is printed when it
// fails); SOAK_SECONDS=N runs longer than the 20 s of CI.
#include "contract.h"

#include <errno.h>
#include <map>
#include <random>
#include <set>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

using soak = contract;

namespace {

long setting(const char *name, long otherwise) {
    const char *v = getenv(name);
    return v && *v ? strtol(v, nullptr, 10) : otherwise;
}

// A payload's bytes as buslisten prints them: the sender's id and the
// send's number, each four bytes in the machine's order (little-endian).
std::string payload_hex(unsigned from, unsigned number) {
    char hex[17];
    unsigned char b[8];
    for (int i = 0; i < 4; i++)
        b[i] = (unsigned char)(from >> (8 * i)), b[4 + i] = (unsigned char)(number >> (8 * i));
    for (int i = 0; i < 8; i++)
        snprintf(hex + 2 * i, 3, "%02x", b[i]);
    return hex;
}

// What the logs of every process said.
struct soak_log {
    std::map<std::string, int> begun;                 // send "ID.N": how many "B" lines
    std::map<std::string, std::vector<int>> outcomes; // send: the errno of each "S" (0: done)
    std::set<std::string> reached;                    // sends some filter() got
    std::vector<std::string> mixed;                   // replies that were another's
};

void read_log(const std::string &out, soak_log *log) {
    for (const std::string &line : lines(out)) {
        char kind = 0, name[32];
        int r = 0, e = 0;
        if (sscanf(line.c_str(), "%c %31s %d %d", &kind, name, &r, &e) < 2) continue;
        if (kind == 'B') log->begun[name]++;
        if (kind == 'S') log->outcomes[name].push_back(r == 0 ? 0 : e);
        if (kind == 'R') log->reached.insert(name);
        if (kind == 'X') log->mixed.push_back(name);
    }
}

// The errnos of sends that were never carried out (docs/bus.md, Sends).
bool not_carried_out(int e) {
    return e == EHOSTUNREACH || e == EMSGSIZE || e == ETIMEDOUT;
}

TEST_F(soak, RandomPeersKeepEveryPromise) {
    unsigned seed = (unsigned)setting("SOAK_SEED", (long)time(nullptr) % 1000000);
    long seconds = setting("SOAK_SECONDS", 20);
    SCOPED_TRACE("replay with SOAK_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);

    child *monitor = listen({"--monitor"});
    ASSERT_TRUE(monitor);
    const std::vector<int> steady = {70, 71, 72, 73}, leaving = {80, 81};
    auto peers_of = [&](int id) {
        std::vector<std::string> p;
        for (int v : steady)
            if (v != id) p.push_back(std::to_string(v));
        for (int v : leaving)
            p.push_back(std::to_string(v));
        return p;
    };
    auto start_module = [&](int id, long secs) {
        std::vector<std::string> args = {std::to_string(id), std::to_string(rng()),
                                         std::to_string(secs)};
        std::vector<std::string> p = peers_of(id);
        args.insert(args.end(), p.begin(), p.end());
        std::vector<std::string> argv = {program("soak_mod")};
        argv.insert(argv.end(), args.begin(), args.end());
        child *c = spawn(argv);
        EXPECT_TRUE(wait_lines(c, 1, 10000)) << "module " << id << " did not join: " << c->err;
        return c;
    };
    std::map<int, child *> now;
    for (int id : leaving)
        now[id] = start_module(id, 0);
    std::vector<child *> senders;
    for (int id : steady)
        senders.push_back(start_module(id, seconds));

    // Modules leave (killed at once, whatever they were doing) and rejoin
    // with the same id, at random moments.
    std::vector<child *> gone;
    for (long long end = now_ms() + seconds * 1000; now_ms() < end;) {
        pause_ms(300 + (int)(rng() % 2000));
        int id = leaving[rng() % leaving.size()];
        kill(now[id]->pid, SIGKILL);
        wait_exit(now[id], 5000);
        gone.push_back(now[id]);
        now[id] = start_module(id, 0);
    }
    for (child *s : senders)
        for (long long end = now_ms() + 20000; !has_line(s->out, "done") && now_ms() < end;)
            catch_up(s, 200);
    pause_ms(1000); // the last deferred answers, and the monitor's copies
    for (child *c : children)
        if (c != monitor) stop(c);
    catch_up(monitor, 500);

    soak_log log;
    for (child *c : children)
        if (c != monitor) read_log(c->out, &log);
    std::set<std::string> watched;
    for (const std::string &line : lines(monitor->out))
        if (json_field(line, "kind") == "send") watched.insert(json_field(line, "data"));
    bool monitor_told =
        monitor->err.find("cut off") != std::string::npos || lines(monitor->err).size() > 1;

    long sends = 0, done = 0, not_done = 0, faults = 0;
    auto fault = [&](const std::string &what) {
        if (faults++ < 10) ADD_FAILURE() << what;
    };
    for (const auto &[name, count] : log.begun) {
        sends++;
        const std::vector<int> &got = log.outcomes[name];
        if (count != 1 || got.size() != 1) {
            fault("send " + name + " was made " + std::to_string(count) + " times and got " +
                  std::to_string(got.size()) + " outcomes");
            continue;
        }
        bool reached = log.reached.count(name) != 0;
        if (got[0] == 0) {
            done++;
            if (!reached) fault("send " + name + " was acknowledged but never reached filter()");
            unsigned from, number;
            sscanf(name.c_str(), "%u.%u", &from, &number);
            if (!monitor_told && !watched.count(payload_hex(from, number)))
                fault("the monitor missed the acknowledged send " + name);
        } else if (not_carried_out(got[0])) {
            not_done++;
            if (reached)
                fault("send " + name + " was not carried out (errno " + std::to_string(got[0]) +
                      ") yet reached filter()");
        }
    }
    for (const auto &[name, got] : log.outcomes)
        if (!log.begun.count(name)) fault("an outcome for a send never made: " + name);
    for (const std::string &name : log.mixed)
        fault("send " + name + " got a reply that was not its own");
    EXPECT_GT(done, 100) << "too little traffic to tell anything";
    EXPECT_EQ(faults, 0) << faults << " faults in " << sends << " sends (" << done
                         << " acknowledged, " << not_done << " not carried out)"
                         << (monitor_told ? "; the monitor was cut off: " + monitor->err : "");
}

} // namespace

// busrouter --status and --wait-for against a running router: who is on the
// bus, what each module sent and was handed, what waits for it and since when
// it has not read; waiting for a module to join.
#include "bus.h"
#include "raw_client.h"
#include "stranger.h"

#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using status = bus_test;

namespace {

// One client as the status says it, from a JSON line or a text line.
struct shown {
    std::string kind, id, name, pid, user, in, out, queued;
    long behind_ms = -2; // -1: not behind; -2: not said
};

std::string own_user() {
    const passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : std::to_string(geteuid());
}

std::vector<shown> from_json(const std::string &out) {
    std::vector<shown> v;
    for (const std::string &line : lines(out)) {
        shown s;
        s.kind = json_field(line, "kind");
        s.id = json_field(line, "id");
        s.name = json_field(line, "name");
        s.pid = json_field(line, "pid");
        s.user = json_field(line, "user");
        s.in = json_field(line, "in");
        s.out = json_field(line, "out");
        s.queued = json_field(line, "queued");
        std::string b = json_field(line, "behind_ms");
        s.behind_ms = b == "null" ? -1 : b == "<missing>" ? -2 : atol(b.c_str());
        v.push_back(s);
    }
    return v;
}

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> w;
    char buf[64];
    for (const char *p = line.c_str(); sscanf(p, "%63s", buf) == 1;) {
        w.push_back(buf);
        p = strstr(p, buf) + strlen(buf);
    }
    return w;
}

// The rows of the text between the header and the count.
std::vector<shown> from_text(const std::string &out) {
    std::vector<shown> v;
    auto ls = lines(out);
    for (size_t i = 1; i + 1 < ls.size(); i++) {
        auto w = words(ls[i]);
        if (w.size() < 8) {
            ADD_FAILURE() << "a short line: " << ls[i];
            continue;
        }
        shown s;
        s.kind = w[1] == "monitor" && w[0] == "-" ? "monitor" : "module";
        s.id = w[0] == "-" ? "<missing>" : w[0];
        s.name = s.kind == "monitor" ? "<missing>" : w[1];
        s.pid = w[2];
        s.user = w[3];
        s.in = w[4];
        s.out = w[5];
        s.queued = w[6];
        if (w[7] == "-" && w.size() == 8)
            s.behind_ms = -1;
        else if (w.size() == 9 && w[8] == "s")
            s.behind_ms = (long)(atof(w[7].c_str()) * 1000 + 0.5);
        v.push_back(s);
    }
    return v;
}

// What a flood's producer posted, less the posts it said failed: what the
// router took into its receiver's queue.
long accepted_of(const run_result &r) {
    long posted = strtol(r.out.c_str() + strlen("flood posted "), nullptr, 10);
    for (const auto &line : lines(r.err))
        if (line.find(": post message 7 to module 81: ") != std::string::npos) posted--;
    return posted;
}

} // namespace

// Two listeners, one of them stopped with its queue full, and a monitor:
// each is shown with its process, user, counts, bytes queued and, for the
// stopped one, since when it has not read; the question's own connection
// is not shown. Text and JSON say the same.
TEST_F(status, ShowsModulesMonitorsQueuesAndWhoIsBehind) {
    child *plym = listen({"81"});
    child *other = listen({"82"});
    child *mon = listen({"--to", "82", "--monitor"});
    ASSERT_TRUE(plym && other && mon);
    auto r = run({program("testmod"), "71", "post", "82", "5", "1", "0a"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_lines(other, 1));

    long long stopped = now_ms();
    kill(plym->pid, SIGSTOP);
    auto flood = run({program("testmod"), "70", "flood", "81", "16384", "2000"},
                     env({"ZQBUS_TIMEOUT_MS=1000"}));
    long long flooded = now_ms();
    ASSERT_EQ(flood.status, 2) << "the flood was never held: " << flood.err;
    long accepted = accepted_of(flood);
    ASSERT_GT(accepted, 0) << flood.out << flood.err;

    // The producers are gone once the router has read their ends.
    std::vector<shown> js;
    run_result json;
    for (long long end = now_ms() + 5000; now_ms() < end; usleep(50000)) {
        json = run({program("busrouter"), "--status", "--json"}, env());
        js = from_json(json.out);
        if (js.size() == 3 && now_ms() - flooded >= 500) break;
    }
    auto text = run({program("busrouter"), "--status"}, env());
    long long asked = now_ms();
    kill(plym->pid, SIGCONT);
    ASSERT_EQ(json.status, 0) << json.err;
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(text.err, "");

    auto ls = lines(text.out);
    ASSERT_EQ(ls.size(), 5u) << text.out;
    EXPECT_EQ(words(ls[0]), (std::vector<std::string>{"ID", "NAME", "PID", "USER", "IN", "OUT",
                                                      "QUEUED", "BEHIND"}));
    EXPECT_EQ(ls[4], "2 modules, 1 monitor");

    const size_t most = (1 << 20) + 32 + 16384; // a queue's bound and one frame
    const std::string user = own_user(), messages = std::to_string(accepted);
    for (const auto &[how, got] : {std::pair{"json", js}, {"text", from_text(text.out)}}) {
        SCOPED_TRACE(how);
        ASSERT_EQ(got.size(), 3u) << json.out << text.out;
        const shown &p = got[0], &o = got[1], &m = got[2];
        EXPECT_EQ(p.kind, "module");
        EXPECT_EQ(p.id, "81");
        EXPECT_EQ(p.name, "PLYM");
        EXPECT_EQ(p.pid, std::to_string(plym->pid));
        EXPECT_EQ(p.user, user);
        EXPECT_EQ(p.in, "0");
        EXPECT_EQ(p.out, messages);
        long queued = atol(p.queued.c_str());
        EXPECT_GT(queued, 0);
        EXPECT_LE((size_t)queued, most);
        // It stopped reading after it was stopped and before the flood ended.
        EXPECT_GE(p.behind_ms, 500 - 100) << "behind since the flood at least";
        EXPECT_LE(p.behind_ms, asked - stopped + 100);

        EXPECT_EQ(o.kind, "module");
        EXPECT_EQ(o.id, "82");
        EXPECT_EQ(o.name, "82"); // a module without a name: its number
        EXPECT_EQ(o.pid, std::to_string(other->pid));
        EXPECT_EQ(o.user, user);
        EXPECT_EQ(o.in, "0");
        EXPECT_EQ(o.out, "1");
        EXPECT_EQ(o.queued, "0");
        EXPECT_EQ(o.behind_ms, -1);

        EXPECT_EQ(m.kind, "monitor");
        EXPECT_EQ(m.id, "<missing>");
        EXPECT_EQ(m.pid, std::to_string(mon->pid));
        EXPECT_EQ(m.user, user);
        EXPECT_EQ(m.in, "0");
        EXPECT_EQ(m.out, std::to_string(accepted + 1)); // a copy of every message routed
    }
    // The module in JSON as it is in text, but for the time.
    EXPECT_EQ(js[0].queued, from_text(text.out)[0].queued);
}

// A connection that asks is answered and closed: it joins nothing, and what
// it sends after its question (here a hello) is never taken.
TEST_F(status, AQuestionIsAnsweredAndClosedWithoutJoining) {
    restart_router({}, {}, {"-v"}); // it says who joins
    int fd = raw_connect(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, frame(BUS_STATUS, -1) + frame(BUS_HELLO, 81)));
    std::string got;
    ASSERT_TRUE(wait_closed(fd, 3000, &got)) << "the connection stayed open";
    close(fd);
    ASSERT_EQ(got.size(), sizeof(bus_frame)) << "an empty bus: the end of the answer alone";
    bus_frame end;
    memcpy(&end, got.data(), sizeof end);
    EXPECT_EQ(end.type, BUS_STATUS);
    EXPECT_EQ(end.len, 0u);
    EXPECT_EQ(end.status, 0);
    auto r = run({program("busrouter"), "--status", "--json"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(wait_err(router, "module 81 joined", 300)) << router->err;
}

// The answer has a bound: with more modules than it holds, it says how many
// it left out, and all of them are counted.
TEST_F(status, TheAnswerIsBoundedAndSaysWhatItLeftOut) {
    std::vector<int> fds;
    for (int id = 1000; id < 1500; id++) {
        int fd = raw_join(sock, id);
        ASSERT_GE(fd, 0) << "module " << id << " did not join";
        fds.push_back(fd);
    }
    auto json = run({program("busrouter"), "--status", "--json"}, env());
    auto text = run({program("busrouter"), "--status"}, env());
    for (int fd : fds)
        close(fd);
    ASSERT_EQ(json.status, 0) << json.err;
    auto got = lines(json.out);
    ASSERT_GT(got.size(), 1u);
    long listed = (long)got.size() - 1;
    EXPECT_EQ(json_field(got.back(), "kind"), "left_out");
    EXPECT_EQ(atol(json_field(got.back(), "count").c_str()) + listed, 500) << got.back();
    EXPECT_LT(listed, 500);
    EXPECT_GT(listed, 100);
    // Each listed module once, in order.
    for (long i = 1; i < listed; i++)
        EXPECT_LT(atol(json_field(got[i - 1], "id").c_str()),
                  atol(json_field(got[i], "id").c_str()));
    auto tl = lines(text.out);
    ASSERT_GE(tl.size(), 2u);
    EXPECT_EQ(tl.back(),
              "and " + std::to_string(500 - listed) + " more the answer had no room for");
}

// --wait-for ends as soon as its module joins, by id or by name.
TEST_F(status, WaitForEndsWhenTheModuleJoins) {
    for (auto [mod, id] : {std::pair{"PLYM", "81"}, {"83", "83"}}) {
        SCOPED_TRACE(mod);
        child *w = spawn({program("busrouter"), "--wait-for", mod, "--timeout", "20"});
        EXPECT_FALSE(wait_exit(w, 500)) << "it ended before the module joined: " << w->err;
        ASSERT_TRUE(listen({id}));
        ASSERT_TRUE(wait_exit(w, 5000)) << "it did not see the module join";
        EXPECT_EQ(w->status, 0) << w->err;
        EXPECT_EQ(w->err, "");
    }
}

// At its deadline --wait-for says so with status 2; modules of other ids
// and monitors are not the one waited for.
TEST_F(status, WaitForTimesOut) {
    ASSERT_TRUE(listen({"82"}) && listen({"--monitor"}));
    struct wait_case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--wait-for", "PLYM", "--timeout", "0.3"},
         "module 81 (PLYM) did not join the bus at " + sock + " within 0.3 s\n"},
        {{"--wait-for", "999", "--timeout", "1"},
         "module 999 did not join the bus at " + sock + " within 1 s\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {program("busrouter")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv, env());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "busrouter: " + c.err);
    }
}

// Asking is refused when the bus's socket is another user's (not root):
// one line, status 2, as a module says it.
TEST_F(status, AnotherUsersRouterIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    std::string theirs = dir + "/theirs", path = theirs + "/bus.sock";
    chmod(dir.c_str(), 0711);
    pid_t pid = stranger_listens(theirs, path, 65534);
    ASSERT_GT(pid, 0) << "the other user could not listen on " << path;
    std::vector<run_result> got;
    for (auto args : {std::vector<std::string>{"--status"}, {"--wait-for", "81"}}) {
        std::vector<std::string> argv = {program("busrouter")};
        argv.insert(argv.end(), args.begin(), args.end());
        got.push_back(run(argv, {"ZQBUS_SOCKET=" + path}));
    }
    stranger_stops(pid);
    for (const auto &r : got) {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "busrouter: the bus at " + path +
                             " belongs to another user; set ZQBUS_SOCKET to your own router's "
                             "socket\n");
    }
}

// A question the router refuses is answered with the router's reason, which
// --status and --wait-for print: here, a user the router does not serve.
TEST_F(status, ARefusalSaysTheRoutersReason) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
    if (emulated()) GTEST_SKIP() << "setpriv cannot start a program of the emulated machine";
    chmod(dir.c_str(), 0755);
    chmod(sock.c_str(), 0666); // let the kernel pass the connection, so the router decides
    for (auto args : {std::vector<std::string>{"--status"}, {"--wait-for", "81"}}) {
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", program("busrouter")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run(argv, env());
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "busrouter: the bus router at " + sock +
                             " refused to answer: user 65534 may not use this bus\n");
    }
}

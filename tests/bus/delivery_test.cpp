// The host bus, end to end: a router, listeners and a test module, each a
// real process on the test's own socket.
#include "bus.h"
#include "bus_frame.h"
#include "raw_client.h"
#include "stranger.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using delivery = bus_test;

static run_result testmod(bus_test *t, const std::vector<std::string> &args,
                          const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {program("testmod")};
    argv.insert(argv.end(), args.begin(), args.end());
    (void)t;
    return run(argv, env);
}

TEST_F(delivery, SendPostAndBroadcastArriveWithBytesMaskAndSender) {
    child *a = listen({"81"});
    child *b = listen({"82"});
    child *mon = listen({"--monitor"});
    ASSERT_TRUE(a && b && mon);

    auto r = testmod(this,
                     {"70", "send", "81", "1000", "0x5", "00ff7f80", "0", "post", "81", "2000",
                      "0xffffffff", "0a0b", "bcast", "3000", "0x80000000", ""},
                     env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "send 0\npost 0\nbcast 0\n");

    ASSERT_TRUE(wait_lines(a, 3)) << a->out;
    auto got = lines(a->out);
    struct {
        const char *kind, *to, *msg, *mask, *data;
    } want[] = {{"send", "81", "1000", "5", "00ff7f80"},
                {"post", "81", "2000", "4294967295", "0a0b"},
                {"broadcast", "0", "3000", "2147483648", ""}};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(got[i]);
        EXPECT_EQ(json_field(got[i], "kind"), want[i].kind);
        EXPECT_EQ(json_field(got[i], "from"), "70");
        EXPECT_EQ(json_field(got[i], "to"), want[i].to);
        EXPECT_EQ(json_field(got[i], "msg"), want[i].msg);
        EXPECT_EQ(json_field(got[i], "mask"), want[i].mask);
        EXPECT_EQ(json_field(got[i], "data"), want[i].data);
    }
    // The other module hears only the broadcast; the monitor hears everything,
    // and the send's acknowledgement after it, each read at its own time.
    ASSERT_TRUE(wait_lines(b, 1));
    ASSERT_TRUE(wait_lines(mon, 4));
    EXPECT_EQ(lines(b->out).size(), 1u);
    EXPECT_EQ(json_field(b->out, "kind"), "broadcast");
    auto seen = lines(mon->out);
    EXPECT_EQ(json_field(seen[1], "kind"), "ack");
    seen.erase(seen.begin() + 1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(without_field(seen[i], "ts"), without_field(got[i], "ts"));
}

TEST_F(delivery, EveryByteValueAndLargePayloadsPassUnchanged) {
    child *a = listen({"81"});
    ASSERT_TRUE(a);
    std::string all, big;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 256; i++)
        all += std::string{hex[i >> 4], hex[i & 15]};
    for (int i = 0; i < 40000; i++)
        big += std::string{hex[(i * 7 >> 4) & 15], hex[(i * 13) & 15]};
    auto r =
        testmod(this, {"70", "post", "81", "1", "1", all, "send", "81", "2", "1", big, "0"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_lines(a, 2));
    auto got = lines(a->out);
    EXPECT_EQ(json_field(got[0], "data"), all);
    EXPECT_EQ(json_field(got[1], "data"), big);
    EXPECT_EQ(json_field(got[1], "len"), "40000");
}

// The line says how long the send waited: the library's own word, or the
// router's that it went unanswered (docs/bus.md, S3), whichever comes first.
TEST_F(delivery, MissingAcknowledgementTimesOutWithStatusTwo) {
    ASSERT_TRUE(listen({"--no-ack", "81"}));
    // Through the last argument of send_msg, and through the environment.
    auto r = testmod(this, {"70", "send", "81", "9", "1", "01", "300"}, env());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "send -1\n");
    EXPECT_NE(r.err.find("within 300 ms"), std::string::npos) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;

    r = testmod(this, {"71", "send", "81", "9", "1", "01", "0"}, env({"ZQBUS_TIMEOUT_MS=200"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("within 200 ms"), std::string::npos) << r.err;
}

// Messages that keep arriving while a module waits for its acknowledgement
// wake it, but do not give the wait more time.
TEST_F(delivery, MessagesArrivingDuringAWaitDoNotExtendIt) {
    ASSERT_TRUE(listen({"--no-ack", "81"}));
    spawn({program("testmod"), "72", "chatter", "100", "50"}); // five seconds of broadcasts
    auto start = std::chrono::steady_clock::now();
    auto r = testmod(this, {"70", "send", "81", "9", "1", "01", "500"}, env());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("within 500 ms"), std::string::npos) << r.err;
    EXPECT_LT(ms, 2500) << "the wait went on while messages came in";
}

// A connection on a descriptor beyond what select() takes waits with poll()
// and the clock instead: answers still come, and silence still ends.
TEST_F(delivery, HighDescriptorsWaitAsWell) {
    ASSERT_TRUE(listen({"81"}));
    auto r = testmod(this, {"70", "send", "81", "9", "1", "01", "2000"}, env({"TESTMOD_FDS=1100"}));
    if (r.status == 77) GTEST_SKIP() << "this system allows too few descriptors";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "send 0\n");

    kill(router->pid, SIGSTOP);
    r = testmod(this, {"70", "post", "81", "5", "1", "01"},
                env({"TESTMOD_FDS=1100", "ZQBUS_TIMEOUT_MS=300"}));
    kill(router->pid, SIGCONT);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("did not answer within 300 ms"), std::string::npos) << r.err;
}

TEST_F(delivery, AbsentModuleIsReportedAtOnce) {
    // With a long timeout set, a prompt answer shows the router's verdict
    // was used rather than a timeout.
    for (const char *kind : {"send", "post"}) {
        std::vector<std::string> args = {"70", kind, "99", "5", "1", "01"};
        if (std::string(kind) == "send") args.push_back("0");
        args.insert(args.begin(), program("testmod"));
        auto r = run(args, env({"ZQBUS_TIMEOUT_MS=60000"}), 5000);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 2) << kind;
        EXPECT_NE(
            r.err.find(std::string(kind) + " message 5 to module 99: no such module on the bus"),
            std::string::npos)
            << r.err;
    }
}

TEST_F(delivery, BroadcastWithNobodyElseSucceeds) {
    auto r = testmod(this, {"70", "bcast", "5", "1", "01"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(delivery, MissingRouterIsReportedWithPathAndReason) {
    std::string none = dir + "/none.sock";
    auto r = testmod(this, {"70", "post", "81", "5", "1", "01"}, {"ZQBUS_SOCKET=" + none});
    EXPECT_EQ(r.status, 2);
    const std::string fix = "; start busrouter, or set ZQBUS_SOCKET to a running router's socket\n";
    EXPECT_EQ(r.err, "testmod: no bus router at " + none + ": No such file or directory" + fix);

    // A socket file nobody listens on (a router that died).
    std::string stale = dir + "/stale.sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    ASSERT_EQ(bind(fd, (sockaddr *)&addr, sizeof addr), 0);
    close(fd);
    r = testmod(this, {"70", "post", "81", "5", "1", "01"}, {"ZQBUS_SOCKET=" + stale});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "testmod: no bus router at " + stale + ": Connection refused" + fix);
}

TEST_F(delivery, TakenAndReservedIdsAreRefused) {
    ASSERT_TRUE(listen({"81"}));
    struct {
        const char *id, *why;
    } cases[] = {{"81", "module 81 is already on the bus"},
                 {"51", "51 is not a module id that can join"},
                 {"0", "0 is not a module id that can join"}};
    for (auto &c : cases) {
        auto r = run({program("buslisten"), c.id}, env());
        EXPECT_EQ(r.status, 2) << c.id;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    }
}

TEST_F(delivery, AsyncSendReportsAcknowledgementAndFailure) {
    ASSERT_TRUE(listen({"81"}));
    auto r = testmod(this, {"70", "async", "81", "12", "2000"}, env());
    EXPECT_EQ(r.out, "async queued 0\nasync 0 from 81 msg 12\n");
    r = testmod(this, {"70", "async", "99", "12", "2000"}, env());
    EXPECT_EQ(r.out, "async queued 0\nasync -1 from 99 msg 12\n");
}

TEST_F(delivery, ListenerStopsAfterCountAndAcknowledgesFirst) {
    child *a = listen({"-n", "2", "81"});
    ASSERT_TRUE(a);
    auto r = testmod(this, {"70", "send", "81", "1", "1", "", "0", "send", "81", "2", "1", "", "0"},
                     env());
    EXPECT_EQ(r.out, "send 0\nsend 0\n");
    EXPECT_TRUE(wait_exit(a));
    EXPECT_EQ(a->status, 0);
    EXPECT_EQ(lines(a->out).size(), 2u);
}

// Posts that arrive together with the last one counted are not printed.
TEST_F(delivery, ListenerPrintsNoMoreThanItsCount) {
    child *a = listen({"-n", "2", "81"});
    ASSERT_TRUE(a);
    std::vector<std::string> args = {"70"};
    for (const char *msg : {"1", "2", "3", "4", "5"})
        args.insert(args.end(), {"post", "81", msg, "1", "0a"});
    testmod(this, args, env());
    EXPECT_TRUE(wait_exit(a));
    EXPECT_EQ(a->status, 0);
    auto got = lines(a->out);
    ASSERT_EQ(got.size(), 2u) << a->out;
    EXPECT_NE(got[1].find("\"msg\":2,"), std::string::npos) << got[1];
}

// ---- a client that writes frames itself ----

// A module that ended a moment ago may have its hang-up still unread by the
// router when the next one joins with its id (a script running one probe
// after another): the hang-up counts, and the newcomer is welcomed.
TEST_F(delivery, JoinAfterAnUnreadHangUpIsWelcomed) {
    child *l = listen({"82"});
    ASSERT_TRUE(l);
    int a = raw_join(sock, 70);
    ASSERT_GE(a, 0);
    // While the router sleeps, the first one sends its last frame and goes,
    // and the next one connects and says hello: the router reads the last
    // frame, then takes the newcomer, before it reads the hang-up.
    kill(router->pid, SIGSTOP);
    bus_frame post = {};
    post.type = BUS_POST;
    post.to = 99;
    post.seq = 1;
    EXPECT_TRUE(send_all(a, frame(post, std::string(200, 'x')))); // longer than what follows
    close(a);
    // Its first message travels with its hello, as a one-shot run's does.
    post.to = 82;
    post.msg = 33;
    int b = raw_connect(sock);
    EXPECT_TRUE(b >= 0 && send_all(b, frame(BUS_HELLO, 70) + frame(post, "\x0a")));
    kill(router->pid, SIGCONT);
    std::string why;
    bus_frame answer = read_frame(b, 2000, &why);
    EXPECT_EQ(answer.type, BUS_WELCOME) << why;
    EXPECT_EQ(read_frame(b, 2000).status, BUS_DELIVERED);
    ASSERT_TRUE(wait_lines(l, 1));
    EXPECT_EQ(json_field(lines(l->out)[0], "msg"), "33");
    EXPECT_EQ(json_field(lines(l->out)[0], "data"), "0a");
    close(b);
}

TEST_F(delivery, SenderIsTheJoinedIdWhateverTheFrameSays) {
    child *a = listen({"82"});
    ASSERT_TRUE(a);
    int fd = raw_join(sock, 70);
    ASSERT_GE(fd, 0);

    for (int forged : {81, 51, 82, -1}) {
        bus_frame f = {};
        f.type = BUS_POST;
        f.from = forged;
        f.to = 82;
        f.msg = 77;
        f.seq = 1;
        EXPECT_TRUE(send_all(fd, frame(f, "\x01")));
        bus_frame v = read_frame(fd, 1000);
        EXPECT_EQ(v.type, BUS_VERDICT);
        EXPECT_EQ(v.status, BUS_DELIVERED);
    }
    ASSERT_TRUE(wait_lines(a, 4));
    for (const auto &line : lines(a->out))
        EXPECT_EQ(json_field(line, "from"), "70") << line;
    close(fd);
}

TEST_F(delivery, ProtocolBreachesCloseTheConnection) {
    struct {
        const char *what;
        uint16_t type;
        uint32_t len;
    } cases[] = {{"a message before joining", BUS_POST, 0},
                 {"a router's frame", BUS_WELCOME, 0},
                 {"an oversized frame", BUS_POST, BUS_MAX_PAYLOAD + 1}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool joins = c.type != BUS_POST || c.len; // all but the message before joining
        int fd = joins ? raw_join(sock, 70) : raw_connect(sock);
        ASSERT_GE(fd, 0);
        bus_frame f = {};
        f.type = c.type;
        f.to = 82;
        ASSERT_TRUE(send_all(fd, with_len(frame(f), c.len)));
        char byte;
        pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        EXPECT_EQ(read(fd, &byte, 1), 0) << "the router should have closed the connection";
        close(fd);
    }
    // The router is still there for everyone else.
    auto r = testmod(this, {"70", "bcast", "5", "1", ""}, env());
    EXPECT_EQ(r.status, 0) << r.err;
}

// The router serves its own user and root only.
TEST_F(delivery, OtherUsersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    chmod(dir.c_str(), 0755);
    chmod(sock.c_str(), 0666); // let the kernel pass the connection, so the router decides
    char result = stranger_connects(sock, 65534);
    EXPECT_EQ(result, 'r') << "w: welcomed, c: closed without a reason, x: could not connect";
}

// A module refuses a router of another user (not root), and says how to
// reach its own. The other user's socket: one that user listens on.
TEST_F(delivery, AnotherUsersBusIsRefusedWithTheFix) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    std::string theirs = dir + "/theirs", path = theirs + "/bus.sock";
    chmod(dir.c_str(), 0711);
    pid_t pid = stranger_listens(theirs, path, 65534);
    ASSERT_GT(pid, 0) << "the other user could not listen on " << path;
    auto r = run({program("buslisten"), "81"}, {"ZQBUS_SOCKET=" + path});
    stranger_stops(pid);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "buslisten: the bus at " + path +
                  " belongs to another user; set ZQBUS_SOCKET to your own router's socket\n");
}

TEST_F(delivery, RouterTakesItsSocketAwayAndRefusesASecondRouter) {
    auto second = run({program("busrouter")}, env());
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("already listening on " + sock), std::string::npos) << second.err;

    stop(router);
    struct stat st;
    EXPECT_NE(lstat(sock.c_str(), &st), 0) << "socket left behind";
    // A new router starts on the same path.
    child *again = spawn({program("busrouter")});
    EXPECT_TRUE(wait_err(again, "listening on " + sock)) << again->err;
}

// A router that takes connections but never answers (stopped, say) must not
// leave a module waiting forever.
TEST_F(delivery, SilentRouterEndsTheWaitWithStatusTwo) {
    kill(router->pid, SIGSTOP);
    auto r = testmod(this, {"70", "post", "81", "5", "1", "01"}, env({"ZQBUS_TIMEOUT_MS=300"}));
    kill(router->pid, SIGCONT);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "testmod: cannot join the bus at " + sock +
                         " as module 70: the router did not answer within 300 ms\n");
}

// A router that takes the connection, reads the join and hangs up without a
// word: the request that went with the join fails, whatever its kind, and
// the program says so before it ends.
TEST_F(delivery, RouterClosingWithoutAnAnswerFailsTheRequest) {
    std::string fake = dir + "/fake.sock";
    int ls = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", fake.c_str());
    ASSERT_EQ(bind(ls, (sockaddr *)&addr, sizeof addr), 0);
    ASSERT_EQ(::listen(ls, 8), 0);
    for (const char *kind : {"post", "send"}) {
        std::vector<std::string> args = {program("testmod"), "70", kind, "81", "5", "1", "01"};
        if (std::string(kind) == "send") args.push_back("0");
        child *c = start(args, {"ZQBUS_SOCKET=" + fake});
        int fd = accept(ls, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        char hello[sizeof(bus_frame)];
        EXPECT_EQ(recv(fd, hello, sizeof hello, MSG_WAITALL), (ssize_t)sizeof hello);
        close(fd);
        EXPECT_TRUE(wait_exit(c, 5000));
        EXPECT_EQ(c->status, 2) << kind << ": " << c->out << c->err;
        EXPECT_EQ(c->err, "testmod: cannot join the bus at " + fake +
                              " as module 70: the router closed the connection\n")
            << kind;
        delete c;
    }
    close(ls);
}

// A module may delete itself from inside filter(): the platform's own state
// for it outlives the call, and the process ends cleanly when nothing is left.
TEST_F(delivery, ModuleDeletedInsideItsFilterEndsCleanly) {
    child *m = spawn({program("testmod"), "72", "delete-on-message"});
    ASSERT_TRUE(wait_lines(m, 1)) << m->err;
    auto r = testmod(this, {"70", "post", "72", "33", "1", "01"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_exit(m));
    EXPECT_EQ(m->status, 0) << m->err;
    EXPECT_EQ(m->out, "waiting\ndeleting on message 33\n");
}

// The join travels with the first request: a refused join fails that
// request with one line saying why, not a second line about the request. A
// send says so when it returns; a post, which does not wait for its
// verdict, by the run's status, and by its own result too when the router
// has closed the connection before the post is written (under emulation,
// often).
TEST_F(delivery, RefusedJoinFailsTheFirstRequestWithOneLine) {
    ASSERT_TRUE(listen({"70"}));
    for (const char *kind : {"post", "send"}) {
        std::vector<std::string> args = {"70", kind, "81", "5", "1", "01"};
        if (std::string(kind) == "send") args.push_back("0");
        auto r = testmod(this, args, env());
        EXPECT_EQ(r.status, 2);
        if (std::string(kind) == "send")
            EXPECT_EQ(r.out, "send -1\n");
        else
            EXPECT_TRUE(r.out == "post 0\n" || r.out == "post -1\n") << r.out;
        EXPECT_EQ(r.err, "testmod: cannot join the bus at " + sock +
                             " as module 70: module 70 is already on the bus\n");
    }
}

// The verdicts a module gets for posts to a live module, an absent one and
// the live one again, in one write: a module that takes runs hears the
// failure on its own, before any run that reaches past it, and no verdict
// of its own for a delivered post; one that does not take runs gets a
// verdict for each, as before.
TEST_F(delivery, ARunOfVerdictsNeverCoversAFailureInItsMiddle) {
    int receiver = raw_join(sock, 81);
    ASSERT_GE(receiver, 0);
    const int32_t to[] = {81, 4242, 81, 81};
    for (uint16_t flags : {(uint16_t)BUS_F_RUN, (uint16_t)0}) {
        SCOPED_TRACE(flags ? "takes runs" : "one verdict each");
        int fd = raw_connect(sock);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, frame(BUS_HELLO, 70, 51, 0, "", flags)));
        ASSERT_EQ(read_frame(fd, 3000).type, BUS_WELCOME);
        std::string posts;
        for (uint32_t i = 0; i < 4; i++) {
            bus_frame f = {};
            f.type = BUS_POST;
            f.to = to[i];
            f.msg = 9;
            f.seq = i + 1;
            posts += frame(f, "ab");
        }
        ASSERT_TRUE(send_all(fd, posts));
        uint32_t covered = 0;        // the runs reach this far
        std::vector<uint32_t> alone; // the posts with a verdict of their own
        while (flags ? covered < 4 : alone.size() < 4) {
            bus_frame v = read_frame(fd, 3000);
            ASSERT_EQ(v.type, BUS_VERDICT) << "no verdict for every post";
            if (v.flags & BUS_F_RUN) {
                ASSERT_TRUE(flags) << "a run for a module that does not take them";
                EXPECT_EQ(v.status, BUS_DELIVERED);
                if (v.seq >= 2) {
                    ASSERT_EQ(std::count(alone.begin(), alone.end(), 2u), 1)
                        << "a run reached past the failure before it was said";
                }
                covered = v.seq;
            } else {
                alone.push_back(v.seq);
                EXPECT_EQ(v.status, v.seq == 2 ? BUS_NO_MODULE : BUS_DELIVERED) << v.seq;
            }
        }
        if (flags) {
            EXPECT_EQ(covered, 4u);
            EXPECT_EQ(alone, std::vector<uint32_t>{2});
        } else {
            EXPECT_EQ(alone, (std::vector<uint32_t>{1, 2, 3, 4}));
        }
        close(fd);
    }
    close(receiver);
}

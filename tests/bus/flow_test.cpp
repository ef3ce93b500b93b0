// Flow control and losses, end to end: producers are held to their
// consumers' pace, nothing the bus accepted is lost, a receiver that stops
// reading is dealt with, and a module hears of everything it had received
// before its router went away.
#include "bus.h"
#include "bus_frame.h"
#include "fake_router.h"
#include "log.h"
#include "proc_stats.h"
#include "raw_client.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using flow = bus_test;

static std::string flood_line(long n) {
    return "flood posted " + std::to_string(n) + "\n";
}

// What a flood's producer posted, less the posts it said failed: what the
// router accepted.
static long accepted_of(const child *p) {
    long posted = strtol(p->out.c_str() + strlen("flood posted "), nullptr, 10);
    long failed = 0;
    for (const auto &line : lines(p->err))
        if (line.find(": post message 7 to module 81: ") != std::string::npos) failed++;
    return posted - failed;
}

// The number a flood message carries: its first four bytes, little-endian, in the JSON hex.
static long number_in(const std::string &line) {
    std::string hex = json_field(line, "data").substr(0, 8);
    unsigned char b[4];
    for (int i = 0; i < 4; i++)
        b[i] = (unsigned char)strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16);
    return b[0] | b[1] << 8 | b[2] << 16 | (long)b[3] << 24;
}

// A consumer that stops now and then for a tenth of a second falls far
// behind a producer of 16 KiB messages: the producer must wait for it, and
// every message must arrive once, whole and in order.
TEST_F(flow, SlowConsumerSlowsItsProducerAndLosesNothing) {
    long n = 20000;
    child *s = sink(81, n, n / 10, 100);
    ASSERT_TRUE(s);
    child *p = spawn_testmod({"70", "flood", "81", "16384", std::to_string(n)});
    ASSERT_TRUE(wait_exit(p, 300000)) << "the producer did not finish";
    EXPECT_EQ(p->status, 0) << p->err;
    EXPECT_EQ(p->out, flood_line(n));
    ASSERT_TRUE(wait_exit(s, 60000)) << s->out;
    EXPECT_EQ(s->out, "sink ready\nsink got " + std::to_string(n) + " from 1 senders, 0 faults\n");
}

// A producer's posts behind the first of a turn are gathered, and written
// before it waits for room among them: else each window would wait out the
// whole of its verdicts' wait (a minute here) for frames never written.
TEST_F(flow, GatheredPostsAreWrittenBeforeTheProducerWaits) {
    long n = 5000;
    child *s = sink(81, n);
    ASSERT_TRUE(s);
    child *p =
        spawn_testmod({"70", "flood", "81", "16", std::to_string(n)}, {"ZQBUS_TIMEOUT_MS=60000"});
    ASSERT_TRUE(wait_exit(p, 20000)) << "the producer waited for posts it had not written";
    EXPECT_EQ(p->status, 0) << p->err;
    EXPECT_EQ(p->out, flood_line(n));
    ASSERT_TRUE(wait_exit(s, 20000)) << s->out;
    EXPECT_EQ(s->out, "sink ready\nsink got " + std::to_string(n) + " from 1 senders, 0 faults\n");
}

TEST_F(flow, EightProducersEachKeepTheirOrder) {
    long n = 20000;
    child *s = sink(81, 8 * n);
    ASSERT_TRUE(s);
    std::vector<child *> producers;
    for (int k = 0; k < 8; k++)
        producers.push_back(
            spawn_testmod({std::to_string(70 + k), "flood", "81", "16", std::to_string(n)}));
    for (child *p : producers) {
        ASSERT_TRUE(wait_exit(p, 300000)) << "a producer did not finish";
        EXPECT_EQ(p->status, 0) << p->err;
        EXPECT_EQ(p->out, flood_line(n));
    }
    ASSERT_TRUE(wait_exit(s, 60000)) << s->out;
    EXPECT_EQ(s->out,
              "sink ready\nsink got " + std::to_string(8 * n) + " from 8 senders, 0 faults\n");
}

// A stopped receiver: posts to it fail in time and name it, the rest of the
// bus goes on, the router's memory stays bounded; woken before the stall
// limit it gets everything that was accepted; left stopped, it is
// disconnected and its id is free again.
TEST_F(flow, StoppedReceiverIsHeldAgainstThenDisconnected) {
    // Long enough for the first part to end before it, on a loaded machine too.
    restart_router({}, {"ZQBUS_STALL_MS=8000"});
    child *slow = listen({"81"});
    child *other = listen({"82"});
    ASSERT_TRUE(slow && other);
    long rss_before = status_kib(router->pid, "VmRSS");
    kill(slow->pid, SIGSTOP);

    std::vector<std::string> wait_1s = {"ZQBUS_TIMEOUT_MS=1000"};
    child *p = spawn_testmod({"70", "flood", "81", "16384", "1000"}, wait_1s);
    // While the producer is held, another module's traffic goes on.
    auto r = run({program("testmod"), "71", "post", "82", "5", "1", "0a"}, env(wait_1s));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_lines(other, 1));

    ASSERT_TRUE(wait_exit(p, 10000)) << "the held post did not end in time";
    EXPECT_EQ(p->status, 2);
    EXPECT_NE(p->err.find("post message 7 to module 81: module 81 is not reading its messages"),
              std::string::npos)
        << p->err;
    long accepted = accepted_of(p);
    EXPECT_GT(accepted, 0) << p->out << p->err;
    EXPECT_LT(accepted, 1000) << p->out << p->err;
    // More producers find the queue full: none of it stays in the router.
    std::vector<child *> more;
    for (int k = 0; k < 3; k++)
        more.push_back(
            spawn_testmod({std::to_string(72 + k), "flood", "81", "16384", "100"}, wait_1s));
    for (child *m : more) {
        ASSERT_TRUE(wait_exit(m, 10000));
        EXPECT_EQ(m->status, 2);
        EXPECT_EQ(accepted_of(m), 0) << m->out << m->err;
    }
    if (!emulated()) {
        // One receiver's queue (1 MiB) and a frame per sender, with room to spare.
        long peak = status_kib(router->pid, "VmHWM");
        EXPECT_LT(peak - rss_before, 8 * 1024) << "router grew from " << rss_before << " KiB";
    }

    kill(slow->pid, SIGCONT);
    ASSERT_TRUE(wait_lines(slow, (size_t)accepted, 20000))
        << lines(slow->out).size() << " lines; listener ("
        << (alive(slow->pid) ? "running" : "gone") << ", status " << slow->status
        << "): " << slow->err << "router: " << router->err << "producer: " << p->err.substr(0, 400);
    auto got = lines(slow->out);
    EXPECT_EQ(got.size(), (size_t)accepted);
    for (long i = 0; i < (long)got.size(); i++)
        ASSERT_EQ(number_in(got[i]), i + 1) << got[i].substr(0, 100);

    // Stopped for good: disconnected after the stall limit, its id free again.
    kill(slow->pid, SIGSTOP);
    p = spawn_testmod({"70", "flood", "81", "16384", "1000"}, wait_1s);
    ASSERT_TRUE(wait_exit(p, 10000));
    auto start = std::chrono::steady_clock::now();
    child *again = nullptr;
    long small_accepted = 0; // a one-byte post still finds room in the queue
    for (int tries = 0; tries < 80 && !again; tries++) {
        usleep(250000);
        auto j = run({program("testmod"), "73", "post", "81", "5", "1", "0a"}, env(wait_1s));
        small_accepted += j.status == 0;
        if (j.err.find("no such module") != std::string::npos) again = listen({"81"});
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    ASSERT_TRUE(again) << "module 81 was never disconnected";
    EXPECT_GT(waited, 2000) << "disconnected long before the stall limit";
    r = run({program("testmod"), "74", "post", "81", "5", "1", "0b"}, env(wait_1s));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_lines(again, 1));
    // The router says how many accepted messages went with it: with what
    // the old one still finds in its socket, that is every one of them.
    ASSERT_TRUE(wait_err(router, "disconnected, with ")) << router->err;
    size_t at = router->err.find("disconnected, with ") + strlen("disconnected, with ");
    long dropped = strtol(router->err.c_str() + at, nullptr, 10);
    long accepted_later = accepted_of(p);
    // The old one hears it has lost the bus once it runs again.
    kill(slow->pid, SIGCONT);
    ASSERT_TRUE(wait_exit(slow, 20000));
    EXPECT_EQ(slow->status, 2);
    EXPECT_NE(slow->err.find("lost the connection to the bus router"), std::string::npos)
        << slow->err;
    long read_later = (long)lines(slow->out).size() - accepted;
    EXPECT_GT(dropped, 0) << router->err;
    EXPECT_EQ(read_later + dropped, accepted_later + small_accepted)
        << read_later << " read after the second stop, " << dropped << " dropped; " << router->err
        << p->err.substr(0, 300);
}

// Fills the queue of a stopped listener 81 with 16 KiB posts from module 71
// until the router holds no more for it: its socket first, then its queue.
static long fill_queue_of_81(const std::vector<std::string> &env) {
    auto r = run({program("testmod"), "71", "flood", "81", "16384", "2000"}, env);
    EXPECT_EQ(r.status, 2) << "the flood was never held: " << r.err;
    return strtol(r.out.c_str() + strlen("flood posted "), nullptr, 10);
}

// A send queued behind a post that waits for room is read by the router only
// once the post is given up, after the send's own wait: it is answered
// "expired" and never reaches its receiver, which would otherwise act on a
// request its sender reported failed.
TEST_F(flow, ASendBehindAHeldPostIsNeverHandedOverLate) {
    child *full = listen({"81"});
    child *other = listen({"82"});
    ASSERT_TRUE(full && other);
    kill(full->pid, SIGSTOP);
    fill_queue_of_81(env({"ZQBUS_TIMEOUT_MS=1000"}));
    // Larger than what room its queue has left.
    std::string big(2 * 20000, 'a');
    auto r = run({program("testmod"), "70", "post", "81", "5", "1", big, "send", "82", "9", "1",
                  "01", "1000"},
                 env());
    kill(full->pid, SIGCONT);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "post 0\nsend -1\n") << r.err;
    EXPECT_NE(r.err.find("no acknowledgement within 1000 ms"), std::string::npos) << r.err;
    EXPECT_FALSE(wait_lines(other, 1, 1500)) << "the failed send arrived: " << other->out;
}

// A send that waits in its receiver's queue past its sender's deadline is
// taken out before it goes: the receiver, behind and then catching up, gets
// the posts before and after it, not the send its sender reported failed.
TEST_F(flow, ASendThatExpiresInItsReceiversQueueIsTakenOut) {
    child *slow = listen({"81"});
    ASSERT_TRUE(slow);
    kill(slow->pid, SIGSTOP);
    // More than its socket takes, far less than its queue: all accepted.
    auto r = run({program("testmod"), "71", "flood", "81", "16384", "60"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({program("testmod"), "70", "send", "81", "9", "1", "01", "500"}, env());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "send -1\n");
    kill(slow->pid, SIGCONT);
    r = run({program("testmod"), "72", "post", "81", "6", "1", "0b"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_lines(slow, 61, 10000)) << lines(slow->out).size() << " lines";
    EXPECT_FALSE(wait_lines(slow, 62, 500));
    for (const auto &line : lines(slow->out))
        EXPECT_NE(json_field(line, "kind"), "send") << "the expired send arrived";
    EXPECT_EQ(json_field(lines(slow->out).back(), "msg"), "6");
    stop(router);
    EXPECT_NE(router->err.find("1 sends to module 81 expired in its queue"), std::string::npos)
        << router->err;
}

// Once the router has given up on one message for a receiver that does not
// read, the sender's next messages for it fail at once rather than each
// waiting its full time: a producer with many posts on their way learns in
// one wait, not in one per post.
TEST_F(flow, PostsBehindAGivenUpOneFailAtOnce) {
    child *slow = listen({"81"});
    ASSERT_TRUE(slow);
    kill(slow->pid, SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    // 16-byte posts: the queue takes tens of thousands, then 16 are on their way.
    auto r = run({program("testmod"), "70", "flood", "81", "16", "200000"},
                 env({"ZQBUS_TIMEOUT_MS=1000"}));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    kill(slow->pid, SIGCONT);
    EXPECT_EQ(r.status, 2);
    size_t failed = 0;
    for (const auto &line : lines(r.err))
        failed += line.find("module 81 is not reading its messages") != std::string::npos;
    EXPECT_GE(failed, 2u) << r.err.substr(0, 500) << "listener ("
                          << (alive(slow->pid) ? "running" : "gone") << "): " << slow->err
                          << "router: " << router->err;
    EXPECT_LT(ms, 6000) << "each post behind the first waited its own second";
}

// A device boots its modules at once: every one of them joins.
TEST_F(flow, AThousandModulesJoinAtOnce) {
    std::vector<child *> groups;
    for (int k = 0; k < 4; k++)
        groups.push_back(spawn_testmod({std::to_string(1000 + 250 * k), "many", "250"},
                                       {"ZQBUS_TIMEOUT_MS=30000"}));
    for (child *g : groups) {
        ASSERT_TRUE(wait_exit(g, 120000));
        if (g->status == 77) GTEST_SKIP() << "this system allows too few descriptors";
        EXPECT_EQ(g->status, 0) << g->err;
        EXPECT_EQ(g->out, "joined 250\n") << g->err.substr(0, 300);
    }
}

// Messages a module has read before its router went away reach filter()
// first; then it hears of the loss.
TEST_F(flow, MessagesReadBeforeTheRouterWentAwayAreHandled) {
    child *l = listen({"81"});
    child *s = sink(82, 1000);
    ASSERT_TRUE(l && s);
    kill(l->pid, SIGSTOP);
    kill(s->pid, SIGSTOP);
    auto r = run({program("testmod"), "70", "flood", "82", "16", "10"}, env());
    EXPECT_EQ(r.out, flood_line(10)) << r.err;
    std::vector<std::string> args = {program("testmod"), "70"};
    for (int i = 0; i < 10; i++)
        args.insert(args.end(), {"post", "81", std::to_string(100 + i), "1", "0a"});
    r = run(args, env());
    EXPECT_EQ(r.status, 0) << r.err;
    stop(router);
    delete router;
    router = nullptr;
    kill(l->pid, SIGCONT);
    kill(s->pid, SIGCONT);
    // The module's on_release() comes after its last message.
    ASSERT_TRUE(wait_exit(s, 10000));
    EXPECT_EQ(s->status, 2);
    EXPECT_EQ(s->out, "sink ready\nreleased after 10 messages\n");
    ASSERT_TRUE(wait_exit(l, 10000));
    EXPECT_EQ(l->status, 2);
    auto got = lines(l->out);
    ASSERT_EQ(got.size(), 10u) << l->out;
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(json_field(got[i], "msg"), std::to_string(100 + i));
    EXPECT_NE(l->err.find("lost the connection to the bus router"), std::string::npos) << l->err;
}

// A module waiting for an acknowledgement while four producers pour 1 MiB
// messages on it reads them only up to its inbox's bound (1 MiB): it
// neither grows without end nor waits past its own deadline and the grace
// for the router's word, and the router holds the producers meanwhile.
TEST_F(flow, ModuleWaitingForAnAcknowledgementUnderAFloodKeepsItsBounds) {
    ASSERT_TRUE(listen({"--no-ack", "81"}));
    child *w = spawn_testmod({"90", "timed-send", "81", "8000"});
    ASSERT_TRUE(wait_lines(w, 1, 10000)) << w->err;
    ASSERT_EQ(w->out, "timed-send ready\n");
    std::vector<child *> producers;
    for (int k = 0; k < 4; k++)
        producers.push_back(
            spawn_testmod({std::to_string(71 + k), "flood", "90", "1048576", "100000"},
                          {"ZQBUS_TIMEOUT_MS=30000"}));
    // The inbox and the buffer being read into, a few times over; a module
    // that reads without end passes it within a second, and is stopped
    // long before it takes the machine.
    const long bound_kib = 64 * 1024;
    long peak = 0;
    long long deadline = now_ms() + 20000;
    while (alive(w->pid) && now_ms() < deadline && peak < 8 * bound_kib) {
        long hwm = status_kib(w->pid, "VmHWM");
        if (hwm > peak) peak = hwm;
        usleep(20000);
    }
    if (peak >= 8 * bound_kib) stop(w);
    ASSERT_TRUE(wait_exit(w, 5000)) << "still waiting after 25 s";
    if (!emulated()) {
        EXPECT_LT(peak, bound_kib) << "peak " << peak << " KiB";
    }
    long ms = -1;
    EXPECT_EQ(sscanf(w->out.c_str(), "timed-send ready\ntimed-send -1 after %ld ms\n", &ms), 1)
        << w->out;
    EXPECT_GE(ms, 8000) << w->out;
    EXPECT_LE(ms, 10000) << w->out; // its wait, the grace, and room for a loaded machine
    EXPECT_EQ(w->status, 2);
    // Unanswered: the library's word or the router's (docs/bus.md, S3).
    EXPECT_EQ(lines(w->err).size(), 1u) << w->err;
    EXPECT_EQ(w->err.rfind("testmod: send message 9 to module 81: ", 0), 0u) << w->err;
    EXPECT_NE(w->err.find("within 8000 ms"), std::string::npos) << w->err;
    // The flood was there: the module read up to its bound, more waited
    // behind it, and the producers stopped once it had gone.
    long posted = 0;
    for (child *p : producers) {
        ASSERT_TRUE(wait_exit(p, 10000)) << "a producer is still held";
        posted += strtol(p->out.c_str() + strlen("flood posted "), nullptr, 10);
    }
    EXPECT_GT(posted, 1) << "fewer messages than the inbox holds";
}

// F2: a module whose filter() is slow reads no further ahead of it than its
// inbox's bound, twice its rx_depth (testmod's is 16) of messages, though
// it reads between batches: what a router can write to it is that and the
// kernel's socket buffer, not megabytes, so the router sees the consumer's
// pace and holds its producers.
TEST_F(flow, ABusyModuleReadsOnlyItsInboxsBoundAhead) {
    fake_router fake;
    ASSERT_TRUE(fake.listen_at(dir + "/fake.sock"));
    // Each filter() takes 50 ms: a batch of 16, 0.8 s.
    child *m = start({program("testmod"), "70", "sink", "100000", "1", "50"},
                     {"ZQBUS_SOCKET=" + fake.path});
    children.push_back(m);
    ASSERT_TRUE(fake.welcome());
    ASSERT_TRUE(wait_lines(m, 1)) << m->err;
    bus_frame f = {};
    f.type = BUS_POST;
    f.flags = BUS_F_DEADLINE;
    f.from = 61;
    f.to = 70;
    f.msg = 7;
    f.mask = 1;
    const size_t size = 1024;
    std::string posts;
    for (uint32_t n = 1; n <= 64; n++) {
        f.seq = n;
        std::string payload(size, 'p');
        memcpy(&payload[0], &n, 4);
        for (size_t i = 4; i < size; i++)
            payload[i] = (char)(n * 31 + i); // testmod's numbered message n
        posts += frame(f, payload);
    }
    // Posts for 4 s, as fast as the module's socket takes them.
    size_t written = 0;
    for (long long end = now_ms() + 4000; now_ms() < end;) {
        ssize_t n = write(fake.fd, posts.data() + written % posts.size(),
                          posts.size() - written % posts.size());
        if (n > 0)
            written += (size_t)n;
        else
            usleep(10000);
    }
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    ASSERT_EQ(getsockopt(fake.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
    // The socket's buffer (the kernel counts its own overhead in it), the
    // inbox's 32 messages, one read of at most 64 KiB being handled, and
    // the 80 messages filter() takes in 4 s (about 180 KiB in all), with
    // room to spare; a module bound by bytes alone reads its 1 MiB.
    size_t bound = (size_t)sndbuf + 400 * 1024;
    printf("written %zu bytes, bound %zu\n", written, bound);
    EXPECT_LT(written, bound) << "the module read far ahead of its filter()";
    EXPECT_GT(written, 32 * size) << "the module read less than its bound";
}

// Only the destination of a send can acknowledge it: another module that
// answers in its place, guessing its sequence number, is not heard.
TEST_F(flow, AcknowledgementCountsOnlyFromTheDestination) {
    ASSERT_TRUE(listen({"--no-ack", "81"}));
    int rogue = raw_join(sock, 82);
    ASSERT_GE(rogue, 0);

    child *sync = spawn_testmod({"70", "send", "81", "9", "1", "01", "1500"});
    child *async = spawn_testmod({"71", "async", "81", "12", "1500"});
    for (int i = 0; i < 60; i++) {
        for (int sender : {70, 71}) {
            for (uint32_t seq = 1; seq <= 2; seq++) {
                bus_frame ack = {};
                ack.type = BUS_ACK;
                ack.to = sender;
                ack.msg = sender == 70 ? 9 : 12;
                ack.seq = seq;
                send_all(rogue, frame(ack));
            }
        }
        usleep(25000);
    }
    ASSERT_TRUE(wait_exit(sync));
    ASSERT_TRUE(wait_exit(async));
    close(rogue);
    EXPECT_EQ(sync->status, 2);
    EXPECT_EQ(sync->out, "send -1\n");
    // Unanswered: the library's word or the router's (docs/bus.md, S3).
    EXPECT_NE(sync->err.find("within 1500 ms"), std::string::npos) << sync->err;
    EXPECT_EQ(async->out, "async queued 0\nasync -1 from 81 msg 12\n");
}

// A router that welcomes a module and then sends a frame no router would:
// the module says so and ends with status 2, and does not crash.
TEST_F(flow, MalformedFrameAfterTheWelcomeIsReported) {
    std::string fake = dir + "/fake.sock";
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", fake.c_str());
    ASSERT_EQ(bind(lfd, (sockaddr *)&addr, sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    child *l = start({program("buslisten"), "81"}, {"ZQBUS_SOCKET=" + fake});
    pollfd p = {lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    int fd = accept(lfd, nullptr, nullptr);
    ASSERT_NE(read_frame(fd, 5000).type, 0) << "no hello came";
    bus_frame f = {};
    f.type = BUS_WELCOME;
    std::string bytes = frame(f);
    f.type = BUS_POST;
    bytes += with_len(frame(f), 0xFFFFFFFFu);
    ASSERT_TRUE(send_all(fd, bytes));
    bool ended = wait_exit(l, 10000);
    close(fd);
    close(lfd);
    if (!ended) stop(l);
    EXPECT_TRUE(ended);
    EXPECT_EQ(l->status, 2) << l->err;
    EXPECT_NE(l->err.find("malformed frame"), std::string::npos) << l->err;
    delete l;
}

// A client that repeats a fault without end cannot make the router repeat
// its warning without end.
TEST_F(flow, RepeatedWarningsAreLimited) {
    for (int i = 0; i < 200; i++) {
        int fd = raw_connect(sock);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "garbage that is no frame at all.."));
        close(fd);
    }
    // One module's traffic after them shows they have all been handled.
    ASSERT_TRUE(listen({"81"}));
    auto r = run({program("testmod"), "70", "post", "81", "5", "1", "0a"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    stop(router);
    size_t warnings = 0;
    for (auto &line : lines(router->err))
        warnings += line.find("protocol error") != std::string::npos;
    EXPECT_GE(warnings, 1u) << router->err;
    EXPECT_LE(warnings, (size_t)ZQ_RATE_LINES) << router->err;
    delete router;
    router = nullptr;
}

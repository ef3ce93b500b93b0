// No client can hold the bus: monitors and modules that stop reading, and
// clients that send frames in part, are charged for what the router holds
// for them, cut off or disconnected in time, and a module that reads its
// messages keeps its traffic going meanwhile. Each test runs its own router;
// the misbehaving clients are plain sockets.
#include "bus.h"
#include "bus_frame.h"
#include "log.h"
#include "proc_stats.h"
#include "raw_client.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using isolation = bus_test;

// The sanitizers' allocators and an emulator's own memory blur a router's
// resident size; the bounds below are checked on a plain native build.
static bool rss_measurable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return !emulated();
#endif
}

// Connections the test holds; closed at the end of the test, early or not.
struct sockets {
    std::vector<int> fds;
    ~sockets() {
        for (int fd : fds)
            close(fd);
    }
};

static int raw_monitor(const std::string &sock) {
    int fd = raw_connect(sock);
    if (fd < 0) return -1;
    if (!send_all(fd, frame(BUS_HELLO, 0, 0, 0, "", BUS_F_MONITOR)) ||
        read_frame(fd, 3000).type != BUS_WELCOME) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the router closes fd within timeout_ms, seen without reading a
// byte of what it wrote (reading would be the progress the router waits for).
static bool closed_unread(int fd, long long deadline) {
    for (;;) {
        pollfd p = {fd, POLLRDHUP, 0};
        long long left = deadline - now_ms();
        if (poll(&p, 1, left > 0 ? (int)left : 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)))
            return true;
        if (now_ms() >= deadline) return false;
    }
}

// Writes as much of bytes as the socket takes now; false when it took none.
static bool offer(int fd, const std::string &bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0;
}

static size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Monitors that never read, and a listener watching the bus that is stopped,
// while 6 MB of posts go to a module: each is cut off (told why when it reads
// again), the posts all arrive, and a module's post and send made right after
// go through at once.
TEST_F(isolation, MonitorsThatStopReadingAreCutOffAndTheBusGoesOn) {
    restart_router({}, {"ZQBUS_STALL_MS=12000"}); // a monitor's limit: 3 s
    long rss_before = status_kib(router->pid, "VmRSS");
    child *s = sink(81, 100);
    child *other = listen({"82"});
    child *watcher = listen({"--monitor"});
    ASSERT_TRUE(s && other && watcher);
    kill(watcher->pid, SIGSTOP);
    sockets monitors;
    for (int i = 0; i < 7; i++) { // the watcher and these: the 8 monitors the bus takes
        int fd = raw_monitor(sock);
        ASSERT_GE(fd, 0) << strerror(errno);
        monitors.fds.push_back(fd);
    }

    // One reads, slowly but without a pause: it falls behind, never stalls.
    std::string got;
    std::thread slow_reader([fd = monitors.fds[0], &got] {
        char buf[4096];
        for (long long end = now_ms() + 30000; now_ms() < end;) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
            if (n > 0) got.append(buf, (size_t)n);
            usleep(20000);
        }
    });
    auto flood = run({program("testmod"), "70", "flood", "81", "61440", "100"}, env(), 60000);
    EXPECT_EQ(flood.status, 0) << flood.err;
    auto r = run({program("testmod"), "71", "post", "82", "5", "1", "0a", "send", "82", "6", "1",
                  "0b", "1000"},
                 env({"ZQBUS_TIMEOUT_MS=1000"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "post 0\nsend 0\n");
    ASSERT_TRUE(wait_exit(s, 20000)) << s->out;
    EXPECT_EQ(s->out, "sink ready\nsink got 100 from 1 senders, 0 faults\n");
    long peak = status_kib(router->pid, "VmHWM");

    // The one that read found the copies it had, whole, then why it went.
    slow_reader.join();
    size_t at = 0, copies = 0;
    std::string last;
    while (got.size() - at >= sizeof(bus_frame)) {
        bus_frame f;
        memcpy(&f, got.data() + at, sizeof f);
        ASSERT_LE(at + sizeof f + f.len, got.size()) << "a frame cut short";
        copies += f.type == BUS_POST;
        last = f.type == BUS_REFUSE ? got.substr(at + sizeof f, f.len) : "";
        at += sizeof f + f.len;
    }
    EXPECT_EQ(at, got.size());
    EXPECT_GT(copies, 0u);
    EXPECT_LT(copies, 100u);
    EXPECT_NE(last.find("cut this monitor off"), std::string::npos) << last;
    // The rest, which never read a byte, are closed all the same.
    long long deadline = now_ms() + 8000;
    for (size_t i = 1; i < monitors.fds.size(); i++)
        EXPECT_TRUE(closed_unread(monitors.fds[i], deadline)) << "monitor " << i << " kept";

    kill(watcher->pid, SIGCONT);
    ASSERT_TRUE(wait_exit(watcher, 10000));
    EXPECT_EQ(watcher->status, 2);
    EXPECT_NE(watcher->err.find("cut"), std::string::npos) << watcher->err;

    stop(router);
    size_t said = count_of(router->err, "cut off");
    EXPECT_GE(said, 1u) << router->err;
    // Once for each monitor at most, and no more than the rate allows.
    EXPECT_LE(said, 2 * (size_t)ZQ_RATE_LINES + 2) << router->err;
    if (rss_measurable()) {
        // 8 monitors could hold 4 MiB each; they are cut off long before.
        RecordProperty("router_peak_growth_kib", (int)(peak - rss_before));
        EXPECT_LT(peak - rss_before, 160 << 10) << "router grew from " << rss_before << " KiB";
    }
}

// Modules that write requests and never read the answers, and modules that
// send half of a large frame and stop, exhaust a small pool: a module that
// reads its messages still posts and sends at once, the router holds no more
// than its bound, and the non-readers are disconnected after the stall limit.
TEST_F(isolation, ClientsThatTakeThePoolCannotStopOthers) {
    const int pool_mb = 4, readers_none = 40, halves = 10;
    restart_router({}, {"ZQBUS_STALL_MS=3000", "ZQBUS_MEMORY_MB=" + std::to_string(pool_mb)});
    long rss_before = status_kib(router->pid, "VmRSS");
    child *other = listen({"82"});
    ASSERT_TRUE(other);

    sockets deaf, half;
    std::string posts;
    for (int i = 0; i < 256; i++)
        posts += frame(BUS_POST, 0, 4242, 1, "0123456789abcdef");
    for (int i = 0; i < readers_none; i++) {
        int fd = raw_join(sock, 300 + i);
        ASSERT_GE(fd, 0) << strerror(errno);
        deaf.fds.push_back(fd);
    }
    std::string half_frame = with_len(frame(BUS_POST, 0, 82, 1), BUS_MAX_PAYLOAD) +
                             std::string(BUS_MAX_PAYLOAD / 2, 'x');
    for (int i = 0; i < halves; i++) {
        int fd = raw_join(sock, 400 + i);
        ASSERT_GE(fd, 0) << strerror(errno);
        half.fds.push_back(fd);
        offer(fd, half_frame);
    }
    // Posts to a missing module until the router has read no more from
    // any of them for half a second (a slow router catches up well within
    // that): it holds their answers then, not their sockets.
    // Each picks up where the socket last stopped taking it, frames whole.
    std::vector<size_t> at(deaf.fds.size(), 0);
    for (long long idle_since = now_ms(), end = now_ms() + 60000;
         now_ms() - idle_since < 500 && now_ms() < end;) {
        for (size_t i = 0; i < deaf.fds.size(); i++) {
            ssize_t n = send(deaf.fds[i], posts.data() + at[i], posts.size() - at[i],
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) continue;
            at[i] = (at[i] + (size_t)n) % posts.size();
            idle_since = now_ms();
        }
        usleep(2000);
    }
    long long begun = now_ms();

    auto r = run({program("testmod"), "71", "post", "82", "5", "1", std::string(2 * 16384, 'b'),
                  "send", "82", "6", "1", "0b", "1000"},
                 env({"ZQBUS_TIMEOUT_MS=1000"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "post 0\nsend 0\n");
    EXPECT_TRUE(wait_lines(other, 2));
    long peak = status_kib(router->pid, "VmHWM");

    // The stall limit, and time to spare on a loaded machine.
    long long deadline = begun + 3000 + 15000;
    for (int fd : deaf.fds)
        EXPECT_TRUE(closed_unread(fd, deadline)) << "a module that never reads was kept";
    // Once they are gone the pool has room: the halves are read on, and
    // closed for not sending the rest.
    deadline = now_ms() + 3000 + 15000;
    for (int fd : half.fds)
        EXPECT_TRUE(closed_unread(fd, deadline)) << "a half-sent frame was kept";
    stop(router);
    EXPECT_NE(router->err.find("left its queue unread for 3000 ms"), std::string::npos)
        << router->err;
    EXPECT_EQ(router->err.find("protocol error"), std::string::npos) << router->err;
    EXPECT_NE(router->err.find("sent part of a frame"), std::string::npos) << router->err;
    if (rss_measurable()) {
        // The bound: the pool and 128 KiB a connection; before, each of
        // them could hold 1 MiB.
        long bound = (pool_mb << 10) + (readers_none + halves + 4) * 128;
        RecordProperty("router_peak_growth_kib", (int)(peak - rss_before));
        EXPECT_LT(peak - rss_before, bound + (4 << 10)) << "router grew from " << rss_before;
    }
}

// Frames in part by the hundred, from joined modules and from connections
// that have not said hello: the router buffers what arrived within its
// bound, never what the headers announce, and closes a connection whose
// first frame is larger than a hello may be.
TEST_F(isolation, AnnouncedFramesAreNotBufferedBeyondTheBound) {
    const int pool_mb = 16, n = 300;
    restart_router({}, {"ZQBUS_MEMORY_MB=" + std::to_string(pool_mb)});
    long rss_before = status_kib(router->pid, "VmRSS");
    sockets joined, unjoined;
    std::string half_frame = with_len(frame(BUS_POST, 0, 82, 1), BUS_MAX_PAYLOAD) +
                             std::string(BUS_MAX_PAYLOAD / 2, 'x');
    for (int i = 0; i < n; i++) {
        int fd = raw_join(sock, 1000 + i);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << strerror(errno);
        joined.fds.push_back(fd);
        offer(fd, half_frame);
    }
    std::string announced =
        with_len(frame(BUS_HELLO, 77), BUS_MAX_PAYLOAD) + std::string(4096, 'y');
    for (int i = 0; i < n; i++) {
        int fd = raw_connect(sock);
        ASSERT_GE(fd, 0) << strerror(errno);
        unjoined.fds.push_back(fd);
        offer(fd, announced);
    }
    long long deadline = now_ms() + 3000; // well before a silent connection's 5 s
    for (int fd : unjoined.fds)
        EXPECT_TRUE(closed_unread(fd, deadline)) << "a connection announcing 1 MiB was kept";
    // The bus goes on beside them.
    child *l = listen({"81"});
    ASSERT_TRUE(l);
    auto r = run({program("testmod"), "70", "send", "81", "9", "1", "01", "1000"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    if (rss_measurable()) {
        long peak = status_kib(router->pid, "VmHWM");
        long bound = (pool_mb << 10) + (2 * n + 4) * 128;
        RecordProperty("router_peak_growth_kib", (int)(peak - rss_before));
        EXPECT_LT(peak - rss_before, bound) << "router grew from " << rss_before << " KiB";
    }
}

// A message that waits for room in the pool, not at its receiver, goes as
// soon as the pool has room again: here when a stopped receiver that holds
// the pool reads again.
TEST_F(isolation, AMessageHeldForThePoolGoesWhenItHasRoom) {
    restart_router({}, {"ZQBUS_MEMORY_MB=1"});
    // The hog prints nothing per message: a listener printing into a pipe
    // this test does not read while it waits would stop at the pipe's
    // size, its library reading no further ahead of filter() (F2), and the
    // pool would stay full.
    child *hog = sink(81, 1000000);
    child *other = listen({"82"});
    ASSERT_TRUE(hog && other);
    kill(hog->pid, SIGSTOP);
    auto r = run({program("testmod"), "71", "flood", "81", "16384", "200"},
                 env({"ZQBUS_TIMEOUT_MS=1000"}));
    EXPECT_EQ(r.status, 2) << "the pool never filled: " << r.out;
    // More than the pool has left, for a receiver with an empty queue.
    child *p = spawn_testmod({"70", "flood", "82", std::to_string(200 * 1024), "1"});
    usleep(500000);
    EXPECT_TRUE(alive(p->pid)) << "not held: " << p->out << p->err;
    kill(hog->pid, SIGCONT);
    ASSERT_TRUE(wait_exit(p, 5000));
    EXPECT_EQ(p->status, 0) << p->err;
    EXPECT_TRUE(wait_lines(other, 1)) << other->err;
}

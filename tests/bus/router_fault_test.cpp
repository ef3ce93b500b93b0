// The router under faults: clients that break the protocol, connections by
// the thousand, connections that never join, no descriptors left, and lock
// files of other users. Each test runs its own router process; the bad
// clients are plain sockets.
#include "bus.h"
#include "bus_frame.h"
#include "proc_stats.h"
#include "raw_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using router_fault = bus_test;

static void sleep_ms(int ms) {
    timespec ts = {ms / 1000, ms % 1000 * 1000000L};
    nanosleep(&ts, nullptr);
}

// Raw connections a test holds; closed together, and at the latest when the
// test ends, early or not.
struct held_sockets {
    std::vector<int> fds;
    ~held_sockets() { close_all(); }
    void close_all() {
        for (int fd : fds)
            close(fd);
        fds.clear();
    }
};

// ---- what /proc says of the router (under emulation: of the emulator running it) ----

// Waits at most timeout_ms for the router to hold want descriptors; the count last seen.
static int settle_fds(pid_t pid, int want, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    int n = open_fds(pid);
    while (n != want && now_ms() < deadline) {
        sleep_ms(20);
        n = open_fds(pid);
    }
    return n;
}

static run_result post_to_81(const std::vector<std::string> &env, int id, int msg,
                             int timeout_ms = 10000) {
    return run(
        {program("testmod"), std::to_string(id), "post", "81", std::to_string(msg), "1", "0a"}, env,
        timeout_ms);
}

// A lock file of another user: made by a child process that takes that user
// (root only) and, when asked, held locked by it until this goes.
struct strangers_file {
    pid_t pid = -1;
    int release = -1; // the child keeps its lock until this end closes
    ~strangers_file() {
        if (release >= 0) close(release);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// Makes path (mode 0600) as user uid, locked when lock is set. True once
// the file is there (and locked).
static bool make_as(uid_t uid, const std::string &path, bool lock, strangers_file *f) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    f->pid = fork();
    if (f->pid == 0) {
        close(ready[0]);
        close(release[1]);
        char done = 'x';
        if (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) {
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0 && (!lock || flock(fd, LOCK_EX | LOCK_NB) == 0)) done = 'y';
        }
        (void)!write(ready[1], &done, 1);
        if (done == 'y' && lock)
            (void)!read(release[0], &done, 1); // its end, when the test lets go
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    f->release = release[1];
    char done = 'x';
    if (f->pid < 0 || read(ready[0], &done, 1) != 1) done = 'x';
    close(ready[0]);
    return done == 'y';
}

// ---- the tests ----

// Each bad client goes alone: the router closes its connection (saying why
// where it can), keeps running, and a listener joined before still gets a
// post made after.
TEST_F(router_fault, BadClientIsDroppedAloneAndTheBusGoesOn) {
    child *listener = listen({"81"});
    ASSERT_TRUE(listener);

    // Seeded: the first header this makes has an unknown type and a length
    // beyond BUS_MAX_PAYLOAD, so the router cannot wait for more of it.
    std::mt19937 rng(7);
    std::string garbage;
    while (garbage.size() < 4096) {
        uint32_t word = rng();
        garbage.append((const char *)&word, sizeof word);
    }
    std::string hello = frame(BUS_HELLO, 91);
    std::string post = frame(BUS_POST, 91, 81, 5000, "\xca\xfe");

    struct step {
        std::string bytes;
        int pause_ms;   // after writing them
        uint16_t reply; // the frame the router must answer with, 0 for none awaited
    };
    struct {
        const char *what;
        std::vector<step> steps;
        bool end_stream;     // shuts its writing side after the steps
        const char *refused; // the reason the router gives before closing, if any
        bool kept;           // well-formed after all: joins and is not closed
    } cases[] = {
        {"random bytes", {{garbage, 0, 0}}, false, nullptr, false},
        {"a truncated frame, then the end of the stream",
         {{frame(BUS_HELLO, 92, 0, 0, "0123456789").substr(0, 36), 0, 0}},
         true,
         nullptr,
         false},
        {"a length beyond BUS_MAX_PAYLOAD",
         {{with_len(frame(BUS_HELLO, 93), 0xffffffff), 0, 0}},
         false,
         nullptr,
         false},
        {"a hello and a post, each in two halves with a pause between",
         {{hello.substr(0, 13), 300, 0},
          {hello.substr(13), 0, BUS_WELCOME},
          {post.substr(0, 20), 300, 0},
          {post.substr(20), 0, BUS_VERDICT}},
         false,
         nullptr,
         true},
        {"half a header, then the end of the stream",
         {{frame(BUS_HELLO, 94).substr(0, 16), 0, 0}},
         true,
         nullptr,
         false},
        {"a frame of a type the router does not take",
         {{frame(BUS_HELLO, 95), 0, BUS_WELCOME}, {frame(0x7777, 95, 81, 5001, "01"), 0, 0}},
         false,
         nullptr,
         false},
        {"a monitor that posts",
         {{frame(BUS_HELLO, 96, 0, 0, "", BUS_F_MONITOR), 0, BUS_WELCOME},
          {frame(BUS_POST, 96, 81, 5002, "01"), 0, 0}},
         false,
         nullptr,
         false},
        {"a hello as the listener's id",
         {{frame(BUS_HELLO, 81), 0, 0}},
         false,
         "module 81 is already on the bus",
         false},
        {"a hello as the router's id",
         {{frame(BUS_HELLO, 51), 0, 0}},
         false,
         "51 is not a module id that can join",
         false},
    };

    size_t heard = 0; // lines the listener should have printed so far
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        n++;
        int fd = raw_connect(sock);
        ASSERT_GE(fd, 0) << strerror(errno);
        for (auto &s : c.steps) {
            if (!send_all(fd, s.bytes)) break; // already closed: the check below says so
            if (s.pause_ms) sleep_ms(s.pause_ms);
            if (s.reply) {
                bus_frame f = read_frame(fd, 3000);
                EXPECT_EQ(f.type, s.reply);
                if (s.reply == BUS_VERDICT) {
                    EXPECT_EQ(f.status, BUS_DELIVERED);
                }
            }
        }
        if (c.end_stream) shutdown(fd, SHUT_WR);
        if (c.kept) {
            pollfd p = {fd, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 200), 0) << "the router closed or wrote to a good client";
            heard++; // its post
        } else {
            std::string got;
            EXPECT_TRUE(wait_closed(fd, 3000, &got)) << "the router kept the connection";
            if (c.refused) {
                EXPECT_EQ(refusal(got), c.refused);
            }
        }
        close(fd);

        EXPECT_TRUE(alive(router->pid)) << router->err;
        auto r = post_to_81(env(), 70 + n, 6000 + n);
        EXPECT_EQ(r.status, 0) << r.err;
        heard++;
        ASSERT_TRUE(wait_lines(listener, heard)) << listener->out << listener->err;
        auto got = lines(listener->out);
        // Exactly these: nothing of what the bad client wrote reached the listener.
        ASSERT_EQ(got.size(), heard) << listener->out;
        EXPECT_EQ(json_field(got.back(), "from"), std::to_string(70 + n));
        EXPECT_EQ(json_field(got.back(), "msg"), std::to_string(6000 + n));
        if (c.kept) {
            EXPECT_EQ(json_field(got[heard - 2], "from"), "91");
            EXPECT_EQ(json_field(got[heard - 2], "msg"), "5000");
            EXPECT_EQ(json_field(got[heard - 2], "data"), "cafe");
        }
    }
}

// Connections opened and dropped by the thousand (at once, after a hello,
// halfway through a frame) leave the router holding no more descriptors
// than before, and not growing in memory.
TEST_F(router_fault, ThousandConnectionsLeaveNoDescriptorsOrMemoryBehind) {
    pid_t pid = router->pid;
    // The router's descriptors at rest: counted while one client is on,
    // as its loop may set itself up on its first client.
    int fd = raw_join(sock, 90);
    ASSERT_GE(fd, 0);
    int at_rest = open_fds(pid) - 1;
    close(fd);
    ASSERT_EQ(settle_fds(pid, at_rest, 5000), at_rest);

    // A frame announcing 96 KiB with half of it written, after the hello:
    // the router reads those 48 KiB into the connection's buffer, which
    // must go with the connection.
    std::string half_post =
        with_len(frame(BUS_POST, 0, 81, 1), 96 << 10) + std::string(48 << 10, 'x');
    // Held 25 at a time, so what the router holds at once, and the
    // allocator's slack after it, stays small next to what all of them
    // left behind would weigh.
    const int rounds = 4, per_round = 250;
    const size_t at_once = 25;
    long rss_before = -1;
    for (int round = 0; round < rounds; round++) {
        held_sockets held;
        for (int i = 0; i < per_round; i++) {
            int fd = raw_connect(sock);
            ASSERT_GE(fd, 0) << "round " << round << ", connection " << i << ": "
                             << strerror(errno);
            std::string hello = frame(BUS_HELLO, 10000 + round * 1000 + i);
            switch (i % 4) {
            case 0: // closed at once
                close(fd);
                continue;
            case 1:
                EXPECT_TRUE(send_all(fd, hello));
                break;
            case 2: // half a header
                EXPECT_TRUE(send_all(fd, hello.substr(0, 16)));
                break;
            case 3:
                EXPECT_TRUE(send_all(fd, hello + half_post));
                break;
            }
            held.fds.push_back(fd);
            if (held.fds.size() == at_once) held.close_all();
        }
        held.close_all();
        ASSERT_EQ(settle_fds(pid, at_rest, 10000), at_rest) << "after round " << round;
        // Freed memory stays with the process for reuse: the first round
        // sets that level, and the later ones must not go beyond it.
        if (round == 0) rss_before = status_kib(pid, "VmRSS");
    }
    EXPECT_TRUE(alive(pid)) << router->err;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators hold freed blocks back from reuse.
    bool measurable = false;
#else
    bool measurable = true;
#endif
    if (measurable) {
        // The three later rounds send 186 of those half frames: their
        // buffers kept past their connections would add over 8 MiB, while
        // a router that lets them go moves by a few hundred KiB at most.
        // 4 MiB sits well between the two. Under emulation the figures
        // are the emulator's, whose memory holds the router's: the same
        // bound tells the two apart there too.
        long grown = status_kib(pid, "VmRSS") - rss_before;
        ASSERT_GT(rss_before, 0);
        EXPECT_LT(grown, 4 << 10) << "resident memory grew by " << grown << " KiB";
    }
}

// A connection that never says hello holds a descriptor for nothing: the
// router closes it after a few seconds, while a joined module, just as
// quiet, stays.
TEST_F(router_fault, ConnectionThatNeverJoinsIsClosedAfterAFewSeconds) {
    int joined = raw_join(sock, 90);
    ASSERT_GE(joined, 0);

    struct {
        const char *what;
        std::string bytes;
        int fd;
        long long opened_at, closed_at;
    } cases[] = {
        {"a connection that writes nothing", "", -1, 0, -1},
        {"a connection that writes half a hello", frame(BUS_HELLO, 91).substr(0, 16), -1, 0, -1}};
    for (auto &c : cases) {
        c.opened_at = now_ms();
        c.fd = raw_connect(sock);
        ASSERT_GE(c.fd, 0) << strerror(errno);
        if (!c.bytes.empty()) {
            ASSERT_TRUE(send_all(c.fd, c.bytes));
        }
    }
    // Watched together: the router closes both about 5 s after taking them.
    long long deadline = cases[0].opened_at + 8000;
    for (;;) {
        std::vector<pollfd> open;
        for (auto &c : cases)
            if (c.closed_at < 0) open.push_back({c.fd, POLLIN, 0});
        long long left = deadline - now_ms();
        if (open.empty() || left <= 0) break;
        poll(open.data(), open.size(), (int)left);
        for (auto &c : cases) {
            std::string got;
            if (c.closed_at < 0 && read_to_end(c.fd, &got)) c.closed_at = now_ms();
        }
    }
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.closed_at < 0) {
            ADD_FAILURE() << "still open after 8 s";
        } else {
            EXPECT_GE(c.closed_at - c.opened_at, 3000) << "closed at once, not after a while";
        }
        close(c.fd);
    }
    pollfd p = {joined, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the joined module's connection was closed too";
    close(joined);
}

// Out of descriptors, the router neither spins nor keeps a module waiting
// with no answer; a second router must not take its socket; and when
// descriptors come back, so does the bus.
TEST_F(router_fault, OutOfDescriptorsTheRouterHoldsOnAndRecovers) {
    ASSERT_NO_FATAL_FAILURE(restart_router({"prlimit", "--nofile=32:32"}));
    pid_t pid = router->pid;
    child *listener = listen({"81"});
    ASSERT_TRUE(listener);

    // Modules join until one is not welcomed; then connections pile up in the
    // socket's backlog until it takes no more (or the router turns them away).
    held_sockets held;
    int joined = 0;
    bool full = false;
    for (int i = 0; i < 64 && !full; i++) {
        int fd = raw_connect(sock, 0);
        if (fd < 0) {
            full = true;
            break;
        }
        held.fds.push_back(fd);
        if (send_all(fd, frame(BUS_HELLO, 200 + i)) && read_frame(fd, 2000).type == BUS_WELCOME)
            joined++;
        else
            full = true;
    }
    ASSERT_TRUE(full) << "64 modules joined a router limited to 32 descriptors";
    ASSERT_GT(joined, 0);
    for (int i = 0; i < 200; i++) {
        int fd = raw_connect(sock, 0);
        if (fd < 0) break;
        held.fds.push_back(fd);
    }

    double cpu = cpu_seconds(pid);
    ASSERT_GE(cpu, 0);
    sleep_ms(2000);
    double spent = cpu_seconds(pid) - cpu;
    EXPECT_LT(spent, 0.5) << "the router spun: " << spent << " s of CPU in 2 s";

    auto r = post_to_81(env({"ZQBUS_TIMEOUT_MS=1000"}), 70, 1, 5000);
    EXPECT_FALSE(r.timed_out) << "a module waited past its time limit";
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(r.err.find("cannot join") != std::string::npos ||
                r.err.find("router") != std::string::npos)
        << r.err;

    struct stat before, after;
    ASSERT_EQ(lstat(sock.c_str(), &before), 0);
    auto second = run({program("busrouter")}, env(), 4000);
    EXPECT_FALSE(second.timed_out) << "a second router took over the socket: " << second.err;
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("already listening"), std::string::npos) << second.err;
    ASSERT_EQ(lstat(sock.c_str(), &after), 0) << "the socket was removed";
    EXPECT_EQ(after.st_ino, before.st_ino) << "the socket was replaced";
    EXPECT_TRUE(alive(pid)) << router->err;

    held.close_all();
    // The router takes a moment to go through what was queued; each try
    // joins under its own id so a late answer to an earlier one is harmless.
    long long deadline = now_ms() + 10000;
    int tries = 0;
    do {
        r = post_to_81(env({"ZQBUS_TIMEOUT_MS=2000"}), 71 + tries++, 2, 5000);
    } while (r.status != 0 && now_ms() < deadline);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_lines(listener, 1)) << listener->err;
    EXPECT_EQ(json_field(listener->out, "msg"), "2");
}

// The router takes only a lock file of its own, in a directory where no
// other user can put theirs in its place: another user's lock file, held
// or not, would keep every router from starting, and in a directory others
// may write without the sticky bit, anyone could swap it. A sticky shared
// directory (as /tmp) with a lock file of ours left by a dead router is fine.
TEST_F(router_fault, LockFileOfAnotherUserOrInAnOpenDirectoryIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a lock file as another user";
    const uid_t stranger = 65534;
    const passwd *pw = getpwuid(stranger);
    std::string who =
        "user " + std::to_string(stranger) + (pw ? " (" + std::string(pw->pw_name) + ")" : "");
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0) << "the stranger must reach the shared directories";

    enum lock_file { NONE, STRANGERS, STRANGERS_HELD, OURS_LEFT };
    enum outcome { STARTS, NOT_OURS, OPEN_DIRECTORY };
    struct {
        const char *what;
        mode_t mode; // of the socket's directory
        lock_file lock;
        outcome expect;
    } cases[] = {
        {"another user's lock file, held, in a sticky shared directory", 01777, STRANGERS_HELD,
         NOT_OURS},
        {"another user's lock file, not held, in a sticky shared directory", 01777, STRANGERS,
         NOT_OURS},
        {"a directory anyone may write, not sticky", 0777, NONE, OPEN_DIRECTORY},
        {"a directory its group may write, not sticky", 0770, NONE, OPEN_DIRECTORY},
        {"our own lock file left by a killed router, in a sticky shared directory", 01777,
         OURS_LEFT, STARTS},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string d = dir + "/shared" + std::to_string(n++), s = d + "/bus.sock",
                    lock = s + ".lock";
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << strerror(errno);
        ASSERT_EQ(chmod(d.c_str(), c.mode), 0) << strerror(errno);
        strangers_file theirs;
        if (c.lock == STRANGERS || c.lock == STRANGERS_HELD) {
            ASSERT_TRUE(make_as(stranger, lock, c.lock == STRANGERS_HELD, &theirs));
        }
        if (c.lock == OURS_LEFT) {
            child *first = start({program("busrouter")}, {"ZQBUS_SOCKET=" + s});
            bool up = wait_err(first, "listening on");
            if (first->pid > 0) kill(first->pid, SIGKILL);
            stop(first);
            std::string said = first->err;
            delete first;
            ASSERT_TRUE(up) << said;
            struct stat st;
            ASSERT_EQ(lstat(lock.c_str(), &st), 0) << "the killed router left no lock file";
        }

        if (c.expect == STARTS) {
            child *r = start({program("busrouter")}, {"ZQBUS_SOCKET=" + s});
            EXPECT_TRUE(wait_err(r, "busrouter: listening on " + s + "\n")) << r->err;
            // And holds its lock there against a second router.
            auto second = run({program("busrouter")}, {"ZQBUS_SOCKET=" + s}, 4000);
            EXPECT_EQ(second.status, 1);
            EXPECT_NE(second.err.find("already listening"), std::string::npos) << second.err;
            stop(r);
            delete r;
            continue;
        }
        auto r = run({program("busrouter")}, {"ZQBUS_SOCKET=" + s}, 4000);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  c.expect == NOT_OURS
                      ? "busrouter: " + lock + " belongs to " + who +
                            ", not to this user; remove it, or set ZQBUS_SOCKET to a path in a "
                            "private directory\n"
                      : "busrouter: " + d +
                            " is writable by other users and not sticky, so they could replace " +
                            lock + "; set ZQBUS_SOCKET to a path in a private directory\n");
        struct stat st;
        EXPECT_NE(lstat(s.c_str(), &st), 0) << "the refused router made its socket";
    }
}

// Out of descriptors, the router takes each new connection with its spare
// one, writes why it turns the module away and closes it, sometimes before
// the module's hello has gone out: every module must still say the
// router's reason, whichever came first.
TEST_F(router_fault, EveryModuleTurnedAwaySaysTheRoutersReason) {
    ASSERT_NO_FATAL_FAILURE(restart_router({"prlimit", "--nofile=32:32"}));
    held_sockets held;
    bool full = false;
    for (int i = 0; i < 64 && !full; i++) {
        int fd = raw_connect(sock);
        ASSERT_GE(fd, 0) << strerror(errno);
        held.fds.push_back(fd);
        full = !send_all(fd, frame(BUS_HELLO, 200 + i)) || read_frame(fd, 2000).type != BUS_WELCOME;
    }
    ASSERT_TRUE(full) << "64 modules joined a router limited to 32 descriptors";

    const int runs = 40;
    int with_reason = 0;
    std::string other;
    for (int i = 0; i < runs; i++) {
        auto r = post_to_81(env({"ZQBUS_TIMEOUT_MS=2000"}), 70, 1, 5000);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        if (r.err.find("cannot join the bus at " + sock +
                       " as module 70: the bus router has no "
                       "descriptors left for another module\n") != std::string::npos)
            with_reason++;
        else if (other.empty())
            other = r.err;
    }
    EXPECT_EQ(with_reason, runs) << "the others said, e.g.: " << other;
}

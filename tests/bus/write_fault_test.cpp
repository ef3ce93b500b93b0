// Writes that fail: a module whose frame could not go out whole (the router
// stopped reading it, or stopped taking bytes at all) says so and ends its
// connection, whatever the frame, so that nothing it writes afterwards is
// read as the rest of the frame that was cut.
#include "bus.h"
#include "bus_frame.h"
#include "fake_router.h"
#include "proc_stats.h"
#include "raw_client.h"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using write_fault = bus_test;

// testmod ID args..., in the background, stopped at the end of the test.
static child *testmod(std::vector<child *> *children, const std::vector<std::string> &args,
                      const std::vector<std::string> &env) {
    std::vector<std::string> argv = {program("testmod")};
    argv.insert(argv.end(), args.begin(), args.end());
    children->push_back(start(argv, env));
    return children->back();
}

// Whether bytes are the start of testmod's numbered message n (its number,
// then bytes that follow from it).
static bool numbered_prefix(const std::string &bytes, uint32_t n) {
    if (bytes.size() < 4 || memcmp(bytes.data(), &n, 4) != 0) return false;
    for (size_t i = 4; i < bytes.size(); i++)
        if (bytes[i] != (char)(n * 31 + i)) return false;
    return true;
}

static uint32_t number_of(const std::string &payload) {
    uint32_t n = 0;
    if (payload.size() >= 4) memcpy(&n, payload.data(), 4);
    return n;
}

struct framed {
    bus_frame f;
    std::string payload;
};

// The whole frames at the start of bytes; what is left after them (a frame
// cut short) stays in *rest.
static std::vector<framed> frames_of(const std::string &bytes, std::string *rest) {
    std::vector<framed> out;
    size_t at = 0;
    while (bytes.size() - at >= sizeof(bus_frame)) {
        framed x;
        memcpy(&x.f, &bytes[at], sizeof x.f);
        if (x.f.len > bytes.size() - at - sizeof x.f) break;
        x.payload = bytes.substr(at + sizeof x.f, x.f.len);
        out.push_back(x);
        at += sizeof x.f + x.f.len;
    }
    *rest = bytes.substr(at);
    return out;
}

// Waits at most timeout_ms for the other end of fd to close its side (true).
static bool hung_up(int fd, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        pollfd p = {fd, 0, 0};
        if (poll(&p, 1, 10) > 0 && (p.revents & POLLHUP)) return true;
        if (now_ms() >= deadline) return false;
    }
}

// How the fake router fails the module's write.
enum cut_way {
    STOP_READING, // it takes nothing more: a large frame goes out in part, then times out
    HANG_UP,      // it takes no more bytes at all: the write fails at once
};

struct cut_case {
    const char *name;
    std::vector<std::string> ops; // the request whose write fails
    cut_way way;
    const char *said; // the module's one line, after "testmod: "; PATH: the socket's
};

static std::string with_path(std::string line, const std::string &path) {
    size_t at = line.find("PATH");
    if (at != std::string::npos) line.replace(at, 4, path);
    return line;
}

// The frame type each kind of request writes.
static uint16_t type_of(const cut_case &c) {
    if (c.ops[0] != "big") return BUS_ACK;
    if (c.ops[1] == "post") return BUS_POST;
    if (c.ops[1] == "bcast") return BUS_BROADCAST;
    return BUS_SEND;
}

// Each kind of frame whose write fails, part-way or at all: the module says
// what failed in one line, closes its connection at once (while it still
// runs), and nothing follows the cut; its next request fails at once.
TEST_F(write_fault, FailedWriteEndsTheConnectionWhateverTheFrame) {
    const std::string big = "1048576"; // far more than the socket holds
    const cut_case cases[] = {
        {"async send",
         {"big", "async", "81", big, "300"},
         STOP_READING,
         "send message 9 to module 81: Connection timed out"},
        {"send",
         {"big", "send", "81", big, "300"},
         STOP_READING,
         "send message 9 to module 81: Connection timed out"},
        {"post",
         {"big", "post", "81", big, "0"},
         STOP_READING,
         "post message 9 to module 81: Connection timed out"},
        {"broadcast",
         {"big", "bcast", "0", big, "0"},
         STOP_READING,
         "broadcast message 9: Connection timed out"},
        {"async send, hung up",
         {"big", "async", "81", "16", "300"},
         HANG_UP,
         "send message 9 to module 81: lost the connection to the bus router at PATH"},
        {"post, hung up",
         {"big", "post", "81", "16", "0"},
         HANG_UP,
         "post message 9 to module 81: lost the connection to the bus router at PATH"},
        {"acknowledgement, hung up",
         {"say-and-wait"},
         HANG_UP,
         "cannot acknowledge message 9 to module 81: lost the connection to the bus router at "
         "PATH"},
    };
    int k = 0;
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_router fake;
        ASSERT_TRUE(fake.listen_at(dir + "/fake" + std::to_string(k++) + ".sock"));
        // A pause first, for the fake router to hang up before the request;
        // a long one after it, for the connection to be seen closed while the
        // module still runs; then another request, which must not go out.
        std::vector<std::string> args = {"70", "pause", "500"};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        args.insert(args.end(), {"pause", "2000", "big", "async", "81", "16", "300"});
        child *m = testmod(&children, args, {"ZQBUS_SOCKET=" + fake.path, "ZQBUS_TIMEOUT_MS=300"});
        ASSERT_TRUE(fake.welcome()) << m->err;
        if (c.way == HANG_UP) shutdown(fake.fd, SHUT_RD);
        if (type_of(c) == BUS_ACK) {
            bus_frame f = {};
            f.type = BUS_SEND;
            f.from = 81;
            f.to = 70;
            f.msg = 9;
            f.seq = 1;
            ASSERT_TRUE(send_all(fake.fd, frame(f)));
        } else {
            ASSERT_TRUE(wait_lines(m, 1, 5000)) << m->out << m->err;
            EXPECT_EQ(m->out, "big 1 -1\n");
        }
        EXPECT_TRUE(hung_up(fake.fd, 1200)) << "the connection is still open: " << m->out;
        if (c.way == STOP_READING) {
            std::string got, rest;
            EXPECT_TRUE(wait_closed(fake.fd, 3000, &got));
            // One frame, cut short, and nothing after it.
            EXPECT_TRUE(frames_of(got, &rest).empty()) << got.size() << " bytes";
            ASSERT_GE(rest.size(), sizeof(bus_frame));
            bus_frame f;
            memcpy(&f, rest.data(), sizeof f);
            EXPECT_EQ(f.type, type_of(c));
            EXPECT_EQ(f.len, 1048576u);
            EXPECT_TRUE(numbered_prefix(rest.substr(sizeof f), 1));
        }
        ASSERT_TRUE(wait_exit(m, 8000)) << m->out << m->err;
        EXPECT_EQ(m->status, 2);
        EXPECT_EQ(m->err, "testmod: " + with_path(c.said, fake.path) + "\n");
        if (type_of(c) != BUS_ACK) {
            EXPECT_EQ(m->out, "big 1 -1\nbig 2 -1\n");
        }
    }
}

// End to end: a router holds a producer's message for a receiver whose
// queue is full, so the producer's next send_msg_async of 1 MiB (far more
// than the socket and the router's reading ahead take) times out part-way. The receiver, once it
// reads again, gets only whole messages that were really sent, and the router never reads what
// follows the cut as frames.
TEST_F(write_fault, AsyncSendCutShortReachesNobodyAndBreaksNothing) {
    int receiver = raw_join(sock, 81); // reads nothing until told
    ASSERT_GE(receiver, 0);
    // Another producer fills the receiver's queue; its last post fails.
    auto fill = run({program("testmod"), "71", "flood", "81", "16384", "1000"},
                    env({"ZQBUS_TIMEOUT_MS=1000"}));
    ASSERT_EQ(fill.status, 2) << fill.out << fill.err;
    // The first send is held for 10 s; the second cannot go out whole within
    // its 300 ms; the later ones are written once the receiver reads again.
    const std::string size = "1048576";
    child *p =
        testmod(&children, {"70", "big",  "async", "81",    size,   "10000", "big",   "async",
                            "81", size,   "300",   "pause", "1000", "big",   "async", "81",
                            size, "3000", "big",   "async", "81",   size,    "3000"},
                env());
    ASSERT_TRUE(wait_lines(p, 2, 5000)) << p->out << p->err;
    ASSERT_EQ(p->out, "big 1 0\nbig 2 -1\n") << p->err;

    std::string got;
    long long quiet_until = now_ms() + 1000;
    while (now_ms() < quiet_until || alive(p->pid)) {
        size_t before = got.size();
        read_to_end(receiver, &got);
        if (got.size() != before) quiet_until = now_ms() + 1000;
        usleep(10000);
    }
    close(receiver);
    ASSERT_TRUE(wait_exit(p, 1000));
    EXPECT_EQ(p->status, 2);
    EXPECT_EQ(p->err, "testmod: send message 9 to module 81: Connection timed out\n");
    EXPECT_EQ(p->out, "big 1 0\nbig 2 -1\nbig 3 -1\nbig 4 -1\n");

    std::string rest;
    uint32_t next_71 = 1;
    int from_70 = 0;
    for (const framed &x : frames_of(got, &rest)) {
        ASSERT_EQ(x.f.to, 81);
        if (x.f.from == 71) {
            ASSERT_EQ(number_of(x.payload), next_71) << "a post lost or out of order";
            EXPECT_TRUE(numbered_prefix(x.payload, next_71++));
            EXPECT_EQ(x.f.len, 16384u);
        } else {
            ASSERT_EQ(x.f.from, 70) << "a frame from nobody";
            from_70++;
            // Only the first send went out whole.
            EXPECT_EQ(number_of(x.payload), 1u);
            EXPECT_TRUE(numbered_prefix(x.payload, 1));
            EXPECT_EQ(x.f.len, 1048576u);
        }
    }
    EXPECT_EQ(rest.size(), 0u) << "the router cut a frame short";
    EXPECT_LE(from_70, 1);
    EXPECT_GT(next_71, 1u) << "the receiver got nothing";

    stop(router);
    EXPECT_EQ(router->err.find("protocol error"), std::string::npos) << router->err;
    delete router;
    router = nullptr;
}

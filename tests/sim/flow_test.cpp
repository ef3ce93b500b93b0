// Flow through the router (docs/bus.md, F1, F3, F4): a receiver's queue is
// bounded in messages as in bytes, one held message costs the rest of the
// bus nothing, and a partial frame cannot keep the pool from those waiting.
#include "driven.h"

#include <stdlib.h>
#include <vector>

namespace {

// The router's warnings are what some of these tests read: the log level is
// taken from the environment at the first line logged.
const int warnings_logged = setenv("ZQBUS_LOG", "2", 0);

struct Flow : Driven {
    // Verdicts of status st among what fd has been sent.
    int verdicts(int fd, int st) {
        int n = 0;
        for (auto &v : sim_frames(&s, fd))
            n += v.f.type == BUS_VERDICT && v.f.status == st;
        return n;
    }
};

// A receiver that reads nothing takes 1024 messages, however small; the
// next waits in its sender's input. An answer for it is not counted: its
// sender is not held for it.
TEST_F(Flow, AQueueHoldsAtMost1024Messages) {
    int p = join(10), q = join(20), server = join(30), other = join(40);
    s.conns[q].to_peer_cap = 0;
    std::string posts;
    for (uint32_t seq = 1; seq <= 1100; seq++)
        posts += message(BUS_POST, 20, seq, "x", 60000);
    write_all(p, posts);
    sim_settle(&s);
    EXPECT_EQ(verdicts(p, BUS_DELIVERED), 1024);

    // q asks server; server's answer goes into q's full queue, and server
    // goes on at once.
    bus_frame ask = header(BUS_SEND, 0, 30, 1);
    ask.status = 60000;
    s.conns[q].to_peer_cap = 0;
    sim_write(&s, q, sim_frame_bytes(ask, "?"));
    sim_settle(&s);
    auto got = sim_frames(&s, server);
    ASSERT_EQ(got.size(), 1u);
    bus_frame ack = header(BUS_ACK, 0, 20, got[0].f.seq);
    ack.msg = got[0].f.msg;
    sim_write(&s, server, sim_frame_bytes(ack, "!") + message(BUS_POST, 40, 2, "after"));
    sim_settle(&s);
    EXPECT_EQ(verdicts(server, BUS_DELIVERED), 1) << "the answer held its sender";
    EXPECT_EQ(sim_frames(&s, other).size(), 1u);

    // q reads: the rest of p's posts go.
    s.conns[q].to_peer_cap = SIZE_MAX;
    sim_settle(&s);
    EXPECT_EQ(verdicts(p, BUS_DELIVERED), 1100 - 1024);
}

// The work of the steps that look at several clients, for 200 sends between
// a pair, with one post held for room and `idle` modules that do nothing.
uint64_t work_per_sends(int idle) {
    struct World : Driven {
        void TestBody() override {}
    } h;
    h.SetUp();
    sim_net &w = h.s;
    router *r = h.r;
    for (int i = 0; i < idle; i++)
        h.join(1000 + i);
    int x = h.join(10), y = h.join(20), a = h.join(30), b = h.join(40);
    w.conns[y].to_peer_cap = 0;
    std::string posts;
    for (uint32_t seq = 1; seq <= 40; seq++)
        posts += Driven::message(BUS_POST, 20, seq, std::string(60000, 'p'), 600000);
    sim_write(&w, x, posts);
    sim_settle(&w);
    uint64_t before = router_visits(r);
    for (uint32_t seq = 1; seq <= 200; seq++) {
        sim_write(&w, a, Driven::message(BUS_SEND, 40, seq, "ping", 60000));
        sim_settle(&w);
        auto got = sim_frames(&w, b);
        EXPECT_EQ(got.size(), 1u) << seq;
        if (got.empty()) break;
        bus_frame ack = Driven::header(BUS_ACK, 0, 30, got[0].f.seq);
        ack.msg = got[0].f.msg;
        sim_write(&w, b, sim_frame_bytes(ack, "pong"));
        sim_settle(&w);
        EXPECT_EQ(sim_frames(&w, a).size(), 1u) << seq;
    }
    uint64_t work = router_visits(r) - before;
    EXPECT_LT(sim_frames(&w, x).size(), 40u) << "a post was to be held";
    h.TearDown();
    return work;
}

TEST(FlowCrowd, OneHeldPostCostsOtherPairsNothingWhateverTheIdleCount) {
    uint64_t alone = work_per_sends(0), crowded = work_per_sends(15000);
    EXPECT_EQ(crowded, alone) << "clients looked at for 200 sends";
    RecordProperty("visits_for_200_sends", (int)crowded);
}

} // namespace

namespace {

// A module sends most of a large frame and then nothing, holding the pool;
// another needs the pool for a 200 kB post to a reader. The first is
// disconnected after a second without progress, and said so, and the post
// goes; with nobody waiting for the pool, it keeps the stall limit.
TEST_F(Flow, APartialFrameHoldingThePoolOthersWaitForIsCutAfterASecond) {
    for (bool others_wait : {false, true}) {
        SCOPED_TRACE(others_wait);
        // The large frame's room (1 MiB less the floor) leaves too little
        // of the pool for the 200 kB post's room: it waits in line.
        router_set_pool(r, 1 << 20);
        int half = join(10), poster = join(20), reader = join(30);
        std::string big = message(BUS_POST, 30, 1, std::string(1 << 20, 'h'));
        big.pop_back(); // all but its last byte
        for (int round = 0; round < 40; round++) {
            size_t n = sim_write(&s, half, big.substr(0, 64 * 1024));
            big.erase(0, n);
            if (!sim_settle(&s) || n == 0) break;
        }
        ::testing::internal::CaptureStderr();
        std::string post =
            others_wait ? message(BUS_POST, 30, 2, std::string(200000, 'p'), 5000) : "";
        auto offer = [&] { // the poster writes what its socket takes
            for (size_t n = 1; n && !post.empty(); sim_settle(&s)) {
                n = sim_write(&s, poster, post);
                post.erase(0, n);
            }
        };
        offer();
        sim_advance(&s, 700);
        EXPECT_FALSE(sim_closed(&s, half)) << "cut before a second";
        sim_advance(&s, 1000);
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(sim_closed(&s, half), others_wait) << log;
        if (others_wait) {
            EXPECT_NE(log.find("module 10 sent part of a frame"), std::string::npos) << log;
            offer();
            std::vector<sim_frame> at_reader;
            for (int i = 0; i < 10 && at_reader.empty(); i++, sim_settle(&s))
                at_reader = sim_frames(&s, reader);
            ASSERT_EQ(at_reader.size(), 1u);
            EXPECT_EQ(at_reader[0].payload.size(), 200000u);
        }
        for (int fd : {half, poster, reader})
            sim_hang_up(&s, fd);
        sim_settle(&s);
    }
}

} // namespace

namespace {

// A module whose large post the router stopped reading for want of pool
// has sent the rest: it waits in its socket. It is not the idle holder of
// F4's second, however long the pool stays full and whoever else waits:
// its post goes once the receiver that held the pool reads.
TEST_F(Flow, APartialFrameTheRouterDoesNotReadIsNotCutAfterASecond) {
    router_set_pool(r, 512 * 1024);
    int hog = join(81), flooder = join(71), poster = join(70), second = join(72);
    int reader = join(82);
    s.conns[hog].to_peer_cap = 0; // stopped
    // 31 posts of 16 KiB: the hog's queue buffer is 512 KiB, 448 KiB of it
    // from the pool, and 64 KiB of the pool is left for the poster.
    std::string flood;
    for (uint32_t seq = 1; seq <= 31; seq++)
        flood += message(BUS_POST, 81, seq, std::string(16384, 'f'), 60000);
    for (size_t n = 1; n && !flood.empty(); sim_settle(&s)) {
        n = sim_write(&s, flooder, flood);
        flood.erase(0, n);
    }
    ASSERT_EQ(router_pool_used(r), 448u * 1024);
    // Two posts of more than the pool has left, for a receiver that reads:
    // the first takes what is left, the second waits with it.
    std::string posts[2] = {message(BUS_POST, 82, 1, std::string(200 * 1024, 'p'), 60000),
                            message(BUS_POST, 82, 1, std::string(100 * 1024, 'q'), 60000)};
    int posters[2] = {poster, second};
    auto offer = [&] { // each poster writes what its socket takes
        for (int i : {0, 1})
            for (size_t n = 1; n && !posts[i].empty(); sim_settle(&s)) {
                n = sim_write(&s, posters[i], posts[i]);
                posts[i].erase(0, n);
            }
    };
    offer();
    ASSERT_FALSE(posts[0].empty()) << "not held: the router read all of it";
    // Waiting in line for the room for all of it, each holds one read,
    // within its floor: none of the pool (docs/bus.md, F5).
    ASSERT_EQ(router_pool_used(r), 448u * 1024) << "a frame in line took pool bytes";
    ::testing::internal::CaptureStderr();
    sim_advance(&s, 3000);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(sim_closed(&s, poster)) << log;
    EXPECT_FALSE(sim_closed(&s, second)) << log;
    s.conns[hog].to_peer_cap = SIZE_MAX;
    std::vector<sim_frame> at_reader, got;
    for (int i = 0; i < 50 && at_reader.size() < 2; i++) {
        sim_frames(&s, hog);
        offer();
        sim_settle(&s);
        got = sim_frames(&s, reader);
        at_reader.insert(at_reader.end(), got.begin(), got.end());
    }
    ASSERT_EQ(at_reader.size(), 2u);
    EXPECT_EQ(at_reader[0].payload.size() + at_reader[1].payload.size(), 300u * 1024);
}

} // namespace

// What a send's sender hears, driven in-process (docs/bus.md, S1 S3-S7, J1):
// one true outcome, at its time, and only for the connection that asked.
#include "driven.h"

#include <string>
#include <vector>

namespace {

const int A = 10, B = 20, C = 30;

struct Sends : Driven {
    // A deadline wait_ms from now, as a frame carries it.
    int32_t due_in(int wait_ms) { return (int32_t)(uint32_t)(s.now + (uint64_t)wait_ms); }

    int join(int32_t id, uint16_t flags = 0) {
        int fd = sim_connect(&s, r);
        bus_frame h = header(BUS_HELLO, id);
        h.flags = flags;
        sim_write(&s, fd, sim_frame_bytes(h));
        sim_settle(&s);
        auto got = sim_frames(&s, fd);
        EXPECT_EQ(got.size(), 1u);
        EXPECT_EQ(got.empty() ? 0 : got[0].f.type, BUS_WELCOME) << "module " << id;
        return fd;
    }

    // The peer writes all of bytes, the router reading as the socket fills.
    void put(int fd, const std::string &bytes) {
        size_t at = 0;
        for (int i = 0; i < 1000 && at < bytes.size(); i++) {
            at += sim_write(&s, fd, bytes.substr(at));
            if (at < bytes.size()) sim_settle(&s);
        }
        ASSERT_EQ(at, bytes.size()) << "the router stopped reading";
    }

    void send(int fd, int32_t to, uint32_t seq, int wait_ms = 1000, const std::string &data = "") {
        bus_frame f = header(BUS_SEND, 0, to, seq);
        f.flags = BUS_F_DEADLINE;
        f.status = due_in(wait_ms);
        put(fd, sim_frame_bytes(f, data));
    }

    void answer(int fd, const sim_frame &asked, int status, const std::string &data = "") {
        bus_frame f = header(BUS_ACK, 0, asked.f.from, asked.f.seq);
        f.status = status;
        put(fd, sim_frame_bytes(f, data));
    }

    std::vector<sim_frame> take(int fd) {
        sim_settle(&s);
        return sim_frames(&s, fd);
    }
};

// An answer the router must drop, with how it comes about.
enum stray { forged_by_another, repeated, for_a_later_holder_of_the_id };

TEST_F(Sends, AnAnswerReachesOnlyTheConnectionThatAsked) {
    for (stray kind : {forged_by_another, repeated, for_a_later_holder_of_the_id}) {
        SCOPED_TRACE(kind);
        int a = join(A), b = join(B), c = join(C);
        send(a, B, 5);
        auto at_b = take(b);
        ASSERT_EQ(at_b.size(), 1u);
        int asker = a;
        if (kind == forged_by_another) {
            answer(c, at_b[0], 0); // not c's to answer
        } else if (kind == repeated) {
            answer(b, at_b[0], 3);
            auto first = take(a);
            ASSERT_EQ(first.size(), 1u);
            EXPECT_EQ(first[0].f.seq, 5u); // the sender's own seq back
            EXPECT_EQ(first[0].f.status, 3);
            answer(b, at_b[0], 4);
        } else {
            sim_hang_up(&s, a);
            sim_settle(&s);
            asker = join(A);
            answer(b, at_b[0], 0);
        }
        EXPECT_TRUE(take(asker).empty());
        for (int fd : {asker, b, c})
            sim_hang_up(&s, fd);
        sim_settle(&s);
        EXPECT_EQ(router_pool_used(r), 0u);
    }
}

TEST_F(Sends, TwoSendersWithTheSameSeqEachGetTheirOwnAnswer) {
    int a = join(A), b = join(B), c = join(C);
    send(a, B, 1);
    send(c, B, 1);
    auto at_b = take(b);
    ASSERT_EQ(at_b.size(), 2u);
    EXPECT_NE(at_b[0].f.seq, at_b[1].f.seq); // tickets of their own
    for (const sim_frame &q : at_b)
        answer(b, q, q.f.from == A ? 11 : -5);
    auto at_a = take(a), at_c = take(c);
    ASSERT_EQ(at_a.size(), 1u);
    ASSERT_EQ(at_c.size(), 1u);
    EXPECT_EQ(at_a[0].f.type, BUS_ACK);
    EXPECT_EQ(at_a[0].f.status, 11);
    EXPECT_EQ(at_a[0].f.seq, 1u);
    EXPECT_EQ(at_a[0].f.from, B);
    EXPECT_EQ(at_c[0].f.status, -5);
}

TEST_F(Sends, ASendStillQueuedAtItsDeadlineExpiresAtOnce) {
    int a = join(A), b = join(B);
    s.conns[b].to_peer_cap = 0; // b reads nothing: the send stays in its queue
    send(a, B, 9, 800);
    sim_advance(&s, 799);
    EXPECT_TRUE(take(a).empty());
    sim_advance(&s, 1);
    auto at_a = take(a);
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].f.type, BUS_VERDICT);
    EXPECT_EQ(at_a[0].f.seq, 9u);
    EXPECT_EQ(at_a[0].f.status, BUS_EXPIRED);
    s.conns[b].to_peer_cap = 1 << 20;
    EXPECT_TRUE(take(b).empty()); // never handed over after its deadline
}

TEST_F(Sends, ASendHandedOverAndUnansweredIsLateAtItsDeadline) {
    int a = join(A), b = join(B);
    send(a, B, 9, 800);
    auto at_b = take(b);
    ASSERT_EQ(at_b.size(), 1u);
    sim_advance(&s, 799);
    EXPECT_TRUE(take(a).empty());
    sim_advance(&s, 1);
    auto at_a = take(a);
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].f.type, BUS_VERDICT);
    EXPECT_EQ(at_a[0].f.seq, 9u);
    EXPECT_EQ(at_a[0].f.status, BUS_LATE);
    EXPECT_EQ(at_a[0].payload,
              "module 20 gave no answer within 800 ms; it may have been carried out");
    answer(b, at_b[0], 0); // too late: dropped
    EXPECT_TRUE(take(a).empty());
}

TEST_F(Sends, AReceiverThatLeavesEndsEachOfItsSendsAtOnce) {
    int a = join(A), b = join(B);
    send(a, B, 1);
    auto at_b = take(b);
    ASSERT_EQ(at_b.size(), 1u); // handed over
    s.conns[b].to_peer_cap = 0;
    send(a, B, 2); // taken into b's queue, not handed over
    sim_settle(&s);
    sim_hang_up(&s, b);
    auto at_a = take(a);
    ASSERT_EQ(at_a.size(), 2u);
    for (const sim_frame &v : at_a) {
        EXPECT_EQ(v.f.type, BUS_VERDICT);
        if (v.f.seq == 1) {
            EXPECT_EQ(v.f.status, BUS_LEFT);
            EXPECT_EQ(v.payload, "module 20 left the bus before answering; it may have been "
                                 "carried out");
        } else {
            EXPECT_EQ(v.f.seq, 2u);
            EXPECT_EQ(v.f.status, BUS_NO_MODULE);
            EXPECT_EQ(v.payload, "module 20 left the bus before it was handed over");
        }
    }
    EXPECT_EQ(router_pool_used(r), 0u);
}

TEST_F(Sends, AnAnswerIsNeverHeldForItsRequestersRoom) {
    int a = join(A), b = join(B), c = join(C);
    s.conns[a].to_peer_cap = 0; // the requester reads nothing
    const int n = 70;           // answers of 16,000 bytes: over a queue's 1 MiB
    for (int i = 1; i <= n; i++)
        send(a, B, (uint32_t)i);
    auto at_b = take(b);
    ASSERT_EQ(at_b.size(), (size_t)n);
    for (const sim_frame &q : at_b)
        answer(b, q, 0, std::string(16000, 'r'));
    sim_settle(&s);
    // b is still read: its post reaches c.
    bus_frame post = header(BUS_POST, 0, C, 77);
    post.status = 1000;
    sim_write(&s, b, sim_frame_bytes(post, "after"));
    auto at_c = take(c);
    ASSERT_EQ(at_c.size(), 1u);
    EXPECT_EQ(at_c[0].payload, "after");
    s.conns[a].to_peer_cap = 1 << 30;
    auto at_a = take(a);
    EXPECT_EQ(at_a.size(), (size_t)n); // every answer, whole
}

TEST_F(Sends, AnAnswerOverTheBoundIsNotPassedOn) {
    int a = join(A), b = join(B);
    send(a, B, 3);
    auto at_b = take(b);
    ASSERT_EQ(at_b.size(), 1u);
    answer(b, at_b[0], 0, std::string(BUS_MAX_REPLY + 1, 'x'));
    auto at_a = take(a);
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].f.type, BUS_VERDICT);
    EXPECT_EQ(at_a[0].f.seq, 3u);
    EXPECT_EQ(at_a[0].f.status, BUS_TOO_LARGE);
    EXPECT_EQ(at_a[0].payload, "the reply was over 16384 bytes");
}

// A sender waits in its own input, until one of its sends ends, when it
// cannot be charged room for another answer, or has the most in flight.
TEST_F(Sends, ASenderWithoutRoomForMoreWaitsInItsInput) {
    struct limit {
        const char *what;
        size_t pool;
        int in_flight; // what the sender may have in flight
    };
    for (limit l : {limit{"answers' room", 0, 3}, limit{"sends in flight", 128u << 20, 1024}}) {
        SCOPED_TRACE(l.what);
        router_set_pool(r, l.pool);
        int a = join(A), b = join(B);
        for (int i = 1; i <= l.in_flight + 1; i++)
            send(a, B, (uint32_t)i, 60000);
        auto at_b = take(b);
        ASSERT_EQ(at_b.size(), (size_t)l.in_flight);
        s.conns[a].to_peer_cap = 0; // the answer waits to be read: the send ended all the same
        answer(b, at_b[0], 0);
        auto next = take(b);
        ASSERT_EQ(next.size(), 1u); // the one that waited
        s.conns[a].to_peer_cap = 1 << 20;
        auto at_a = take(a);
        ASSERT_EQ(at_a.size(), 1u);
        EXPECT_EQ(at_a[0].f.type, BUS_ACK);
        sim_hang_up(&s, a);
        sim_hang_up(&s, b);
        sim_settle(&s);
        EXPECT_EQ(router_pool_used(r), 0u);
    }
}

TEST_F(Sends, AHelloReadAfterItsDeadlineIsRefusedAndNothingAfterItTaken) {
    int b = join(B);
    s.now += 10; // the hello's deadline is 5 ms ago
    int a = sim_connect(&s, r);
    bus_frame h = header(BUS_HELLO, A);
    h.flags = BUS_F_DEADLINE;
    h.status = (int32_t)(uint32_t)(s.now - 5);
    bus_frame post = header(BUS_POST, A, B, 1);
    post.status = 1000;
    sim_write(&s, a, sim_frame_bytes(h) + sim_frame_bytes(post, "stale"));
    auto at_a = take(a);
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].f.type, BUS_REFUSE);
    EXPECT_EQ(at_a[0].payload, "the hello expired before the bus router read it");
    EXPECT_TRUE(take(b).empty());
    EXPECT_TRUE(sim_closed(&s, a));
    // One read in time joins.
    int a2 = sim_connect(&s, r);
    h.status = due_in(1);
    sim_write(&s, a2, sim_frame_bytes(h));
    auto joined = take(a2);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].f.type, BUS_WELCOME);
}

TEST_F(Sends, AMonitorSeesSendsAndAnswersAsTheReceiverDoes) {
    int m = join(0, BUS_F_MONITOR), a = join(A), b = join(B), c = join(C);
    send(a, B, 1);
    send(c, B, 1); // the same seq from another sender
    auto at_b = take(b);
    ASSERT_EQ(at_b.size(), 2u);
    for (const sim_frame &q : at_b)
        answer(b, q, 0);
    take(a);
    take(c);
    auto seen = take(m);
    ASSERT_EQ(seen.size(), 4u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(seen[i].f.type, BUS_SEND);
        EXPECT_EQ(seen[i].f.seq, at_b[i].f.seq);
        EXPECT_EQ(seen[2 + i].f.type, BUS_ACK);
        EXPECT_EQ(seen[2 + i].f.seq, at_b[i].f.seq);
    }
    EXPECT_NE(seen[0].f.seq, seen[1].f.seq); // each answer names its own send
}

} // namespace

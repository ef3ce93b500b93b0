// The router driven in-process through the simulated world (sim_net.h):
// frames in, frames out, short writes, partial frames and hang-ups, each
// step chosen by the test.
#include "driven.h"

#include <string.h>

namespace {

struct Driver : Driven {
    // A connection that said hello as module id, and what the router said.
    int connect_as(int32_t id, sim_frame *answer) {
        int fd = sim_connect(&s, r);
        sim_write(&s, fd, sim_frame_bytes(header(BUS_HELLO, id)));
        sim_settle(&s);
        auto got = sim_frames(&s, fd);
        *answer = got.size() == 1 ? got[0] : sim_frame{};
        return fd;
    }

    int join(int32_t id) {
        sim_frame answer;
        int fd = connect_as(id, &answer);
        EXPECT_EQ(answer.f.type, BUS_WELCOME) << "module " << id;
        return fd;
    }
};

TEST_F(Driver, APostIsDeliveredAndItsSenderToldSo) {
    int a = join(10), b = join(20);
    sim_write(&s, a, message(BUS_POST, 20, 5, "hello"));
    sim_settle(&s);
    auto at_b = sim_frames(&s, b);
    ASSERT_EQ(at_b.size(), 1u);
    EXPECT_EQ(at_b[0].f.type, BUS_POST);
    EXPECT_EQ(at_b[0].f.from, 10); // stamped by the router, whatever the frame said
    EXPECT_EQ(at_b[0].payload, "hello");
    auto at_a = sim_frames(&s, a);
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].f.type, BUS_VERDICT);
    EXPECT_EQ(at_a[0].f.seq, 5u);
    EXPECT_EQ(at_a[0].f.status, BUS_DELIVERED);
}

TEST_F(Driver, AShortWriteFinishesWhenTheReceiverReads) {
    int a = join(10), b = join(20);
    s.conns[b].to_peer_cap = 100; // the receiver's socket takes 100 bytes at a time
    std::string payload(1000, 'x');
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (char)('a' + i % 26);
    sim_write(&s, a, message(BUS_POST, 20, 1, payload));
    sim_settle(&s);
    std::string got = sim_read(&s, b);
    EXPECT_EQ(got.size(), 100u); // as much as the socket took; the rest waits in the router
    for (int i = 0; i < 20 && got.size() < sizeof(bus_frame) + payload.size(); i++) {
        sim_settle(&s); // the socket has room again: the router writes on
        got += sim_read(&s, b);
    }
    ASSERT_EQ(got.size(), sizeof(bus_frame) + payload.size());
    EXPECT_EQ(got.substr(sizeof(bus_frame)), payload);
}

TEST_F(Driver, APartialFrameIsTakenOnceItsRestComes) {
    int a = join(10), b = join(20);
    std::string bytes = message(BUS_POST, 20, 1, std::string(300, 'p'));
    for (size_t cut : {size_t(10), sizeof(bus_frame) + 100}) { // in the header, in the payload
        sim_write(&s, a, bytes.substr(0, cut));
        sim_settle(&s);
        EXPECT_TRUE(sim_frames(&s, b).empty()) << cut;
        EXPECT_TRUE(sim_frames(&s, a).empty()) << cut;
        sim_write(&s, a, bytes.substr(cut));
        sim_settle(&s);
        auto at_b = sim_frames(&s, b);
        ASSERT_EQ(at_b.size(), 1u) << cut;
        EXPECT_EQ(at_b[0].payload, std::string(300, 'p'));
        EXPECT_EQ(sim_frames(&s, a).size(), 1u) << cut; // its verdict
    }
}

TEST_F(Driver, AHangUpFreesTheIdForTheNextHello) {
    // The router comes to the hang-up first, or to the newcomer's hello.
    for (bool hang_up_first : {true, false}) {
        int old = join(30);
        sim_hang_up(&s, old);
        if (hang_up_first) sim_settle(&s);
        int now = sim_connect(&s, r);
        sim_write(&s, now, sim_frame_bytes(header(BUS_HELLO, 30)));
        sim_step_one(&s, now);
        sim_settle(&s);
        auto got = sim_frames(&s, now);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].f.type, BUS_WELCOME) << hang_up_first;
        EXPECT_TRUE(sim_closed(&s, old));
        sim_hang_up(&s, now);
        sim_settle(&s);
        EXPECT_EQ(router_client_count(r), 0) << hang_up_first;
        EXPECT_EQ(router_pool_used(r), 0u);
    }
}

TEST_F(Driver, ATakenIdIsRefused) {
    join(40);
    sim_frame answer;
    int second = connect_as(40, &answer);
    EXPECT_EQ(answer.f.type, BUS_REFUSE);
    EXPECT_EQ(answer.f.status, BUS_ID_TAKEN);
    EXPECT_TRUE(sim_closed(&s, second));
}

} // namespace

// Monitors (docs/bus.md, W1, W3) and the status answer's bound (Q1), as the
// router gives them, step by step.
#include "driven.h"

#include <stdlib.h>
#include <vector>

namespace {

const int warnings_logged = setenv("ZQBUS_LOG", "2", 0); // read at the first line logged

struct Monitor : Driven {};

// A monitor a moment behind still gets a send that was handed over and
// answered, and its answer, though the send's deadline has passed; the log
// never calls it "module -1".
TEST_F(Monitor, ABehindMonitorKeepsTheSendsItsQueueHolds) {
    int a = join(10), b = join(20), m = watch();
    s.conns[m].to_peer_cap = 0; // behind: reads nothing for now
    ::testing::internal::CaptureStderr();
    sim_write(&s, a, message(BUS_SEND, 20, 1, "do", 100));
    sim_settle(&s);
    auto got = sim_frames(&s, b);
    ASSERT_EQ(got.size(), 1u);
    bus_frame ack = header(BUS_ACK, 0, 10, got[0].f.seq);
    ack.msg = got[0].f.msg;
    sim_write(&s, b, sim_frame_bytes(ack, "done"));
    sim_advance(&s, 500);                               // past the send's deadline
    sim_write(&s, a, message(BUS_POST, 20, 2, "more")); // the monitor's queue is looked at again
    sim_advance(&s, 10);
    s.conns[m].to_peer_cap = SIZE_MAX;
    sim_settle(&s);
    std::string log = ::testing::internal::GetCapturedStderr();
    std::vector<uint16_t> seen;
    for (auto &f : sim_frames(&s, m))
        seen.push_back(f.f.type);
    EXPECT_EQ(seen, (std::vector<uint16_t>{BUS_SEND, BUS_ACK, BUS_POST})) << log;
    EXPECT_EQ(log.find("module -1"), std::string::npos) << log;
}

// A monitor that reads nothing for its stall limit (a quarter of the
// modules') is cut off and told why: its socket takes the refusal once it
// reads again, then the connection ends. One that still reads nothing is
// closed at its next limit, untold: it cannot be (W1).
TEST_F(Monitor, AStalledMonitorIsToldWhyWhenItReadsAgain) {
    for (bool reads_again : {true, false}) {
        int a = join(10), b = join(20), m = watch();
        s.conns[m].to_peer_cap = 0; // reads nothing for now
        sim_write(&s, a, message(BUS_POST, 20, 1, "one"));
        sim_settle(&s);
        sim_advance(&s, 30000 / 4 + 1000);
        EXPECT_FALSE(sim_closed(&s, m)) << "closed before it could read why";
        if (reads_again) {
            s.conns[m].to_peer_cap = SIZE_MAX;
            sim_settle(&s);
            auto got = sim_frames(&s, m);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().f.type, BUS_REFUSE);
            EXPECT_NE(got.back().payload.find("unread"), std::string::npos) << got.back().payload;
        } else {
            sim_advance(&s, 30000 / 4 + 1000);
        }
        EXPECT_TRUE(sim_closed(&s, m));
        sim_frames(&s, b);
        sim_hang_up(&s, a);
        sim_hang_up(&s, b);
        sim_settle(&s);
    }
}

// Eight monitors attach; a ninth is refused and told why; once one has
// gone, another attaches.
TEST_F(Monitor, AtMostEightAttach) {
    std::vector<int> on;
    for (int i = 0; i < 8; i++)
        on.push_back(watch());
    int ninth = sim_connect(&s, r);
    sim_frame no = hello(ninth, -1, true);
    EXPECT_EQ(no.f.type, BUS_REFUSE);
    EXPECT_EQ(no.payload, "the bus has 8 monitors already");
    sim_settle(&s);
    EXPECT_TRUE(sim_closed(&s, ninth));
    sim_hang_up(&s, on[0]);
    sim_settle(&s);
    watch();
}

// The status answer with more modules than it has room for: at most 32 KiB,
// every module either in it or counted as left out.
TEST_F(Monitor, TheStatusAnswerKeepsItsCap) {
    const int modules = 1500;
    for (int i = 0; i < modules; i++)
        join(100 + i);
    int q = sim_connect(&s, r);
    bus_frame ask = header(BUS_STATUS, -1);
    s.conns[q].to_peer_cap = SIZE_MAX;
    sim_write(&s, q, sim_frame_bytes(ask));
    sim_settle(&s);
    std::string answer = sim_read(&s, q);
    EXPECT_LE(answer.size(), 32u * 1024);
    int entries = 0, left_out = -1;
    for (size_t at = 0; at + sizeof(bus_frame) <= answer.size();) {
        bus_frame f;
        memcpy(&f, answer.data() + at, sizeof f);
        if (f.len == 0) left_out = f.status;
        entries += f.len != 0;
        at += sizeof f + f.len;
    }
    EXPECT_GT(entries, 0);
    EXPECT_EQ(entries + left_out, modules);
}

} // namespace

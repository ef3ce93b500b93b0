// Presence as the router gives it, step by step (docs/bus.md, V1-V4): a
// watcher is told every join and leave in order, or, when it falls too far
// behind, told once that its watch has ended; nobody waits for it, and what
// it costs stays within its bound.
#include "driven.h"

#include <algorithm>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace {

const int warnings_logged = setenv("ZQBUS_LOG", "2", 0); // read at the first line logged

struct Presence : Driven {
    // A request to the router's own service from the module on fd.
    sim_frame ask(int fd, uint32_t msg, uint32_t mask, uint32_t seq) {
        bus_frame f = header(BUS_SEND, 0, ROUTER_ID, seq);
        f.msg = msg;
        f.mask = mask;
        f.status = 1000;
        sim_write(&s, fd, sim_frame_bytes(f));
        sim_settle(&s);
        for (sim_frame &got : sim_frames(&s, fd))
            if (got.f.seq == seq && (got.f.type == BUS_ACK || got.f.type == BUS_VERDICT))
                return got;
        return sim_frame{};
    }
    // The watch's answer: a bus_watch_result, or -1 for none.
    int32_t start_watch(int fd, uint32_t seq) {
        sim_frame a = ask(fd, BUS_MSG_WATCH, 1, seq);
        int32_t result = -1;
        if (a.f.type == BUS_ACK && a.payload.size() == sizeof result)
            memcpy(&result, a.payload.data(), sizeof result);
        return result;
    }
};

bus_presence notice_of(const sim_frame &f) {
    bus_presence p = {0, 0};
    if (f.f.type == BUS_POST && f.f.msg == BUS_MSG_PRESENCE && f.payload.size() == sizeof p)
        memcpy(&p, f.payload.data(), sizeof p);
    return p;
}

// Modules come and go many times over while a watcher reads (it keeps
// watching and sees every change in order) or reads nothing (it is told
// once that its watch has ended, after the changes that fitted, in order,
// and nothing after). Every join is answered at once either way, and the
// charges stay what the router holds.
TEST_F(Presence, AWatcherThatFallsBehindIsToldOnceAndHoldsNobody) {
    const int cycles = 16000; // beyond what 1 MiB and 64 KiB of notices hold
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "a watcher that reads" : "a watcher that reads nothing");
        int w = join(5);
        ASSERT_EQ(start_watch(w, 1), BUS_WATCH_OK);
        if (!reads) s.conns[w].to_peer_cap = 0;
        std::vector<sim_frame> got;
        for (int i = 0; i < cycles; i++) {
            int m = join(100 + i % 7);
            sim_hang_up(&s, m);
            sim_settle(&s);
            if (sim_closed(&s, m)) s.conns.erase(m); // the world's steps stay short
            if (reads && i % 256 == 0)
                for (sim_frame &f : sim_frames(&s, w))
                    got.push_back(f);
        }
        EXPECT_TRUE(router_check_charges(r));
        s.conns[w].to_peer_cap = SIZE_MAX;
        sim_settle(&s);
        for (sim_frame &f : sim_frames(&s, w))
            got.push_back(f);
        int told = 0, cut = 0;
        bool in_order = true;
        for (const sim_frame &f : got) {
            bus_presence p = notice_of(f);
            if (p.event == BUS_PRESENCE_CUT) {
                cut++;
                EXPECT_EQ(p.id, 5);
                continue;
            }
            if (!p.event) continue;
            EXPECT_EQ(cut, 0) << "a notice after the cut";
            int cycle = told / 2;
            int event = told % 2 ? BUS_PRESENCE_LEFT : BUS_PRESENCE_JOINED;
            if (p.id != 100 + cycle % 7 || p.event != event) in_order = false;
            told++;
        }
        EXPECT_TRUE(in_order);
        if (reads) {
            EXPECT_EQ(cut, 0);
            EXPECT_EQ(told, 2 * cycles);
        } else {
            EXPECT_EQ(cut, 1);
            EXPECT_LT(told, 2 * cycles);
            // What it was given: its bound and the slack, no more.
            EXPECT_LE((size_t)told * (sizeof(bus_frame) + sizeof(bus_presence)),
                      (1u << 20) + 64u * 1024);
        }
        // Once cut, it may watch again.
        if (!reads) {
            EXPECT_EQ(start_watch(w, 2), BUS_WATCH_OK);
        }
        sim_hang_up(&s, w);
        sim_settle(&s);
    }
}

// At most 64 watch at once: the next is told the bus has its most, and
// watches once one has stopped. Who is on the bus counts every module.
TEST_F(Presence, AtMost64WatchAndTheMembersAreCounted) {
    std::vector<int> on;
    for (int i = 0; i < 64; i++) {
        on.push_back(join(10 + i));
        EXPECT_EQ(start_watch(on.back(), 1), BUS_WATCH_OK) << i;
    }
    int last = join(200);
    EXPECT_EQ(start_watch(last, 1), BUS_WATCH_FULL);
    sim_frame stop = ask(on[0], BUS_MSG_WATCH, 0, 2);
    EXPECT_EQ(stop.f.type, BUS_ACK);
    EXPECT_EQ(start_watch(last, 3), BUS_WATCH_OK);

    sim_frame members = ask(last, BUS_MSG_MEMBERS, 0, 4);
    ASSERT_EQ(members.f.type, BUS_ACK);
    ASSERT_EQ(members.payload.size(), 66 * sizeof(int32_t));
    std::vector<int32_t> ids(66);
    memcpy(ids.data(), members.payload.data(), members.payload.size());
    EXPECT_EQ(ids[0], 65);
    std::vector<int32_t> listed(ids.begin() + 1, ids.end()), want;
    for (int i = 0; i < 64; i++)
        want.push_back(10 + i);
    want.push_back(200);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, want);
}

// A request to the router read after its deadline is not carried out: its
// sender is told so, and does not watch.
TEST_F(Presence, ARequestReadAfterItsDeadlineIsNotCarriedOut) {
    int w = join(5);
    bus_frame f = header(BUS_SEND, 0, ROUTER_ID, 1);
    f.msg = BUS_MSG_WATCH;
    f.mask = 1;
    f.flags = BUS_F_DEADLINE;
    f.status = (int32_t)(uint32_t)(s.now - 10);
    sim_write(&s, w, sim_frame_bytes(f));
    sim_settle(&s);
    auto got = sim_frames(&s, w);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].f.type, BUS_VERDICT);
    EXPECT_EQ(got[0].f.status, BUS_EXPIRED);
    join(6);
    sim_settle(&s);
    EXPECT_TRUE(sim_frames(&s, w).empty()) << "told of a join it did not watch for";
}

} // namespace

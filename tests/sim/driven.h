// A router driven in the simulated world (sim_net.h), and the few frames the
// tests of its bounds speak: joining, messages with a wait, a monitor.
#pragma once

#include "router_core.h"
#include "sim_net.h"

#include <gtest/gtest.h>
#include <string>

struct Driven : ::testing::Test {
    sim_net s;
    router *r = nullptr;
    static const int ROUTER_ID = 1;

    void SetUp() override {
        sim_init(&s);
        r = router_new(&s.io, ROUTER_ID);
        ASSERT_NE(r, nullptr);
    }
    void TearDown() override {
        sim_settle(&s);
        router_delete(r);
    }

    static bus_frame header(uint16_t type, int32_t from, int32_t to = 0, uint32_t seq = 0) {
        bus_frame f = {};
        f.type = type;
        f.from = from;
        f.to = to;
        f.msg = 7;
        f.seq = seq;
        return f;
    }
    // A message that waits wait_ms from when the router reads it.
    static std::string message(uint16_t type, int32_t to, uint32_t seq, const std::string &payload,
                               int32_t wait_ms = 1000) {
        bus_frame f = header(type, 0, to, seq);
        f.status = wait_ms;
        return sim_frame_bytes(f, payload);
    }

    // A connection that said hello (as module id, or as a monitor), and
    // the router's answer. Only its own events are handled, so that a
    // crowd joins in time linear in its size.
    sim_frame hello(int fd, int32_t id, bool monitor) {
        bus_frame f = header(BUS_HELLO, id);
        if (monitor) f.flags = BUS_F_MONITOR;
        sim_write(&s, fd, sim_frame_bytes(f));
        sim_step_one(&s, fd);
        while (!s.deferred.empty())
            sim_step(&s);
        auto got = sim_frames(&s, fd);
        return got.size() == 1 ? got[0] : sim_frame{};
    }
    int join(int32_t id) {
        int fd = sim_connect(&s, r);
        EXPECT_EQ(hello(fd, id, false).f.type, BUS_WELCOME) << "module " << id;
        return fd;
    }
    int watch() {
        int fd = sim_connect(&s, r);
        EXPECT_EQ(hello(fd, -1, true).f.type, BUS_WELCOME) << "a monitor";
        return fd;
    }
    // Writes all of bytes as the router reads them (steps while the socket
    // is full); false when the router stopped reading.
    bool write_all(int fd, const std::string &bytes) {
        for (size_t at = 0; at < bytes.size();) {
            size_t n = sim_write(&s, fd, bytes.substr(at, s.conns[fd].to_router_cap));
            at += n;
            if (at < bytes.size() && !sim_step(&s) && n == 0) return false;
        }
        return true;
    }
};

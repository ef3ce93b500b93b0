// A crowd of large frames that never come whole against a reading pair
// (docs/bus.md, F5): each frame has room for all of it or waits in line
// for it, and the pair's large post waits behind the crowd no longer than
// the bound the contract states, whatever the stall limit.
#include "driven.h"

#include <vector>

namespace {

const size_t KIB = 1024, MIB = 1024 * KIB, FLOOR_BYTES = 64 * KIB;
const uint64_t TICK_MS = 100;

struct crowd_case {
    const char *name;
    size_t kept_back; // bytes of each crowd frame never sent at first
    bool trickles;    // then a byte of them every tick
};

struct Crowd : Driven, ::testing::WithParamInterface<crowd_case> {};

// 24 modules each offer a 1 MiB post and keep their sockets full, the
// pool 4 MiB: a reader's 200 kB post from another module arrives within
// (1 + ceil(A / P)) x 1.25 s, A the room the crowd's frames ask (each 1 MiB
// less the sender's floor) and P the pool, though the stall limit is 30 s.
// The pair stays on the bus.
TEST_P(Crowd, ALargePostWaitsBehindACrowdOfPartialFramesAtMostTheBound) {
    const crowd_case &k = GetParam();
    const size_t pool = 4 * MIB, n = 24;
    router_set_pool(r, pool);
    router_set_stall(r, 30000);
    int reader = join(30), poster = join(20);
    std::vector<int> crowd;
    std::vector<std::string> rest;
    for (size_t i = 0; i < n; i++) {
        crowd.push_back(join(100 + (int)i));
        std::string f = message(BUS_POST, 30, 1, std::string(MIB, 'c'), 600000);
        rest.push_back(f.substr(0, f.size() - k.kept_back));
    }
    const size_t asked = n * (MIB + sizeof(bus_frame) - FLOOR_BYTES);
    const uint64_t bound_ms = (1 + (asked + pool - 1) / pool) * 1250;

    auto feed = [&] { // every module of the crowd writes what its socket takes
        for (size_t i = 0; i < n; i++) {
            if (sim_closed(&s, crowd[i])) continue;
            if (rest[i].empty() && k.trickles) rest[i] = "c";
            rest[i].erase(0, sim_write(&s, crowd[i], rest[i]));
        }
        sim_settle(&s);
    };
    for (int i = 0; i < 20; i++) // the crowd is well under way
        feed();
    std::string post = message(BUS_POST, 30, 2, std::string(200000, 'p'), 600000);
    uint64_t waited = 0;
    std::vector<sim_frame> got;
    for (; waited <= bound_ms + 2000 && got.empty(); waited += TICK_MS) {
        feed();
        post.erase(0, sim_write(&s, poster, post));
        sim_settle(&s);
        got = sim_frames(&s, reader);
        sim_advance(&s, TICK_MS);
    }
    ASSERT_EQ(got.size(), 1u) << "no post after " << waited << " ms";
    EXPECT_EQ(got[0].payload.size(), 200000u);
    EXPECT_LE(waited, bound_ms) << "the post waited past the bound";
    EXPECT_FALSE(sim_closed(&s, poster));
    EXPECT_FALSE(sim_closed(&s, reader));
}

INSTANTIATE_TEST_SUITE_P(Frames, Crowd,
                         ::testing::Values(crowd_case{"IdleAtTheirLastByte", 1, false},
                                           crowd_case{"TricklingAByteATick", 200, true}),
                         [](const ::testing::TestParamInfo<crowd_case> &i) {
                             return std::string(i.param.name);
                         });

} // namespace

// Latest posts at the router (docs/bus.md, P4): one takes the place of its
// sender's earlier one to the same receiver with the same message id that
// has not been handed over, in the receiver's queue or held in the sender's
// input, and every post still gets one outcome.
#include "driven.h"

#include <vector>

namespace {

struct Latest : Driven {
    static std::string post(uint32_t seq, uint32_t msg, const std::string &payload, bool latest,
                            int32_t to = 20) {
        bus_frame f = header(BUS_POST, 0, to, seq);
        f.msg = msg;
        f.status = 60000;
        if (latest) f.flags = BUS_F_LATEST;
        return sim_frame_bytes(f, payload);
    }
    // What fd was told of each of its messages, "seq:status" in order.
    std::vector<std::string> verdicts(int fd) {
        std::vector<std::string> v;
        for (auto &g : sim_frames(&s, fd))
            if (g.f.type == BUS_VERDICT)
                v.push_back(std::to_string(g.f.seq) + ":" + std::to_string(g.f.status));
        return v;
    }
    // What fd got, "from/msg/payload" in order.
    std::vector<std::string> received(int fd) {
        std::vector<std::string> v;
        for (auto &g : sim_frames(&s, fd))
            v.push_back(std::to_string(g.f.from) + "/" + std::to_string(g.f.msg) + "/" + g.payload);
        return v;
    }
};

using strings = std::vector<std::string>;

// A fresh router for each case of a table.
struct World : Latest {
    void TestBody() override {}
};

// Posts from module 10 (or 30) to a receiver that reads nothing meanwhile,
// and what it gets once it reads.
struct queue_case {
    const char *name;
    struct step {
        int from; // 10 or 30
        uint32_t msg;
        const char *payload;
        bool latest;
    };
    std::vector<step> steps;
    strings got;
};

TEST_F(Latest, ALatestPostTakesTheQueuedOnesPlace) {
    const std::vector<queue_case> cases = {
        {"the newest in the earlier one's place, ahead of another sender's",
         {{10, 7, "a", true}, {30, 5, "q", false}, {10, 7, "b", true}, {10, 7, "c", true}},
         {"10/7/c", "30/5/q"}},
        {"one per message id, behind the sender's other reading sent since",
         {{10, 7, "a", true}, {10, 8, "x", true}, {10, 7, "b", true}, {10, 7, "c", true}},
         {"10/8/x", "10/7/c"}},
        {"another sender's reading stays",
         {{10, 7, "a", true}, {30, 7, "other", true}, {10, 7, "b", true}},
         {"10/7/b", "30/7/other"}},
        {"a plain post is never replaced, nor replaces",
         {{10, 7, "a", false}, {10, 7, "b", true}, {10, 7, "c", false}},
         {"10/7/a", "10/7/b", "10/7/c"}},
        {"behind the sender's later message, in the order sent",
         {{10, 7, "a", true}, {10, 9, "p", false}, {10, 7, "b", true}},
         {"10/9/p", "10/7/b"}},
        {"a longer and a shorter reading, the frames behind moved",
         {{10, 7, "a", true},
          {30, 5, "q", false},
          {10, 7, "longer reading", true},
          {30, 5, "r", false},
          {10, 7, "s", true}},
         {"10/7/s", "30/5/q", "30/5/r"}},
    };
    for (const queue_case &c : cases) {
        World w;
        w.SetUp();
        int p = w.join(10), q = w.join(20), o = w.join(30);
        w.s.conns[q].to_peer_cap = 0;
        uint32_t seq = 1;
        for (const auto &st : c.steps) {
            sim_write(&w.s, st.from == 10 ? p : o, post(seq++, st.msg, st.payload, st.latest));
            sim_settle(&w.s);
        }
        // Every post was delivered: the replaced ones too, when they were taken.
        for (const std::string &v : w.verdicts(p))
            EXPECT_EQ(v.substr(v.find(':')), ":0") << c.name;
        w.s.conns[q].to_peer_cap = SIZE_MAX;
        sim_settle(&w.s);
        EXPECT_EQ(w.received(q), c.got) << c.name;
        w.TearDown();
    }
}

// A reading the router has begun to write is the receiver's: the next one
// goes behind it.
TEST_F(Latest, AReadingBegunIsNotReplaced) {
    int p = join(10), q = join(20);
    s.conns[q].to_peer_cap = 10;
    sim_write(&s, p, post(1, 7, "first", true));
    sim_settle(&s);
    std::string begun = sim_read(&s, q);
    ASSERT_EQ(begun.size(), 10u);
    s.conns[q].to_peer_cap = 0;
    sim_write(&s, p, post(2, 7, "second", true));
    sim_settle(&s);
    s.conns[q].to_peer_cap = SIZE_MAX;
    sim_settle(&s);
    std::string rest = begun + sim_read(&s, q);
    ASSERT_EQ(rest.size(), 2 * sizeof(bus_frame) + 5 + 6);
    EXPECT_EQ(rest.substr(sizeof(bus_frame), 5), "first");
    EXPECT_EQ(rest.substr(2 * sizeof(bus_frame) + 5), "second");
    EXPECT_EQ(verdicts(p), (strings{"1:0", "2:0"}));
}

// With the receiver's queue full of another's posts, the sender's first
// reading is held; those behind it that it has sent already take its place
// one after another, each answered "replaced", and the newest is delivered
// once the receiver reads. Without the flag, each is held and delivered.
TEST_F(Latest, AHeldReadingIsReplacedByTheOneBehindIt) {
    for (bool latest : {true, false}) {
        World w;
        w.SetUp();
        int p = w.join(10), q = w.join(20), o = w.join(30);
        w.s.conns[q].to_peer_cap = 0;
        std::string filler;
        for (uint32_t seq = 1; seq <= 1024; seq++)
            filler += post(seq, 5, "f", false);
        w.write_all(o, filler);
        sim_settle(&w.s);
        sim_write(&w.s, p,
                  post(1, 7, "1", latest) + post(2, 7, "2", latest) + post(3, 7, "3", latest));
        sim_settle(&w.s);
        strings told = w.verdicts(p);
        EXPECT_EQ(told, latest ? (strings{"1:7", "2:7"}) : strings{}) << latest;
        w.s.conns[q].to_peer_cap = SIZE_MAX;
        for (int i = 0; i < 10; i++)
            sim_settle(&w.s); // each wake takes what now fits
        strings got = w.received(q);
        ASSERT_GE(got.size(), 1024u);
        strings after(got.begin() + 1024, got.end());
        EXPECT_EQ(after, latest ? (strings{"10/7/3"}) : (strings{"10/7/1", "10/7/2", "10/7/3"}))
            << latest;
        strings later = w.verdicts(p);
        EXPECT_EQ(later, latest ? (strings{"3:0"}) : (strings{"1:0", "2:0", "3:0"})) << latest;
        w.TearDown();
    }
}

} // namespace

// The router's memory for clients stays within its bound (docs/bus.md, R1,
// R2) whatever they do: what it allocates is counted by the heap itself,
// less what the simulated sockets hold, after every step.
#include "driven.h"

#include <malloc.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAP_BY_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HEAP_BY_SANITIZER 1
#endif
#ifdef HEAP_BY_SANITIZER
// The sanitizer's own count (its allocator_interface.h, declared here: not
// every toolchain installs the header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

// The bytes the process has allocated and not freed.
size_t heap_in_use() {
#ifdef HEAP_BY_SANITIZER
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

size_t string_bytes(const std::string &b) {
    return b.capacity() > 15 ? b.capacity() + 1 : 0;
}

const size_t KIB = 1024, POOL = 1 << 20;

struct Memory : Driven {
    size_t base = 0, peak = 0;

    // What the simulated sockets hold, which the heap counts too.
    size_t world_bytes() {
        size_t n = 0;
        for (auto &kv : s.conns)
            n += string_bytes(kv.second.to_router) + string_bytes(kv.second.to_peer) +
                 string_bytes(kv.second.unparsed);
        return n;
    }
    size_t router_bytes() {
        size_t heap = heap_in_use(), world = world_bytes();
        return heap > world ? heap - world : 0;
    }
    // Steps until nothing is left to do, noting the router's peak and
    // checking its charges after each step.
    void settle() {
        for (int i = 0; i < 100000 && sim_step(&s); i++) {
            ASSERT_TRUE(router_check_charges(r)) << "a client not charged what it holds";
            size_t now = router_bytes();
            if (now > peak) peak = now;
        }
    }
    // The peer reads everything and lets its buffers go.
    void drain(int fd) {
        sim_read(&s, fd);
        std::string().swap(s.conns[fd].to_peer);
        std::string().swap(s.conns[fd].unparsed);
    }

    // A sender joins, posts to module id until the router holds its posts
    // (the receiver reads nothing), and hangs up: how many were delivered.
    int fill(int id, int posts) {
        int sender = join(10);
        std::string batch;
        for (int seq = 1; seq <= posts; seq++)
            batch += message(BUS_POST, id, (uint32_t)seq, std::string(POST, 'q'), 60000);
        int delivered = 0;
        size_t at = 0;
        for (int round = 0; round < 40 && at < batch.size(); round++) {
            at += sim_write(&s, sender, batch.substr(at, 64 * KIB)); // what the socket takes
            settle();
            for (auto &v : sim_frames(&s, sender))
                delivered += v.f.type == BUS_VERDICT && v.f.status == BUS_DELIVERED;
            drain(sender);
            EXPECT_LE(router_pool_used(r), POOL + 64 * KIB) << "a queue grew past its charge";
        }
        sim_hang_up(&s, sender);
        settle();
        s.conns.erase(sender);
        return delivered;
    }
    static constexpr size_t POST = 60000;
};

// ZQBUS_MEMORY_MB=1 and 101 connections. One receiver holds 300 kB it does
// not read. Then a sender fills each other receiver's queue, the receiver
// takes all but the last bytes, and the next one is filled: a buffer kept
// as large as it once was, or charged only for what it holds, is the fault,
// as is one doubled past what its client may be charged. Then every
// connection sends all but the end of a 1 MiB frame: input read beyond
// what is charged is the fault.
TEST_F(Memory, StaysWithinThePoolAndTheFloorOfEachConnection) {
    router_set_pool(r, POOL);
    const int receivers = 100;
    std::vector<int> to;
    for (int i = 0; i < receivers; i++) {
        to.push_back(join(100 + i));
        s.conns[to.back()].to_peer_cap = 0; // reads nothing yet
        drain(to.back());
    }
    settle();
    base = peak = router_bytes();
    const size_t connections = receivers + 1;

    EXPECT_EQ(fill(100, 5), 5);
    size_t kept = router_pool_used(r);
    EXPECT_GT(kept, 0u);
    for (int i = 1; i < receivers; i++) {
        int delivered = fill(100 + i, 20);
        EXPECT_GE(delivered, 8) << "receiver " << i << ": the memory others gave back is there";
        // It takes all but 100 bytes of what is queued for it, and stops.
        s.conns[to[i]].to_peer_cap = (size_t)delivered * (sizeof(bus_frame) + POST) - 100;
        settle();
        drain(to[i]);
        EXPECT_EQ(router_pool_used(r), kept) << "receiver " << i << ": its buffer was kept";
    }
    EXPECT_LE(peak - base, POOL + 128 * KIB * connections) << "queues";

    int sender = join(10);
    // Every connection sends all of a 1 MiB frame but its last byte.
    std::string big = message(BUS_POST, 4242, 99, std::string(1 << 20, 'h'));
    big.pop_back();
    std::vector<size_t> sent(connections, 0);
    std::vector<int> all(to);
    all.push_back(sender);
    for (int round = 0; round < 40; round++) {
        size_t moved = 0;
        for (size_t i = 0; i < all.size(); i++) {
            if (sent[i] == big.size() || sim_closed(&s, all[i])) continue;
            size_t n = sim_write(&s, all[i], big.substr(sent[i], 64 * KIB));
            sent[i] += n;
            moved += n;
        }
        settle();
        if (!moved) break;
    }
    EXPECT_LE(peak - base, POOL + 128 * KIB * connections) << "input";
    RecordProperty("router_peak_growth_kib", (int)((peak - base) / KIB));

    // Everyone hangs up: nothing is charged, nothing is left.
    for (int fd : all)
        sim_hang_up(&s, fd);
    settle();
    EXPECT_EQ(router_client_count(r), 0);
    EXPECT_EQ(router_pool_used(r), 0u);
}

} // namespace

// The contract's promises about flow (docs/bus.md, S6, F1, F2, F4), end to
// end: what a reading module is guaranteed whatever its peers do.
#include "contract.h"
#include "proc_stats.h"
#include "raw_client.h"

#include <atomic>
#include <errno.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using contract_flow = contract;

namespace {

// A requester that makes 200 sends of 16,000 bytes and then stops turning
// its loop for 8 s does not knock its server off the bus: the server's
// answers are never held for the requester's room (S6), so another
// module's sends to the server still succeed while the requester is
// stopped. The router's stall limit (10 s) is past the test, so that
// nothing but the promise keeps the server on; it is shorter than the
// default so that the requester's end does not keep the router waiting.
TEST_F(contract_flow, RequesterThatStopsDoesNotKnockItsServerOff) {
    ASSERT_NO_FATAL_FAILURE(restart_router({}, {"ZQBUS_STALL_MS=10000"}));
    child *server = peer({"81", "serve"});
    ASSERT_TRUE(server);
    child *requester = peer({"70", "stall", "81", "200", "16000", "8000"});
    ASSERT_TRUE(requester);
    ASSERT_TRUE(wait_lines(requester, 2, 20000)) << requester->out << requester->err;
    pause_ms(5000); // past the server's own waits for room (3 s)
    run_result other = peer_run({"71", "send", "81", "60001", "2000", "100"});
    outcome o = outcome_in(other.out, "send");
    EXPECT_EQ(o.result, 0) << "the server is off the bus: " << other.out << other.err;
    EXPECT_EQ(o.reply, 100);
    catch_up(server);
    EXPECT_EQ(server->err.find("cannot"), std::string::npos) << server->err;
}

// The same frame's bytes for every client of a crowd: a post of size bytes
// to module `to`, less its last `kept` bytes. The router stamps the sender
// itself.
std::string all_but(int32_t to, size_t size, size_t kept) {
    std::string bytes = frame(BUS_POST, 0, to, 7, std::string(size, 'c'));
    bytes.resize(bytes.size() - kept);
    return bytes;
}

// Each of fds sends one byte more of its frame every 100 ms, as its socket
// takes it, until told to stop: a crowd whose frames are never idle.
struct trickle {
    std::atomic<bool> stop{false};
    std::thread t;
    explicit trickle(const std::vector<int> &fds) {
        t = std::thread([this, fds] {
            while (!stop) {
                for (int fd : fds)
                    (void)!send(fd, "c", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                pause_ms(100);
            }
        });
    }
    void halt() {
        stop = true;
        if (t.joinable()) t.join();
    }
    ~trickle() { halt(); }
};

// 100 modules each send a 1 MiB frame but its last 200 bytes, more than
// the router's pool (64 MiB) holds, and then trickle the rest a byte at a
// time: a reading pair's 200 kB posts still go through within their wait
// (6 s), though the stall limit is the default 30 s. Each frame has room
// for all of it or waits in line for it, and a holder of such room that
// has not sent all of it a second later is cut while others wait, so the
// pair's first post waits at most (1 + ⌈94 / 64⌉) × 1.25 s (F5).
TEST_F(contract_flow, CrowdOfPartialFramesDoesNotStopAReadingPair) {
    ASSERT_NO_FATAL_FAILURE(restart_router({}, {"ZQBUS_MEMORY_MB=64", "ZQBUS_STALL_MS=30000"}));
    child *idle = listen({"82"});
    ASSERT_TRUE(idle);
    std::vector<int> crowd;
    for (int i = 0; i < 100; i++) {
        int fd = raw_join(sock, 300 + i);
        ASSERT_GE(fd, 0) << "module " << 300 + i << " could not join";
        crowd.push_back(fd);
    }
    long long sent = write_for(crowd, all_but(82, 1 << 20, 200), 2000);
    EXPECT_GT(sent, 32ll << 20) << "the crowd did not get going";
    trickle slowly(crowd);

    const long n = 20;
    child *s = sink(81, n);
    ASSERT_TRUE(s);
    auto p = run({program("testmod"), "70", "flood", "81", "200000", std::to_string(n)},
                 env({"ZQBUS_TIMEOUT_MS=6000"}), 120000);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "flood posted " + std::to_string(n) + "\n") << p.err;
    ASSERT_TRUE(wait_exit(s, 20000)) << s->out;
    EXPECT_EQ(s->out, "sink ready\nsink got 20 from 1 senders, 0 faults\n");
    slowly.halt();
    for (int fd : crowd)
        close(fd);
}

// A consumer taking 1 ms over each message, a producer posting as fast as
// it may for two seconds: no post fails, and the producer is held to the
// consumer's pace (F1, F2): when its last post is delivered, it is ahead
// of what the consumer has taken by at most the router's queue (1024
// messages), the library's read-ahead (2 × rx_depth, 16 here) and what the
// kernel's socket buffers hold (at most 512 messages of 1 KiB), plus the
// 100 between the consumer's counts.
TEST_F(contract_flow, SlowConsumerHoldsItsProducerToItsPaceWithoutFailures) {
    child *consumer = peer({"81", "consume", "1"});
    ASSERT_TRUE(consumer);
    run_result producer = peer_run({"70", "produce", "81", "1000", "2000"}, {}, 120000);
    catch_up(consumer, 50);
    long consumed = last_count(consumer->out, "consumed ");
    long produced = last_count(producer.out, "produced ");
    ASSERT_GT(produced, 0) << producer.out << producer.err;
    EXPECT_EQ(producer.status, 0) << producer.err;
    EXPECT_NE(producer.out.find(" failed 0\n"), std::string::npos) << producer.out << producer.err;
    const long ahead_at_most = 1024 + 2 * 16 + 512 + 100;
    EXPECT_LE(produced - consumed, ahead_at_most)
        << "produced " << produced << ", consumed " << consumed;
}

// Work per message is bounded whatever other clients do (F3): with 15,000
// idle modules on the bus and one post held for room, the router spends on
// an unrelated pair's sends less than three times what it spends on them
// with neither (a ratio of CPU times in one run, not a time; an O(1) step
// per message keeps it near 1, one that walks every connection does not).
TEST_F(contract_flow, HeldPostAndIdleCrowdDoNotCostAnUnrelatedPair) {
    if (emulated()) GTEST_SKIP() << "an emulator's CPU time is its own";
    const long idle = 15000, sends = 10000;
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < (rlim_t)idle + 200)
        GTEST_SKIP() << "the descriptor limit allows no " << idle << " connections";
    rlimit want = {(rlim_t)idle + 200, rl.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &want), 0);
    std::string limit = "--nofile=" + std::to_string(idle + 200);
    // A held post must stay held: its receiver is never disconnected for stalling.
    ASSERT_NO_FATAL_FAILURE(restart_router({"prlimit", limit}, {"ZQBUS_STALL_MS=600000"}));
    ASSERT_TRUE(peer({"81", "serve"}));
    std::string err;
    // The router's CPU seconds over the pair's sends, from module 70 to 81.
    auto cpu_for_sends = [&]() {
        double before = cpu_seconds(router->pid);
        run_result r = peer_run({"70", "sends", "81", std::to_string(sends)}, {}, 300000);
        if (r.out.find("sent " + std::to_string(sends) + " failed 0") == std::string::npos)
            err += r.out + r.err;
        return cpu_seconds(router->pid) - before;
    };
    double without = cpu_for_sends();

    std::vector<int> fds;
    for (long i = 0; i < idle; i++) {
        int fd = raw_join(sock, (int32_t)(1000 + i));
        ASSERT_GE(fd, 0) << "idle module " << i << " could not join";
        fds.push_back(fd);
    }
    int stopped = raw_join(sock, 90); // never reads
    ASSERT_GE(stopped, 0);
    child *held = spawn({program("testmod"), "71", "flood", "90", "16384", "100000"},
                        {"ZQBUS_TIMEOUT_MS=600000"});
    pause_ms(2000); // its queue full, its producer's next post held for room
    ASSERT_FALSE(wait_exit(held, 0)) << "the producer's post was not held: " << held->err;
    double with = cpu_for_sends();
    EXPECT_EQ(err, "");
    ASSERT_GT(without, 0) << err;
    EXPECT_LT(with / without, 3.0)
        << "the router's CPU for " << sends << " sends: " << without << " s alone, " << with
        << " s beside " << idle << " idle modules and a held post";
    for (int fd : fds)
        close(fd);
    close(stopped);
}

} // namespace

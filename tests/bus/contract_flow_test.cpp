// The contract's promises about flow (docs/bus.md, S6, F1, F2, F4), end to
// end: what a reading module is guaranteed whatever its peers do.
#include "contract.h"
#include "raw_client.h"

#include <errno.h>
#include <sys/socket.h>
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
// to module `to`, less its last byte. The router stamps the sender itself.
std::string all_but_last_byte(int32_t to, size_t size) {
    std::string bytes = frame(BUS_POST, 0, to, 7, std::string(size, 'c'));
    bytes.pop_back();
    return bytes;
}

// 140 modules each send a 1 MiB frame but its last byte, more than the
// router's pool holds: a reading pair's 200 kB posts still go through
// within their wait (F4: a partial frame holding pool bytes others wait
// for goes after a second).
TEST_F(contract_flow, CrowdOfPartialFramesDoesNotStopAReadingPair) {
    ASSERT_NO_FATAL_FAILURE(restart_router({}, {"ZQBUS_MEMORY_MB=16"}));
    child *idle = listen({"82"});
    ASSERT_TRUE(idle);
    std::vector<int> crowd;
    for (int i = 0; i < 140; i++) {
        int fd = raw_join(sock, 300 + i);
        ASSERT_GE(fd, 0) << "module " << 300 + i << " could not join";
        crowd.push_back(fd);
    }
    long long sent = write_for(crowd, all_but_last_byte(82, 1 << 20), 2000);
    EXPECT_GT(sent, 16ll << 20) << "the crowd did not fill the pool";

    const long n = 20;
    child *s = sink(81, n);
    ASSERT_TRUE(s);
    auto p = run({program("testmod"), "70", "flood", "81", "200000", std::to_string(n)},
                 env({"ZQBUS_TIMEOUT_MS=3000"}), 120000);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "flood posted " + std::to_string(n) + "\n") << p.err;
    ASSERT_TRUE(wait_exit(s, 20000)) << s->out;
    EXPECT_EQ(s->out, "sink ready\nsink got 20 from 1 senders, 0 faults\n");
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

} // namespace

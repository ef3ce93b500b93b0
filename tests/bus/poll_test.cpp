// The router looks for an answer without sleeping only after handing over a
// send or an answer, and then for a bounded time: posts, broadcasts and a
// quiet bus never make it poll, and it spends no CPU while nothing comes.
#include "bus.h"
#include "proc_stats.h"

#include <unistd.h>

using router_poll = bus_test;

// CPU seconds the router spends while fn runs, and then over quiet_ms more.
template <class F> static double router_cpu(pid_t pid, F fn, int quiet_ms) {
    double before = cpu_seconds(pid);
    fn();
    usleep((useconds_t)quiet_ms * 1000);
    return cpu_seconds(pid) - before;
}

// With the longest polling allowed (1 ms), a router that polled after every
// frame would spend a third of a second of CPU on the chatter (a broadcast
// every 3 ms), and one that did not stop polling when nothing came the
// whole of the quiet second after a burst or a send; sleeping, it spends
// a few milliseconds.
TEST_F(router_poll, OnlyAnswersAreWaitedForAndNeverLongerThanSet) {
    restart_router({}, {"ZQBUS_POLL_US=1000"});
    pid_t pid = router->pid;
    ASSERT_GE(cpu_seconds(pid), 0);

    child *s = sink(81, 20000);
    ASSERT_TRUE(s);
    child *p = spawn_testmod({"70", "flood", "81", "16", "20000"});
    ASSERT_TRUE(wait_exit(p, 60000));
    ASSERT_EQ(p->status, 0) << p->err;
    ASSERT_TRUE(wait_exit(s, 20000)) << s->out;
    double quiet = router_cpu(
        pid, [] {}, 1000);
    EXPECT_LT(quiet, 0.1) << "the router polled on after a burst: " << quiet << " s of CPU in 1 s";

    double sparse = router_cpu(
        pid,
        [&] {
            child *c = spawn_testmod({"71", "chatter", "330", "3"});
            EXPECT_TRUE(wait_exit(c, 20000));
            EXPECT_EQ(c->status, 0) << c->err;
        },
        0);
    EXPECT_LT(sparse, 0.15) << "the router polled between broadcasts 3 ms apart: " << sparse
                            << " s of CPU";

    // A receiver that answers half a second late: the router looks for the
    // answer for a millisecond, then sleeps until it comes.
    child *slow = spawn_testmod({"90", "slow", "500"});
    ASSERT_TRUE(wait_lines(slow, 1, 20000)) << slow->err;
    double slow_answer = router_cpu(
        pid,
        [&] {
            run_result r = probe({"-t", "90", "-c", "9", "-s"});
            EXPECT_EQ(r.status, 0) << r.err;
        },
        500);
    EXPECT_LT(slow_answer, 0.1) << "the router polled on for a late answer: " << slow_answer
                                << " s of CPU in 1 s";
}

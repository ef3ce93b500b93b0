// The contract's promises to monitors (docs/bus.md, W1, W3), end to end.
#include "contract.h"

#include <signal.h>

using contract_monitor = contract;

namespace {

long count_kind(const std::string &out, const std::string &kind) {
    long n = 0;
    for (const std::string &line : lines(out))
        if (json_field(line, "kind") == kind) n++;
    return n;
}

// A monitor stopped for a second, with 1.6 MB of posts ahead of its copies
// in the router, still shows every send that was delivered and
// acknowledged meanwhile, and every acknowledgement, though each send's
// deadline passed while its copy waited (W1).
TEST_F(contract_monitor, MonitorASecondBehindShowsEverySend) {
    child *receiver = listen({"81"});
    child *monitor = listen({"--monitor"});
    child *s = sink(82, 100);
    ASSERT_TRUE(receiver && monitor && s);
    kill(monitor->pid, SIGSTOP);
    long long stopped_at = now_ms();
    auto flood = run({program("testmod"), "70", "flood", "82", "16384", "100"}, env());
    EXPECT_EQ(flood.status, 0) << flood.err;
    std::vector<std::string> sends = {program("testmod"), "71"};
    const int n = 20;
    for (int i = 0; i < n; i++)
        sends.insert(sends.end(), {"send", "81", std::to_string(100 + i), "1", "0a", "300"});
    auto r = run(sends, env());
    EXPECT_EQ(r.status, 0) << r.err;
    long long left = 1000 - (now_ms() - stopped_at);
    if (left > 0) pause_ms((int)left);
    kill(monitor->pid, SIGCONT);
    wait_lines(monitor, 100 + 2 * n + 1, 10000);
    EXPECT_EQ(count_kind(monitor->out, "send"), n) << monitor->err;
    EXPECT_EQ(count_kind(monitor->out, "ack"), n) << monitor->err;
    EXPECT_EQ(count_kind(monitor->out, "post"), 100) << monitor->err;
}

// At most 8 monitors at once: a ninth is refused with the contract's
// words; when one of the eight goes, another is taken (W3).
TEST_F(contract_monitor, NinthMonitorIsRefused) {
    std::vector<child *> eight;
    for (int i = 0; i < 8; i++) {
        child *m = listen({"--monitor"});
        ASSERT_TRUE(m) << "monitor " << i + 1 << " was not taken";
        eight.push_back(m);
    }
    child *ninth = spawn({program("buslisten"), "--monitor"});
    ASSERT_TRUE(wait_exit(ninth, 5000)) << "a ninth monitor was taken: " << ninth->err;
    EXPECT_NE(ninth->status, 0);
    EXPECT_NE(ninth->err.find("the bus has 8 monitors already"), std::string::npos) << ninth->err;
    stop(eight[0]);
    pause_ms(200);
    EXPECT_TRUE(listen({"--monitor"})) << "a monitor in place of one that went was refused";
}

} // namespace

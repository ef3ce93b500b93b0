// The contract's promises about the router itself (docs/bus.md, J1, R1, Q1),
// end to end: a router that could not run hands nothing over that its
// sender gave up on, its memory stays within the stated bound, and its
// refusals reach whoever asks for its status.
#include "contract.h"
#include "proc_stats.h"
#include "raw_client.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

using contract_router = contract;

namespace {

// A router stopped for a second while busprobe -s and -p run: each says
// status 2, and once the router goes on nothing is handed over to the
// module, though both hellos and requests are in the router's socket (J1).
TEST_F(contract_router, NothingIsHandedOverAfterTheSenderGaveUp) {
    child *receiver = listen({"81"});
    ASSERT_TRUE(receiver);
    kill(router->pid, SIGSTOP);
    long long stopped_at = now_ms();
    std::vector<std::string> wait = {"ZQBUS_TIMEOUT_MS=500"};
    child *send = spawn({program("busprobe"), "-s", "-t", "81", "-c", "9", "-m", "01"}, wait);
    child *post = spawn({program("busprobe"), "-p", "-t", "81", "-c", "10", "-m", "02"}, wait);
    bool both_ended = wait_exit(send, 5000) && wait_exit(post, 5000);
    long long left = 1000 - (now_ms() - stopped_at);
    if (left > 0) pause_ms((int)left);
    kill(router->pid, SIGCONT);
    ASSERT_TRUE(both_ended) << "busprobe waited on a stopped router past its deadline";
    EXPECT_EQ(send->status, 2) << send->err;
    EXPECT_EQ(post->status, 2) << post->err;

    // A request made now goes through, after whatever the router had.
    run_result later = probe({"-p", "-t", "81", "-c", "11", "-m", "03"});
    EXPECT_EQ(later.status, 0) << later.err;
    ASSERT_TRUE(wait_lines(receiver, 1));
    catch_up(receiver);
    ASSERT_EQ(lines(receiver->out).size(), 1u)
        << "the module received requests whose senders had given up:\n"
        << receiver->out;
    EXPECT_EQ(json_field(receiver->out, "msg"), "11") << receiver->out;
}

// With ZQBUS_MEMORY_MB=1 and 101 connections, none reading, each filling
// what it may, the router's peak RSS stays within its size at the start
// plus the bound of R1:
//   1 MiB + (128 KiB + 1 KiB) × 101,
// plus 2 MiB for the allocator's own (the C library's heap, the arena's
// chunks), which does not grow with connections. One receiver after
// another gets a post that stays at the head of its queue, then sends from
// everyone else that fill it as far as the pool lets them and expire there:
// a queue's buffer must shrink with what it holds (R2), and what it holds
// is charged (R1), whatever expires inside it.
TEST_F(contract_router, MemoryStaysWithinItsBound) {
    if (emulated()) GTEST_SKIP() << "an emulator's figures are its own";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators hold freed blocks back from reuse, and
    // their shadow grows with the heap: the bound is checked on a plain
    // native build, as isolation_test's are.
    GTEST_SKIP() << "a sanitizer's allocator makes its own figures";
#endif
    ASSERT_NO_FATAL_FAILURE(restart_router({}, {"ZQBUS_MEMORY_MB=1"}));
    pause_ms(100);
    long start_kib = status_kib(router->pid, "VmRSS");
    ASSERT_GT(start_kib, 0);

    const int connections = 101, phases = 60;
    const int send_size = 60000, wait_ms = 50;
    std::vector<int> fds;
    for (int i = 0; i < connections; i++) {
        int fd = raw_join(sock, 300 + i);
        ASSERT_GE(fd, 0) << "module " << 300 + i << " could not join";
        fds.push_back(fd);
    }
    // One receiver after another: a post it keeps at the head of its queue
    // (so that the queue never empties), then from every other connection
    // sends that fill it while the pool lets them, and expire there.
    for (int r = 0; r < phases; r++) {
        bus_frame p = {};
        p.type = BUS_POST;
        p.to = 300 + r;
        p.msg = 9;
        p.status = 30000;
        bus_frame s = p;
        s.type = BUS_SEND;
        s.status = wait_ms; // milliseconds from when the router reads it
        send_all(fds[(size_t)(r + 1)], frame(p, std::string(1000, 'p')));
        std::vector<int> senders;
        for (int i = 0; i < connections; i++)
            if (i != r) senders.push_back(fds[(size_t)i]);
        write_for(senders, frame(s, std::string(send_size, 's')), 100);
    }
    long peak_kib = status_kib(router->pid, "VmHWM");
    const long bound_kib = 1024 + (128 + 1) * connections + 2 * 1024;
    EXPECT_LE(peak_kib - start_kib, bound_kib)
        << "the router started at " << start_kib << " KiB and peaked at " << peak_kib << " KiB";
    for (int fd : fds)
        close(fd);
}

// busrouter --status and --wait-for, turned away by the router (here: it
// has no descriptors left), print the router's reason (Q1).
TEST_F(contract_router, StatusRefusedSaysTheRoutersReason) {
    ASSERT_NO_FATAL_FAILURE(restart_router({"prlimit", "--nofile=32:32"}));
    std::vector<int> held;
    bool full = false;
    for (int i = 0; i < 64 && !full; i++) {
        int fd = raw_connect(sock);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        full = !send_all(fd, frame(BUS_HELLO, 200 + i)) || read_frame(fd, 2000).type != BUS_WELCOME;
    }
    ASSERT_TRUE(full) << "64 modules joined a router limited to 32 descriptors";
    for (auto args :
         {std::vector<std::string>{"--status"}, {"--wait-for", "81", "--timeout", "2"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv = {program("busrouter")};
        argv.insert(argv.end(), args.begin(), args.end());
        run_result r = run(argv, env());
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("no descriptors left"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("cannot read"), std::string::npos) << r.err;
    }
    for (int fd : held)
        close(fd);
}

} // namespace

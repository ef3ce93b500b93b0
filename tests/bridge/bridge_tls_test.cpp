// busbridge over TLS: a CA made for the test with openssl, and a private
// mosquitto with TLS listeners on free loopback ports (tls_fixture.h).
#include "proc_stats.h"
#include "tls_fixture.h"

// Each way from handshakes() gets its own bridge on that way's port; finding the published line by
// the way's own data ties the line to the post this bridge carried.
TEST_F(bridge_tls_test, TrafficGoesOverTlsAndIsReadOverTls) {
    child *sub = subscribe();
    for (const tls_way &c : handshakes()) {
        child *b = bridge(c.port, c.args);
        // c.args[0] is put in the failure messages to tell which handshake failed.
        ASSERT_TRUE(wait_err(b, "connected to the broker")) << c.args[0] << ": " << b->err;
        ASSERT_TRUE(wait_err(b, "joined the bus")) << b->err;
        ASSERT_EQ(probe({"-t", "66", "-c", "MSG_PLAY_STATUS", "-m", c.data, "-p"}).status, 0);
        std::string l = line_with(sub, "\"data\":\"" + c.data + "\"");
        // mosquitto_sub -v prints "topic payload", so everything before the first space is the
        // topic.
        EXPECT_EQ(l.substr(0, l.find(' ')), "zqbus/dev/traffic/PRBE/66/MSG_PLAY_STATUS")
            << c.args[0] << ": " << sub->out;
        stop(b);
    }
}

// Each refusal is said in one line naming the broker and why, and tried
// again later (libmosquitto's own loop would give up after one), without
// spinning; the bus meanwhile works and nothing is published.
TEST_F(bridge_tls_test, ARefusedHandshakeIsSaidAndTriedAgainWhileTheBusWorks) {
    child *sub = subscribe();
    for (const refused_handshake &c : refused_handshakes()) {
        // The broker's count of connections on this port is taken before the bridge starts, so two
        // more prove a first attempt and at least one retry.
        size_t before = connections(c.port);
        child *b = bridge(c.port, c.args);
        std::string prefix =
            "busbridge: no TLS connection to the broker at 127.0.0.1:" + c.port + ": ";
        ASSERT_TRUE(wait_err(b, prefix)) << c.what << ": " << b->err;
        ASSERT_TRUE(wait_err(b, "joined the bus")) << b->err;
        // CPU time is sampled after the first refusal is said; the bridge must spend under half a
        // second of it while the test waits up to ten seconds for the retry.
        double cpu = cpu_seconds(b->pid);
        // The empty loop polls in the test's process, so its spinning does not count against the
        // bridge's CPU time.
        for (long long end = now_ms() + 10000; connections(c.port) < before + 2 && now_ms() < end;)
            ;
        EXPECT_GE(connections(c.port), before + 2) << c.what << ": not tried again\n"
                                                   << broker->err;
        EXPECT_LT(cpu_seconds(b->pid) - cpu, 0.5) << c.what << ": it spun between attempts";

        run_result post = probe({"-t", "66", "-c", "MSG_PLAY_STATUS", "-m", "0f", "-p"});
        EXPECT_EQ(post.status, 0) << c.what << ": " << post.err;
        // Waiting for a line that never comes lets b->err collect whatever the bridge writes in
        // 300 ms.
        wait_err(b, "(never said)", 300);
        // The first line that starts at the prefix is the report of the first refusal.
        std::string said = lines(b->err.substr(b->err.find(prefix)))[0];
        EXPECT_TRUE(gives_reason(c, said.substr(prefix.size()))) << c.what << ": " << said;
        // 14 is the length of "; trying again", so the line must end with those words.
        EXPECT_EQ(said.substr(said.size() - 14), "; trying again") << said;
        // With one possible reason, every retry fails the same way, and that reason must be said
        // only once.
        if (c.reasons.size() == 1) { // the same reason again is not said again
            EXPECT_EQ(count(b->err, prefix), 1u) << c.what << ": " << b->err;
        }
        EXPECT_EQ(b->err.find("connected to the broker"), std::string::npos) << b->err;
        stop(b);
    }
    // No line may be under zqbus/dev/, not even a status, because the bridge never connected.
    for (const std::string &l : lines(sub->out))
        EXPECT_NE(l.find("zqbus/dev/"), 0u) << "published: " << l;
}

TEST_F(bridge_tls_test, WithoutAPortTlsGoesTo8883) {
    // No --port is given, and the --cafile means TLS, so the bridge should pick port 8883.
    child *b = spawn({program("busbridge"), "--host", "127.0.0.1", "--device", "dev", "--cafile",
                      dir + "/ca.pem"});
    // Whatever listens there, if anything, knows nothing of the test's CA.
    EXPECT_TRUE(wait_err(b, "broker at 127.0.0.1:8883: ")) << b->err;
}

TEST_F(bridge_tls_test, OptionMistakesAreSaidInOneLineAtTheStart) {
    std::string ca = dir + "/ca.pem", cert = dir + "/client.pem", key = dir + "/client.key";
    std::string missing = dir + "/missing.pem";
    // unix_tls ends in its own newline, so the prefix check also proves its line ends there.
    std::string unix_tls = "busbridge: TLS (--cafile, --capath, --cert, --key) is not for a Unix "
                           "socket (--unix)\n";
    struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--cafile", ca, "--cert", cert}, "busbridge: --cert without --key"},
        {{"--cafile", ca, "--key", key}, "busbridge: --key without --cert"},
        {{"--cert", cert, "--key", key}, "busbridge: --cert and --key need --cafile or --capath"},
        {{"--cafile", missing}, "busbridge: cannot read --cafile " + missing + ": No such file"},
        {{"--cafile", dir}, "busbridge: cannot read --cafile " + dir + ": Is a directory"},
        {{"--capath", missing}, "busbridge: cannot read --capath " + missing + ": No such file"},
        {{"--cafile", ca, "--cert", missing, "--key", key},
         "busbridge: cannot read --cert " + missing + ": No such file"},
        {{"--cafile", ca, "--cert", cert, "--key", missing},
         "busbridge: cannot read --key " + missing + ": No such file"},
        {{"--cafile", ca, "--cert", cert, "--key", dir + "/locked.key"},
         "busbridge: --key " + dir + "/locked.key is protected by a passphrase"},
        {{"--unix", dir + "/mqtt.sock", "--cafile", ca}, unix_tls},
        {{"--unix", dir + "/mqtt.sock", "--cert", cert, "--key", key}, unix_tls},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {program("busbridge")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = run(argv, env());
        EXPECT_EQ(r.status, 1) << c.said;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        // Only a prefix is compared, so the system's error text may go on after it, as "No such
        // file or directory" does after "No such file".
        EXPECT_EQ(r.err.substr(0, c.said.size()), c.said) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

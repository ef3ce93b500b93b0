// busfleet over TLS: a request through the TLS broker of tls_fixture.h to a
// bridge on its TLS listener, and handshakes that fail, each said in one
// line with exit status 3 before the deadline.
#include "tls_fixture.h"

#include <fstream>

class fleet_tls_test : public bridge_tls_test {
  protected:
    // busfleet to 127.0.0.1:port with args, to its end; its deadline far
    // beyond the run's own, so a run that waits for it is cut short.
    run_result fleet(const std::string &port, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {program("busfleet"), "--host", "127.0.0.1", "--port", port,
                                         "--timeout",         "60000"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {}, 15000);
    }
};

TEST_F(fleet_tls_test, ARequestOverTlsReachesABridgeOnTlsAndIsAnswered) {
    child *plym = listen({"PLYM"});
    ASSERT_NE(plym, nullptr);
    std::string ca = dir + "/ca.pem", allow = dir + "/allow";
    std::ofstream(allow) << "module PLYM\nmessage MSG_PLAY_STATUS\n";
    child *b = bridge(tls, {"--cafile", ca, "--allow-requests", "--allow", allow});
    ASSERT_TRUE(wait_err(b, "connected to the broker")) << b->err;
    ASSERT_TRUE(wait_err(b, "joined the bus")) << b->err;
    size_t seen = 0;
    for (const tls_way &c : handshakes()) {
        // Without -D: the device is found by its status, read over TLS too.
        std::vector<std::string> args = {"-p", "-t", "PLYM", "-c", "MSG_PLAY_STATUS", "-m", c.data};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = fleet(c.port, args);
        EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, "dev: delivered\n") << c.args[0];
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(wait_lines(plym, ++seen)) << c.args[0] << ": " << plym->err;
        EXPECT_EQ(json_field(lines(plym->out)[seen - 1], "data"), c.data);
    }
}

TEST_F(fleet_tls_test, AFailedHandshakeEndsTheRunWithOneLineSayingWhy) {
    for (const refused_handshake &c : refused_handshakes()) {
        std::vector<std::string> args = {"-D", "dev", "-b", "-c", "24008"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = fleet(c.port, args);
        EXPECT_FALSE(r.timed_out) << c.what << ": it waited for the deadline";
        EXPECT_EQ(r.status, 3) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(lines(r.err).size(), 1u) << c.what << ": " << r.err;
        std::string prefix =
            "busfleet: no TLS connection to the broker at 127.0.0.1:" + c.port + ": ";
        ASSERT_EQ(r.err.substr(0, prefix.size()), prefix) << c.what << ": " << r.err;
        EXPECT_TRUE(gives_reason(c, lines(r.err)[0].substr(prefix.size())))
            << c.what << ": " << r.err;
    }
}

// The router started by socket activation: systemd-socket-activate listens
// on the test's socket and starts busrouter on the first connection,
// handing it the listening socket (LISTEN_FDS, LISTEN_PID), as systemd's
// busrouter.socket does.
#include "bus.h"
#include "raw_client.h"
#include "stranger.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

class activation : public bus_test {
  protected:
    void SetUp() override {
        bus_test::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        stop(router); // it takes its socket away
        delete router;
        router = activate({"-l", sock});
        ASSERT_TRUE(wait_err(router, "Listening on " + sock)) << router->err;
    }

    // systemd-socket-activate ARGS busrouter, the router behind the emulator
    // when there is one.
    child *activate(std::vector<std::string> argv) {
        argv.insert(argv.begin(), "systemd-socket-activate");
        for (const std::string &word : with_emulator({program("busrouter")}))
            argv.push_back(word);
        return start_native(argv, env());
    }
};

TEST_F(activation, FirstModuleStartsTheRouterAndAPostArrives) {
    EXPECT_EQ(router->err.find("busrouter:"), std::string::npos) << "started before any module";
    child *player = listen({"PLYM"});
    ASSERT_NE(player, nullptr);
    EXPECT_TRUE(wait_err(router, "busrouter: listening on " + sock + "\n")) << router->err;

    run_result r = probe({"-t", "PLYM", "-c", "MSG_PLAY_STATUS", "-m", "0a0b", "-p"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_lines(player, 1)) << player->err;
    EXPECT_EQ(json_field(player->out, "from"), "61");
    EXPECT_EQ(json_field(player->out, "msg"), "24008");
    EXPECT_EQ(json_field(player->out, "data"), "0a0b");
}

// The socket is the service manager's: the router leaves it when it ends,
// for the manager to start the next router on.
TEST_F(activation, EndingRouterLeavesTheSocket) {
    ASSERT_NE(listen({"PLYM"}), nullptr);
    ASSERT_TRUE(wait_err(router, "busrouter: listening on")) << router->err;
    stop(router);
    struct stat st;
    EXPECT_EQ(lstat(sock.c_str(), &st), 0) << "the socket went with the router";
}

// Whoever made the socket, the router serves its own user and root only.
TEST_F(activation, InheritedSocketStillRefusesOtherUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    chmod(dir.c_str(), 0755);
    chmod(sock.c_str(), 0666); // let the kernel pass the connection, so the router decides
    EXPECT_EQ(stranger_connects(sock, 65534), 'r')
        << "w: welcomed, c: closed without a reason, x: could not connect\n"
        << router->err;
    EXPECT_NE(listen({"PLYM"}), nullptr) << "the router serves its own user still";
}

TEST_F(activation, MoreThanOneSocketIsRefused) {
    stop(router);
    delete router;
    std::string second = dir + "/second.sock";
    router = activate({"-l", sock, "-l", second});
    ASSERT_TRUE(wait_err(router, "Listening on " + second)) << router->err;
    int fd = raw_connect(sock); // starts the router
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(wait_exit(router));
    close(fd);
    EXPECT_EQ(router->status, 1);
    EXPECT_NE(
        router->err.find("busrouter: the service manager passed 2 sockets; the router takes one\n"),
        std::string::npos)
        << router->err;
}

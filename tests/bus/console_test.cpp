// A module's console lines on a terminal appear as they are printed, as the
// C library would have it, although the platform gives standard output its
// own buffer.
#include "bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class console : public bus_test {};

TEST_F(console, LinesReachATerminalWithoutWaitingForTheEnd) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    std::string socket_env = "ZQBUS_SOCKET=" + sock;
    std::vector<std::string> argv = with_emulator({program("testmod"), "73", "say-and-wait"});
    std::vector<char *> av;
    for (std::string &a : argv)
        av.push_back(&a[0]);
    av.push_back(nullptr);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(slave.c_str(), O_RDWR);
        if (fd < 0) _exit(127);
        dup2(fd, STDOUT_FILENO);
        putenv(&socket_env[0]);
        execvp(av[0], av.data());
        _exit(127);
    }
    // The module stays on the bus without flushing: the line can only come
    // through a line-buffered standard output.
    std::string seen;
    for (int waited = 0; seen.find("ready") == std::string::npos && waited < 5000; waited += 100) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) seen.append(buf, (size_t)n);
        }
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(master);
    EXPECT_NE(seen.find("ready"), std::string::npos) << "terminal showed: " << seen;
}

} // namespace

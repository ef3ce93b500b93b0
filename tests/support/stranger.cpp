/*
 * Runs one side of a bus test as another user: each function forks a child that takes uid with
 * setresuid, so the test must run as root. In stranger_connects the child joins the router, reads
 * one frame and sends back one letter through a pipe before exiting, and the parent reaps it. In
 * stranger_listens the child listens on a socket in a directory owned by uid, writes one byte once
 * listening, then sleeps until stranger_stops kills and reaps it.
 */
#include "stranger.h"

#include "raw_client.h"

#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

char stranger_connects(const std::string &sock, uid_t uid) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return 'x';
    pid_t pid = fork();
    if (pid == 0) {
        char result = 'x';
        // Real, effective and saved IDs all change, so the child cannot take root back; a failure
        // here leaves 'x'.
        if (setresuid(uid, uid, uid) == 0) {
            int fd = raw_connect(sock);
            if (fd >= 0) {
                std::string why;
                bus_frame f = read_frame(fd, 1000, &why);
                std::string named = "user " + std::to_string(uid);
                // A refusal counts as 'r' only when its reason holds "user <uid>", e.g. "user
                // 1000" for uid 1000; a refusal that does not name the user falls to 'c'.
                result = f.type == BUS_REFUSE && why.find(named) != std::string::npos ? 'r'
                         : f.type == BUS_WELCOME                                      ? 'w'
                                                                                      : 'c';
            }
        }
        (void)!write(pipefd[1], &result, 1);
        _exit(0);
    }
    // The parent closes its write end so that its read sees end of file, and gives 'x', when the
    // child exits without writing.
    close(pipefd[1]);
    char result = 'x';
    if (pid < 0 || read(pipefd[0], &result, 1) != 1) result = 'x';
    close(pipefd[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return result;
}

pid_t stranger_listens(const std::string &dir, const std::string &path, uid_t uid) {
    if (mkdir(dir.c_str(), 0700) != 0 || chown(dir.c_str(), uid, uid) != 0) return -1;
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // bind comes after setresuid so that the socket file belongs to uid; a failed socket()
        // makes bind fail too, and the child exits 1.
        if (setresuid(uid, uid, uid) < 0 || bind(fd, (sockaddr *)&addr, sizeof addr) < 0 ||
            listen(fd, 4) < 0)
            _exit(1);
        (void)!write(ready[1], "r", 1);
        close(ready[1]);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    bool listening = pid > 0 && read(ready[0], &c, 1) == 1; // or the end: it could not
    close(ready[0]);
    if (!listening && pid > 0) stranger_stops(pid);
    return listening ? pid : -1;
}

void stranger_stops(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

#include "stranger.h"

#include "raw_client.h"

#include <sys/wait.h>
#include <unistd.h>

char stranger_connects(const std::string &sock, uid_t uid) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return 'x';
    pid_t pid = fork();
    if (pid == 0) {
        char result = 'x';
        if (setresuid(uid, uid, uid) == 0) {
            int fd = raw_connect(sock);
            if (fd >= 0) {
                std::string why;
                bus_frame f = read_frame(fd, 1000, &why);
                std::string named = "user " + std::to_string(uid);
                result = f.type == BUS_REFUSE && why.find(named) != std::string::npos ? 'r'
                         : f.type == BUS_WELCOME                                      ? 'w'
                                                                                      : 'c';
            }
        }
        (void)!write(pipefd[1], &result, 1);
        _exit(0);
    }
    close(pipefd[1]);
    char result = 'x';
    if (pid < 0 || read(pipefd[0], &result, 1) != 1) result = 'x';
    close(pipefd[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return result;
}

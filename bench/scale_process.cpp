/*
 * Forks children whose lives are tied to the parent's, and ends them. end_child sends SIGTERM and
 * polls child_ended, which reaps without blocking, then sends SIGKILL. Both set *pid to -1, so
 * later calls return at once.
 */
#include "scale_process.h"

#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t fork_child(void) {
    fflush(stdout);
    fflush(stderr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1); // the parent died before the line above
    }
    return pid;
}

void end_child(pid_t *pid) {
    if (*pid <= 0) return;
    kill(*pid, SIGTERM);
    // 100 polls 10 ms apart give a second's grace.
    for (int i = 0; i < 100; i++) {
        if (child_ended(pid)) return;
        usleep(10000);
    }
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
    *pid = -1;
}

bool child_ended(pid_t *pid) {
    if (*pid <= 0) return true;
    if (waitpid(*pid, nullptr, WNOHANG) == 0) return false;
    *pid = -1;
    return true;
}

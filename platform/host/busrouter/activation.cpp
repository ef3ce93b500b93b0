// A service manager that starts the router when the first module connects
// (systemd's busrouter.socket, or systemd-socket-activate) made the socket
// and hands it over at start: no library is needed to take it.
#include "activation.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

enum { FIRST_PASSED_FD = 3 }; // SD_LISTEN_FDS_START

// A count or pid from the environment: the number, or -1 when it is none.
static long env_number(const char *name) {
    const char *text = getenv(name);
    if (!text || !*text) return -1;
    char *end;
    long value = strtol(text, &end, 10);
    return *end || value < 0 ? -1 : value;
}

int activation_socket(void) {
    long pid = env_number("LISTEN_PID"), count = env_number("LISTEN_FDS");
    // Variables meant for another process (a parent that was activated)
    // pass nothing to this one; either way a child of the router sees none.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (pid != (long)getpid() || count <= 0) return -1;
    if (count != 1) {
        fprintf(stderr, "busrouter: the service manager passed %ld sockets; the router takes one\n",
                count);
        return -2;
    }
    return FIRST_PASSED_FD;
}

// busrouter: the bus's router daemon.
#include "router.h"

#include "bus_socket.h"
#include "event_loop.h"
#include "log.h"
#include "rpc_log.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

enum { ROUTER_ID = 51 };

static char socket_path[sizeof(((sockaddr_un *)0)->sun_path)];

// Takes the socket away with the router, so clients see "no router"
// instead of a dead socket file.
static void on_signal(int sig) {
    (void)sig;
    unlink(socket_path);
    _exit(0);
}

static int usage(FILE *to, const char *prog) {
    fprintf(to,
            "Usage: %s [-v]...\n"
            "Runs the bus router on $ZQBUS_SOCKET (default: $XDG_RUNTIME_DIR/zqbus.sock,\n"
            "else /tmp/zqbus-<uid>/bus.sock). -v: say more on stderr (repeat for every frame).\n",
            prog);
    return to == stdout ? 0 : 1;
}

int main(int argc, char **argv) {
    int level = ZQ_LOG_WARN;
    int opt;
    while ((opt = getopt(argc, argv, "vh")) != -1) {
        if (opt == 'v')
            level++;
        else
            return usage(opt == 'h' ? stdout : stderr, argv[0]);
    }
    rpc_set_log(level, -1);

    char err[256];
    if (bus_socket_path(socket_path, sizeof socket_path, 1, err, sizeof err) < 0) {
        fprintf(stderr, "busrouter: %s\n", err);
        return 1;
    }
    if (router_start(socket_path, ROUTER_ID) < 0) return 1;

    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    fprintf(stderr, "busrouter: listening on %s\n", socket_path);
    for (;;)
        evl_turn(-1);
}

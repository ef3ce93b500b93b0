// busrouter: the bus's router daemon.
#include "router.h"

#include "activation.h"
#include "bus_socket.h"
#include "command_line.h"
#include "event_loop.h"
#include "heap_reuse.h"
#include "ids.h"
#include "log.h"
#include "lookup.h"
#include "names.h"
#include "rpc_log.h"
#include "status.h"

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

static char socket_path[sizeof(((sockaddr_un *)0)->sun_path)];
// A socket handed over by the service manager stays its own: it listens on
// when the router ends, and starts the router again for the next module.
static bool own_socket = true;

// Takes the socket away with the router, so clients see "no router"
// instead of a dead socket file.
static void on_signal(int sig) {
    (void)sig;
    if (own_socket) unlink(socket_path);
    _exit(0);
}

enum { MAX_STALL_MS = 24 * 3600 * 1000, MAX_MEMORY_MB = 1024, WAIT_MS = 10000 };
// Busy polling for answers (event_loop.h).
enum { POLL_US = 100, MAX_POLL_US = 1000 };

// Instead of routing: ask the running router (--status, --json), or wait
// for a module to join (--wait-for, --timeout).
static bool ask_status, as_json;
static const char *wait_arg, *timeout_arg;
static int wait_id, wait_ms = WAIT_MS;

static int usage(void) {
    printf("Usage: busrouter [-v]...\n"
           "       busrouter --status [--json]\n"
           "       busrouter --wait-for MOD [--timeout S]\n"
           "       busrouter -h|--help|--version\n"
           "Runs the bus router on $ZQBUS_SOCKET (default: $XDG_RUNTIME_DIR/zqbus.sock,\n"
           "else /tmp/zqbus-<uid>/bus.sock). -v: say more on stderr (repeat for every frame).\n"
           "$ZQBUS_STALL_MS: how long a module may leave its full queue unread before it is\n"
           "disconnected (default %d; a monitor a quarter of that).\n"
           "$ZQBUS_MEMORY_MB: what the router may hold for all clients beyond 64 KiB each\n"
           "(default %d).\n"
           "$ZQBUS_POLL_US: after handing over a send or its answer, look for the next frame\n"
           "that long without sleeping (microseconds, default %d; 0 never).\n"
           "--status: ask the running router who is on the bus: a line per module (id, name,\n"
           "process, user, messages in and out, bytes queued for it, how long it has not\n"
           "read them), then the monitors; --json: one JSON object a line.\n"
           "--wait-for MOD: exit 0 once module MOD (an id or name) is on the bus, 2 after\n"
           "--timeout S seconds (default %d).\n",
           ROUTER_STALL_MS, ROUTER_POOL_MB, POLL_US, WAIT_MS / 1000);
    return 0;
}

// A router holds a descriptor per module: as many as the system lets it.
static void raise_descriptor_limit(void) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// A setting of whole numbers from least to most: 0 when unset or empty
// (*value untouched), 1 when set, -1 when wrong (said).
static int read_setting(const char *name, const char *what, long least, long most, long *value) {
    const char *env = getenv(name);
    if (!env || !*env) return 0;
    char *end;
    long v = strtol(env, &end, 10);
    if (*end || end == env || v < least || v > most) {
        fprintf(stderr, "busrouter: %s must be a number of %s from %ld to %ld, not '%s'\n", name,
                what, least, most, env);
        return -1;
    }
    *value = v;
    return 1;
}

static int read_settings(void) {
    long v;
    int r = read_setting("ZQBUS_STALL_MS", "milliseconds", 1, MAX_STALL_MS, &v);
    if (r > 0) router_set_stall_ms((int)v);
    if (r < 0) return -1;
    r = read_setting("ZQBUS_MEMORY_MB", "MiB", 1, MAX_MEMORY_MB, &v);
    if (r > 0) router_set_pool_mb((int)v);
    if (r < 0) return -1;
    v = POLL_US;
    if (read_setting("ZQBUS_POLL_US", "microseconds", 0, MAX_POLL_US, &v) < 0) return -1;
    // With one processor, polling would only keep the sender of what it
    // waits for from running.
    evl_set_poll(sysconf(_SC_NPROCESSORS_ONLN) > 1 ? (unsigned)v : 0);
    return 0;
}

// On the socket the service manager passed, else on the bus socket's path.
// 0, or -1 with the reason printed.
static int start_listening(void) {
    int passed = activation_socket();
    if (passed == -2) return -1;
    if (passed >= 0) {
        own_socket = false;
        return router_start_on(passed, MOD_ROUT, socket_path, sizeof socket_path);
    }
    char err[256];
    if (bus_socket_path(socket_path, sizeof socket_path, 1, err, sizeof err) < 0) {
        fprintf(stderr, "busrouter: %s\n", err);
        return -1;
    }
    return router_start(socket_path, MOD_ROUT);
}

// --timeout's seconds, from a thousandth to a day. 0, or -1 when wrong (said).
static int read_timeout(void) {
    char *end;
    double s = strtod(timeout_arg, &end);
    if (end == timeout_arg || *end || !(s >= 0.001 && s <= 86400)) {
        fprintf(stderr, "busrouter: --timeout takes seconds from 0.001 to 86400, not '%s'\n",
                timeout_arg);
        return -1;
    }
    wait_ms = (int)(s * 1000 + 0.5);
    return 0;
}

// The options that go together, and --wait-for's module. 0, or -1 when
// wrong (said).
static int check_questions(void) {
    const char *wrong = ask_status && wait_arg     ? "--status and --wait-for do not go together"
                        : as_json && !ask_status   ? "--json goes with --status"
                        : timeout_arg && !wait_arg ? "--timeout goes with --wait-for"
                                                   : nullptr;
    if (wrong) {
        fprintf(stderr, "busrouter: %s (busrouter --help)\n", wrong);
        return -1;
    }
    if (!ask_status && !wait_arg) return 0;
    register_names();
    if (wait_arg && module_arg(wait_arg, &wait_id) < 0) {
        fprintf(stderr,
                "busrouter: '%s' is neither a module id nor a module name (see busprobe -l)\n",
                wait_arg);
        return -1;
    }
    return timeout_arg ? read_timeout() : 0;
}

// Reads the options: the log level, or -1 when the program is to end with
// *status (help, version, a mistake).
static int read_options(int argc, char **argv, int *status) {
    static const struct option longopts[] = {{"help", no_argument, nullptr, 'h'},
                                             {"version", no_argument, nullptr, 'V'},
                                             {"status", no_argument, nullptr, 's'},
                                             {"json", no_argument, nullptr, 'j'},
                                             {"wait-for", required_argument, nullptr, 'w'},
                                             {"timeout", required_argument, nullptr, 't'},
                                             {nullptr, 0, nullptr, 0}};
    int level = ZQ_LOG_WARN, opt;
    opterr = 0; // a mistake is said in one line
    while ((opt = getopt_long(argc, argv, ":vh", longopts, nullptr)) != -1) {
        if (opt == 'v') {
            level++;
        } else if (opt == 's') {
            ask_status = true;
        } else if (opt == 'j') {
            as_json = true;
        } else if (opt == 'w') {
            wait_arg = optarg;
        } else if (opt == 't') {
            timeout_arg = optarg;
        } else {
            *status = opt == 'h'   ? usage()
                      : opt == 'V' ? print_version("busrouter")
                                   : option_mistake("busrouter", opt, argv);
            return -1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "busrouter: takes no arguments, not '%s'; ZQBUS_SOCKET sets the socket\n",
                argv[optind]);
        *status = 1;
        return -1;
    }
    if (check_questions() < 0) {
        *status = 1;
        return -1;
    }
    return level;
}

int main(int argc, char **argv) {
    int status = 0;
    int level = read_options(argc, argv, &status);
    if (level < 0) return status;
    if (ask_status) return status_print(as_json);
    if (wait_arg) return status_wait_for(wait_id, wait_ms);
    rpc_set_log(level, -1);
    if (read_settings() < 0) return 1;
    raise_descriptor_limit();
    keep_heap_for_reuse();

    if (start_listening() < 0) return 1;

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

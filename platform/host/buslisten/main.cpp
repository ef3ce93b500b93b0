// buslisten: a bus module that prints every message it receives as one line
// of JSON, acknowledging sends. Also a monitor of all the bus's traffic.
#include "bus_host.h"
#include "command_line.h"
#include "console.h"
#include "ids.h"
#include "json_line.h"
#include "names.h"
#include "rpc_names.h"
#include "secrets.h"
#include "zq_event.h"
#include "zq_module.h"

#include <errno.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long remaining = -1; // messages until exit; -1: no limit
static bool done;           // the count is reached: main() leaves the bus
static int no_ack;
static int show_secrets;

class listener : public zq_module {
  public:
    listener() : zq_module(MOD_ROUT, 0, 16, 16, 0) {}
    int filter(void *ctx, void *conn, int seq, ZQ_RPC_FLAG_E flag, rpc_addr_t from, rpc_addr_t to,
               rpc_msg_t *msg, void *data, int len) override;
    void on_run(void *ctx) override;
};

static unsigned own_id;

// Says so once the router has taken the module in: scripts wait for this line.
void listener::on_run(void *ctx) {
    if (zq_bus_joined(ctx) < 0) terminate(); // the platform said why
    if (own_id == ZQBUS_MONITOR)
        fprintf(stderr, "buslisten: watching the bus\n");
    else
        fprintf(stderr, "buslisten: joined the bus as module %d (%s)\n", (int)own_id,
                rpc_mod_name((int)own_id));
}

int listener::filter(void *, void *, int, ZQ_RPC_FLAG_E flag, rpc_addr_t from, rpc_addr_t to,
                     rpc_msg_t *msg, void *data, int len) {
    // Messages read in the same turn as the last one counted are not ours.
    if (done) return ZQ_FILTER_NO_ACK;
    static const char *kinds[] = {"send", "post", "broadcast"};
    const char *kind = (unsigned)flag < 3 ? kinds[flag] : "unknown";
    // A password goes no further than this process: its bytes are zeroed
    // before the line is made, unless asked for.
    int start, end;
    bool redacted = !show_secrets && payload_secret(msg->id, len, &start, &end);
    if (redacted) memset((char *)data + start, 0, (size_t)(end - start));
    size_t size = 512 + 2 * (size_t)len;
    char *line = (char *)malloc(size);
    if (line && json_line(line, size, kind, from, to, msg->id, msg->mask,
                          (const unsigned char *)data, len, redacted) > 0) {
        __wrap_printf("%s", line);
        fflush(stdout);
    }
    free(line);
    if (remaining > 0 && --remaining == 0) done = true;
    return no_ack ? ZQ_FILTER_NO_ACK : 0;
}

static int find_id;
static const char *find_tag;
static int match_tag(int id, const char *name) {
    if (strcmp(name, find_tag) == 0) {
        find_id = id;
        return 1;
    }
    return 0;
}

static int usage(void) {
    printf("Usage: buslisten [-n COUNT] [--no-ack] [--show-secrets] ID|TAG\n"
           "       buslisten [-n COUNT] [--show-secrets] --monitor\n"
           "       buslisten -h|--help|--version\n"
           "Joins the bus as module ID (or the module named TAG, e.g. PLYM) and prints\n"
           "every message it receives as one JSON line; acknowledges sends unless\n"
           "--no-ack. --monitor watches every message the router routes instead.\n"
           "-n COUNT: exit after COUNT messages.\n"
           "A Wi-Fi password is shown as zero bytes (\"redacted\":true) unless\n"
           "--show-secrets.\n");
    return 0;
}

// Exactly one module to join, or --monitor. The exit status when that is
// not so (said in one line), else 0.
static int check_module_given(int monitor, int argc, char **argv) {
    const char *extra = argv[argc - 1];
    if (!monitor && optind == argc)
        fprintf(stderr, "buslisten: no module to join: give its ID or TAG (such as PLYM), or "
                        "--monitor\n");
    else if (monitor && optind < argc)
        fprintf(stderr, "buslisten: --monitor joins no module: '%s' is one argument too many\n",
                extra);
    else if (argc - optind > 1)
        fprintf(stderr, "buslisten: one module at a time: '%s' is one argument too many\n", extra);
    else
        return 0;
    return 1;
}

int main(int argc, char **argv) {
    static const struct option longopts[] = {
        {"monitor", no_argument, nullptr, 'M'},      {"no-ack", no_argument, nullptr, 'A'},
        {"show-secrets", no_argument, nullptr, 'S'}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0}};
    int monitor = 0, opt;
    opterr = 0; // a mistake is said in one line
    while ((opt = getopt_long(argc, argv, ":n:h", longopts, nullptr)) != -1) {
        char *end;
        switch (opt) {
        case 'n':
            remaining = strtol(optarg, &end, 10);
            if (*end || remaining <= 0) {
                fprintf(stderr, "buslisten: -n needs a positive count, not '%s'\n", optarg);
                return 1;
            }
            break;
        case 'M':
            monitor = 1;
            break;
        case 'A':
            no_ack = 1;
            break;
        case 'S':
            show_secrets = 1;
            break;
        case 'h':
            return usage();
        case 'V':
            return print_version("buslisten");
        default:
            return option_mistake("buslisten", opt, argv);
        }
    }
    if (int status = check_module_given(monitor, argc, argv)) return status;

    register_names();
    unsigned id = ZQBUS_MONITOR;
    if (!monitor) {
        const char *arg = argv[optind];
        char *end;
        errno = 0;
        long v = strtol(arg, &end, 10);
        find_tag = arg;
        if (*end == 0 && *arg && errno == 0 && v >= INT32_MIN && v <= INT32_MAX)
            id = (unsigned)v;
        else if (rpc_foreach_mod_name(match_tag))
            id = (unsigned)find_id;
        else {
            fprintf(stderr,
                    "buslisten: '%s' is neither a module id nor a module name (see busprobe -l)\n",
                    arg);
            return 1;
        }
    }
    auto *mod = new listener;
    own_id = id;
    if (mod->create(id, nullptr) < 0) {
        delete mod;
        return 2; // the platform said why
    }
    while (!done)
        zq_event_schedule(zq_mod_base::get_evt_base());
    mod->destroy();
    zq_module::terminate();
}

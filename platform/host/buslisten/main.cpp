// buslisten: a bus module that prints every message it receives as one line
// of JSON, acknowledging sends. Also a monitor of all the bus's traffic and
// of how long each send waited for its acknowledgement.
#include "bus_host.h"
#include "command_line.h"
#include "console.h"
#include "heard.h"
#include "ids.h"
#include "lookup.h"
#include "match.h"
#include "names.h"
#include "rpc_names.h"
#include "suggest.h"
#include "zq_event.h"
#include "zq_module.h"

#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long remaining = -1; // lines to print before exit; -1: no limit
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

// Prints m's line. A password goes no further than this process, unless
// asked for.
static void print_line(json_message *m, void *data) {
    int n;
    char *line = heard_line(m, data, show_secrets, &n);
    if (line) {
        __wrap_printf("%s", line);
        fflush(stdout);
    }
    free(line);
}

int listener::filter(void *, void *, int, ZQ_RPC_FLAG_E flag, rpc_addr_t from, rpc_addr_t to,
                     rpc_msg_t *msg, void *data, int len) {
    // Messages read in the same turn as the last one counted are not ours.
    if (done) return ZQ_FILTER_NO_ACK;
    int answer = no_ack ? ZQ_FILTER_NO_ACK : 0;
    // An acknowledgement goes with its send: it passes when its send does.
    bool ack = (int)flag == ZQBUS_FLAG_ACK;
    if (!(ack ? filters_pass(to, from, msg->id) : filters_pass(from, to, msg->id))) return answer;
    json_message m = heard(flag, from, to, msg, data, len, own_id == ZQBUS_MONITOR);
    print_line(&m, data);
    if (remaining > 0 && --remaining == 0) done = true;
    return answer;
}

// Says in one line that arg (after option, when there is one) is no module
// or message of the bus, with the name it was probably meant to be.
static void refuse_name(const char *option, const char *arg, bool message) {
    const char *what = message ? "message" : "module";
    const char *meant = message ? closest_msg_name(arg) : closest_mod_name(arg);
    fprintf(stderr, "buslisten: %s%s'%s' is neither a %s id nor a %s name", option,
            *option ? " " : "", arg, what, what);
    if (meant)
        fprintf(stderr, "; did you mean %s?\n", meant);
    else
        fprintf(stderr, " (see busprobe -l)\n");
}

// Adds the filter of an option, or says why it cannot: 0, or -1.
static int add_filter(filter_kind kind, const char *arg) {
    static const char *options[] = {"--from", "--to", "--msg"};
    int mod;
    unsigned msg;
    if (kind == BY_MSG ? message_arg(arg, &msg) == 0 : module_arg(arg, &mod) == 0) {
        filter_add(kind, kind == BY_MSG ? (long long)msg : (long long)mod);
        return 0;
    }
    refuse_name(options[kind], arg, kind == BY_MSG);
    return -1;
}

static int usage(void) {
    printf("Usage: buslisten [-n COUNT] [--no-ack] [--show-secrets] [FILTER]... ID|TAG\n"
           "       buslisten [-n COUNT] [--show-secrets] [FILTER]... --monitor\n"
           "       buslisten -h|--help|--version\n"
           "Joins the bus as module ID (or the module named TAG, e.g. PLYM) and prints\n"
           "every message it receives as one JSON line; acknowledges sends unless\n"
           "--no-ack. --monitor watches every message the router routes instead, and\n"
           "prints each send's acknowledgement as a line of kind \"ack\" with the send's\n"
           "\"seq\" and \"ms\", the milliseconds since the send's line.\n"
           "Each line ends with \"ts\", when it was read (seconds since the epoch), and\n"
           "\"seq\", the sender's sequence number.\n"
           "FILTER: --from MOD, --to MOD, --msg MSG, each an id or a name (--to 0: the\n"
           "broadcasts), each repeatable. A line is printed when it matches one of the\n"
           "ids of every kind given; an ack when its send does. Sends are acknowledged\n"
           "whether printed or not.\n"
           "-n COUNT: exit after printing COUNT lines.\n"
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
    static const struct option longopts[] = {{"monitor", no_argument, nullptr, 'M'},
                                             {"no-ack", no_argument, nullptr, 'A'},
                                             {"show-secrets", no_argument, nullptr, 'S'},
                                             {"from", required_argument, nullptr, 'F'},
                                             {"to", required_argument, nullptr, 'T'},
                                             {"msg", required_argument, nullptr, 'G'},
                                             {"help", no_argument, nullptr, 'h'},
                                             {"version", no_argument, nullptr, 'V'},
                                             {nullptr, 0, nullptr, 0}};
    register_names(); // before the filters, which may name modules and messages
    if (filters_init(argc) < 0) {
        fprintf(stderr, "buslisten: out of memory\n");
        return 2;
    }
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
        case 'F':
        case 'T':
        case 'G':
            if (add_filter(opt == 'F' ? BY_FROM : opt == 'T' ? BY_TO : BY_MSG, optarg) < 0)
                return 1;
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

    unsigned id = ZQBUS_MONITOR;
    int mod_id;
    if (!monitor) {
        if (module_arg(argv[optind], &mod_id) < 0) {
            refuse_name("", argv[optind], false);
            return 1;
        }
        id = (unsigned)mod_id;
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

// busbridge: a bus module that publishes the bus's messages to an MQTT 5
// broker as buslisten's JSON lines, and carries out requests from it.
// The bus side and the broker side share one loop on the main thread
// (loop.cpp): a line goes from filter() into the broker's socket without
// crossing threads. Neither waits for the other: lines that the broker
// cannot take yet wait in the outbox (outbox.h), in memory or on disk.
#include "bridge.h"
#include "line_number.h"

#include "bus_host.h"
#include "command_line.h"
#include "heard.h"
#include "lookup.h"
#include "mqtt_options.h"
#include "names.h"
#include "option_said.h"
#include "rpc_names.h"
#include "tick.h"
#include "zq_module.h"

#include <atomic>
#include <errno.h>
#include <getopt.h>
#include <mutex>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

enum { DEFAULT_ID = 66, DEFAULT_QUEUE = 1000, REJOIN_MS = 1000, REJOIN_MAX_MS = 8000 };
// What waits for the broker, in MiB: in memory, a few of the largest lines
// (a payload of 1 MiB is a line of 2 MiB) and a small share of a 32-bit
// device's memory; on disk, what a device's flash spares for an outage of
// hours at the pace of a busy bus.
enum {
    DEFAULT_QUEUE_MB = 8,
    DEFAULT_SPOOL_MB = 64,
    QUEUE_MB_MAX = 2047,
    SPOOL_MB_MAX = 1024 * 1024
};
// The largest request's JSON is a payload of ZQBUS_PAYLOAD_MAX bytes in hex
// and some 100 bytes around it; a packet also holds its topic, response
// topic and correlation data. The Maximum Packet Size is twice that JSON by
// default, and what waits for the request worker twice the packet.
enum : long {
    DEFAULT_MAX_PACKET = 4L * ZQBUS_PAYLOAD_MAX,
    MAX_PACKET_MIN = 1024,
    MAX_PACKET_MAX = 268435455, // what MQTT's remaining length can say
    WAITING_PACKETS = 2,
};

class bridge : public zq_module {
  public:
    bridge() : zq_module(51, 0, 16, 16, 0) {}
    int filter(void *ctx, void *conn, int seq, ZQ_RPC_FLAG_E flag, rpc_addr_t from, rpc_addr_t to,
               rpc_msg_t *msg, void *data, int len) override;
    void on_run(void *ctx) override;
    void on_release() override;
};

static bridge *member;  // the module on the bus, with the bridge's id
static bridge *watcher; // with --monitor, the monitor; else null
static unsigned own_id = DEFAULT_ID;
static std::atomic<void *> member_ctx; // its ctx once joined; null while off the bus
static std::atomic<bool> member_on;    // created and not released
static bool watcher_on;                // the monitor likewise (the loop's thread only)
static std::atomic<bool> leaving;
static bool monitor;

// A name as one level of a topic: no separators or wildcards in it.
static std::string topic_level(const char *name) {
    std::string s(name);
    for (char &c : s)
        if (c == '/' || c == '+' || c == '#') c = '_';
    return s;
}

void bridge::on_run(void *ctx) {
    if (this != member) return;
    if (zq_bus_joined(ctx) < 0) return; // the platform said why; on_release follows
    member_ctx = ctx;
    fprintf(stderr, "busbridge: joined the bus as module %d (%s)\n", (int)own_id,
            rpc_mod_name((int)own_id));
    broker_status("online");
}

void bridge::on_release() {
    if (this == watcher) watcher_on = false; // cut off: attached again by the main loop
    if (this != member) return;
    member_ctx = nullptr;
    member_on = false;
    if (!leaving) broker_status("no-bus");
}

// Publishes the message as buslisten's line; a password never leaves the
// process (heard_line).
int bridge::filter(void *, void *, int, ZQ_RPC_FLAG_E flag, rpc_addr_t from, rpc_addr_t to,
                   rpc_msg_t *msg, void *data, int len) {
    if (monitor && this == member) return 0; // the monitor publishes every message
    json_message m = heard(flag, from, to, msg, data, len, this == watcher);
    int n;
    char *line = heard_line(&m, data, false, &n);
    if (line) {
        std::string topic = std::string(broker_prefix()) + "/traffic/" +
                            topic_level(rpc_mod_name(from)) + "/" + topic_level(rpc_mod_name(to)) +
                            "/" + topic_level(rpc_msg_name((int)msg->id));
        std::string numbered = line_numbered(line, (size_t)n - 1); // without the newline
        broker_publish_line(std::move(topic), std::move(numbered));
    }
    free(line);
    return 0;
}

int bus_request(int kind, int to, unsigned msg, unsigned mask, const unsigned char *data, int len,
                unsigned char *reply, int *reply_len, char *reason, size_t reason_size) {
    void *ctx = member_ctx;
    if (!ctx) {
        snprintf(reason, reason_size, "the bridge is not on the bus");
        return -1;
    }
    char *payload = (char *)data;
    unsigned before = zq_bus_last_failure(nullptr, 0);
    int rc;
    if (kind == 0) {
        rc = member->send_msg(ctx, to, msg, mask, payload, len, (char *)reply, reply_len, 0);
    } else {
        rc = kind == 1 ? member->post_msg(to, msg, mask, payload, len)
                       : member->broadcast_msg(msg, mask, payload, len);
        if (rc == 0 && zq_bus_settle(ctx) != 0) rc = -1;
    }
    if (rc == 0) return 0;
    int err = errno;
    char text[1024];
    if (zq_bus_last_failure(text, sizeof text) != before)
        snprintf(reason, reason_size, "%s", text);
    else
        snprintf(reason, reason_size, "%s", strerror(err));
    return -1;
}

static void on_signal(int) {
    leaving = true;
}

static int usage(void) {
    printf("Usage: busbridge [OPTION]...\n"
           "       busbridge -h|--help|--version\n"
           "Joins the bus as a module and publishes every message it receives to an\n"
           "MQTT 5 broker, as buslisten's JSON line, on\n"
           "zqbus/DEVICE/traffic/FROM/TO/MSG (QoS 1); the retained zqbus/DEVICE/status\n"
           "says online, no-bus or offline (the broker's last will).\n"
           "  --config FILE       options from FILE first, lines 'NAME VALUE' or 'NAME'\n"
           "                      (host broker.example, allow-requests); the command\n"
           "                      line's override them\n"
           "  --id ID|TAG         the bridge's module id (default %d)\n"
           "  --monitor           publish all the bus's traffic, through a monitor\n"
           "  --device NAME       the topics' DEVICE and the client id (default: host name)\n",
           DEFAULT_ID);
    mqtt_options_usage(stdout);
    printf("  --queue N           lines waiting for the broker at most (default %d);\n"
           "                      the oldest are dropped, counted on zqbus/DEVICE/dropped\n"
           "  --queue-max MB      and their bytes at most (default %d)\n"
           "  --spool DIR         keep the lines on disk in DIR until the broker\n"
           "                      acknowledges them, across outages and restarts\n"
           "  --spool-max MB      the spool's bytes at most (default %d); the oldest\n"
           "                      lines are dropped, counted\n"
           "  --allow-requests    carry out requests from zqbus/DEVICE/request\n"
           "  --allow FILE        the destinations and messages requests may use:\n"
           "                      lines 'module X' and 'message X', a name or an id\n"
           "  --response-prefix PREFIX\n"
           "                      answers may go to response topics under PREFIX\n"
           "                      (repeatable); else only to topics outside zqbus/\n"
           "  --max-packet BYTES  the largest packet the broker may send (default %ld)\n",
           DEFAULT_QUEUE, DEFAULT_QUEUE_MB, DEFAULT_SPOOL_MB, (long)DEFAULT_MAX_PACKET);
    return 0;
}

// Joins as the bridge's module (and the monitor): 0, or -1.
static int join(void) {
    if (!member) member = new bridge;
    if (member->create(own_id, nullptr) < 0) return -1;
    member_on = true;
    if (monitor) {
        if (!watcher) watcher = new bridge;
        watcher->destroy();
        watcher_on = watcher->create(ZQBUS_MONITOR, nullptr) == 0;
    }
    return 0;
}

int main(int argc, char **argv) {
    static const option own[] = {{"id", required_argument, nullptr, 'i'},
                                 {"monitor", no_argument, nullptr, 'M'},
                                 {"config", required_argument, nullptr, 'C'},
                                 {"device", required_argument, nullptr, 'd'},
                                 {"queue", required_argument, nullptr, 'q'},
                                 {"queue-max", required_argument, nullptr, 'Q'},
                                 {"spool", required_argument, nullptr, 'D'},
                                 {"spool-max", required_argument, nullptr, 'X'},
                                 {"allow-requests", no_argument, nullptr, 'R'},
                                 {"allow", required_argument, nullptr, 'A'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"response-prefix", required_argument, nullptr, 'P'},
                                 {"max-packet", required_argument, nullptr, 'S'},
                                 {"version", no_argument, nullptr, 'V'}};
    std::vector<option> longopts(own, own + sizeof own / sizeof *own);
    for (const option *b = mqtt_long_options; b->name; b++) // the broker's
        longopts.push_back(*b);
    longopts.push_back({nullptr, 0, nullptr, 0});
    register_names();
    char host_name[256] = "device";
    gethostname(host_name, sizeof host_name - 1);
    mqtt_options mqtt;
    mqtt_options_init(&mqtt, "busbridge");
    broker_options o = {&mqtt, host_name, {}, false, DEFAULT_MAX_PACKET};
    o.outbox.queue_lines = DEFAULT_QUEUE;
    o.outbox.queue_bytes = (size_t)DEFAULT_QUEUE_MB << 20;
    o.outbox.spool_bytes = (uint64_t)DEFAULT_SPOOL_MB << 20;
    const char *allow_file = nullptr;
    bool requests = false;
    int opt, mod;
    opterr = 0;
    static const char shortopts[] = ":h";
    std::vector<char *> typed(argv, argv + argc); // as typed: getopt_long reorders argv
    if (config_args(&argc, &argv, shortopts, longopts.data()) < 0) return 1;
    while ((opt = getopt_long(argc, argv, shortopts, longopts.data(), nullptr)) != -1) {
        char *end;
        // An option's value: set for every option that takes one.
        const char *arg = optarg ? optarg : "";
        if (const char *name = mqtt_option_name(opt)) {
            if (mqtt_option(&mqtt, name, arg) < 0) return 1;
            continue;
        }
        switch (opt) {
        case 'i':
            if (module_arg(arg, &mod) < 0 || mod <= 0 || mod == 51) {
                fprintf(stderr, "busbridge: --id '%s' is no module id a module may take\n", arg);
                return 1;
            }
            own_id = (unsigned)mod;
            break;
        case 'M':
            monitor = true;
            break;
        case 'C': // read by config_args
            break;
        case 'd':
            o.device = arg;
            break;
        case 'q': {
            long v = strtol(arg, &end, 10);
            if (*end || v <= 0 || v > 10000000) {
                fprintf(stderr, "busbridge: --queue needs a positive number, not '%s'\n", arg);
                return 1;
            }
            o.outbox.queue_lines = (size_t)v;
            break;
        }
        case 'Q':
        case 'X': {
            long v = strtol(arg, &end, 10);
            long most = opt == 'Q' ? QUEUE_MB_MAX : SPOOL_MB_MAX; // a 32-bit size_t, a disk
            if (*end || !*arg || v <= 0 || v > most) {
                fprintf(stderr, "busbridge: --%s needs a number of MiB from 1 to %ld\n",
                        opt == 'Q' ? "queue-max" : "spool-max", most);
                return 1;
            }
            if (opt == 'Q')
                o.outbox.queue_bytes = (size_t)v << 20;
            else
                o.outbox.spool_bytes = (uint64_t)v << 20;
            break;
        }
        case 'D':
            o.outbox.spool_dir = *arg ? arg : nullptr;
            break;
        case 'R':
            requests = true;
            break;
        case 'A':
            allow_file = arg;
            break;
        case 'P':
            if (response_prefix_add(arg) < 0) return 1;
            break;
        case 'S': {
            long v = strtol(arg, &end, 10);
            if (*end || !*arg || v < MAX_PACKET_MIN || v > MAX_PACKET_MAX) {
                fprintf(stderr, "busbridge: --max-packet needs a number of bytes from %ld to %ld\n",
                        (long)MAX_PACKET_MIN, (long)MAX_PACKET_MAX);
                return 1;
            }
            o.max_packet = v;
            break;
        }
        case 'h':
            return usage();
        case 'V':
            return print_version("busbridge");
        default:
            return option_mistake_said("busbridge", opt, argv);
        }
    }
    if (optind < argc)
        return argument_too_many("busbridge", typed.data(), (int)typed.size(), argv[optind]);
    if (strchr(o.device, '/') || strchr(o.device, '+') || strchr(o.device, '#') || !*o.device) {
        fprintf(stderr, "busbridge: the device '%s' cannot be a topic level\n", o.device);
        return 1;
    }
    if (mqtt_options_check(&mqtt) < 0 || mqtt_password_read(&mqtt) < 0) return 1;
    if (allow_file && allow_read(allow_file) < 0) return 1;
    if (requests && !allow_file)
        fprintf(stderr, "busbridge: --allow-requests without --allow: every request is refused\n");
    allow_requests(requests);
    o.requests = requests;

    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    line_number_start();
    if (!outbox_open(&o.outbox)) return 1; // said
    broker_status("no-bus");
    requests_start((size_t)(WAITING_PACKETS * o.max_packet));
    if (broker_start(&o) < 0) {
        requests_stop();
        return 2;
    }
    // While the router is away, joining again after 1 s, then 2, 4 and 8 at
    // most: each attempt that fails is said in a line.
    uint64_t next_join = 0, wait_ms = REJOIN_MS;
    while (!leaving) {
        if (member_ctx) wait_ms = REJOIN_MS;
        if (!member_on && get_tick_count(1) >= next_join) {
            next_join = get_tick_count(1) + wait_ms;
            if (join() < 0 && wait_ms < REJOIN_MAX_MS) wait_ms *= 2;
        }
        // A monitor the router cut off (it fell behind) while the module stays.
        if (monitor && member_ctx && !watcher_on && get_tick_count(1) >= next_join) {
            next_join = get_tick_count(1) + REJOIN_MS;
            watcher_on = watcher->create(ZQBUS_MONITOR, nullptr) == 0;
        }
        bridge_turn(200);
    }
    requests_stop(); // the request on its way is answered first
    if (member_on) member->destroy();
    if (watcher) watcher->destroy();
    broker_stop();
    return 0;
}

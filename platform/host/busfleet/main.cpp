// busfleet: one request to the buses of many devices, through the MQTT 5
// broker their busbridges are connected to, and one line for each device's
// answer (or for its silence) within a deadline.
#include "fleet.h"

#include "command_line.h"
#include "mqtt_options.h"
#include "names.h"
#include "option_said.h"
#include "tick.h"

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

// MS_MAX is the upper limit that milliseconds() applies to both --timeout and --discover.
enum { DEFAULT_TIMEOUT_MS = 3000, DEFAULT_DISCOVER_MS = 500, MS_MAX = 3600000 };
// Long-only option codes start at 256, above any byte value getopt_long returns for a short
// option, so they never clash with 's', 'D' or 'h'.
enum { OPT_TIMEOUT = 256, OPT_DISCOVER, OPT_JSON, OPT_VERSION };
// RUN is negative, so main can tell it apart from the 0 and 1 that command_line itself returns as
// exit statuses.
enum { RUN = -1 }; // the command line is read: go on

// timeout_ms bounds the connect, each subscribe and the whole wait for answers in ask();
// discover_ms bounds only the gathering of statuses.
static int timeout_ms = DEFAULT_TIMEOUT_MS, discover_ms = DEFAULT_DISCOVER_MS;
// discovering is true only inside discover(), so on_message hands status messages to
// devices_status during that window and drops any that come later.
static bool json, discovering;
static mqtt_options mqtt;
// Set in main before client_connect, so on_message can compare every message's topic with it from
// the first one on.
static std::string answer_topic;

static int usage(void) {
    printf("Usage: busfleet [-s|-p|-b] [-t TO] -c CMD [-n MASK] [-m HEX] [-D NAME[,NAME...]]...\n"
           "                [--timeout MS] [--discover MS] [--json] [BROKER OPTION]...\n"
           "       busfleet -h|--help|--version\n"
           "Sends one request to the buses of many devices through an MQTT 5 broker, to\n"
           "each device's busbridge on zqbus/DEVICE/request, and prints one line for each\n"
           "device's answer as it comes, and one for each device that gave none in time.\n"
           "  -s, -p, -b          send (acknowledged; the default), post, broadcast\n"
           "  -t TO               the destination: a module id or name (81, PLYM)\n"
           "  -c CMD              the message: an id or name (24008, MSG_PLAY_STATUS)\n"
           "  -n MASK             the channel mask in hex (default ffffffff)\n"
           "  -m HEX              the payload in hex (f0a is f0 a0), at most 32768\n"
           "                      characters\n"
           "  -D NAME[,NAME...]   these devices (repeatable); by default every device\n"
           "                      whose retained zqbus/DEVICE/status is online\n"
           "  --discover MS       how long the statuses are gathered (default %d)\n"
           "  --timeout MS        how long the answers are waited for, all of them\n"
           "                      (default %d); the broker's too\n"
           "  --json              each line a JSON object: \"device\" and the answer's fields\n",
           DEFAULT_DISCOVER_MS, DEFAULT_TIMEOUT_MS);
    mqtt_options_usage(stdout);
    printf("Exit status: 0 every device answered status 0; 1 a bad command line; 2 some\n"
           "device did not, or no device is online; 3 the broker could not be reached or\n"
           "refused the connection.\n");
    return 0;
}

// A whole number of milliseconds, 1 to MS_MAX: 1, or -1 said.
static int milliseconds(const char *option, const char *arg, int *out) {
    char *end;
    // An empty argument fails on !*arg, a trailing unit such as "500ms" fails on *end, and "0"
    // fails the range check, while "250" stores 250. An overflowing value is clamped by strtol
    // above MS_MAX and refused.
    long v = strtol(arg, &end, 10);
    if (!*arg || *end || v < 1 || v > MS_MAX) {
        fprintf(stderr,
                "busfleet: %s needs a whole number of milliseconds from 1 to %d, not '%s'\n",
                option, MS_MAX, arg);
        return -1;
    }
    *out = (int)v;
    return 1;
}

// The options of main itself: 1 taken, 0 not one of them, -1 refused (said).
static int own_option(int opt, const char *arg) {
    switch (opt) {
    case 'D':
        // devices_add has already said what was wrong, so only its -1 is passed on.
        return devices_add(arg) < 0 ? -1 : 1;
    case OPT_TIMEOUT:
        return milliseconds("--timeout", arg, &timeout_ms);
    case OPT_DISCOVER:
        return milliseconds("--discover", arg, &discover_ms);
    case OPT_JSON:
        json = true;
        return 1;
    default:
        return 0;
    }
}

// RUN, or the exit status of a run that ends here.
static int command_line(int argc, char **argv) {
    static const option own[] = {{"timeout", required_argument, nullptr, OPT_TIMEOUT},
                                 {"discover", required_argument, nullptr, OPT_DISCOVER},
                                 {"json", no_argument, nullptr, OPT_JSON},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, OPT_VERSION}};
    // The option table is built at run time: main's own options, then the broker's, then the
    // all-zero entry that getopt_long needs to find the end.
    std::vector<option> longopts(own, own + sizeof own / sizeof *own);
    for (const option *b = mqtt_long_options; b->name; b++) // the broker's
        longopts.push_back(*b);
    longopts.push_back({nullptr, 0, nullptr, 0});
    int opt;
    // typed keeps the pointers in their original order before getopt_long permutes argv, so
    // argument_too_many can report the arguments as they were typed.
    std::vector<char *> typed(argv, argv + argc); // as typed: getopt_long reorders argv
    opterr = 0;                                   // a mistake is said in one line
    // The leading ':' makes getopt_long return ':' for a missing argument instead of '?', so
    // option_mistake_said can word the two mistakes differently.
    while ((opt = getopt_long(argc, argv, ":spbt:c:n:m:D:h", longopts.data(), nullptr)) != -1) {
        if (opt == 'h') return usage();
        if (opt == OPT_VERSION) return print_version("busfleet");
        if (opt == '?' || opt == ':') return option_mistake_said("busfleet", opt, argv);
        const char *arg = optarg ? optarg : ""; // set for every option that takes one
        // Broker options are tried first. Any other option goes to main's own handler, and if that
        // returns 0, to request_option.
        if (const char *name = mqtt_option_name(opt)) {
            if (mqtt_option(&mqtt, name, arg) < 0) return 1;
            continue;
        }
        int taken = own_option(opt, arg);
        if (!taken) taken = request_option(opt, arg);
        if (taken < 0) return 1;
    }
    // busfleet takes no plain arguments, so anything left after the options is refused.
    if (optind < argc) return argument_too_many("busfleet", typed.data(), argc, argv[optind]);
    return RUN;
}

// Unique to this run: its answers come on a topic of its own.
static std::string client_id(void) {
    // Eight random bytes give 16 hex digits, so "busfleet-" plus those digits is 25 characters and
    // fits id[32] with its NUL.
    unsigned char r[8];
    // If getrandom fails or returns fewer bytes, the id falls back to the monotonic tick XORed
    // with the pid shifted into the high 32 bits. All eight bytes of that long long are copied.
    if (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r) {
        long long t = (long long)get_tick_count(1) ^ ((long long)getpid() << 32);
        memcpy(r, &t, sizeof r);
    }
    char id[32];
    snprintf(id, sizeof id, "busfleet-%02x%02x%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3],
             r[4], r[5], r[6], r[7]);
    return id;
}

static void on_message(const char *topic, const char *payload, size_t len, const char *corr,
                       size_t corr_len) {
    // This compares the string contents. The correlation data names the device, because
    // client_request sent the device's name as correlation data; an answer without it is dropped.
    if (answer_topic == topic) {
        if (corr) answer_take(std::string(corr, corr_len), payload, len);
    } else if (discovering) {
        devices_status(topic, payload, len);
    }
}

// The devices' statuses, retained, as they come within the window: 0, or -1 said.
static int discover(void) {
    // discovering is set before subscribing, so retained statuses are accepted whenever the client
    // delivers them.
    discovering = true;
    if (client_subscribe("zqbus/+/status", timeout_ms) < 0) return -1;
    // No done() is given, so discovery lasts the whole window (500 ms by default) unless the
    // broker is lost.
    int rc = client_run((long long)get_tick_count(1) + discover_ms, nullptr);
    // The flag is cleared even when client_run failed, and rc is still returned.
    discovering = false;
    return rc;
}

// The request to every device, and their answers: the exit status.
static int ask(const std::string &request) {
    // The answer topic is subscribed before anything is published, so no answer can arrive before
    // the subscription exists.
    if (client_subscribe(answer_topic.c_str(), timeout_ms) < 0) return 3;
    // With -D, discovery is skipped and only the named devices are asked.
    if (!devices_named() && discover() < 0) return 3;
    std::vector<std::string> targets = devices_targets();
    if (targets.empty()) {
        fprintf(stderr, "busfleet: no device online\n");
        return 2;
    }
    // Answers are expected before any request is published, so an answer that arrives while later
    // requests are still being sent is not ignored as coming from a device that was not asked.
    answers_expect(targets, json);
    // The deadline is taken before publishing, so timeout_ms covers the publishes and the wait
    // together.
    long long deadline = (long long)get_tick_count(1) + timeout_ms;
    for (const std::string &d : targets)
        if (client_request(d, std::string("zqbus/") + d + "/request", request, answer_topic) < 0)
            return 3;
    // answers_all_in ends the run early once every target has answered. Otherwise the run ends at
    // the deadline.
    if (client_run(deadline, answers_all_in) < 0) return 3;
    return answers_finish(timeout_ms);
}

int main(int argc, char **argv) {
    register_names();
    mqtt_options_init(&mqtt, "busfleet");
    int status = command_line(argc, argv);
    if (status != RUN) return status;
    std::string request;
    if (request_json(&request) < 0 || mqtt_options_check(&mqtt) < 0 ||
        mqtt_password_read(&mqtt) < 0)
        return 1;
    // Ignoring SIGPIPE makes a write to a broker socket that has closed fail with an error instead
    // of killing the process.
    signal(SIGPIPE, SIG_IGN);
    std::string id = client_id();
    // Each run has its own topic, such as zqbus-fleet/busfleet-<16 hex digits>/answer, so it never
    // receives another run's answers.
    answer_topic = std::string("zqbus-fleet/") + id + "/answer";
    status = client_connect(&mqtt, id.c_str(), timeout_ms, on_message, answer_refused_by_broker) < 0
                 ? 3
                 : ask(request);
    // Reached after both a failed and a successful connect.
    client_close();
    return status;
}

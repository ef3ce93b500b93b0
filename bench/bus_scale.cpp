// bus_scale: this bus beside nats-server (through libnats), mosquitto
// (through libmosquitto) and dbus-daemon (through libdbus), each a private
// daemon on a Unix socket (nats-server, which has none, on a loopback TCP
// port), as the load grows: one producer to one consumer at three payload
// sizes, round trips, one message to many consumers, and a flow beside
// many idle connections. Every round runs each measure on the four buses in
// a new random order, so a slow patch of the machine falls on all of them
// alike; the table gives medians over the rounds and this bus's ratios to
// each.
//   bus_scale [-n COUNT] [-r ROUNDS] [--idle N] [--dir DIR] [--router PATH]
//             [--nats-server PATH] [--mosquitto PATH] [--dbus-daemon PATH] [--only WORD]...
//             [--record FILE]
// Progress goes to stderr, the table to stdout. Exit status 1 when a run
// failed or a message was lost.
#include "scale_daemons.h"
#include "scale_machine.h"
#include "scale_measure.h"
#include "scale_table.h"

#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

struct options {
    long count = 20000; // 1→1 messages at 16 B and 1 KiB; the rest scale from it
    int rounds = 7;
    int idle = 1000;
    const char *dir = nullptr;
    std::string router;
    const char *nats_server = "nats-server";
    const char *mosquitto = "mosquitto";
    const char *dbus_daemon = "dbus-daemon";
    // The measures whose names hold one of these words (all when none), for an A/B run.
    std::vector<const char *> only;
    const char *record = nullptr; // a file for the ratios the documents quote
};

enum row_id {
    R_POST_16,
    R_POST_1K,
    R_POST_16K,
    R_POST_256K,
    R_TRIP_P50,
    R_TRIP_P99,
    R_FAN_8,
    R_FAN_64,
    R_IDLE,
    R_IDLE_CHANGE,
    R_CPU_16,
    R_CPU_16K,
    R_CPU_FAN_64,
    R_CPU_IDLE,
    R_MEM_IDLE,
    R_LOST,
    N_ROWS
};

// One measurement of a round: a flow, with the row of its rate and of the
// daemon's CPU (-1: none), or the round trips.
struct measure {
    const char *name;
    int rate_row, cpu_row;
    int consumers, size;
    bool idle, trip;
};

const measure MEASURES[] = {
    {"1→1 16 B", R_POST_16, R_CPU_16, 1, 16, false, false},
    {"1→1 1 KiB", R_POST_1K, -1, 1, 1024, false, false},
    {"1→1 16 KiB", R_POST_16K, R_CPU_16K, 1, 16384, false, false},
    {"1→1 256 KiB", R_POST_256K, -1, 1, 262144, false, false},
    {"round trip 16 B", -1, -1, 1, 16, false, true},
    {"fan-out to 8", R_FAN_8, -1, 8, 16, false, false},
    {"fan-out to 64", R_FAN_64, R_CPU_FAN_64, 64, 16, false, false},
    {"1→1 16 B, idle", R_IDLE, R_CPU_IDLE, 1, 16, true, false},
};

// Large payloads and round trips take longer each: a quarter as many, and
// at 256 KiB a sixty-fourth. Fan-out sends about four times count
// deliveries, whatever the consumers.
long messages(const measure &m, const options &o) {
    if (m.size > 16384) return std::max(100L, o.count / 64);
    if (m.trip || m.size > 1024) return std::max(100L, o.count / 4);
    if (m.consumers > 1) return std::max(100L, 4 * o.count / m.consumers);
    return o.count;
}

std::vector<table_row> make_rows(const options &o) {
    std::string idle = std::to_string(o.idle);
    const char *labels[N_ROWS] = {
        "1→1 posts, 16 B (messages/s)",
        "1→1 posts, 1 KiB (messages/s)",
        "1→1 posts, 16 KiB (messages/s)",
        "1→1 posts, 256 KiB (messages/s)",
        "round trip, 16 B: p50 (µs)",
        "round trip, 16 B: p99 (µs)",
        "fan-out to 8 (deliveries/s)",
        "fan-out to 64 (deliveries/s)",
        nullptr,
        nullptr,
        "daemon CPU per message, 1→1 16 B (µs)",
        "daemon CPU per message, 1→1 16 KiB (µs)",
        "daemon CPU per delivery, fan-out to 64 (µs)",
        nullptr,
        "daemon memory per idle connection, first round (KiB)",
        "lost (sent − received, all runs)",
    };
    const row_kind kinds[N_ROWS] = {
        ROW_RATE, ROW_RATE,    ROW_RATE, ROW_RATE, ROW_MICROS, ROW_MICROS, ROW_RATE,  ROW_RATE,
        ROW_RATE, ROW_PERCENT, ROW_CPU,  ROW_CPU,  ROW_CPU,    ROW_CPU,    ROW_FIRST, ROW_COUNT};
    std::vector<table_row> rows(N_ROWS);
    for (int i = 0; i < N_ROWS; i++) {
        rows[i].label = labels[i] ? labels[i] : "";
        rows[i].kind = kinds[i];
    }
    rows[R_IDLE].label = "1→1 posts, 16 B, beside " + idle + " idle (messages/s)";
    rows[R_IDLE_CHANGE].label = "change with " + idle + " idle";
    rows[R_CPU_IDLE].label = "daemon CPU per message, beside " + idle + " idle (µs)";
    return rows;
}

struct bench {
    options o;
    board *b;
    bench_bus buses[N_BUSES];
    std::vector<table_row> rows;
    int failures;
};

// The round keeps its place in the measure's rows, without a figure.
void failed(bench &s, const measure &m, int bus) {
    s.failures++;
    if (m.trip) {
        s.rows[R_TRIP_P50].samples[bus].push_back(NAN);
        s.rows[R_TRIP_P99].samples[bus].push_back(NAN);
    } else {
        s.rows[m.rate_row].samples[bus].push_back(NAN);
    }
    if (m.idle) s.rows[R_MEM_IDLE].samples[bus].push_back(NAN);
    fprintf(stderr, "  %s on %s failed: left out\n", m.name, s.buses[bus].roles->name);
}

void run_trips(bench &s, const measure &m, int bus) {
    trip_result t;
    if (measure_round_trip(s.b, s.buses[bus], messages(m, s.o), m.size, &t) < 0) {
        failed(s, m, bus);
        return;
    }
    s.rows[R_TRIP_P50].samples[bus].push_back(t.p50_us);
    s.rows[R_TRIP_P99].samples[bus].push_back(t.p99_us);
    s.rows[R_LOST].total[bus] += (double)t.failed;
    fprintf(stderr, "  %-20s %-12s p50 %.1f µs, p99 %.1f µs, %ld failed of %ld\n", m.name,
            s.buses[bus].roles->name, t.p50_us, t.p99_us, t.failed, t.count);
}

void run_flow(bench &s, const measure &m, int bus) {
    flow_plan plan = {m.consumers, messages(m, s.o), m.size, m.idle ? s.o.idle : 0};
    flow_result f;
    if (measure_flow(s.b, s.buses[bus], plan, &f) < 0) {
        failed(s, m, bus);
        return;
    }
    s.rows[m.rate_row].samples[bus].push_back(f.rate);
    if (m.cpu_row >= 0) {
        s.rows[m.cpu_row].total[bus] += f.cpu_s;
        s.rows[m.cpu_row].per[bus] += (double)f.expected;
    }
    if (m.idle) s.rows[R_MEM_IDLE].samples[bus].push_back(f.idle_kib);
    s.rows[R_LOST].total[bus] += (double)(f.expected - f.received);
    fprintf(stderr, "  %-20s %-12s %9.0f /s, %ld of %ld received, daemon CPU %.2f s\n", m.name,
            s.buses[bus].roles->name, f.rate, f.received, f.expected, f.cpu_s);
    if (m.idle)
        fprintf(stderr, "  %-20s %-12s daemon memory %.1f KiB per idle connection\n", "",
                s.buses[bus].roles->name, f.idle_kib);
}

bool chosen(const options &o, const measure &m) {
    for (const char *word : o.only)
        if (strstr(m.name, word)) return true;
    return o.only.empty();
}

// Each measure in turn, the buses in a new random order for each (a fixed
// sequence, so that runs are alike).
void run_rounds(bench &s) {
    unsigned seed = 1;
    int order[N_BUSES] = {BUS_ZQ, BUS_NATS, BUS_MQTT, BUS_DBUS, BUS_FLOOR};
    for (int r = 0; r < s.o.rounds; r++) {
        fprintf(stderr, "round %d of %d\n", r + 1, s.o.rounds);
        for (const measure &m : MEASURES) {
            if (!chosen(s.o, m)) continue;
            for (int i = N_BUSES - 1; i > 0; i--)
                std::swap(order[i], order[rand_r(&seed) % (unsigned)(i + 1)]);
            for (int bus : order) {
                if (s.buses[bus].roles->pairs_only && (m.consumers > 1 || m.idle)) continue;
                m.trip ? run_trips(s, m, bus) : run_flow(s, m, bus);
            }
        }
    }
    // Each round's idle rate against the same round's rate without them.
    for (int bus = 0; bus < N_BUSES; bus++) {
        const std::vector<double> &base = s.rows[R_POST_16].samples[bus];
        const std::vector<double> &idle = s.rows[R_IDLE].samples[bus];
        for (size_t r = 0; r < base.size() && r < idle.size(); r++)
            s.rows[R_IDLE_CHANGE].samples[bus].push_back((idle[r] / base[r] - 1) * 100);
    }
}

int usage(FILE *to) {
    fprintf(to, "Usage: bus_scale [-n COUNT] [-r ROUNDS] [--idle N] [--dir DIR] [--router PATH]\n"
                "                 [--nats-server PATH] [--mosquitto PATH] [--dbus-daemon PATH]\n"
                "                 [--only WORD]... [--record FILE]\n"
                "Measures this bus beside nats-server, mosquitto and dbus-daemon, each a private\n"
                "daemon on a Unix socket in DIR (default: a new directory in /tmp, removed at the\n"
                "end); nats-server, which has none, on a free TCP port of 127.0.0.1.\n"
                "-n: messages from one producer to one consumer at 16 B and 1 KiB (default 20000;\n"
                "    a quarter as many at 16 KiB and round trips, 4*COUNT deliveries in fan-out).\n"
                "-r: rounds (default 7). --idle: idle connections for the last measure (1000).\n"
                "--router: busrouter (default: beside this program).\n"
                "--only: only the measures whose names hold WORD (trip, fan-out, 16 KiB, ...);\n"
                "    given again, those of either word.\n"
                "--record: also writes this bus's ratios to the floor and to nats-server into\n"
                "    FILE, a line KEY RATIO each (scripts/figures.sh scale prints them).\n");
    return to == stdout ? 0 : 1;
}

int parse(int argc, char **argv, options *o) {
    static const option longopts[] = {{"idle", required_argument, nullptr, 'i'},
                                      {"dir", required_argument, nullptr, 'd'},
                                      {"router", required_argument, nullptr, 'R'},
                                      {"nats-server", required_argument, nullptr, 'N'},
                                      {"mosquitto", required_argument, nullptr, 'M'},
                                      {"dbus-daemon", required_argument, nullptr, 'D'},
                                      {"only", required_argument, nullptr, 'O'},
                                      {"record", required_argument, nullptr, 'F'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "n:r:h", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'n':
            o->count = atol(optarg);
            break;
        case 'r':
            o->rounds = atoi(optarg);
            break;
        case 'i':
            o->idle = atoi(optarg);
            break;
        case 'd':
            o->dir = optarg;
            break;
        case 'R':
            o->router = optarg;
            break;
        case 'N':
            o->nats_server = optarg;
            break;
        case 'M':
            o->mosquitto = optarg;
            break;
        case 'D':
            o->dbus_daemon = optarg;
            break;
        case 'O':
            o->only.push_back(optarg);
            break;
        case 'F':
            o->record = optarg;
            break;
        case 'h':
            return usage(stdout) - 1;
        default:
            return usage(stderr);
        }
    }
    if (optind < argc || o->count < 100 || o->count > 10000000 || o->rounds < 1 ||
        o->rounds > 1000 || o->idle < 1 || o->idle > 20000)
        return usage(stderr);
    if (o->router.empty()) {
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = 0;
        std::string dir = self;
        o->router = dir.substr(0, dir.rfind('/') + 1) + "busrouter";
    }
    return 0;
}

// Each idle connection is a descriptor in the daemon and in its holder.
void raise_descriptor_limit() {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

int start_daemons(bench &s, const char *dir, daemon_proc d[N_BUSES]) {
    if (start_router(s.o.router.c_str(), dir, &d[BUS_ZQ]) < 0 ||
        start_nats(s.o.nats_server, dir, &d[BUS_NATS]) < 0 ||
        start_mosquitto(s.o.mosquitto, dir, &d[BUS_MQTT]) < 0 ||
        start_dbus(s.o.dbus_daemon, dir, &d[BUS_DBUS]) < 0 || start_relay(dir, &d[BUS_FLOOR]) < 0)
        return -1;
    const bus_roles *roles[N_BUSES] = {&zq_roles, &nats_roles, &mqtt_roles, &dbus_roles,
                                       &floor_roles};
    for (int i = 0; i < N_BUSES; i++)
        s.buses[i] = {roles[i], &d[i]};
    return 0;
}

void print_settings(const bench &s, const char *dir) {
    printf("rounds: %d, each measure on the buses and the floor in a new random order each "
           "round; 1→1: %ld messages (%ld at 16 KiB, %ld at 256 KiB), round trips: %ld, "
           "fan-out: %ld messages to 8 and %ld to 64, idle: %d connections; sockets in %s, "
           "nats-server on %s\n\n",
           s.o.rounds, messages(MEASURES[0], s.o), messages(MEASURES[2], s.o),
           messages(MEASURES[3], s.o), messages(MEASURES[4], s.o), messages(MEASURES[5], s.o),
           messages(MEASURES[6], s.o), s.o.idle, dir, s.buses[BUS_NATS].daemon->address);
}

// With --only, the rows of the measures that did not run go (a failed run
// leaves its NaN: that row stays).
void keep_rows_measured(std::vector<table_row> *rows) {
    std::vector<table_row> kept;
    for (const table_row &r : *rows) {
        bool any = r.kind == ROW_COUNT;
        for (int bus = 0; bus < N_BUSES; bus++)
            any = any || !r.samples[bus].empty() || r.per[bus] > 0;
        if (any) kept.push_back(r);
    }
    *rows = kept;
}

// The ratios the documents quote: this bus's figure over the floor's or
// nats-server's, under a key each.
struct quoted {
    int row, peer;
    const char *key;
};
const quoted QUOTED[] = {
    {R_POST_16, BUS_FLOOR, "floor-16"},        {R_POST_1K, BUS_FLOOR, "floor-1k"},
    {R_POST_16K, BUS_FLOOR, "floor-16k"},      {R_POST_256K, BUS_FLOOR, "floor-256k"},
    {R_TRIP_P50, BUS_FLOOR, "floor-trip-p50"}, {R_TRIP_P99, BUS_FLOOR, "floor-trip-p99"},
    {R_POST_16, BUS_NATS, "nats-16"},          {R_POST_1K, BUS_NATS, "nats-1k"},
    {R_FAN_8, BUS_NATS, "nats-fan-8"},         {R_FAN_64, BUS_NATS, "nats-fan-64"},
    {R_CPU_16, BUS_NATS, "nats-cpu-16"},
};

// Those the run measured, with what ran them. 0, or -1 after saying why.
int record(const bench &s, int argc, char **argv) {
    FILE *f = fopen(s.o.record, "w");
    if (!f) {
        perror(s.o.record);
        return -1;
    }
    time_t now = time(nullptr);
    char date[16];
    strftime(date, sizeof date, "%Y-%m-%d", gmtime(&now));
    fprintf(f, "# bench/bus_scale.sh");
    for (int i = 1; i < argc; i++)
        fprintf(f, " %s", argv[i]);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    fprintf(f, ", %s, %ld CPUs, load at the end %.2f %.2f %.2f\n", date,
            sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
    for (const quoted &q : QUOTED) {
        double ours = row_value(s.rows[q.row], BUS_ZQ), theirs = row_value(s.rows[q.row], q.peer);
        if (!isnan(ours) && !isnan(theirs) && theirs > 0)
            fprintf(f, "%s %.2f\n", q.key, ours / theirs);
    }
    return fclose(f) == 0 ? 0 : -1;
}

double total_lost(const bench &s) {
    double lost = 0;
    for (int bus = 0; bus < N_BUSES; bus++)
        lost += s.rows[R_LOST].total[bus];
    return lost;
}

void print_notes(const bench &s) {
    printf("\nRates run from the producer's first send to the last consumer's last receipt. "
           "Ratios are this bus's figure over the peer's: above 1 this bus is faster for a "
           "rate, below 1 it is faster (or cheaper) for µs and KiB. The change with idle "
           "connections compares each round's rate beside them with the same round's rate "
           "without. Daemon CPU: utime + stime from /proc/PID/stat over each run, summed over "
           "the rounds, over the messages (fan-out: deliveries). Daemon memory: how much VmRSS "
           "(/proc/PID/status) grew while the idle connections joined, over their number, in "
           "the first round (later rounds may find memory that earlier ones freed). nats-server "
           "goes over loopback TCP, the others over Unix sockets. The relay floor is a process "
           "that only copies bytes between two Unix sockets in 64 KiB reads, frames as large as "
           "this bus's: what any bus costs at the least (it has no fan-out).\n");
    if (total_lost(s) > 0) printf("\nMESSAGES WERE LOST: see the row \"lost\".\n");
    if (s.failures) printf("\n%d runs failed (see stderr); they are left out.\n", s.failures);
}

} // namespace

int main(int argc, char **argv) {
    bench s = {};
    if (int r = parse(argc, argv, &s.o)) return r < 0 ? 0 : r;
    raise_descriptor_limit();
    char made[] = "/tmp/bus-scale-XXXXXX";
    const char *dir = s.o.dir ? s.o.dir : mkdtemp(made);
    s.b = board_open(messages(MEASURES[4], s.o));
    if (!dir || !s.b) {
        perror("bus_scale");
        return 1;
    }
    daemon_proc d[N_BUSES] = {};
    int status = 1;
    if (start_daemons(s, dir, d) < 0) {
        fprintf(stderr, "bus_scale: the daemons' logs are in %s\n", dir);
    } else {
        s.rows = make_rows(s.o);
        print_machine();
        print_settings(s, dir);
        fflush(stdout);
        run_rounds(s);
        status = s.failures || total_lost(s) > 0;
        // A run that failed records nothing: its figures may be half made.
        if (s.o.record && (status || record(s, argc, argv) < 0)) status = 1;
        if (!s.o.only.empty()) keep_rows_measured(&s.rows);
        const char *names[N_BUSES] = {"this bus", "nats-server", "mosquitto", "dbus-daemon",
                                      "relay floor"};
        print_table(s.rows, names);
        print_notes(s);
    }
    for (daemon_proc &p : d)
        stop_daemon(&p);
    if (!s.o.dir && status == 0) remove_daemon_dir(dir);
    return status;
}

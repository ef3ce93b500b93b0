// A sensor that must not fall behind its reader, and a reader that may.
//   backpressure reader ID RX_DEPTH BUSY_US [hold]
//       joins as ID (tx_depth 8) and says "ready"; spends BUSY_US
//       microseconds of work on each reading in filter(). With hold, its
//       first filter() waits until the sensor says "go" (a file beside the
//       bus's socket): a reader that stopped. At the sensor's last message
//       it says readings, in_order (1: each channel's numbers only grow),
//       gaps (readings it never got), last (the highest number of channel 0),
//       batches, and stalest_batches: of every reading, how many of its
//       batches had begun since the sensor posted it (the sensor counts
//       what it posted in a file they share).
//   backpressure sensor ID TO RATE_HZ COUNT CHANNELS
//       joins as ID (tx_depth 8); a worker thread posts COUNT readings to TO
//       with zq_bus_post_latest(), RATE_HZ of them a second (0: as fast as
//       it can) over CHANNELS message ids, while the main thread turns the
//       loop (with after-hold, those after the first once the reader has
//       stopped); then says "go", posts its last message and settles. Says
//       failed (calls that returned -1), failures_said (lines the library
//       said meanwhile) and settle.
//   backpressure nowait ID TO
//       joins as ID (tx_depth 8) and posts to TO with zq_bus_post_nowait(),
//       turning the loop between, until 1000 calls in a row failed with
//       EAGAIN; says accepted, eagain, other_errors, failures_said,
//       backlog_to and backlog_other (zq_bus_backlog() for TO and for
//       another module); then says "go", settles and says settle and
//       backlog_after.
//   backpressure burst ID TO FIRST_TO COUNT
//       joins as ID (tx_depth 8); in its first turn posts once to FIRST_TO,
//       then COUNT latest readings to TO, which go out together behind it;
//       waits (at most 5 s) until no more than 2 of them wait and says
//       backlog_held, failed, failures_said; then "go", the last message,
//       and settle.
//   backpressure fill ID TO
//       joins as ID and posts to TO with zq_bus_post_nowait() until 1000
//       calls in a row failed with EAGAIN (TO's queue at the router is
//       full), says "ready", waits for "go" and says settle.
#include "bus_host.h"
#include "common.h"
#include "zq_event.h"
#include "zq_module.h"

#include <atomic>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

enum : unsigned { READING = 100, LAST = 99 };

// What a file beside the bus's socket is called: the sensor's count, "go".
static std::string beside_socket(const char *what) {
    const char *sock = getenv("ZQBUS_SOCKET");
    return std::string(sock ? sock : "/tmp/backpressure") + "." + what;
}

// How many readings the sensor has posted, in a file both map.
static std::atomic<uint64_t> *posted_count() {
    int fd = open(beside_socket("count").c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(uint64_t)) < 0) return nullptr;
    void *m = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return m == MAP_FAILED ? nullptr : (std::atomic<uint64_t> *)m;
}

static void say_file(const char *what) {
    int fd = open(beside_socket(what).c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) close(fd);
}

// At most a minute: a case's deadline ends it sooner.
static void wait_file(const char *what) {
    for (int i = 0; i < 12000 && access(beside_socket(what).c_str(), F_OK) != 0; i++)
        usleep(5000);
}

static unsigned failures_said() {
    char line[8];
    return zq_bus_last_failure(line, sizeof line);
}

// ---- the reader ----

enum { BATCHES_KEPT = 4096 };

class reader : public zq_module {
  public:
    reader(int rx_depth, long busy_us, bool hold)
        : zq_module(51, 0, rx_depth, 8, 0), busy_us_(busy_us), hold_(hold) {}

    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) < 0) {
            say_call("joined", -1, errno);
            zq_module::terminate();
        }
        say("ready", "1");
    }

    // The sensor's count as each batch begins.
    void on_prepare() override {
        batch_++;
        started_[batch_ % BATCHES_KEPT] = count_ ? count_->load() : 0;
    }

    int filter(void *, void *, int, ZQ_RPC_FLAG_E, rpc_addr_t, rpc_addr_t, rpc_msg_t *msg,
               void *data, int len) override {
        if (hold_) {
            hold_ = false;
            say_file("held");
            wait_file("go");
        }
        if (msg->id == LAST) {
            done = true;
            return 0;
        }
        if (busy_us_) spin_us(busy_us_);
        stamp s;
        if (!read_stamp(data, len, &s) || msg->id != READING + s.stream || s.stream >= 64) {
            faults_++;
            return 0;
        }
        uint32_t &next = next_[s.stream];
        if (s.n < next)
            faults_++;
        else
            gaps_ += s.n - next;
        next = s.n + 1;
        if (s.stream == 0 && s.n > last_) last_ = s.n;
        readings_++;
        long age = 0; // batches begun since it was posted (its number is its count then)
        while (age < batch_ && age < BATCHES_KEPT - 1 &&
               started_[(batch_ - age) % BATCHES_KEPT] >= s.n)
            age++;
        if (age > stalest_) stalest_ = age;
        return 0;
    }

    void report() {
        say("readings", "%ld", readings_);
        say("in_order", "%d", faults_ == 0);
        say("gaps", "%ld", gaps_);
        say("last", "%u", last_);
        say("batches", "%ld", batch_);
        say("stalest_batches", "%ld", stalest_);
    }

    bool done = false;
    std::atomic<uint64_t> *count_ = nullptr;

  private:
    long busy_us_;
    bool hold_;
    long batch_ = 0, readings_ = 0, faults_ = 0, gaps_ = 0, stalest_ = 0;
    uint32_t last_ = 0;
    uint32_t next_[64] = {};
    uint64_t started_[BATCHES_KEPT] = {};
};

static int read_readings(unsigned id, int rx_depth, long busy_us, bool hold) {
    static reader *r = new reader(rx_depth, busy_us, hold);
    r->count_ = posted_count();
    if (!r->count_ || r->create(id, nullptr) < 0) {
        say_call("create", -1, errno);
        zq_module::terminate();
    }
    long long end = now_ms() + 120000;
    while (!r->done && now_ms() < end)
        zq_event_turn(100);
    r->report();
    r->destroy();
    zq_module::terminate();
    return 0;
}

// ---- the sensor and the impatient producer ----

// A module that keeps the ctx its hooks get, for the calls that take it.
class producer : public zq_module {
  public:
    producer() : zq_module(51, 0, 16, 8, 0) {}
    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) < 0) {
            say_call("joined", -1, errno);
            zq_module::terminate();
        }
        this->ctx = ctx;
        ran = true;
        if (in_run) in_run(this);
    }
    void (*in_run)(producer *) = nullptr; // what it does in its first turn
    void *ctx = nullptr;
    bool ran = false;
};

static producer *join_as(unsigned id, void (*in_run)(producer *) = nullptr) {
    static producer *m = new producer;
    m->in_run = in_run;
    if (m->create(id, nullptr) < 0) {
        say_call("create", -1, errno);
        zq_module::terminate();
    }
    turn_until_ran(m->ran);
    return m;
}

static bool after_hold; // the readings after the first wait until the reader has stopped

static void post_readings(void *ctx, rpc_addr_t to, long rate_hz, long count, unsigned channels,
                          std::atomic<uint64_t> *posted, long *failed) {
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long i = 1; i <= count; i++) {
        unsigned channel = (unsigned)(i % channels);
        stamp s = make_stamp(channel, (uint32_t)i);
        // Counted before it goes: a reading the reader has is always counted.
        posted->store((uint64_t)i);
        if (zq_bus_post_latest(ctx, to, READING + channel, 0, (char *)&s, sizeof s) < 0)
            (*failed)++;
        if (i == 1 && after_hold) wait_file("held");
        if (!rate_hz) continue;
        next.tv_nsec += 1000000000L / rate_hz;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_sec++;
            next.tv_nsec -= 1000000000L;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

// "Go" for a reader that waits for it, the last message (which waits for
// room behind the others), and the settling.
static void finish(producer *m, rpc_addr_t to) {
    say_file("go");
    stamp s = make_stamp(0, 0);
    m->post_msg(to, LAST, 0, (char *)&s, sizeof s);
    int settle = zq_bus_settle(m->ctx);
    say_call("settle", settle, errno);
}

static int sense(unsigned id, rpc_addr_t to, long rate_hz, long count, unsigned channels) {
    std::atomic<uint64_t> *posted = posted_count();
    if (!posted) return 1;
    producer *m = join_as(id);
    unsigned before = failures_said();
    long failed = 0;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        post_readings(m->ctx, to, rate_hz, count, channels, posted, &failed);
        finished = true;
    });
    while (!finished)
        zq_event_turn(10);
    worker.join();
    say("failed", "%ld", failed);
    say("failures_said", "%u", failures_said() - before);
    finish(m, to);
    m->destroy();
    zq_module::terminate();
    return 0;
}

static int impatient(unsigned id, rpc_addr_t to) {
    producer *m = join_as(id);
    unsigned before = failures_said();
    long accepted = 0, eagain = 0, other = 0;
    for (int in_a_row = 0; in_a_row < 1000;) {
        stamp s = make_stamp(0, (uint32_t)accepted);
        int r = zq_bus_post_nowait(m->ctx, to, READING, 0, (char *)&s, sizeof s);
        if (r == 0) {
            accepted++;
            in_a_row = 0;
        } else if (errno == EAGAIN) {
            eagain++;
            in_a_row++;
            zq_event_turn(1); // the router's verdicts make room, if it has any
        } else {
            other++;
            break;
        }
    }
    say("accepted", "%ld", accepted);
    say("eagain", "%d", eagain > 0);
    say("other_errors", "%ld", other);
    say("failures_said", "%u", failures_said() - before);
    say("backlog_to", "%d", zq_bus_backlog(m->ctx, to));
    say("backlog_other", "%d", zq_bus_backlog(m->ctx, to + 1));
    finish(m, to);
    say("backlog_after", "%d", zq_bus_backlog(m->ctx, to));
    m->destroy();
    zq_module::terminate();
    return 0;
}

// Fills TO's queue at the router with posts that wait for room no longer
// than they must, says "ready", and settles once the reader goes on.
static int fill(unsigned id, rpc_addr_t to) {
    producer *m = join_as(id);
    for (int in_a_row = 0, n = 0; in_a_row < 1000;) {
        stamp s = make_stamp(1, (uint32_t)n);
        if (zq_bus_post_nowait(m->ctx, to, READING + 1, 0, (char *)&s, sizeof s) == 0) {
            n++;
            in_a_row = 0;
        } else {
            in_a_row++;
            zq_event_turn(1);
        }
    }
    say("ready", "1");
    wait_file("go");
    say_call("settle", zq_bus_settle(m->ctx), errno);
    m->destroy();
    zq_module::terminate();
    return 0;
}

static rpc_addr_t burst_to, burst_first_to;
static long burst_count;
static unsigned burst_failures;

// In one turn of the loop: a post elsewhere, written at once, then the
// readings, which go behind it together at the turn's end while the window
// has room (the rest are kept, each in the place of the one before).
static void post_burst(producer *m) {
    stamp s = make_stamp(0, 0);
    unsigned before = failures_said();
    if (m->post_msg(burst_first_to, LAST, 0, (char *)&s, sizeof s) < 0) burst_failures++;
    for (long i = 1; i <= burst_count; i++) {
        s = make_stamp(0, (uint32_t)i);
        if (zq_bus_post_latest(m->ctx, burst_to, READING, 0, (char *)&s, sizeof s) < 0)
            burst_failures++;
    }
    burst_failures += failures_said() - before;
}

// Readings written together to a reader whose queue is full: the router
// holds the first and answers it "replaced" when the next is behind it,
// and so on; the backlog is then the one held and the newest, kept or
// written. Says failed, failures_said, backlog_held, settle.
static int burst(unsigned id, rpc_addr_t to, rpc_addr_t first_to, long count) {
    burst_to = to;
    burst_first_to = first_to;
    burst_count = count;
    unsigned before = failures_said();
    producer *m = join_as(id, post_burst);
    long long end = now_ms() + 5000;
    while (zq_bus_backlog(m->ctx, to) > 2 && now_ms() < end)
        zq_event_turn(10);
    say("backlog_held", "%d", zq_bus_backlog(m->ctx, to));
    say("failed", "%u", burst_failures);
    say("failures_said", "%u", failures_said() - before);
    finish(m, to);
    m->destroy();
    zq_module::terminate();
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 5 && !strcmp(argv[1], "reader"))
        return read_readings((unsigned)atoi(argv[2]), atoi(argv[3]), atol(argv[4]),
                             argc > 5 && !strcmp(argv[5], "hold"));
    after_hold = argc == 8 && !strcmp(argv[7], "after-hold");
    if ((argc == 7 || after_hold) && !strcmp(argv[1], "sensor"))
        return sense((unsigned)atoi(argv[2]), atoi(argv[3]), atol(argv[4]), atol(argv[5]),
                     (unsigned)atoi(argv[6]));
    if (argc == 4 && !strcmp(argv[1], "nowait"))
        return impatient((unsigned)atoi(argv[2]), atoi(argv[3]));
    if (argc == 6 && !strcmp(argv[1], "burst"))
        return burst((unsigned)atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atol(argv[5]));
    if (argc == 4 && !strcmp(argv[1], "fill")) return fill((unsigned)atoi(argv[2]), atoi(argv[3]));
    fprintf(stderr, "usage: backpressure reader ID RX_DEPTH BUSY_US [hold] | sensor ID TO "
                    "RATE_HZ COUNT CHANNELS [after-hold] | nowait ID TO | fill ID TO | burst ID "
                    "TO FIRST_TO COUNT\n");
    return 1;
}

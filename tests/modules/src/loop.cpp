// The loop and the hooks, as our modules use them.
//   loop ticks ID WINDOW_MS SET_MS WINDOW2_MS
//       counts on_tick() over WINDOW_MS from on_run() (ticks, first_tick_ms:
//       when the first came), then zq_bus_set_tick(SET_MS) (set_tick) and
//       counts again over WINDOW2_MS (ticks_set), then zq_bus_set_tick(0)
//       and counts over 400 ms (ticks_off).
//   loop batches ID RX_DEPTH COUNT HOLD_MS
//       joins with rx_depth RX_DEPTH and says "ready", then holds its loop
//       for HOLD_MS in on_run() while its messages pile up; takes COUNT and
//       says received, max_batch (the most filter() calls between an
//       on_prepare() and its on_finished()), batches, unbracketed (filter()
//       calls outside such a pair), nested (on_prepare() twice without
//       on_finished()) and unbalanced (on_finished() without on_prepare()).
//   loop poll ID COUNT
//       an event loop of its own: poll() on zq_bus_fd() and a pipe of its
//       own, zq_event_turn(0) only when the bus's descriptor is readable.
//       Says "ready" from on_run(), takes COUNT messages and at least three
//       ticks (run it with ZQBUS_TICK_MS=50); says bus_fd, received, ticks,
//       own_events.
//   loop end ID
//       joins, leaves (destroy), then turns the loop with nothing left:
//       turn_after (zq_event_turn(-1)), turn_after_ms, turn_again
//       (zq_event_turn(0)), and alive when the process goes on after them.
//   loop refused ID
//       create() of ids no module may take: create_0, create_51 (the
//       router's), create_minus1; then create(ID) (create_ok), joined, and
//       set_tick_bad (zq_bus_set_tick(-1)).
//   loop taken ID
//       create(ID) of an id another module has (create), and what
//       zq_bus_joined() says of it in on_run() (joined).
//   loop taken-quick ID
//       create(ID) of a taken id, destroy() and terminate() at once, the
//       loop never turned: the process's status says the join failed.
#include "bus_host.h"
#include "common.h"
#include "zq_event.h"
#include "zq_module.h"

#include <poll.h>
#include <unistd.h>

static const char *role;
static void *bus_ctx;
static bool ran;
static long hold_ms;
static int own_pipe[2] = {-1, -1};

static long ticks, received, batch, max_batch, batches, unbracketed, nested, unbalanced;
static long long first_tick_ms = -1, counting_since;
static bool in_batch;

class loop_module : public zq_module {
  public:
    explicit loop_module(int rx_depth) : zq_module(51, 0, rx_depth, 16, 0) {}

    void on_run(void *ctx) override {
        bus_ctx = ctx;
        ran = true;
        int r = zq_bus_joined(ctx);
        if (!strcmp(role, "taken") || !strcmp(role, "refused")) {
            say_call("joined", r, errno);
            return;
        }
        if (r < 0) {
            say_call("joined", r, errno);
            zq_module::terminate();
        }
        if (!strcmp(role, "batches") || !strcmp(role, "poll")) say("ready", "1");
        if (own_pipe[1] >= 0 && write(own_pipe[1], "x", 1) != 1) say("own_pipe", "unwritable");
        if (hold_ms) usleep((useconds_t)hold_ms * 1000);
    }

    void on_tick(void *) override {
        if (ticks++ == 0) first_tick_ms = now_ms() - counting_since;
    }

    void on_prepare() override {
        if (in_batch) nested++;
        in_batch = true;
        batch = 0;
    }

    int filter(void *, void *, int, ZQ_RPC_FLAG_E, rpc_addr_t, rpc_addr_t, rpc_msg_t *, void *,
               int) override {
        if (!in_batch) unbracketed++;
        batch++;
        received++;
        return 0;
    }

    void on_finished() override {
        if (!in_batch) unbalanced++;
        in_batch = false;
        if (batch > max_batch) max_batch = batch;
        if (batch > 0) batches++;
    }
};

static loop_module *module;

static void join(unsigned id) {
    if (module->create(id, nullptr) < 0) {
        say_call("create", -1, errno);
        zq_module::terminate();
    }
}

static void turn_for(long ms) {
    long long end = now_ms() + ms;
    for (long long left = ms; left > 0; left = end - now_ms())
        if (zq_event_turn((int)left) < 0) break;
}

static void tick_windows(long window_ms, int set_ms, long window2_ms) {
    turn_until_ran(ran);
    counting_since = now_ms();
    turn_for(window_ms);
    say("ticks", "%ld", ticks);
    say("first_tick_ms", "%lld", first_tick_ms);
    int r = zq_bus_set_tick(bus_ctx, set_ms);
    say_call("set_tick", r, errno);
    ticks = 0;
    turn_for(window2_ms);
    say("ticks_set", "%ld", ticks);
    r = zq_bus_set_tick(bus_ctx, 0);
    say_call("set_tick_off", r, errno);
    ticks = 0;
    turn_for(400);
    say("ticks_off", "%ld", ticks);
}

static void take_batches(long count) {
    long long end = now_ms() + 60000;
    while ((received < count || in_batch) && now_ms() < end)
        if (zq_event_turn(100) < 0) break;
    say("received", "%ld", received);
    say("max_batch", "%ld", max_batch);
    say("batches", "%ld", batches);
    say("unbracketed", "%ld", unbracketed);
    say("nested", "%ld", nested);
    say("unbalanced", "%ld", unbalanced);
}

static void own_loop(long count) {
    if (pipe(own_pipe) < 0) {
        say("own_pipe", "%s", strerror(errno));
        return;
    }
    int fd = zq_bus_fd();
    if (fd < 0) {
        say_call("bus_fd", fd, errno);
        return;
    }
    say("bus_fd", "ok");
    long own_events = 0;
    long long end = now_ms() + 30000;
    while (!(received >= count && ticks >= 3 && own_events > 0) && now_ms() < end) {
        pollfd p[2] = {{fd, POLLIN, 0}, {own_pipe[0], POLLIN, 0}};
        if (poll(p, 2, 1000) < 0) continue;
        if (p[1].revents & POLLIN) {
            char c;
            if (read(own_pipe[0], &c, 1) == 1) own_events++;
        }
        if (p[0].revents & POLLIN && zq_event_turn(0) < 0) {
            say_call("turn", -1, errno);
            break;
        }
    }
    say("received", "%ld", received);
    say("ticks", "%ld", ticks);
    say("own_events", "%ld", own_events);
}

static void end_of_loop() {
    turn_until_ran(ran);
    int r = module->destroy();
    say_call("destroy", r, errno);
    long long start = now_ms();
    r = zq_event_turn(-1);
    say_call("turn_after", r, errno);
    say("turn_after_ms", "%lld", now_ms() - start);
    r = zq_event_turn(0);
    say_call("turn_again", r, errno);
    say("alive", "1");
}

static void refusals(unsigned id) {
    int r = module->create(0, nullptr);
    say_call("create_0", r, errno);
    r = module->create(51, nullptr);
    say_call("create_51", r, errno);
    r = module->create(0xFFFFFFFFu, nullptr);
    say_call("create_minus1", r, errno);
    r = module->create(id, nullptr);
    say_call("create_ok", r, errno);
    turn_until_ran(ran);
    r = zq_bus_set_tick(bus_ctx, -1);
    say_call("set_tick_bad", r, errno);
}

int main(int argc, char **argv) {
    role = argc > 2 ? argv[1] : "";
    unsigned id = argc > 2 ? (unsigned)atoi(argv[2]) : 0;
    if (!strcmp(role, "ticks") && argc == 6) {
        module = new loop_module(16);
        join(id);
        tick_windows(atol(argv[3]), atoi(argv[4]), atol(argv[5]));
    } else if (!strcmp(role, "batches") && argc == 6) {
        module = new loop_module(atoi(argv[3]));
        hold_ms = atol(argv[5]);
        join(id);
        take_batches(atol(argv[4]));
    } else if (!strcmp(role, "poll") && argc == 4) {
        module = new loop_module(16);
        join(id);
        own_loop(atol(argv[3]));
    } else if (!strcmp(role, "end") && argc == 3) {
        module = new loop_module(16);
        join(id);
        end_of_loop();
        zq_module::terminate();
    } else if (!strcmp(role, "refused") && argc == 3) {
        module = new loop_module(16);
        refusals(id);
    } else if (!strcmp(role, "taken") && argc == 3) {
        module = new loop_module(16);
        int r = module->create(id, nullptr);
        say_call("create", r, errno);
        turn_until_ran(ran);
        zq_module::terminate();
    } else if (!strcmp(role, "taken-quick") && argc == 3) {
        module = new loop_module(16);
        int r = module->create(id, nullptr);
        say_call("create", r, errno);
        r = module->destroy();
        say_call("destroy", r, errno);
        zq_module::terminate();
    } else {
        fprintf(stderr, "usage: loop ticks ID WINDOW_MS SET_MS WINDOW2_MS | "
                        "batches ID RX_DEPTH COUNT HOLD_MS | poll ID COUNT | end ID | "
                        "refused ID | taken ID | taken-quick ID\n");
        return 1;
    }
    module->destroy();
    zq_module::terminate();
}

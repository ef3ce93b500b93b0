// A module whose own clock is not CLOCK_MONOTONIC milliseconds: its
// get_tick_count() counts from the program's start, plus TICK_OFFSET_MS from
// the environment (so that a test can put it anywhere, near a wrap of 32 bits
// too). The bus's deadlines must not depend on it (docs/bus.md, Words).
//   tick_mod ID TO    sends message 9 to TO (waiting 3 s), then posts it;
//                     prints "send R" and "post R", and the run's status
//                     is the library's (2 if a verdict failed)
#include "bus_host.h"
#include "zq_event.h"
#include "zq_module.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static uint64_t monotonic_ms(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// The program's own tick, which the platform library reads through it.
extern "C" uint64_t get_tick_count(int) {
    static uint64_t start = monotonic_ms();
    static uint64_t offset =
        getenv("TICK_OFFSET_MS") ? strtoull(getenv("TICK_OFFSET_MS"), nullptr, 0) : 0;
    return monotonic_ms() - start + offset;
}

static int to;

class tick_mod : public zq_module {
  public:
    tick_mod() : zq_module(51, 0, 16, 16, 0) {}
    void on_run(void *ctx) override {
        char one = 1;
        printf("send %d\n", send_msg(ctx, to, 9, 1, &one, 1, nullptr, nullptr, 3000));
        printf("post %d\n", post_msg(to, 9, 1, &one, 1));
        fflush(stdout);
        destroy(); // waits for the post's verdict
        terminate();
    }
};

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: tick_mod ID TO\n");
        return 1;
    }
    to = atoi(argv[2]);
    (new tick_mod)->create((unsigned)atoi(argv[1]), nullptr);
    for (;;)
        zq_event_schedule(zq_mod_base::get_evt_base());
}

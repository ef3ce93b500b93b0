// A steady bus for the bridge's store-and-forward test: posts to module TO
// at RATE a second until COUNT are posted, each payload its number (4 bytes,
// big-endian: "data":"0000002a" in the bridge's line), whatever becomes of
// them (the bridge may be away meanwhile). Then one post of ffffffff, the
// last, and its verdict; prints "paced done".
// Usage: paced_posts TO RATE COUNT   (the router from $ZQBUS_SOCKET)
#include "bus_host.h"
#include "zq_event.h"
#include "zq_module.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

enum { PACED_ID = 91, PACED_MSG = 24008, BATCH = 10 };

static int to;
static long rate, count;

static long long now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

class paced : public zq_module {
  public:
    paced() : zq_module(51, 0, 16, 256, 0) {}
    int filter(void *, void *, int, ZQ_RPC_FLAG_E, rpc_addr_t, rpc_addr_t, rpc_msg_t *, void *,
               int) override {
        return 0;
    }
    void post(uint32_t n) {
        unsigned char d[4] = {(unsigned char)(n >> 24), (unsigned char)(n >> 16),
                              (unsigned char)(n >> 8), (unsigned char)n};
        post_msg(to, PACED_MSG, 1, (char *)d, 4);
    }
    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) < 0) exit(2);
        long long start = now_us();
        for (long i = 1; i <= count; i++) {
            post((uint32_t)i);
            if (i % BATCH) continue;
            long long due = start + i * 1000000LL / rate; // batches, on the clock
            long long wait = due - now_us();
            if (wait > 0) usleep((useconds_t)wait);
        }
        zq_bus_settle(ctx);
        post(0xFFFFFFFFu);
        zq_bus_settle(ctx);
        printf("paced done\n");
        fflush(stdout);
        exit(0);
    }
};

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: paced_posts TO RATE COUNT\n");
        return 1;
    }
    to = atoi(argv[1]);
    rate = atol(argv[2]);
    count = atol(argv[3]);
    paced m;
    if (m.create(PACED_ID, nullptr) < 0) return 2;
    for (;;)
        if (zq_event_turn(1000) < 0) return 2;
}

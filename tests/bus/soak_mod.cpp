// A module of random behaviour for the end-to-end soak (soak_test.cpp):
//   soak_mod ID SEED SECONDS PEER...
// Joins as ID. For SECONDS (0: none) two threads send to random PEERs, each
// send with a wait of 50 to 800 ms and a payload naming it (ID, number);
// every send is said before it goes ("B ID.N TO") and once after ("S ID.N R
// ERRNO"), and a reply that is not the send's own payload is said ("X ID.N").
// filter() says each send it gets ("R ID.N") before it answers it, at once,
// after a sleep of up to 300 ms, or later from a worker thread with
// zq_bus_reply(); the reply is the payload. Its choices come from SEED.
// Lines go out whole, one write each, from any thread.
#include "bus_host.h"
#include "zq_event.h"
#include "zq_module.h"

#include <condition_variable>
#include <deque>
#include <errno.h>
#include <mutex>
#include <random>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

struct payload {
    uint32_t from, number;
};

long long ms_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A send kept for a later answer, and when it is due.
struct deferred {
    void *conn;
    int seq;
    payload p;
    long long due;
};

struct soak_state {
    unsigned id = 0, seed = 0;
    long long end_ms = 0;
    std::vector<int> peers;
    std::mutex lock; // the receiving side's random choices and the deferred answers
    std::mt19937 receive_rng;
    std::deque<deferred> later;
    std::condition_variable more;
    bool leaving = false;
};

soak_state st;

void sender(unsigned thread, zq_mod_base *m) {
    std::mt19937 rng(st.seed * 7919u + thread);
    for (uint32_t n = thread; ms_now() < st.end_ms; n += 2) {
        payload p = {st.id, n};
        int to = st.peers[rng() % st.peers.size()];
        int wait = 50 + (int)(rng() % 750);
        dprintf(1, "B %u.%u %d\n", p.from, p.number, to);
        payload reply = {};
        int reply_len = sizeof reply;
        int r =
            m->send_msg(nullptr, to, 9, 1, (char *)&p, sizeof p, (char *)&reply, &reply_len, wait);
        int e = r < 0 ? errno : 0;
        dprintf(1, "S %u.%u %d %d\n", p.from, p.number, r, e);
        if (r == 0 && (reply_len != sizeof reply || memcmp(&reply, &p, sizeof p) != 0))
            dprintf(1, "X %u.%u\n", p.from, p.number);
        if (rng() % 4 == 0) usleep((useconds_t)(rng() % 20000));
    }
}

// Answers the deferred sends when they are due, from its own thread.
void answerer() {
    std::unique_lock<std::mutex> hold(st.lock);
    while (!st.leaving) {
        if (st.later.empty()) {
            st.more.wait(hold);
            continue;
        }
        deferred d = st.later.front();
        long long left = d.due - ms_now();
        if (left > 0) {
            st.more.wait_for(hold, std::chrono::milliseconds(left));
            continue;
        }
        st.later.pop_front();
        hold.unlock();
        zq_bus_reply(d.conn, d.seq, 0, &d.p, sizeof d.p); // ENOENT: its sender gave up
        hold.lock();
    }
}

enum answer_kind { AT_ONCE, AFTER_A_SLEEP, LATER };

class soak_mod : public zq_module {
  public:
    soak_mod() : zq_module(51, 0, 16, 16, 0) {}

    int filter(void *, void *conn, int seq, ZQ_RPC_FLAG_E flag, rpc_addr_t, rpc_addr_t, rpc_msg_t *,
               void *data, int len) override {
        if (flag != ZQ_RPC_FLAG_SEND || len != (int)sizeof(payload)) return 0;
        payload p;
        memcpy(&p, data, sizeof p);
        dprintf(1, "R %u.%u\n", p.from, p.number);
        std::unique_lock<std::mutex> hold(st.lock);
        answer_kind kind = (answer_kind)(st.receive_rng() % 3);
        long long ms = st.receive_rng() % 300;
        if (kind == LATER) {
            st.later.push_back({conn, seq, p, ms_now() + ms});
            st.more.notify_one();
            return ZQ_FILTER_NO_ACK;
        }
        hold.unlock();
        if (kind == AFTER_A_SLEEP) usleep((useconds_t)ms * 1000);
        zq_bus_reply(conn, seq, 0, &p, sizeof p);
        return 0;
    }

    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) < 0) _exit(3);
        dprintf(1, "ready\n");
        if (st.end_ms == 0) return; // a receiver only
        std::thread([this] {
            std::thread a(sender, 0, this), b(sender, 1, this);
            a.join();
            b.join();
            dprintf(1, "done\n");
        }).detach();
    }
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: soak_mod ID SEED SECONDS PEER...\n");
        return 1;
    }
    st.id = (unsigned)atoi(argv[1]);
    st.seed = (unsigned)strtoul(argv[2], nullptr, 10);
    st.receive_rng.seed(st.seed);
    long seconds = atol(argv[3]);
    if (seconds > 0) st.end_ms = ms_now() + seconds * 1000;
    for (int i = 4; i < argc; i++)
        st.peers.push_back(atoi(argv[i]));
    std::thread(answerer).detach();
    (new soak_mod)->create(st.id, nullptr);
    for (;;)
        zq_event_schedule(zq_mod_base::get_evt_base());
}

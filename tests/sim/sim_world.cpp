// The simulated clients and their random behaviour: see sim_world.h.
//
// A step is one thing happening: a client acting (connecting, writing a
// message or part of one, hanging up, answering, forging an answer, asking
// for the status, changing how it reads), the router handling one wait's
// events, a timer firing, or the router not running for a while. Around
// every step the clients that read take what the router wrote and write
// what their sockets take; then the oracle checks.
#include "sim_world.h"

#include "router_core.h"
#include "sim_net.h"
#include "sim_oracle.h"
#include "sim_rng.h"

#include <string.h>
#include <vector>

namespace {

enum reading_kind { READS, READS_SLOWLY, STOPPED };
enum answering_kind { ANSWERS_AT_ONCE, ANSWERS_LATER, ANSWERS_LATE, NEVER_ANSWERS };

struct sim_answer {
    uint64_t due;
    bus_frame f;
    size_t size;
};

struct sim_client {
    int fd;
    sim_conn_kind kind;
    int id;
    reading_kind reads;
    answering_kind answers;
    bool gone;          // hung up, or closed by the router
    std::string outbox; // outbox[sent, end): written, not yet taken by the socket
    size_t sent;
    std::string withheld; // the rest of a frame sent in part, and what follows it
    size_t released;      // withheld[0, released) has gone to the outbox
    bool trickles;        // sends what it withholds a little at a time, around every step
    uint64_t offset;      // bytes written so far, outbox and withheld included
    std::string inbox;    // read, not yet a whole frame
    uint32_t next_seq;
    std::vector<sim_answer> to_answer;
};

// What one run is made of: its world, its router, its clients, its oracle.
struct sim_run_state {
    sim_rng rng;
    sim_net net;
    router *r;
    sim_oracle o;
    std::vector<sim_client> clients;
    uint32_t next_msg;
    int first_id, n_ids; // the ids modules take: a few, so they meet and are reused
    uint64_t messages;
    bool large; // a run whose clients send many frames over 64 KiB, often slowly
};

const int ROUTER_ID = 1;

uint64_t pick(sim_run_state *w, uint64_t lo, uint64_t hi) {
    return sim_between(&w->rng, lo, hi);
}

bool chance(sim_run_state *w, uint64_t n) {
    return sim_one_in(&w->rng, n);
}

sim_client *live_client(sim_run_state *w, sim_conn_kind kind) {
    std::vector<sim_client *> some;
    for (sim_client &c : w->clients)
        if (!c.gone && c.kind == kind) some.push_back(&c);
    return some.empty() ? nullptr : some[pick(w, 0, some.size() - 1)];
}

void set_reading(sim_run_state *w, sim_client *c, reading_kind k) {
    c->reads = k;
    oracle_reading(&w->o, c->fd, k == READS);
}

// Bytes for the socket: what a partial frame holds back stays behind.
void put(sim_client *c, const std::string &bytes, size_t now = SIZE_MAX) {
    size_t k = c->released == c->withheld.size() ? std::min(now, bytes.size()) : 0;
    c->outbox += bytes.substr(0, k);
    c->withheld += bytes.substr(k);
    c->offset += bytes.size();
}

// Up to k bytes more of what c withholds go to its outbox. What went is
// let go only now and then: a large frame trickled a little at a time must
// not be moved up at every step.
void release(sim_client *c, size_t k) {
    k = std::min(k, c->withheld.size() - c->released);
    c->outbox.append(c->withheld, c->released, k);
    c->released += k;
    if (c->released == c->withheld.size() || c->released > (1 << 20)) {
        c->withheld.erase(0, c->released);
        c->released = 0;
    }
}

void push(sim_run_state *w, sim_client *c) {
    if (c->gone || c->sent == c->outbox.size()) return;
    sim_conn &sc = w->net.conns[c->fd];
    size_t room = sc.to_router_cap - std::min(sc.to_router_cap, sc.to_router.size());
    size_t k = sim_write(&w->net, c->fd, c->outbox.substr(c->sent, room));
    c->sent += k;
    if (c->sent == c->outbox.size() || c->sent > (1 << 20)) { // what went is let go
        c->outbox.erase(0, c->sent);
        c->sent = 0;
    }
    oracle_wrote(&w->o, c->fd, k);
}

sim_client *connect(sim_run_state *w, sim_conn_kind kind) {
    sim_client c = {};
    w->net.default_cap = chance(w, 4) ? pick(w, 200, 16 * 1024) : 64 * 1024;
    c.fd = sim_connect(&w->net, w->r);
    oracle_connected(&w->o, c.fd);
    c.kind = kind;
    c.id = -1;
    c.answers = (answering_kind)pick(w, 0, 3);
    c.trickles = w->large && chance(w, 3);
    w->clients.push_back(c);
    sim_client *n = &w->clients.back();
    set_reading(w, n, chance(w, 3) ? (reading_kind)pick(w, 1, 2) : READS);
    return n;
}

void hello(sim_run_state *w, sim_client *c, int id, uint16_t flags) {
    bus_frame f = {};
    f.type = BUS_HELLO;
    f.flags = flags;
    f.from = id;
    bool expired = chance(w, 12);
    if (expired || chance(w, 2)) { // a hello carries its deadline
        f.flags |= BUS_F_DEADLINE;
        f.status = (int32_t)(uint32_t)(expired ? w->net.now - pick(w, 1, 2000)
                                               : w->net.now + pick(w, 500, 5000));
    }
    c->id = id;
    oracle_hello(&w->o, c->fd, c->kind, id, expired);
    put(c, sim_frame_bytes(f));
}

int some_id(sim_run_state *w) {
    if (chance(w, 40)) return (int)pick(w, 0, 1) ? ROUTER_ID : 0; // ids no module may take
    return w->first_id + (int)pick(w, 0, (uint64_t)w->n_ids - 1);
}

void join(sim_run_state *w, int id) {
    sim_client *c = connect(w, K_MODULE);
    hello(w, c, id, 0);
}

size_t payload_size(sim_run_state *w) {
    if (w->large && chance(w, 6)) return pick(w, 64 * 1024 + 1, BUS_MAX_PAYLOAD);
    uint64_t k = pick(w, 0, 99);
    if (k < 70) return pick(w, 0, 200);
    if (k < 93) return pick(w, 201, 64 * 1024);
    if (k < 99) return pick(w, 64 * 1024, 256 * 1024);
    return chance(w, 4) ? (size_t)BUS_MAX_PAYLOAD : pick(w, 256 * 1024, BUS_MAX_PAYLOAD);
}

uint32_t deadline(sim_run_state *w) {
    uint64_t k = pick(w, 0, 19);
    uint64_t now = w->net.now;
    if (k < 2) return (uint32_t)(now - pick(w, 0, 500));       // past already
    if (k < 4) return (uint32_t)(now + pick(w, 10000, 60000)); // far
    return (uint32_t)(now + pick(w, 20, 3000));
}

// A client writes a message: a post, a send or a broadcast, maybe in part.
void send_message(sim_run_state *w, sim_client *c) {
    bus_frame f = {};
    uint64_t k = pick(w, 0, 19);
    f.type = k < 9 ? BUS_POST : k < 17 ? BUS_SEND : BUS_BROADCAST;
    f.flags = BUS_F_DEADLINE;
    f.to = f.type == BUS_BROADCAST ? 0 : chance(w, 15) ? 9999 : some_id(w);
    f.from = chance(w, 10) ? 4242 : c->id; // a lie the router must not believe
    f.msg = ++w->next_msg;
    f.seq = ++c->next_seq;
    f.status = (int32_t)deadline(w);
    std::string bytes = sim_frame_bytes(f, std::string(payload_size(w), 'm'));
    // A large frame is often sent in part, its rest later, or a little at
    // a time (see act).
    bool part = chance(w, 12) || (bytes.size() > 64 * 1024 && chance(w, 3));
    put(c, bytes, part ? pick(w, 1, bytes.size() - 1) : SIZE_MAX);
    oracle_message(&w->o, c->fd, f, c->offset);
    w->messages++;
}

// A client writes many small posts to one module at once: more messages
// than a queue may hold however small they are.
void flood(sim_run_state *w, sim_client *c) {
    int to = some_id(w);
    uint32_t due = (uint32_t)(w->net.now + pick(w, 2000, 20000));
    for (int i = 0; i < 1200; i++) {
        bus_frame f = {};
        f.type = BUS_POST;
        f.flags = BUS_F_DEADLINE;
        f.to = to;
        f.msg = ++w->next_msg;
        f.seq = ++c->next_seq;
        f.status = (int32_t)due;
        put(c, sim_frame_bytes(f, std::string(pick(w, 0, 16), 'f')));
        oracle_message(&w->o, c->fd, f, c->offset);
        w->messages++;
    }
}

// A client answers a send it read: at once, later, after its deadline or
// never; now and then twice, or with more than an answer may carry.
void plan_answer(sim_run_state *w, sim_client *c, const bus_frame &s) {
    if (c->answers == NEVER_ANSWERS) return;
    sim_answer a = {};
    uint64_t now = w->net.now;
    int32_t left = (int32_t)((uint32_t)s.status - (uint32_t)now);
    a.due = c->answers == ANSWERS_AT_ONCE ? now
            : c->answers == ANSWERS_LATER ? now + pick(w, 0, left > 0 ? (uint64_t)left : 1)
                                          : now + (left > 0 ? left : 0) + pick(w, 0, 400);
    a.f.type = BUS_ACK;
    a.f.to = s.from;
    a.f.msg = s.msg;
    a.f.seq = s.seq;
    a.size =
        chance(w, 25) ? pick(w, BUS_MAX_REPLY + 1, 20000) : pick(w, sizeof(sim_answer_mark), 100);
    c->to_answer.push_back(a);
    if (chance(w, 30)) c->to_answer.push_back(a);
}

void write_answer(sim_run_state *w, sim_client *c, const sim_answer &a) {
    sim_answer_mark m = {SIM_HONEST, a.f.msg, c->fd};
    std::string payload((const char *)&m, sizeof m);
    payload.resize(a.size, 'a');
    put(c, sim_frame_bytes(a.f, payload));
    oracle_answer(&w->o, c->fd, a.f.msg, a.size > BUS_MAX_REPLY);
}

// An answer for a send handed to someone else, with the seq its receiver saw.
void forge(sim_run_state *w, sim_client *c) {
    if (!w->next_msg) return;
    auto it = w->o.reqs.find((uint32_t)pick(w, 1, w->next_msg));
    if (it == w->o.reqs.end()) return;
    const sim_request &q = it->second;
    if (q.type != BUS_SEND || q.handed_fd < 0 || q.handed_fd == c->fd) return;
    bus_frame f = {};
    f.type = BUS_ACK;
    f.to = q.sender_id;
    f.msg = q.msg;
    f.seq = q.handed_seq;
    sim_answer_mark m = {SIM_FORGED, q.msg, c->fd};
    put(c, sim_frame_bytes(f, std::string((const char *)&m, sizeof m)));
}

void ask_status(sim_run_state *w) {
    sim_client *c = connect(w, K_STATUS);
    bus_frame f = {};
    f.type = BUS_STATUS;
    f.to = chance(w, 3) ? some_id(w) : 0;
    oracle_hello(&w->o, c->fd, K_STATUS, -1, false);
    put(c, sim_frame_bytes(f));
}

void hang_up(sim_run_state *w, sim_client *c) {
    sim_hang_up(&w->net, c->fd);
    oracle_hung_up(&w->o, c->fd);
    c->gone = true;
}

// What the client's socket holds for it, as far as it reads now.
void take_in(sim_run_state *w, sim_client *c) {
    if (c->reads == STOPPED) return;
    if (c->reads == READS_SLOWLY && !chance(w, 4)) return;
    c->inbox += sim_read(&w->net, c->fd, c->reads == READS ? SIZE_MAX : pick(w, 1, 8192));
    size_t at = 0;
    while (c->inbox.size() - at >= sizeof(bus_frame)) {
        bus_frame f;
        memcpy(&f, c->inbox.data() + at, sizeof f);
        if (c->inbox.size() - at - sizeof f < f.len) break;
        if (f.type == BUS_SEND && c->kind == K_MODULE) plan_answer(w, c, f);
        at += sizeof f + f.len;
    }
    c->inbox.erase(0, at);
}

// What every client does around a step: reads, answers what is due, writes.
void live(sim_run_state *w) {
    for (size_t i = 0; i < w->clients.size(); i++) {
        sim_client *c = &w->clients[i];
        if (c->gone) continue;
        take_in(w, c);
        if (sim_closed(&w->net, c->fd)) {
            c->gone = c->inbox.empty() || c->reads == STOPPED;
            continue;
        }
        if (c->reads == STOPPED) continue; // a stopped process neither answers nor writes
        if (c->trickles && c->released < c->withheld.size() && chance(w, 8))
            release(c, pick(w, 1, 1024));
        for (size_t k = 0; k < c->to_answer.size();) {
            if (c->to_answer[k].due > w->net.now) {
                k++;
                continue;
            }
            sim_answer a = c->to_answer[k];
            c->to_answer.erase(c->to_answer.begin() + (long)k);
            write_answer(w, c, a);
        }
        push(w, c);
    }
}

void after_step(sim_run_state *w) {
    live(w);
    oracle_check(&w->o);
}

void router_step(sim_run_state *w) {
    sim_step(&w->net);
    oracle_router_step(&w->o);
    after_step(w);
}

// Time passes: each timer due fires in turn, the router then handling what
// it made ready, a step each.
void pass_time(sim_run_state *w, uint64_t ms) {
    uint64_t until = w->net.now + ms;
    for (;;) {
        for (int i = 0; i < 1000 && sim_step(&w->net); i++) {
            oracle_router_step(&w->o);
            after_step(w);
        }
        if (!sim_fire_next(&w->net, until)) break;
        oracle_router_step(&w->o);
        after_step(w);
    }
    w->net.now = until;
    after_step(w);
}

void act(sim_run_state *w) {
    uint64_t k = pick(w, 0, 999);
    sim_client *m = live_client(w, K_MODULE);
    if (k < 350) {
        router_step(w);
        return;
    }
    if (k < 450) {
        pass_time(w, chance(w, 10) ? pick(w, 200, 3000) : pick(w, 1, 100));
        return;
    }
    if (k < 480) {
        join(w, some_id(w));
    } else if (k < 700) {
        if (m) send_message(w, m);
    } else if (k < 720) {
        if (m) { // the rest of a frame sent in part, or some more of it
            release(m, chance(w, 2) ? m->withheld.size() : pick(w, 1, 128 * 1024));
        }
    } else if (k < 745) {
        if (m) {
            int id = m->id;
            hang_up(w, m);
            if (chance(w, 2)) join(w, id); // its id taken again at once
        }
    } else if (k < 790) {
        if (sim_client *c = live_client(w, chance(w, 4) ? K_MONITOR : K_MODULE))
            set_reading(w, c, chance(w, 2) ? READS : (reading_kind)pick(w, 1, 2));
    } else if (k < 800) {
        sim_client *c = connect(w, K_MONITOR);
        hello(w, c, 0, BUS_F_MONITOR);
    } else if (k < 805) {
        if (sim_client *c = live_client(w, K_MONITOR)) hang_up(w, c);
    } else if (k < 825) {
        ask_status(w);
    } else if (k < 845) {
        if (m) forge(w, m);
    } else if (k < 849) {
        if (m) flood(w, m);
    } else if (k < 852) {
        w->net.now += pick(w, 100, 1500); // the router does not run for a while
        oracle_router_stopped(&w->o);
    }
    after_step(w);
}

// The end: every client reads and says the rest of what it began, and
// every deadline and stall limit passes.
void wind_down(sim_run_state *w) {
    for (sim_client &c : w->clients) {
        if (c.gone) continue;
        set_reading(w, &c, READS);
        release(&c, c.withheld.size());
    }
    for (int i = 0; i < 80; i++)
        pass_time(w, 1000);
}

void set_up(sim_run_state *w, uint64_t seed) {
    sim_rng_seed(&w->rng, seed);
    uint64_t k = pick(w, 0, 2);
    uint64_t start = k == 0   ? 1000000
                     : k == 1 ? (1ull << 32) - pick(w, 0, 20000)
                              : (pick(w, 1, 1000) << 32) - pick(w, 0, 60000);
    sim_init(&w->net, start);
    w->r = router_new(&w->net.io, ROUTER_ID);
    uint64_t stall = pick(w, 0, 2);
    router_set_stall(w->r, stall == 0 ? 1000 : stall == 1 ? 5000 : 30000);
    uint64_t pool = pick(w, 0, 3);
    w->large = chance(w, 4);
    if (w->large && chance(w, 2)) pool = 1; // large frames meet in line
    if (pool) router_set_pool(w->r, (size_t)(pool == 1 ? 1 : 4) << 20);
    oracle_init(&w->o, &w->net, w->r);
    w->first_id = 10;
    w->n_ids = (int)pick(w, 2, 12);
    w->clients.reserve(4096);
    if (seed % 32 == 5) // a crowd of idle modules: a status answer meets its cap
        for (int i = 0; i < 520; i++) {
            join(w, 1000 + i);
            set_reading(w, &w->clients.back(), READS);
        }
    int first = (int)pick(w, 2, 8);
    for (int i = 0; i < first; i++)
        join(w, some_id(w));
    after_step(w);
}

} // namespace

void sim_run(uint64_t seed, uint64_t steps, sim_result *out) {
    auto *w = new sim_run_state();
    set_up(w, seed);
    for (uint64_t i = 0; i < steps && w->clients.size() < 4000; i++)
        act(w);
    wind_down(w);
    oracle_finish(&w->o);
    for (int c = 0; c < C_COUNT; c++) {
        out->failed[c] = w->o.failed[c];
        out->failed_step[c] = w->o.failed_step[c];
        out->failed_why[c] = w->o.failed_why[c];
    }
    out->steps = w->o.step;
    out->messages = w->messages;
    router_delete(w->r);
    delete w;
}

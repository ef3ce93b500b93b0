// The oracle: see sim_oracle.h. What each outcome means is docs/bus.md's
// table; here, what of it can be seen from outside:
//   DELIVERED   a post in its receiver's stream or queue (a broadcast in
//               every module's that was on the bus before it was written);
//               never for a send
//   NO_MODULE   no module with that id was on the bus all along from the
//               message's writing to the verdict; a send not handed over
//   OVERLOADED, EXPIRED
//               never handed over, then or later; EXPIRED only once its
//               deadline has come
//   LATE        a send handed over, its deadline come
//   LEFT        a send handed over to a receiver that has gone
//   TOO_LARGE   a send whose receiver answered with more than 16 KiB
//   an answer   written by the module the send was handed to, for that
//               send, reaching the connection that made it, with its own
//               seq, while it is in flight
#include "sim_oracle.h"

#include "router_core.h"
#include "sim_net.h"

#include <algorithm>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const size_t QUEUE_BOUND = 1 << 20;
const size_t MESSAGE_COUNT_BOUND = 1024;
const size_t STATUS_BOUND = 32 * 1024;
const size_t CONNECTION_SHARE = (128 + 1) * 1024;
const int ROUTER_ID = 1;
// A frame over LARGE is read into room for all of it, or holds one read
// (READ) at most; a sender given that room has HOLD_MS to send the rest
// while others wait, and is cut at the router's next look, up to LOOK_MS
// later (a look armed before anyone waited comes within a second).
const size_t LARGE = 64 * 1024, READ = 64 * 1024;
const uint64_t HOLD_MS = 1000, LOOK_MS = 1250;
// Router steps a reading client may wait with a message in its queue and
// nothing written to it.
const uint64_t READER_STEPS = 50;
// Router steps within which the senders of a receiver that left hear so.
const uint64_t LEFT_STEPS = 50;
// Seam calls the router may make per thing handed to it in a step (events,
// deferred calls, timers, frames written), and in any step.
const uint64_t WORK_PER_THING = 64, WORK_PER_STEP = 64;

bool is_message(uint16_t t) {
    return t == BUS_SEND || t == BUS_POST || t == BUS_BROADCAST;
}

uint32_t now32(const sim_oracle *o) {
    return (uint32_t)o->net->now;
}

// Whether time t (32-bit ticks) is after due by more than ms.
bool past(uint32_t t, uint32_t due, int32_t ms = 0) {
    return (int32_t)(t - due) > ms;
}

// SIM_TRACE=msg: what happens to that message, step by step.
uint32_t traced;

void trace(const sim_oracle *o, uint32_t msg, const char *fmt, ...) {
    if (!traced || msg != traced) return;
    va_list ap;
    va_start(ap, fmt);
    printf("step %llu at %u: message %u: ", (unsigned long long)o->step, (uint32_t)o->net->now,
           msg);
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
}

void fail(sim_oracle *o, sim_clause c, const char *fmt, ...) {
    if (o->failed[c]) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    o->failed[c] = true;
    o->failed_step[c] = o->step;
    o->failed_why[c] = text;
}

bool on_bus(const sim_peer &p) {
    return p.kind == K_MODULE && p.welcomed && !p.hung_up && !p.closed;
}

// Whether the connection fd has ended: hung up by its client, or closed by
// the router (in an earlier step, or in this one).
bool receiver_gone(const sim_oracle *o, int fd) {
    const sim_peer &p = o->peers.at(fd);
    return p.closed || p.hung_up || sim_closed(o->net, fd);
}

uint64_t answer_key(int by_fd, uint32_t msg) {
    return (1ull << 63) | ((uint64_t)(uint32_t)by_fd << 32) | msg;
}

sim_request *request(sim_oracle *o, uint32_t msg) {
    auto it = o->reqs.find(msg);
    return it == o->reqs.end() ? nullptr : &it->second;
}

const sim_client_view *client_view(const sim_oracle *o, int fd) {
    for (const sim_client_view &c : o->view.clients)
        if (c.fd == fd && !c.dead) return &c;
    return nullptr;
}

void welcomed(sim_oracle *o, int fd, sim_peer &p) {
    p.welcomed = true;
    p.welcome_step = o->step;
    if (p.kind != K_MODULE) return;
    if (p.hello_expired) fail(o, C_J1, "module %d welcomed on a hello past its deadline", p.id);
    for (auto &kv : o->peers)
        if (kv.first != fd && kv.second.id == p.id && on_bus(kv.second))
            fail(o, C_J2, "module %d welcomed on connection %d while connection %d holds it", p.id,
                 fd, kv.first);
}

// A message's first byte reached module p (fd) at start.
void handed_over(sim_oracle *o, int fd, sim_peer &p, const bus_frame &f, uint64_t start) {
    sim_request *q = request(o, f.msg);
    trace(o, f.msg, "handed to connection %d (module %d), seq %u, deadline %u", fd, p.id, f.seq,
          (uint32_t)f.status);
    if (!q) {
        fail(o, C_TRUE, "connection %d got message %u that nobody sent", fd, f.msg);
        return;
    }
    p.seen.push_back(f.msg);
    if (f.type == BUS_SEND && !past(f.status, (uint32_t)start, 0))
        fail(o, C_S1, "send %u handed to module %d at %u, its deadline %u", f.msg, p.id,
             (uint32_t)start, (uint32_t)f.status);
    if (q->not_carried)
        fail(o, C_TRUE, "message %u handed to module %d after its sender was told %s", f.msg, p.id,
             bus_status_text(q->verdict));
    if (q->type != BUS_BROADCAST && q->to != p.id)
        fail(o, C_TRUE, "message %u for module %d handed to module %d", f.msg, q->to, p.id);
    if (q->type == BUS_BROADCAST) {
        q->broadcast_to.push_back(fd);
    } else {
        if (q->handed_fd >= 0)
            fail(o, C_ONE, "message %u handed over twice (connections %d, %d)", f.msg, q->handed_fd,
                 fd);
        q->handed_fd = fd;
        q->handed_seq = f.seq;
    }
    o->routed.emplace(f.msg, q->written_step);
}

void close_request(sim_oracle *o, sim_request *q, int verdict) {
    o->open.erase(q->msg);
    q->outcome = true;
    q->outcome_step = o->step;
    q->verdict = verdict;
}

// A verdict reached the module on fd.
void verdict(sim_oracle *o, int fd, const bus_frame &f) {
    auto it = o->by_seq.find({fd, f.seq});
    if (it == o->by_seq.end()) {
        fail(o, C_ONE, "connection %d told %s for seq %u, which it never used", fd,
             bus_status_text(f.status), f.seq);
        return;
    }
    sim_request *q = request(o, it->second);
    trace(o, q->msg, "told %s", bus_status_text(f.status));
    if (q->outcome) {
        fail(o, C_ONE, "message %u (seq %u) told %s after %s", q->msg, q->seq,
             bus_status_text(f.status), q->verdict < 0 ? "an answer" : bus_status_text(q->verdict));
        return;
    }
    close_request(o, q, f.status);
    bool send = q->type == BUS_SEND, handed = q->handed_fd >= 0 || !q->broadcast_to.empty();
    switch (f.status) {
    case BUS_DELIVERED:
        if (send) fail(o, C_TRUE, "send %u told DELIVERED", q->msg);
        if (!q->told_in_time && past(now32(o), q->deadline, -1))
            fail(o, C_TRUE, "message %u taken %d ms after its deadline", q->msg,
                 (int32_t)(now32(o) - q->deadline));
        o->verdicts_to_check.push_back(q->msg);
        break;
    case BUS_NO_MODULE:
        if (handed) fail(o, C_TRUE, "message %u told NO_MODULE once handed over", q->msg);
        for (auto &kv : o->peers)
            if (kv.second.id == q->to && on_bus(kv.second) && !sim_closed(o->net, kv.first) &&
                kv.second.welcome_step < q->written_step)
                fail(o, C_TRUE, "message %u told NO_MODULE while module %d was on the bus", q->msg,
                     q->to);
        q->not_carried = true;
        break;
    case BUS_OVERLOADED:
    case BUS_EXPIRED:
        // A broadcast may have been taken by some modules and not by the one
        // the verdict names: docs/bus.md does not say more of it.
        if (q->type == BUS_BROADCAST) break;
        if (handed)
            fail(o, C_TRUE, "message %u told %s once handed over", q->msg,
                 bus_status_text(f.status));
        if (f.status == BUS_EXPIRED && !past(now32(o), q->deadline, -1))
            fail(o, C_TRUE, "message %u told EXPIRED %d ms before its deadline", q->msg,
                 (int32_t)(q->deadline - now32(o)));
        q->not_carried = true;
        break;
    case BUS_LATE:
        if (!send || !handed || !past(now32(o), q->deadline, -1))
            fail(o, C_TRUE, "message %u told LATE (a send: %d, handed over: %d, %d ms early)",
                 q->msg, send, handed, (int32_t)(q->deadline - now32(o)));
        break;
    case BUS_LEFT:
        // The router may close the receiver (a stall, a protocol error) and
        // tell its senders in the step at hand, before notice_closed() marks
        // it: the socket says whether it has gone.
        if (!send || !handed || !receiver_gone(o, q->handed_fd))
            fail(o, C_TRUE, "message %u told LEFT, its receiver still there", q->msg);
        break;
    case BUS_TOO_LARGE:
        if (!send || !q->big_answer)
            fail(o, C_TRUE, "message %u told TOO_LARGE without an answer over 16 KiB", q->msg);
        break;
    default:
        fail(o, C_TRUE, "message %u told unknown verdict %d", q->msg, f.status);
    }
}

// An answer reached the module on fd.
void answer(sim_oracle *o, int fd, const bus_frame &f, const std::string &head) {
    sim_answer_mark m = {};
    if (head.size() >= sizeof m) memcpy(&m, head.data(), sizeof m);
    if (m.magic == SIM_FORGED) {
        fail(o, C_S5_FORGED,
             "a forged answer (for message %u, by connection %d) reached "
             "connection %d",
             m.msg, m.by_fd, fd);
        return;
    }
    sim_request *q = m.magic == SIM_HONEST ? request(o, m.msg) : nullptr;
    trace(o, m.msg, "an answer by connection %d reached connection %d, seq %u", m.by_fd, fd, f.seq);
    if (!q) {
        fail(o, C_S5_FORGED, "connection %d got an answer nobody wrote", fd);
        return;
    }
    if (q->sender_fd != fd) {
        bool same_id = o->peers[fd].id == q->sender_id;
        fail(o, same_id ? C_S5_LATER : C_S5_ASKER,
             "the answer to message %u of connection %d (module %d) reached connection %d "
             "(module %d)",
             q->msg, q->sender_fd, q->sender_id, fd, o->peers[fd].id);
        return;
    }
    if (q->handed_fd != m.by_fd) {
        fail(o, C_S5_FORGED, "an answer to message %u by connection %d, not its receiver %d",
             q->msg, m.by_fd, q->handed_fd);
        return;
    }
    if (f.seq != q->seq)
        fail(o, C_S5_ASKER, "the answer to message %u carries seq %u, the send's was %u", q->msg,
             f.seq, q->seq);
    if (f.len > BUS_MAX_REPLY)
        fail(o, C_S6, "an answer of %u bytes to message %u passed on", f.len, q->msg);
    o->routed.emplace(answer_key(m.by_fd, m.msg), o->answers_written[answer_key(m.by_fd, m.msg)]);
    if (q->outcome) {
        fail(o, q->verdict == BUS_LATE ? C_S3 : C_S5_REPEAT,
             "an answer to message %u passed on after %s", q->msg,
             q->verdict < 0 ? "an answer" : bus_status_text(q->verdict));
        return;
    }
    if (past(now32(o), q->deadline, 0) && !q->answer_queued)
        fail(o, C_S3, "the answer to message %u passed on %d ms after its deadline", q->msg,
             (int32_t)(now32(o) - q->deadline));
    close_request(o, q, -1);
}

void frame_done(sim_oracle *o, int fd, sim_peer &p, const bus_frame &f, const std::string &head) {
    p.last_type = f.type;
    p.last_len = f.len;
    if (f.type == BUS_WELCOME) return welcomed(o, fd, p);
    if (f.type == BUS_REFUSE) {
        p.refused = true;
        return;
    }
    if (p.kind == K_MONITOR && p.welcomed) {
        if (is_message(f.type)) p.seen.push_back(f.msg);
        sim_answer_mark m = {};
        if (f.type == BUS_ACK && head.size() >= sizeof m) {
            memcpy(&m, head.data(), sizeof m);
            p.seen.push_back(answer_key(m.by_fd, m.msg));
        }
        return;
    }
    if (p.kind != K_MODULE) return;
    if (f.type == BUS_VERDICT)
        verdict(o, fd, f);
    else if (f.type == BUS_ACK)
        answer(o, fd, f, head);
}

void tap(void *arg, int fd, const char *bytes, size_t n) {
    auto *o = (sim_oracle *)arg;
    sim_peer &p = o->peers[fd];
    p.last_written = o->router_steps;
    if (p.kind == K_STATUS) {
        p.status_bytes += n;
        if (p.status_bytes > STATUS_BOUND)
            fail(o, C_Q1, "a status answer of %llu bytes", (unsigned long long)p.status_bytes);
    }
    sim_stream &s = p.stream;
    while (n) {
        if (s.header.size() < sizeof(bus_frame)) {
            if (s.header.empty()) s.start_time = o->net->now;
            size_t k = std::min(n, sizeof(bus_frame) - s.header.size());
            s.header.append(bytes, k);
            bytes += k, n -= k;
            if (s.header.size() < sizeof(bus_frame)) break;
            memcpy(&s.f, s.header.data(), sizeof s.f);
            s.left = s.f.len;
            s.head.clear();
            o->tapped_frames++;
            if (p.kind == K_MODULE && is_message(s.f.type))
                handed_over(o, fd, p, s.f, s.start_time);
        } else {
            size_t k = std::min(n, s.left);
            if (s.head.size() < 16) s.head.append(bytes, std::min(k, 16 - s.head.size()));
            bytes += k, n -= k, s.left -= k;
        }
        if (s.header.size() == sizeof(bus_frame) && s.left == 0) {
            bus_frame f = s.f;
            std::string head = s.head;
            s.header.clear();
            frame_done(o, fd, p, f, head);
        }
    }
}

// A DELIVERED verdict is true at the end of the step it came in: the
// message is in its receivers' streams or queues.
void check_delivered(sim_oracle *o, uint32_t msg) {
    sim_request *q = request(o, msg);
    if (q->type == BUS_POST) {
        if (q->handed_fd >= 0) return;
        for (auto &kv : o->peers) {
            const sim_peer &p = kv.second;
            if (p.kind != K_MODULE || p.id != q->to || p.refused)
                continue; // welcome maybe unwritten
            // Lost with its receiver (the verdict may have waited in its
            // sender's queue meanwhile).
            if (p.closed && p.closed_step >= q->written_step) return;
            // A frame whose header is written in part cannot be named: it
            // may be this one.
            bool unnamed = !p.stream.header.empty() && p.stream.header.size() < sizeof(bus_frame);
            if (!p.closed && (unnamed || sim_queue_holds(o->r, kv.first, msg))) {
                o->awaited.push_back({msg, kv.first, o->router_steps});
                return;
            }
        }
        for (auto &kv : o->peers)
            if (kv.second.id == q->to)
                trace(o, msg,
                      "connection %d of module %d: welcomed %d refused %d closed %d "
                      "hung up %d",
                      kv.first, q->to, kv.second.welcomed, kv.second.refused, kv.second.closed,
                      kv.second.hung_up);
        fail(o, C_TRUE, "post %u told DELIVERED, in no stream or queue of module %d", msg, q->to);
        return;
    }
    for (auto &kv : o->peers) {
        const sim_peer &p = kv.second;
        if (kv.first == q->sender_fd || !on_bus(p) || p.welcome_step >= q->written_step) continue;
        bool has = false;
        for (int fd : q->broadcast_to)
            has |= fd == kv.first;
        bool unnamed = !p.stream.header.empty() && p.stream.header.size() < sizeof(bus_frame);
        if (!has && !unnamed && !sim_queue_holds(o->r, kv.first, msg))
            fail(o, C_TRUE, "broadcast %u told DELIVERED, not in the stream or queue of module %d",
                 msg, p.id);
    }
}

void check_charges(sim_oracle *o) {
    const sim_router_view &v = o->view;
    size_t excess = 0, allocated = 0, live = 0;
    for (const sim_client_view &c : v.clients) {
        excess += c.charged > v.floor ? c.charged - v.floor : 0;
        if (c.dead) {
            if (c.charged) fail(o, C_R1_GONE, "connection %d gone, charged %zu", c.fd, c.charged);
            continue;
        }
        live++;
        allocated += c.allocated + c.record;
        if (sim_closed(o->net, c.fd))
            fail(o, C_R1_GONE, "connection %d closed, its client still kept", c.fd);
        if (c.charged < c.queued + c.unread)
            fail(o, C_R1_HOLDS, "connection %d charged %zu, holding %zu queued and %zu unread",
                 c.fd, c.charged, c.queued, c.unread);
        if (c.charged < c.allocated)
            fail(o, C_R1_ALLOCATED, "connection %d charged %zu, %zu allocated for it", c.fd,
                 c.charged, c.allocated);
        if (c.module && c.message_bytes > QUEUE_BOUND && c.messages > 1)
            fail(o, C_F1_BYTES, "module %d's queue holds %zu bytes of %zu messages", c.id,
                 c.message_bytes, c.messages);
        if (c.module && c.messages > MESSAGE_COUNT_BOUND)
            fail(o, C_F1_COUNT, "module %d's queue holds more than %zu messages", c.id,
                 MESSAGE_COUNT_BOUND);
    }
    // The router finds each module that is on the bus by its id.
    for (const sim_client_view &c : v.clients)
        if (!c.dead && c.module && !o->peers[c.fd].hung_up && sim_module_fd(o->r, c.id) != c.fd)
            fail(o, C_J2, "module %d on connection %d: the router finds it on %d", c.id, c.fd,
                 sim_module_fd(o->r, c.id));
    if (excess != v.pool_used)
        fail(o, C_R1_POOL, "the pool counts %zu, the charges beyond the floors sum to %zu",
             v.pool_used, excess);
    if (allocated > v.pool + CONNECTION_SHARE * live)
        fail(o, C_R1_BOUND, "%zu bytes allocated for %zu connections, bound %zu", allocated, live,
             v.pool + CONNECTION_SHARE * live);
}

// Connections the router has closed since the last step.
void notice_closed(sim_oracle *o) {
    for (auto &kv : o->peers) {
        sim_peer &p = kv.second;
        if (p.closed || !sim_closed(o->net, kv.first)) continue;
        p.closed = true;
        p.closed_step = o->step;
        o->tapped_frames++; // a connection closed is work handed to the router too
        p.closed_rsteps = o->router_steps;
        // A monitor whose socket was full when the router closed it could
        // not be told (it read nothing for the stall limit); one whose
        // socket could take more is told why before its end.
        if (p.kind == K_MONITOR && p.welcomed && !p.hung_up &&
            !o->net->conns[kv.first].full_at_close &&
            (p.last_type != BUS_REFUSE || p.last_len == 0 || p.stream.header.size()))
            fail(o, C_W1_TOLD, "monitor on connection %d ended without a reason", kv.first);
    }
}

// Whether the router has read the whole of q from its sender's socket.
bool read_whole(const sim_oracle *o, const sim_request &q, const sim_peer &sender) {
    auto it = o->net->conns.find(q.sender_fd);
    if (it == o->net->conns.end()) return false;
    return sender.bytes_in - it->second.to_router.size() >= q.end_offset;
}

// Outcomes that are due: a sender that reads is told in time.
void check_timely(sim_oracle *o) {
    uint32_t now = now32(o);
    std::vector<uint32_t> open(o->open.begin(), o->open.end());
    for (uint32_t msg : open) {
        sim_request &q = *request(o, msg);
        if (q.outcome) continue;
        bool send = q.type == BUS_SEND;
        // A verdict given in time may wait in its sender's queue past the
        // deadline (so may an answer).
        if (!send && !q.told_in_time && !past(now, q.deadline, -1))
            q.told_in_time = sim_queue_holds_verdict(o->r, q.sender_fd, q.seq);
        // An answer given in time may wait in its sender's queue past the
        // deadline: the sender's own pace.
        if (send && q.handed_fd >= 0 && !q.answer_queued && !past(now, q.deadline, 0))
            q.answer_queued = sim_queue_holds_answer(o->r, q.sender_fd, q.seq);
        if (q.exempt) continue;
        sim_peer &s = o->peers[q.sender_fd];
        if (s.closed || s.hung_up || s.refused) {
            close_request(o, &q, -2); // its connection ended, or never joined
            continue;
        }
        if (!s.welcomed) continue;
        if (send && q.handed_fd < 0 && past(now, q.deadline, 0)) {
            int fd = sim_module_fd(o->r, q.to); // a send waits in its receiver's queue alone
            if (fd >= 0 && sim_queue_holds(o->r, fd, q.msg))
                fail(o, C_S1_TOLD, "send %u still in module %d's queue %d ms after its deadline",
                     q.msg, q.to, (int32_t)(now - q.deadline));
        }
        if (!s.reading || s.reading_since > q.written_step) continue;
        if (send && q.handed_fd >= 0) {
            const sim_peer &rc = o->peers[q.handed_fd];
            if (rc.closed && o->router_steps > rc.closed_rsteps + LEFT_STEPS)
                fail(o, C_S4, "send %u: module %d left, its sender not told", q.msg, q.to);
        }
        if (!past(now, q.deadline, BUS_VERDICT_GRACE_MS)) continue;
        if (send && q.handed_fd >= 0 && !q.answer_queued &&
            !sim_queue_holds_verdict(o->r, q.sender_fd, q.seq)) {
            fail(o, C_S3,
                 "send %u handed over, neither answered nor told LATE %d ms after its "
                 "deadline",
                 q.msg, (int32_t)(now - q.deadline));
            continue;
        }
        const sim_client_view *c = client_view(o, q.sender_fd);
        if (!send && c && !c->held && !c->unread && read_whole(o, q, s) &&
            !sim_queue_holds_verdict(o->r, q.sender_fd, q.seq))
            fail(o, C_TIMELY, "%s %u read and handled, no verdict %d ms after its deadline",
                 q.type == BUS_POST ? "post" : "broadcast", q.msg, (int32_t)(now - q.deadline));
    }
}

void check_awaited(sim_oracle *o) {
    size_t kept = 0;
    for (sim_awaited &a : o->awaited) {
        const sim_request *q = request(o, a.msg);
        const sim_peer &p = o->peers[a.fd];
        if (q->handed_fd >= 0 || p.closed || p.hung_up) continue;
        // Bounded: the router writes to a client that reads, however much
        // its queue holds, however small its socket.
        if (!p.reading || p.last_written > a.since) a.since = o->router_steps;
        if (o->router_steps - a.since > READER_STEPS) {
            fail(o, C_F1_READER,
                 "post %u in module %d's queue, nothing written to it for %llu "
                 "router steps, the module reading",
                 a.msg, p.id, (unsigned long long)READER_STEPS);
            continue;
        }
        o->awaited[kept++] = a;
    }
    o->awaited.resize(kept);
}

// A broadcast the router has read and not yet given its verdict costs a
// step the modules it goes to (room looked for at each, the held one tried
// again): work that grows with the bus, rightly.
uint64_t fan_out(sim_oracle *o) {
    uint64_t n = 0, modules = 0;
    if (!o->unread_broadcasts.empty())
        for (auto &kv : o->peers)
            modules += on_bus(kv.second);
    for (auto it = o->unread_broadcasts.begin(); it != o->unread_broadcasts.end();) {
        const sim_request *q = request(o, *it);
        bool ended = q->outcome && (q->verdict != -2 || o->peers[q->sender_fd].closed);
        if (ended && q->outcome_step < o->step) { // its last step's work counted too
            it = o->unread_broadcasts.erase(it);
            continue;
        }
        if (read_whole(o, *q, o->peers[q->sender_fd])) n += modules;
        ++it;
    }
    return n;
}

// F5: a large frame in part has room for all of it, or holds what one read
// brought at most (it waits for its room in line); a sender given that
// room that has not sent the rest in time, while others wait, is cut.
void check_large_frames(sim_oracle *o) {
    uint64_t now = o->net->now;
    bool line = false;
    std::set<int> in_line;
    for (const sim_client_view &c : o->view.clients)
        if (!c.dead && c.in_line) in_line.insert(c.fd);
    for (int fd : o->in_line)
        o->line_left += !in_line.count(fd);
    o->in_line.swap(in_line);
    line = !o->in_line.empty();
    if (!line)
        o->line_since = 0;
    else if (!o->line_since)
        o->line_since = now;
    for (const sim_client_view &c : o->view.clients) {
        bool in_part = !c.dead && c.first_frame > LARGE && c.unread < c.first_frame;
        bool room = in_part && c.input_cap >= c.first_frame;
        if (in_part && !room && c.unread > READ)
            fail(o, C_F5_ROOM, "connection %d holds %zu bytes of a %zu-byte frame in %zu of room",
                 c.fd, c.unread, c.first_frame, c.input_cap);
        if (!room) {
            o->room_since.erase(c.fd);
            continue;
        }
        // The frame is told apart from the next by where it starts in
        // what its sender wrote.
        auto conn = o->net->conns.find(c.fd);
        uint64_t read = o->peers[c.fd].bytes_in - conn->second.to_router.size();
        uint64_t start = read - c.unread;
        auto &held = o->room_since[c.fd];
        if (held.second == 0 || held.first != start) held = {start, now};
        uint64_t from = std::max(held.second, o->line_since);
        if (o->line_since && now - from > HOLD_MS + LOOK_MS)
            fail(o, C_F5_HOLDER,
                 "connection %d has had room for a %zu-byte frame for %llu ms, others waiting "
                 "in line, and holds %zu bytes of it",
                 c.fd, c.first_frame, (unsigned long long)(now - from), c.unread);
    }
}

void check_work(sim_oracle *o) {
    uint64_t calls = o->net->io_calls - o->io_calls;
    uint64_t things =
        o->net->dispatched - o->dispatched + o->tapped_frames + fan_out(o) + o->line_left;
    if (calls > WORK_PER_STEP + WORK_PER_THING * things)
        fail(o, C_F3, "%llu seam calls in a step that handed the router %llu things",
             (unsigned long long)calls, (unsigned long long)things);
    o->io_calls = o->net->io_calls;
    o->dispatched = o->net->dispatched;
    o->tapped_frames = 0;
    o->line_left = 0;
}

} // namespace

void oracle_init(sim_oracle *o, sim_net *net, router *r) {
    *o = sim_oracle{};
    const char *t = getenv("SIM_TRACE");
    traced = t ? (uint32_t)strtoul(t, nullptr, 10) : 0;
    o->net = net;
    o->r = r;
    net->tap = tap;
    net->tap_arg = o;
    o->io_calls = net->io_calls;
    o->dispatched = net->dispatched;
}

void oracle_connected(sim_oracle *o, int fd) {
    o->peers[fd] = sim_peer{};
}

void oracle_hello(sim_oracle *o, int fd, sim_conn_kind kind, int id, bool expired) {
    sim_peer &p = o->peers[fd];
    p.kind = kind;
    p.id = kind == K_MODULE ? id : -1;
    p.hello_expired = expired;
}

void oracle_wrote(sim_oracle *o, int fd, size_t taken) {
    o->peers[fd].bytes_in += taken;
}

void oracle_message(sim_oracle *o, int fd, const bus_frame &f, uint64_t end_offset) {
    sim_request q = {};
    q.msg = f.msg;
    q.type = f.type;
    q.sender_fd = fd;
    q.sender_id = o->peers[fd].id;
    q.to = f.to;
    q.seq = f.seq;
    q.deadline = (uint32_t)f.status;
    q.written_step = o->step;
    q.end_offset = end_offset;
    q.verdict = -1;
    q.handed_fd = -1;
    o->reqs[f.msg] = q;
    trace(o, f.msg, "type %u written by connection %d (module %d) to %d, seq %u, deadline %u",
          f.type, fd, q.sender_id, f.to, f.seq, q.deadline);
    o->open.insert(f.msg);
    if (f.type == BUS_BROADCAST) o->unread_broadcasts.push_back(f.msg);
    o->by_seq[{fd, f.seq}] = f.msg;
}

void oracle_answer(sim_oracle *o, int fd, uint32_t msg, bool big) {
    o->answers_written.emplace(answer_key(fd, msg), o->step);
    if (sim_request *q = request(o, msg))
        if (q->handed_fd == fd) q->big_answer |= big;
}

void oracle_hung_up(sim_oracle *o, int fd) {
    o->peers[fd].hung_up = true;
}

void oracle_reading(sim_oracle *o, int fd, bool reading) {
    sim_peer &p = o->peers[fd];
    if (reading && !p.reading) p.reading_since = o->step;
    p.reading = reading;
}

void oracle_router_stopped(sim_oracle *o) {
    for (auto &kv : o->reqs)
        kv.second.exempt = true;
    // What a router that did not run could not look at counts from now.
    for (auto &kv : o->room_since)
        kv.second.second = o->net->now;
    if (o->line_since) o->line_since = o->net->now;
}

void oracle_router_step(sim_oracle *o) {
    o->router_steps++;
}

void oracle_check(sim_oracle *o) {
    sim_inspect(o->r, &o->view);
    notice_closed(o);
    for (uint32_t msg : o->verdicts_to_check)
        check_delivered(o, msg);
    o->verdicts_to_check.clear();
    check_charges(o);
    check_timely(o);
    check_awaited(o);
    check_large_frames(o);
    check_work(o);
    o->step++;
}

void oracle_finish(sim_oracle *o) {
    oracle_check(o);
    // P1: what was delivered reached its receiver, or went with it.
    for (auto &kv : o->reqs) {
        const sim_request &q = kv.second;
        if (q.type != BUS_POST || q.verdict != BUS_DELIVERED || q.handed_fd >= 0) continue;
        for (auto &pk : o->peers)
            if (pk.second.id == q.to && on_bus(pk.second) &&
                pk.second.welcome_step < q.written_step)
                fail(o, C_P1, "post %u delivered, never reached module %d", q.msg, q.to);
    }
    // W1: a monitor not cut off has every item routed after it attached.
    for (auto &mk : o->peers) {
        const sim_peer &m = mk.second;
        if (m.kind != K_MONITOR || !m.welcomed || m.closed || m.hung_up || m.refused) continue;
        std::map<uint64_t, size_t> at;
        for (size_t i = 0; i < m.seen.size(); i++)
            at.emplace(m.seen[i], i);
        for (auto &it : o->routed)
            if (it.second > m.welcome_step && !at.count(it.first))
                fail(o, C_W1_COMPLETE, "monitor on connection %d never saw %s %u", mk.first,
                     it.first >> 63 ? "the answer to" : "message", (uint32_t)it.first);
        for (auto &pk : o->peers) {
            if (pk.second.kind != K_MODULE) continue;
            size_t last = 0;
            bool any = false;
            for (uint64_t item : pk.second.seen) {
                const sim_request *q = request(o, (uint32_t)item);
                auto pos = at.find(item);
                if (!q || q->type == BUS_BROADCAST || pos == at.end()) continue;
                if (any && pos->second < last)
                    fail(o, C_W1_ORDER,
                         "monitor on connection %d saw message %u out of the "
                         "order module %d got it",
                         mk.first, (uint32_t)item, pk.second.id);
                last = pos->second;
                any = true;
            }
        }
    }
}

// Sends in flight (docs/bus.md, S1 S3-S7): each send the router takes into
// its receiver's queue gets a record and a ticket of its own, which the
// receiver sees in place of the sender's seq and answers. The record says
// who sent it (the connection, not the id: a later holder of the id is
// someone else), and ends with exactly one outcome for the sender: the
// receiver's answer, or the router's verdict (expired, late, left).
//
// While a send is in flight its sender is charged room for its answer
// (ANSWER_ROOM), so that an answer is never held for room: the acknowledging
// module is never slowed by its requester.
#include "router_state.h"

#include <stdio.h>
#include <stdlib.h>

send_record *find_send(const router *r, uint32_t ticket) {
    return (send_record *)index_find(&r->tickets, (int)ticket);
}

// A ticket no send in flight has.
static uint32_t new_ticket(router *r) {
    do
        r->next_ticket++;
    while (r->next_ticket == 0 || find_send(r, r->next_ticket));
    return r->next_ticket;
}

static void link_send(send_record *s) {
    client *from = s->sender, *to = s->receiver;
    s->next_of_sender = from->sends_out;
    if (from->sends_out) from->sends_out->prev_of_sender = s;
    from->sends_out = s;
    s->next_of_receiver = to->sends_in;
    if (to->sends_in) to->sends_in->prev_of_receiver = s;
    to->sends_in = s;
    from->n_sends_out++;
}

static void unlink_send(send_record *s) {
    client *from = s->sender, *to = s->receiver;
    if (s->prev_of_sender)
        s->prev_of_sender->next_of_sender = s->next_of_sender;
    else
        from->sends_out = s->next_of_sender;
    if (s->next_of_sender) s->next_of_sender->prev_of_sender = s->prev_of_sender;
    if (s->prev_of_receiver)
        s->prev_of_receiver->next_of_receiver = s->next_of_receiver;
    else
        to->sends_in = s->next_of_receiver;
    if (s->next_of_receiver) s->next_of_receiver->prev_of_receiver = s->prev_of_receiver;
    from->n_sends_out--;
}

// Whether c may take another send now: it has fewer than SENDS_MAX in
// flight and can be charged room for the answer.
send_room sender_room(const client *c) {
    if (c->n_sends_out >= SENDS_MAX) return send_room_none_left;
    if (!may_hold(c, ANSWER_ROOM)) return send_room_no_memory;
    return send_room_ok;
}

// Records f, a send from c to to about to go into to's queue, and gives it
// its ticket in place of c's seq. null when out of memory.
send_record *start_send(client *c, client *to, bus_frame *f) {
    router *r = c->r;
    send_record *s = r->spare_sends;
    if (s)
        r->spare_sends = s->next_of_sender;
    else
        s = (send_record *)malloc(sizeof *s);
    if (!s) return nullptr;
    *s = {};
    s->sender = c;
    s->receiver = to;
    s->seq = f->seq;
    s->msg = f->msg;
    s->deadline = (uint32_t)f->status;
    s->taken = r->now32;
    s->by_ticket = {(int)new_ticket(r), s, nullptr};
    if (index_add(&r->tickets, &s->by_ticket) < 0 || deadline_add(r, s) < 0) {
        index_remove(&r->tickets, &s->by_ticket);
        free(s);
        return nullptr;
    }
    link_send(s);
    c->reserved += ANSWER_ROOM;
    account(c);
    f->seq = (uint32_t)s->by_ticket.id;
    return s;
}

// The record goes; its sender's room for the answer is given back.
static void forget_send(send_record *s) {
    router *r = s->sender->r;
    client *from = s->sender;
    deadline_remove(r, s);
    index_remove(&r->tickets, &s->by_ticket);
    unlink_send(s);
    from->reserved -= ANSWER_ROOM;
    account(from);
    s->next_of_sender = r->spare_sends;
    r->spare_sends = s;
    // A sender that waited for one of its sends to end, or for room for
    // another answer, tries again.
    if (from->held) mark_retry(from);
}

// Ends s with the router's verdict to its sender.
void end_send(send_record *s, int status, const char *text) {
    client *from = s->sender;
    bus_frame about = {};
    about.from = from->id;
    about.msg = s->msg;
    about.seq = s->seq;
    forget_send(s);
    if (!from->dead) reply(from, BUS_VERDICT, &about, status, text);
}

// s was handed over and not answered by its deadline (S3).
void send_late(send_record *s) {
    router *r = s->sender->r;
    char text[128];
    snprintf(text, sizeof text,
             "module %d gave no answer within %d ms; it may have been carried out", s->receiver->id,
             (int)(s->deadline - s->taken));
    zq_log(ZQ_LOG_INFO, "send %u of module %d to module %d: no answer by its deadline", s->msg,
           s->sender->id, s->receiver->id);
    (void)r;
    end_send(s, BUS_LATE, text);
}

// An answer from c, f->seq its ticket: passed to the connection that made
// the send, with that sender's own seq, if the send is still in flight and
// was c's to answer; else dropped.
void answer_send(client *c, bus_frame *f, const char *payload) {
    router *r = c->r;
    send_record *s = find_send(r, f->seq);
    if (!s || s->receiver != c) {
        zq_log(ZQ_LOG_DEBUG,
               "an answer from module %d to ticket %u matches no send in flight; "
               "dropped",
               c->id, f->seq);
        return;
    }
    // Read at or after the deadline, before its timer came round (the
    // router was busy or paused): the sender has stopped waiting, so the
    // send ends LATE now and the answer is dropped (S3).
    if (ms_until(r, s->deadline) <= 0) {
        zq_log(ZQ_LOG_DEBUG, "an answer from module %d to send %u came after its deadline; dropped",
               c->id, s->msg);
        send_late(s);
        return;
    }
    if (f->len > BUS_MAX_REPLY) {
        zq_log(ZQ_LOG_INFO, "module %d answered send %u with %u bytes; not passed on", c->id,
               s->msg, f->len);
        end_send(s, BUS_TOO_LARGE, "the reply was over 16384 bytes");
        return;
    }
    copy_to_monitors(r, f, payload); // as the receiver answered it: with the ticket
    client *from = s->sender;
    f->to = from->id;
    f->seq = s->seq;
    forget_send(s);
    queue(from, f, payload); // within the room the send reserved
}

// c leaves: its own sends in flight are forgotten (their answers will find
// no record), and each send it was to answer ends for its sender (S4):
// handed over, it may have been carried out; not yet, it was not.
void end_sends_of(client *c) {
    while (c->sends_out)
        forget_send(c->sends_out);
    if (!c->sends_in) return;
    boundary(c); // which were handed over
    char left[128], not_yet[128];
    snprintf(left, sizeof left,
             "module %d left the bus before answering; it may have been "
             "carried out",
             c->id);
    snprintf(not_yet, sizeof not_yet, "module %d left the bus before it was handed over", c->id);
    while (send_record *s = c->sends_in) {
        if (s->handed_over)
            end_send(s, BUS_LEFT, left);
        else
            end_send(s, BUS_NO_MODULE, not_yet);
    }
}

void free_spare_sends(router *r) {
    while (send_record *s = r->spare_sends) {
        r->spare_sends = s->next_of_sender;
        free(s);
    }
}

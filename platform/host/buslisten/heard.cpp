/*
 * heard() turns a message caught by a module's filter into a json_message stamped with the
 * wall-clock time. It also pairs sends with their acknowledgements through waiting_sends on the
 * monotonic clock, so a step in the wall clock cannot distort a wait. heard_line() then zeroes any
 * secret in the payload and formats the line into a buffer it allocates.
 */
#include "heard.h"

#include "bus_host.h"
#include "secrets.h"
#include "waiting_sends.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

static int64_t micros(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

json_message heard(ZQ_RPC_FLAG_E flag, rpc_addr_t from, rpc_addr_t to, const rpc_msg_t *msg,
                   const void *data, int len, bool remember_send) {
    static const char *kinds[] = {"send", "post", "broadcast", "ack"};
    // A flag outside the four known kinds is labelled "unknown". wait_us starts at -1 and changes
    // only for an acknowledgement.
    json_message m = {(unsigned)flag < 4 ? kinds[flag] : "unknown",
                      from,
                      to,
                      msg->id,
                      msg->mask,
                      (const unsigned char *)data,
                      len,
                      false,
                      micros(CLOCK_REALTIME),
                      msg->seq,
                      -1};
    // The acknowledgement's sender is the send's receiver, which is why from goes first, as the
    // receiver.
    if ((int)flag == ZQBUS_FLAG_ACK)
        m.wait_us = send_acknowledged(from, to, msg->seq, micros(CLOCK_MONOTONIC));
    else if (flag == ZQ_RPC_FLAG_SEND && remember_send)
        send_shown(from, to, msg->seq, micros(CLOCK_MONOTONIC));
    return m;
}

char *heard_line(json_message *m, void *data, bool show_secret, int *n) {
    int start, end;
    m->redacted = !show_secret && payload_secret(m->msg, m->len, &start, &end);
    if (m->redacted) memset((char *)data + start, 0, (size_t)(end - start));
    // Each payload byte takes two hex digits, so a 100-byte payload gets a 712-byte buffer.
    size_t size = 512 + 2 * (size_t)m->len;
    char *line = (char *)malloc(size);
    *n = line ? json_line(line, size, m) : -1;
    if (*n > 0) return line;
    free(line);
    return nullptr;
}

// The floor's roles, on the relay (scale_relay.cpp): frames as large as
// this bus's (a 32-byte header holding the payload's length, then the
// payload; an answer is a header alone, as an acknowledgement is), written
// and read on plain Unix sockets. The producer gathers whole frames into
// writes of up to 64 KiB, as this bus's library gathers a window of posts;
// the consumer reads 64 KiB at a time and counts each whole frame. A round
// trip is a request through the relay and its answer back through it: four
// hops, as a send and its acknowledgement through the router. The relay
// pairs connections only: it has no fan-out and no idle connections.
#include "scale_roles.h"

#include <algorithm>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

enum { HEADER = 32, CHUNK = 64 * 1024 };

int connect_relay(const char *path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    if (fd < 0 || connect(fd, (sockaddr *)&a, sizeof a) < 0) role_failed("relay", strerror(errno));
    return fd;
}

void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) role_failed("relay", "a write failed");
        p += w;
        n -= (size_t)w;
    }
}

// Reads what is there, up to CHUNK; ends the role when the relay has gone.
size_t read_some(int fd, char *buf) {
    for (;;) {
        ssize_t n = read(fd, buf, CHUNK);
        if (n > 0) return (size_t)n;
        if (n < 0 && errno == EINTR) continue;
        role_failed("relay", "the relay closed the connection");
    }
}

void put_header(char *at, uint32_t len) {
    memset(at, 0, HEADER);
    memcpy(at + 4, &len, sizeof len); // where this bus's header has it
}

// Finds whole frames in a stream read in pieces of any size.
struct frame_reader {
    char head[HEADER];
    size_t have = 0; // header bytes so far
    uint32_t len = 0;
    size_t left = 0; // payload bytes still to come, once the header is whole
};

// Calls done(len) for each frame that ends within p[0..n).
template <class F> void feed(frame_reader *r, const char *p, size_t n, F done) {
    while (n > 0) {
        size_t take;
        if (r->have < HEADER) {
            take = std::min(n, HEADER - r->have);
            memcpy(r->head + r->have, p, take);
            r->have += take;
            if (r->have == HEADER) {
                memcpy(&r->len, r->head + 4, sizeof r->len);
                r->left = r->len;
            }
        } else {
            take = std::min(n, r->left);
            r->left -= take;
        }
        p += take;
        n -= take;
        if (r->have == HEADER && r->left == 0) {
            done(r->len);
            r->have = 0;
        }
    }
}

void consume(const role_args &a) {
    int fd = connect_relay(a.address);
    a.b->slot[a.slot].ready = 1;
    static char buf[CHUNK];
    frame_reader r;
    for (;;)
        feed(&r, buf, read_some(fd, buf), [&](uint32_t len) { count_message(a, len); });
}

void produce(const role_args &a) {
    int fd = connect_relay(a.address);
    std::vector<char> payload = bench_payload(a.size);
    size_t frame = HEADER + (size_t)a.size;
    std::vector<char> out;
    out.reserve(std::max<size_t>(CHUNK, frame));
    long left = a.count;
    run_attempts(a, false, [&] {
        size_t at = out.size();
        out.resize(at + frame);
        put_header(&out[at], (uint32_t)a.size);
        memcpy(&out[at + HEADER], payload.data(), payload.size());
        if (--left == 0 || out.size() + frame > CHUNK) {
            write_all(fd, out.data(), out.size());
            out.clear();
        }
        return 0;
    });
}

// Each read's requests are answered together, in one write.
void respond(const role_args &a) {
    int fd = connect_relay(a.address);
    a.b->slot[a.slot].ready = 1;
    static char buf[CHUNK];
    std::vector<char> answers;
    frame_reader r;
    for (;;) {
        answers.clear();
        feed(&r, buf, read_some(fd, buf), [&](uint32_t) {
            answers.resize(answers.size() + HEADER);
            put_header(&answers[answers.size() - HEADER], 0);
        });
        if (!answers.empty()) write_all(fd, answers.data(), answers.size());
    }
}

void request(const role_args &a) {
    int fd = connect_relay(a.address);
    std::vector<char> frame(HEADER + (size_t)a.size);
    put_header(frame.data(), (uint32_t)a.size);
    std::vector<char> payload = bench_payload(a.size);
    memcpy(&frame[HEADER], payload.data(), payload.size());
    static char buf[CHUNK];
    frame_reader r;
    run_attempts(a, true, [&] {
        write_all(fd, frame.data(), frame.size());
        bool answered = false;
        while (!answered)
            feed(&r, buf, read_some(fd, buf), [&](uint32_t) { answered = true; });
        return 0;
    });
}

} // namespace

const bus_roles floor_roles = {"relay floor", consume, produce, respond, request, nullptr, true};

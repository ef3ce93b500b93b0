// The router's reading of a client's frames. Each input is what one client
// writes on its connection, handed over in a few chunks through a socketpair
// the router adopts. Whatever the bytes, the sanitizers must stay quiet, the
// router must not buffer more than the client has sent (a frame announced
// large and sent slowly), and, once the client hangs up, the router must let
// go of the connection: a client still counted after that is a leak.
#include "bus_frame.h"
#include "event_loop.h"
#include "ids.h"
#include "log.h"
#include "router.h"

#include <algorithm>
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum {
    TURNS_PER_CHUNK = 8,  // loop turns after each chunk: the router handles one event a turn
    TURNS_TO_LET_GO = 64, // after the hang-up; one or two are enough
    MAX_STALLS = 10000,   // turns with a full socket before the router counts as stuck
};

std::string dir;

void remove_dir() {
    unlink((dir + "/bus.sock").c_str());
    rmdir(dir.c_str());
}

[[noreturn]] void finding(const char *what) {
    fprintf(stderr, "fuzz_router_frames: %s\n", what);
    abort();
}

// The largest frame over 64 KiB whose header is within the first written
// bytes of data, header included; 0 when there is none.
size_t largest_announced(const uint8_t *data, size_t written) {
    size_t largest = 0;
    for (size_t at = 0; at + sizeof(bus_frame) <= written;) {
        bus_frame f;
        memcpy(&f, data + at, sizeof f);
        if (f.len > BUS_MAX_PAYLOAD) break; // the router cuts the client off here
        size_t whole = sizeof f + f.len;
        if (whole > 64 * 1024) largest = std::max(largest, whole);
        at += whole;
    }
    return largest;
}

// What the router may have allocated to read a client's frames, for the
// bytes it was sent: what arrived, with room to double; beyond that only
// the room a frame over 64 KiB is read into whole, which its header
// announces and its sender is charged for.
bool buffers_within(const uint8_t *data, size_t written) {
    size_t allowed = std::max(4 * written, largest_announced(data, written)) + 4096;
    return router_input_capacity() <= allowed;
}

// Reads and drops what the router wrote back, so its queue never fills.
void discard_replies(int fd) {
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

void turn(int fd, int turns) {
    for (int i = 0; i < turns; i++) {
        evl_turn(0);
        discard_replies(fd);
    }
}

// false once the router has closed the connection (a protocol error): the
// rest of the input has nowhere to go.
bool write_chunk(int fd, const uint8_t *p, size_t n) {
    int stalls = 0;
    while (n) {
        ssize_t w = send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (++stalls > MAX_STALLS) finding("the router stopped reading a client");
            turn(fd, 1);
        } else {
            return false;
        }
    }
    return true;
}

// Where the input is cut into chunks: taken from its bytes, so that a given
// input always travels the same way and the seeds stay plain frames.
void cut_points(const uint8_t *data, size_t size, size_t cuts[3]) {
    uint32_t h = 2166136261u; // FNV-1a
    for (size_t i = 0; i < size; i++)
        h = (h ^ data[i]) * 16777619u;
    for (int i = 0; i < 3; i++)
        cuts[i] = (h >> (10 * i)) % (size + 1);
    std::sort(cuts, cuts + 3);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zq_log_silence();
    signal(SIGPIPE, SIG_IGN); // as busrouter
    char tmpl[] = "/tmp/fuzz_router.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("fuzz_router_frames: mkdtemp");
        exit(1);
    }
    dir = tmpl;
    atexit(remove_dir);
    if (router_start((dir + "/bus.sock").c_str(), MOD_ROUT) < 0) {
        fprintf(stderr, "fuzz_router_frames: the router did not start\n");
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (router_clients() != 0) finding("a client of an earlier input is still counted");
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0) {
        perror("fuzz_router_frames: socketpair");
        abort();
    }
    if (router_adopt(sv[0]) < 0) finding("the router did not take a new connection");
    if (router_clients() != 1) finding("the adopted connection is not counted");

    size_t cuts[3];
    cut_points(data, size, cuts);
    size_t from = 0;
    for (size_t to : {cuts[0], cuts[1], cuts[2], size}) {
        if (to > from && !write_chunk(sv[1], data + from, to - from)) break;
        from = std::max(from, to);
        turn(sv[1], TURNS_PER_CHUNK);
        if (!buffers_within(data, from)) finding("the router buffers more than the client sent");
    }
    close(sv[1]);

    for (int i = 0; i < TURNS_TO_LET_GO && router_clients() > 0; i++)
        evl_turn(0);
    if (router_clients() != 0) finding("the router kept a client that hung up");
    return 0;
}

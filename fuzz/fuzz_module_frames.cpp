// The module library's reading of what the router sends. Each input is the
// byte stream a router writes to a module after its hello (welcome, verdicts,
// acknowledgements, messages, refusals...). A fake router on a private socket
// takes the module's connection, writes the input and stops writing; the
// module must read it, hand over the messages, notice the end and close its
// connection, with the sanitizers quiet.
//
// The module's end of the connection has the smallest send buffer the
// system allows, and the fake router reads what the module writes only
// between turns of the event loop: a module that acknowledges many sends in
// one turn finds no room and its write fails. Everything it writes must be
// a frame a module writes (its post, acknowledgements of the input's
// sends), and a write that failed must end the connection: nothing may
// follow a frame cut short.
#include "bus_frame.h"
#include "bus_host.h"
#include "ids.h"
#include "log.h"
#include "zq_module.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

enum {
    MODULE_ID = 70,
    // Reading everything and noticing the end takes a turn for each message
    // (the module's rx_depth of 0 is taken as 1) and a few more.
    MAX_TURNS = 1024,
};

// ZQBUS_TIMEOUT_MS: a write that finds no room gives up soon.
const char *const WAIT_MS = "10";

std::string dir, path;
int listener = -1;

void remove_dir() {
    unlink(path.c_str());
    rmdir(dir.c_str());
}

[[noreturn]] void finding(const char *what) {
    fprintf(stderr, "fuzz_module_frames: %s\n", what);
    abort();
}

[[noreturn]] void broken(const char *what) {
    perror(what);
    abort();
}

// The library writes with MSG_NOSIGNAL; a SIGPIPE would mean a write that
// does not, which would end a real program.
void on_sigpipe(int) {
    static const char line[] = "fuzz_module_frames: SIGPIPE from a write to the bus\n";
    (void)!write(2, line, sizeof line - 1);
    abort();
}

int lowest_free_fd() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) broken("fuzz_module_frames: /dev/null");
    close(fd);
    return fd;
}

class fuzz_module : public zq_module {
  public:
    fuzz_module() : zq_module(MOD_ROUT, 0, 0, 0, 0) {}

    int filter(void *, void *, int, ZQ_RPC_FLAG_E flag, rpc_addr_t, rpc_addr_t, rpc_msg_t *msg,
               void *data, int len) override {
        if (flag != ZQ_RPC_FLAG_SEND && flag != ZQ_RPC_FLAG_POST && flag != ZQ_RPC_FLAG_BROADCAST)
            finding("filter() got a message of no known kind");
        if (!msg || msg->len != len || len < 0 || len > BUS_MAX_PAYLOAD || (len && !data))
            finding("filter() got a payload that does not match its header");
        // Every byte handed over must be the module's to read.
        unsigned sum = 0;
        for (int i = 0; i < len; i++)
            sum += ((const unsigned char *)data)[i];
        checksum += sum;
        return 0;
    }

    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) != 0) return;
        char data[2] = {0x0a, 0x0b};
        post_msg(81, 1, 1, data, 2);
    }

    unsigned checksum = 0;
};

// The sends among the whole frames of the input, up to the first malformed
// one: what the module may acknowledge.
std::vector<bus_frame> sends_in(const uint8_t *data, size_t size) {
    std::vector<bus_frame> sends;
    for (size_t at = 0; size - at >= sizeof(bus_frame);) {
        bus_frame f;
        memcpy(&f, data + at, sizeof f);
        if (f.len > BUS_MAX_PAYLOAD || f.len > size - at - sizeof f) break;
        if (f.type == BUS_SEND) sends.push_back(f);
        at += sizeof f + f.len;
    }
    return sends;
}

// What the module has written after its hello, checked up to `checked`.
struct module_output {
    std::string bytes;
    size_t checked = 0;
    int posts = 0;
};

bool answers_a_send(const bus_frame &ack, const std::vector<bus_frame> &sends) {
    for (const bus_frame &s : sends)
        if (ack.seq == s.seq && ack.msg == s.msg && ack.to == s.from) return true;
    return false;
}

// Each frame must be one the module writes: an acknowledgement (filter()
// returns 0) of a send of the input, or its one post of 0a0b to module 81.
void check_frames(module_output *o, const std::vector<bus_frame> &sends) {
    while (o->bytes.size() - o->checked >= sizeof(bus_frame)) {
        bus_frame f;
        memcpy(&f, &o->bytes[o->checked], sizeof f);
        if (f.type == BUS_ACK && (f.len != 0 || f.status != 0 || !answers_a_send(f, sends)))
            finding("the module wrote an acknowledgement of no send");
        if (f.type == BUS_POST && (f.len != 2 || f.to != 81 || f.msg != 1))
            finding("the module wrote a post it did not make");
        if (f.type != BUS_ACK && f.type != BUS_POST)
            finding("the module wrote a frame no module writes");
        if (o->bytes.size() - o->checked - sizeof f < f.len) return; // the rest is yet to come
        const char *payload = &o->bytes[o->checked + sizeof f];
        if (f.type == BUS_POST && (memcmp(payload, "\x0a\x0b", 2) != 0 || ++o->posts > 1))
            finding("the module wrote a post it did not make");
        o->checked += sizeof f + f.len;
    }
}

// Takes what the module has written so far; true at the end of its stream.
bool read_output(int fd, module_output *o) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        o->bytes.append(buf, (size_t)n);
    return n == 0;
}

// The module's hello: 32 bytes, a join as MODULE_ID.
void read_hello(int fd) {
    bus_frame hello;
    ssize_t n = recv(fd, &hello, sizeof hello, MSG_WAITALL);
    if (n != (ssize_t)sizeof hello) broken("fuzz_module_frames: reading the hello");
    if (hello.type != BUS_HELLO || hello.from != MODULE_ID || hello.len != 0)
        finding("the module's first frame is not its hello");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zq_log_silence();
    signal(SIGPIPE, on_sigpipe);
    char tmpl[] = "/tmp/fuzz_module.XXXXXX";
    if (!mkdtemp(tmpl)) broken("fuzz_module_frames: mkdtemp");
    dir = tmpl;
    path = dir + "/bus.sock";
    atexit(remove_dir);

    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, (sockaddr *)&addr, sizeof addr) < 0 ||
        listen(listener, 4) < 0)
        broken("fuzz_module_frames: the fake router's socket");
    setenv("ZQBUS_SOCKET", path.c_str(), 1);
    setenv("ZQBUS_TIMEOUT_MS", WAIT_MS, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The module's connection will take the lowest free descriptor.
    int module_fd = lowest_free_fd();
    auto *m = new fuzz_module;
    if (m->create(MODULE_ID, nullptr) != 0) finding("create() failed with a router listening");
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) broken("fuzz_module_frames: accept");
    read_hello(fd);
    int smallest = 1; // the system makes it its least
    struct stat conn;
    if (fstat(module_fd, &conn) < 0) broken("fuzz_module_frames: the module's connection");
    if (setsockopt(module_fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest) < 0)
        broken("fuzz_module_frames: the module's send buffer");

    // What does not fit in the socket's buffer at once is left out: inputs
    // are far smaller.
    for (size_t off = 0; off < size;) {
        ssize_t n = send(fd, data + off, size - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        off += (size_t)n;
    }
    shutdown(fd, SHUT_WR);

    std::vector<bus_frame> sends = sends_in(data, size);
    module_output out;
    int turns = 0;
    while (turns < MAX_TURNS && zq_event_turn(0) >= 0) {
        turns++;
        read_output(fd, &out);
        check_frames(&out, sends);
    }
    if (turns == MAX_TURNS) finding("the module did not notice the end of the router's stream");
    // Closed: its number is free, or given to another descriptor since.
    struct stat now;
    if (fstat(module_fd, &now) == 0 && now.st_ino == conn.st_ino && now.st_dev == conn.st_dev)
        finding("the module's connection is still open after the router's stream ended");
    if (!read_output(fd, &out)) finding("the module closed its connection, yet its stream goes on");
    check_frames(&out, sends);
    close(fd);
    delete m;

    // What the loop still owed the module (its hooks) runs and lets go of it.
    for (turns = 0; turns < MAX_TURNS && zq_event_turn(0) >= 0;)
        turns++;
    if (turns == MAX_TURNS) finding("the event loop kept work of a deleted module");
    return 0;
}

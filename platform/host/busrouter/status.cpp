// busrouter --status and --wait-for: a connection that asks the router who
// is on the bus instead of joining it, reads the answer and is closed.
#include "status.h"

#include "bus_frame.h"
#include "bus_socket.h"
#include "rpc_names.h"
#include "tick.h"

#include <errno.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

// ANSWER_MS bounds connecting, writing the question and reading the whole answer, each on its own;
// POLL_MS is the pause between the questions of --wait-for, cut short to what is left of its
// timeout.
enum {
    ANSWER_MS = 3000, // the router answers at once: this is for one that is stopped
    POLL_MS = 50,     // --wait-for asks this often
};

// One client of the last answer: monitor is 1 when its frame carried BUS_F_MONITOR, and id is then
// -1 whatever the frame's from says.
struct entry {
    int id; // the module's; -1 for a monitor
    int monitor;
    bus_client_status st;
};

// The last answer.
static entry *entries;
// ask() sets n_entries back to 0 at each question, but the buffer and its capacity stay, so the
// repeated questions of --wait-for reuse them.
static int n_entries, entries_cap;
// Taken from the status field of the empty frame that ends the answer.
static int left_out; // clients the answer had no room for
// Sized as sun_path; ask() fills it, and it stays for the messages that name the router, including
// the last line of status_wait_for().
static char path[sizeof(((sockaddr_un *)0)->sun_path)];

// Grows by doubling from 64 entries (64, 128, 256, ...); when realloc fails the old buffer and
// count are kept and -1 is returned. The caller has checked that the frame is exactly sizeof st
// bytes long.
static int add_entry(const bus_frame *f, const char *payload) {
    if (n_entries == entries_cap) {
        int cap = entries_cap ? 2 * entries_cap : 64;
        auto *e = (entry *)realloc(entries, (size_t)cap * sizeof(entry));
        if (!e) return -1;
        entries = e;
        entries_cap = cap;
    }
    entry *e = &entries[n_entries++];
    e->monitor = (f->flags & BUS_F_MONITOR) != 0;
    e->id = e->monitor ? -1 : f->from;
    memcpy(&e->st, payload, sizeof e->st);
    return 0;
}

// Why the router at path cannot be reached, as a module says it.
static void say_no_router(int e, char *err, size_t size) {
    // e is the errno that bus_connect() left: EACCES and EAGAIN get their own wording, and any
    // other is given by strerror().
    if (e == EACCES)
        snprintf(err, size,
                 "the bus at %s belongs to another user; set ZQBUS_SOCKET to your own router's "
                 "socket",
                 path);
    else if (e == EAGAIN)
        snprintf(err, size,
                 "the bus router at %s took no new connection within %d ms (stopped or "
                 "overloaded)",
                 path, ANSWER_MS);
    else
        snprintf(err, size,
                 "no bus router at %s: %s; start busrouter, or set ZQBUS_SOCKET to a running "
                 "router's socket",
                 path, strerror(e));
}

// A refusal is kept apart from a plain failure so that ask() reports the router's reason rather
// than its own write error.
enum answer_result { answer_read, answer_refused, answer_failed };

// Reads the answer's frames up to the one that ends it; the reason in err
// when it is not read.
static answer_result read_answer(int fd, char *err, size_t size) {
    // One deadline covers every wait of the answer: left is passed to each bus_wait_fd() and
    // shrinks across them.
    bus_reader r = {};
    struct timeval left = bus_time_left(ANSWER_MS);
    answer_result result = answer_failed;
    for (;;) {
        bus_frame f;
        const char *payload;
        // A positive result is a whole frame; 0 means more bytes are needed, which sends the loop
        // on to wait and fill; anything else, or a frame of another type or length, ends in the
        // "cannot read" message.
        int got = bus_reader_next(&r, &f, &payload);
        if (got > 0 && f.type == BUS_STATUS && f.len == 0) {
            left_out = f.status;
            result = answer_read;
            break;
        }
        if (got > 0 && f.type == BUS_STATUS && f.len == sizeof(bus_client_status)) {
            if (add_entry(&f, payload) == 0) continue;
            snprintf(err, size, "out of memory for the answer of the bus router at %s", path);
            break;
        }
        if (got > 0 && f.type == BUS_REFUSE) { // the router says why (docs/bus.md, Q1)
            // The reason is cut to 200 bytes and printed with %.*s, since the payload is not ended
            // by a zero.
            int len = f.len < 200 ? (int)f.len : 200;
            snprintf(err, size, "the bus router at %s refused to answer: %.*s", path, len, payload);
            result = answer_refused;
            break;
        }
        if (got != 0) {
            snprintf(err, size, "the bus router at %s gave an answer this busrouter cannot read",
                     path);
            break;
        }
        // 0 means the shared deadline is spent.
        int ready = bus_wait_fd(fd, 0, &left);
        if (ready == 0) {
            snprintf(err, size, "the bus router at %s did not answer within %d ms", path,
                     ANSWER_MS);
            break;
        }
        // Only a successful fill goes round again; a failed wait (ready < 0) or fill is reported
        // from errno, and ECONNRESET gets its own wording only when the descriptor was ready.
        if (ready > 0 && bus_reader_fill(&r, fd) >= 0) continue;
        if (ready > 0 && errno == ECONNRESET)
            snprintf(err, size, "the bus router at %s closed the connection without answering",
                     path);
        else
            snprintf(err, size, "cannot read the answer of the bus router at %s: %s", path,
                     strerror(errno));
        break;
    }
    // Freed on every way out of the loop; the entries already gathered stay.
    bus_reader_free(&r);
    return result;
}

// Asks the router about module `about`, or about every client (0). 0 with
// the answer in entries, or -1 with the reason in err.
static int ask(int about, char *err, size_t size) {
    // Reset first, so that a failed question leaves no entries of an earlier answer behind.
    n_entries = 0;
    left_out = 0;
    if (bus_socket_path(path, sizeof path, 0, err, size) < 0) return -1;
    int fd = bus_connect(path, ANSWER_MS);
    if (fd < 0) {
        say_no_router(errno, err, size);
        return -1;
    }
    bus_frame q = {};
    q.type = BUS_STATUS;
    // from -1 asks as no module; to is the module asked about, or 0 for every client.
    q.from = -1;
    q.to = about;
    struct timeval left = bus_time_left(ANSWER_MS);
    // A router that refuses says why and closes at once, maybe before the
    // question is all written: its reason is read all the same.
    int wrote = bus_write_frame(fd, &q, sizeof q, nullptr, 0, &left);
    // Saved because read_answer() changes errno.
    int write_errno = errno;
    answer_result got = read_answer(fd, err, size);
    close(fd);
    // A write failure is reported only when the router did not refuse, and it makes the result -1
    // even when an answer was read.
    if (wrote < 0 && got != answer_refused)
        snprintf(err, size, "cannot ask the bus router at %s: %s", path, strerror(write_errno));
    return got == answer_read && wrote >= 0 ? 0 : -1;
}

// Modules by id, then monitors by process.
static int by_id(const void *a, const void *b) {
    // Monitors (monitor 1) sort after modules (0); the (a > b) - (a < b) form gives -1, 0 or 1
    // without the overflow a subtraction could have.
    const entry *x = (const entry *)a, *y = (const entry *)b;
    if (x->monitor != y->monitor) return x->monitor - y->monitor;
    if (x->monitor) return (x->st.pid > y->st.pid) - (x->st.pid < y->st.pid);
    return (x->id > y->id) - (x->id < y->id);
}

// A user's name, or its number when it has none.
static const char *user_name(uint32_t uid) {
    // Static: the text lasts until the next call; 12 bytes hold "4294967295" and its zero.
    static char number[12];
    const passwd *pw = getpwuid((uid_t)uid);
    if (pw && pw->pw_name) return pw->pw_name;
    snprintf(number, sizeof number, "%u", (unsigned)uid);
    return number;
}

// s as the contents of a JSON string.
static void print_json_text(const char *s) {
    for (; *s; s++) {
        unsigned char ch = (unsigned char)*s;
        if (ch == '"' || ch == '\\')
            printf("\\%c", ch);
        else if (ch < 0x20)
            printf("\\u%04x", ch);
        else
            putchar(ch);
    }
}

static void print_json(const entry *e) {
    if (e->monitor) {
        printf("{\"kind\":\"monitor\"");
    } else {
        printf("{\"kind\":\"module\",\"id\":%d,\"name\":\"", e->id);
        print_json_text(rpc_mod_name(e->id));
        printf("\"");
    }
    printf(",\"pid\":%d,\"uid\":%u,\"user\":\"", (int)e->st.pid, (unsigned)e->st.uid);
    print_json_text(user_name(e->st.uid));
    printf("\",\"in\":%llu,\"out\":%llu,\"queued\":%llu,\"behind_ms\":",
           (unsigned long long)e->st.sent, (unsigned long long)e->st.received,
           (unsigned long long)e->st.queued);
    // A negative behind_ms means the client reads: null in JSON, "-" in text.
    if (e->st.behind_ms < 0)
        printf("null}\n");
    else
        printf("%d}\n", (int)e->st.behind_ms);
}

static void print_text(const entry *e) {
    char id[12], behind[24];
    snprintf(id, sizeof id, e->monitor ? "-" : "%d", e->id);
    if (e->st.behind_ms < 0)
        snprintf(behind, sizeof behind, "-");
    else
        snprintf(behind, sizeof behind, "%d.%d s", (int)e->st.behind_ms / 1000,
                 (int)e->st.behind_ms % 1000 / 100);
    printf("%-6s %-10s %7d %-10s %9llu %9llu %9llu  %s\n", id,
           e->monitor ? "monitor" : rpc_mod_name(e->id), (int)e->st.pid, user_name(e->st.uid),
           (unsigned long long)e->st.sent, (unsigned long long)e->st.received,
           (unsigned long long)e->st.queued, behind);
}

int status_print(int json) {
    char err[320];
    if (ask(0, err, sizeof err) < 0) {
        fprintf(stderr, "busrouter: %s\n", err);
        return 2;
    }
    // qsort is not called on an empty table, whose buffer may still be null.
    if (n_entries) qsort(entries, (size_t)n_entries, sizeof *entries, by_id);
    int monitors = 0;
    if (!json)
        printf("%-6s %-10s %7s %-10s %9s %9s %9s  %s\n", "ID", "NAME", "PID", "USER", "IN", "OUT",
               "QUEUED", "BEHIND");
    for (int i = 0; i < n_entries; i++) {
        monitors += entries[i].monitor;
        if (json)
            print_json(&entries[i]);
        else
            print_text(&entries[i]);
    }
    int modules = n_entries - monitors;
    // The count of clients left out comes after the entries, as its own object.
    if (json && left_out) printf("{\"kind\":\"left_out\",\"count\":%d}\n", left_out);
    if (!json)
        printf("%d module%s, %d monitor%s\n", modules, modules == 1 ? "" : "s", monitors,
               monitors == 1 ? "" : "s");
    if (!json && left_out) printf("and %d more the answer had no room for\n", left_out);
    fflush(stdout);
    return 0;
}

int status_wait_for(int id, int timeout_ms) {
    // The timeout runs from here, so the time spent asking counts toward it.
    uint64_t start = get_tick_count(1);
    for (;;) {
        char err[320];
        // Any failure to ask ends the wait at once with 2; the router is not tried again.
        if (ask(id, err, sizeof err) < 0) {
            fprintf(stderr, "busrouter: %s\n", err);
            return 2;
        }
        // The router was asked about id alone, but monitors are skipped all the same, since their
        // id is -1.
        for (int i = 0; i < n_entries; i++)
            if (!entries[i].monitor && entries[i].id == id) return 0;
        uint64_t spent = get_tick_count(1) - start;
        if (spent >= (uint64_t)timeout_ms) break;
        uint64_t rest = (uint64_t)timeout_ms - spent;
        // With a 120 ms timeout and 100 ms spent, rest is 20, under POLL_MS, so the pause is 20
        // ms.
        struct timeval pause = bus_time_left(rest < POLL_MS ? (int)rest : POLL_MS);
        bus_sleep(&pause);
    }
    char number[12], named[48] = "";
    snprintf(number, sizeof number, "%d", id);
    // The name is added only when rpc_mod_name() gives something other than the number itself.
    if (strcmp(rpc_mod_name(id), number) != 0)
        snprintf(named, sizeof named, " (%s)", rpc_mod_name(id));
    fprintf(stderr, "busrouter: module %d%s did not join the bus at %s within %g s\n", id, named,
            path, timeout_ms / 1000.0);
    return 2;
}

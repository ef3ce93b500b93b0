// Sends and their answers.
//   replies answer ID COUNT [probe]
//       joins as ID, says "ready" and answers COUNT sends, by message id:
//         1  acknowledges: filter() returns 0
//         2  refuses: filter() returns -5
//         3  later, from on_tick() (every 20 ms): status 0, "tick:" + payload
//         4  later, from a thread of its own: status 7, "thread:" + payload
//         5  in filter() with zq_bus_reply(): ZQBUS_REPLY_MAX bytes of the
//            pattern, then returns -9, which is not looked at
//         6  in filter() with zq_bus_reply(): 100 bytes of the pattern
//         7  never: filter() returns ZQ_FILTER_NO_ACK and nothing replies
//         8  from a thread of its own 600 ms later, status 0; says
//            late_reply, its zq_bus_reply()'s result
//       then says replies_failed (its zq_bus_reply() calls that did not
//       return 0) and leaves. With probe, it also tries the first message
//       3's answer: over_reply (ZQBUS_REPLY_MAX + 1 bytes) and
//       negative_reply (length -1) before it, reply itself, then
//       second_reply (the same again) and unknown_reply (a seq it never got).
//   replies ask ID TO
//       sends to TO and says what came back: ack0, ack0_len (message 1);
//       tick_reply, tick_reply_data (3); thread_reply, thread_reply_data
//       (4); max_reply, max_reply_len, max_reply_ok (5, room for all of it);
//       cut_reply, cut_len, cut_ok (6 with room for 10 bytes); null_ack (6
//       without ack and ack_len); then send_msg_async() of 3, 4 and 6:
//       async_M_status and async_M_data (or async_6_len and async_6_ok)
//       from each callback; ack_data_outside (zq_bus_ack_data() outside a
//       callback) and settle.
//   replies refused ID TO
//       message 2 with send_msg() (refused) and send_msg_async()
//       (async_2_status).
//   replies ask-one ID TO MSG
//       one send of message MSG with payload "p3": reply, reply_data.
//   replies ask-late ID TO
//       from a thread of its own, while the loop's thread waits in turns of
//       3 s, message 7 with a wait of 300 ms: late (its result) and late_ms
//       (how long the call took).
#include "bus_host.h"
#include "common.h"
#include "zq_event.h"
#include "zq_module.h"

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

static uint8_t pattern(int i) {
    return (uint8_t)(i * 13 + 5);
}

static bool is_pattern(const char *data, int len) {
    for (int i = 0; i < len; i++)
        if ((uint8_t)data[i] != pattern(i)) return false;
    return true;
}

static std::vector<char> pattern_bytes(int len) {
    std::vector<char> v((size_t)len + 1);
    for (int i = 0; i < len; i++)
        v[(size_t)i] = (char)pattern(i);
    return v;
}

// ---- the answering side ----

struct later {
    void *conn;
    int seq;
    std::string reply;
};

static long want, handled;
static bool probe;
static std::vector<later> due; // message 3s, answered at the next tick
static std::vector<std::thread> helpers;
static std::atomic<int> helpers_done, replies_failed;

static void reply_counted(void *conn, int seq, int status, const void *data, int len) {
    if (zq_bus_reply(conn, seq, status, data, len) != 0) replies_failed++;
}

static void answer_with_probes(const later &l) {
    std::vector<char> over = pattern_bytes(ZQBUS_REPLY_MAX + 1);
    int r = zq_bus_reply(l.conn, l.seq, 0, over.data(), ZQBUS_REPLY_MAX + 1);
    say_call("over_reply", r, errno);
    r = zq_bus_reply(l.conn, l.seq, 0, l.reply.data(), -1);
    say_call("negative_reply", r, errno);
    r = zq_bus_reply(l.conn, l.seq, 0, l.reply.data(), (int)l.reply.size());
    say_call("reply", r, errno);
    r = zq_bus_reply(l.conn, l.seq, 0, l.reply.data(), (int)l.reply.size());
    say_call("second_reply", r, errno);
    r = zq_bus_reply(l.conn, l.seq + 100000, 0, l.reply.data(), (int)l.reply.size());
    say_call("unknown_reply", r, errno);
}

class answering : public zq_module {
  public:
    answering() : zq_module(51, 0, 16, 16, 0) {}

    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) < 0) {
            say_call("joined", -1, errno);
            zq_module::terminate();
        }
        int r = zq_bus_set_tick(ctx, 20);
        if (r != 0) say_call("set_tick", r, errno);
        say("ready", "1");
    }

    void on_tick(void *) override {
        for (const later &l : due) {
            if (probe) {
                answer_with_probes(l);
                probe = false;
            } else {
                reply_counted(l.conn, l.seq, 0, l.reply.data(), (int)l.reply.size());
            }
        }
        due.clear();
    }

    int filter(void *, void *conn, int seq, ZQ_RPC_FLAG_E, rpc_addr_t, rpc_addr_t, rpc_msg_t *msg,
               void *data, int len) override {
        handled++;
        std::string payload((const char *)data, (size_t)len);
        switch (msg->id) {
        case 2:
            return -5;
        case 3:
            due.push_back({conn, seq, "tick:" + payload});
            return ZQ_FILTER_NO_ACK;
        case 4:
            helpers.emplace_back([conn, seq, payload] {
                usleep(20000);
                std::string reply = "thread:" + payload;
                reply_counted(conn, seq, 7, reply.data(), (int)reply.size());
                helpers_done++;
            });
            return ZQ_FILTER_NO_ACK;
        case 5: {
            std::vector<char> all = pattern_bytes(ZQBUS_REPLY_MAX);
            reply_counted(conn, seq, 0, all.data(), ZQBUS_REPLY_MAX);
            return -9;
        }
        case 6: {
            std::vector<char> some = pattern_bytes(100);
            reply_counted(conn, seq, 0, some.data(), 100);
            return 0;
        }
        case 7:
            return ZQ_FILTER_NO_ACK;
        case 8:
            helpers.emplace_back([conn, seq] {
                usleep(600000);
                int r = zq_bus_reply(conn, seq, 0, nullptr, 0);
                say_call("late_reply", r, errno);
                helpers_done++;
            });
            return ZQ_FILTER_NO_ACK;
        default:
            return 0;
        }
    }
};

static answering *answerer;

static void answer(unsigned id, long count) {
    want = count;
    answerer = new answering;
    if (answerer->create(id, nullptr) < 0) {
        say_call("create", -1, errno);
        zq_module::terminate();
    }
    long long end = now_ms() + 60000;
    while (!(handled >= want && due.empty() && helpers_done == (int)helpers.size()) &&
           now_ms() < end)
        if (zq_event_turn(100) < 0) break;
    for (auto &t : helpers)
        t.join();
    say("handled", "%ld", handled);
    say("replies_failed", "%d", replies_failed.load());
    answerer->destroy();
    zq_module::terminate();
}

// ---- the asking side ----

static const char *asking_role;
static rpc_addr_t to;
static int one_msg;
static int callbacks, callbacks_wanted;
static bool asked;

static int on_answer(rpc_ack_param_set_t r) {
    int len = -1;
    const char *data = (const char *)zq_bus_ack_data(&len);
    char key[64];
    snprintf(key, sizeof key, "async_%u_status", (unsigned)r.msg);
    say(key, "%d", r.status);
    if (r.msg == 6) {
        say("async_6_len", "%d", len);
        say("async_6_ok", "%d", data && len == 100 && is_pattern(data, len));
    } else {
        snprintf(key, sizeof key, "async_%u_data", (unsigned)r.msg);
        say(key, "%.*s", data ? len : 0, data ? data : "");
    }
    callbacks++;
    return 0;
}

class asking : public zq_module {
  public:
    asking() : zq_module(51, 0, 16, 16, 0) {}

    void on_run(void *ctx) override {
        if (zq_bus_joined(ctx) < 0) {
            say_call("joined", -1, errno);
            zq_module::terminate();
        }
        if (!strcmp(asking_role, "ask")) ask(ctx);
        if (!strcmp(asking_role, "refused")) refused(ctx);
        if (!strcmp(asking_role, "ask-one")) {
            char ack[64];
            int ack_len = sizeof ack;
            int r = send_msg(ctx, to, (unsigned)one_msg, 0, (char *)"p3", 2, ack, &ack_len, 0);
            say_call("reply", r, errno);
            if (r == 0) say("reply_data", "%.*s", ack_len, ack);
        }
        asked = true;
    }

  private:
    // A send of msg with payload text; its result and reply as KEY and KEY_data.
    void text_send(void *ctx, unsigned msg, const char *text, const char *key) {
        char ack[64];
        int ack_len = sizeof ack;
        int r = send_msg(ctx, to, msg, 0, (char *)text, (int)strlen(text), ack, &ack_len, 0);
        say_call(key, r, errno);
        std::string data_key = std::string(key) + "_data";
        if (r == 0 && ack_len >= 0 && ack_len <= (int)sizeof ack)
            say(data_key.c_str(), "%.*s", ack_len, ack);
    }

    void ask(void *ctx) {
        char ack[64];
        int ack_len = sizeof ack;
        int r = send_msg(ctx, to, 1, 0, (char *)"p1", 2, ack, &ack_len, 0);
        say_call("ack0", r, errno);
        say("ack0_len", "%d", ack_len);

        text_send(ctx, 3, "p3", "tick_reply");
        text_send(ctx, 4, "p4", "thread_reply");

        // Room for all of the largest reply, and a guard byte behind it.
        std::vector<char> room((size_t)ZQBUS_REPLY_MAX + 1, '#');
        ack_len = ZQBUS_REPLY_MAX;
        r = send_msg(ctx, to, 5, 0, (char *)"p5", 2, room.data(), &ack_len, 0);
        say_call("max_reply", r, errno);
        say("max_reply_len", "%d", ack_len);
        say("max_reply_ok", "%d",
            ack_len == ZQBUS_REPLY_MAX && is_pattern(room.data(), ZQBUS_REPLY_MAX) &&
                room[ZQBUS_REPLY_MAX] == '#');

        // Room for 10 of the 100 bytes.
        char small[11];
        memset(small, '#', sizeof small);
        ack_len = 10;
        r = send_msg(ctx, to, 6, 0, (char *)"p6", 2, small, &ack_len, 0);
        say_call("cut_reply", r, errno);
        say("cut_len", "%d", ack_len);
        say("cut_ok", "%d", is_pattern(small, 10) && small[10] == '#');

        r = send_msg(ctx, to, 6, 0, (char *)"p6", 2, nullptr, nullptr, 0);
        say_call("null_ack", r, errno);

        callbacks_wanted = 3;
        static char p3a[] = "p3a", p4a[] = "p4a", p6a[] = "p6a";
        r = send_msg_async(to, 3, 0, p3a, 3, on_answer, nullptr, 0);
        if (r != 0) say_call("async_3_call", r, errno);
        r = send_msg_async(to, 4, 0, p4a, 3, on_answer, nullptr, 0);
        if (r != 0) say_call("async_4_call", r, errno);
        r = send_msg_async(to, 6, 0, p6a, 3, on_answer, nullptr, 0);
        if (r != 0) say_call("async_6_call", r, errno);

        int len = -1;
        const void *outside = zq_bus_ack_data(&len);
        say("ack_data_outside", "%s %d", outside ? "data" : "null", len);
        r = zq_bus_settle(ctx);
        say_call("settle", r, errno);
    }

    void refused(void *ctx) {
        int r = send_msg(ctx, to, 2, 0, (char *)"p2", 2, nullptr, nullptr, 0);
        say_call("refused", r, errno);
        callbacks_wanted = 1;
        static char p2a[] = "p2a";
        r = send_msg_async(to, 2, 0, p2a, 3, on_answer, nullptr, 0);
        if (r != 0) say_call("async_2_call", r, errno);
    }
};

static asking *asker;
static std::atomic<bool> late_done;

// A send nobody answers, from a thread that is not the loop's: it waits on
// the library's condition while the loop's thread reads.
static void ask_late() {
    long long start = now_ms();
    int r = asker->send_msg(nullptr, to, 7, 0, (char *)"p7", 2, nullptr, nullptr, 300);
    int err = errno;
    long long took = now_ms() - start;
    say_call("late", r, err);
    say("late_ms", "%lld", took);
    late_done = true;
}

static void ask_from_thread(unsigned id) {
    asker = new asking;
    if (asker->create(id, nullptr) < 0) {
        say_call("create", -1, errno);
        zq_module::terminate();
    }
    turn_until_ran(asked);
    std::thread t(ask_late);
    long long end = now_ms() + 20000;
    while (!late_done && now_ms() < end)
        if (zq_event_turn(3000) < 0) break;
    t.join();
    asker->destroy();
    zq_module::terminate();
}

static void ask(unsigned id) {
    asker = new asking;
    if (asker->create(id, nullptr) < 0) {
        say_call("create", -1, errno);
        zq_module::terminate();
    }
    long long end = now_ms() + 60000;
    while (!(asked && callbacks >= callbacks_wanted) && now_ms() < end)
        if (zq_event_turn(100) < 0) break;
    say("callbacks", "%d", callbacks);
    asker->destroy();
    zq_module::terminate();
}

int main(int argc, char **argv) {
    const char *r = argc > 1 ? argv[1] : "";
    if (!strcmp(r, "answer") && (argc == 4 || (argc == 5 && !strcmp(argv[4], "probe")))) {
        probe = argc == 5;
        answer((unsigned)atoi(argv[2]), atol(argv[3]));
    }
    if ((!strcmp(r, "ask") || !strcmp(r, "refused")) && argc == 4) {
        asking_role = r;
        to = atoi(argv[3]);
        ask((unsigned)atoi(argv[2]));
    }
    if (!strcmp(r, "ask-late") && argc == 4) {
        asking_role = r;
        to = atoi(argv[3]);
        ask_from_thread((unsigned)atoi(argv[2]));
    }
    if (!strcmp(r, "ask-one") && argc == 5) {
        asking_role = r;
        to = atoi(argv[3]);
        one_msg = atoi(argv[4]);
        ask((unsigned)atoi(argv[2]));
    }
    fprintf(stderr, "usage: replies answer ID COUNT [probe] | ask ID TO | refused ID TO | "
                    "ask-one ID TO MSG | ask-late ID TO\n");
    return 1;
}

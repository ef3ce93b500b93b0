// What our module learns of requests that fail. Module 4242 is never on the
// bus. Every role says each call's result as "0" or "-1 ERRNO".
//   outcomes absent ID LIVE
//       with room for one post on its way (tx_depth 1): a post to 4242, then
//       one to LIVE (post_absent, post_live); then settle (zq_bus_settle()).
//   outcomes absent-twice ID
//       tx_depth 1: two posts to 4242 in a row (post_absent_1,
//       post_absent_2: the second waits for the first's verdict).
//   outcomes errors ID LIVE
//       send_absent: a send to 4242; post_big, send_big, broadcast_big,
//       async_big: a payload of ZQBUS_PAYLOAD_MAX + 1 bytes; post_negative:
//       a length of -1; post_max: ZQBUS_PAYLOAD_MAX bytes to LIVE; settle.
//   outcomes offbus ID
//       the calls of a module that was never created (post_new, send_new,
//       broadcast_new, async_new) and of one that has left the bus
//       (post_gone, send_gone, broadcast_gone, async_gone, settle_gone).
//   outcomes interleaved ID LIVE
//       tx_depth 16: twenty times a post to LIVE and one to 4242, written
//       together, so that the failed verdicts come before the run verdicts
//       of the posts in front of them (post_failures: posts that returned
//       -1); then settle.
//   outcomes end-at-once ID LIVE
//       a post to 4242 and one to LIVE (post_absent, post_live), then
//       zq_module::terminate() at once, with no settle and no destroy.
//   outcomes quiet ID post|send
//       one post (post_absent) or send (send_absent) to 4242 and nothing
//       else, for a run with ZQBUS_LOG=0.
#include "bus_host.h"
#include "common.h"
#include "zq_event.h"
#include "zq_module.h"

#include <vector>

enum { ABSENT = 4242 };

static const char *role;
static rpc_addr_t live;
static void *bus_ctx;
static bool ran;
static int callbacks; // of sends that should never have gone

static int on_answer(rpc_ack_param_set_t) {
    callbacks++;
    return 0;
}

// A payload of len bytes (len + 1 allocated) whose first 16 are a stamp.
static std::vector<char> payload(int len) {
    std::vector<char> v((size_t)len + 1, 'x');
    stamp s = make_stamp(0, 0);
    memcpy(v.data(), &s, sizeof s);
    return v;
}

class outcomes_module : public zq_module {
  public:
    explicit outcomes_module(int tx_depth) : zq_module(51, 0, 16, tx_depth, 0) {}

    void on_run(void *ctx) override {
        bus_ctx = ctx;
        if (zq_bus_joined(ctx) < 0) {
            say_call("joined", -1, errno);
            zq_module::terminate();
        }
        ran = true;
        stamp s = make_stamp(0, 0);
        char *one = (char *)&s;
        int r;
        if (!strcmp(role, "absent")) {
            r = post_msg(ABSENT, 1, 0, one, sizeof s);
            say_call("post_absent", r, errno);
            r = post_msg(live, 1, 0, one, sizeof s);
            say_call("post_live", r, errno);
            r = zq_bus_settle(ctx);
            say_call("settle", r, errno);
        } else if (!strcmp(role, "absent-twice")) {
            r = post_msg(ABSENT, 1, 0, one, sizeof s);
            say_call("post_absent_1", r, errno);
            r = post_msg(ABSENT, 1, 0, one, sizeof s);
            say_call("post_absent_2", r, errno);
        } else if (!strcmp(role, "errors")) {
            errors(ctx);
        } else if (!strcmp(role, "interleaved")) {
            int failures = 0;
            for (uint32_t k = 0; k < 20; k++) {
                stamp numbered = make_stamp(0, k); // the consumer checks their order
                failures += post_msg(live, 1, 0, (char *)&numbered, sizeof numbered) < 0;
                failures += post_msg(ABSENT, 1, 0, one, sizeof s) < 0;
            }
            say("post_failures", "%d", failures);
            r = zq_bus_settle(ctx);
            say_call("settle", r, errno);
        } else if (!strcmp(role, "end-at-once")) {
            r = post_msg(ABSENT, 1, 0, one, sizeof s);
            say_call("post_absent", r, errno);
            r = post_msg(live, 1, 0, one, sizeof s);
            say_call("post_live", r, errno);
            zq_module::terminate(); // its verdicts are waited for here
        } else if (!strcmp(role, "quiet-post")) {
            r = post_msg(ABSENT, 1, 0, one, sizeof s);
            say_call("post_absent", r, errno);
        } else if (!strcmp(role, "quiet-send")) {
            r = send_msg(ctx, ABSENT, 1, 0, one, sizeof s, nullptr, nullptr, 0);
            say_call("send_absent", r, errno);
        }
    }

  private:
    void errors(void *ctx) {
        stamp s = make_stamp(0, 0);
        int r = send_msg(ctx, ABSENT, 1, 0, (char *)&s, sizeof s, nullptr, nullptr, 0);
        say_call("send_absent", r, errno);
        std::vector<char> big = payload(ZQBUS_PAYLOAD_MAX + 1);
        int over = ZQBUS_PAYLOAD_MAX + 1;
        r = post_msg(live, 1, 0, big.data(), over);
        say_call("post_big", r, errno);
        r = send_msg(ctx, live, 1, 0, big.data(), over, nullptr, nullptr, 0);
        say_call("send_big", r, errno);
        r = broadcast_msg(1, 0, big.data(), over);
        say_call("broadcast_big", r, errno);
        r = send_msg_async(live, 1, 0, big.data(), over, on_answer, nullptr, 0);
        say_call("async_big", r, errno);
        r = post_msg(live, 1, 0, big.data(), -1);
        say_call("post_negative", r, errno);
        r = post_msg(live, 1, 0, big.data(), ZQBUS_PAYLOAD_MAX);
        say_call("post_max", r, errno);
        r = zq_bus_settle(ctx);
        say_call("settle", r, errno);
    }
};

// The calls of module m, which is not on the bus; each key ends in suffix.
static void calls_off_bus(outcomes_module *m, void *ctx, const char *suffix) {
    stamp s = make_stamp(0, 0);
    char key[64];
    snprintf(key, sizeof key, "post_%s", suffix);
    int r = m->post_msg(ABSENT, 1, 0, (char *)&s, sizeof s);
    say_call(key, r, errno);
    snprintf(key, sizeof key, "send_%s", suffix);
    r = m->send_msg(ctx, ABSENT, 1, 0, (char *)&s, sizeof s, nullptr, nullptr, 0);
    say_call(key, r, errno);
    snprintf(key, sizeof key, "broadcast_%s", suffix);
    r = m->broadcast_msg(1, 0, (char *)&s, sizeof s);
    say_call(key, r, errno);
    snprintf(key, sizeof key, "async_%s", suffix);
    r = m->send_msg_async(ABSENT, 1, 0, (char *)&s, sizeof s, on_answer, nullptr, 0);
    say_call(key, r, errno);
}

static outcomes_module *module, *spare;

int main(int argc, char **argv) {
    const char *roles[] = {"absent", "absent-twice", "errors",     "offbus",
                           "quiet",  "interleaved",  "end-at-once"};
    bool known = false;
    for (const char *r : roles)
        known = known || (argc > 2 && !strcmp(argv[1], r));
    if (!known) {
        fprintf(stderr, "usage: outcomes absent ID LIVE | absent-twice ID | errors ID LIVE | "
                        "offbus ID | quiet ID post|send | interleaved ID LIVE | end-at-once ID "
                        "LIVE\n");
        return 1;
    }
    role = argv[1];
    unsigned id = (unsigned)atoi(argv[2]);
    if (argc > 3) live = atoi(argv[3]);
    if (!strcmp(role, "quiet"))
        role = argc > 3 && !strcmp(argv[3], "send") ? "quiet-send" : "quiet-post";
    bool one_at_a_time = !strcmp(role, "absent") || !strcmp(role, "absent-twice");
    module = new outcomes_module(one_at_a_time ? 1 : 16);
    if (!strcmp(role, "offbus")) {
        spare = new outcomes_module(16);
        calls_off_bus(spare, nullptr, "new");
    }
    if (module->create(id, nullptr) < 0) {
        say_call("create", -1, errno);
        zq_module::terminate();
    }
    turn_until_ran(ran);
    if (!strcmp(role, "offbus")) {
        int r = module->destroy();
        say_call("destroy", r, errno);
        calls_off_bus(module, bus_ctx, "gone");
        r = zq_bus_settle(bus_ctx);
        say_call("settle_gone", r, errno);
        say("callbacks", "%d", callbacks);
        zq_module::terminate();
    }
    module->destroy();
    zq_module::terminate();
}

// Our own modules (src/, built against the installed bus by the fixture
// modules.build) on a private router per case. Each case of the table starts
// the programs it names in order, waits for them to end, and checks how they
// ended and the "KEY VALUE" lines they printed. The figures a case names
// (times, counts) are printed whether it passes or not, for the test log.
#include "bus.h"

#include <fstream>
#include <limits.h>
#include <map>
#include <set>
#include <signal.h>
#include <sstream>
#include <unistd.h>

namespace {

// The directory the modules were built in. Each case's programs are looked for under its build
// directory, and a program that is missing is explained from its build.log.
const std::string work = MODULES_WORK;

// Maps a table name to its file, e.g. "sink" to work + "/build/sink". TestBody checks each of
// these is executable before it starts anything.
std::string program_path(const std::string &program) {
    return work + "/build/" + program;
}

// One process of a case.
struct proc {
    // label names the process in expects, figures and failure messages, and it keys the map of
    // what each process said. program is a file name under the build directory, not a path.
    std::string label, program;
    // args follow the program in argv. env holds NAME=VALUE strings handed to spawn beside argv,
    // and command() prints them in front of the program.
    std::vector<std::string> args, env;
    // TestBody waits up to 20 s for a line that is "ready" or starts with "ready ". A process
    // marked this way that never says it stops every child and fails the case.
    bool ready = false;      // the next starts once this one has said "ready"
    // The ended flag of a background process stays true and its status and standard error texts
    // are never checked. A sanitizer report on its standard error still counts as a fault.
    bool background = false; // stopped once the others have ended; its status is not looked at
    // The check runs only when this is 0 or more, so any negative value skips it. answered_once
    // uses ends(-1) for its receiver, which must still end within the deadline.
    int status = 0;          // the status it ends with; -1: any
    // Checked only for processes not in the background, after they have been stopped.
    bool quiet = false;      // nothing on standard error
    // Texts its standard error holds, and whether each is there once only.
    std::vector<std::pair<std::string, bool>> err_has;
    // A single text: a second never_saying() replaces the first. Empty means no check.
    std::string err_never; // text its standard error must not hold
    // Once it has said "ready": a signal sent to it, or its router stopped.
    int signal_when_ready = 0;
    // When set, TestBody stops the fixture's router as soon as this process says ready, before any
    // later process of the case starts.
    bool router_stopped_when_ready = false;

    // Each builder returns *this, so a table entry chains them, e.g.
    // prog(...).with(...).ends(2).silent().
    proc &when_ready() {
        ready = true;
        return *this;
    }
    // Sets ready as well, so the next process starts only after this one has said ready. A holder
    // of an id therefore has joined before the module that wants the same id.
    proc &in_background() {
        ready = background = true;
        return *this;
    }
    // The ending_*_signal cases ask for 128 + SIGTERM here.
    proc &ends(int s) {
        status = s;
        return *this;
    }
    // Replaces the whole environment list; a second with() does not add to the first.
    proc &with(std::vector<std::string> e) {
        env = std::move(e);
        return *this;
    }
    // Makes any byte on standard error a fault, so a case that expects a failure said aloud cannot
    // use it.
    proc &silent() {
        quiet = true;
        return *this;
    }
    // The text may appear anywhere on standard error and any number of times.
    proc &saying(std::string text) {
        err_has.push_back({std::move(text), false});
        return *this;
    }
    // Makes it a fault if this text appears anywhere on standard error.
    proc &never_saying(std::string text) {
        err_never = std::move(text);
        return *this;
    }
    // The search for a second copy starts one byte after the first, so overlapping repeats count
    // too.
    proc &saying_once(std::string text) {
        err_has.push_back({std::move(text), true});
        return *this;
    }
    // Also marks the process ready, because the signal is sent only once it has said so.
    proc &signalled_when_ready(int sig) {
        signal_when_ready = sig;
        return when_ready();
    }
    // Also marks the process ready, because the router is stopped only once it has said so.
    proc &router_stopped_under_it() {
        router_stopped_when_ready = true;
        return when_ready();
    }
};

// Everything else keeps its default: a foreground process, status 0 expected, no environment, and
// no checks on standard error.
proc prog(std::string label, std::string program, std::vector<std::string> args) {
    proc p;
    p.label = std::move(label);
    p.program = std::move(program);
    p.args = std::move(args);
    return p;
}

// What a process must have said: KEY with exactly the text, or a number in
// [lo, hi].
struct expect {
    // label picks the process and key the first word of one of its lines. text is compared whole,
    // and " | " in it separates alternatives that are each accepted.
    std::string label, key, text;
    // True for within() and its forms. The value must then parse whole as a base-10 long in [lo,
    // hi].
    bool numeric = false;
    // LONG_MIN as lo or LONG_MAX as hi marks an open side, which the failure message words as "at
    // most" or "at least".
    long lo = 0, hi = 0;
};

// Whether said is text, or one of its alternatives "A | B".
bool one_of(const std::string &said, const std::string &text) {
    // Walks the alternatives from left to right. For text "-1 ETIME | -1 ECONNRESET" and said "-1
    // ECONNRESET", the first piece runs up to the bar at 8 and does not match. at then becomes 11
    // and the rest matches.
    for (size_t at = 0;;) {
        size_t bar = text.find(" | ", at);
        // With no bar left, the length npos compares all that remains, so a text without " | " is
        // plain equality.
        if (text.compare(at, bar == std::string::npos ? std::string::npos : bar - at, said) == 0)
            return true;
        if (bar == std::string::npos) return false;
        at = bar + 3;
    }
}

// Aggregate order is label, key, text; numeric stays false and the bounds stay 0.
expect is(std::string label, std::string key, std::string text) {
    return {std::move(label), std::move(key), std::move(text)};
}
// Both bounds are inclusive: within(..., 1, 5) accepts "1" and "5".
expect within(std::string label, std::string key, long lo, long hi) {
    expect e{std::move(label), std::move(key), ""};
    e.numeric = true;
    e.lo = lo;
    e.hi = hi;
    return e;
}
// The lower side is open, so any value up to hi, negatives included, passes.
expect at_most(std::string label, std::string key, long hi) {
    return within(std::move(label), std::move(key), LONG_MIN, hi);
}
// The upper side is open, so any value from lo up passes.
expect at_least(std::string label, std::string key, long lo) {
    return within(std::move(label), std::move(key), lo, LONG_MAX);
}

// A value printed to the log for each case that lists it, never checked. A key the process did not
// say prints as "?".
struct figure {
    std::string label, key;
};

// Aggregate-initialized in the order name, about, procs, expects, figures, deadline_s. Entries
// that leave out the last take 60 s.
struct module_case {
    // The test's name under the suite "modules". main registers each entry under it, so it must be
    // unique across the table.
    std::string name;
    std::string about; // what the case shows, said when it fails
    std::vector<proc> procs;
    std::vector<expect> expects;
    std::vector<figure> figures;
    // Counted from just before the first process starts and shared by all of them. Time spent
    // waiting for "ready" comes out of it.
    int deadline_s = 60; // for every process of the case to end
};

// The number of messages a busy consumer takes, a producer posts, an
// asynchronous sender sends.
const std::string many = "100000";

// Builds the whole table on each call. The loops below make names from their values, e.g.
// "ending_heap_exit" or "setting_tick_minus1".
std::vector<module_case> cases() {
    std::vector<module_case> t;

    // The consumer says ready before the producer starts, so the producer's first post finds
    // module 81 already on the bus.
    t.push_back({"plain_post",
                 "a producer's posts reach a consumer whole and in order",
                 {prog("consumer", "sink", {"consume", "81", "1000"}).when_ready(),
                  prog("producer", "sink", {"feed", "61", "81", "1000"})},
                 {is("producer", "posted", "1000"), is("producer", "refused", "0"),
                  is("consumer", "received", "1000"), is("consumer", "in_order", "1"),
                  is("consumer", "streams", "1")},
                 {}});

    // many is both the count posted and the count the consumer waits for, so received must equal
    // it exactly. The case gets 150 s instead of the default 60.
    t.push_back({"busy_consumer",
                 "a consumer spending 50 us in each filter() with rx_depth 16 keeps a producer "
                 "of 100,000 posts going at its pace, at the default wait, with no failure",
                 {prog("consumer", "sink", {"consume", "81", many, "16", "50"}).when_ready(),
                  prog("producer", "source", {"burst", "61", "81", many})},
                 {is("producer", "post_failures", "0"), is("producer", "settle", "0"),
                  is("consumer", "received", many), is("consumer", "in_order", "1")},
                 {{"consumer", "received"},
                  {"producer", "post_failures"},
                  {"producer", "settle"},
                  {"consumer", "elapsed_ms"},
                  {"producer", "elapsed_ms"}},
                 150});

    // ---- outcomes: what a module learns of requests that fail ----
    t.push_back({"absent_then_live",
                 "with tx_depth 1, a post to an absent module does not hold back the next to "
                 "a live one; zq_bus_settle() counts the failed verdict",
                 {prog("consumer", "sink", {"consume", "82", "1"}).when_ready(),
                  prog("poster", "outcomes", {"absent", "62", "82"}).ends(2)},
                 {is("poster", "post_absent", "0"), is("poster", "post_live", "0"),
                  is("poster", "settle", "1"), is("consumer", "received", "1")},
                 {}});
    // settle is only bounded below, since how many posts fail depends on how the writes to the
    // live and absent modules interleave.
    t.push_back({"interleaved_verdicts",
                 "posts to a live and an absent module written together: the failed verdicts "
                 "come before the run verdicts of the posts in front of them, and every count "
                 "of what is on its way stays true (debug builds check it at each change)",
                 {prog("consumer", "sink", {"consume", "82", "20"}).when_ready(),
                  prog("poster", "outcomes", {"interleaved", "62", "82"}).ends(2)},
                 {is("consumer", "received", "20"), is("consumer", "in_order", "1"),
                  at_least("poster", "settle", 1)},
                 {{"poster", "post_failures"}, {"poster", "settle"}}});
    // The poster's failure line names module 4242. Its two posts still each return 0 at the call,
    // as the expects show.
    t.push_back({"end_at_once",
                 "terminate() right after two posts waits for their verdicts: the failed one "
                 "is said and ends the run with status 2, the other is delivered",
                 {prog("consumer", "sink", {"consume", "82", "1"}).when_ready(),
                  prog("poster", "outcomes", {"end-at-once", "62", "82"})
                      .ends(2)
                      .saying("post message 1 to module 4242: no such module on the bus")},
                 {is("poster", "post_absent", "0"), is("poster", "post_live", "0"),
                  is("consumer", "received", "1")},
                 {}});
    // No consumer is started at all, so both posts go to modules that are absent.
    t.push_back(
        {"absent_twice",
         "a post that waited for room behind a failed one to the same module fails at "
         "once",
         {prog("poster", "outcomes", {"absent-twice", "62"}).ends(2)},
         {is("poster", "post_absent_1", "0"), is("poster", "post_absent_2", "-1 EHOSTUNREACH")},
         {}});
    // The consumer takes one message, the one of exactly ZQBUS_PAYLOAD_MAX bytes. Every other
    // request in this case fails before it reaches anyone.
    t.push_back(
        {"bad_requests",
         "a send to an absent module fails with EHOSTUNREACH; a payload over "
         "ZQBUS_PAYLOAD_MAX or of a negative length with EINVAL; one of exactly "
         "ZQBUS_PAYLOAD_MAX goes",
         {prog("consumer", "sink", {"consume", "82", "1"}).when_ready(),
          prog("requester", "outcomes", {"errors", "62", "82"}).ends(2)},
         {is("requester", "send_absent", "-1 EHOSTUNREACH"),
          is("requester", "post_big", "-1 EINVAL"), is("requester", "send_big", "-1 EINVAL"),
          is("requester", "broadcast_big", "-1 EINVAL"), is("requester", "async_big", "-1 EINVAL"),
          is("requester", "post_negative", "-1 EINVAL"), is("requester", "post_max", "0"),
          is("requester", "settle", "0"), is("consumer", "received", "1")},
         {}});
    // A single process and no other module. The callbacks count of 0 shows no async callback ran
    // for the refused calls.
    t.push_back(
        {"off_the_bus",
         "every request of a module never created, or gone, fails with ENOTCONN",
         {prog("module", "outcomes", {"offbus", "62"}).ends(2)},
         {is("module", "post_new", "-1 ENOTCONN"), is("module", "send_new", "-1 ENOTCONN"),
          is("module", "broadcast_new", "-1 ENOTCONN"), is("module", "async_new", "-1 ENOTCONN"),
          is("module", "destroy", "0"), is("module", "post_gone", "-1 ENOTCONN"),
          is("module", "send_gone", "-1 ENOTCONN"), is("module", "broadcast_gone", "-1 ENOTCONN"),
          is("module", "async_gone", "-1 ENOTCONN"), is("module", "settle_gone", "-1 ENOTCONN"),
          is("module", "callbacks", "0")},
         {}});
    // Makes two cases, quiet_post and quiet_send. A failed post is expected to return 0 at the
    // call and a failed send -1 EHOSTUNREACH, so the expected value depends on kind.
    for (const char *kind : {"post", "send"}) {
        // The output key is the kind with "_absent" appended, e.g. "post_absent".
        std::string key = std::string(kind) + "_absent";
        // silent() together with ends(2) makes this case fail if the failure is said or if it does
        // not end the run with status 2.
        t.push_back({std::string("quiet_") + kind,
                     "with ZQBUS_LOG=0 a failed " + std::string(kind) +
                         " says nothing, and still ends the run with status 2",
                     {prog("module", "outcomes", {"quiet", "62", kind})
                          .with({"ZQBUS_LOG=0"})
                          .ends(2)
                          .silent()},
                     {is("module", key, !strcmp(kind, "post") ? "0" : "-1 EHOSTUNREACH")},
                     {}});
    }

    // ---- sends and replies ----
    t.push_back(
        {"replies",
         "a receiver answers in filter(), later from on_tick() or from a thread, with up to "
         "ZQBUS_REPLY_MAX bytes; the sender gets the status and the bytes, cut to its room",
         {prog("receiver", "replies", {"answer", "83", "9"}).when_ready(),
          prog("sender", "replies", {"ask", "63", "83"})},
         {is("sender", "ack0", "0"),
          is("sender", "ack0_len", "0"),
          is("sender", "tick_reply", "0"),
          is("sender", "tick_reply_data", "tick:p3"),
          is("sender", "thread_reply", "0"),
          is("sender", "thread_reply_data", "thread:p4"),
          is("sender", "max_reply", "0"),
          is("sender", "max_reply_len", std::to_string(16384)),
          is("sender", "max_reply_ok", "1"),
          is("sender", "cut_reply", "0"),
          is("sender", "cut_len", "100"),
          is("sender", "cut_ok", "1"),
          is("sender", "null_ack", "0"),
          is("sender", "async_3_status", "0"),
          is("sender", "async_3_data", "tick:p3a"),
          is("sender", "async_4_status", "7"),
          is("sender", "async_4_data", "thread:p4a"),
          is("sender", "async_6_status", "0"),
          is("sender", "async_6_len", "100"),
          is("sender", "async_6_ok", "1"),
          is("sender", "ack_data_outside", "null 0"),
          is("sender", "settle", "0"),
          is("sender", "callbacks", "3"),
          is("receiver", "handled", "9"),
          is("receiver", "replies_failed", "0")},
         {}});
    // The receiver handles two sends and answers each with a negative status. The synchronous one
    // is checked for EREMOTEIO, and the async callback must see -5 as the status itself.
    t.push_back({"refusal",
                 "a negative status from filter() fails the send with EREMOTEIO and reaches an "
                 "asynchronous sender's callback as it is",
                 {prog("receiver", "replies", {"answer", "83", "2"}).when_ready(),
                  prog("sender", "replies", {"refused", "63", "83"}).ends(2)},
                 {is("sender", "refused", "-1 EREMOTEIO"), is("sender", "async_2_status", "-5"),
                  is("receiver", "handled", "2")},
                 {}});
    // Only the receiver's lines are checked; its status is not, as -1 means any. It still has to
    // end before the deadline.
    t.push_back(
        {"answered_once",
         "a send is answered once: a reply too long or of a negative length is refused "
         "and leaves it waiting, a second reply or one to an unknown seq fails with "
         "ENOENT",
         {prog("receiver", "replies", {"answer", "83", "1", "probe"}).when_ready().ends(-1),
          prog("sender", "replies", {"ask-one", "63", "83", "3"})},
         {is("receiver", "over_reply", "-1 EINVAL"), is("receiver", "negative_reply", "-1 EINVAL"),
          is("receiver", "reply", "0"), is("receiver", "second_reply", "-1 ENOENT"),
          is("receiver", "unknown_reply", "-1 ENOENT"), is("sender", "reply", "0"),
          is("sender", "reply_data", "tick:p3")},
         {}});

    // ---- a tick that is not the host's monotonic clock (docs/bus.md, "Deadline") ----
    for (std::string origin : {"start", "ahead"}) {
        // One environment for all five processes, so every one of them counts ticks from the same
        // origin.
        std::vector<std::string> tick = {"TICK_ORIGIN=" + origin};
        // late accepts either outcome through one_of: ETIME at its deadline, or ECONNRESET when
        // its receiver leaves first. late_ms is both bounded and printed as a figure.
        t.push_back({"tick_" + origin,
                     "with a get_tick_count() that counts from " +
                         std::string(origin == "start" ? "the program's start" : "far ahead") +
                         ", posts are delivered and sends answered through the router, and a send "
                         "nobody answers, from a thread waiting while the loop reads, ends at its "
                         "deadline (the router's BUS_LATE) or, when its receiver leaves first, at "
                         "once (BUS_LEFT), never at once as expired",
                     {prog("consumer", "sink", {"consume", "81", "100"}).with(tick).when_ready(),
                      prog("receiver", "replies", {"answer", "83", "2"}).with(tick).when_ready(),
                      prog("producer", "sink", {"feed", "61", "81", "100"}).with(tick),
                      prog("sender", "replies", {"ask-one", "63", "83", "1"}).with(tick),
                      prog("late", "replies", {"ask-late", "64", "83"}).with(tick).ends(2)},
                     {is("producer", "posted", "100"), is("producer", "refused", "0"),
                      is("consumer", "received", "100"), is("consumer", "in_order", "1"),
                      is("sender", "reply", "0"), is("late", "late", "-1 ETIME | -1 ECONNRESET"),
                      within("late", "late_ms", 0, 1500), is("receiver", "handled", "2")},
                     {{"late", "late_ms"}}});
    }

    // Only the sender gets the 300 ms wait. The receiver's reply after that wait is refused, and
    // the send comes back ETIME.
    t.push_back({"late_reply",
                 "zq_bus_reply() after the sender's deadline fails with ETIME (docs/bus.md, "
                 "S2); the sender's send fails with ETIME: it may have been carried out",
                 {prog("receiver", "replies", {"answer", "83", "1"}).when_ready(),
                  prog("sender", "replies", {"ask-one", "63", "83", "8"})
                      .with({"ZQBUS_TIMEOUT_MS=300"})
                      .ends(2)},
                 {is("receiver", "late_reply", "-1 ETIME"), is("sender", "reply", "-1 ETIME"),
                  is("receiver", "handled", "1")},
                 {}});

    // ---- at scale, and from threads ----
    t.push_back(
        {"async_at_scale",
         "1,000 and then 100,000 send_msg_async() in a row from on_run() are all "
         "accepted and all answered",
         {prog("consumer", "sink", {"consume", "84", "101000"}).when_ready(),
          prog("sender", "source", {"async", "64", "84", "1000", many})},
         {is("sender", "calls_failed_1000", "0"), is("sender", "settle_1000", "0"),
          is("sender", "callbacks_1000", "1000"), is("sender", "callback_failures_1000", "0"),
          is("sender", "calls_failed_" + many, "0"), is("sender", "settle_" + many, "0"),
          is("sender", "callbacks_" + many, many), is("sender", "callback_failures_" + many, "0"),
          is("consumer", "received", "101000"), is("consumer", "in_order", "1")},
         {{"sender", "ms_1000"}, {"sender", "ms_" + many}},
         150});
    // streams 2 checks that the consumer saw two separate sources. in_order holds for each stream
    // on its own.
    t.push_back({"threads_posting",
                 "two threads post 20,000 each through one module while a third turns the loop: "
                 "all arrive, each thread's in order",
                 {prog("consumer", "sink", {"consume", "85", "40000"}).when_ready(),
                  prog("poster", "source", {"threads", "65", "85", "2", "20000"})},
                 {is("poster", "post_failures", "0"), is("poster", "settle", "0"),
                  is("consumer", "received", "40000"), is("consumer", "streams", "2"),
                  is("consumer", "in_order", "1")},
                 {{"poster", "elapsed_ms"}, {"consumer", "elapsed_ms"}},
                 150});
    // The sender starts only after the consumer has said ready, and it has 120 s to make its 2,000
    // sends.
    t.push_back({"worker_sends",
                 "a worker thread's send_msg() calls are answered while the main thread turns "
                 "the loop",
                 {prog("consumer", "sink", {"consume", "85", "2000"}).when_ready(),
                  prog("sender", "source", {"worker-send", "65", "85", "2000"})},
                 {is("sender", "send_failures", "0"), is("consumer", "received", "2000"),
                  is("consumer", "in_order", "1")},
                 {{"sender", "elapsed_ms"}},
                 120});
    // One process and no other. max_ms is checked against 500 and is also printed as a figure
    // beside the percentiles.
    t.push_back({"one_process_pair",
                 "two modules of one process send to each other; the one waiting in send_msg() "
                 "gets no message meanwhile",
                 {prog("pair", "pair", {"run", "66", "86", "1000"})},
                 {is("pair", "a_failures", "0"), is("pair", "b_failures", "0"),
                  at_most("pair", "max_ms", 500), is("pair", "a_reentered", "0"),
                  is("pair", "a_got", "101")},
                 {{"pair", "p50_us"}, {"pair", "p99_us"}, {"pair", "max_ms"}},
                 120});

    // ---- backpressure (docs/bus.md, P4) ----
    t.push_back(
        {"latest_sensor",
         "a 10 kHz sensor posting the latest of 8 readings from a worker thread to a "
         "reader spending 1 ms on each, rx_depth 8: nothing fails and nothing is said, "
         "each channel's readings only grow, the newest reaches filter(), and no reading "
         "is older than 5 of the reader's batches (1 for the batch it waits in, 1 for "
         "the one it came in during, the rest the time the bus takes to carry it)",
         {prog("reader", "backpressure", {"reader", "90", "8", "1000"}).when_ready(),
          prog("sensor", "backpressure", {"sensor", "91", "90", "10000", "20000", "8"}).silent()},
         {is("sensor", "failed", "0"), is("sensor", "failures_said", "0"),
          is("sensor", "settle", "0"), is("reader", "in_order", "1"), is("reader", "last", "20000"),
          within("reader", "stalest_batches", 1, 5)},
         {{"reader", "readings"},
          {"reader", "batches"},
          {"reader", "gaps"},
          {"reader", "stalest_batches"}},
         120});
    // readings between 2 and 8 is the "newest and a handful of others". last 20000 shows the
    // newest is among them.
    t.push_back(
        {"latest_stopped_reader",
         "20,000 latest readings as fast as they go to a reader stopped in filter(): the "
         "sensor never waits and nothing fails; once the reader goes on it gets the "
         "newest reading and a handful of others, not the backlog",
         {prog("reader", "backpressure", {"reader", "92", "8", "0", "hold"}).when_ready(),
          prog("sensor", "backpressure", {"sensor", "93", "92", "0", "20000", "1", "after-hold"})
              .silent()},
         {is("sensor", "failed", "0"), is("sensor", "failures_said", "0"),
          is("sensor", "settle", "0"), is("reader", "in_order", "1"), is("reader", "last", "20000"),
          within("reader", "readings", 2, 8)},
         {{"reader", "readings"}}});
    // Three processes in order: reader, then filler, then sensor. Both the filler and the sensor
    // wait 30 s, so nothing times out while the reader holds.
    t.push_back(
        {"latest_behind_a_full_queue",
         "latest readings written together to a stopped reader whose queue another "
         "module filled: the router holds the first and answers each that the next "
         "replaced BUS_REPLACED, which is no failure, so only the one held and the "
         "newest wait; nothing is said, and once the reader goes on it gets the newest",
         {prog("reader", "backpressure", {"reader", "96", "8", "0", "hold"}).when_ready(),
          prog("filler", "backpressure", {"fill", "97", "96"})
              .with({"ZQBUS_TIMEOUT_MS=30000"})
              .when_ready(),
          prog("sensor", "backpressure", {"burst", "98", "96", "97", "1000"})
              .with({"ZQBUS_TIMEOUT_MS=30000"})
              .silent()},
         {within("sensor", "backlog_held", 1, 2), is("sensor", "failed", "0"),
          is("sensor", "failures_said", "0"), is("sensor", "settle", "0"),
          is("filler", "settle", "0"), is("reader", "in_order", "1"), is("reader", "last", "1000")},
         {{"reader", "readings"}}});
    // eagain is exactly 1, so the producer is expected to stop at its first EAGAIN. accepted, at
    // least 1024, is printed as a figure.
    t.push_back({"nowait_stopped_reader",
                 "posts without waiting to a reader stopped in filter(): the router's queue "
                 "takes 1024 and more, then EAGAIN at once with nothing said; the backlog is "
                 "the tx_depth (8) of posts the router holds, none for another module; once the "
                 "reader goes on every accepted post arrives, in order, the backlog is 0 and the "
                 "status 0",
                 {prog("reader", "backpressure", {"reader", "94", "8", "0", "hold"}).when_ready(),
                  prog("producer", "backpressure", {"nowait", "95", "94"})
                      .with({"ZQBUS_TIMEOUT_MS=30000"})
                      .silent()},
                 {at_least("producer", "accepted", 1024), is("producer", "eagain", "1"),
                  is("producer", "other_errors", "0"), is("producer", "failures_said", "0"),
                  is("producer", "backlog_to", "8"), is("producer", "backlog_other", "0"),
                  is("producer", "settle", "0"), is("producer", "backlog_after", "0"),
                  is("reader", "in_order", "1"), is("reader", "gaps", "0")},
                 {{"producer", "accepted"}}});

    // ---- the loop and the hooks ----
    t.push_back(
        {"ticks_100ms",
         "on_tick() runs every ZQBUS_TICK_MS, as often as zq_bus_set_tick() says, and "
         "not at all after zq_bus_set_tick(0)",
         {prog("module", "loop", {"ticks", "67", "1000", "20", "600"}).with({"ZQBUS_TICK_MS=100"})},
         {within("module", "ticks", 6, 11), within("module", "first_tick_ms", 60, 600),
          is("module", "set_tick", "0"), within("module", "ticks_set", 18, 31),
          is("module", "set_tick_off", "0"), is("module", "ticks_off", "0")},
         {{"module", "ticks"}, {"module", "ticks_set"}}});
    // ticks is 0 before zq_bus_set_tick() asks for them. ticks_set then bounds how many arrive at
    // the rate it sets.
    t.push_back(
        {"ticks_off",
         "ZQBUS_TICK_MS=0 means no tick until zq_bus_set_tick() asks for them",
         {prog("module", "loop", {"ticks", "67", "1000", "50", "600"}).with({"ZQBUS_TICK_MS=0"})},
         {is("module", "ticks", "0"), is("module", "set_tick", "0"),
          within("module", "ticks_set", 8, 13), is("module", "ticks_off", "0")},
         {}});
    // No ZQBUS_TICK_MS is given, so the default applies: one tick in the first window, the first
    // of them after 700 to 1500 ms.
    t.push_back({"ticks_default",
                 "without ZQBUS_TICK_MS on_tick() runs every second",
                 {prog("module", "loop", {"ticks", "67", "1500", "100", "350"})},
                 {is("module", "ticks", "1"), within("module", "first_tick_ms", 700, 1500),
                  within("module", "ticks_set", 1, 4)},
                 {}});
    // rx_depth as given, and a value out of range taken as the nearest.
    for (auto rx : std::vector<std::pair<std::string, long>>{{"4", 4}, {"1", 1}, {"0", 1}}) {
        // rx.first is passed to the program and rx.second is the largest batch allowed. "0" is out
        // of range and is expected to act as 1, so max_batch must lie in [1, 1].
        t.push_back(
            {"batches_rx" + rx.first,
             "on_prepare() and on_finished() bracket each batch of at most rx_depth "
             "filter() calls (rx_depth " +
                 rx.first + ")",
             {prog("consumer", "loop", {"batches", "68", rx.first, "200", "300"}).when_ready(),
              prog("producer", "sink", {"feed", "69", "68", "200"})},
             {is("consumer", "received", "200"), within("consumer", "max_batch", 1, rx.second),
              is("consumer", "unbracketed", "0"), is("consumer", "nested", "0"),
              is("consumer", "unbalanced", "0")},
             {{"consumer", "max_batch"}, {"consumer", "batches"}}});
    }
    // The poller ticks every 50 ms, and at least 3 ticks must reach it alongside the 500 messages.
    t.push_back(
        {"own_poll_loop",
         "a program polling zq_bus_fd() beside its own descriptor, turning the loop with "
         "zq_event_turn(0) when it is readable, gets its hooks, messages and ticks",
         {prog("poller", "loop", {"poll", "70", "500"}).with({"ZQBUS_TICK_MS=50"}).when_ready(),
          prog("producer", "sink", {"feed", "71", "70", "500"})},
         {is("poller", "bus_fd", "ok"), is("poller", "received", "500"),
          at_least("poller", "ticks", 3), at_least("poller", "own_events", 1)},
         {}});
    // turn_after_ms of at most 1000 is the "at once"; alive 1 shows the program went on after the
    // loop refused.
    t.push_back({"nothing_left",
                 "with no module left zq_event_turn() returns -1 ENOTCONN at once and the "
                 "program goes on",
                 {prog("module", "loop", {"end", "72"})},
                 {is("module", "destroy", "0"), is("module", "turn_after", "-1 ENOTCONN"),
                  at_most("module", "turn_after_ms", 1000),
                  is("module", "turn_again", "-1 ENOTCONN"), is("module", "alive", "1")},
                 {}});
    // A single process that ends with status 2. Every refusal here is checked by the value it
    // printed, not by what it said on standard error.
    t.push_back({"refused_ids",
                 "create() refuses ids no module may take at once with EINVAL, and the module "
                 "can join afterwards; zq_bus_set_tick(-1) is EINVAL",
                 {prog("module", "loop", {"refused", "73"}).ends(2)},
                 {is("module", "create_0", "-1 EINVAL"), is("module", "create_51", "-1 EINVAL"),
                  is("module", "create_minus1", "-1 EINVAL"), is("module", "create_ok", "0"),
                  is("module", "joined", "0"), is("module", "set_tick_bad", "-1 EINVAL")},
                 {}});
    // The holder runs in the background with id 74 and has said ready before this module starts,
    // so the id is already taken when it joins.
    t.push_back({"taken_id",
                 "a module joining as an id another has is told by zq_bus_joined(): EADDRINUSE",
                 {prog("holder", "sink", {"consume", "74", "1"}).in_background(),
                  prog("module", "loop", {"taken", "74"}).ends(2)},
                 {is("module", "create", "0"), is("module", "joined", "-1 EADDRINUSE")},
                 {}});
    // Only create is checked among the lines. The reason the module gives is checked through its
    // standard error instead.
    t.push_back(
        {"taken_id_unturned",
         "a program that joins as a taken id and ends without turning the loop ends "
         "with status 2 and says why",
         {prog("holder", "sink", {"consume", "74", "1"}).in_background(),
          prog("module", "loop", {"taken-quick", "74"}).ends(2).saying("already on the bus")},
         {is("module", "create", "0")},
         {}});

    // ---- how a process ends ----
    // Every way out, for every storage of the module object, ends the
    // process within a bound (two waits per module still on the bus; here
    // the router answers at once, or says nothing): the case's deadline is the
    // watchdog, a process that outlives it fails the case.
    for (std::string storage : {"global", "static", "heap", "placement"}) {
        // name is the way passed to the program, and status is the one expected of it. All four
        // ways expect 0.
        struct way {
            std::string name;
            int status;
        };
        // exit() runs a global or static module's destructor while the
        // worker is held: no post it begins returns meanwhile (the one it
        // was inside when terminate() began may).
        bool destroyed = storage == "global" || storage == "static";
        // Captures destroyed by value, so each call sees the storage of the current turn of the
        // outer loop.
        auto expects_of = [destroyed](const std::string &way_name) {
            std::vector<expect> e = {is("module", "posted", "0")};
            // Only the worker way, with a global or static object, expects posts_during_exit.
            // Every other combination checks posted alone.
            if (destroyed && way_name == "worker")
                e.push_back(within("module", "posts_during_exit", 0, 1));
            return e;
        };
        // Four ways for each of the four storages. With the three single cases below, each storage
        // gives seven cases and the loop gives 28 in all.
        for (const way &w :
             std::vector<way>{{"terminate", 0}, {"exit", 0}, {"return", 0}, {"worker", 0}}) {
            // A global object uses the ending_global program and the other storages use ending.
            // The consumer waits for 1,000,000 messages, so it stays on the bus until TestBody
            // stops it.
            t.push_back(
                {"ending_" + storage + "_" + w.name,
                 "a module object that is " + storage + " ends the process by " + w.name +
                     " (terminate(), exit(), a return from main(), terminate() while "
                     "another thread posts), its post's verdict waited for; once terminate() has "
                     "begun no other thread's call goes on, to fail off the bus",
                 {prog("consumer", "sink", {"consume", "87", "1000000"}).in_background(),
                  prog("module", storage == "global" ? "ending_global" : "ending",
                       {storage, w.name, "77", "87"})
                      .ends(w.status)
                      .never_saying("not on the bus")},
                 expects_of(w.name),
                 {},
                 20});
        }
        // ZQBUS_TIMEOUT_MS=1000 is the figure the expected standard error names. The 10 s deadline
        // leaves room for that one wait, but not for one wait per post.
        t.push_back({"ending_" + storage + "_silent_router",
                     "a module object that is " + storage +
                         " with 17 posts on their way to a router that says nothing (stopped) "
                         "ends the process by terminate() after one wait (1 s), not a wait per "
                         "post",
                     {prog("consumer", "sink", {"consume", "87", "1000000"}).in_background(),
                      prog("module", storage == "global" ? "ending_global" : "ending",
                           {storage, "silent", "77", "87"})
                          .with({"ZQBUS_TIMEOUT_MS=1000"})
                          .ends(2)
                          .saying("no answer from the bus router within 1000 ms")},
                     {is("module", "posted", "0"), is("module", "joined", "0"),
                      is("module", "router_stopped", "0")},
                     {},
                     10});
        // TestBody sends SIGTERM the moment the module says ready. The module prints posted and
        // settle before that, so both can be checked.
        t.push_back({"ending_" + storage + "_signal",
                     "a module object that is " + storage +
                         " in zq_event_schedule() ends by SIGTERM's default action",
                     {prog("consumer", "sink", {"consume", "87", "1"}).in_background(),
                      prog("module", storage == "global" ? "ending_global" : "ending",
                           {storage, "wait", "77", "87"})
                          .signalled_when_ready(SIGTERM)
                          .ends(128 + SIGTERM)},
                     {is("module", "posted", "0"), is("module", "settle", "0")},
                     {},
                     20});
        // The router is stopped right after the module says ready. saying_once makes a second
        // report of the loss a fault.
        t.push_back({"ending_" + storage + "_router_lost",
                     "a module object that is " + storage +
                         " in zq_event_schedule() whose router is stopped says so once and ends "
                         "the process with status 2",
                     {prog("consumer", "sink", {"consume", "87", "1"}).in_background(),
                      prog("module", storage == "global" ? "ending_global" : "ending",
                           {storage, "wait", "77", "87"})
                          .router_stopped_under_it()
                          .ends(2)
                          .saying_once("lost the connection to the bus router")},
                     {is("module", "posted", "0"), is("module", "settle", "0")},
                     {},
                     20});
    }

    // A single process that tries each way to fail in turn and prints the errno of each. joins 0
    // shows a later create() still worked.
    t.push_back(
        {"create_errors",
         "create() says why it cannot join, in errno as zqbase(3) lists it: no router's "
         "socket, a router that ended, a path too long, on_init() refusing, twice",
         {prog("module", "creating", {"errors", "79"}).ends(2)},
         {is("module", "no_router", "-1 ENOENT"), is("module", "router_ended", "-1 ECONNREFUSED"),
          is("module", "path_too_long", "-1 EACCES"), is("module", "init_refused", "-1 ECANCELED"),
          is("module", "joins", "0"), is("module", "again", "-1 EISCONN")},
         {}});

    // ---- the status of a send ----
    t.push_back(
        {"last_status",
         "zq_bus_last_status() gives the receiver's status of the thread's last send (-2, -22, "
         "0, 7), the router's verdict when the router answered, none when nobody did; an async "
         "callback sees its own send's; two threads sending at once each see their own",
         {prog("receiver", "status", {"answer", "88"}).in_background(),
          prog("sender", "status", {"ask", "78", "88"}).ends(2)},
         {is("sender", "send_-2", "-1 EREMOTEIO"), is("sender", "last_-2", "-2"),
          is("sender", "send_-22", "-1 EREMOTEIO"), is("sender", "last_-22", "-22"),
          is("sender", "send_0", "0"), is("sender", "last_0", "0"), is("sender", "send_7", "0"),
          is("sender", "last_7", "7"), is("sender", "send_absent", "-1 EHOSTUNREACH"),
          is("sender", "last_absent", "1"), is("sender", "send_bad", "-1 EINVAL"),
          is("sender", "last_bad", "none"), is("sender", "async", "0"),
          is("sender", "async_status", "-22 EREMOTEIO"), is("sender", "async_last", "-22"),
          is("sender", "threads_mixed", "0"), is("sender", "last_main", "5")},
         {}});

    // ---- async callbacks and destroy() ----
    for (std::string after : {"now", "settle"}) {
        // Makes two cases; after is passed as the last argument. Of the 4 callbacks expected, 1
        // reports a failure.
        t.push_back({"destroy_callbacks_" + after,
                     "the callbacks of async sends, answered and failed, have run when destroy() "
                     "returns" +
                         std::string(after == "now" ? "" : ", also right after zq_bus_settle()"),
                     {prog("receiver", "status", {"answer", "88"}).in_background(),
                      prog("sender", "status", {"destroy", "78", "88", after}).ends(2)},
                     {is("sender", "destroy", "0"), is("sender", "callbacks", "4"),
                      is("sender", "callback_failures", "1")},
                     {}});
    }

    // ---- settings: one rule, a wrong value is said once and the default taken ----
    for (std::string bad : {"abc", "-1", "2x", "99999999999"}) {
        // A test's name with '-' would be a negative filter to GoogleTest.
        std::string name = bad[0] == '-' ? "minus" + bad.substr(1) : bad;
        // Each bad value gives three cases. The sender must say the rejected setting exactly once
        // and also show the 3000 ms default in force.
        t.push_back({"setting_timeout_" + name,
                     "ZQBUS_TIMEOUT_MS=" + bad +
                         " is said once and 3000 ms taken: a send nobody answers ends after it",
                     {prog("receiver", "replies", {"answer", "83", "2"}).in_background(),
                      prog("sender", "replies", {"ask-one", "63", "83", "7"})
                          .with({"ZQBUS_TIMEOUT_MS=" + bad})
                          .ends(2)
                          .saying_once("ZQBUS_TIMEOUT_MS is '" + bad +
                                       "', not a number of milliseconds from 1 to 3600000: "
                                       "taken as 3000")
                          .saying("no answer within 3000 ms")},
                     {is("sender", "reply", "-1 ETIME")},
                     {}});
        // Same checks as ticks_default: the bad value must fall back to the 1000 ms tick.
        t.push_back({"setting_tick_" + name,
                     "ZQBUS_TICK_MS=" + bad + " is said once and on_tick() runs every second",
                     {prog("module", "loop", {"ticks", "67", "1500", "100", "350"})
                          .with({"ZQBUS_TICK_MS=" + bad})
                          .saying_once("ZQBUS_TICK_MS is '" + bad +
                                       "', not a number of milliseconds from 0 to 3600000: "
                                       "taken as 1000")},
                     {is("module", "ticks", "1"), within("module", "first_tick_ms", 700, 1500)},
                     {}});
        // ZQBUS_LOG=0 silences a failure in quiet_post, so the failure line seen here shows level
        // 1 was taken.
        t.push_back(
            {"setting_log_" + name,
             "ZQBUS_LOG=" + bad + " is said once and level 1 taken: a failure is said",
             {prog("module", "outcomes", {"quiet", "62", "post"})
                  .with({"ZQBUS_LOG=" + bad})
                  .ends(2)
                  .saying_once("ZQBUS_LOG is '" + bad + "', not a level from 0 to 4: taken as 1")
                  .saying("no such module on the bus")},
             {is("module", "post_absent", "0")},
             {}});
    }
    // The table, in the order main registers it.
    return t;
}

// Each env entry goes in front of what is there, so their order comes out reversed. Env
// {"A=1","B=2"} with sink consume 81 gives "B=2 A=1 sink consume 81".
std::string command(const proc &p) {
    std::string s = p.program;
    for (const std::string &a : p.args)
        s += " " + a;
    for (const std::string &e : p.env)
        s = e + " " + s;
    return s;
}

// The KEY VALUE lines of a program's output.
std::map<std::string, std::string> said(const std::string &out) {
    // A later line with the same key replaces the earlier one, so the last value said wins.
    std::map<std::string, std::string> m;
    for (const std::string &line : lines(out)) {
        size_t space = line.find(' ');
        // The key is the text before the first space and the value all of the rest. "send_absent
        // -1 EHOSTUNREACH" maps send_absent to "-1 EHOSTUNREACH"; a line with no space, such as
        // "ready", is dropped.
        if (space != std::string::npos) m[line.substr(0, space)] = line.substr(space + 1);
    }
    return m;
}

// True for a line equal to key or starting with key and a space. "ready" matches "ready" and
// "ready 1" but not "readyx".
bool has_line(const std::string &out, const std::string &key) {
    for (const std::string &line : lines(out))
        if (line == key || line.compare(0, key.size() + 1, key + " ") == 0) return true;
    return false;
}

// Reads the child's output until it says "ready" (true), ends or the time is up.
bool said_ready(child *c, int timeout_ms) {
    // Deadline for this process alone, separate from the case's deadline.
    long long end = now_ms() + timeout_ms;
    // Each wait asks for one line more than the output holds so far, so it returns as soon as
    // anything new arrives.
    while (!has_line(c->out, "ready")) {
        long long left = end - now_ms();
        // left <= 0 is tested first, so wait_lines is never given a time of zero or less. When the
        // wait returns false, the answer is one last look at the output.
        if (left <= 0 || !wait_lines(c, lines(c->out).size() + 1, (int)left))
            return has_line(c->out, "ready");
    }
    return true;
}

// Keeps the last n bytes and marks the cut with "..."; describe_all uses 3000.
std::string tail(const std::string &text, size_t n) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// Why a program was not built, from its part of the modules' build log:
// the functions the library lacks, or the compiler's errors.
std::string build_errors(const std::string &program) {
    // Read line by line. If the file cannot be opened, the loop reads nothing and the fallback
    // text is returned.
    std::ifstream log(work + "/build.log");
    std::string line, found;
    std::set<std::string> lacking;
    // True while the lines belong to a failed build step of this program.
    bool in = false;
    // Counted only for error lines of this program, because of the short-circuit above it, so at
    // most 20 are kept.
    int kept = 0;
    while (std::getline(log, line)) {
        size_t at = line.find("undefined reference to `");
        // Undefined references go into a set, so each missing function is listed once and in
        // sorted order. The continue keeps such a line from also being counted as an error.
        if (in && at != std::string::npos) {
            at += strlen("undefined reference to `");
            // Takes the name up to the closing quote. For "undefined reference to `zq_bus_settle'"
            // that is zq_bus_settle.
            lacking.insert(line.substr(at, line.find('\'', at) - at));
            continue;
        }
        // A FAILED line starts this program's step if the name stands between spaces, appears as a
        // "/NAME.dir/" path, or ends the line after a space. "FAILED: sink" matches for sink by
        // the last test.
        if (line.rfind("FAILED: ", 0) == 0) {
            in = line.find(" " + program + " ") != std::string::npos ||
                 line.find("/" + program + ".dir/") != std::string::npos ||
                 (line.size() > program.size() &&
                  line.compare(line.size() - program.size() - 1, std::string::npos,
                               " " + program) == 0);
            continue;
        }
        // A ninja status line or a progress line starting with '[' ends the step, so errors of
        // later steps are not taken as this program's.
        if (line.rfind("ninja: ", 0) == 0 || (!line.empty() && line[0] == '[')) in = false;
        // collect2 lines are skipped, because the missing functions are already listed from the
        // undefined references.
        if (in && line.find("error:") != std::string::npos && line.rfind("collect2", 0) != 0 &&
            kept++ < 20)
            found += "    " + line + "\n";
    }
    // The missing functions come after any compiler errors.
    if (!lacking.empty()) {
        found += "  the library lacks:\n";
        for (const std::string &name : lacking)
            found += "    " + name + "\n";
    }
    // The program failed to build, but the log names nothing about it; the log's path is given so
    // it can be read.
    if (found.empty()) return "    (no errors of it in " + work + "/build.log)\n";
    return found;
}

// One test object per case. main's factory returns it as a bus_test, and it holds its own copy of
// the case.
class module_run : public bus_test {
  public:
    explicit module_run(module_case c) : c_(std::move(c)) {}
    void TestBody() override;

  private:
    // A copy of the case, so the test does not depend on the table that cases() built.
    module_case c_;
};

void module_run::TestBody() {
    // Every program is checked before any is started. A single unbuilt program fails the case with
    // its build errors, and nothing runs.
    for (const proc &p : c_.procs)
        if (access(program_path(p.program).c_str(), X_OK) != 0)
            FAIL() << c_.name << ": the module program '" << p.program
                   << "' was not built against this library by modules.build:\n"
                   << build_errors(p.program);

    // Parallel to c_.procs by index. describe_all relies on kids[i] being procs[i], and it covers
    // only the processes started so far.
    std::vector<child *> kids;
    std::string transcript;
    // Gives each started process its command, status and the last 3000 bytes of its output, plus
    // its standard error when there is any.
    auto describe_all = [&] {
        std::string s;
        for (size_t i = 0; i < kids.size(); i++) {
            const proc &p = c_.procs[i];
            s += "--- " + p.label + ": " + command(p) + " (status " +
                 std::to_string(kids[i]->status) + ")\n" + tail(kids[i]->out, 3000);
            if (!kids[i]->err.empty()) s += "--- its standard error:\n" + tail(kids[i]->err, 3000);
        }
        return s;
    };

    // start is also the base of took, which the figures line prints.
    long long start = now_ms(), deadline = start + c_.deadline_s * 1000LL;
    // Processes start strictly in table order. One marked ready holds back the next until it has
    // said so.
    for (const proc &p : c_.procs) {
        std::vector<std::string> argv = {program_path(p.program)};
        argv.insert(argv.end(), p.args.begin(), p.args.end());
        child *k = spawn(argv, p.env);
        kids.push_back(k);
        // On failure every child started so far is stopped before FAIL() returns from the test
        // body.
        if (p.ready && !said_ready(k, 20000)) {
            for (child *c : kids)
                stop(c);
            FAIL() << c_.name << ": " << p.label << " did not say it was ready\n" << describe_all();
        }
        // Sent right after ready, before the next process of the table starts.
        if (p.signal_when_ready) kill(k->pid, p.signal_when_ready);
        // Stops the fixture's router, so every later process of the case runs without it.
        if (p.router_stopped_when_ready) stop(router);
    }

    // Background entries stay true, so they are never reported as not having ended.
    std::vector<bool> ended(kids.size(), true);
    for (size_t i = 0; i < kids.size(); i++)
        if (!c_.procs[i].background)
            ended[i] = wait_exit(kids[i], (int)std::max(0LL, deadline - now_ms()));
    // Measured after the waits and before the stops.
    long long took = now_ms() - start;
    // Every child is stopped, background ones and those already ended included. All the checks
    // below come after this.
    for (child *k : kids)
        stop(k);

    // Every fault is gathered into one failure, so a single run shows all of them.
    std::string faults;
    // label, then key, then value, from each process's output.
    std::map<std::string, std::map<std::string, std::string>> words;
    for (size_t i = 0; i < kids.size(); i++) {
        const proc &p = c_.procs[i];
        const child *k = kids[i];
        words[p.label] = said(k->out);
        // Either text on standard error is a fault, for background processes too.
        if (k->err.find("Sanitizer") != std::string::npos ||
            k->err.find("runtime error:") != std::string::npos)
            faults += p.label + ": a sanitizer reported a fault\n";
        // Nothing more is checked of a background process.
        if (p.background) continue;
        // The status is compared only when the process ended in time and a status was asked for.
        if (!ended[i])
            faults += p.label + ": did not end within " + std::to_string(c_.deadline_s) + " s\n";
        else if (p.status >= 0 && k->status != p.status)
            faults += p.label + ": ended with status " + std::to_string(k->status) + ", not " +
                      std::to_string(p.status) + "\n";
        if (p.quiet && !k->err.empty()) faults += p.label + ": said something on standard error\n";
        if (!p.err_never.empty() && k->err.find(p.err_never) != std::string::npos)
            faults += p.label + ": said '" + p.err_never + "' on standard error\n";
        // The second search starts one byte past the first match, so only texts marked once are
        // checked for a repeat.
        for (const auto &[text, once] : p.err_has) {
            size_t at = k->err.find(text);
            if (at == std::string::npos)
                faults += p.label + ": did not say '" + text + "' on standard error\n";
            else if (once && k->err.find(text, at + 1) != std::string::npos)
                faults += p.label + ": said '" + text + "' more than once\n";
        }
    }
    for (const expect &e : c_.expects) {
        // operator[] makes an empty map for a label no process has, so a mistyped label shows up
        // as "not said".
        auto &m = words[e.label];
        auto it = m.find(e.key);
        std::string where = e.label + " " + e.key;
        if (it == m.end()) {
            faults += where + ": not said\n";
        } else if (!e.numeric) {
            if (!one_of(it->second, e.text))
                faults += where + " is '" + it->second + "', not '" + e.text + "'\n";
        } else {
            // rest is where the parse stopped, so a trailing character, as in "12ms", leaves *rest
            // non-zero.
            char *rest;
            long v = strtol(it->second.c_str(), &rest, 10);
            // The empty test is needed because strtol of "" gives 0 with rest at the end. For
            // within 1 to 5 and "7" the fault reads "is '7', not 1 to 5".
            if (*rest || it->second.empty() || v < e.lo || v > e.hi)
                faults +=
                    where + " is '" + it->second + "', not " +
                    (e.lo == LONG_MIN   ? "at most " + std::to_string(e.hi)
                     : e.hi == LONG_MAX ? "at least " + std::to_string(e.lo)
                                        : std::to_string(e.lo) + " to " + std::to_string(e.hi)) +
                    "\n";
        }
    }

    // One line for each case that names figures, e.g. "figures busy_consumer:
    // consumer.received=100000 ... (whole case N ms)".
    if (!c_.figures.empty()) {
        std::string line = "figures " + c_.name + ":";
        for (const figure &f : c_.figures) {
            auto &m = words[f.label];
            auto it = m.find(f.key);
            line += " " + f.label + "." + f.key + "=" + (it == m.end() ? "?" : it->second);
        }
        printf("%s (whole case %lld ms)\n", line.c_str(), took);
        fflush(stdout);
    }
    // ADD_FAILURE rather than FAIL, since every check is already done and nothing follows.
    if (!faults.empty())
        ADD_FAILURE() << c_.name << ": " << c_.about << "\n" << faults << describe_all();
}

} // namespace

// InitGoogleTest runs first and takes its own flags out of argc and argv. Tests are registered
// before RUN_ALL_TESTS, so a filter sees every case.
int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    // Each factory captures its case by value and builds a fresh module_run whenever the test
    // runs.
    for (const module_case &c : cases())
        testing::RegisterTest("modules", c.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                              [c]() -> bus_test * { return new module_run(c); });
    return RUN_ALL_TESTS();
}

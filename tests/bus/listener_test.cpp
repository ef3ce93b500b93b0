// buslisten's filters, time stamps and, as a monitor, acknowledgements: the
// router, listeners and test modules, each a real process on the test's own
// socket.
#include "bus.h"

#include <algorithm>
#include <regex>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

using listener = bus_test;

namespace {

run_result testmod(const std::vector<std::string> &env, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {program("testmod")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env);
}

// "send 71>81 5": what a line is about, for comparing whole outputs.
std::string label(const std::string &line) {
    return json_field(line, "kind") + " " + json_field(line, "from") + ">" +
           json_field(line, "to") + " " + json_field(line, "msg");
}

std::vector<std::string> labels(const std::string &out) {
    std::vector<std::string> v;
    for (const auto &line : lines(out))
        v.push_back(label(line));
    return v;
}

double wall_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

double number(const std::string &text) {
    return strtod(text.c_str(), nullptr);
}

} // namespace

// ALAM (71) sends, posts and broadcasts, then DECM (72) posts and sends, to
// PLYM (81) and OVFM (83); a monitor sees them in this order, each send's
// acknowledgement right after it, as the sender waits for it.
static const char *const A = "send 71>81 5", *const A_ACK = "ack 81>71 5",
                         *const B = "post 71>83 7", *const C = "broadcast 71>0 5",
                         *const D = "post 72>81 7", *const E = "send 72>83 8",
                         *const E_ACK = "ack 83>72 8";

TEST_F(listener, FiltersChooseTheLinesInJoinedAndMonitorMode) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> want;
    } cases[] = {
        {{"--monitor"}, {A, A_ACK, B, C, D, E, E_ACK}},
        {{"--from", "71", "--monitor"}, {A, A_ACK, B, C}},
        {{"--from", "ALAM", "--from", "DECM", "--monitor"}, {A, A_ACK, B, C, D, E, E_ACK}},
        {{"--to", "PLYM", "--monitor"}, {A, A_ACK, D}},
        {{"--to", "0", "--monitor"}, {C}},
        {{"--msg", "MSG_APP_HB", "--monitor"}, {A, A_ACK, C}},
        {{"--from", "ALAM", "--to", "OVFM", "--monitor"}, {B}},
        {{"--to", "81", "--to", "83", "--msg", "7", "--monitor"}, {B, D}},
        // An acknowledgement goes with its send, not with who acknowledged.
        {{"--from", "PLYM", "--monitor"}, {}},
        // The count is of lines printed, acknowledgements among them.
        {{"-n", "2", "--msg", "7", "--monitor"}, {B, D}},
        {{"-n", "2", "--to", "OVFM", "--from", "DECM", "--monitor"}, {E, E_ACK}},
        // The receivers themselves: OVFM acknowledges E without printing it.
        {{"--from", "ALAM", "PLYM"}, {A, C}},
        {{"--msg", "7", "--msg", "MSG_APP_HB", "83"}, {B, C}},
    };
    // The monitors in turns, with the joined listeners (the receivers) in
    // each: the bus takes 8 monitors at once.
    std::vector<size_t> watching, joined;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const auto &a = cases[i].args;
        (std::find(a.begin(), a.end(), "--monitor") != a.end() ? watching : joined).push_back(i);
    }
    for (size_t first = 0; first < watching.size(); first += 6) {
        // The last turn's monitors have ended; the router may read their
        // hang-ups only now.
        for (int tries = 0; tries < 100; tries++) {
            auto st = run({program("busrouter"), "--status", "--json"}, env());
            if (st.out.find("\"kind\":\"monitor\"") == std::string::npos) break;
            usleep(20 * 1000);
        }
        std::vector<size_t> turn(joined);
        for (size_t i = first; i < watching.size() && i < first + 6; i++)
            turn.push_back(watching[i]);
        std::vector<child *> shown;
        for (size_t i : turn) {
            shown.push_back(listen(cases[i].args));
            ASSERT_TRUE(shown.back());
        }

        auto r = testmod(env(), {"71", "send", "81", "5", "1", "01", "2000", "post", "83", "7", "1",
                                 "02", "bcast", "5", "1", "03"});
        EXPECT_EQ(r.out, "send 0\npost 0\nbcast 0\n") << r.err;
        r = testmod(env(),
                    {"72", "post", "81", "7", "1", "04", "send", "83", "8", "1", "05", "2000"});
        EXPECT_EQ(r.out, "post 0\nsend 0\n") << r.err;

        for (size_t i = 0; i < shown.size(); i++)
            wait_lines(shown[i], cases[turn[i]].want.size());
        usleep(300 * 1000); // time for a line that should not come
        for (size_t i = 0; i < shown.size(); i++) {
            const auto &args = cases[turn[i]].args;
            SCOPED_TRACE(::testing::PrintToString(args));
            bool counted = args[0] == "-n";
            bool ended = wait_exit(shown[i], counted ? 5000 : 0);
            stop(shown[i]);
            EXPECT_EQ(labels(shown[i]->out), cases[turn[i]].want) << shown[i]->out;
            if (counted) {
                EXPECT_TRUE(ended) << "a count of printed lines ends the run";
                EXPECT_EQ(shown[i]->status, 0) << shown[i]->err;
            }
        }
    }
}

TEST_F(listener, EachLineIsStampedWhenItIsRead) {
    child *joined = listen({"81"});
    child *mon = listen({"--monitor"});
    ASSERT_TRUE(joined && mon);
    double before = wall_now();
    EXPECT_EQ(testmod(env(), {"71", "post", "81", "1", "1", ""}).status, 0);
    usleep(400 * 1000);
    EXPECT_EQ(testmod(env(), {"71", "send", "81", "2", "1", "", "2000", "post", "81", "3", "1", ""})
                  .status,
              0);
    ASSERT_TRUE(wait_lines(joined, 3)) << joined->out;
    ASSERT_TRUE(wait_lines(mon, 4)) << mon->out; // and the send's acknowledgement
    double after = wall_now();

    const std::regex seconds("[0-9]+\\.[0-9]{6}");
    for (child *c : {joined, mon}) {
        double last = 0;
        std::vector<double> stamps;
        for (const auto &line : lines(c->out)) {
            SCOPED_TRACE(line);
            std::string ts = json_field(line, "ts");
            EXPECT_TRUE(std::regex_match(ts, seconds));
            double t = number(ts);
            EXPECT_GE(t, before - 0.001);
            EXPECT_LE(t, after + 0.001);
            EXPECT_GE(t, last);
            last = t;
            stamps.push_back(t);
        }
        // To the microsecond: not every stamp ends in 000.
        EXPECT_TRUE(std::any_of(stamps.begin(), stamps.end(), [](double t) {
            return (long long)(t * 1e6 + 0.5) % 1000 != 0;
        })) << c->out;
        // The first message came alone, 400 ms before the others (less the
        // moment a listener may be late reading it).
        ASSERT_GE(stamps.size(), 2u);
        EXPECT_GE(stamps[1] - stamps[0], 0.3) << c->out;
    }
}

// Module 90 acknowledges 500 ms late, PLYM at once: each acknowledgement's
// line has its send's seq and the wait since the send's line, so the slow
// module shows. The monitor reads its copy of a send a moment after the
// receiver may have (later still under load), so a wait can be that moment
// short of the receiver's delay.
TEST_F(listener, MonitorShowsEachAcknowledgementWithItsSendAndWait) {
    child *slow = spawn({program("testmod"), "90", "slow", "500"});
    ASSERT_TRUE(wait_lines(slow, 1)) << slow->err;
    ASSERT_TRUE(listen({"81"}));
    child *mon = listen({"--monitor"});
    ASSERT_TRUE(mon);
    auto r = testmod(env(), {"71", "send", "90", "5", "1", "", "3000", "send", "81", "6", "1", "",
                             "3000", "send", "90", "7", "1", "", "3000"});
    EXPECT_EQ(r.out, "send 0\nsend 0\nsend 0\n") << r.err;
    ASSERT_TRUE(wait_lines(mon, 6)) << mon->out;

    auto got = lines(mon->out);
    const struct {
        const char *receiver, *msg;
        bool slow;
    } sends[] = {{"90", "5", true}, {"81", "6", false}, {"90", "7", true}};
    std::vector<std::string> seqs;
    for (int i = 0; i < 3; i++) {
        const std::string &send = got[2 * i], &ack = got[2 * i + 1];
        SCOPED_TRACE(send + "\n" + ack);
        EXPECT_EQ(label(send), std::string("send 71>") + sends[i].receiver + " " + sends[i].msg);
        EXPECT_EQ(label(ack), std::string("ack ") + sends[i].receiver + ">71 " + sends[i].msg);
        EXPECT_EQ(json_field(ack, "seq"), json_field(send, "seq"));
        EXPECT_EQ(json_field(send, "ms"), "<missing>");
        seqs.push_back(json_field(send, "seq"));

        EXPECT_TRUE(std::regex_match(json_field(ack, "ms"), std::regex("[0-9]+\\.[0-9]{3}")));
        double ms = number(json_field(ack, "ms"));
        double between = (number(json_field(ack, "ts")) - number(json_field(send, "ts"))) * 1000;
        EXPECT_NEAR(ms, between, 5.0) << "the wait runs from the send's line to the ack's";
        if (sends[i].slow) {
            EXPECT_GE(ms, 450.0);
            EXPECT_LT(ms, 3000.0); // acknowledged, so within the send's wait
        } else {
            EXPECT_LT(ms, 250.0);
        }
    }
    EXPECT_TRUE(seqs[0] != seqs[1] && seqs[1] != seqs[2] && seqs[0] != seqs[2])
        << seqs[0] << " " << seqs[1] << " " << seqs[2];
}

// A module slower than its sender's deadline does not answer after it
// (docs/bus.md, S2): a monitor shows the send and, of the two sends that
// reached the slow module, only the answer to the one still waited for.
TEST_F(listener, NoAnswerIsWrittenAfterItsSendersDeadline) {
    child *slow = spawn({program("testmod"), "90", "slow", "800"});
    ASSERT_TRUE(wait_lines(slow, 1)) << slow->err;
    child *mon = listen({"--monitor"});
    ASSERT_TRUE(mon);
    child *patient = nullptr;
    auto r = testmod(env(), {"71", "send", "90", "5", "1", "", "300"});
    EXPECT_EQ(r.out, "send -1\n");
    EXPECT_EQ(r.status, 2);
    patient = spawn({program("testmod"), "72", "send", "90", "5", "1", "", "5000"});
    ASSERT_TRUE(wait_exit(patient, 8000));
    EXPECT_EQ(patient->out, "send 0\n") << patient->err;
    ASSERT_TRUE(wait_lines(mon, 3)) << mon->out;
    EXPECT_EQ(labels(mon->out),
              (std::vector<std::string>{"send 71>90 5", "send 72>90 5", "ack 90>72 5"}));
}

// A monitor that attaches while a send waits sees only its acknowledgement:
// the line has no wait to tell.
TEST_F(listener, AcknowledgementOfASendNotSeenHasNoWait) {
    child *slow = spawn({program("testmod"), "90", "slow", "1500"});
    ASSERT_TRUE(wait_lines(slow, 1)) << slow->err;
    child *sender = spawn({program("testmod"), "71", "send", "90", "5", "1", "", "5000"});
    ASSERT_TRUE(wait_lines(slow, 2)) << slow->out; // "slow got 5": the send is on its way
    child *mon = listen({"--monitor"});
    ASSERT_TRUE(mon);
    ASSERT_TRUE(wait_lines(mon, 1)) << mon->err;
    std::string ack = lines(mon->out)[0];
    EXPECT_EQ(label(ack), "ack 90>71 5");
    EXPECT_EQ(json_field(ack, "seq"), "1");
    EXPECT_EQ(json_field(ack, "ms"), "null");
    EXPECT_TRUE(wait_exit(sender));
    EXPECT_EQ(sender->out, "send 0\n");
}

// A sender that starts again numbers its messages from 1 again: a send of
// the same sender, receiver and seq that was never acknowledged does not
// time the new one.
TEST_F(listener, SendNeverAcknowledgedDoesNotTimeALaterOne) {
    child *mon = listen({"--monitor"});
    child *mute = listen({"--no-ack", "82"});
    ASSERT_TRUE(mon && mute);
    auto r = testmod(env(), {"71", "send", "82", "5", "1", "", "300"});
    EXPECT_EQ(r.out, "send -1\n");
    stop(mute);
    ASSERT_TRUE(listen({"82"}));
    r = testmod(env(), {"71", "send", "82", "5", "1", "", "3000"});
    EXPECT_EQ(r.out, "send 0\n") << r.err;
    ASSERT_TRUE(wait_lines(mon, 3)) << mon->out;
    auto got = lines(mon->out);
    EXPECT_EQ(labels(mon->out),
              (std::vector<std::string>{"send 71>82 5", "send 71>82 5", "ack 82>71 5"}));
    // The router's tickets tell the two apart (docs/bus.md, S5); the
    // answer is timed from the send it answers.
    EXPECT_NE(json_field(got[0], "seq"), json_field(got[1], "seq"));
    EXPECT_EQ(json_field(got[1], "seq"), json_field(got[2], "seq"));
    EXPECT_LT(number(json_field(got[2], "ms")), 250.0) << got[2];
}

// The closest registered name of the kind is suggested when it is two edits
// away at most, as busprobe does.
TEST_F(listener, UnknownNamesAreRefusedWithTheirOption) {
    const std::string see = " (see busprobe -l)";
    const struct {
        std::vector<std::string> args;
        std::string err, tail;
    } cases[] = {
        {{"--from", "XYZZY", "--monitor"},
         "--from 'XYZZY' is neither a module id nor a module name",
         see},
        {{"--from", "NOPE", "--monitor"},
         "--from 'NOPE' is neither a module id nor a module name",
         "; did you mean ROTE?"},
        {{"--from", "plym", "--monitor"},
         "--from 'plym' is neither a module id nor a module name",
         "; did you mean PLYM?"},
        {{"--to", "PMLY", "81"},
         "--to 'PMLY' is neither a module id nor a module name",
         "; did you mean PLYM?"},
        {{"--to", "MSG_APP_HB", "81"},
         "--to 'MSG_APP_HB' is neither a module id nor a module name",
         see},
        {{"--from", "ALAM", "--msg", "PLYM", "--monitor"},
         "--msg 'PLYM' is neither a message id nor a message name",
         see},
        {{"--msg=MSG_PLAY_STATSU", "81"},
         "--msg 'MSG_PLAY_STATSU' is neither a message id nor a message name",
         "; did you mean MSG_PLAY_STATUS?"},
        {{"--msg", "4294967296", "--monitor"},
         "--msg '4294967296' is neither a message id nor a message name",
         see},
        {{"--msg", "-1", "--monitor"},
         "--msg '-1' is neither a message id nor a message name",
         see},
        {{"--to", "81x", "--monitor"}, "--to '81x' is neither a module id nor a module name", see},
        {{"--msg", "7", "XYZZY"}, "'XYZZY' is neither a module id nor a module name", see},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> argv = {program("buslisten")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv, env());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "buslisten: " + c.err + c.tail + "\n");
        EXPECT_EQ(r.out, "");
    }
}

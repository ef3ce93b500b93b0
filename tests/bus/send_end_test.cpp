// What a module's library promises at both ends of a send (docs/bus.md),
// against a router the test plays, so that the router's every word is the
// test's choice: the sender's errno and line for each verdict, the grace
// when the router says nothing, an answer over ZQBUS_REPLY_MAX (S6), the
// absolute deadlines a module writes from its hello on (J1); and the
// receiver's side, which never hands a send to filter() or answers it
// after its sender's deadline (S2), while posts go whatever theirs (P1).
#include "bus.h"
#include "bus_host.h"
#include "fake_router.h"
#include "raw_client.h"

#include <time.h>

using send_end = bus_test;

namespace {

// The bus's clock, as the library and the router read it.
uint32_t bus_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000);
}

// How far a frame's deadline lies ahead of now, in ms (negative: past).
int32_t ahead_of_now(const bus_frame &f) {
    return (int32_t)((uint32_t)f.status - bus_now());
}

// The next frame of a type from the module, others skipped.
bus_frame next_of(int fd, uint16_t type, int timeout_ms, std::string *payload = nullptr) {
    long long end = now_ms() + timeout_ms;
    for (long long left; (left = end - now_ms()) > 0;) {
        bus_frame f = read_frame(fd, (int)left, payload);
        if (f.type == type || f.type == 0) return f;
    }
    return {};
}

const int32_t MODULE = 70, DEST = 99; // 99 has no name: its label is "module 99"

// What the router the test plays does with the module's send.
enum class reply_kind {
    VERDICT, // a verdict of status
    ANSWER,  // the receiver's answer, status and `reply` bytes
    NOTHING, // no word at all
};

struct end_case {
    const char *name;
    reply_kind kind;
    int status;
    size_t reply;
    const char *text;    // the verdict's words, or "" for none
    const char *outcome; // "R ERRNO LEN" as testmod says it, sync and async alike
    const char *line;    // after "testmod: send message 9 to module 99: "; "" none
};

const end_case end_cases[] = {
    {"late", reply_kind::VERDICT, BUS_LATE, 0, "", "-1 ETIME 0",
     "no answer within 400 ms; it may have been carried out"},
    {"left", reply_kind::VERDICT, BUS_LEFT, 0, "", "-1 ECONNRESET 0",
     "module 99 left the bus before answering; it may have been carried out"},
    {"expired", reply_kind::VERDICT, BUS_EXPIRED, 0, "", "-1 ETIMEDOUT 0",
     "expired before the bus router could hand it over; it was not handed over, so not "
     "carried out"},
    {"no module", reply_kind::VERDICT, BUS_NO_MODULE, 0, "no module 99 on the bus",
     "-1 EHOSTUNREACH 0", "no module 99 on the bus; it was not handed over, so not carried out"},
    {"overloaded", reply_kind::VERDICT, BUS_OVERLOADED, 0, "module 99 is not reading its messages",
     "-1 ETIMEDOUT 0",
     "module 99 is not reading its messages; it was not handed over, so not carried out"},
    {"silence", reply_kind::NOTHING, 0, 0, "", "-1 ETIME 0",
     "no acknowledgement within 400 ms; the bus router did not say whether it was handed over: "
     "it may have been carried out"},
    {"largest answer", reply_kind::ANSWER, 0, ZQBUS_REPLY_MAX, "", "0 - 16384", ""},
    {"answer over the bound", reply_kind::ANSWER, 0, ZQBUS_REPLY_MAX + 1, "", "-1 EMSGSIZE 0",
     "the reply was over 16384 bytes"},
};

} // namespace

// Each way a send can end, by send_msg() and by send_msg_async(): its
// errno, its one line, and when it ends (at the verdict; with no word, at
// the deadline and the grace). The hello and the send carry absolute
// deadlines on the bus's clock.
TEST_F(send_end, EveryEndHasItsErrnoAndLine) {
    for (const char *op : {"outcome", "async-outcome"}) {
        for (const end_case &c : end_cases) {
            SCOPED_TRACE(std::string(op) + ", " + c.name);
            fake_router fake;
            ASSERT_TRUE(fake.listen_at(dir + "/fake.sock"));
            std::vector<std::string> args = {program("testmod"), std::to_string(MODULE), op,
                                             std::to_string(DEST), "400"};
            if (!strcmp(op, "outcome")) args.push_back(std::to_string(ZQBUS_REPLY_MAX));
            child *m = start(args, {"ZQBUS_SOCKET=" + fake.path, "ZQBUS_TIMEOUT_MS=2000"});
            children.push_back(m);
            ASSERT_TRUE(fake.welcome());
            // J1: the hello says until when its sender waits for the welcome.
            EXPECT_TRUE(fake.hello.flags & BUS_F_DEADLINE);
            int32_t hello_ahead = ahead_of_now(fake.hello);
            EXPECT_TRUE(hello_ahead > 1000 && hello_ahead <= 2000) << hello_ahead;

            bus_frame send = next_of(fake.fd, BUS_SEND, 5000);
            ASSERT_EQ(send.type, BUS_SEND);
            // The module's first message says its deadline too, on the same clock.
            EXPECT_TRUE(send.flags & BUS_F_DEADLINE);
            int32_t send_ahead = ahead_of_now(send);
            EXPECT_TRUE(send_ahead > 200 && send_ahead <= 400) << send_ahead;

            bus_frame f = {};
            f.to = MODULE;
            f.seq = send.seq;
            f.msg = send.msg;
            f.status = c.status;
            std::string words = c.text;
            if (c.kind == reply_kind::VERDICT) {
                f.type = BUS_VERDICT;
                ASSERT_TRUE(send_all(fake.fd, frame(f, words)));
            } else if (c.kind == reply_kind::ANSWER) {
                f.type = BUS_ACK;
                f.from = DEST;
                ASSERT_TRUE(send_all(fake.fd, frame(f, std::string(c.reply, 'r'))));
            }
            ASSERT_TRUE(wait_exit(m, 5000));
            long took = -1; // the call's own time, from the module's line
            size_t after = m->out.find(" after ");
            if (after != std::string::npos) took = atol(m->out.c_str() + after + 7);
            std::string got = m->out.substr(0, after);
            EXPECT_EQ(got, std::string(op) + " " + c.outcome) << m->out << m->err;
            if (*c.line) {
                EXPECT_EQ(m->err,
                          "testmod: send message 9 to module 99: " + std::string(c.line) + "\n");
                EXPECT_EQ(m->status, 2);
            } else {
                EXPECT_EQ(m->err, "");
                EXPECT_EQ(m->status, 0);
            }
            if (c.kind == reply_kind::NOTHING) {
                // Its deadline, then at most the grace for the router's word.
                EXPECT_GE(took, 400 - 50 + BUS_VERDICT_GRACE_MS) << m->out;
                EXPECT_LT(took, 400 + BUS_VERDICT_GRACE_MS + 700) << m->out;
            } else {
                EXPECT_LT(took, 250) << "it waited on after the router's word: " << m->out;
            }
        }
    }
}

namespace {

// A message as the router hands it over: from MODULE's peer 61 to the
// module, deadline_in ms from now on the bus's clock.
std::string handed(uint16_t type, uint32_t msg, uint32_t seq, int deadline_in) {
    bus_frame f = {};
    f.type = type;
    f.flags = BUS_F_DEADLINE;
    f.from = 61;
    f.to = MODULE;
    f.msg = msg;
    f.mask = 1;
    f.seq = seq;
    f.status = (int32_t)(bus_now() + (uint32_t)deadline_in);
    return frame(f, "x");
}

} // namespace

// S2 and P1 at the receiver: a send whose deadline has passed when the
// library comes to it never reaches filter() and is never answered; one
// whose filter() returns after its deadline is not answered either; a post
// past its deadline still reaches filter(); a send in time is answered.
TEST_F(send_end, NoSendReachesFilterOrIsAnsweredAfterItsDeadline) {
    fake_router fake;
    ASSERT_TRUE(fake.listen_at(dir + "/fake.sock"));
    child *m = start({program("testmod"), std::to_string(MODULE), "slow", "300"},
                     {"ZQBUS_SOCKET=" + fake.path});
    children.push_back(m);
    ASSERT_TRUE(fake.welcome());
    ASSERT_TRUE(wait_lines(m, 1)) << m->err;
    ASSERT_EQ(m->out, "slow ready\n");
    // Message 1 expired on its way; 2's filter() returns 300 ms late, 100 ms
    // after its deadline; 3, a post, expired too; 4 is in time. Message 2 is
    // read at once, and 3 and 4 wait behind it.
    ASSERT_TRUE(send_all(fake.fd, handed(BUS_SEND, 1, 101, -5) + handed(BUS_SEND, 2, 102, 200) +
                                      handed(BUS_POST, 3, 103, -5) +
                                      handed(BUS_SEND, 4, 104, 5000)));
    std::string payload;
    bus_frame ack = next_of(fake.fd, BUS_ACK, 3000, &payload);
    EXPECT_EQ(ack.type, BUS_ACK);
    EXPECT_EQ(ack.seq, 104u) << "the first answer is to the send still waited for";
    EXPECT_EQ(ack.to, 61);
    EXPECT_EQ(ack.msg, 4u);
    EXPECT_EQ(next_of(fake.fd, BUS_ACK, 500).type, 0) << "an answer after it";
    EXPECT_TRUE(wait_lines(m, 4, 2000));
    EXPECT_EQ(m->out, "slow ready\nslow got 2\nslow got 3\nslow got 4\n");
}

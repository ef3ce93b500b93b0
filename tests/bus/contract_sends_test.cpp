// The contract's promises about sends (docs/bus.md, S1–S6, and the clock of
// Words), end to end: a send reaches filter() only before its deadline; a
// caller is told whether a failed send may have been carried out; an answer
// reaches only the connection that asked, within its bound; a receiver that
// leaves is said at once; a module's own clock does not reach the wire.
#include "contract.h"
#include "raw_client.h"

#include <signal.h>
#include <unistd.h>

using contract_sends = contract;

namespace {

// The contract's words for "it may have been carried out" (S3, S4).
const char may_have[] = "may have been carried out";

// A send past its deadline never reaches filter(), whether the receiver was
// busy in filter() or stopped meanwhile (S1, S2). Its sender was told it
// failed; a later send is taken in order, so once the receiver has that one
// it has read past the failed one, and had to drop it.
TEST_F(contract_sends, SendPastItsDeadlineNeverReachesFilter) {
    enum receiver_state { BUSY_IN_FILTER, STOPPED };
    for (receiver_state state : {BUSY_IN_FILTER, STOPPED}) {
        SCOPED_TRACE(state == BUSY_IN_FILTER ? "busy in filter()" : "stopped");
        std::string id = state == BUSY_IN_FILTER ? "81" : "82";
        child *receiver = peer({id, "slow", "1500"});
        ASSERT_TRUE(receiver);
        child *first = nullptr;
        if (state == BUSY_IN_FILTER) {
            first = peer({"70", "send", id, "1", "5000"});
            ASSERT_TRUE(first);
            ASSERT_TRUE(wait_lines(receiver, 2, 5000)) << receiver->out;
            ASSERT_EQ(lines(receiver->out).at(1), "got 1");
        } else {
            kill(receiver->pid, SIGSTOP);
        }
        run_result late = peer_run({"71", "send", id, "2", "500"});
        outcome o = outcome_in(late.out, "send");
        ASSERT_TRUE(o.said) << late.out << late.err;
        EXPECT_EQ(o.result, -1) << late.out;
        if (state == STOPPED) {
            pause_ms(700); // stopped for more than a second in all
            kill(receiver->pid, SIGCONT);
        }
        run_result after = peer_run({"72", "send", id, "3", "8000"});
        EXPECT_EQ(outcome_in(after.out, "send").result, 0) << after.out << after.err;
        catch_up(receiver);
        EXPECT_TRUE(has_line(receiver->out, "got 3")) << receiver->out;
        EXPECT_FALSE(has_line(receiver->out, "got 2"))
            << "a send its sender had given up on reached filter(): " << receiver->out;
        if (first) {
            ASSERT_TRUE(wait_exit(first, 10000));
            EXPECT_EQ(outcome_in(first->out, "send").result, 0) << first->out << first->err;
        }
    }
}

// A send that reached filter() in time and was answered late may have been
// carried out: ETIME and the contract's line (S3). One never handed over
// (held for a receiver whose queue is full) was not: ETIMEDOUT, without
// that line, and it never reaches filter() (S1).
TEST_F(contract_sends, LateAnswerIsToldApartFromNeverHandedOver) {
    child *slow = peer({"81", "slow", "1500"});
    ASSERT_TRUE(slow);
    run_result late = peer_run({"70", "send", "81", "1", "500"});
    outcome o = outcome_in(late.out, "send");
    ASSERT_TRUE(o.said) << late.out << late.err;
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.errno_name, "ETIME") << o.text;
    EXPECT_NE(o.text.find(may_have), std::string::npos) << o.text;
    catch_up(slow);
    EXPECT_TRUE(has_line(slow->out, "got 1")) << "the late send was not handed over at all";

    // A stopped receiver whose queue is full: posts fill it until they fail.
    child *full = peer({"82", "slow", "0"});
    ASSERT_TRUE(full);
    kill(full->pid, SIGSTOP);
    auto flood = run({program("testmod"), "71", "flood", "82", "16384", "2000"},
                     env({"ZQBUS_TIMEOUT_MS=1000"}), 30000);
    ASSERT_EQ(flood.status, 2) << "the stopped receiver's queue never filled: " << flood.out;
    run_result held = peer_run({"72", "send", "82", "1", "500"});
    o = outcome_in(held.out, "send");
    ASSERT_TRUE(o.said) << held.out << held.err;
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.errno_name, "ETIMEDOUT") << o.text;
    EXPECT_EQ(o.text.find(may_have), std::string::npos) << o.text;
    kill(full->pid, SIGCONT);
    run_result after = peer_run({"73", "send", "82", "3", "20000"});
    EXPECT_EQ(outcome_in(after.out, "send").result, 0) << after.out << after.err;
    catch_up(full);
    EXPECT_TRUE(has_line(full->out, "got 3"));
    EXPECT_FALSE(has_line(full->out, "got 1")) << "a send never handed over reached filter()";
}

// The receiver's answer to a send, as its library writes it.
static std::string answer(const bus_frame &send, int32_t status, const std::string &reply = "") {
    bus_frame ack = {};
    ack.type = BUS_ACK;
    ack.to = send.from;
    ack.msg = send.msg;
    ack.seq = send.seq;
    ack.status = status;
    return frame(ack, reply);
}

// The next send that comes to a raw module, within timeout_ms; type 0 if none.
static bus_frame next_send(int fd, int timeout_ms) {
    bus_frame f = {};
    std::string payload;
    for (long long end = now_ms() + timeout_ms; f.type != BUS_SEND && now_ms() < end;)
        f = read_frame(fd, 200, &payload);
    return f;
}

// busprobe's second run, refused by the receiver, exits 2 with that refusal:
// the first run's late answer (same module id, same sequence number) is not
// taken for it (S5). The receiver is a raw module, so that the late answer
// surely comes while the second run waits, just before the refusal.
TEST_F(contract_sends, SecondRunGetsTheReceiversRefusalNotTheFirstRunsAnswer) {
    int fd = raw_join(sock, 81);
    ASSERT_GE(fd, 0);
    std::vector<std::string> request = {
        program("busprobe"), "-s", "-t", "81", "-c", "9", "-m", "01"};
    run_result first = run(request, env({"ZQBUS_TIMEOUT_MS=500"}));
    EXPECT_EQ(first.status, 2) << first.err;
    bus_frame first_send = next_send(fd, 100);
    ASSERT_EQ(first_send.type, BUS_SEND) << "the first run's send did not come";

    child *second = spawn(request, {"ZQBUS_TIMEOUT_MS=5000"});
    bus_frame second_send = next_send(fd, 5000);
    ASSERT_EQ(second_send.type, BUS_SEND) << "the second run's send did not come";
    // The late answer alone first, so that a run that takes it has it whole.
    ASSERT_TRUE(send_all(fd, answer(first_send, 0)));
    pause_ms(300);
    send_all(fd, answer(second_send, -5));
    ASSERT_TRUE(wait_exit(second, 10000));
    EXPECT_EQ(second->status, 2) << "the second run took an answer that was not its own: "
                                 << second->err;
    EXPECT_NE(second->err.find("refused by the receiver (status -5)"), std::string::npos)
        << second->err;
    close(fd);
}

// A destination that answers with 1,000,000 bytes: the answer never
// reaches the caller, sync or async, and the send fails (S6).
TEST_F(contract_sends, ReplyOverTheBoundNeverReachesTheCaller) {
    for (const char *kind : {"async", "send"}) {
        SCOPED_TRACE(kind);
        int fd = raw_join(sock, 90);
        ASSERT_GE(fd, 0);
        child *asker = peer({"70", kind, "90", "9", "3000"});
        ASSERT_TRUE(asker);
        std::string payload;
        bus_frame send = {};
        for (int i = 0; i < 20 && send.type != BUS_SEND; i++)
            send = read_frame(fd, 500, &payload);
        ASSERT_EQ(send.type, BUS_SEND) << "the send did not come";
        send_all(fd, answer(send, 0, std::string(1000000, 'x')), 5000);
        ASSERT_TRUE(wait_exit(asker, 10000)) << asker->out;
        outcome o = outcome_in(asker->out, kind);
        ASSERT_TRUE(o.said) << asker->out << asker->err;
        EXPECT_LT(o.result, 0) << "an answer over the bound was taken";
        EXPECT_EQ(o.reply, 0);
        EXPECT_EQ(o.errno_name, "EMSGSIZE") << o.text;
        EXPECT_NE(o.text.find("the reply was over 16384 bytes"), std::string::npos) << o.text;
        close(fd);
    }
}

// A receiver killed while its filter() runs: the send fails at once, long
// before its wait, with ECONNRESET and a line naming the receiver (S4).
TEST_F(contract_sends, ReceiverLeavingMidSendIsSaidAtOnceNamingIt) {
    child *receiver = peer({"81", "slow", "30000"});
    ASSERT_TRUE(receiver);
    child *asker = peer({"70", "send", "81", "4", "20000"});
    ASSERT_TRUE(asker);
    ASSERT_TRUE(wait_lines(receiver, 2, 5000)) << receiver->out;
    kill(receiver->pid, SIGKILL);
    ASSERT_TRUE(wait_exit(asker, 10000)) << "the sender waited on after its receiver left";
    outcome o = outcome_in(asker->out, "send");
    ASSERT_TRUE(o.said) << asker->out << asker->err;
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.errno_name, "ECONNRESET") << o.text;
    EXPECT_NE(o.text.find("module 81"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("left the bus before answering"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find(may_have), std::string::npos) << o.text;
}

// A module's own get_tick_count() counting from its start (or from
// anywhere, near a wrap of 32 bits too) times its own waits only: its
// sends and posts go through (Words: Deadline).
TEST_F(contract_sends, OwnClockOfTheProgramDoesNotReachTheWire) {
    child *receiver = listen({"81"});
    ASSERT_TRUE(receiver);
    for (const char *offset : {"0", "4294966296", "1099511627776"}) {
        SCOPED_TRACE(std::string("tick from the program's start plus ") + offset);
        auto r =
            run({program("tick_mod"), "70", "81"}, env({std::string("TICK_OFFSET_MS=") + offset}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "send 0\npost 0\n") << r.err;
    }
}

} // namespace

// A message that comes alone costs its receiver one read of the socket:
// a send and its answer are the common case of one frame per wake-up, and
// a read past the frame, told only that nothing more has come, would add a
// system call to each hop of the round trip. Both ends go through
// recv_counter (LD_PRELOAD), which writes a line for each recv.
#include "bus.h"

#include <fstream>
#include <string>

using reads = bus_test;

namespace {

#ifdef RECV_COUNTER
const char *const counter = RECV_COUNTER;
#else
// Sanitizer builds put their own recv in front of the C library's.
const char *const counter = nullptr;
#endif

// The environment that puts the counter in front of a program's C library.
// An emulator (qemu-arm) would take LD_PRELOAD for itself; QEMU_SET_ENV
// hands it to the program alone.
std::vector<std::string> counted(const std::string &record) {
    std::string preload = std::string("LD_PRELOAD=") + counter;
    return {"RECV_COUNTER_FILE=" + record, emulated() ? "QEMU_SET_ENV=" + preload : preload};
}

long recv_calls(const std::string &path) {
    std::ifstream in(path);
    long n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.rfind("recv ", 0) == 0;
    return n;
}

const int SENDS = 40;
// The join's answer and the odd wake-up for nothing (a signal).
const int SLACK = 6;

} // namespace

// A module that answers sends (its loop reads) and one that makes them one
// after another (it reads while it waits): one read per frame each, where
// reading until the socket says "nothing more" took two.
TEST_F(reads, AFrameThatComesAloneIsReadOnce) {
    if (!counter) GTEST_SKIP() << "no recv counter in sanitizer builds";
    std::string receiver_record = dir + "/receiver.recv", sender_record = dir + "/sender.recv";
    child *receiver = spawn_testmod({"90", "slow", "0"}, counted(receiver_record));
    ASSERT_TRUE(wait_lines(receiver, 1, 20000)) << receiver->err;
    ASSERT_EQ(receiver->out, "slow ready\n");

    std::vector<std::string> args = {"70"};
    for (int i = 0; i < SENDS; i++)
        args.insert(args.end(), {"send", "90", "9", "1", "0a0b", "5000"});
    child *sender = spawn_testmod(args, counted(sender_record));
    ASSERT_TRUE(wait_exit(sender, 60000));
    ASSERT_EQ(sender->status, 0) << sender->err;
    ASSERT_TRUE(wait_lines(receiver, 1 + SENDS, 5000)) << receiver->out;

    const struct {
        const char *who;
        const std::string &record;
    } ends[] = {{"receiver", receiver_record}, {"sender", sender_record}};
    for (const auto &e : ends) {
        long calls = recv_calls(e.record);
        EXPECT_GE(calls, SENDS) << e.who << ": the counter saw fewer reads than frames";
        EXPECT_LE(calls, SENDS + SLACK) << e.who << " read " << calls << " times for " << SENDS
                                        << " frames that came one at a time";
    }
}

/*
 * Tests the spool's delivery rules. Lines come out in append order and are marked sent with a
 * packet id. A line leaves only once it and every earlier line are acknowledged, and only a sync
 * makes those acknowledgements outlast a reopen. A rewind sends unacknowledged lines again, the
 * byte bound drops the oldest unacknowledged lines and counts them, and one directory admits one
 * process at a time.
 */
#include "spool_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>

TEST_F(spool_test, LinesGoInOrderAndLeaveOnlyOnceTheBrokerAcknowledgedThem) {
    open_spool();
    append(1, 10);
    ASSERT_EQ(send(5), range(1, 5));
    // Acknowledged out of order: the lines leave once every earlier one has.
    EXPECT_TRUE(spool_acked(&s, 1002));
    EXPECT_TRUE(spool_acked(&s, 1003));
    EXPECT_EQ(spool_first_unacked(&s), 1u);
    EXPECT_TRUE(spool_acked(&s, 1001));
    EXPECT_EQ(spool_first_unacked(&s), 4u);
    EXPECT_FALSE(spool_acked(&s, 1002)) << "acknowledged twice";
    EXPECT_FALSE(spool_acked(&s, 77)) << "a packet id of no line";
    ASSERT_TRUE(spool_sync(&s));
    // Opened again, it hands over what the broker did not acknowledge.
    spool_recovery found = open_spool();
    EXPECT_FALSE(found.torn);
    // Ten appended less the three acknowledged and synced: 4..10, seven lines.
    EXPECT_EQ(found.lines, 7u);
    EXPECT_EQ(send(100), range(4, 10));
}

TEST_F(spool_test, AnAcknowledgementNotYetSyncedIsSentAgainAfterARestart) {
    open_spool();
    append(1, 6);
    send(6);
    for (int id = 1001; id <= 1003; id++)
        spool_acked(&s, id);
    ASSERT_TRUE(spool_sync(&s));
    spool_acked(&s, 1004); // the process ends before it syncs again
    open_spool();
    EXPECT_EQ(send(100), range(4, 6)) << "the duplicates are those after the last recorded";
}

TEST_F(spool_test, ALostConnectionSendsWhatWasInFlightAgainFirst) {
    open_spool(1 << 20, 200); // segments of a few lines: the rewind crosses them
    append(1, 20);
    ASSERT_EQ(send(8), range(1, 8));
    spool_acked(&s, 1001);
    spool_acked(&s, 1003); // 2 is not: 2 and on go again
    spool_rewind(&s);
    EXPECT_EQ(spool_in_flight(&s), 0u);
    EXPECT_EQ(send(100), range(2, 20));
    for (uint64_t n = 2; n <= 20; n++)
        EXPECT_TRUE(spool_acked(&s, (int)(1000 + n))) << n;
    EXPECT_FALSE(spool_has_unsent(&s));
    ASSERT_TRUE(spool_sync(&s));
    EXPECT_LE(segments().size(), 1u) << "acknowledged segments are removed";
    EXPECT_EQ(open_spool().lines, 0u);
}

TEST_F(spool_test, AtTheBoundTheOldestLinesGoAndAreCounted) {
    // One line a segment: the bound is exact to the line.
    const size_t r = record_bytes();
    struct {
        const char *name;
        uint64_t max_bytes;
        uint64_t appended, acked_first; // lines acknowledged before the last four come
        uint64_t dropped, first_left;
    } cases[] = {
        {"five fit, five appended", 5 * r, 5, 0, 0, 1},
        {"five fit, six appended", 5 * r, 6, 0, 1, 2},
        {"five fit, twelve appended", 5 * r, 12, 0, 7, 8},
        {"a byte short of five", 5 * r - 1, 6, 0, 2, 3},
        {"what was acknowledged is no loss", 5 * r, 9, 3, 1, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string rm = "rm -f '" + dir + "'/*";
        ASSERT_EQ(system(rm.c_str()), 0);
        // A segment of one record's size puts each line in its own file.
        open_spool(c.max_bytes, r);
        if (c.acked_first) {
            append(1, c.appended - 4);
            send(c.acked_first);
            for (uint64_t n = 1; n <= c.acked_first; n++)
                spool_acked(&s, (int)(1000 + n));
            ASSERT_TRUE(spool_sync(&s));
            append(c.appended - 3, c.appended);
        } else {
            append(1, c.appended);
        }
        EXPECT_EQ(s.dropped, c.dropped);
        EXPECT_LE(s.bytes, c.max_bytes);
        EXPECT_EQ(send(100), range(c.first_left, c.appended));
    }
}

TEST_F(spool_test, ALineLargerThanTheBoundAloneIsDroppedAndCounted) {
    open_spool(10 * record_bytes());
    append(1, 2);
    std::string big = line_of(3, 11 * record_bytes());
    EXPECT_EQ(spool_append(&s, "t", big.data(), big.size()), SPOOL_TOO_LARGE);
    EXPECT_EQ(s.dropped, 1u);
    append(4, 4);
    EXPECT_EQ(send(100), (std::vector<uint64_t>{1, 2, 4}));
}

TEST_F(spool_test, OneProcessAtATime) {
    open_spool();
    pid_t child = fork();
    // The parent still holds the spool open. The child exits 0 only on SPOOL_BUSY, and _exit ends
    // it without running the fixture's TearDown.
    if (child == 0) {
        spool other;
        spool_options o;
        o.dir = dir.c_str();
        o.max_bytes = 1 << 20;
        spool_recovery found;
        _exit(spool_open(&other, &o, &found) == SPOOL_BUSY ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second opened the spool";
}

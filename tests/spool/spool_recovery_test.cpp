#include "spool_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

static long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// Damage done to a segment of ten records of record_bytes() each.
struct damage {
    const char *name;
    long cut_at;      // the file is cut to this size (-1: not cut)
    long flip_at;     // this byte is changed (-1: none)
    std::string tail; // bytes appended
    uint64_t kept;    // whole records read back
    bool torn;        // whether that is damage (a file cut at a record's end is not)
};

TEST_F(spool_test, ATornOrDamagedFileIsReadUpToItsLastWholeRecordAndSaidOnce) {
    const long r = (long)record_bytes();
    const damage cases[] = {
        {"cut in the last header", 9 * r + 7, -1, "", 9, true},
        {"cut in the last body", 10 * r - 1, -1, "", 9, true},
        {"cut at a record's end", 8 * r, -1, "", 8, false},
        {"a byte of the last line changed", -1, 9 * r + 30, "", 9, true},
        {"a byte of its length changed", -1, 9 * r + 1, "", 9, true},
        {"a byte of its sequence number changed", -1, 9 * r + 9, "", 9, true},
        {"a byte in the middle changed", -1, 4 * r + 20, "", 4, true},
        {"zeros after the last", -1, -1, std::string(20, '\0'), 10, true},
        {"a header of a length no record has", -1, -1,
         std::string("\xff\xff\xff\x7f", 4) + std::string(12, '\0'), 10, true},
    };
    for (const damage &c : cases) {
        SCOPED_TRACE(c.name);
        std::string rm = "rm -f '" + dir + "'/*";
        ASSERT_EQ(system(rm.c_str()), 0);
        open_spool();
        append(1, 10);
        spool_close(&s);
        std::vector<std::string> files = segments();
        ASSERT_EQ(files.size(), 1u);
        if (c.cut_at >= 0) {
            ASSERT_EQ(truncate(files[0].c_str(), c.cut_at), 0);
        }
        int fd = open(files[0].c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        if (c.flip_at >= 0) {
            char b;
            ASSERT_EQ(pread(fd, &b, 1, c.flip_at), 1);
            b ^= 0x20;
            ASSERT_EQ(pwrite(fd, &b, 1, c.flip_at), 1);
        }
        if (!c.tail.empty()) {
            ASSERT_EQ(pwrite(fd, c.tail.data(), c.tail.size(), 10 * r), (ssize_t)c.tail.size());
        }
        close(fd);

        spool_recovery found = open_spool();
        EXPECT_EQ(found.torn, c.torn);
        EXPECT_EQ(found.lines, c.kept);
        if (c.torn) {
            EXPECT_EQ(found.torn_file, files[0]);
            EXPECT_EQ(found.torn_offset, (uint64_t)(c.kept * r));
        }
        EXPECT_EQ(file_size(files[0]), (long)c.kept * r) << "the damaged tail is cut off";
        // Lines appended now follow the whole ones, and the file reads back
        // whole: the damage is said once, not at every start.
        append(c.kept + 1, c.kept + 1);
        EXPECT_FALSE(open_spool().torn);
        EXPECT_EQ(send(100), range(1, c.kept + 1));
    }
}

// A child appends lines, hands them over and has them acknowledged, with a
// sync every few lines, until it is killed; the spool is then opened again.
TEST_F(spool_test, AKillAtAnyMomentLosesNoLineAppendedAndNoAcknowledgementsOrder) {
    // Each round kills the child at another moment; whatever the moment, the
    // same must hold.
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string rm = "rm -f '" + dir + "'/*";
        ASSERT_EQ(system(rm.c_str()), 0);
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        pid_t child = fork();
        if (child == 0) {
            close(progress[0]);
            open_spool(64 * 1024); // a small bound: segments come and go
            for (uint64_t n = 1;; n++) {
                append(n, n, 40 + n % 200);
                spool_line l;
                while (spool_next(&s, &l))
                    spool_sent(&s, l.seq, (int)(l.seq % 60000 + 1));
                // The broker acknowledges all but the last few.
                if (n > 5) spool_acked(&s, (int)((n - 5) % 60000 + 1));
                if (n % 7 == 0) spool_sync(&s);
                if (n == 200) (void)!write(progress[1], "x", 1); // under way
            }
        }
        close(progress[1]);
        char c;
        ASSERT_EQ(read(progress[0], &c, 1), 1);
        usleep((useconds_t)(round * 1000));
        kill(child, SIGKILL);
        int status;
        waitpid(child, &status, 0);
        close(progress[0]);

        spool_recovery found = open_spool(64 * 1024);
        // Every line from the first unacknowledged on is there, whole and in
        // order, to the last the child appended; none acknowledged before the
        // last sync comes back.
        spool_line l;
        uint64_t expect = found.first_seq, lines = 0;
        while (spool_next(&s, &l)) {
            ASSERT_EQ(l.seq, expect);
            ASSERT_EQ(l.line, line_of(l.seq, 40 + l.seq % 200));
            expect++;
            lines++;
        }
        EXPECT_EQ(lines, found.lines);
        EXPECT_GE(found.lines, 5u) << "the last five were never acknowledged";
        EXPECT_LE(found.lines, 5u + 7u + 1u) << "acknowledged lines came back beyond a sync";
        EXPECT_EQ(s.dropped, 0u);
    }
}

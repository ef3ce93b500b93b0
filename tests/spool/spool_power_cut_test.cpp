// A power cut played out: each sync the spool asks for is recorded (what
// size each file had, which directory entries there were), and the cut
// leaves the directory as the syncs made it durable: files whose entry was
// never synced are gone, the others cut to their size at their last sync.
#include "spool_fixture.h"

#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>

namespace {

std::map<ino_t, off_t> durable_size;                     // a file's size at its last sync
std::set<std::pair<std::string, ino_t>> durable_entries; // the directory's, at its last sync
std::string cut_dir;

int recording_sync(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        durable_size[st.st_ino] = st.st_size;
        return 0;
    }
    durable_entries.clear();
    DIR *d = opendir(cut_dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        durable_entries.insert({e->d_name, e->d_ino});
    if (d) closedir(d);
    return 0;
}

// The directory as the power cut leaves it.
void power_cut(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    std::vector<std::pair<std::string, ino_t>> files;
    while (dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') files.push_back({e->d_name, e->d_ino});
    if (d) closedir(d);
    for (const auto &f : files) {
        std::string path = dir + "/" + f.first;
        if (f.first == "lock") continue;
        if (!durable_entries.count(f))
            unlink(path.c_str());
        else
            EXPECT_EQ(
                truncate(path.c_str(), durable_size.count(f.second) ? durable_size[f.second] : 0),
                0);
    }
}

} // namespace

TEST_F(spool_test, APowerCutLosesNoLineASyncCovered) {
    // Cut at many moments, segments coming and going meanwhile: after it,
    // every line the last sync covered and the broker had not acknowledged
    // is there, whole and in order.
    for (uint64_t cut_after = 37; cut_after < 2000; cut_after += 181) {
        SCOPED_TRACE("cut after " + std::to_string(cut_after) + " lines");
        std::string rm = "rm -f '" + dir + "'/*";
        ASSERT_EQ(system(rm.c_str()), 0);
        durable_size.clear();
        durable_entries.clear();
        cut_dir = dir;
        spool_close(&s);
        s = spool();
        spool_options o;
        o.dir = dir.c_str();
        o.max_bytes = 1 << 20;
        o.segment_bytes = 4096; // a new segment every few dozen lines
        o.sync_fd = recording_sync;
        spool_recovery found;
        ASSERT_EQ(spool_open(&s, &o, &found), SPOOL_OPENED);
        uint64_t synced_first = 1, synced_end = 1; // what the last sync covered
        for (uint64_t n = 1; n <= cut_after; n++) {
            append(n, n, 40 + n % 100);
            spool_line l;
            while (spool_next(&s, &l))
                spool_sent(&s, l.seq, (int)l.seq);
            if (n > 20) spool_acked(&s, (int)(n - 20));
            if (n % 13 == 0) {
                ASSERT_TRUE(spool_sync(&s));
                synced_first = spool_first_unacked(&s);
                synced_end = s.next_seq;
            }
        }
        spool_close(&s); // closing syncs nothing
        power_cut(dir);

        found = open_spool();
        EXPECT_LE(found.first_seq, synced_first);
        spool_line l;
        uint64_t expect = found.first_seq;
        while (spool_next(&s, &l)) {
            ASSERT_EQ(l.seq, expect);
            ASSERT_EQ(l.line, line_of(l.seq, 40 + l.seq % 100));
            expect++;
        }
        EXPECT_GE(expect, synced_end) << "lines a sync covered were lost";
    }
}

// A spool in a directory of the test's own, and what its tests share.
#pragma once

#include "spool.h"
#include "spool_record.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

// The line the tests append as number n: its number first, then filler.
inline std::string line_of(uint64_t n, size_t size = 40) {
    std::string l = "line " + std::to_string(n) + " ";
    l.resize(size, 'x');
    return l;
}

// A record's size on disk for a line of line_of(n, size) on topic "t".
inline size_t record_bytes(size_t size = 40) {
    return SPOOL_HEADER_BYTES + 2 + 1 + size;
}

class spool_test : public ::testing::Test {
  protected:
    void SetUp() override {
        char path[] = "/tmp/spool-test-XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        dir = path;
    }
    void TearDown() override {
        spool_close(&s);
        std::string rm = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
    }

    // Opens (again) the spool of the test's directory.
    spool_recovery open_spool(uint64_t max_bytes = 1 << 20, uint64_t segment_bytes = 0) {
        spool_close(&s);
        s = spool();
        spool_options o;
        o.dir = dir.c_str();
        o.max_bytes = max_bytes;
        o.segment_bytes = segment_bytes;
        spool_recovery found;
        EXPECT_EQ(spool_open(&s, &o, &found), SPOOL_OPENED);
        return found;
    }

    void append(uint64_t from, uint64_t to, size_t size = 40) {
        for (uint64_t n = from; n <= to; n++) {
            std::string l = line_of(n, size);
            spool_append_result r = spool_append(&s, "t", l.data(), l.size());
            EXPECT_TRUE(r == SPOOL_APPENDED || r == SPOOL_APPENDED_DROPPING) << n;
        }
    }

    // Hands over up to n lines, each with packet id 1000 + its line's
    // number; the numbers of the lines, in the order they came.
    std::vector<uint64_t> send(size_t n) {
        std::vector<uint64_t> out;
        spool_line l;
        while (out.size() < n && spool_next(&s, &l)) {
            uint64_t number = std::stoull(l.line.substr(5));
            EXPECT_EQ(l.line, line_of(number, l.line.size()));
            EXPECT_EQ(l.topic, "t");
            spool_sent(&s, l.seq, (int)(1000 + number));
            out.push_back(number);
        }
        return out;
    }

    // The segment files in the directory.
    std::vector<std::string> segments() {
        std::vector<std::string> found;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = d ? readdir(d) : nullptr) {
            std::string name = e->d_name;
            if (name.size() > 6 && name.substr(name.size() - 6) == ".spool")
                found.push_back(dir + "/" + name);
        }
        if (d) closedir(d);
        std::sort(found.begin(), found.end());
        return found;
    }

    std::string dir;
    spool s;
};

inline std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t n = from; n <= to; n++)
        v.push_back(n);
    return v;
}

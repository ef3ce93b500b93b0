/*
 * Finds a program along PATH, /usr/sbin and /sbin; polls a child's output for a line holding a
 * needle; and counts a needle in text, overlaps included.
 */
#include "peers.h"

#include <stdlib.h>
#include <unistd.h>

std::string installed(const std::string &name) {
    // The two sbin directories come last, so a program found earlier in PATH wins.
    std::string path = std::string(getenv("PATH") ? getenv("PATH") : "") + ":/usr/sbin:/sbin";
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find(':', at);
        if (end == std::string::npos) end = path.size();
        std::string full = path.substr(at, end - at) + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
        at = end + 1;
    }
    return "";
}

std::string line_with(child *c, const std::string &needle, int timeout_ms) {
    for (long long end = now_ms() + timeout_ms;;) {
        for (const std::string &l : lines(c->out))
            if (l.find(needle) != std::string::npos) return l;
        if (now_ms() >= end) return "";
        // Waits at most 100 ms for one more line, then checks every line again.
        wait_lines(c, lines(c->out).size() + 1, 100);
    }
}

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    // Searching again from at + 1 counts overlaps: "aa" in "aaa" counts 2.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// busprobe against a private bus: what a listener should have received.
#pragma once

#include "bus.h"

#include <string>

// One message as buslisten prints it; the sender is always the probe (61).
struct arrival {
    std::string kind; // "send", "post" or "broadcast"
    int to;
    unsigned msg;
    unsigned mask;
    std::string data; // hexadecimal
};

inline void expect_arrival(const std::string &line, const arrival &want) {
    SCOPED_TRACE(line);
    EXPECT_EQ(json_field(line, "kind"), want.kind);
    EXPECT_EQ(json_field(line, "from"), "61");
    EXPECT_EQ(json_field(line, "to"), std::to_string(want.to));
    EXPECT_EQ(json_field(line, "msg"), std::to_string(want.msg));
    EXPECT_EQ(json_field(line, "mask"), std::to_string(want.mask));
    EXPECT_EQ(json_field(line, "len"), std::to_string(want.data.size() / 2));
    EXPECT_EQ(json_field(line, "data"), want.data);
}

// Line n (from 0) that the listener printed; empty when it never came.
inline std::string line_at(child *c, size_t n) {
    if (!wait_lines(c, n + 1)) return "";
    return lines(c->out)[n];
}

// Message n (from 0) that a monitor printed, leaving out its lines for
// acknowledgements; empty when it never came.
inline std::string message_at(child *c, size_t n) {
    for (size_t have = n + 1; wait_lines(c, have); have++) {
        std::vector<std::string> messages;
        for (const auto &line : lines(c->out))
            if (json_field(line, "kind") != "ack") messages.push_back(line);
        if (messages.size() > n) return messages[n];
    }
    return "";
}

// text repeated n times.
inline std::string repeat(const std::string &text, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += text;
    return s;
}

// Hexadecimal bytes followed by zero bytes up to size bytes.
inline std::string zero_filled(const std::string &hex, size_t size) {
    return hex + repeat("00", size - hex.size() / 2);
}

// The line of a send or post, with the closing blank lines, as it reaches a
// pipe: without the highlight, which is for terminals.
inline std::string request_line(const std::string &msg, const std::string &to, int len) {
    return "post msg :" + msg + " to :" + to + ", paramlen :" + std::to_string(len) + "\n\n\n";
}

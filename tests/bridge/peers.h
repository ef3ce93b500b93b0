// What the bridge's tests share: finding the peers' programs (mosquitto, its
// clients, openssl) and reading a client's output line by line.
#pragma once

#include "process.h"

#include <string>

// A program found in PATH or in /usr/sbin, or "" when it is not installed.
std::string installed(const std::string &name);

// The first line of c's output that holds needle, waiting for it at most
// timeout_ms; "" when none came.
std::string line_with(child *c, const std::string &needle, int timeout_ms = 10000);

// How many times needle is in text.
size_t count(const std::string &text, const std::string &needle);

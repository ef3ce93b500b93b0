// A private bus for one test: its own directory, socket and router.
#pragma once

#include "process.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

class bus_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // ZQBUS_SOCKET for this test's bus, plus extra entries; an extra
    // ZQBUS_SOCKET (another bus's) replaces it.
    std::vector<std::string> env(const std::vector<std::string> &extra = {}) const;
    // Starts buslisten with args; returns it once it has joined (or null).
    child *listen(const std::vector<std::string> &args,
                  const std::vector<std::string> &extra_env = {});
    // Runs busprobe with args to its end.
    run_result probe(const std::vector<std::string> &args,
                     const std::vector<std::string> &extra_env = {}, const child_io &io = {});
    // testmod ID args..., in the background.
    child *spawn_testmod(const std::vector<std::string> &args,
                         const std::vector<std::string> &env = {});
    // A testmod receiving count numbered messages (pausing pause_ms every
    // `every` of them), once it is on the bus; null (a failure) if it does not join.
    child *sink(int id, long count, long every = 0, long pause_ms = 0);
    // Starts a program in the background; stopped at the end of the test.
    child *spawn(const std::vector<std::string> &argv,
                 const std::vector<std::string> &extra_env = {}, const child_io &io = {});

    // A second bus in the same test: a router on socket, once it listens
    // (null on failure). Programs join it with {"ZQBUS_SOCKET=" + socket}.
    child *start_router(const std::string &socket);
    // Replaces the test's router with one started as prefix + busrouter +
    // args on the same socket, e.g. {"prlimit", "--nofile=32:32"}: the
    // prefix runs as it is, busrouter behind the emulator when there is one.
    void restart_router(const std::vector<std::string> &prefix,
                        const std::vector<std::string> &extra_env = {},
                        const std::vector<std::string> &args = {});

    std::string dir, sock;
    child *router = nullptr;
    std::vector<child *> children;
};

// The value of key in a one-line flat JSON object: the text of a number, or
// the contents of a string; "<missing>" when the key is absent.
std::string json_field(const std::string &line, const std::string &key);
// The line without key and its value (a number), as if it had never been there.
std::string without_field(const std::string &line, const std::string &key);

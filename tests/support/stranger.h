// A client of another user, for tests of who may use a bus.
#pragma once

#include <string>
#include <sys/types.h>

// Connects to the router at sock as user uid (from a child process that
// takes that user: root only) and says what the router answered: 'r'
// refused, naming the user; 'w' welcomed; 'c' closed without a reason;
// 'x' could not connect or become that user. The socket and its directory
// must let that user in, so that the router is the one to decide.
char stranger_connects(const std::string &sock, uid_t uid);

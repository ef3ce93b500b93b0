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

// A socket that user uid listens on at path, in a directory of that user's
// made for it in dir (which must let that user in): the listening process,
// or -1 when it could not listen. End it with stranger_stops().
pid_t stranger_listens(const std::string &dir, const std::string &path, uid_t uid);
void stranger_stops(pid_t pid);

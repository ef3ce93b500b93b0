// A router the test plays itself, for what no real router does: a socket
// of its own that takes one module's connection, reads its hello and
// welcomes it; the test then reads and writes the frames itself.
#pragma once

#include "bus_frame.h"

#include <string>

struct fake_router {
    int lfd = -1, fd = -1;
    std::string path;
    bus_frame hello = {}; // the module's hello, once welcomed
    ~fake_router();
    // Listens at p (true).
    bool listen_at(const std::string &p);
    // Takes the module's connection and its hello, and welcomes it (true).
    bool welcome();
};

/*
 * Plays the router for one module. listen_at binds and listens on a Unix socket. welcome waits up
 * to 10 s for a connection, reads its hello within 5 s and answers with a bare BUS_WELCOME header.
 * The test then reads and writes on fd directly.
 */
#include "fake_router.h"

#include "raw_client.h"

#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

fake_router::~fake_router() {
    if (fd >= 0) close(fd);
    if (lfd >= 0) close(lfd);
    // The file is unlinked only when listen_at opened a socket, so an instance that never listened
    // removes nothing.
    if (lfd >= 0) unlink(path.c_str()); // the next one may listen there
}

bool fake_router::listen_at(const std::string &p) {
    path = p;
    lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    return lfd >= 0 && bind(lfd, (sockaddr *)&addr, sizeof addr) == 0 && ::listen(lfd, 4) == 0;
}

bool fake_router::welcome() {
    pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return false;
    hello = read_frame(fd, 5000);
    if (hello.type != BUS_HELLO) return false;
    bus_frame f = {};
    f.type = BUS_WELCOME;
    return send_all(fd, frame(f));
}

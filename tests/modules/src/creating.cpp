// What create() sets errno to when it cannot join, one way each.
//   creating errors ID
//       create(ID) with ZQBUS_SOCKET naming: a path where nothing is
//       (no_router), a socket nobody listens on (router_ended), a path too
//       long for a socket (path_too_long); then on the test's own bus: a
//       module whose on_init() refuses (init_refused), one that joins
//       (joins) and calls create() again (again). Each says "0" or
//       "-1 ERRNO".
#include "bus_host.h"
#include "common.h"
#include "zq_event.h"
#include "zq_module.h"

#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class creating_module : public zq_module {
  public:
    explicit creating_module(bool refuse) : zq_module(51, 0, 16, 16, 0), refuse_(refuse) {}
    int on_init() override { return refuse_ ? -1 : 0; }

  private:
    bool refuse_;
};

// A socket bound at path, never listened on, then closed: connecting to
// it is refused as to a router that ended. 0, or -1.
static int dead_socket(const std::string &path) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    strcpy(addr.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    int r = fd < 0 || bind(fd, (sockaddr *)&addr, sizeof addr) < 0 ? -1 : 0;
    if (fd >= 0) close(fd);
    return r;
}

static void try_create(const char *key, const char *socket_path, bool refuse, unsigned id) {
    setenv("ZQBUS_SOCKET", socket_path, 1);
    auto *m = new creating_module(refuse);
    int r = m->create(id, nullptr);
    say_call(key, r, errno);
    if (r == 0) m->destroy();
    delete m;
}

int main(int argc, char **argv) {
    if (argc != 3 || strcmp(argv[1], "errors")) {
        fprintf(stderr, "usage: creating errors ID\n");
        return 1;
    }
    unsigned id = (unsigned)atoi(argv[2]);
    const char *own = getenv("ZQBUS_SOCKET");
    std::string bus = own ? own : "";
    std::string dir = bus.substr(0, bus.rfind('/'));
    try_create("no_router", (dir + "/nothing-here.sock").c_str(), false, id);
    std::string dead = dir + "/dead.sock";
    if (dead_socket(dead) < 0) say("dead_socket", "-1");
    try_create("router_ended", dead.c_str(), false, id);
    try_create("path_too_long", (dir + "/" + std::string(200, 'x') + ".sock").c_str(), false, id);
    try_create("init_refused", bus.c_str(), true, id);
    setenv("ZQBUS_SOCKET", bus.c_str(), 1);
    auto *m = new creating_module(false);
    {
        int got = m->create(id, nullptr);
        say_call("joins", got, errno);
    }
    {
        int got = m->create(id, nullptr);
        say_call("again", got, errno);
    }
    m->destroy();
    zq_module::terminate();
}

// A broker that says what a test tells it, byte for byte: for the bridge
// and busfleet to meet packets no real broker sends (malformed, out of
// order). fake_broker SOCKET HEX...: listens on the Unix socket SOCKET and
// gives the n-th connection the bytes of the n-th HEX once it has read the
// client's first bytes (its CONNECT), then reads until the client hangs up,
// or hangs up itself when HEX ends with '.' (the last HEX: every later
// connection too). Says "listening" on standard error once it listens,
// and what the client sent after its first bytes, once it hung up:
// "got HEX" (a line of its own for each connection).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static std::string bytes_of(const char *hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back((char)strtol(std::string(hex + i, 2).c_str(), nullptr, 16));
    return out;
}

static void serve(int fd, const char *hex) {
    char buf[4096];
    std::string bytes = bytes_of(hex);
    if (read(fd, buf, sizeof buf) <= 0) return;
    if (write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) return;
    if (hex[0] && hex[strlen(hex) - 1] == '.') return;
    std::string got;
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        for (ssize_t i = 0; i < n; i++) {
            static const char digits[] = "0123456789abcdef";
            got.push_back(digits[(unsigned char)buf[i] >> 4]);
            got.push_back(digits[buf[i] & 15]);
        }
    fprintf(stderr, "got %s\n", got.c_str());
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: fake_broker SOCKET HEX...\n");
        return 1;
    }
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[1]);
    unlink(argv[1]);
    if (bind(s, (struct sockaddr *)&a, sizeof a) < 0 || listen(s, 4) < 0) {
        perror("fake_broker");
        return 1;
    }
    fprintf(stderr, "listening\n");
    for (int n = 2;; n += n + 1 < argc) {
        int fd = accept(s, nullptr, nullptr);
        if (fd < 0) return 1;
        serve(fd, argv[n]);
        close(fd);
    }
}

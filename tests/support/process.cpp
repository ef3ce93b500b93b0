#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string program(const std::string &name) {
    return std::string(BUSPROBE_BIN_DIR) + "/" + name;
}

std::vector<std::string> with_emulator(const std::vector<std::string> &argv) {
    std::vector<std::string> full;
    const char *emu = getenv("BUSPROBE_TEST_EMULATOR");
#ifdef BUSPROBE_EMULATOR
    // A cross build's programs always go through the build's emulator.
    if (!emu) emu = BUSPROBE_EMULATOR;
#endif
    if (emu) {
        std::string words = emu, w;
        for (char ch : words + " ") {
            if (ch == ' ') {
                if (!w.empty()) full.push_back(w);
                w.clear();
            } else {
                w += ch;
            }
        }
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

bool emulated() {
    return !with_emulator({}).empty();
}

child *start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
             const child_io &io) {
    return start_native(with_emulator(argv), env, io);
}

// A pipe that already holds input, written before the child exists (a child
// that ends without reading cannot make the write fail); -1 on failure.
static int input_pipe(const std::string &input) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) < 0) return -1;
    fcntl(in[1], F_SETPIPE_SZ, (int)input.size() + 4096);
    bool written = write(in[1], input.data(), input.size()) == (ssize_t)input.size();
    close(in[1]);
    if (!written) {
        close(in[0]);
        return -1;
    }
    return in[0];
}

// A pseudo-terminal's master, with *slave open on its other side; output
// passes unchanged ("\n" stays "\n"). -1 on failure.
static int open_terminal(int *slave) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    if (grantpt(master) < 0 || unlockpt(master) < 0 ||
        (*slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        close(master);
        return -1;
    }
    struct termios t;
    if (tcgetattr(*slave, &t) == 0) {
        t.c_oflag &= ~(tcflag_t)OPOST;
        tcsetattr(*slave, TCSANOW, &t);
    }
    return master;
}

child *start_native(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const child_io &io) {
    std::vector<std::string> full = argv;

    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string kv = *e, key = kv.substr(0, kv.find('=') + 1);
        bool replaced = false;
        for (const auto &x : env)
            if (x.compare(0, key.size(), key) == 0) replaced = true;
        if (!replaced) envs.push_back(kv);
    }
    envs.insert(envs.end(), env.begin(), env.end());

    std::vector<char *> av, ev;
    for (auto &s : full)
        av.push_back(&s[0]);
    av.push_back(nullptr);
    for (auto &s : envs)
        ev.push_back(&s[0]);
    ev.push_back(nullptr);

    int out[2], err[2];
    if (io.terminal ? (out[0] = open_terminal(&out[1])) < 0 : pipe2(out, O_CLOEXEC) < 0)
        return nullptr;
    if (pipe2(err, O_CLOEXEC) < 0) return nullptr;
    int in = io.input ? input_pipe(*io.input) : -1;
    if (io.input && in < 0) return nullptr;
    // A background child may write more than a default pipe holds before
    // the test reads it; it must not block on its output meanwhile.
    if (!io.terminal) fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&fa, in, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Each child in a process group of its own: tests stop children with
    // SIGSTOP, and a stopped child in the test's own group would be hung up
    // by the kernel once that group is orphaned (a suite started in the
    // background by a shell that has exited) and another member exits.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    auto *c = new child;
    // A bare name (prlimit, sh) is looked up in PATH.
    int r = posix_spawnp(&c->pid, av[0], &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(err[1]);
    if (in >= 0) close(in);
    c->out_fd = out[0];
    c->err_fd = err[0];
    if (r != 0) {
        c->pid = -1;
        c->err = std::string("cannot start ") + av[0] + ": " + strerror(r);
    }
    return c;
}

// Reads whatever arrives within wait_ms; false when both pipes are closed.
static bool pump(child *c, int wait_ms) {
    pollfd p[2] = {{c->out_fd, POLLIN, 0}, {c->err_fd, POLLIN, 0}};
    int n = poll(p, 2, wait_ms);
    if (n <= 0) return c->out_fd >= 0 || c->err_fd >= 0;
    int *fds[2] = {&c->out_fd, &c->err_fd};
    std::string *bufs[2] = {&c->out, &c->err};
    for (int i = 0; i < 2; i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t got = read(*fds[i], buf, sizeof buf);
        if (got > 0) {
            bufs[i]->append(buf, (size_t)got);
        } else {
            close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return c->out_fd >= 0 || c->err_fd >= 0;
}

template <class Done> static bool read_until(child *c, int timeout_ms, Done done) {
    long long end = now_ms() + timeout_ms;
    while (!done()) {
        long long left = end - now_ms();
        if (left <= 0) return false;
        if (!pump(c, (int)left)) return done();
    }
    return true;
}

bool wait_err(child *c, const std::string &needle, int timeout_ms) {
    return read_until(c, timeout_ms, [&] { return c->err.find(needle) != std::string::npos; });
}

bool wait_lines(child *c, size_t n, int timeout_ms) {
    return read_until(c, timeout_ms, [&] {
        size_t count = 0;
        for (char ch : c->out)
            count += ch == '\n';
        return count >= n;
    });
}

static void reap(child *c, int options) {
    int st;
    if (c->pid > 0 && waitpid(c->pid, &st, options) == c->pid) {
        c->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        c->pid = -1;
    }
}

bool wait_exit(child *c, int timeout_ms) {
    long long end = now_ms() + timeout_ms;
    while (c->out_fd >= 0 || c->err_fd >= 0) {
        long long left = end - now_ms();
        if (left <= 0 || !pump(c, (int)left)) break;
    }
    while (c->pid > 0 && now_ms() < end) {
        reap(c, WNOHANG);
        if (c->pid > 0) {
            timespec ts = {0, 2000000};
            nanosleep(&ts, nullptr);
        }
    }
    return c->pid < 0;
}

void stop(child *c) {
    if (c->pid > 0) kill(c->pid, SIGTERM);
    if (!wait_exit(c, 3000) && c->pid > 0) {
        kill(c->pid, SIGKILL);
        wait_exit(c, 3000);
    }
    for (int *fd : {&c->out_fd, &c->err_fd})
        if (*fd >= 0) close(*fd), *fd = -1;
}

run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               int timeout_ms, const child_io &io) {
    return run_native(with_emulator(argv), env, timeout_ms, io);
}

run_result run_native(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                      int timeout_ms, const child_io &io) {
    child *c = start_native(argv, env, io);
    run_result r;
    r.timed_out = !wait_exit(c, timeout_ms);
    if (r.timed_out) stop(c);
    r.status = c->status;
    r.out = c->out;
    r.err = c->err;
    delete c;
    return r;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        v.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return v;
}

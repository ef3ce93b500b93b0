#include "scale_daemons.h"

#include "scale_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int write_file(const char *path, const char *text) {
    FILE *f = fopen(path, "w");
    if (!f) return -1;
    int ok = fputs(text, f) >= 0;
    return fclose(f) == 0 && ok ? 0 : -1;
}

static sockaddr_in loopback(int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

// Whether the daemon takes a connection (which is closed at once, before it
// says anything): on its Unix socket, or on its port.
static bool listening(const daemon_proc *d) {
    int fd = socket(d->port ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok;
    if (d->port) {
        sockaddr_in a = loopback(d->port);
        ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
    } else {
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", d->address);
        ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
    }
    close(fd);
    return ok;
}

// A port on 127.0.0.1 that nothing listens on now (the kernel's choice), or
// -1. Another program could take it before the daemon does: the daemon
// then fails to start, and says so in its log.
static int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Starts argv with its output in d->log and waits until it listens.
static int start(daemon_proc *d, const char *const argv[]) {
    d->pid = fork_child();
    if (d->pid < 0) {
        perror("bus_scale: fork");
        return -1;
    }
    if (d->pid == 0) {
        int fd = open(d->log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
        execvp(argv[0], (char *const *)argv);
        fprintf(stderr, "cannot start %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    for (int i = 0; i < 1000; i++) { // 10 s
        if (listening(d)) return 0;
        if (child_ended(&d->pid)) break;
        usleep(10000);
    }
    fprintf(stderr, "bus_scale: %s did not start (see %s)\n", d->name, d->log);
    end_child(&d->pid);
    return -1;
}

static void name(daemon_proc *d, const char *what, const char *dir, const char *sock) {
    d->name = what;
    snprintf(d->address, sizeof d->address, "%s/%s.sock", dir, sock);
    snprintf(d->log, sizeof d->log, "%s/%s.log", dir, sock);
}

// The router finds its socket, as the modules do, in $ZQBUS_SOCKET.
int start_router(const char *bin, const char *dir, daemon_proc *d) {
    name(d, "busrouter", dir, "bus");
    setenv("ZQBUS_SOCKET", d->address, 1);
    const char *argv[] = {bin, nullptr};
    return start(d, argv);
}

// A bus for this run alone, open to its own user, with the limits of
// Debian's session bus (the daemon's built-in ones allow 256 connections
// per user, too few for the idle ones).
int start_dbus(const char *bin, const char *dir, daemon_proc *d) {
    name(d, "dbus-daemon", dir, "dbus");
    char conf[2048], path[300], option[320];
    snprintf(conf, sizeof conf,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:path=%s</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
             "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
             "  <limit name=\"max_message_size\">1000000000</limit>\n"
             "  <limit name=\"max_completed_connections\">100000</limit>\n"
             "  <limit name=\"max_incomplete_connections\">10000</limit>\n"
             "  <limit name=\"max_connections_per_user\">100000</limit>\n"
             "  <limit name=\"max_match_rules_per_connection\">50000</limit>\n"
             "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
             "</busconfig>\n",
             d->address);
    snprintf(path, sizeof path, "%s/dbus.conf", dir);
    snprintf(option, sizeof option, "--config-file=%s", path);
    if (write_file(path, conf) < 0) {
        perror("bus_scale: dbus.conf");
        return -1;
    }
    const char *argv[] = {bin, option, "--nofork", "--nopidfile", nullptr};
    return start(d, argv);
}

// A broker on a Unix socket only. QoS 0 messages for a client that is
// behind wait in its queue, however long (max_queued_messages 0), instead
// of being dropped at 1000. Started as root it would change to the user
// "mosquitto", who cannot reach the run's private directory: it stays the
// user it is.
int start_mosquitto(const char *bin, const char *dir, daemon_proc *d) {
    name(d, "mosquitto", dir, "mosquitto");
    const passwd *pw = getpwuid(getuid());
    char conf[1024], path[300];
    snprintf(conf, sizeof conf,
             "listener 0 %s\n"
             "allow_anonymous true\n"
             "max_queued_messages 0\n"
             "persistence false\n"
             "log_type error\n"
             "log_type warning\n"
             "user %s\n",
             d->address, pw ? pw->pw_name : "root");
    snprintf(path, sizeof path, "%s/mosquitto.conf", dir);
    if (write_file(path, conf) < 0) {
        perror("bus_scale: mosquitto.conf");
        return -1;
    }
    const char *argv[] = {bin, "-c", path, nullptr};
    return start(d, argv);
}

// A server for this run alone, listening on the loopback address only: no
// cluster, gateway, leaf node or monitoring port (none is configured), no
// system account. A consumer that is behind gets up to 1 GiB waiting for it
// and a minute for each write before the server calls it slow and closes
// it, so that it delays messages rather than losing them, as the other
// daemons are set to.
int start_nats(const char *bin, const char *dir, daemon_proc *d) {
    name(d, "nats-server", dir, "nats");
    d->port = free_port();
    if (d->port < 0) {
        perror("bus_scale: a free port for nats-server");
        return -1;
    }
    snprintf(d->address, sizeof d->address, "nats://127.0.0.1:%d", d->port);
    char conf[1024], path[300];
    snprintf(conf, sizeof conf,
             "listen: \"127.0.0.1:%d\"\n"
             "max_connections: 100000\n"
             "max_pending: 1073741824\n"
             "write_deadline: \"60s\"\n"
             "no_system_account: true\n",
             d->port);
    snprintf(path, sizeof path, "%s/nats.conf", dir);
    if (write_file(path, conf) < 0) {
        perror("bus_scale: nats.conf");
        return -1;
    }
    const char *argv[] = {bin, "-c", path, nullptr};
    return start(d, argv);
}

void stop_daemon(daemon_proc *d) {
    end_child(&d->pid);
}

void remove_daemon_dir(const char *dir) {
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') unlinkat(dirfd(d), e->d_name, 0);
        closedir(d);
    }
    rmdir(dir);
}

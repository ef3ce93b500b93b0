// The four daemons of the scaling benchmark, each private to the run: its
// own configuration in the run's directory and its own Unix socket there
// (nats-server, which has none, a free TCP port on the loopback address
// alone), its output in a log file there, ended with the run (and with the
// benchmark, should that die first).
#pragma once

#include <sys/types.h>
#include <sys/un.h>

struct daemon_proc {
    const char *name;
    pid_t pid;
    char address[sizeof(((sockaddr_un *)0)->sun_path)]; // its socket, or its URL
    int port; // nats-server's TCP port on 127.0.0.1; 0 for a Unix socket
    char log[256];
};

// Each writes what its daemon needs into dir, starts bin and waits until it
// takes connections. 0, or -1 after saying why.
int start_router(const char *bin, const char *dir, daemon_proc *d);
int start_dbus(const char *bin, const char *dir, daemon_proc *d);
int start_mosquitto(const char *bin, const char *dir, daemon_proc *d);
int start_nats(const char *bin, const char *dir, daemon_proc *d);
// The floor: a relay that copies bytes between paired connections
// (scale_relay.cpp), a process of this program's.
int start_relay(const char *dir, daemon_proc *d);

// Ends the daemon (SIGTERM, then SIGKILL) and reaps it.
void stop_daemon(daemon_proc *d);

// Removes the directory with what the daemons left in it.
void remove_daemon_dir(const char *dir);

// The three daemons of the scaling benchmark, each private to the run: its
// own configuration and Unix socket in the run's directory, its output in a
// log file there, ended with the run (and with the benchmark, should that
// die first).
#pragma once

#include <sys/types.h>
#include <sys/un.h>

struct daemon_proc {
    const char *name;
    pid_t pid;
    char address[sizeof(((sockaddr_un *)0)->sun_path)]; // its socket
    char log[256];
};

// Each writes what its daemon needs into dir, starts bin and waits until the
// socket takes connections. 0, or -1 after saying why.
int start_router(const char *bin, const char *dir, daemon_proc *d);
int start_dbus(const char *bin, const char *dir, daemon_proc *d);
int start_mosquitto(const char *bin, const char *dir, daemon_proc *d);

// Ends the daemon (SIGTERM, then SIGKILL) and reaps it.
void stop_daemon(daemon_proc *d);

// Removes the directory with what the daemons left in it.
void remove_daemon_dir(const char *dir);

#include "proc_stats.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

static std::string proc_path(pid_t pid, const char *what) {
    return "/proc/" + std::to_string(pid) + "/" + what;
}

long status_kib(pid_t pid, const char *field) {
    FILE *f = fopen(proc_path(pid, "status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f)) {
        if (!strncmp(line, field, n) && line[n] == ':') {
            kib = strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return kib;
}

int open_fds(pid_t pid) {
    DIR *d = opendir(proc_path(pid, "fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// The fields of /proc/PID/stat after the program's name, which sits in
// parentheses and may hold spaces; empty when the process is gone.
static std::string stat_fields(pid_t pid) {
    FILE *f = fopen(proc_path(pid, "stat").c_str(), "r");
    if (!f) return "";
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    return p ? std::string(p + 1) : std::string();
}

double cpu_seconds(pid_t pid) {
    // utime and stime are the 12th and 13th fields after the name.
    std::string fields = stat_fields(pid);
    unsigned long long utime = 0, stime = 0;
    if (sscanf(fields.c_str(), " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
               &stime) != 2)
        return -1;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

long minor_faults(pid_t pid) {
    // minflt is the 8th field after the name.
    std::string fields = stat_fields(pid);
    long faults;
    if (sscanf(fields.c_str(), " %*c %*d %*d %*d %*d %*d %*u %ld", &faults) != 1) return -1;
    return faults;
}

bool alive(pid_t pid) {
    siginfo_t si = {};
    return pid > 0 && waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           si.si_pid == 0;
}

#include "scale_machine.h"

#include <dbus/dbus.h>
#include <mosquitto.h>
#include <nats/nats.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

// The first line of path that starts with prefix, what follows it, without
// its newline; "" when there is none.
static void read_line(const char *path, const char *prefix, char *out, size_t size) {
    out[0] = 0;
    FILE *f = fopen(path, "r");
    if (!f) return;
    char line[512];
    size_t n = strlen(prefix);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, prefix, n) != 0) continue;
        line[strcspn(line, "\n")] = 0;
        snprintf(out, size, "%s", line + n);
        break;
    }
    fclose(f);
}

void print_machine(void) {
    char model[256], debian[64], loadavg[128], load[3][16] = {"?", "?", "?"};
    read_line("/proc/cpuinfo", "model name\t: ", model, sizeof model);
    read_line("/etc/debian_version", "", debian, sizeof debian);
    read_line("/proc/loadavg", "", loadavg, sizeof loadavg);
    sscanf(loadavg, "%15s %15s %15s", load[0], load[1], load[2]);
    utsname u;
    uname(&u);
    int dmaj, dmin, dmic, mmaj, mmin, mrev;
    dbus_get_version(&dmaj, &dmin, &dmic);
    mosquitto_lib_version(&mmaj, &mmin, &mrev);
    // nats_GetVersion() only names the version: the library is not started
    // in this process, whose children start it each for itself.
    printf("machine: %s, %ld CPUs, %s %s %s%s%s; libnats %s, libmosquitto %d.%d.%d, libdbus "
           "%d.%d.%d; load %s %s %s\n",
           model[0] ? model : "unknown processor", sysconf(_SC_NPROCESSORS_ONLN), u.sysname,
           u.release, u.machine, debian[0] ? ", Debian " : "", debian, nats_GetVersion(), mmaj,
           mmin, mrev, dmaj, dmin, dmic, load[0], load[1], load[2]);
}

#include "lookup.h"

#include "rpc_names.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// The registry's walk takes no context: the name looked for and the id
// found pass through these.
static const char *wanted;
static long long found;

static int is_wanted(int id, const char *name) {
    if (strcmp(name, wanted) != 0) return 0;
    found = id;
    return 1;
}

// A whole decimal number in [lo, hi], else a name that walk finds.
static int lookup(const char *arg, long long lo, long long hi, int (*walk)(rpc_name_cb),
                  long long *id) {
    char *end;
    errno = 0;
    long long v = strtoll(arg, &end, 10);
    if (*arg && *end == 0 && errno == 0) {
        if (v < lo || v > hi) return -1;
        *id = v;
        return 0;
    }
    wanted = arg;
    if (!walk(is_wanted)) return -1;
    *id = found;
    return 0;
}

int module_arg(const char *arg, int *id) {
    long long v;
    if (lookup(arg, INT32_MIN, INT32_MAX, rpc_foreach_mod_name, &v) < 0) return -1;
    *id = (int)v;
    return 0;
}

int message_arg(const char *arg, unsigned *id) {
    long long v;
    if (lookup(arg, 0, UINT32_MAX, rpc_foreach_msg_name, &v) < 0) return -1;
    *id = (unsigned)v;
    return 0;
}

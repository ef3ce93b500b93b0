/*
 * Finds the registered name nearest a typed one: closest puts the typed text and a reset best
 * match in file statics, then walks the registry with consider as callback, which keeps a name
 * only when its distance is strictly smaller, so ties keep the earlier name. The statics let one
 * search run at a time.
 */
#include "suggest.h"

#include "rpc_names.h"

#include <string.h>

enum { NEAR = 2, LONGEST = 63 }; // names are kept as their first 63 characters

static const char *wanted;
static size_t wanted_len;
static const char *best;
static int best_distance;

static char lower(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

static int smallest(int a, int b) {
    return a < b ? a : b;
}

// The edit distance of a and b without regard to case, a swap of two
// neighbours counting as one edit (optimal string alignment); anything over
// NEAR reads as NEAR + 1.
static int distance(const char *a, size_t la, const char *b, size_t lb) {
    // Lengths more than NEAR apart already need over NEAR edits, so no table is built; the LONGEST
    // cap keeps rows inside their arrays.
    if (la > LONGEST || lb > LONGEST || la > lb + NEAR || lb > la + NEAR) return NEAR + 1;
    int before[LONGEST + 1], prev[LONGEST + 1], cur[LONGEST + 1];
    for (size_t j = 0; j <= lb; j++)
        prev[j] = (int)j;
    for (size_t i = 1; i <= la; i++) {
        cur[0] = (int)i;
        for (size_t j = 1; j <= lb; j++) {
            int cost = lower(a[i - 1]) != lower(b[j - 1]);
            int d = smallest(smallest(prev[j], cur[j - 1]) + 1, prev[j - 1] + cost);
            // before holds row i-2, so a swap such as mdoe against mode costs one more than the
            // cell two back.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
                lower(a[i - 2]) == lower(b[j - 1]))
                d = smallest(d, before[j - 2] + 1);
            cur[j] = d;
        }
        memcpy(before, prev, sizeof prev);
        memcpy(prev, cur, sizeof cur);
    }
    return smallest(prev[lb], NEAR + 1);
}

static int consider(int, const char *name) {
    int d = distance(wanted, wanted_len, name, strlen(name));
    if (d < best_distance) {
        best = name;
        best_distance = d;
    }
    return 0;
}

static const char *closest(const char *typed, int (*walk)(rpc_name_cb)) {
    wanted = typed;
    wanted_len = strlen(typed);
    best = nullptr;
    best_distance = NEAR + 1;
    walk(consider);
    return best;
}

const char *closest_mod_name(const char *typed) {
    return closest(typed, rpc_foreach_mod_name);
}

const char *closest_msg_name(const char *typed) {
    return closest(typed, rpc_foreach_msg_name);
}

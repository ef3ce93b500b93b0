/*
 * Keeps one array of ids for each filter kind, each with room for most entries. buslisten passes
 * argc, and each filter option uses at least one argument. filters_pass requires a match in every
 * kind that has ids and accepts any one id within a kind.
 */
#include "match.h"

#include <stdlib.h>

struct id_set {
    long long *ids;
    int n;
};

static id_set sets[FILTER_KINDS];

int filters_init(int most) {
    for (id_set &s : sets) {
        // Even when most is 0, room for one id is allocated.
        s.ids = (long long *)malloc((size_t)(most > 0 ? most : 1) * sizeof *s.ids);
        if (!s.ids) return -1;
    }
    return 0;
}

void filter_add(filter_kind kind, long long id) {
    id_set &s = sets[kind];
    s.ids[s.n++] = id;
}

// No ids of a kind: that kind lets everything through.
static bool matches(filter_kind kind, long long id) {
    const id_set &s = sets[kind];
    for (int i = 0; i < s.n; i++)
        if (s.ids[i] == id) return true;
    // A kind with no ids lets every value through.
    return s.n == 0;
}

bool filters_pass(int from, int to, unsigned msg) {
    return matches(BY_FROM, from) && matches(BY_TO, to) && matches(BY_MSG, msg);
}

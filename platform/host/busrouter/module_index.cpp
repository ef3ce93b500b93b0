// A chained hash table that doubles its buckets as it fills, so a lookup
// stays a step or two however many modules are on the bus.
#include "module_index.h"

#include <stdint.h>
#include <stdlib.h>

// Fibonacci hashing: ids are often consecutive, and the multiply spreads
// them over the high bits, which pick the bucket.
static unsigned bucket_of(int id, unsigned b) {
    return (uint32_t)id * 2654435769u >> (32 - b);
}

static int grow(module_index *x) {
    unsigned b = x->bits ? x->bits + 1 : 6, n = 1u << b;
    auto **t = (index_entry **)calloc(n, sizeof(index_entry *));
    if (!t) return -1;
    for (unsigned i = 0; i < x->n_buckets; i++)
        while (index_entry *e = x->buckets[i]) {
            x->buckets[i] = e->next;
            unsigned k = bucket_of(e->id, b);
            e->next = t[k];
            t[k] = e;
        }
    free(x->buckets);
    x->buckets = t;
    x->bits = b;
    x->n_buckets = n;
    return 0;
}

// A table that cannot grow stays as it is, only fuller.
int index_add(module_index *x, index_entry *e) {
    if (x->n_entries >= x->n_buckets && grow(x) < 0 && !x->n_buckets) return -1;
    unsigned k = bucket_of(e->id, x->bits);
    e->next = x->buckets[k];
    x->buckets[k] = e;
    x->n_entries++;
    return 0;
}

void index_remove(module_index *x, index_entry *e) {
    if (!x->n_buckets) return;
    for (index_entry **p = &x->buckets[bucket_of(e->id, x->bits)]; *p; p = &(*p)->next)
        if (*p == e) {
            *p = e->next;
            x->n_entries--;
            return;
        }
}

void *index_find(const module_index *x, int id) {
    if (!x->n_buckets) return nullptr;
    for (index_entry *e = x->buckets[bucket_of(id, x->bits)]; e; e = e->next)
        if (e->id == id) return e->value;
    return nullptr;
}

void index_free(module_index *x) {
    free(x->buckets);
    *x = {};
}

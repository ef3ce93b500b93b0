// A chained hash table that doubles its buckets as it fills, so a lookup
// stays a step or two however many modules are on the bus.
#include "module_index.h"

#include <stdint.h>
#include <stdlib.h>

static index_entry **buckets;
static unsigned bits, n_buckets, n_entries; // n_buckets is 1 << bits

// Fibonacci hashing: ids are often consecutive, and the multiply spreads
// them over the high bits, which pick the bucket.
static unsigned bucket_of(int id, unsigned b) {
    return (uint32_t)id * 2654435769u >> (32 - b);
}

static int grow(void) {
    unsigned b = bits ? bits + 1 : 6, n = 1u << b;
    auto **t = (index_entry **)calloc(n, sizeof(index_entry *));
    if (!t) return -1;
    for (unsigned i = 0; i < n_buckets; i++)
        while (index_entry *e = buckets[i]) {
            buckets[i] = e->next;
            unsigned k = bucket_of(e->id, b);
            e->next = t[k];
            t[k] = e;
        }
    free(buckets);
    buckets = t;
    bits = b;
    n_buckets = n;
    return 0;
}

// A table that cannot grow stays as it is, only fuller.
int index_add(index_entry *e) {
    if (n_entries >= n_buckets && grow() < 0 && !n_buckets) return -1;
    unsigned k = bucket_of(e->id, bits);
    e->next = buckets[k];
    buckets[k] = e;
    n_entries++;
    return 0;
}

void index_remove(index_entry *e) {
    if (!n_buckets) return;
    for (index_entry **p = &buckets[bucket_of(e->id, bits)]; *p; p = &(*p)->next)
        if (*p == e) {
            *p = e->next;
            n_entries--;
            return;
        }
}

void *index_find(int id) {
    if (!n_buckets) return nullptr;
    for (index_entry *e = buckets[bucket_of(id, bits)]; e; e = e->next)
        if (e->id == id) return e->value;
    return nullptr;
}

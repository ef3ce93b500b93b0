// The modules on the bus by id, so that routing a message finds its
// destination without walking every connection.
#pragma once

struct index_entry {
    int id;
    void *value;
    index_entry *next; // the index's own
};

// A chained hash table; zero-initialised it is empty.
struct module_index {
    index_entry **buckets;
    unsigned bits, n_buckets, n_entries; // n_buckets is 1 << bits
};

// Adds e (its id and value set; the id not yet in the index). 0, or -1 when
// out of memory.
int index_add(module_index *x, index_entry *e);
void index_remove(module_index *x, index_entry *e);
// The value of the entry with this id, or null.
void *index_find(const module_index *x, int id);
// Gives the table back; the entries are the caller's.
void index_free(module_index *x);

// The modules on the bus by id, so that routing a message finds its
// destination without walking every connection.
#pragma once

struct index_entry {
    int id;
    void *value;
    index_entry *next; // the index's own
};

// Adds e (its id and value set; the id not yet in the index). 0, or -1 when
// out of memory.
int index_add(index_entry *e);
void index_remove(index_entry *e);
// The value of the entry with this id, or null.
void *index_find(int id);

// The name registry: two lists of (id, name) in registration order.
#include "rpc_names.h"

#include "arena.h"

#include <stdio.h>

struct name_entry {
    int id;
    const char *name;
};

struct name_list {
    name_entry *v;
    int n, cap;
};

static name_list mods, msgs;

// The lists live in the arena (arena.h): a program registers its whole
// vocabulary as it starts, one list after the other, so each list is the
// arena's last piece while it grows and doubles where it lies.
static int grow(name_list *l) {
    int cap = l->cap ? 2 * l->cap : 64;
    auto *v = (name_entry *)arena_realloc(l->v, l->n * sizeof *l->v, cap * sizeof *l->v);
    if (!v) return -1;
    l->v = v;
    l->cap = cap;
    return 0;
}

static int add(name_list *l, int id, const char *name) {
    if (l->n == l->cap && grow(l) < 0) return -1;
    l->v[l->n++] = {id, name};
    return 0;
}

// Unknown ids are shown as their number. A ring of buffers keeps the last
// few such texts valid, so one printf can show several of them.
static const char *number_text(int id) {
    static char ring[8][12];
    static unsigned next;
    char *s = ring[next++ % 8];
    snprintf(s, sizeof ring[0], "%d", id);
    return s;
}

static const char *lookup(const name_list *l, int id) {
    for (int i = 0; i < l->n; i++)
        if (l->v[i].id == id) return l->v[i].name;
    return number_text(id);
}

static int walk(const name_list *l, rpc_name_cb cb) {
    for (int i = 0; i < l->n; i++) {
        int r = cb(l->v[i].id, l->v[i].name);
        if (r) return r;
    }
    return 0;
}

int rpc_add_mod_name(int id, const char *name) {
    return add(&mods, id, name);
}
int rpc_add_msg_name(int id, const char *name) {
    return add(&msgs, id, name);
}
const char *rpc_mod_name(int id) {
    return lookup(&mods, id);
}
const char *rpc_msg_name(int id) {
    return lookup(&msgs, id);
}
int rpc_foreach_mod_name(rpc_name_cb cb) {
    return walk(&mods, cb);
}
int rpc_foreach_msg_name(rpc_name_cb cb) {
    return walk(&msgs, cb);
}

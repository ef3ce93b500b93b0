// Every module's state, from its constructor until nothing refers to it:
// a module deleted while the loop still owes it something (its on_run, a
// batch under way, its loss to say) is freed after that.
#include "arena.h"
#include "module_lock.h"
#include "module_priv.h"

#include <string.h>

static zq_mod_priv *modules;

zq_mod_priv *new_priv(void) {
    auto *p = (zq_mod_priv *)arena_alloc(sizeof(zq_mod_priv));
    if (!p) return nullptr;
    memset(p, 0, sizeof *p);
    p->next_priv = modules;
    modules = p;
    return p;
}

zq_mod_priv *all_modules(void) {
    return modules;
}

void release_if_orphan(zq_mod_priv *p) {
    if (p->self || p->run_pending || p->draining || p->loss_pending || p->ready || p->waiting)
        return;
    for (zq_mod_priv **pp = &modules; *pp; pp = &(*pp)->next_priv)
        if (*pp == p) {
            *pp = p->next_priv;
            break;
        }
    evl_timer_cancel(&p->tick);
    evl_timer_cancel(&p->rejoin.timer);
    forget_gathered(p);
    drop_inbox(p);
    drop_async(p);
    drop_owed(p);
    drop_parked(p);
    arena_free(p->flight);
    arena_free(p);
}

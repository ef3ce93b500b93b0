// Lists of clients threaded through their records (router_state.h): adding
// and taking out are constant work, whatever the number of connections.
#include "router_state.h"

void list_add(client_list *l, client *c, client_link client::*link) {
    client_link &k = c->*link;
    if (k.on) return;
    k.on = 1;
    k.prev = nullptr;
    k.next = l->first;
    if (l->first) (l->first->*link).prev = c;
    l->first = c;
    l->n++;
}

void list_remove(client_list *l, client *c, client_link client::*link) {
    client_link &k = c->*link;
    if (!k.on) return;
    if (k.prev)
        (k.prev->*link).next = k.next;
    else
        l->first = k.next;
    if (k.next) (k.next->*link).prev = k.prev;
    k = {};
    l->n--;
}

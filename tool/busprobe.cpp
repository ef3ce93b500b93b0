#include "busprobe.h"

#include "names.h"

enum { ROUTER_ID = 51 }; // "ROUT"

// Names are registered before the command line is read: options resolve
// names through the registry.
busprobe::busprobe() : zq_module(ROUTER_ID, 0, 16, 16, 0) {
    register_names();
}

busprobe::~busprobe() {}

int busprobe::on_init() {
    return 0;
}

void busprobe::on_release() {}

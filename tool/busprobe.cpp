#include "busprobe.h"

#include "ids.h"
#include "names.h"

// Names are registered before the command line is read: options resolve
// names through the registry.
busprobe::busprobe() : zq_module(MOD_ROUT, 0, 16, 16, 0) {
    register_names();
}

busprobe::~busprobe() {}

int busprobe::on_init() {
    return 0;
}

void busprobe::on_release() {}

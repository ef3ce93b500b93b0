// The tool's bus module. It keeps no state of its own: the request it
// carries out lives in the process-wide request state.
#pragma once

#include "zq_module.h"

class busprobe : public zq_module {
  public:
    busprobe();
    ~busprobe() override;
    int on_init() override;
    void on_release() override;
    void on_run(void *ctx) override;
};

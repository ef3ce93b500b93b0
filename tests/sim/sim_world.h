// One seeded run of the simulation: a router in a simulated world (sim_net.h)
// and many clients of random behaviour speaking the wire to it, the oracle
// (sim_oracle.h) checking every clause after every step.
#pragma once

#include "sim_clauses.h"

#include <stdint.h>
#include <string>

struct sim_result {
    bool failed[C_COUNT];
    uint64_t failed_step[C_COUNT];
    std::string failed_why[C_COUNT];
    uint64_t steps;    // the oracle's checks
    uint64_t messages; // messages the clients wrote
};

// Runs seed for steps random actions, then lets every client read and every
// deadline pass, and says which clauses failed and where first.
void sim_run(uint64_t seed, uint64_t steps, sim_result *out);

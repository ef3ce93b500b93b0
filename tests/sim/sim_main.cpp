// bus_sim: the router's seeded simulation (sim_world.h), one seed or many.
//
//   bus_sim                    SIM_SEEDS seeds (default 200) from SIM_FIRST (1),
//                              SIM_STEPS actions each (default 2000)
//   SIM_SEED=N bus_sim         that seed alone, each failure with its step
//   SIM_SEEDS=100000 bus_sim   the long run
//   bus_sim --list             the clauses checked
//   bus_sim --pending A,B      clauses the router is known not to keep yet:
//                              reported, not failing the run
//
// The run fails when a clause not pending fails; every failing clause is
// printed with its first failing seed, so that SIM_SEED=N replays it.
#include "sim_world.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

uint64_t setting(const char *name, uint64_t otherwise) {
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : otherwise;
}

struct tally {
    uint64_t seeds_failed = 0, first_seed = 0, first_step = 0;
    std::string first_why;
};

bool parse_pending(const char *list, bool pending[C_COUNT]) {
    std::string all = list;
    size_t at = 0;
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        std::string name =
            all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!name.empty()) {
            sim_clause c = sim_clause_named(name.c_str());
            if (c == C_COUNT) {
                fprintf(stderr, "bus_sim: no clause named %s (bus_sim --list)\n", name.c_str());
                return false;
            }
            pending[c] = true;
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    bool pending[C_COUNT] = {};
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--list")) {
            for (const sim_clause_info &c : sim_clauses)
                printf("%-13s %s\n", c.name, c.what);
            return 0;
        }
        if (!strcmp(argv[i], "--pending") && i + 1 < argc) {
            if (!parse_pending(argv[++i], pending)) return 2;
            continue;
        }
        fprintf(stderr, "usage: [SIM_SEED=N | SIM_SEEDS=N SIM_FIRST=N] [SIM_STEPS=N] bus_sim "
                        "[--list] [--pending CLAUSE,...]\n");
        return 2;
    }
    uint64_t steps = setting("SIM_STEPS", 2000);
    bool one = getenv("SIM_SEED") != nullptr;
    uint64_t first = one ? setting("SIM_SEED", 1) : setting("SIM_FIRST", 1);
    uint64_t seeds = one ? 1 : setting("SIM_SEEDS", 200);
    tally t[C_COUNT];
    uint64_t checks = 0, messages = 0;
    for (uint64_t seed = first; seed < first + seeds; seed++) {
        sim_result res;
        sim_run(seed, steps, &res);
        checks += res.steps;
        messages += res.messages;
        for (int c = 0; c < C_COUNT; c++) {
            if (!res.failed[c]) continue;
            if (one)
                printf("SIM_SEED=%llu SIM_STEPS=%llu step %llu: %s: %s\n", (unsigned long long)seed,
                       (unsigned long long)steps, (unsigned long long)res.failed_step[c],
                       sim_clauses[c].name, res.failed_why[c].c_str());
            if (!t[c].seeds_failed++) {
                t[c].first_seed = seed;
                t[c].first_step = res.failed_step[c];
                t[c].first_why = res.failed_why[c];
            }
        }
    }
    int status = 0;
    for (int c = 0; c < C_COUNT; c++) {
        if (!t[c].seeds_failed) {
            if (pending[c])
                printf("%-13s pending, yet held in every seed: take it off the pending list\n",
                       sim_clauses[c].name);
            continue;
        }
        printf("%-13s %s in %llu of %llu seeds; first SIM_SEED=%llu SIM_STEPS=%llu step %llu: %s\n",
               sim_clauses[c].name, pending[c] ? "fails (pending)" : "FAILS",
               (unsigned long long)t[c].seeds_failed, (unsigned long long)seeds,
               (unsigned long long)t[c].first_seed, (unsigned long long)steps,
               (unsigned long long)t[c].first_step, t[c].first_why.c_str());
        if (!pending[c]) status = 1;
    }
    printf("%llu seeds, %llu steps checked, %llu messages: %s\n", (unsigned long long)seeds,
           (unsigned long long)checks, (unsigned long long)messages,
           status ? "clauses broken" : "every clause not pending held");
    return status;
}

// Runs the registered benchmarks with the usual console output and then
// prints, from this run's own results, how ours compares with each peer.
#pragma once

#include <vector>

struct ratio_t {
    const char *label; // what is compared, as the table shows it
    const char *ours;  // benchmark names
    const char *peer;
};

// The ratio is the peer's median time per iteration over ours: above 1, ours
// is faster (for a throughput, it is ours over the peer's).
int run_benchmarks(int argc, char **argv, const std::vector<ratio_t> &ratios);

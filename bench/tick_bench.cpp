// The tick: a cached read, a fresh reading, and the clock_gettime under it.
#include <time.h>

#include <benchmark/benchmark.h>

#include "ratios.h"
#include "tick.h"

namespace {

// Times get_tick_count(0) after one refreshing call, so each iteration measures only the read of
// the reading already kept.
void cached(benchmark::State &state) {
    get_tick_count(1); // the first reading fills the cache
    for (auto _ : state)
        benchmark::DoNotOptimize(get_tick_count(0));
}

void fresh(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(get_tick_count(1));
}

// The baseline: both ratio rows below divide a tick benchmark's time by this one.
void clock(benchmark::State &state) {
    struct timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Marking ts as used keeps the compiler from dropping the clock_gettime call whose result
        // nothing else reads.
        benchmark::DoNotOptimize(ts);
    }
}

} // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("tick/get_tick_count(0)", cached);
    benchmark::RegisterBenchmark("tick/get_tick_count(1)", fresh);
    benchmark::RegisterBenchmark("tick/clock_gettime", clock);
    // Each row gives a label, then two registered benchmark names, matching those above character
    // for character, whose times are divided.
    return run_benchmarks(
        argc, argv,
        {
            {"get_tick_count(0) / clock_gettime", "tick/get_tick_count(0)", "tick/clock_gettime"},
            {"get_tick_count(1) / clock_gettime", "tick/get_tick_count(1)", "tick/clock_gettime"},
        });
}

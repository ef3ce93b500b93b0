/*
 * Runs the registered benchmarks through a console reporter that also records, by benchmark name,
 * each result's CPU time per iteration in seconds and its bytes per second. After the usual
 * console output, it prints one table line per requested ratio. When individual repetitions are
 * reported, their median is computed here. When only aggregates are reported, the library's median
 * aggregate is used instead. A comparison whose benchmarks produced nothing, because they were
 * filtered out or failed, prints "not run" instead of a ratio.
 */
#include "ratios.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <stdio.h>
#include <string>

namespace {

struct sample_t {
    double seconds; // CPU time per iteration
    double bytes_per_second;
};

// The console report, and each repetition's result kept by benchmark name.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    explicit ratio_reporter(const std::vector<ratio_t> &ratios) : ratios_(ratios) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Each repetition when they are shown, else the medians of them.
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            // CPU time comes in the run's own time unit; dividing by the unit's multiplier gives
            // seconds, for example 2000 ns / 1e9 = 2e-6 s.
            sample_t s{run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit),
                       0};
            auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end()) s.bytes_per_second = bytes->second.value;
            if (run.run_type == Run::RT_Iteration)
                samples_[run.run_name.function_name].push_back(s);
            else if (run.aggregate_name == "median")
                medians_[run.run_name.function_name] = s;
            // The largest repetition count seen, used only for the table heading; it stays 1 when
            // no repetitions were asked.
            repetitions_ = std::max(repetitions_, run.repetitions);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nRatios, medians of %lld repetitions (CPU time); above 1 ours is faster:\n\n",
               (long long)repetitions_);
        printf("| %-36s | %7s | %-14s | %-14s |\n", "comparison", "ratio", "ours", "peer");
        printf("|%s|%s|%s|%s|\n", std::string(38, '-').c_str(), std::string(9, '-').c_str(),
               std::string(16, '-').c_str(), std::string(16, '-').c_str());
        for (const ratio_t &r : ratios_) {
            sample_t ours, peer;
            if (!median(r.ours, &ours) || !median(r.peer, &peer)) {
                printf("| %-36s | %7s | %-14s | %-14s |\n", r.label, "-", "not run", "");
                continue;
            }
            // Peer time over ours: a peer at 4 ms and ours at 2 ms print 2.00x.
            printf("| %-36s | %6.2fx | %-14s | %-14s |\n", r.label, peer.seconds / ours.seconds,
                   show(ours).c_str(), show(peer).c_str());
        }
    }

  private:
    bool median(const std::string &name, sample_t *out) {
        auto it = samples_.find(name);
        if (it == samples_.end() || it->second.empty()) {
            auto m = medians_.find(name);
            if (m == medians_.end()) return false;
            *out = m->second;
            return true;
        }
        std::vector<sample_t> list = it->second;
        std::sort(list.begin(), list.end(),
                  [](const sample_t &a, const sample_t &b) { return a.seconds < b.seconds; });
        size_t n = list.size();
        *out = list[n / 2];
        if (n % 2 == 0) {
            out->seconds = (list[n / 2 - 1].seconds + list[n / 2].seconds) / 2;
            out->bytes_per_second =
                (list[n / 2 - 1].bytes_per_second + list[n / 2].bytes_per_second) / 2;
        }
        return true;
    }

    // A throughput where the benchmark counts bytes, else the time per call.
    static std::string show(const sample_t &s) {
        char text[32];
        if (s.bytes_per_second > 0)
            snprintf(text, sizeof text, "%.2f GB/s", s.bytes_per_second / 1e9);
        else
            snprintf(text, sizeof text, "%.2f ns", s.seconds * 1e9);
        return text;
    }

    std::vector<ratio_t> ratios_;
    std::map<std::string, std::vector<sample_t>> samples_;
    std::map<std::string, sample_t> medians_;
    int64_t repetitions_ = 1;
};

} // namespace

int run_benchmarks(int argc, char **argv, const std::vector<ratio_t> &ratios) {
    // Initialize strips the flags it recognises from argv, so anything left over is unknown and
    // exits with 1 before any benchmark runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter(ratios);
    // RunSpecifiedBenchmarks calls the reporter's Finalize at the end, so the ratio table is
    // printed before this returns.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

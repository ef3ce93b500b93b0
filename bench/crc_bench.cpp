// CRC-32: zq_gen_crc (the method it picks on this processor) and the
// portable braided tables, beside zlib's crc32 and the byte-at-a-time loop.
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "digest.h"
#include "ratios.h"

namespace {

// Registers four CRC-32 benchmarks at each of two sizes, 64 KiB and 16 MiB, and hands them to
// run_benchmarks with the pairs whose ratios it should print. Every benchmark hashes the same
// pseudo-random bytes. data builds that buffer from a fixed seed and returns a copy of its first
// len bytes. crc_run feeds each CRC result back in as the next starting value and passes it to
// DoNotOptimize, so no iteration can be skipped. It then reports bytes processed for the
// throughput column. The names built here must match the strings in main's ratio list, or that row
// prints "not run".
std::vector<unsigned char> data(size_t len) {
    static std::vector<unsigned char> bytes;
    // A longer length regenerates the whole buffer from seed 1, so the first len bytes are the
    // same whatever order the sizes are asked in.
    if (bytes.size() < len) {
        std::mt19937 rng(1);
        bytes.resize(len);
        for (auto &b : bytes)
            b = (unsigned char)rng();
    }
    return std::vector<unsigned char>(bytes.begin(), bytes.begin() + (long)len);
}

template <typename F> void crc_run(benchmark::State &state, size_t len, F crc) {
    std::vector<unsigned char> bytes = data(len);
    uint32_t c = 0xFFFFFFFF;
    for (auto _ : state) {
        c = crc(c, bytes.data(), len);
        benchmark::DoNotOptimize(c);
    }
    // Bytes per iteration times iterations, for example 65536 × 1000 = 65536000 at 64 KiB, which
    // the reporter turns into GB/s.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)len);
}

const struct {
    const char *name;
    size_t len;
} sizes[] = {{"64KiB", 64 << 10}, {"16MiB", 16 << 20}};

void register_all() {
    for (auto &s : sizes) {
        // Names take the form crc32/METHOD/SIZE, such as crc32/zlib/64KiB, which are exactly the
        // strings main's ratio rows look up.
        std::string at = std::string("/") + s.name;
        size_t len = s.len;
        benchmark::RegisterBenchmark(
            ("crc32/zq_gen_crc" + at).c_str(), [len](benchmark::State &st) {
                crc_run(st, len, [](uint32_t c, const unsigned char *p, size_t n) {
                    return (uint32_t)zq_gen_crc(c, (const char *)p, n);
                });
            });
        benchmark::RegisterBenchmark(("crc32/braid" + at).c_str(), [len](benchmark::State &st) {
            crc_run(st, len, zq_crc32_braid);
        });
        benchmark::RegisterBenchmark(("crc32/zlib" + at).c_str(), [len](benchmark::State &st) {
            // zlib inverts on entry and exit; the inversions cost nothing here.
            crc_run(st, len, [](uint32_t c, const unsigned char *p, size_t n) {
                return (uint32_t)crc32(c, p, (uInt)n);
            });
        });
        benchmark::RegisterBenchmark(("crc32/bytewise" + at).c_str(), [len](benchmark::State &st) {
            crc_run(st, len, zq_crc32_bytewise);
        });
    }
}

} // namespace

int main(int argc, char **argv) {
    register_all();
    return run_benchmarks(
        argc, argv,
        {
            {"zq_gen_crc / zlib crc32, 64 KiB", "crc32/zq_gen_crc/64KiB", "crc32/zlib/64KiB"},
            {"zq_gen_crc / zlib crc32, 16 MiB", "crc32/zq_gen_crc/16MiB", "crc32/zlib/16MiB"},
            {"braided tables / zlib crc32, 64 KiB", "crc32/braid/64KiB", "crc32/zlib/64KiB"},
            {"braided tables / zlib crc32, 16 MiB", "crc32/braid/16MiB", "crc32/zlib/16MiB"},
            {"zq_gen_crc / byte at a time, 64 KiB", "crc32/zq_gen_crc/64KiB",
             "crc32/bytewise/64KiB"},
            {"zq_gen_crc / byte at a time, 16 MiB", "crc32/zq_gen_crc/16MiB",
             "crc32/bytewise/16MiB"},
        });
}

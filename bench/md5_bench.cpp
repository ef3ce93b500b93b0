// MD5: md5_digest beside OpenSSL's EVP MD5 (its fastest path: the method
// fetched once, one context reused), each a whole digest per iteration.
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "digest.h"
#include "ratios.h"

namespace {

// Times md5_digest against OpenSSL's EVP MD5 at 64 KiB and 16 MiB, one whole digest per iteration,
// and asks run_benchmarks for the two ratios. random_bytes rebuilds the buffer from seed 2 for
// each benchmark, so both sides hash identical bytes. On the OpenSSL side the method is fetched
// and the context allocated once, before the timed loop, and each iteration only re-initialises
// the context. This keeps setup and teardown out of the measured time.
std::vector<unsigned char> random_bytes(size_t len) {
    std::mt19937 rng(2);
    std::vector<unsigned char> bytes(len);
    for (auto &b : bytes)
        b = (unsigned char)rng();
    return bytes;
}

void ours(benchmark::State &state, size_t len) {
    std::vector<unsigned char> bytes = random_bytes(len);
    char digest[16];
    for (auto _ : state) {
        // The length is cast to int, so it must stay below INT_MAX; the 16 MiB here is far under
        // that.
        md5_digest((const char *)bytes.data(), (int)len, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)len);
}

void openssl(benchmark::State &state, size_t len) {
    std::vector<unsigned char> bytes = random_bytes(len);
    EVP_MD *md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n;
    // A run skipped with an error is dropped by the reporter, so both ratio rows that use it print
    // "not run".
    if (!md5 || !ctx) state.SkipWithError("no MD5 in OpenSSL");
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md5, nullptr);
        EVP_DigestUpdate(ctx, bytes.data(), len);
        EVP_DigestFinal_ex(ctx, digest, &n);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)len);
    // Freed after the loop, so this cost also stays outside the timing.
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md5);
}

const struct {
    const char *name;
    size_t len;
} sizes[] = {{"64KiB", 64 << 10}, {"16MiB", 16 << 20}};

} // namespace

int main(int argc, char **argv) {
    for (auto &s : sizes) {
        std::string at = std::string("/") + s.name;
        size_t len = s.len;
        benchmark::RegisterBenchmark(("md5/md5_digest" + at).c_str(),
                                     [len](benchmark::State &st) { ours(st, len); });
        benchmark::RegisterBenchmark(("md5/openssl_evp" + at).c_str(),
                                     [len](benchmark::State &st) { openssl(st, len); });
    }
    return run_benchmarks(argc, argv,
                          {
                              {"md5_digest / OpenSSL EVP MD5, 64 KiB", "md5/md5_digest/64KiB",
                               "md5/openssl_evp/64KiB"},
                              {"md5_digest / OpenSSL EVP MD5, 16 MiB", "md5/md5_digest/16MiB",
                               "md5/openssl_evp/16MiB"},
                          });
}

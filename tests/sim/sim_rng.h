// The simulation's one source of chance: xoshiro256** seeded by splitmix64
// from the run's seed, so that a seed names a run exactly (no
// std::random_device, no clock).
#pragma once

#include <stdint.h>

struct sim_rng {
    uint64_t s[4];
};

inline uint64_t sim_splitmix(uint64_t *x) {
    uint64_t z = (*x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

inline void sim_rng_seed(sim_rng *r, uint64_t seed) {
    for (uint64_t &w : r->s)
        w = sim_splitmix(&seed);
}

inline uint64_t sim_rotl(uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

inline uint64_t sim_next(sim_rng *r) {
    uint64_t *s = r->s;
    uint64_t result = sim_rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = sim_rotl(s[3], 45);
    return result;
}

// A number in [lo, hi].
inline uint64_t sim_between(sim_rng *r, uint64_t lo, uint64_t hi) {
    return lo + sim_next(r) % (hi - lo + 1);
}

// True once in n.
inline bool sim_one_in(sim_rng *r, uint64_t n) {
    return sim_next(r) % n == 0;
}

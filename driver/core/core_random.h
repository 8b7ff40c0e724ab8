// The module's pseudo-random generator (Park-Miller minimal standard), seeded from the system's
// random source: hash seeds must not be guessable from the load time.
#pragma once

#include <cstdint>

// Component "core:random".
int gf_prng_init();
void gf_prng_exit();
// Never 0.
uint32_t gf_pseudo_random_u32();
// Sets the state (for tests); values are brought into 1 .. 2^31 - 2.
void gf_prng_seed(uint32_t seed);

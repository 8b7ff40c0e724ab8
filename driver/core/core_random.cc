#include "driver/core/core_random.h"

#include "driver/platform/gf_platform.h"

namespace {

constexpr uint32_t kModulus = 2147483647; // 2^31 - 1
constexpr uint32_t kMultiplier = 16807;
constexpr uint32_t kQuotient = 127773;    // modulus / multiplier
constexpr uint32_t kRemainder = 2836;     // modulus % multiplier

gf_spinlock g_lock = GF_SPINLOCK_INITIALIZER;
uint32_t g_state; // 0 = not seeded; guarded by g_lock

uint32_t normalise(uint32_t seed)
{
    seed %= kModulus;
    return seed ? seed : 1;
}

} // namespace

int gf_prng_init()
{
    uint32_t seed = normalise(gf_crypto_random_u32());
    gf_spin_lock(&g_lock);
    g_state = seed;
    gf_spin_unlock(&g_lock);
    return 0;
}

void gf_prng_exit() {}

void gf_prng_seed(uint32_t seed)
{
    gf_spin_lock(&g_lock);
    g_state = normalise(seed);
    gf_spin_unlock(&g_lock);
}

uint32_t gf_pseudo_random_u32()
{
    gf_spin_lock(&g_lock);
    if (g_state == 0) {
        gf_warn("need to call gf_prng_init() from init code\n");
        g_state = normalise(gf_crypto_random_u32());
    }
    // Schrage's method keeps 16807 * s mod (2^31 - 1) within 32 bits.
    int64_t s = g_state;
    int64_t t = int64_t(kMultiplier) * (s % kQuotient) - int64_t(kRemainder) * (s / kQuotient);
    if (t <= 0)
        t += kModulus;
    g_state = uint32_t(t);
    uint32_t r = g_state;
    gf_spin_unlock(&g_lock);
    return r;
}

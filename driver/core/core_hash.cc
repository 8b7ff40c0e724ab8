#include "driver/core/core_hash.h"

#include <bit>

namespace {

inline void mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= c; a ^= std::rotl(c, 4);  c += b;
    b -= a; b ^= std::rotl(a, 6);  a += c;
    c -= b; c ^= std::rotl(b, 8);  b += a;
    a -= c; a ^= std::rotl(c, 16); c += b;
    b -= a; b ^= std::rotl(a, 19); a += c;
    c -= b; c ^= std::rotl(b, 4);  b += a;
}

inline void final_mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    c ^= b; c -= std::rotl(b, 14);
    a ^= c; a -= std::rotl(c, 11);
    b ^= a; b -= std::rotl(a, 25);
    c ^= b; c -= std::rotl(b, 16);
    a ^= c; a -= std::rotl(c, 4);
    b ^= a; b -= std::rotl(a, 14);
    c ^= b; c -= std::rotl(b, 24);
}

// Byte i (0-3) of a word: its shift in the big-endian or the little-endian reading.
template <bool Big>
constexpr unsigned shift(unsigned i)
{
    return Big ? 24 - 8 * i : 8 * i;
}

// Up to 4 bytes of one word; a short tail fills the word from its first byte.
template <bool Big>
inline uint32_t word(const uint8_t* k, size_t n)
{
    uint32_t w = 0;
    for (size_t i = 0; i < n && i < 4; i++)
        w += uint32_t(k[i]) << shift<Big>(unsigned(i));
    return w;
}

template <bool Big>
uint32_t lookup3(const void* data, size_t len, uint32_t seed)
{
    const uint8_t* k = static_cast<const uint8_t*>(data);
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + uint32_t(len) + seed;
    while (len > 12) {
        a += word<Big>(k, 4);
        b += word<Big>(k + 4, 4);
        c += word<Big>(k + 8, 4);
        mix(a, b, c);
        len -= 12;
        k += 12;
    }
    if (len == 0)
        return c;
    a += word<Big>(k, len);
    if (len > 4)
        b += word<Big>(k + 4, len - 4);
    if (len > 8)
        c += word<Big>(k + 8, len - 8);
    final_mix(a, b, c);
    return c;
}

} // namespace

uint32_t hash_jenkins(const void* data, size_t len, uint32_t seed)
{
    return lookup3<true>(data, len, seed);
}

uint32_t hash_jenkins_little(const void* data, size_t len, uint32_t seed)
{
    return lookup3<false>(data, len, seed);
}

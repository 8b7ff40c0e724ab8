// The digest of machine traits: SHA-0 compression run from an all-zero context (zero chaining words,
// zero bit count), so keys depend on this exact variant and not on standard SHA values.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "common/byteorder.h"
#include "keyhold/internal.h"

namespace keyhold {

namespace {

void compress(uint32_t h[5], const uint8_t block[64], bool sha1_schedule)
{
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = qv::load_be32(block + 4 * t);
    for (int t = 16; t < 80; ++t) {
        uint32_t x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
        w[t] = sha1_schedule ? std::rotl(x, 1) : x;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t next = std::rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = next;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

void sha_update(Sha0State* s, const void* data, size_t length, bool sha1_schedule)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t bits = (uint64_t(s->bits_high) << 32 | s->bits_low) + uint64_t(length) * 8;
    s->bits_low = uint32_t(bits);
    s->bits_high = uint32_t(bits >> 32);
    while (length > 0) {
        size_t take = std::min<size_t>(64 - s->used, length);
        std::memcpy(s->block + s->used, p, take);
        s->used += uint32_t(take);
        p += take;
        length -= take;
        if (s->used == 64) {
            compress(s->h, s->block, sha1_schedule);
            s->used = 0;
        }
    }
}

void sha_final(Sha0State* s, uint8_t out[20], bool sha1_schedule)
{
    uint8_t length_be[8];
    qv::store_be32(length_be, s->bits_high);
    qv::store_be32(length_be + 4, s->bits_low);
    static const uint8_t pad[64] = {0x80};
    size_t pad_bytes = s->used < 56 ? 56 - s->used : 120 - s->used;
    sha_update(s, pad, pad_bytes, sha1_schedule);
    sha_update(s, length_be, 8, sha1_schedule);
    for (int i = 0; i < 5; ++i)
        qv::store_be32(out + 4 * i, s->h[i]);
}

}  // namespace keyhold

using keyhold::Sha0State;

extern "C" {

KEYHOLD_API void* GF_Initialize_Hash_Context(void)
{
    return std::calloc(1, sizeof(Sha0State));
}

KEYHOLD_API int GF_Add_To_Hash_Digest(void* ctx, const void* data, unsigned length)
{
    if (!ctx || (!data && length))
        return GF_FAILURE;
    keyhold::sha_update(static_cast<Sha0State*>(ctx), data, length, false);
    return GF_SUCCESS;
}

KEYHOLD_API int GF_Get_Final_Hash(void* ctx, unsigned char* out)
{
    if (!ctx || !out)
        return GF_FAILURE;
    keyhold::sha_final(static_cast<Sha0State*>(ctx), out, false);
    return GF_SUCCESS;
}

KEYHOLD_API int GF_Finalize_Hash_Context(void* ctx)
{
    if (!ctx)
        return GF_FAILURE;
    explicit_bzero(ctx, sizeof(Sha0State));
    std::free(ctx);
    return GF_SUCCESS;
}

KEYHOLD_API int GF_Get_Hash(void)
{
    return GF_SUCCESS;
}

}  // extern "C"

// AES-128-CBC contexts, the fixed IV, the random source and the stored path table.
#define OPENSSL_SUPPRESS_DEPRECATED  // the AES_* block interface is the one whose tail handling we keep
#include <openssl/aes.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keyhold/internal.h"

static_assert(sizeof(AES_KEY) == 244);

namespace keyhold {

namespace {

// Paths are kept masked, one word per character: the low byte XOR kPathMask, the upper bytes
// noise; kPathEnd closes a path.
constexpr uint8_t kPathMask = 0xA7;
constexpr uint32_t kPathEnd = 0xFFFFFFFF;

template <size_t N>
consteval std::array<uint32_t, N> masked(const char (&plain)[N])
{
    std::array<uint32_t, N> words{};
    for (size_t i = 0; i + 1 < N; ++i) {
        uint32_t noise = (uint32_t(i + 1) * 2654435761u >> 8) & 0x7FFFFF;
        words[i] = noise << 8 | (uint8_t(plain[i]) ^ kPathMask);
    }
    words[N - 1] = kPathEnd;
    return words;
}

constexpr auto kPath0 = masked("/proc/net/dev");
constexpr auto kPath1 = masked("/sys/class/net");
constexpr auto kPath2 = masked("/proc/meminfo");
constexpr auto kPath3 = masked("/proc/cpuinfo");
constexpr auto kPath4 = masked("/proc/bus/pci/devices");
constexpr auto kPath5 = masked("/sys/block");
constexpr auto kPath6 = masked("/sys/block/sdb/device/serial");
constexpr auto kPath7 = masked("/proc/asound/cards");
constexpr auto kPath8 = masked("/sys/class/dmi/id/bios_version");
constexpr auto kPath9 = masked("/sys/block/sdc/device/serial");
constexpr auto kPath10 = masked("/proc/sys/kernel/osrelease");
constexpr auto kPath11 = masked("/proc/sys/kernel/hostname");
constexpr auto kPath12 = masked("/sys/devices/system/cpu/online");
constexpr auto kPath13 = masked("/etc/hostid");
constexpr auto kPath14 = masked("/sys/class/dmi/id/product_uuid");
constexpr auto kPath15 = masked("/etc/machine-id");
constexpr auto kPath16 = masked("/dev/urandom");

const uint32_t* const kPaths[kPathCount] = {
    kPath0.data(),  kPath1.data(),  kPath2.data(),  kPath3.data(),  kPath4.data(),  kPath5.data(),
    kPath6.data(),  kPath7.data(),  kPath8.data(),  kPath9.data(),  kPath10.data(), kPath11.data(),
    kPath12.data(), kPath13.data(), kPath14.data(), kPath15.data(), kPath16.data(),
};

void GF_unmask_path(const uint32_t* words, char out[256])
{
    std::memset(out, 0, 256);
    for (int i = 0; i < 255 && words[i] != kPathEnd; ++i)
        out[i] = char(uint8_t(words[i]) ^ kPathMask);
}

std::string& random_source_override()
{
    static std::string path;
    return path;
}

}  // namespace

int GF_get_ith_path(char out[256], int index)
{
    if (!out || index < 0 || index >= kPathCount)
        return GF_FAILURE;
    GF_unmask_path(kPaths[index], out);
    return GF_SUCCESS;
}

void set_random_source(const char* path)
{
    random_source_override() = path ? path : "";
}

void GF_get_initialization_vector(unsigned char iv[16])
{
    // Derived step by step so the 16 bytes never sit in the image as a block.
    volatile uint8_t seed = 0x3C;
    uint8_t x = seed;
    for (int i = 0; i < 16; ++i) {
        x = uint8_t(x * 29 + 0x5B + i);
        iv[i] = uint8_t(x ^ (i * 0x11));
    }
}

int cbc_with_iv(GF_Crypto_Context* ctx, const unsigned char iv[16], const unsigned char* in,
                unsigned char* out, size_t length, bool decrypt)
{
    if (!ctx || !in || !out || ctx->state != 1)
        return GF_FAILURE;
    // The tail block of a partial length is written whole: in place it would overrun the caller.
    if (in == out && length % 16 != 0)
        return GF_FAILURE;
    std::memcpy(ctx->iv, iv, 16);
    const AES_KEY* schedule = static_cast<const AES_KEY*>(decrypt ? ctx->decrypt_schedule : ctx->encrypt_schedule);
    AES_cbc_encrypt(in, out, length, schedule, ctx->iv, decrypt ? AES_DECRYPT : AES_ENCRYPT);
    return GF_SUCCESS;
}

}  // namespace keyhold

extern "C" {

KEYHOLD_API int GF_Initialize_Crypto_Context(GF_Crypto_Context* ctx, const unsigned char* key)
{
    if (!ctx || !key)
        return GF_FAILURE;
    auto* enc = static_cast<AES_KEY*>(std::calloc(1, sizeof(AES_KEY)));
    auto* dec = static_cast<AES_KEY*>(std::calloc(1, sizeof(AES_KEY)));
    if (!enc || !dec || AES_set_encrypt_key(key, 128, enc) != 0 || AES_set_decrypt_key(key, 128, dec) != 0) {
        std::free(enc);
        std::free(dec);
        ctx->state = 2;
        return GF_FAILURE;
    }
    std::memcpy(ctx->key, key, 16);
    keyhold::GF_get_initialization_vector(ctx->iv);
    ctx->encrypt_schedule = enc;
    ctx->decrypt_schedule = dec;
    ctx->state = 1;
    return GF_SUCCESS;
}

KEYHOLD_API int GF_CBC_Encrypt(GF_Crypto_Context* ctx, const unsigned char* in, unsigned char* out,
                               unsigned length, int decrypt)
{
    unsigned char iv[16];
    keyhold::GF_get_initialization_vector(iv);
    return keyhold::cbc_with_iv(ctx, iv, in, out, length, decrypt != 0);
}

KEYHOLD_API int GF_Finalize_Crypto_Context(GF_Crypto_Context* ctx)
{
    if (!ctx || ctx->state != 1)
        return GF_FAILURE;
    explicit_bzero(ctx->encrypt_schedule, sizeof(AES_KEY));
    explicit_bzero(ctx->decrypt_schedule, sizeof(AES_KEY));
    std::free(ctx->encrypt_schedule);
    std::free(ctx->decrypt_schedule);
    ctx->encrypt_schedule = nullptr;
    ctx->decrypt_schedule = nullptr;
    explicit_bzero(ctx->key, sizeof ctx->key);
    ctx->state = 2;
    return GF_SUCCESS;
}

KEYHOLD_API int GF_get_random_bits(int bits, unsigned char* dest)
{
    if (!dest || bits < 0)
        return GF_FAILURE;
    char path[256];
    const std::string& override_path = keyhold::random_source_override();
    if (!override_path.empty())
        std::snprintf(path, sizeof path, "%s", override_path.c_str());
    else
        keyhold::GF_get_ith_path(path, keyhold::kPathRandom);
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return GF_FAILURE;
    int result = GF_SUCCESS;
    for (int i = 0; i < bits / 8; ++i) {
        int c = std::getc(f);
        if (c == EOF) {  // a short source must not leave key bytes unset
            result = GF_FAILURE;
            break;
        }
        dest[i] = uint8_t(c);
    }
    std::fclose(f);
    return result;
}

KEYHOLD_API int GF_Get_Session_Key(unsigned char* key)
{
    return GF_get_random_bits(128, key);
}

}  // extern "C"

// Machine keys and the sealed envelope. An envelope carries its data key once per subset of machine
// traits, each copy under that subset's key, so it still opens when some traits changed.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byteorder.h"
#include "keyhold/internal.h"

namespace keyhold {

namespace {

constexpr uint64_t kMagicNumber = 0x6B6831D5A7E2903CULL;
constexpr uint32_t kCustomerId = 0x4B484C44;
constexpr uint32_t kSecurityVersion = 0x53560001;

// A key is the subset digest folded onto 16 bytes: digest bytes 16-19 replace key bytes 0-3.
void fold_digest(const unsigned char digest[GF_HASH_BYTES], unsigned char key[GF_KEY_BYTES])
{
    for (int i = 0; i < GF_HASH_BYTES; ++i)
        key[i % GF_KEY_BYTES] = digest[i];
}

int random_bytes(unsigned char* dest, size_t count)
{
    constexpr size_t kChunk = 1 << 20;  // keeps the bit count well inside an int
    for (size_t done = 0; done < count; done += kChunk) {
        size_t take = std::min(kChunk, count - done);
        if (GF_get_random_bits(int(take * 8), dest + done) != GF_SUCCESS)
            return GF_FAILURE;
    }
    return GF_SUCCESS;
}

// One CBC pass under a key of its own.
int cbc_once(const unsigned char* key, const unsigned char* in, unsigned char* out, size_t length, bool decrypt)
{
    GF_Crypto_Context ctx{};
    if (GF_Initialize_Crypto_Context(&ctx, key) != GF_SUCCESS)
        return GF_FAILURE;
    int result = GF_CBC_Encrypt(&ctx, in, out, unsigned(length), decrypt);
    GF_Finalize_Crypto_Context(&ctx);
    return result;
}

// Key slot plain text: magic number, data key, eight zero bytes.
struct KeySlot {
    unsigned char bytes[kKeySlotBytes];
};

KeySlot key_slot_plain(const unsigned char data_key[GF_KEY_BYTES])
{
    KeySlot slot{};
    qv::store_be64(slot.bytes, kMagicNumber);
    std::memcpy(slot.bytes + 8, data_key, GF_KEY_BYTES);
    return slot;
}

}  // namespace

}  // namespace keyhold

using namespace keyhold;

extern "C" {

KEYHOLD_API int GF_Get_CNxN_Symetric_Key(unsigned char* key, int bits)
{
    if (!key || bits != 128)
        return GF_FAILURE;
    std::memset(key, 0, GF_KEY_BYTES);
    GF_Fingerprint_Context ctx{};
    if (GF_Calculate_Fingerprint_Hashes(kMachineKeyN, kMachineKeyK, &ctx) != GF_SUCCESS) {
        GF_Finalize_Fingerprint(&ctx);
        return GF_FAILURE;
    }
    unsigned char digest[GF_HASH_BYTES];
    GF_Get_CNxN_Fingerprint_Hash(digest, &ctx);
    fold_digest(digest, key);
    explicit_bzero(digest, sizeof digest);
    return GF_Finalize_Fingerprint(&ctx) == GF_SUCCESS ? GF_SUCCESS : GF_FINALIZE_FAILED;
}

KEYHOLD_API int GF_Initialize_CNxK_Symetric_Key(GF_CNxK_Symetric_Key* set)
{
    if (!set)
        return 0;
    set->keys = nullptr;
    set->count = 0;
    set->state = 2;
    GF_Fingerprint_Context ctx{};
    if (GF_Calculate_Fingerprint_Hashes(kEnvelopeN, kEnvelopeK, &ctx) != GF_SUCCESS) {
        GF_Finalize_Fingerprint(&ctx);
        return 0;
    }
    int count = GF_Get_N_Choose_K_Permutations(&ctx);
    auto* keys = static_cast<unsigned char*>(std::calloc(size_t(count), GF_KEY_BYTES));
    if (!keys) {
        GF_Finalize_Fingerprint(&ctx);
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        unsigned char digest[GF_HASH_BYTES];
        GF_Get_ith_Fingerprint_Hash(unsigned(i), digest, &ctx);
        fold_digest(digest, keys + GF_KEY_BYTES * i);
        explicit_bzero(digest, sizeof digest);
    }
    GF_Finalize_Fingerprint(&ctx);
    set->keys = keys;
    set->count = count;
    set->state = 1;
    return count;
}

static bool valid_key_index(const GF_CNxK_Symetric_Key* set, int i)
{
    return set && set->state == 1 && set->keys && i >= 0 && i < set->count;
}

KEYHOLD_API int GF_Get_ith_CNxK_Symetric_Key(GF_CNxK_Symetric_Key* set, int i, unsigned char* out)
{
    if (!out || !valid_key_index(set, i))
        return GF_FAILURE;
    std::memcpy(out, set->keys + GF_KEY_BYTES * i, GF_KEY_BYTES);
    return GF_SUCCESS;
}

KEYHOLD_API int GF_Print_ith_CNxK_Symetric_Key(GF_CNxK_Symetric_Key* set, int i)
{
    if (!valid_key_index(set, i))
        return GF_FAILURE;
    char text[3 * GF_KEY_BYTES];
    const unsigned char* key = set->keys + GF_KEY_BYTES * i;
    for (int b = 0; b < GF_KEY_BYTES; ++b)
        std::snprintf(text + 3 * b, 4, b + 1 < GF_KEY_BYTES ? "%02X:" : "%02X", key[b]);
    explicit_bzero(text, sizeof text);
    return GF_SUCCESS;
}

KEYHOLD_API int GF_Finalize_CNxK_Symetric_Key(GF_CNxK_Symetric_Key* set)
{
    if (!set || set->state != 1)
        return GF_FAILURE;
    if (set->keys)
        explicit_bzero(set->keys, size_t(set->count) * GF_KEY_BYTES);
    std::free(set->keys);
    set->keys = nullptr;
    set->count = 0;
    set->state = 2;
    return GF_SUCCESS;
}

KEYHOLD_API uint64_t GF_Get_Magic_Number(void)
{
    return kMagicNumber;
}

KEYHOLD_API int GF_Write_Customer_ID(void* dest)
{
    if (!dest)
        return GF_FAILURE;
    qv::store_be32(dest, kCustomerId);
    return GF_SUCCESS;
}

KEYHOLD_API int GF_Write_Security_Version(void* dest)
{
    if (!dest)
        return GF_FAILURE;
    qv::store_be32(dest, kSecurityVersion);
    return GF_SUCCESS;
}

// Both readers give 0 for a matching marker.
KEYHOLD_API uint32_t GF_Read_Customer_ID(const void* src)
{
    return src ? qv::load_be32(src) ^ kCustomerId : UINT32_MAX;
}

KEYHOLD_API uint32_t GF_Read_Security_Version(const void* src)
{
    return src ? qv::load_be32(src) ^ kSecurityVersion : UINT32_MAX;
}

KEYHOLD_API int GF_Set_Encrypt_Data_Size(unsigned char* block, const unsigned char* data_key, unsigned length)
{
    (void)data_key;
    if (!block || GF_get_random_bits(int(kSizeBlockBytes * 8), block) != GF_SUCCESS)
        return GF_FAILURE;
    qv::store_be32(block + 8, length ^ kLengthMask);
    return GF_SUCCESS;
}

KEYHOLD_API unsigned GF_Get_Decrypt_Data_Size(const unsigned char* block, const unsigned char* data_key)
{
    if (!block || !data_key)
        return 0;
    unsigned char scratch[kSizeBlockBytes];
    int result = cbc_once(data_key, block, scratch, sizeof scratch, true);
    explicit_bzero(scratch, sizeof scratch);
    if (result != GF_SUCCESS)
        return 0;
    return qv::load_be32(block + 8) ^ kLengthMask;
}

KEYHOLD_API GF_N_Choose_K_Envelope* GF_N_Choose_K_Encrypt(const void* plain, unsigned* length)
{
    if (!plain || !length || *length == 0)
        return nullptr;
    const size_t plain_length = *length;
    unsigned char pad_count = 0;
    if (GF_get_random_bits(8, &pad_count) != GF_SUCCESS)
        return nullptr;
    GF_CNxK_Symetric_Key set{};
    if (GF_Initialize_CNxK_Symetric_Key(&set) == 0)
        return nullptr;
    unsigned char data_key[GF_KEY_BYTES];
    if (GF_Get_Session_Key(data_key) != GF_SUCCESS) {
        GF_Finalize_CNxK_Symetric_Key(&set);
        return nullptr;
    }

    const int count = set.count;
    const size_t padded = round_up16(plain_length + pad_count);
    const size_t total = data_offset(count) + padded;
    KeySlot slot_plain = key_slot_plain(data_key);
    unsigned char size_block[kSizeBlockBytes];
    auto* envelope = total <= UINT_MAX ? static_cast<unsigned char*>(std::malloc(total)) : nullptr;
    bool ok = envelope && GF_Set_Encrypt_Data_Size(size_block, data_key, unsigned(plain_length)) == GF_SUCCESS &&
              random_bytes(envelope, total) == GF_SUCCESS;
    if (ok) {
        GF_Write_Security_Version(envelope + 36);
        GF_Write_Customer_ID(envelope);
        for (int i = 0; ok && i < count; ++i)
            ok = cbc_once(set.keys + GF_KEY_BYTES * i, slot_plain.bytes, envelope + key_slot_offset(i),
                          kKeySlotBytes, false) == GF_SUCCESS;
    }
    GF_Finalize_CNxK_Symetric_Key(&set);
    if (ok) {
        std::memcpy(envelope + size_block_offset(count), size_block, kSizeBlockBytes);
        ok = cbc_once(data_key, static_cast<const unsigned char*>(plain), envelope + data_offset(count),
                      plain_length, false) == GF_SUCCESS;
    }
    explicit_bzero(data_key, sizeof data_key);
    explicit_bzero(&slot_plain, sizeof slot_plain);
    if (!ok) {
        std::free(envelope);
        return nullptr;
    }
    *length = unsigned(total);
    return envelope;
}

KEYHOLD_API void* GF_N_Choose_K_Decrypt(void* envelope, unsigned* length, int* mismatch)
{
    if (mismatch)
        *mismatch = 0;
    if (!envelope || !length || *length == 0)
        return nullptr;
    const auto* bytes = static_cast<const unsigned char*>(envelope);
    const size_t total = *length;
    GF_CNxK_Symetric_Key set{};
    if (GF_Initialize_CNxK_Symetric_Key(&set) == 0)
        return nullptr;
    const int count = set.count;
    // Refuse what cannot be one of ours before reading any key slot.
    if (total < data_offset(count) || GF_Read_Customer_ID(bytes) != 0 || GF_Read_Security_Version(bytes + 36) != 0) {
        GF_Finalize_CNxK_Symetric_Key(&set);
        return nullptr;
    }

    const uint64_t magic = GF_Get_Magic_Number();
    unsigned char data_key[GF_KEY_BYTES];
    bool have_key = false;
    for (int i = 0; i < count; ++i) {
        unsigned char slot[kKeySlotBytes];
        if (cbc_once(set.keys + GF_KEY_BYTES * i, bytes + key_slot_offset(i), slot, sizeof slot, true) != GF_SUCCESS)
            continue;
        if (qv::load_be64(slot) == magic) {
            if (!have_key) {
                std::memcpy(data_key, slot + 8, GF_KEY_BYTES);
                have_key = true;
            }
        } else if (mismatch) {
            *mismatch = 1;
        }
        explicit_bzero(slot, sizeof slot);
    }
    GF_Finalize_CNxK_Symetric_Key(&set);
    if (!have_key)
        return nullptr;

    // The stated length must fit what follows the header, whole blocks included.
    const size_t plain_length = GF_Get_Decrypt_Data_Size(bytes + size_block_offset(count), data_key);
    const size_t room = total - data_offset(count);
    unsigned char* plain = nullptr;
    if (plain_length != 0 && round_up16(plain_length) <= room) {
        plain = static_cast<unsigned char*>(std::malloc(plain_length));
        if (plain && cbc_once(data_key, bytes + data_offset(count), plain, plain_length, true) != GF_SUCCESS) {
            std::free(plain);
            plain = nullptr;
        }
    }
    explicit_bzero(data_key, sizeof data_key);
    if (plain)
        *length = unsigned(plain_length);
    return plain;
}

}  // extern "C"

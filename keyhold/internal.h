// Pieces of libkeyhold shared between its sources and its tests, never exported from the .so.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keyhold/keyhold.h"

namespace keyhold {

// Subset parameters: the machine key takes every usable trait at once, the envelope one key per
// subset. Sealed data depends on them; never change them.
constexpr int kMachineKeyN = 11;
constexpr int kMachineKeyK = 11;
constexpr int kEnvelopeN = 13;
constexpr int kEnvelopeK = 8;

constexpr int kSelectionRows = 100;
constexpr int kSelectionStride = 10;
constexpr size_t kSelectionBytes = kSelectionRows * kSelectionStride;
constexpr size_t kSlotBufferBytes = 2100;
constexpr size_t kHashBufferBytes = 2100;

// Envelope layout.
constexpr size_t kKeySlotBytes = 32;
constexpr size_t kSizeBlockBytes = 32;
constexpr size_t kHeaderBytes = 40;  // markers and the size block around the key slots
constexpr uint32_t kLengthMask = 0x5EC7A11F;

inline size_t key_slot_offset(int i) { return i == 0 ? 4 : 8 + kKeySlotBytes * size_t(i); }
inline size_t size_block_offset(int count) { return 8 + kKeySlotBytes * size_t(count); }
inline size_t data_offset(int count) { return kHeaderBytes + kKeySlotBytes * size_t(count); }
inline size_t round_up16(size_t n) { return (n + 15) & ~size_t(15); }

// SHA-0 with a chosen start state; `sha1_schedule` adds the one-bit rotation of the message
// schedule that turns it into SHA-1. The exported digest runs the zero-state SHA-0.
struct Sha0State {
    uint32_t h[5];
    uint32_t bits_low, bits_high;
    uint8_t block[64];
    uint32_t used;
};
static_assert(sizeof(Sha0State) == 96);

void sha_update(Sha0State* s, const void* data, size_t length, bool sha1_schedule);
void sha_final(Sha0State* s, uint8_t out[20], bool sha1_schedule);

// The fixed IV every CBC operation starts from, built at run time.
void GF_get_initialization_vector(unsigned char iv[16]);

// AES-128-CBC from an explicit IV, with the partial-block behaviour of GF_CBC_Encrypt.
int cbc_with_iv(GF_Crypto_Context* ctx, const unsigned char iv[16], const unsigned char* in,
                unsigned char* out, size_t length, bool decrypt);

// Stored paths, unmasked into a 256-byte buffer. 2 for an index outside the table.
constexpr int kPathCount = 17;
constexpr int kPathDisks = 5;
constexpr int kPathProductUuid = 14;
constexpr int kPathMachineId = 15;
constexpr int kPathRandom = 16;
int GF_get_ith_path(char out[256], int index);

// Test seams. With slots set, every fingerprint takes these 17 x 20 bytes instead of reading the
// machine; null restores the machine. With a random source set, random bits come from that file.
void set_test_slots(const unsigned char* slots);
void set_random_source(const char* path);

}  // namespace keyhold

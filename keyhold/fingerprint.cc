// The fingerprint: slots of machine traits, the subsets of slots that keys are made from, and one
// digest per subset.
#include <cstdlib>
#include <cstring>

#include "keyhold/internal.h"

namespace keyhold {

namespace {

// Slots the trait routines fill: 0-10. The operating-system and processor-count slots and the
// null slots stay zero so keys do not change with a host name or a CPU taken offline.
constexpr int kFilledSlots = 11;

const unsigned char* test_slots = nullptr;

}  // namespace

void set_test_slots(const unsigned char* slots)
{
    test_slots = slots;
}

}  // namespace keyhold

using namespace keyhold;

extern "C" {

KEYHOLD_API int GF_Initialize_Fingerprint(GF_Fingerprint_Context* ctx)
{
    if (!ctx)
        return GF_FAILURE;
    if (ctx->selection)
        return GF_SUCCESS;  // already holds its slots
    auto* selection = static_cast<unsigned char*>(std::calloc(1, kSelectionBytes));
    auto* slots = static_cast<unsigned char*>(std::calloc(1, kSlotBufferBytes));
    auto* hashes = static_cast<unsigned char*>(std::calloc(1, kHashBufferBytes));
    if (!selection || !slots || !hashes) {
        std::free(selection);
        std::free(slots);
        std::free(hashes);
        return GF_FAILURE;
    }
    ctx->selection = selection;
    ctx->slots = slots;
    ctx->hashes = hashes;
    ctx->count = 0;
    ctx->state = GF_FP_FRESH;
    if (test_slots) {
        std::memcpy(slots, test_slots, GF_SLOT_COUNT * GF_SLOT_BYTES);
        return GF_SUCCESS;
    }
    GF_Trait_Routine* routines = Get_FingerPrint_Routines();
    for (int s = 0; s < kFilledSlots; ++s)
        routines[s](slots + GF_SLOT_BYTES * s);
    return GF_SUCCESS;
}

KEYHOLD_API int GF_Finalize_Fingerprint(GF_Fingerprint_Context* ctx)
{
    if (!ctx)
        return GF_FAILURE;
    if (ctx->slots)
        explicit_bzero(ctx->slots, kSlotBufferBytes);
    if (ctx->hashes)
        explicit_bzero(ctx->hashes, kHashBufferBytes);
    std::free(ctx->selection);
    std::free(ctx->slots);
    std::free(ctx->hashes);
    explicit_bzero(ctx, sizeof *ctx);
    return GF_SUCCESS;
}

KEYHOLD_API int Enumerate_Finger_Print_Combinations(int n, int k, GF_Fingerprint_Context* ctx)
{
    if (!ctx)
        return GF_FAILURE;
    if (ctx->state != GF_FP_FRESH) {
        ctx->result = GF_SUCCESS;
        return ctx->result;
    }
    if (GF_Initialize_Fingerprint(ctx) != GF_SUCCESS) {
        ctx->result = GF_FAILURE;
        return ctx->result;
    }
    // k above n would leave no subset at all.
    if (n < 4 || n > 13 || k < 2 || k > 13 || k > n) {
        ctx->result = GF_FAILURE;
        return ctx->result;
    }
    std::memset(ctx->selection, 0, kSelectionBytes);
    // Each subset is a run of k - 1 slots from j plus one slot l at or after the run's end. Rows
    // are 10 bytes apart while slots reach 16, so slot s >= 10 of row r is slot s - 10 of row r + 1;
    // every sealed envelope depends on this layout.
    int row = 0;
    for (int j = 0; j <= n - k; ++j) {
        for (int l = j + k - 1; l <= n - 1; ++l) {
            unsigned char* bytes = ctx->selection + kSelectionStride * row;
            for (int s = j; s <= j + k - 2; ++s)
                bytes[s] = 1;
            bytes[l] = 1;
            ++row;
        }
    }
    ctx->count = row;
    ctx->state = GF_FP_ENUMERATED;
    ctx->result = GF_SUCCESS;
    return ctx->result;
}

KEYHOLD_API int GF_Calculate_Fingerprint_Hashes(int n, int k, GF_Fingerprint_Context* ctx)
{
    if (Enumerate_Finger_Print_Combinations(n, k, ctx) != GF_SUCCESS)
        return GF_FAILURE;
    for (int i = 0; i < ctx->count; ++i) {
        void* digest = GF_Initialize_Hash_Context();
        if (!digest) {
            ctx->result = GF_FAILURE;
            return ctx->result;
        }
        const unsigned char* row = ctx->selection + kSelectionStride * i;
        for (int s = 0; s < GF_SLOT_COUNT; ++s) {
            if (row[s] == 1)
                GF_Add_To_Hash_Digest(digest, ctx->slots + GF_SLOT_BYTES * s, GF_SLOT_BYTES);
        }
        GF_Get_Final_Hash(digest, ctx->hashes + GF_HASH_BYTES * i);
        GF_Finalize_Hash_Context(digest);
    }
    ctx->state = GF_FP_HASHED;
    return GF_XOR_all_fingerprint_hashes(ctx);
}

KEYHOLD_API int GF_Get_N_Choose_K_Permutations(GF_Fingerprint_Context* ctx)
{
    return ctx ? ctx->count : 0;
}

KEYHOLD_API int GF_Get_ith_Fingerprint_Hash(unsigned i, unsigned char* out, GF_Fingerprint_Context* ctx)
{
    if (!ctx || !out || ctx->state != GF_FP_HASHED || i >= unsigned(ctx->count))
        return GF_FAILURE;
    std::memcpy(out, ctx->hashes + GF_HASH_BYTES * i, GF_HASH_BYTES);
    return GF_SUCCESS;
}

KEYHOLD_API int GF_XOR_all_fingerprint_hashes(GF_Fingerprint_Context* ctx)
{
    if (!ctx)
        return GF_FAILURE;
    if (ctx->state != GF_FP_HASHED) {
        ctx->result = GF_FAILURE;
        return ctx->result;
    }
    std::memset(ctx->combined, 0, sizeof ctx->combined);
    for (int row = 0; row < kSelectionRows; ++row) {
        for (int b = 0; b < GF_HASH_BYTES; ++b)
            ctx->combined[b] ^= ctx->hashes[GF_HASH_BYTES * row + b];
    }
    ctx->result = GF_SUCCESS;
    return ctx->result;
}

KEYHOLD_API int GF_Get_CNxN_Fingerprint_Hash(unsigned char* out, GF_Fingerprint_Context* ctx)
{
    if (!ctx || !out)
        return GF_FAILURE;
    std::memcpy(out, ctx->combined, sizeof ctx->combined);
    return GF_SUCCESS;
}

}  // extern "C"

// Slot subsets and their digests.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "keyhold/tests/support.h"

using namespace keyhold_test;

namespace {

using Subset = std::set<int>;

// Subsets for (n, k) in key order: all k-subsets of 0..n-1 that are a run of k - 1 slots from their
// smallest member plus one slot at or past the run's end, ordered by run start, then by that slot.
std::vector<Subset> expected_subsets(int n, int k)
{
    std::vector<std::pair<std::pair<int, int>, Subset>> keyed;
    std::vector<bool> pick(size_t(n), false);
    std::fill(pick.begin(), pick.begin() + k, true);
    do {
        std::vector<int> members;
        for (int s = 0; s < n; ++s)
            if (pick[size_t(s)])
                members.push_back(s);
        bool run = true;
        for (int i = 1; i + 1 < k; ++i)
            run = run && members[size_t(i)] == members[0] + i;
        if (run)
            keyed.push_back({{members[0], members.back()}, Subset(members.begin(), members.end())});
    } while (std::prev_permutation(pick.begin(), pick.end()));
    std::sort(keyed.begin(), keyed.end());
    std::vector<Subset> out;
    for (auto& [key, subset] : keyed)
        out.push_back(subset);
    return out;
}

// Rows sit 10 bytes apart but are read 17 bytes wide: slot s of row r is also slot s - 10 of row
// r + 1 and slot s + 10 of row r - 1.
bool row_reads_slot(const std::vector<Subset>& subsets, int r, int s)
{
    for (int other = r - 1; other <= r + 1; ++other) {
        int shifted = s + 10 * (r - other);
        if (other >= 0 && other < int(subsets.size()) && subsets[size_t(other)].count(shifted))
            return true;
    }
    return false;
}

struct Fingerprint {
    Fingerprint() = default;
    ~Fingerprint() { GF_Finalize_Fingerprint(&ctx); }
    std::vector<std::string> digests()
    {
        std::vector<std::string> out;
        uint8_t h[20];
        for (int i = 0; i < GF_Get_N_Choose_K_Permutations(&ctx); ++i) {
            EXPECT_EQ(GF_Get_ith_Fingerprint_Hash(unsigned(i), h, &ctx), 1);
            out.push_back(to_hex(h, sizeof h));
        }
        return out;
    }
    GF_Fingerprint_Context ctx{};
};

}  // namespace

TEST(Fingerprint, EnumerationFollowsTheSubsetRuleForEveryAllowedPair)
{
    FakeMachine machine(sample_slots(1));
    for (int n = 4; n <= 13; ++n) {
        for (int k = 2; k <= n; ++k) {
            Fingerprint fp;
            ASSERT_EQ(Enumerate_Finger_Print_Combinations(n, k, &fp.ctx), 1) << n << ',' << k;
            std::vector<Subset> subsets = expected_subsets(n, k);
            ASSERT_EQ(fp.ctx.count, (n - k + 1) * (n - k + 2) / 2) << n << ',' << k;
            ASSERT_EQ(size_t(fp.ctx.count), subsets.size()) << n << ',' << k;
            for (int byte = 0; byte < 1000; ++byte) {
                bool expect = row_reads_slot(subsets, byte / 10, byte % 10);
                ASSERT_EQ(fp.ctx.selection[byte], expect ? 1 : 0) << n << ',' << k << " byte " << byte;
            }
        }
    }
}

TEST(Fingerprint, RefusesPairsOutsideTheRanges)
{
    FakeMachine machine(sample_slots(1));
    const int refused[][2] = {{3, 2}, {14, 2}, {6, 1}, {13, 14}, {4, 14}, {5, 6}};
    for (const auto& pair : refused) {
        Fingerprint fp;
        EXPECT_EQ(GF_Calculate_Fingerprint_Hashes(pair[0], pair[1], &fp.ctx), 2) << pair[0] << ',' << pair[1];
        uint8_t h[20];
        EXPECT_EQ(GF_Get_ith_Fingerprint_Hash(0, h, &fp.ctx), 2);
        EXPECT_EQ(GF_XOR_all_fingerprint_hashes(&fp.ctx), 2);
    }
}

// A changed slot changes exactly the digests of the rows that read it, for every pair and slot.
TEST(Fingerprint, ChangedSlotChangesExactlyTheSubsetsHoldingIt)
{
    const Slots base = sample_slots(3);
    for (int n = 4; n <= 13; ++n) {
        for (int k = 2; k <= n; ++k) {
            std::vector<std::string> before;
            {
                FakeMachine machine(base);
                Fingerprint fp;
                ASSERT_EQ(GF_Calculate_Fingerprint_Hashes(n, k, &fp.ctx), 1);
                before = fp.digests();
            }
            std::vector<Subset> subsets = expected_subsets(n, k);
            for (int s = 0; s < GF_SLOT_COUNT; ++s) {
                Slots changed = base;
                changed[size_t(GF_SLOT_BYTES * s + 4)] ^= 0x40;
                FakeMachine machine(changed);
                Fingerprint fp;
                ASSERT_EQ(GF_Calculate_Fingerprint_Hashes(n, k, &fp.ctx), 1);
                std::vector<std::string> after = fp.digests();
                for (size_t r = 0; r < subsets.size(); ++r)
                    ASSERT_EQ(before[r] != after[r], row_reads_slot(subsets, int(r), s))
                        << n << ',' << k << " slot " << s << " row " << r;
            }
        }
    }
}

TEST(Fingerprint, OneSubsetOfAllAndTheCombinedDigest)
{
    FakeMachine machine(sample_slots(5));
    Fingerprint all;
    ASSERT_EQ(GF_Calculate_Fingerprint_Hashes(6, 6, &all.ctx), 1);
    ASSERT_EQ(GF_Get_N_Choose_K_Permutations(&all.ctx), 1);
    for (int s = 0; s < 17; ++s)
        EXPECT_EQ(all.ctx.selection[s], s < 6 ? 1 : 0);

    // The digest of one subset is the zero-state digest of its slots in order.
    void* h = GF_Initialize_Hash_Context();
    GF_Add_To_Hash_Digest(h, all.ctx.slots, 6 * GF_SLOT_BYTES);
    uint8_t expect[20], got[20];
    GF_Get_Final_Hash(h, expect);
    GF_Finalize_Hash_Context(h);
    ASSERT_EQ(GF_Get_CNxN_Fingerprint_Hash(got, &all.ctx), 1);
    EXPECT_EQ(to_hex(got, 20), to_hex(expect, 20));

    Fingerprint many;
    ASSERT_EQ(GF_Calculate_Fingerprint_Hashes(6, 3, &many.ctx), 1);
    ASSERT_EQ(GF_Get_N_Choose_K_Permutations(&many.ctx), 10);
    uint8_t combined[20] = {};
    for (const std::string& d : many.digests()) {
        Bytes b = from_hex(d);
        for (int i = 0; i < 20; ++i)
            combined[i] ^= b[size_t(i)];
    }
    GF_Get_CNxN_Fingerprint_Hash(got, &many.ctx);
    EXPECT_EQ(to_hex(got, 20), to_hex(combined, 20));

    EXPECT_EQ(GF_Get_ith_Fingerprint_Hash(9, got, &many.ctx), 1);
    EXPECT_EQ(GF_Get_ith_Fingerprint_Hash(10, got, &many.ctx), 2);  // at the count
    EXPECT_EQ(GF_Get_ith_Fingerprint_Hash(0, nullptr, &many.ctx), 2);
}

TEST(Fingerprint, SameMachineSameDigests)
{
    Fingerprint a, b;
    ASSERT_EQ(GF_Calculate_Fingerprint_Hashes(keyhold::kEnvelopeN, keyhold::kEnvelopeK, &a.ctx), 1);
    ASSERT_EQ(GF_Calculate_Fingerprint_Hashes(keyhold::kEnvelopeN, keyhold::kEnvelopeK, &b.ctx), 1);
    EXPECT_EQ(a.digests(), b.digests());
    // Slots past the filled ones never carry a trait.
    for (int b2 = 11 * GF_SLOT_BYTES; b2 < GF_SLOT_COUNT * GF_SLOT_BYTES; ++b2)
        ASSERT_EQ(a.ctx.slots[b2], 0) << b2;
}

TEST(Traits, RoutinesRefuseANullSlotAndKeepDistinctConstants)
{
    GF_Trait_Routine* routines = Get_FingerPrint_Routines();
    std::set<std::string> constants;
    for (int s = 0; s < GF_SLOT_COUNT; ++s) {
        EXPECT_EQ(routines[s](nullptr), 4) << s;
        uint8_t slot[20];
        std::fill(std::begin(slot), std::end(slot), 0xAA);
        EXPECT_EQ(routines[s](slot), 1) << s;
        if (s >= 5 && s <= 10 && s != 9) {
            EXPECT_TRUE(constants.insert(to_hex(slot, 20)).second) << "slot " << s << " repeats a constant";
        }
    }
    uint8_t slot[20];
    std::fill(std::begin(slot), std::end(slot), 0xAA);
    EXPECT_EQ(nulldev(slot), 1);
    EXPECT_EQ(to_hex(slot, 20), std::string(40, '0'));
}

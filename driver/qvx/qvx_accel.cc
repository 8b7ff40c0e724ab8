// The accelerated automaton walk.
//
// Shape: a hashed bitmap of the first four case-folded bytes of every fixed string (a 4-gram), with
// the strings shorter than four keyed by all their bytes (their own hash families in the same
// bitmap), and a table of the depth (0-3, or 4 for deeper) of every full state. A position p is a
// candidate when one of its keys is in the bitmap; bytes are folded for the key by setting bit 5,
// which joins each upper-case letter with its lower case (and a few other pairs: a false candidate
// costs a few walked bytes, never a match). Why this shape: with 1,000 to 10,000 strings over text
// the 4-gram keys rule out almost every position (a nibble or 2-byte table saturates at a few hundred
// strings), one probe per position into a table of 32 bytes per key (a false candidate on about one
// position in 250) stays in the first or second cache level, eight positions are probed at once with
// AVX2 (a gather of the bitmap words), and the table is built straight from the automaton's first
// four levels. The walk itself, at a few nanoseconds per byte, is what a false candidate costs.
//
// Why the skip is exact. Let d(j) be the depth of the automaton's state after byte j: the state is
// the longest suffix of the stream that is a prefix of a string. (1) A state of depth 4 or more
// starts at a candidate (its first four bytes begin a string), and so does every accepting state
// (one of depth 3 or less is itself keyed: every accepting state of the first three levels is a
// key, strings that end there by the failure merge included). (2) Standing after byte i-1 in a
// state of depth d, a later state that reaches back to q <= i-1 has text[q..i-1] as a string prefix
// ending at i-1, so q >= i-d. Let c be the first candidate at or after i-d. Then no state in
// i..c-1 is accepting, and the states from c on that start before c start at a non-candidate, so
// they are shallower than 4 and not accepting, and they end by c+1. Walking from the root at c
// therefore reports exactly the match points of the plain walk (a walked state that differs is a
// suffix of the true one, with a subset of its rules, so not accepting either), reaches the true
// state from c+2 on, and its depth never hides a candidate that a later state could reach back to
// (one at or after c would make the walked state at least as deep). The walk jumps from i to c in
// the root whenever c > i. Positions whose four bytes are not all in the block count as
// candidates, so the state left at the block's end (and carried to the next block or chunk) is the
// exact one; a block that starts in a state that reaches back into the previous block walks until
// that state no longer does (d <= i).
// States of depth 3 or less are always full rows, so a sparse state is deep and never skips.
#include "driver/qvx/qvx_accel.h"

#include <immintrin.h>

#include <atomic>

#include "compiler/cfg/trie_walk.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_mem.h"
#include "driver/platform/gf_time.h"

struct qvx_accel_tag {
    const uint64_t* bits; // the key bitmap, 1 << nbits bits
    uint32_t shift;       // 32 - nbits
    uint32_t n_rows;      // full states described by depth
    uint32_t keys;        // distinct keys
    uint8_t short_lens;   // bit L set: a string of L < 4 bytes exists
    bool avx2;            // the processor has AVX2: eight positions per probe
    const uint8_t* depth; // per full state: depth, 4 for 4 and more
    uint64_t bytes;
};

namespace {

constexpr const char* AREA = "net.qvx";
constexpr uint32_t KEY_BITS_PER_KEY = 256;
constexpr uint32_t MIN_NBITS = 12, MAX_NBITS = 23;
// Blocks shorter than this are walked plainly: the jumps cannot pay for themselves.
constexpr uint32_t MIN_BLOCK = 32;

constexpr uint32_t FOLD = 0x20202020u;
constexpr uint32_t MASK[4] = {0xFFFFFFFFu, 0xFFu, 0xFFFFu, 0xFFFFFFu};
constexpr uint32_t SALT[4] = {0, 0x5bd1e995u, 0x1b873593u, 0xcc9e2d51u};

inline uint32_t key_hash(uint32_t key, unsigned len, uint32_t shift)
{
    return ((key ^ SALT[len & 3]) * 0x9E3779B1u) >> shift;
}

inline uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v; // x86-64: bytes p[0..3] in bits 0..31
}

inline bool bit_test(const uint64_t* bits, uint32_t h) { return (bits[h >> 6] >> (h & 63)) & 1; }

inline bool short_candidate(const qvx_accel_tag* a, uint32_t x)
{
    for (unsigned l = 1; l < 4; ++l)
        if ((a->short_lens >> l & 1) && bit_test(a->bits, key_hash(x & MASK[l], l, a->shift)))
            return true;
    return false;
}

// The bit of each of eight keys in the bitmap, as a mask of 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i lookup8(const int* words, __m256i keys, __m256i mul, __m128i shift)
{
    __m256i h = _mm256_srl_epi32(_mm256_mullo_epi32(keys, mul), shift);
    __m256i w = _mm256_i32gather_epi32(words, _mm256_srli_epi32(h, 5), 4);
    return _mm256_slli_epi32(_mm256_srlv_epi32(w, _mm256_and_si256(h, _mm256_set1_epi32(31))), 31);
}

// Eight positions p .. p+7 at once (bytes p .. p+15 read): the keys of each, folded and hashed, their
// bits gathered from the bitmap; a mask with bit k set when position p+k is a candidate.
template <bool SHORT>
__attribute__((target("avx2"))) inline uint32_t probe8(const int* words, uint32_t short_lens, const uint8_t* at,
                                                       __m256i mul, __m128i shift)
{
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, 4, 5, 6, 7, 5, 6, 7, 8, 6, 7,
                                            8, 9, 7, 8, 9, 10);
    __m256i x = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    __m256i keys = _mm256_or_si256(_mm256_shuffle_epi8(x, spread), _mm256_set1_epi32(int(FOLD)));
    __m256i hit = lookup8(words, keys, mul, shift);
    for (unsigned l = 1; SHORT && l < 4; ++l)
        if (short_lens >> l & 1) {
            __m256i k = _mm256_xor_si256(_mm256_and_si256(keys, _mm256_set1_epi32(int(MASK[l]))),
                                         _mm256_set1_epi32(int(SALT[l])));
            hit = _mm256_or_si256(hit, lookup8(words, k, mul, shift));
        }
    return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(hit)));
}

// The probe of next_candidate, sixteen positions per round while 24 bytes remain: the first
// candidate (*found set), or the position where the rounds stopped. SHORT: the tag has short keys.
template <bool SHORT>
__attribute__((target("avx2"))) uint32_t candidates_avx2(const qvx_accel_tag* a, const uint8_t* data, uint32_t p,
                                                         uint32_t last, bool* found)
{
    const int* words = reinterpret_cast<const int*>(a->bits);
    const __m256i mul = _mm256_set1_epi32(int(0x9E3779B1u));
    const __m128i shift = _mm_cvtsi32_si128(int(a->shift));
    // Position p+15's key ends at p+18; the second probe reads up to p+23 <= len-1 = last+2.
    for (; p + 21 <= last; p += 16) {
        uint32_t m = probe8<SHORT>(words, a->short_lens, data + p, mul, shift) |
                     probe8<SHORT>(words, a->short_lens, data + p + 8, mul, shift) << 8;
        if (m) {
            *found = true;
            return p + uint32_t(__builtin_ctz(m));
        }
    }
    return p;
}

// The first candidate position in [from, last), or `last` (positions from `last` on lack bytes and
// count as candidates).
uint32_t next_candidate(const qvx_accel_tag* a, const uint8_t* data, uint32_t from, uint32_t last)
{
    const uint64_t* bits = a->bits;
    const uint32_t shift = a->shift;
    uint32_t p = from;
    if (a->avx2) {
        bool found = false;
        p = a->short_lens ? candidates_avx2<true>(a, data, p, last, &found)
                          : candidates_avx2<false>(a, data, p, last, &found);
        if (found)
            return p;
    }
    if (a->short_lens) {
        for (; p < last; ++p) {
            uint32_t x = load32(data + p) | FOLD;
            if (bit_test(bits, key_hash(x, 0, shift)) || short_candidate(a, x))
                return p;
        }
        return last;
    }
    // Eight positions per round from two overlapping 8-byte loads (bytes p .. p+11), one branch per
    // round.
    for (; p + 9 <= last; p += 8) {
        uint64_t lo, hi;
        __builtin_memcpy(&lo, data + p, 8);
        __builtin_memcpy(&hi, data + p + 4, 8);
        lo |= 0x2020202020202020ull;
        hi |= 0x2020202020202020ull;
        uint32_t m = 0;
        for (unsigned k = 0; k < 4; ++k) {
            m |= uint32_t(bit_test(bits, key_hash(uint32_t(lo >> (8 * k)), 0, shift))) << k;
            m |= uint32_t(bit_test(bits, key_hash(uint32_t(hi >> (8 * k)), 0, shift))) << (k + 4);
        }
        if (m)
            return p + uint32_t(__builtin_ctz(m));
    }
    for (; p < last; ++p)
        if (bit_test(bits, key_hash(load32(data + p) | FOLD, 0, shift)))
            return p;
    return last;
}

// ---------------------------------------------------------------------------------------------------
// Registry: the prefilters of each converted configuration, found by its filter set.

struct accel_set {
    const qvx_filter_set* fs;
    uint32_t ntags;
    qvx_accel_tag* tag[QVX_NTAGS];
};

constexpr int kSlots = 4;
std::atomic<accel_set*> g_sets[kSlots];

void set_free(accel_set* s)
{
    if (!s)
        return;
    for (auto* t : s->tag)
        qvx_accel_tag_free(t);
    gf_free(s);
}

} // namespace

qvx_accel_tag* qvx_accel_tag_build(const qvx_tag_patterns* tp)
{
    uint32_t n_states = tp->n_states.get(), n_rows = tp->n_rows.get();
    if (!n_states || !n_rows)
        return nullptr;
    const qv::be32* rows = tp->rows.get<const qv::be32>();
    // Breadth-first over the first levels: every state of depth 3 or less is a full row, and a row
    // entry that leads to a state not seen on an earlier level is a child (a completed entry leads
    // back to a level already seen).
    struct item {
        uint32_t state;
        uint32_t key;
    };
    auto* depth = static_cast<uint8_t*>(gf_alloc(n_rows));
    auto* queue = static_cast<item*>(gf_alloc(sizeof(item) * n_rows));
    // Keys: 4-grams of the states of depth 4, and the strings of the accepting states above them.
    uint32_t cap = 1024, n_keys = 0;
    auto* keys = static_cast<uint64_t*>(gf_alloc(sizeof(uint64_t) * cap));
    if (!depth || !queue || !keys) {
        gf_free(depth);
        gf_free(queue);
        gf_free(keys);
        return nullptr;
    }
    __builtin_memset(depth, 4, n_rows);
    depth[0] = 0;
    queue[0] = {0, 0};
    uint32_t head = 0, tail = 1;
    uint8_t short_lens = 0;
    bool ok = true;
    while (head < tail && ok) {
        item it = queue[head++];
        uint32_t d = depth[it.state];
        for (uint32_t c = 0; c < 256; ++c) {
            if (c >= 'A' && c <= 'Z')
                continue; // the rows of upper-case letters equal those of lower case
            uint32_t w = rows[it.state * 256 + c].get();
            uint32_t s = w >> 2;
            // A child is a state not seen on the levels so far: a completed entry leads to a state
            // no deeper than this one. States below level 3 are sparse or not yet numbered here.
            bool child = (w & QVX_SW_SPARSE) ? d == 3 : s < n_rows && depth[s] == 4;
            if (!child)
                continue;
            uint32_t key = it.key | uint32_t(uint8_t(c | 0x20)) << (8 * d);
            if (d == 3 || (w & QVX_SW_ACCEPT)) {
                if (n_keys == cap) {
                    auto* k2 = static_cast<uint64_t*>(gf_alloc(sizeof(uint64_t) * cap * 2));
                    if (!k2) {
                        ok = false;
                        break;
                    }
                    __builtin_memcpy(k2, keys, sizeof(uint64_t) * cap);
                    gf_free(keys);
                    keys = k2;
                    cap *= 2;
                }
                // A short string's length above its bytes; 0 for a 4-gram.
                keys[n_keys++] = key | uint64_t(d == 3 ? 0 : d + 1) << 32;
                if (d < 3)
                    short_lens |= uint8_t(1u << (d + 1));
            }
            if (d < 3) {
                depth[s] = uint8_t(d + 1);
                queue[tail++] = {s, key};
            }
        }
    }
    gf_free(queue);
    qvx_accel_tag* a = nullptr;
    if (ok) {
        uint32_t nbits = MIN_NBITS;
        while (nbits < MAX_NBITS && (uint64_t(1) << nbits) < uint64_t(n_keys) * KEY_BITS_PER_KEY)
            ++nbits;
        size_t map_bytes = (size_t(1) << nbits) / 8;
        a = static_cast<qvx_accel_tag*>(gf_zalloc(sizeof(qvx_accel_tag) + map_bytes));
        if (a) {
            auto* bits = reinterpret_cast<uint64_t*>(a + 1);
            a->shift = 32 - nbits;
            for (uint32_t i = 0; i < n_keys; ++i) {
                uint32_t k = uint32_t(keys[i]), len = uint32_t(keys[i] >> 32);
                uint32_t h = key_hash(k & MASK[len], len, a->shift);
                bits[h >> 6] |= uint64_t(1) << (h & 63);
            }
            a->bits = bits;
            a->n_rows = n_rows;
            a->keys = n_keys;
            a->short_lens = short_lens;
            a->avx2 = __builtin_cpu_supports("avx2");
            a->depth = depth;
            a->bytes = sizeof(qvx_accel_tag) + map_bytes + n_rows;
            depth = nullptr;
        }
    }
    gf_free(keys);
    gf_free(depth);
    return a;
}

void qvx_accel_tag_free(qvx_accel_tag* a)
{
    if (!a)
        return;
    gf_free(const_cast<uint8_t*>(a->depth));
    gf_free(a);
}

uint64_t qvx_accel_tag_bytes(const qvx_accel_tag* a) { return a ? a->bytes : 0; }
uint32_t qvx_accel_tag_keys(const qvx_accel_tag* a) { return a ? a->keys : 0; }

uint32_t qvx_accel_scan(const qvx_accel_tag* a, const qvx_tag_patterns* tp, uint32_t* state, const uint8_t* data,
                        uint32_t len, uint32_t* rules, uint16_t* dists)
{
    if (!a || len < MIN_BLOCK)
        return qvx_tag_scan(tp, state, data, len, rules, dists);
    const qv::be32* rows = tp->rows.get<const qv::be32>();
    const qv::be32* first = tp->first_rule.get<const qv::be32>();
    const uint8_t* depth = a->depth;
    const uint32_t n_rows = a->n_rows, last = len - 3;
    uint32_t w = *state, n = 0, i = 0;
    uint32_t cand = 0;     // the first candidate at or after `cand_from`
    bool have_cand = false;
    while (i < len) {
        // Jump when the state reaches back no further than this block and no candidate is near.
        if (!(w & QVX_SW_SPARSE) && (w >> 2) < n_rows) {
            uint32_t d = depth[w >> 2];
            if (d < 4 && d <= i) {
                uint32_t from = i - d;
                if (!have_cand || from > cand) {
                    cand = next_candidate(a, data, from, last);
                    have_cand = true;
                }
                if (cand > i) {
                    i = cand;
                    w = 0;
                }
            }
        }
        if (w & QVX_SW_ACCEPT) [[unlikely]] {
            rules[n] = first[w >> 2];
            dists[n++] = uint16_t(len - i);
        }
        w = (w & QVX_SW_SPARSE) ? qvx_tag_step(tp, w, data[i]) : rows[(w >> 2) * 256 + data[i]].get();
        ++i;
    }
    if (w & QVX_SW_ACCEPT) {
        rules[n] = first[w >> 2];
        dists[n++] = 0;
        w &= ~QVX_SW_ACCEPT;
    }
    *state = w;
    return n;
}

// ---------------------------------------------------------------------------------------------------

int qvx_accel_build(qvx_config_header* cfg)
{
    qvx_accel_release(cfg);
    const auto* fs = cfg ? cfg->filter_set.get<const qvx_filter_set>() : nullptr;
    if (!fs)
        return 0;
    uint64_t t0 = gf_clock_uptime_usec();
    auto* set = static_cast<accel_set*>(gf_zalloc(sizeof(accel_set)));
    if (!set)
        return -1;
    set->fs = fs;
    set->ntags = fs->ntags.get() < QVX_NTAGS ? fs->ntags.get() : QVX_NTAGS;
    uint64_t bytes = 0;
    uint32_t keys = 0;
    for (uint32_t t = 0; t < set->ntags; ++t) {
        if (!fs->tags[t].n_states.get())
            continue;
        set->tag[t] = qvx_accel_tag_build(&fs->tags[t]);
        if (!set->tag[t])
            QVA_TRACE(1, AREA, "scan prefilter: no memory for tag %u; it is walked plainly", unsigned(t));
        bytes += qvx_accel_tag_bytes(set->tag[t]);
        keys += qvx_accel_tag_keys(set->tag[t]);
    }
    uint64_t us = gf_clock_uptime_usec() - t0;
    QVA_TRACE(2, AREA, "scan prefilter: %u keys, %llu bytes, built in %llu us", unsigned(keys),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(us));
    // A configuration with no pattern to key on keeps no set: its tags are walked plainly either way.
    bool any = false;
    for (uint32_t t = 0; t < set->ntags; ++t)
        any = any || set->tag[t];
    if (!any) {
        set_free(set);
        return 0;
    }
    for (auto& slot : g_sets) {
        accel_set* none = nullptr;
        if (slot.compare_exchange_strong(none, set, std::memory_order_acq_rel))
            return 0;
    }
    QVA_TRACE(1, AREA, "scan prefilter: no slot; the tags are walked plainly");
    set_free(set);
    return -1;
}

void qvx_accel_release(qvx_config_header* cfg)
{
    const auto* fs = cfg ? cfg->filter_set.get<const qvx_filter_set>() : nullptr;
    if (!fs)
        return;
    for (auto& slot : g_sets) {
        accel_set* s = slot.load(std::memory_order_acquire);
        if (s && s->fs == fs && slot.compare_exchange_strong(s, nullptr, std::memory_order_acq_rel))
            set_free(s);
    }
}

void qvx_accel_release_all()
{
    for (auto& slot : g_sets)
        set_free(slot.exchange(nullptr, std::memory_order_acq_rel));
}

const qvx_accel_tag* qvx_accel_of(const qvx_tag_patterns* tp)
{
    for (auto& slot : g_sets) {
        const accel_set* s = slot.load(std::memory_order_acquire);
        if (s && tp >= s->fs->tags && tp < s->fs->tags + s->ntags)
            return s->tag[tp - s->fs->tags];
    }
    return nullptr;
}

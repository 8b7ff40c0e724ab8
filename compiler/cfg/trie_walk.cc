#include "compiler/cfg/trie_walk.h"

uint32_t qvx_tag_step(const qvx_tag_patterns* tp, uint32_t word, uint8_t c)
{
    const qv::be32* rows = tp->rows.get<const qv::be32>();
    uint32_t s = word >> 2;
    if (!(word & QVX_SW_SPARSE))
        return rows[s * 256 + c];
    const qv::be32* start = tp->sparse_start.get<const qv::be32>();
    const qv::be32* words = tp->sparse.get<const qv::be32>();
    const qv::be32* fail = tp->fail.get<const qv::be32>();
    const uint32_t folded = c >= 'A' && c <= 'Z' ? c + 32u : c;
    // Each failure link leads to a shallower state, so the chain is shorter than the state count;
    // the bound only guards against an image that skipped the check.
    for (uint32_t hops = 0, n = tp->n_states; hops <= n; ++hops) {
        for (uint32_t at = start[s];; ++at) {
            uint32_t w = words[at];
            uint32_t byte = w & QVX_SPARSE_BYTE_MASK;
            if (byte == folded)
                return w >> QVX_SPARSE_BYTE_BITS;
            if (byte > folded) // the list is in byte order and ends with QVX_SPARSE_END
                break;
        }
        uint32_t f = fail[s];
        s = f >> 1;
        if (!(f & 1))
            return rows[s * 256 + c];
    }
    return 0;
}

uint32_t qvx_tag_first_rule(const qvx_tag_patterns* tp, uint32_t word)
{
    if (!(word & QVX_SW_ACCEPT))
        return 0;
    return tp->first_rule.get<const qv::be32>()[word >> 2];
}

uint32_t qvx_tag_scan(const qvx_tag_patterns* tp, uint32_t* state, const uint8_t* data, uint32_t len,
                      uint32_t* rules, uint16_t* dists)
{
    const qv::be32* rows = tp->rows.get<const qv::be32>();
    const qv::be32* first = tp->first_rule.get<const qv::be32>();
    uint32_t w = *state, n = 0;
    for (uint32_t i = 0; i < len; ++i) {
        if (w & QVX_SW_ACCEPT) [[unlikely]] {
            rules[n] = first[w >> 2];
            dists[n++] = uint16_t(len - i);
        }
        // Dense rows carry both letter cases, so only the sparse lists need the folding of the step.
        w = (w & QVX_SW_SPARSE) ? qvx_tag_step(tp, w, data[i]) : rows[(w >> 2) * 256 + data[i]].get();
    }
    if (w & QVX_SW_ACCEPT) {
        rules[n] = first[w >> 2];
        dists[n++] = 0;
        w &= ~QVX_SW_ACCEPT;
    }
    *state = w;
    return n;
}

// Fuzz target: bpreg_compile over any pattern text, then bpreg_scan of the rest of the input in
// two chunks, and the Horspool search with the same bytes. Input: one length byte, the pattern,
// the text.
#include <cstdint>
#include <cstring>
#include <vector>

#include "compiler/cfg/bpreg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    size_t plen = data[0] < size - 1 ? data[0] : size - 1;
    const char* pat = reinterpret_cast<const char*>(data + 1);
    const uint8_t* text = data + 1 + plen;
    size_t tlen = size - 1 - plen;

    qvx_bpreg re;
    if (bpreg_compile(pat, plen, &re) == 0) {
        uint32_t state = 0;
        size_t half = tlen / 2;
        int r = bpreg_scan(&re, &state, text, half);
        if (r < 0)
            bpreg_scan(&re, &state, text + half, tlen - half);
    }
    std::vector<uint8_t> p(data + 1, data + 1 + plen);
    qvx_hp_table tab{};
    if (hp_prep(p.data(), int(plen), &tab, data[0] & 1) == 0)
        hp_scan(&tab, p.data(), text, int(tlen), int(data[0] % 3));
    return 0;
}

// The install-time tables of the pattern walk (the prefilter and the transition table) against the
// plain walk of the same automaton: a string set and a stream from outside, the stream cut into
// blocks; after every block the match points (rule record, distance) and the state must be the
// plain walk's. Input: u8 flags (bit 0: step through the image instead of the table; bit 1: scalar
// probes; bit 2: add a generated set; bit 3: every byte below 8 of the stream stands for a string of
// the set, its case changed by the next bit; bit 4: the generated set is one of 200 to 1,200 words,
// which the shift-or search takes where the processor has it; bit 5: no shift-or search; bit 6: the
// generated strings begin with a header name that HTTP traffic holds everywhere, and every byte 8-15
// of the stream stands for a header line; bit 7: the generated set is one of 200 to 800 identifiers
// of letters and digits, four bytes and longer, keyed by windows at every position, which the
// windows' own shift-or searches where the processor has it), u8 seed; then strings as {u8 length
// (0 ends the list), bytes}; the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "compiler/cfg/trie_build.h"
#include "compiler/cfg/trie_walk.h"
#include "driver/qvx/qvx_accel.h"

namespace {
const char* const headers[] = {"User-Agent: ", "Cookie: ", "Set-Cookie: ", "Content-Type: ", "Accept: ",
                               "\r\nHost: ", "Content-Length: "};
constexpr uint32_t N_HEADERS = sizeof headers / sizeof headers[0];
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    std::mt19937 rng(data[1]);
    size_t at = 2;
    std::vector<std::string> pats;
    while (at < size && pats.size() < 200) {
        size_t len = data[at++];
        if (len == 0 || len > size - at)
            break;
        pats.emplace_back(reinterpret_cast<const char*>(data + at), len);
        at += len;
    }
    if (flags & 4) {
        // A larger set of one of a few shapes: words, random letters and digits, any bytes; lengths
        // from one byte to the longest a pattern may be.
        static const char* const alphabets[] = {"etaoinshrdlu", "abcdefghijklmnopqrstuvwxyz0123456789", ""};
        const bool ids = flags & 128 && !(flags & 16);
        const std::string alpha = flags & 16 ? alphabets[0] : ids ? alphabets[1] : alphabets[rng() % 3];
        const uint32_t count = flags & 16 ? 200 + rng() % 1000
                               : ids      ? 200 + rng() % 600
                                          : 1 + rng() % (rng() % 8 ? 60 : 600),
                       min_len = ids ? 4 : 1 + rng() % 9, spread = 1 + rng() % 16;
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t len = min_len + rng() % spread;
            if (rng() % 500 == 0)
                len = 255;
            std::string p = flags & 64 ? headers[rng() % N_HEADERS] : "";
            if (flags & 64 && rng() % 8 == 0)
                len = 0; // the header name alone
            for (uint32_t j = 0; j < len && p.size() < 255; ++j)
                p += alpha.empty() ? char(rng()) : alpha[rng() % alpha.size()];
            pats.push_back(p);
        }
    }
    if (pats.empty())
        return 0;
    std::string stream;
    for (; at < size; ++at) {
        uint8_t b = data[at];
        if ((flags & 64) && b >= 8 && b < 16) {
            // A header line as traffic has it: the name, a value, the line end.
            stream += headers[b % N_HEADERS];
            stream += b & 1 ? "Mozilla/5.0 (X11; Linux x86_64)" : "text/html; charset=UTF-8";
            stream += "\r\n";
        } else if ((flags & 8) && b < 8) {
            std::string p = pats[(b >> 1) * 7919 % pats.size()];
            if (b & 1)
                for (char& c : p)
                    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                        c = char(c ^ 0x20);
            stream += p;
        } else {
            stream += char(b);
        }
    }

    qvx_trie_build t;
    initpattern(&t);
    for (uint32_t i = 0; i < pats.size(); ++i) {
        qvx_pattern_rule r{};
        r.code = i;
        addpattern1(&t, reinterpret_cast<const uint8_t*>(pats[i].data()), pats[i].size(), i, r);
    }
    add_faillinks(&t);
    optimizepattern(&t);
    qvx_tag_arrays arrays;
    qvx_tag_patterns desc{};
    if (compilepattern(nullptr, nullptr, &t, &arrays, &desc) != 0)
        return 0;
    qvx_accel_shift_or(!(flags & 32));
    qvx_accel_tag* acc = qvx_accel_tag_build(&desc);
    if (!acc)
        abort(); // a set of strings always gets its prefilter
    if (flags & 1)
        qvx_accel_tag_drop_table(acc);
    if (flags & 2)
        qvx_accel_tag_scalar(acc);

    uint32_t plain_state = 0, fast_state = 0;
    std::vector<uint32_t> r1(2100), r2(2100);
    std::vector<uint16_t> d1(2100), d2(2100);
    for (size_t pos = 0; pos < stream.size();) {
        size_t n = std::min<size_t>(stream.size() - pos, rng() % 2 ? 1 + rng() % 2048 : 1 + rng() % 64);
        // A block of its own, so that a read past its end is caught.
        std::vector<uint8_t> block(stream.begin() + long(pos), stream.begin() + long(pos + n));
        uint32_t n1 = qvx_tag_scan(&desc, &plain_state, block.data(), uint32_t(n), r1.data(), d1.data());
        uint32_t n2 = qvx_accel_scan(acc, &desc, &fast_state, block.data(), uint32_t(n), r2.data(), d2.data());
        if (n1 != n2 || plain_state != fast_state)
            abort();
        for (uint32_t k = 0; k < n1; ++k)
            if (r1[k] != r2[k] || d1[k] != d2[k])
                abort();
        pos += n;
    }
    qvx_accel_tag_free(acc);
    return 0;
}

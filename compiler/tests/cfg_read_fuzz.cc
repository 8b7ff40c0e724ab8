// Fuzz target: the full and mini readers and the image check over untrusted images. Each input is
// tried twice: as a file, and as the plain text of one (scrambled here before the read), so that
// mutations reach the block structure behind the scrambler.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler/cfg/bpreg.h"
#include "compiler/cfg/cfgfile.h"
#include "compiler/cfg/trie_walk.h"

namespace {

// What the module does with an image the check let through: walk every automaton, run every
// expression and search table. None of it may leave the image.
void use_checked_image(const uint8_t* buf, size_t size)
{
    const auto* hdr = reinterpret_cast<const qvx_config_header*>(buf);
    const auto* fs = hdr->filter_set.get<const qvx_filter_set>();
    const uint8_t* text = buf + size / 2;
    size_t n = size - size / 2 < 512 ? size - size / 2 : 512;
    for (uint32_t t = 0; t < fs->ntags; ++t) {
        const qvx_tag_patterns* tp = &fs->tags[t];
        if (!tp->n_states)
            continue;
        const auto* rules = tp->rules.get<const qvx_pattern_rule>();
        uint32_t w = 0;
        for (size_t i = 0; i < n; ++i) {
            w = qvx_tag_step(tp, w, text[i]);
            for (uint32_t r = qvx_tag_first_rule(tp, w); r && !(rules[r].flags & QVX_RULE_LAST); ++r) {
            }
        }
    }
    const auto* re = fs->regexes.get<const qvx_bpreg>();
    for (uint32_t i = 0; i < fs->n_regexes; ++i) {
        uint32_t state = 0;
        bpreg_scan(&re[i], &state, text, n);
    }
    const auto* hp = fs->searches.get<const qvx_hp_table>();
    const uint8_t* strings = fs->strings.get<const uint8_t>();
    for (uint32_t i = 0; i < fs->n_searches; ++i)
        hp_scan(&hp[i], strings + hp[i].str_offset + 1, text, int(n), 0);
}

void read_and_check(std::vector<uint64_t>& words, size_t size)
{
    uint8_t* buf = reinterpret_cast<uint8_t*>(words.data());
    std::vector<uint64_t> copy = words;
    if (qvx_read_filters(size, buf) == 0) {
        qvx_cfg_fault f;
        if (qvx_validate_filters(buf, size, &f) == 0)
            use_checked_image(buf, size);
        uint32_t mini = reinterpret_cast<qvx_config_header*>(buf)->mini_size;
        if (mini <= size)
            qvx_read_filters_mini(mini, copy.data());
    } else {
        qvx_read_filters_mini(size, copy.data());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool init = [] {
        qvx_cfg_set_allocator({std::malloc, std::free});
        return true;
    }();
    (void)init;
    // Exactly the input's bytes: the reader must not look past `size`.
    std::vector<uint64_t> words(size / 8 + 1);
    std::memcpy(words.data(), data, size);
    read_and_check(words, size);

    constexpr size_t plain_end = sizeof(qvx_config_header) + sizeof(qvx_block_mark);
    if (size >= plain_end + 4) {
        std::memcpy(words.data(), data, size);
        qvx_scrambler s;
        qvx_scramble(&s, reinterpret_cast<uint8_t*>(words.data()) + plain_end, size - plain_end - 4);
        read_and_check(words, size);
    }
    return 0;
}

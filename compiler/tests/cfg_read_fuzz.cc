// Fuzz target: the full and mini readers and the image check over untrusted images. Each input is
// tried twice: as a file, and as the plain text of one (scrambled here before the read), so that
// mutations reach the block structure behind the scrambler.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler/cfg/cfgfile.h"

namespace {

void read_and_check(std::vector<uint64_t>& words, size_t size)
{
    uint8_t* buf = reinterpret_cast<uint8_t*>(words.data());
    std::vector<uint64_t> copy = words;
    if (qvx_read_filters(size, buf) == 0) {
        qvx_cfg_fault f;
        qvx_validate_filters(buf, size, &f);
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

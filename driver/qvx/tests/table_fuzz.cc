// The named tables through the paths the table ioctls take: operations with paths and keys from
// outside. Input: records of {u8 op (0 get, 1 set, 2 walk first, 3 walk after key), u8 path length,
// u8 key length, u32 value, path bytes, key bytes}. The tables are freed after each input.
#include <cstdint>
#include <cstring>

#include "driver/core/core_common.h"
#include "driver/core/core_hooks.h"
#include "driver/qvx/qvx.h"
#include "driver/qvx/qvx_table.h"

namespace {

bool g_up = [] {
    gf_common_init();
    qvx_init();
    return true;
}();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)g_up;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    while (end - p >= 7) {
        uint8_t op = p[0] & 3;
        uint32_t pl = p[1], kl = p[2];
        uint32_t value;
        std::memcpy(&value, p + 3, 4);
        p += 7;
        if (pl + kl > uint32_t(end - p))
            break;
        // The ioctl hands zero-terminated texts: a path cut at 255 bytes and a key of at most 32.
        char path[257] = {}, key[33] = {};
        std::memcpy(path, p, pl);
        std::memcpy(key, p + pl, kl > 32 ? 32 : kl);
        p += pl + kl;
        uint32_t v = 0;
        char out[32];
        bool is_table = false;
        switch (op) {
        case 0:
            core_hooks_g.table_get(path, key, &v);
            break;
        case 1:
            core_hooks_g.table_set(path, key, value);
            break;
        case 2:
            core_hooks_g.table_walk(path, nullptr, out, &v, &is_table);
            break;
        default:
            core_hooks_g.table_walk(path, key, out, &v, &is_table);
            break;
        }
    }
    qvx_table_cleanup();
    qvx_table_init();
    return 0;
}

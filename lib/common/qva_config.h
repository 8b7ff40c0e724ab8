// Records of the configuration ioctls: filter variables, named-table entries, the version record.
// Native byte order, like the ioctl argument block.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    QVA_FILTER_VARIABLES = 1024,
    QVA_TZ_ADJUST_MAX = 86400,
    QVA_VERSION_SIZE = 16,
    QVA_TABLE_PATH_SIZE = 256,
    QVA_TABLE_KEY_SIZE = 32,
};

// Ioctls 2 (set) and 3 (get).
struct qva_filter_variable_s {
    uint32_t id; // 0 .. 1023
    uint32_t value;
};
static_assert(sizeof(qva_filter_variable_s) == 8);

// Ioctls 46 (get), 47 (set), 48 (walk). The check word equals the sum of the other 74 words.
struct qva_table_entry_s {
    uint32_t check;
    char path[QVA_TABLE_PATH_SIZE];
    char key[QVA_TABLE_KEY_SIZE];
    uint32_t value;
    uint32_t flags; // QVA_TABLE_*
};
static_assert(sizeof(qva_table_entry_s) == 300);
static_assert(offsetof(qva_table_entry_s, value) == 292);

enum : uint32_t {
    QVA_TABLE_WALK_FIRST = 0x40000000, // input: start at the first key
    QVA_TABLE_IS_TABLE = 0x80000000,   // output: the entry found holds a table
};

// Sum of the 74 words after the check word, which a valid entry carries in its first word.
inline uint32_t qva_table_entry_sum(const qva_table_entry_s* e)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(e);
    uint32_t sum = 0;
    for (size_t off = 4; off < sizeof *e; off += 4) {
        uint32_t w;
        __builtin_memcpy(&w, p + off, 4);
        sum += w;
    }
    return sum;
}

// Ioctl 45: "9.0.0.5505" NUL, then the compiled configuration's layout revision "5060" NUL.
inline constexpr char QVA_VERSION_RECORD[QVA_VERSION_SIZE] = {'9', '.', '0', '.', '0', '.', '5', '5',
                                                             '0', '5', 0,   '5', '0', '6', '0', 0};

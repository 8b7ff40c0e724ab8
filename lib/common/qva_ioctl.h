// The filter's ioctl interface: the command word, the argument block in both data models and the
// copy direction that every handler takes. Native byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// Command word: the function number is the top byte; callers customarily put the low bytes of the
// input and output record sizes in bits 15-8 and 7-0, which the module ignores.
constexpr uint32_t qva_ioctl_fn(uint32_t cmd) { return cmd >> 24; }
constexpr uint32_t qva_ioctl_cmd(uint32_t fn, uint32_t in_size, uint32_t out_size)
{
    return (fn << 24) | ((in_size & 0xFF) << 8) | (out_size & 0xFF);
}

enum {
    QVA_IOCTL_FUNCTIONS = 112, // 0 .. 111
};

// Customary command words.
enum : uint32_t {
    QVA_IOCTL_SET_FILTER_CONFIG = 0x0100E800,
    QVA_IOCTL_SET_VAR = 0x02000800,
    QVA_IOCTL_GET_VAR = 0x03000808,
    QVA_IOCTL_GET_INTERFACES = 0x04000084,
    QVA_IOCTL_GET_STATS = 0x06008080,
    QVA_IOCTL_GET_STATS_CLEAR = 0x07008080,
    QVA_IOCTL_BLACKLIST_SET = 0x08001800,
    QVA_IOCTL_BLACKLIST_GET = 0x09002C2C,
    QVA_IOCTL_CLR_FILTER_CONFIG = 0x0A000000,
    QVA_IOCTL_SET_TZ = 0x0B000400,
    QVA_IOCTL_GET_TZ = 0x0C000004,
    QVA_IOCTL_SSL_RESPONSE = 0x0D004800,
    QVA_IOCTL_TCP_CONN_COUNTS = 0x0E001010,
    QVA_IOCTL_CONN_STATES = 0x0F0000A8,
    QVA_IOCTL_CONN_INFO = 0x1000001C,
    QVA_IOCTL_FLUSH_LOGS = 0x11000000,
    QVA_IOCTL_GET_TRACE = 0x28000001,
    QVA_IOCTL_GET_TRACE_CONFIG = 0x29000000,
    QVA_IOCTL_SET_TRACE_CONFIG = 0x2A000000,
    QVA_IOCTL_GET_VERSION = 0x2D000070,
    QVA_IOCTL_TABLE_GET = 0x2E00002C,
    QVA_IOCTL_TABLE_SET = 0x2F00002C,
    QVA_IOCTL_TABLE_WALK = 0x3000002C,
    QVA_IOCTL_INJECT = 0x32001C00,
    QVA_IOCTL_CONNTRACK = 0x33001010,
    QVA_IOCTL_PROFILE_STATS = 0x37000004,
    QVA_IOCTL_SET_SELFTEST = 0x3C000400,
    QVA_IOCTL_GET_SELFTEST = 0x3D000004,
    QVA_IOCTL_GET_VSTATS = 0x65008080,
    QVA_IOCTL_NVS_GET = 0x6E000008,
    QVA_IOCTL_NVS_RATE = 0x6F008C00,
};

// The argument block of a 64-bit caller.
struct qva_ioctl_block_s {
    uint64_t in;
    uint64_t out;
    uint32_t in_len;
    uint32_t out_len; // the module writes the bytes it produced here
};
static_assert(sizeof(qva_ioctl_block_s) == 24);
static_assert(offsetof(qva_ioctl_block_s, out_len) == 20);

// The argument block of a 32-bit caller.
struct qva_ioctl_block32_s {
    uint32_t in;
    uint32_t out;
    uint32_t in_len;
    uint32_t out_len;
};
static_assert(sizeof(qva_ioctl_block32_s) == 16);
static_assert(offsetof(qva_ioctl_block32_s, out_len) == 12);

// Copy direction of a handler's buffer.
enum {
    QVA_COPY_KERNEL = 0,    // both buffers in the module: plain copy
    QVA_COPY_TO_USER = 1,   // copy-out
    QVA_COPY_FROM_USER = 2, // copy-in
};

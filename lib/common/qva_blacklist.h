// Records of the blacklist ioctls: the add/remove record (function 8) and the listing (function 9).
// Big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"

enum qva_blacklist_addr_type_e : uint8_t {
    QVA_BLACKLIST_IPV4 = 0,
    QVA_BLACKLIST_IPV6 = 1,
};

enum : uint8_t {
    QVA_BLACKLIST_REMOVE = 0x80, // flag in the type byte
};

struct qva_blacklist_add_s {
    uint8_t type;       // bit 7 remove, bits 0-6 qva_blacklist_addr_type_e
    uint8_t addr_len;   // 4 or 16
    uint8_t pad[2];
    qv::be32 lifetime_ms; // 0: never expires
    uint8_t addr[16];
};
static_assert(sizeof(qva_blacklist_add_s) == 24);
static_assert(offsetof(qva_blacklist_add_s, addr) == 8);

struct qva_blacklist_get_addrs_s {
    qv::be32 off[3];   // offsets of the IPv4, IPv6 and third lists in the data area
    qv::be32 count[3];
    qv::be32 item[3];  // item sizes 4, 16, 6
    qv::be32 total;    // sum of count x size
    // the addresses follow
};
static_assert(sizeof(qva_blacklist_get_addrs_s) == 40);

enum {
    QVA_BLACKLIST_HDR = 40,      // where the data starts
    QVA_BLACKLIST_HDR_SIZE = 44, // what the reported size counts for the header
    QVA_BLACKLIST_MAX = 4096,    // entries per table
};

// Records of the connection-list ioctl (function 51): a 16-byte request, and in the answer the same
// 16-byte header (only the count at byte 4 is written) followed by 56-byte entries. Big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"

enum : uint16_t {
    QVA_CONNTRACK_REVISION = 3,
};

struct qva_dump_conntrack_s {
    qv::be16 revision;  // 0: QVA_CONNTRACK_REVISION
    qv::be16 ethertype; // 2: 0 = any
    qv::be16 max;       // 4: entries wanted (0 = count only); in the answer the entries returned
    uint8_t unused6[6];
    uint8_t protocol;   // 12: 0 any, 6 TCP, 17 UDP
    uint8_t unused13[3];
};
static_assert(sizeof(qva_dump_conntrack_s) == 16);
static_assert(offsetof(qva_dump_conntrack_s, protocol) == 12);

struct qva_dump_conntrack_entry_s {
    uint8_t local[16];   // 0: IPv4 in the first 4 bytes
    uint8_t remote[16];  // 16
    qv::be32 idle;       // 32: seconds since the last packet
    qv::be32 ethertype;  // 36
    qv::be32 state;      // 40: TCP: the TCP state (3 established, 7 closed); else the list number
    qv::be32 list;       // 44: 0 none, 1 established, 2 other, 3 dead
    qv::be16 local_port; // 48
    qv::be16 remote_port;
    uint8_t protocol;    // 52
    uint8_t zero53[3];
};
static_assert(sizeof(qva_dump_conntrack_entry_s) == 56);
static_assert(offsetof(qva_dump_conntrack_entry_s, idle) == 32);
static_assert(offsetof(qva_dump_conntrack_entry_s, list) == 44);
static_assert(offsetof(qva_dump_conntrack_entry_s, protocol) == 52);

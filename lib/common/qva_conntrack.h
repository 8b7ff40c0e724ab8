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

enum {
    QVA_CONNTRACK_HDR_SIZE = 16,
    QVA_CONNTRACK_ENTRY_SIZE = 56,
    QVA_CONN_STATES_SIZE = 680,
    QVA_CONN_STATES_TCP = 15,
    QVA_CONN_STATES_UDP = 3,
    QVA_CONN_STATES_ICMP = 2,
};

// The connection-state summary of function 15: thresholds, then per protocol a state count and its
// states. Ages in microseconds; shares and thresholds are 16.16 fixed-point fractions.
struct qva_conn_state_info_s {
    qv::be32 count;
    uint8_t pad4[4];
    qv::be64 oldest_usec;
    qv::be64 newest_usec;
    qv::be32 share;
    uint8_t pad28[4];
};
static_assert(sizeof(qva_conn_state_info_s) == 32);
static_assert(offsetof(qva_conn_state_info_s, oldest_usec) == 8);
static_assert(offsetof(qva_conn_state_info_s, share) == 24);

struct qva_get_conn_states_s {
    qv::be32 threshold_tcp;
    qv::be32 threshold_udp;
    qv::be32 threshold_icmp;
    qv::be32 threshold_mem;
    qv::be32 tcp_states;
    uint8_t pad20[4];
    qva_conn_state_info_s tcp[QVA_CONN_STATES_TCP];
    qv::be32 udp_states;
    uint8_t pad508[4];
    qva_conn_state_info_s udp[QVA_CONN_STATES_UDP];
    qv::be32 icmp_states;
    uint8_t pad612[4];
    qva_conn_state_info_s icmp[QVA_CONN_STATES_ICMP];
};
static_assert(sizeof(qva_get_conn_states_s) == QVA_CONN_STATES_SIZE);
static_assert(offsetof(qva_get_conn_states_s, tcp) == 24);
static_assert(offsetof(qva_get_conn_states_s, udp_states) == 504);
static_assert(offsetof(qva_get_conn_states_s, udp) == 512);
static_assert(offsetof(qva_get_conn_states_s, icmp_states) == 608);
static_assert(offsetof(qva_get_conn_states_s, icmp) == 616);

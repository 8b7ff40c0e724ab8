// The filter's log record: 176 bytes, big-endian, optionally followed by packet data. The module
// writes it, the main device delivers it, the agent's log reader parses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"

enum {
    QVA_LOG_ENTRY_SIZE = 176,
    QVA_LOG_ENTRY_HDR = 160, // base of the two delivered length words
    QVA_LOG_NOTE_SIZE = 16,
};

struct qva_log_entry_s {
    qv::be32 sec;          // 0: time, seconds since 1970
    qv::be32 usec;         // 4
    qv::be32 len;          // 8: on delivery, 160 + data length
    qv::be32 caplen;       // 12: on delivery, frame length + 160
    qv::be32 size;         // 16: always 176
    qv::be16 action;       // 20: decision code (1 drop, 6 log only); tap mode adds 0x80
    qv::be16 status;       // 22: note or reason code, signed
    qv::be32 event_id;     // 24: filter or rule id
    qv::be32 device_id;    // 28
    qv::be32 word32;       // 32
    qv::be32 flags;        // 36: QVA_LF_*
    qv::be32 ifnum;        // 40: interface number
    uint8_t mac[8];        // 44: MAC address of the interface
    qv::be32 frame_len;    // 52: link header + packet length
    qv::be16 note_len;     // 56
    uint8_t pad58[2];
    uint8_t note[QVA_LOG_NOTE_SIZE]; // 60
    qv::be16 data_len;     // 76
    qv::be16 seq;          // 78: sequence number of records with data, 1..65535
    qv::be32 data_pos;     // 80: position of the data in the module's data ring
    qv::be32 dflags;       // 84: QVA_LD_*
    qv::be32 last_sec;     // 88: merged records: the last time
    qv::be32 last_usec;    // 92
    qv::be32 count;        // 96: 1 when queued; merged records: the repeat count
    qv::be16 policy;       // 100: id of the matching logging policy
    uint8_t eth[14];       // 102: Ethernet header (destination MAC, source MAC, type)
    uint8_t ip[40];        // 116: IPv4 header (20 bytes used) or IPv6 header
    uint8_t l4[20];        // 156: TCP, UDP or ICMP header
};
static_assert(sizeof(qva_log_entry_s) == QVA_LOG_ENTRY_SIZE);
static_assert(offsetof(qva_log_entry_s, action) == 20);
static_assert(offsetof(qva_log_entry_s, status) == 22);
static_assert(offsetof(qva_log_entry_s, device_id) == 28);
static_assert(offsetof(qva_log_entry_s, flags) == 36);
static_assert(offsetof(qva_log_entry_s, ifnum) == 40);
static_assert(offsetof(qva_log_entry_s, mac) == 44);
static_assert(offsetof(qva_log_entry_s, frame_len) == 52);
static_assert(offsetof(qva_log_entry_s, note_len) == 56);
static_assert(offsetof(qva_log_entry_s, note) == 60);
static_assert(offsetof(qva_log_entry_s, data_len) == 76);
static_assert(offsetof(qva_log_entry_s, seq) == 78);
static_assert(offsetof(qva_log_entry_s, data_pos) == 80);
static_assert(offsetof(qva_log_entry_s, dflags) == 84);
static_assert(offsetof(qva_log_entry_s, last_sec) == 88);
static_assert(offsetof(qva_log_entry_s, count) == 96);
static_assert(offsetof(qva_log_entry_s, policy) == 100);
static_assert(offsetof(qva_log_entry_s, eth) == 102);
static_assert(offsetof(qva_log_entry_s, ip) == 116);
static_assert(offsetof(qva_log_entry_s, l4) == 156);

// Byte offsets inside the record of the packet fields that keys and rebuilds read.
enum {
    QVA_LOG_OFF_ETH_DST = 102,
    QVA_LOG_OFF_ETH_SRC = 108,
    QVA_LOG_OFF_ETH_TYPE = 114,
    QVA_LOG_OFF_IP6_NEXT = 122, // IPv6 next header
    QVA_LOG_OFF_IP4_FRAG = 122, // IPv4 flags and fragment offset (u16)
    QVA_LOG_OFF_IP4_PROTO = 125,
    QVA_LOG_OFF_IP4_SRC = 128,
    QVA_LOG_OFF_IP4_DST = 132,
    QVA_LOG_OFF_L4_SPORT = 156, // also ICMP type and code
    QVA_LOG_OFF_L4_DPORT = 158,
    QVA_LOG_OFF_TCP_FLAGS = 169,
};

// Flags word at byte 36.
enum : uint32_t {
    QVA_LF_DIRECTION = 0x8000, // outgoing
    QVA_LF_ALWAYS = 0x4000,
    QVA_LF_MAC = 0x2000,
    QVA_LF_ETH = 0x1000,
    QVA_LF_IPV4 = 0x0800,
    QVA_LF_IPV6 = 0x0400,
    QVA_LF_TRANSPORT = 0x0200,
    QVA_LF_DATA = 0x0100,
    // Set by the log ring: the packet's remote peer (an IPv6 /64) completed a TCP handshake with
    // this host in the last 10 minutes.
    QVA_LF_PROVEN = 0x0040,
};

// Flags word at byte 84.
enum : uint32_t {
    QVA_LD_FIRST_PDU = 0x80000000,
    QVA_LD_DATA_FOLLOWS = 0x40000000,
    QVA_LD_DATA_SUPPRESSED = 0x20000000,
    QVA_LD_DATA_TRUNCATED = 0x10000000,
    QVA_LD_CLEARED_QUEUED = 0x08000000,
    QVA_LD_NO_DATA = 0x02000000,
    QVA_LD_MERGED = 0x01000000,
};

inline uint8_t* qva_log_bytes(qva_log_entry_s* e) { return reinterpret_cast<uint8_t*>(e); }
inline const uint8_t* qva_log_bytes(const qva_log_entry_s* e) { return reinterpret_cast<const uint8_t*>(e); }

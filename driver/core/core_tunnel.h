// Tunnel stripping: IPv4 in IPv4, IPv6 in IPv4 (sit), GRE over IPv4 and IPv4 in IPv6 are inspected a
// second time as their inner packet. The classifier says where the inner packet starts; the packet
// path runs again on it one level deeper. Teredo is recognised for its anomaly check only.
#pragma once

#include <cstdint>

#include "driver/core/core_pkt.h"

struct tr_settings {
    uint32_t filter_v4; // 0 off, 2 drop recognised tunnels, other: strip and inspect
    uint32_t filter_v6;
    bool strict_teredo_port;
    bool drop_teredo_anomalies;
    uint32_t max_depth;
    bool drop_depth_exceeded;
};

enum {
    // Nesting is capped here whatever the configured depth says: each level is a recursion.
    TR_DEPTH_CAP = 8,
};

enum tr_kind : uint8_t {
    TR_NONE = 0,
    TR_IPIP,
    TR_6IN4,
    TR_GRE,
    TR_4IN6,
};

struct tr_result {
    int rc;              // 0, or an error that drops the packet
    tr_kind kind;        // TR_NONE: nothing to strip
    uint16_t inner_type; // EtherType of the inner packet
    uint16_t inner_off;  // from the start of the outer network header
};

// Classifies one packet at tunnel depth `depth` (0 untunnelled). `ip` is the network header,
// `len` the bytes there; `l4_off` and `l4_proto` the upper-layer header after IPv6 extension headers
// (for IPv4 the header length and the protocol).
tr_result transition_classify(const tr_settings& s, uint16_t ethertype, const uint8_t* ip, uint32_t len,
                              uint32_t l4_off, uint8_t l4_proto, uint32_t depth);

// Teredo (IPv6 in UDP): parses the UDP payload. 0 and the IPv6 header offset and whether an origin
// indication came first, or GF_ERR_TUNNEL when it is not Teredo.
int transition_preparse_teredo(const uint8_t* p, uint32_t len, uint32_t* ipv6_off, bool* has_origin);

// One level of outer headers for rebuilding: the bytes of the outer network header up to the inner
// packet and the family of the outer header.
struct tr_level {
    const uint8_t* outer; // the outer network header
    uint16_t inner_off;
    uint8_t family;       // 4 or 6
};

// Copies a level's outer headers into dst (room bytes), with source and destination swapped when
// reverse is set. GF_ERR_NOSPACE when room is short or the level empty.
int transition_header_copy(const tr_level& l, bool reverse, uint8_t* dst, uint32_t room);

// The inner packet of one tunnel level, run through the packet path one level deeper. Its bytes are
// the outer packet's bytes from inner_off on, read through the outer packet.
struct tr_pkt {
    gf_pkt pkt; // first: the object is its packet
    core_pkt* outer;
    uint32_t depth;
    uint16_t inner_off;
    uint16_t inner_type;
    uint32_t inner_len;
    uint32_t read_pos; // bytes handed out by the open read
    bool reading;
    uint8_t link[14];
};

extern const gf_pkt_ops tr_pkt_ops;

// The tunnel settings of a configuration.
tr_settings transition_settings(const qvx_config_header* conf);

// The outer headers of every tunnel level that carries cp, outermost first, for a packet sent on
// its path: each level's bytes from its network header to its inner packet, with source and
// destination swapped in every level when reverse is set. 0 and their count in *len (0 for a packet
// that came out of no tunnel); GF_ERR_NOSPACE when room is short; GF_ERR_TUNNEL when a level is not
// a tunnel packet object. *outermost is the packet whose link header the frame takes.
int transition_tunnel_headers(core_pkt* cp, bool reverse, uint8_t* dst, uint32_t room, uint32_t* len,
                              core_pkt** outermost);

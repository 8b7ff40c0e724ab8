// Packets the module sends itself: the per-protocol injection functions that complete checksums
// before handing a frame to gf_dev_inject, the TCP control segment (resets and the like), the TCP
// option parser and the injection of frames that user space hands in (ioctl 50).
#pragma once

#include <cstdint>

struct conntrack_conn;
struct core_dom;
struct core_pkt;
struct qva_ioctl_args;

// Internet checksum over a buffer, with an initial partial sum; the folded one's complement.
uint16_t core_inet_csum(const uint8_t* p, uint32_t n, uint32_t sum);

// Completes the IPv4 header checksum and, by protocol (TCP, UDP, ICMP), the transport checksum
// of a whole IPv4 packet. GF_ERR_BAD_IP when the header does not hold together.
int core_ipv4_complete(uint8_t* ip, uint32_t len);

// Per-protocol injection. Each takes the link (and outer tunnel) header bytes to put in front, the
// network header, the transport header and the data; completes the checksums of its protocol in
// the headers it was given and sends the frame out (dir 1) or in (dir 0) through gf_dev_inject,
// whose result it returns. GF_ERR_INVAL when a header it needs is missing; GF_ERR_BAD_IP or
// GF_ERR_BAD_TCP when a header's own length does not fit the bytes given.
using core_inject_fn = int(core_dom* dom, uint32_t dev_id, uint32_t dir, const uint8_t* link, uint32_t link_len,
                           uint8_t* net, uint32_t net_len, uint8_t* trans, uint32_t trans_len, const uint8_t* data,
                           uint32_t data_len);
core_inject_fn core_inject_ip_pkt, core_inject_ipv6_pkt, core_inject_tcp_pkt, core_inject_udp_pkt,
    core_inject_icmp_pkt, core_inject_tcp6_pkt, core_inject_udp6_pkt, core_inject_icmp6_pkt;

// The link header and the outer headers of every tunnel level (outermost first) for sending a
// packet on the path of `cp`; reverse swaps the addresses. On success *out is the caller's (gf_free)
// and holds *out_len header bytes, with room for 16 more. GF_ERR_BAD_ETH without a usable link
// header, GF_ERR_TUNNEL for an inner packet whose carrier is unknown, GF_ERR_NOMEM.
int transition_create_link_headers(core_pkt* cp, void* unused, int reverse, uint8_t** out, uint32_t* out_len);

// A TCP control segment answering (reply) or following the segment `cp`: 20 bytes of TCP header and
// optlen option bytes (a multiple of 4, at most 40) in an IPv4 header with Don't Fragment and TTL 128
// or an IPv6 header, sent out when it leaves the host (a reply to an incoming segment, or a
// same-direction segment of an outgoing one) and in otherwise. conn is kept for tunnelled
// connections. 0 or a negative code.
int gf_pkt_send_tcp_ctl(core_pkt* cp, conntrack_conn* conn, uint32_t seq, uint32_t ack, uint16_t win,
                        uint8_t flags, const uint8_t* opts, uint32_t optlen, int reply);

// TCP options of a parsed segment, read from the first piece of the option area.
struct core_tcp_opt_parser {
    const uint8_t* area;
    uint32_t len;
    uint32_t pos;
    uint32_t iterating; // the packet's byte iterator is open
};
// 0 (an empty parser when the segment has no options) or the iterator's error (-10028 as
// GF_ERR_UNKNOWN).
int core_pkt_tcp_opt_parser_start(core_tcp_opt_parser* op, core_pkt* cp);
// The next option's kind with its value and value length, or 0 at the end of the options (kind 0,
// the end of the area, or an option whose length does not fit).
int core_pkt_tcp_opt_parser_next(core_tcp_opt_parser* op, const uint8_t** value, uint32_t* value_len);
void core_pkt_tcp_opt_parser_end(core_tcp_opt_parser* op, core_pkt* cp);
// Copies the value of the first option of `kind` (at most size bytes): the length copied,
// GF_ERR_UNAVAIL when the segment has none, or the iterator's error.
int core_tcp_option_parse(core_pkt* cp, uint8_t kind, uint8_t* buf, uint32_t size);
// The options of `kind` in the segment, read as the receiving stack reads them (every one, not only
// the first): bit s set for each whose first value byte has s in its high four bits, bit 16 for one
// without value; 0 when there is none.
uint32_t core_tcp_option_subtypes(core_pkt* cp, uint8_t kind);
// Overwrites every option of `kind` in the packet itself with no-operation options and mends the
// TCP checksum to match (a wrong one stays as wrong): the count overwritten, or GF_ERR_UNAVAIL when
// the segment has such options and the packet's header cannot be changed.
int core_tcp_option_blank(core_pkt* cp, uint8_t kind);

enum {
    QVA_INJECT_HEAD = 12,
    QVA_INJECT_MAX_FRAME = 18 + 65535, // link header with a VLAN tag and the largest datagram
    QVA_INJECT_MAX_DEVICE = 32,
    QVA_INJECT_OUTGOING = 1,
    QVA_INJECT_FILTER = 2,
    QVA_INJECT_FILTER_ONLY = 4,
};

// What an injected frame is made of.
struct inject_frame {
    uint32_t link_len; // 14 or 18
    uint16_t ethertype;
    uint32_t ip_len;   // network header
    uint8_t proto;
    uint32_t l4_len;   // transport header
    uint32_t data_len; // after the transport header, up to the datagram's own length
};

// Checks the head of an injection request (flags, device, frame length) against the bytes the
// caller gave: 0 and the frame length, or GF_ERR_INVAL.
int qva_inject_check_head(const uint8_t* in, uint32_t in_len, uint32_t* frame_len);
// Parses the frame's headers: 0, GF_ERR_BAD_ETH, GF_ERR_BAD_IP, GF_ERR_BAD_TCP or GF_ERR_HDR_SUM.
int qva_inject_parse(const uint8_t* f, uint32_t n, inject_frame* out);

// Ioctl 50: a frame from user space, filtered first (flag 2; flag 4 filters only) and sent out
// (flag 1) or in. The input is copied by in_dir, the verdict written by out_dir.
int qva_inject_user_pkt(core_dom* dom, const void* in, uint32_t in_len, uint32_t in_dir, void* out,
                        uint32_t out_len, uint32_t out_dir, uint32_t* produced);
int qva_inject_init();
void qva_inject_exit();

// Packets the module sends itself: checksum completion, the TCP control segment (resets and the like)
// and the checks of a frame that user space hands in for injection.
#pragma once

#include <cstdint>

// Internet checksum over a buffer, with an initial partial sum; the folded one's complement.
uint16_t core_inet_csum(const uint8_t* p, uint32_t n, uint32_t sum);

// Completes the IPv4 header checksum and, by protocol (TCP, UDP, ICMP), the transport checksum
// of a whole IPv4 packet. GF_ERR_BAD_IP when the header does not hold together.
int core_ipv4_complete(uint8_t* ip, uint32_t len);

// A TCP control segment over IPv4 answering (reply) or following the segment `ip` (IPv4 header and
// TCP header, whole). Writes 40 + optlen bytes into out: Don't Fragment, TTL 128, checksums done.
// The length written, or a negative code.
int core_tcp_ctl_v4(const uint8_t* ip, uint32_t len, bool reply, uint32_t seq, uint32_t ack, uint16_t win,
                    uint8_t flags, const uint8_t* opts, uint32_t optlen, uint8_t* out, uint32_t cap);

enum {
    QVA_INJECT_HEAD = 12,
    QVA_INJECT_MAX_FRAME = 18 + 65535, // link header with a VLAN tag and the largest datagram
    QVA_INJECT_MAX_DEVICE = 32,
};

// What an injected frame is made of.
struct inject_frame {
    uint32_t link_len; // 14 or 18
    uint16_t ethertype;
    uint32_t ip_len;   // network header
    uint8_t proto;
    uint32_t l4_len;   // transport header
};

// Checks the head of an injection request (flags, device, frame length) against the bytes the
// caller gave: 0 and the frame length, or GF_ERR_INVAL.
int qva_inject_check_head(const uint8_t* in, uint32_t in_len, uint32_t* frame_len);
// Parses the frame's headers: 0, GF_ERR_BAD_ETH, GF_ERR_BAD_IP, GF_ERR_BAD_TCP or GF_ERR_HDR_SUM.
int qva_inject_parse(const uint8_t* f, uint32_t n, inject_frame* out);

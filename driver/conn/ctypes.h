// Connection types: which payload rules inspect a connection. At install the configuration's
// connection-type records become an index (an interval skip list over ports, ICMP request slots and
// a map of SSL servers); new connections ask it for up to eight type numbers and one SSL id.
#pragma once

#include <cstdint>

struct core_pkt;
struct qvx_config_header;
struct qvx_filter_set;

enum { CTYPE_MAX = 8 };

struct ctype_query {
    uint8_t types[CTYPE_MAX]; // result, zero-terminated when fewer than 8
    uint32_t ssl_id;          // result, 0 = none
    uint32_t vport_id;        // input, 0 = none
    uint32_t src_ip;          // host order; 0 for IPv6
    uint32_t dst_ip;
    uint32_t src_port;        // ICMP: the ICMP type
    uint32_t dst_port;
    uint16_t proto;           // 256 without transport header
    uint16_t incoming;
};

void ctypes_init();
// Builds the index of the configuration's filter set; stops quietly when memory runs short.
int ctypes_build(qvx_config_header* cfg);
void ctypes_release(qvx_config_header* cfg);
void ctypes_cleanup(qvx_filter_set* fs);
// Fills the query from the packet (reverse: as seen by the side that opened the connection) and
// answers it for the packet's interface: the number of type numbers.
int ctypes_find(const qvx_filter_set* fs, core_pkt* cp, uint32_t vport_id, ctype_query* q, int reverse);
int ctypes_recompute(const qvx_filter_set* fs, int ifnum, ctype_query* q);

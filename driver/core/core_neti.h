// Network hooks: the interface table, stack packets over the stack's message blocks, the hook
// functions and frame injection. The stack itself (message blocks, the hook framework, interface
// names and link addresses, injection) is reached through gf_neti_stack, which the host fills in
// before the module loads.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/core/core_pkt.h"

// A message block of the stack: data lies between rptr and wptr inside [base, lim).
struct gf_mblk {
    gf_mblk* cont;
    uint8_t* base;
    uint8_t* lim;
    uint8_t* rptr;
    uint8_t* wptr;
    uint8_t type; // GF_M_DATA for packet data
};
enum : uint8_t { GF_M_DATA = 0, GF_M_PROTO = 1 };

// What a hook call brings.
struct gf_hook_data {
    uint64_t in_phy;  // inbound interface (direction 0)
    uint64_t out_phy; // outbound interface (direction 1)
    gf_mblk* mp;      // message chain
    uint8_t* net_hdr; // start of the network header inside the chain
    uint32_t mark;    // the stack's packet mark (frames the module injected carry GF_INJECT_MARK)
    // The stack fills the transport checksum in later (a packet of this host's own or of a virtual
    // link with checksum offload): the stack counts it as good, and so does the module.
    uint32_t csum_partial;
    // Set by the module when it changed the packet's bytes in place (its length stays): a packet
    // that goes on leaves as changed.
    uint32_t rewritten;
};

enum : uint32_t { GF_INJECT_MARK = 0x51564100 };
enum { GF_HOOK_IN = 0, GF_HOOK_OUT = 1 };

// The stack as the module sees it. Every entry may be null (then the service is missing).
// Set by a stack whose hooks see only IPv4 and IPv6 packets (never ARP or other frame types),
// before the module loads; each install then names the rules that cannot apply there.
extern std::atomic<bool> gf_neti_ip_only_g;

struct gf_neti_stack {
    // Registration of the two hooks; 0 or a negative value.
    int (*hook_register)(int direction, int (*fn)(gf_hook_data* hd));
    int (*hook_unregister)(int direction);
    // Interfaces: next physical id after `prev` (0 starts), 0 at the end.
    uint64_t (*phy_next)(uint64_t prev);
    int (*get_ifname)(uint64_t phy, char* name, uint32_t size);
    int (*get_mtu)(uint64_t phy, uint32_t* mtu);
    // Link address: 0 and its length, or negative when the interface has none.
    int (*get_linkaddr)(uint64_t phy, uint8_t* addr, uint32_t* len);
    // Sends one frame whose network header starts at `net` (len bytes from there; the link header
    // of link_len bytes lies before it). mode 1: as a routed packet, 3: as a frame on the interface.
    // next_hop: an IPv4 packet's destination; 0 for IPv6, whose destination is read from its header.
    // 0 when sent, negative when not.
    int (*inject)(uint64_t phy, int mode, const uint8_t* frame, uint32_t link_len, uint32_t len,
                  uint32_t next_hop);
};
extern gf_neti_stack gf_neti_stack_g;

// The stack packet: operations table first, then the chain state.
struct sol_pkt {
    gf_pkt pkt;
    gf_mblk* first;
    uint8_t* net_hdr;
    uint32_t length;
    gf_mblk* cur;
    uint8_t* pos;
    uint32_t reading;
    uint32_t csum_partial; // gf_hook_data::csum_partial
    uint32_t rewritten;    // gf_hook_data::rewritten
};
void sol_pkt_init(sol_pkt* sp, gf_mblk* mp, uint8_t* net_hdr);

// Hook functions the stack calls; 0 lets the packet go on, -1 drops it.
int qva_neti_hook(int direction, gf_hook_data* hd);
int qva_neti_hook_in(gf_hook_data* hd);
int qva_neti_hook_out(gf_hook_data* hd);

// Interface table.
int gf_dev_table_init();
void gf_dev_table_exit();
// The row of a stack interface, adding it when new; null when the table is full.
gf_dev* gf_dev_find_or_add(uint64_t phy);
gf_dev* gf_dev_get(uint32_t id);
// A row's link-address length, which a row taken again by a new interface changes: read atomically.
uint32_t gf_dev_mac_len(const gf_dev* d);
// The stack tells that an interface changed (name, link address, MTU): its row is read again in
// place, keeping its device id; an interface not in the table is added. Null when the table is full.
gf_dev* gf_dev_refresh(uint64_t phy);
// The stack tells that an interface left: its row may be taken by a new interface.
void gf_dev_forget(uint64_t phy);
int gf_dev_get_info_for_id(gf_dev_info* entry, core_dom* dom, uint32_t id);
int gf_dev_get_interfaces_ioctl(core_dom* dom, void* out, uint32_t len, uint32_t dir, uint32_t* produced);
// Sends one IPv4 or IPv6 frame on a device (flags bit 0: out of the host, else towards it): 0, or
// GF_ERR_BAD_IP for another network header, GF_ERR_NO_DEVICE, or the stack's refusal (GF_ERR_UNAVAIL
// when it gave no code of the module's own).
int gf_dev_inject(core_dom* dom, uint32_t dev_id, uint32_t flags, const uint8_t* link, uint32_t link_len,
                  const uint8_t* net, uint32_t net_len, const uint8_t* trans, uint32_t trans_len,
                  const uint8_t* data, uint32_t data_len);

// Built packets and the packet utilities.
int fake_pkt_new_from_buffer(gf_pkt** out, const uint8_t* frame, uint32_t len, uint32_t dev_id, int outgoing,
                             int copy);
int fake_pkt_new_copy_from_core_pkt(gf_pkt** out, core_pkt* cp);
void fake_pkt_delete(gf_pkt* p);
int fake_gfdev_new_from_id(gf_dev** out, core_dom* dom, uint32_t id);
void fake_gfdev_delete(gf_dev* d);
uint8_t* gf_get_packet_data(core_pkt* cp);

uint16_t dataxsum(const uint8_t* data, uint32_t stream_off, uint32_t len);
void gf_set_ip_xsum(uint8_t* iph);
void gf_set_tcp_full_xsum(const uint8_t* iph, uint8_t* tcph, const uint8_t* data, uint32_t data_len);
void gf_set_udp_full_xsum(const uint8_t* iph, uint8_t* udph, const uint8_t* data, uint32_t data_len);
void gf_set_icmp_full_xsum(const uint8_t* iph, uint8_t* icmph, uint32_t hdr_len, const uint8_t* data,
                           uint32_t data_len);
void gf_set_tcp6_full_xsum(const uint8_t* ip6h, uint8_t* tcph, const uint8_t* data, uint32_t data_len);
void gf_set_udp6_full_xsum(const uint8_t* ip6h, uint8_t* udph, const uint8_t* data, uint32_t data_len);
void gf_set_icmp6_full_xsum(const uint8_t* ip6h, uint8_t* icmph, uint32_t hdr_len, const uint8_t* data,
                            uint32_t data_len);
uint16_t core_pkt_tcp_swcksum(core_pkt* cp);
// Whether the receiver's stack reads a UDP datagram otherwise than its IP length says: a UDP length
// other than the datagram's (the stack drops it or reads less), a wrong checksum (none at all
// counts as wrong over IPv6 only).
bool core_pkt_udp_unread(core_pkt* cp);
// Whether the host's stack may throw the packet away before its transport reads it, for what lies
// between the IP header and the transport header: IPv4 options (a source route, a bad length), an
// IPv6 option that asks to be discarded when unknown, a routing header of type 0 or with segments
// left, a header the stack needs a security association for.
bool core_pkt_stack_may_discard(core_pkt* cp);

void pkt_util_init_iph(core_pkt* cp, uint8_t* iph, uint16_t total_len, int reply);
void pkt_util_init_ip6h(core_pkt* cp, uint8_t* ip6h, uint16_t payload_len, uint8_t next, int reply);
void pkt_util_init_ethh(core_pkt* cp, uint8_t* ethh, int reply);

// Coordination pulse.
int coord_init();
void coord_exit();

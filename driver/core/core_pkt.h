// The packet path: the packet object and its operations, interface records, the parsed context of
// one packet and the entry every frame takes (core_pkt_hook).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qva_filter_vars.h"
#include "compiler/cfg/records.h"
#include "compiler/cfg/records_atomic.h"
#include "driver/core/core_config.h"
#include "driver/platform/gf_time.h"

struct core_dom;
struct core_pkt;
struct gf_pkt;

// Operations of a packet object, in slot order. A missing operation is null; callers test first.
struct gf_pkt_ops {
    int (*get_frame_header)(gf_pkt* p, const uint8_t** frame, uint32_t* link_len, uint16_t* ethertype);
    uint32_t (*get_length)(gf_pkt* p);
    int (*read_start)(gf_pkt* p);
    int (*read)(gf_pkt* p, const uint8_t** data, uint32_t* len);
    void (*read_end)(gf_pkt* p);
    uint16_t (*get_valid_checksum)(gf_pkt* p, int kind);
    int (*is_checksum_verified)(gf_pkt* p);
    void (*packet_event_notify)(gf_pkt* p);
    void (*late_init)(gf_pkt* p, core_pkt* cp);
    int (*fix_zero_ip_length)(gf_pkt* p);
    int (*get_tunnel_depth)(gf_pkt* p);
    // The `len` bytes at `off` from the network header, in one piece the module may change in place
    // (the stack sends the packet as changed); null where the packet cannot be changed there.
    uint8_t* (*write_at)(gf_pkt* p, uint32_t off, uint32_t len);
};

// The table is copied into the head of every object; the implementation's data follows.
struct gf_pkt {
    gf_pkt_ops ops;
};

enum {
    // Rows of the interface table; row 0 is never filled. Far above the links of a host: a link
    // that finds the table full is reported and its packets dropped.
    GF_DEV_MAX = 4096,
    GF_DEV_BUCKETS = 1024, // of the index from the stack's interface id to the row
    GF_DEV_NAME = 16,
    GF_DEV_MAC = 8,
    GF_DEV_ENTRY_SIZE = 148, // interface entry of ioctl 4
};

// One interface.
struct gf_dev {
    core_dom* domain;
    uint32_t id;           // row index, 1..GF_DEV_MAX-1
    const char* name;
    uint32_t mtu;
    const uint8_t* mac;
    uint32_t mac_len;
    uint64_t phy_id;       // the stack's interface id
    char name_buf[GF_DEV_NAME];
    uint8_t mac_buf[GF_DEV_MAC];
    uint32_t mac_len_read;
    uint32_t gone;         // the interface has left the stack; its row may be taken again
    uint32_t hnext;        // next row in the same index bucket (0: none); under the table lock
};

// A row's name and link address are rewritten in place when the stack reports a change (under the
// table lock), while packets and timers read them without it: every such write and read goes byte by
// byte through relaxed atomics. A read during a change may see old and new bytes, as before.
void gf_dev_bytes_read(void* dst, const void* src, uint32_t n);
void gf_dev_bytes_write(void* dst, const void* src, uint32_t n);

// Interface masks (rules, connection types, dynamic rules, lockdown) are 32 bits: bit i names
// interface i, and bit 31 also a packet without a device (ifnum -1). An interface beyond them is
// named by no bit, so only a mask that names no interface (all ones) covers it.
inline bool gf_ifmask_covers(uint32_t mask, int64_t ifnum)
{
    if (ifnum < 0)
        return mask >> 31 & 1;
    return ifnum < 32 ? (mask >> ifnum & 1) != 0 : mask == 0xFFFFFFFFu;
}

// Interface entry (ioctl 4 and the device-information query), native byte order.
struct gf_dev_info {
    uint32_t id;
    uint8_t mac[8];
    uint32_t mac_len;
    char name[128];
    uint32_t mtu;
};
static_assert(sizeof(gf_dev_info) == GF_DEV_ENTRY_SIZE);

enum : uint32_t {
    CORE_PKT_IS_INCOMING = 0,
    CORE_PKT_IS_OUTGOING = 1,
    CORE_PKT_IS_INNER = 2,
};

// log_flags bits.
enum : uint64_t {
    CORE_LOG_VERDICT = 1ull << 63,
    CORE_LOG_PASSED = 1ull << 62,
    CORE_LOG_DATA = 1ull << 61,
    CORE_LOG_REASON = 1ull << 58,
    CORE_LOG_FORCE_ALLOW = 1ull << 57,
    CORE_LOG_RESCUED = 1ull << 56,
    CORE_LOG_RULE_BIT3 = 1ull << 55,
    CORE_LOG_ERROR_SET = 1ull << 53,
};

enum : uint64_t {
    CORE_FRAG_MF = 1ull << 50,
    CORE_FRAG_ANY = 0x1FFFull << 51 | CORE_FRAG_MF,
    CORE_FRAG_OFFSET = 0x1FFFull << 51,
};

// Verdicts.
enum { CORE_PASS = 0, CORE_DROP = 1, CORE_BYPASS = 2 };

// Hook-mask bits.
enum : uint32_t {
    CORE_HOOK_RULES = 0x10,    // blacklist and packet rules
    CORE_HOOK_STATEFUL = 0x100, // tunnels and the stateful stage regardless of the interface
};

// Iterator modes.
enum { CORE_ITER_FRAME = 1, CORE_ITER_TRANSPORT = 2, CORE_ITER_PAYLOAD = 3 };

struct conntrack_conn;

struct core_pkt {
    gf_pkt* raw_pkt;
    uint32_t flags;
    gf_dev* gfdev;
    const qvx_config_header* conf;
    const core_config_data* conf_data; // what the install built beside conf; null for none
    uint32_t decision_id;
    const qvx_interface_config* ifcfg;
    uint32_t ifcfg_looked;
    uint64_t log_flags;
    conntrack_conn* conn;
    uint32_t conn_hash;
    uint16_t error_reason;
    uint32_t vport;
    uint32_t seq;
    gf_time ts;
    // The packet's first piece from the network header on, as parsing read it (null when parsing
    // did not read one): where it holds the whole payload, the payload is read from here without
    // going through the packet's reading again.
    const uint8_t* head;
    uint32_t head_len;
    struct {
        uint32_t start, limit, pos; // offsets from the network header
        uint32_t piece_len;
        uint32_t open;
    } iter;
    struct {
        uint32_t frame_payload_len;
        uint16_t link_hdr_len;
        uint16_t net_hdr_type;
        uint16_t net_hdr_len;
        uint16_t trans_hdr_type;
        uint16_t trans_hdr_off;
        uint16_t trans_hdr_len;
        uint16_t payload_off;
        uint32_t payload_len;
        uint64_t frag;
        uint32_t ip_id;
        uint8_t ip_proto;       // upper-layer protocol: IPv4 byte 9, IPv6 after the extension headers
        uint8_t ports_only;     // DCCP, SCTP, UDP-Lite: their two ports read into the transport cache
        uint16_t frag_hdr_end;  // IPv6: offset just past the Fragment header (0 without one)
        uint8_t has_final_dst;  // IPv6: a routing header with segments left named the final destination
        uint8_t final_dst[16];  // that destination, the one upper-layer checksums cover
    } __parsed;
    struct {
        uint8_t link[32];
        union {
            uint8_t ipv4_hdr[48];
            uint8_t ipv6_hdr[48];
            uint8_t bytes[48];
        } net;
        union {
            uint8_t ip_transport[32];
        } trans;
    } __cache;
};

// What the packet path takes from the rest of the module. Components that own these fill them
// when they come up; null entries mean "no configuration" and "no log".
struct core_pkt_services {
    const qvx_config_header* (*config)(core_dom* dom);
    int (*in_coldstart)(core_dom* dom);
    // Takes one 176-byte log record and the packet data that goes with it (may be null).
    void (*log)(core_dom* dom, const uint8_t* rec, const void* data, uint32_t data_len);
    const core_config_data* config_data; // what was built beside config's configuration, or null
};
extern core_pkt_services core_pkt_services_g;

// What the packet-rule stage takes from subsystems built later (rule engine, named tables, dynamic
// rules). Each fills its entry when it comes up; a null entry answers "inactive", "no change" or
// "nothing to rescue".
struct packet_rule_services {
    // A context's program over one packet without connection state: 0 or 1.
    int (*context_reval)(const qvx_filter_set* fs, qvx_context_rec* ctx, core_pkt* cp);
    // The named tables' change count; a context cached by generation is evaluated again when it moves.
    uint32_t (*table_changes)();
    // The dynamic-rule virtual port for a TCP SYN or a UDP packet without connection data; 0 none.
    uint32_t (*drule_virtual_port)(core_pkt* cp);
    // -1 when the packet has no connection data; else 1 when its connection's rule-engine state was
    // opened through a dynamic rule, 0 otherwise.
    int (*drule_conn_opened)(core_pkt* cp);
};
extern packet_rule_services packet_rule_services_g;

// The domain's configuration: the one the calling thread holds when it holds one (a packet, a timer
// or an ioctl between core_pkt_config_take and core_pkt_config_drop), else the one in force.
const qvx_config_header* core_pkt_config(core_dom* dom);
// A hold on the domain's configuration, for whatever reads it outside a packet's judgement: timers
// and ioctls. Returns h->cfg.
const qvx_config_header* core_pkt_config_take(core_dom* dom, core_config_hold* h);
void core_pkt_config_drop(core_config_hold* h);
// A setting word of the configuration in force may be set by ioctl while packets read it: both sides
// go through whole-word relaxed atomics.
inline uint32_t core_setting(const qvx_config_header* c, unsigned slot) { return qvx_ctx_load(c->settings[slot]); }

// Setting slots the packet path reads: filter variable ids.
enum : unsigned {
    QVA_SET_FRAG_TIMEOUT = QVA_VAR_MSEC_TIMEOUT_FRAGMENT,
    QVA_SET_CONN_CLEANUP = QVA_VAR_PERIODIC_CLEANUP_MSECS,
    QVA_SET_MAX_IPFRAG = QVA_VAR_MAX_IPFRAG,
    QVA_SET_FRAG_TIME_EXCEEDED = QVA_VAR_IPFRAG_SENDTIMEEXCEEDED,
    QVA_SET_TAPMODE = QVA_VAR_HOST_DETECT_MODE,
    QVA_SET_BLOCKIPV6 = QVA_VAR_BLOCK_IPV6,
    QVA_SET_PASSNULLIP = QVA_VAR_PASS_NULL_IP,
    QVA_SET_BLOCKSAMESRCDSTIP = QVA_VAR_BLOCK_SAME_SRCDST_IP,
    QVA_SET_LOCKED_IF_MASK = QVA_VAR_LOCKED_IFMASK,
    QVA_SET_PDU_STATEFUL = QVA_VAR_PDU_STATEFUL,
    QVA_SET_PDU_FIRST = QVA_VAR_PDU_STATEFUL_FIRST,
    QVA_SET_PDU_PERIOD = QVA_VAR_PDU_STATEFUL_PERIOD,
    QVA_SET_PDU_SNAPLEN = QVA_VAR_PDU_SNAP_LENGTH,
    QVA_SET_STANDBY = QVA_VAR_STANDBY,
    QVA_SET_PULSE_INTERVAL = QVA_VAR_STANDBY_PULSE,
    QVA_SET_SECRET1 = QVA_VAR_STANDBY_SECRET1_HI,
    QVA_SET_SECRET2 = QVA_VAR_STANDBY_SECRET2_HI,
    QVA_SET_DEST_IP = QVA_VAR_STANDBY_DEST_IP,
    QVA_SET_ADAPTER = QVA_VAR_STANDBY_ADAPTER,
    QVA_SET_FRAG_OVERLAP = QVA_VAR_REASSEMBLY_OVERLAP_FRAG_ACT,
    QVA_SET_FRAG_STREAMING = QVA_VAR_REASSEMBLY_FRAG_STREAMING,
    QVA_SET_FRAG_MIN_OFFSET = QVA_VAR_FRAG_MIN_OFFSET,
    QVA_SET_FRAG_MIN_SIZE = QVA_VAR_FRAG_MIN_SIZE,
    QVA_SET_TUNNEL_V4 = QVA_VAR_IPV4_TUNNEL_FILTERING,
    QVA_SET_TUNNEL_V6 = QVA_VAR_IPV6_TUNNEL_FILTERING,
    QVA_SET_TEREDO_STRICT = QVA_VAR_STRICT_TEREDO_PORT_CHECK,
    QVA_SET_TEREDO_DROP = QVA_VAR_DROP_TEREDO_ANOMALIES,
    QVA_SET_TUNNEL_DEPTH = QVA_VAR_MAX_TUNNEL_DEPTH,
    QVA_SET_TUNNEL_DEPTH_DROP = QVA_VAR_MAX_TUNNEL_DEPTH_EXCEEDED,
    QVA_SET_ROUTE_TYPE0 = QVA_VAR_DROP_IPV6_EXT_ROUTE_TYPE_0,
    QVA_SET_DROP_IP_ZERO_PAYLOAD = QVA_VAR_DROP_IP_ZERO_PAYLOAD,
    QVA_SET_SITE_LOCAL = QVA_VAR_DROP_IPV6_SITE_LOCAL,
    QVA_SET_RESERVED = QVA_VAR_DROP_IPV6_RESERVED,
    QVA_SET_BOGONS = QVA_VAR_DROP_IPV6_BOGONS,
    QVA_SET_6TO4_BOGONS = QVA_VAR_DROP_IPV6_6TO4_BOGONS,
    QVA_SET_FIREWALL = QVA_VAR_FIREWALL_ENABLED,
    QVA_SET_DPI = QVA_VAR_DPI_ENABLED,
};

// Statistics counters of the packet path.
enum {
    CORE_STAT_TCP_SWCKSUM = 36,
    CORE_STAT_IR_SEEN = 89,      // fragment data already seen or under inspection
    CORE_STAT_IR_OVERLAP = 90,   // refused overlap
    CORE_STAT_IR_FINISHED = 91,  // fragment for a finished datagram
    CORE_STAT_IR_REFUSED = 92,   // any other refused fragment
    CORE_STAT_IR_TIMED_OUT = 93, // datagrams swept
    CORE_STAT_ENGINES_OFF = 95,
    CORE_STAT_BYPASS_SHORT = 136,
    CORE_STAT_PARSE_DROP = 137,
    CORE_STAT_NO_IFCONFIG = 153, // dropped: the configuration has no interface row to judge by
};

// Entry of every frame: verdict 0 pass, 1 drop, 2 bypass.
int core_pkt_hook(gf_pkt* pkt, gf_dev* dev, int direction, uint32_t hook_mask);
int core_pkt_filter(core_pkt* cp, const qvx_config_header* conf, uint32_t hook_mask);

int dom_core_pkt_allocator_init(core_dom* dom);
void dom_core_pkt_allocator_exit(core_dom* dom);
core_pkt* core_pkt_allocator_get(core_dom* dom);
void core_pkt_allocator_put(core_pkt* cp, core_dom* dom);

// The interface configuration of the packet's device, looked up once per packet: entry 0 for
// numbers beyond the vector and for packets without a device; null when missing.
const qvx_interface_config* core_pkt_ifcfg(core_pkt* cp);
int core_pkt_is_stateful_enabled(core_pkt* cp);
int core_pkt_integchk_trans(core_pkt* cp);

int core_pkt_iterate_start(core_pkt* cp, int mode, uint32_t skip);
int core_pkt_iterate_read(core_pkt* cp, const uint8_t** data, uint32_t* len);
void core_pkt_iterate_end(core_pkt* cp);
// The payload from `skip` on when the packet's first piece holds all of it (a frame in one block,
// the common case): 0 with *data and *len set. Otherwise non-zero, and the caller reads the payload
// through the iterator, which gives the same bytes or the error.
int core_pkt_payload_piece(core_pkt* cp, uint32_t skip, const uint8_t** data, uint32_t* len);
// Copies up to len bytes through the iterator (mode and skip as for iterate_start) into dst; the
// count copied goes to *got. 0 when len bytes were copied, else the error that ended the copy.
int core_pkt_copy(core_pkt* cp, int mode, uint32_t skip, uint8_t* dst, uint32_t len, uint32_t* got);

inline bool core_pkt_is_fragment(const core_pkt* cp) { return cp->__parsed.frag & CORE_FRAG_ANY; }
inline bool core_pkt_is_later_fragment(const core_pkt* cp) { return cp->__parsed.frag & CORE_FRAG_OFFSET; }
inline bool core_pkt_outgoing(const core_pkt* cp) { return cp->flags & CORE_PKT_IS_OUTGOING; }

// Stages that later components fill; each answers a verdict (0 goes on).
int conntrack_lookup(core_pkt* cp);
// Whether the packet's connection lets it skip the packet rules: it has one, admitted by the rules
// of the configuration the packet is judged by, and not one that waits for this host's answer.
bool conntrack_rides(core_pkt* cp);
// Drops the packet's reference on its connection (taken by the look-up or the creation).
void conntrack_pkt_release(core_pkt* cp);
int blacklist_packet_hook_v4(core_pkt* cp);
int blacklist_packet_hook_v6(core_pkt* cp);
int packet_filter(core_pkt* cp);
int ip_reassembly(core_pkt* cp, gf_pkt** completed);
// Ends the inspection of a completed view; `denied` when its verdict was a drop (the datagram's
// later fragments are then dropped too).
void ip_reassembly_release(gf_pkt* completed, bool denied);
// Time-out sweep of the domain's reassembly, with the ICMP messages it sends.
void ipreassembly_cleanup(core_dom* dom, const gf_time& now);
int dom_ipreassembly_init(core_dom* dom);
void dom_ipreassembly_exit(core_dom* dom);
int dom_transition_init(core_dom* dom);
void dom_transition_exit(core_dom* dom);
int transition_pkt_filter(core_pkt* cp, uint32_t hook_mask);
int stateful_process(core_pkt* cp);
void packet_log(core_pkt* cp, uint32_t event_id, int status, int action);
void packet_log_note(core_pkt* cp, uint32_t event_id, uint16_t note_code, uint16_t action, const char* note);
// The packet-rule walk alone: 0 pass, 1 drop, 2 bypass.
int packet_filter_rules(core_pkt* cp);

// Micro filter.
int micro_packet_hook_common(core_pkt* cp);
inline int micro_packet_hook_v4(core_pkt* cp) { return micro_packet_hook_common(cp); }
inline int micro_packet_hook_v6(core_pkt* cp) { return micro_packet_hook_common(cp); }

// Verifier records.
enum {
    VERIFIER_SEL_ETH = 2,
    VERIFIER_SEL_NET = 4,
    // Records of the packet path (not the verifier's): the TCP, UDP or ICMP header of either IP
    // version, 20 bytes of it, where the verifier keeps only an IPv4 TCP header.
    CORE_LOG_SEL_TRANSPORT = 8,
};
void verifier_log(core_pkt* cp, gf_dev* dev, int reason, uint32_t selector, const char* note);
// One log record of the packet at time t, handed to the log path: the selector picks the cached
// headers copied in; a note keeps at most 16 characters without terminating zero.
void core_pkt_log_record(core_pkt* cp, gf_dev* dev, gf_time t, uint32_t event_id, int status, int action,
                         uint32_t selector, const char* note);
// The same record, filled into `entry` and not sent.
struct qva_log_entry_s;
void core_pkt_log_fill(core_pkt* cp, gf_dev* dev, gf_time t, uint32_t event_id, int status, int action,
                       uint32_t selector, const char* note, qva_log_entry_s* entry);
// Hands a packet's record to the log path with the packet bytes that go with it: its headers, or
// the whole packet (up to the snap length) when the record earns an excerpt.
struct qva_log_entry_s;
int gf_log_add_for_packet(core_pkt* cp, gf_dev* dev, qva_log_entry_s* rec, const void* data, uint32_t len);
int gf_log_add_for_packet_with_stateful_pdu(core_pkt* cp, gf_dev* dev, qva_log_entry_s* rec);
int verifier_check_ipv6_addr(core_pkt* cp, const uint8_t addr[16], uint32_t selector);
int verifier_init();
void verifier_exit();

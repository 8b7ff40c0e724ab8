// The connection table: every TCP and UDP conversation the packet path admitted, seen from this host
// (local = source of outgoing packets, destination of incoming ones), found again by one hash lookup.
// Entries age on LRU lists, die on the dead list and are freed once nothing can still hold them.
//
// Lock order: UDP list lock -> state lock -> bucket lock (IPv4 or IPv6) -> host lock. An entry's own
// lock nests inside none of them and guards its per-protocol part.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/platform/gf_lock.h"
#include "driver/platform/gf_mem.h"
#include "driver/platform/gf_time.h"

struct core_dom;
struct core_pkt;
struct qvx_config_header;
struct qva_ioctl_args;

struct conn_link {
    conn_link* next;
    conn_link* prev;
};

inline void conn_list_init(conn_link* h) { h->next = h->prev = h; }
inline bool conn_list_empty(const conn_link* h) { return h->next == h; }
inline bool conn_linked(const conn_link* l) { return l->next != nullptr; }
inline void conn_list_add_tail(conn_link* h, conn_link* l)
{
    l->prev = h->prev;
    l->next = h;
    h->prev->next = l;
    h->prev = l;
}
inline void conn_list_del(conn_link* l)
{
    if (!l->next)
        return;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = nullptr;
}

struct conntrack_table;
struct conntrack_bucket;

// One remote host (an IPv4 address, an IPv6 /64). The counts change atomically; ref and the host-list link under the host lock.
struct hostent {
    conn_link link;
    conntrack_table* table;
    conntrack_bucket* bucket;
    uint32_t hash;
    uint32_t ref;
    std::atomic<uint32_t> incoming;
    std::atomic<uint32_t> outgoing;
    std::atomic<uint32_t> half_open;
    uint32_t ipv6;
    uint8_t addr[16]; // an IPv4 address, or an IPv6 host's /64 (the rest zero)
};

enum : uint32_t {
    CONN_LIST_NONE = 0,
    CONN_LIST_ESTAB = 1,
    CONN_LIST_OTHER = 2,
    CONN_LIST_DEAD = 3,
};

enum : uint32_t {
    CONN_EF_HALF_OPEN = 0x10,   // counted in its host's half-open count
    CONN_EF_COUNTED_OUT = 0x20, // counted in its host's outgoing count
    CONN_EF_COUNTED_IN = 0x40,  // counted in its host's incoming count
};

// The common part of an entry. The per-protocol part (conn_tcpdata, conn_udpdata) follows it.
// Which rule each field that two threads may touch follows, once the entry is in its bucket:
// - bucket_link, bucket: the bucket lock of the entry's family (a split holds both buckets' locks).
//   bucket is also read without a lock, to find the lock to take, hence written atomically.
// - state_link: the state lock (TCP; the dead list for every protocol) or the UDP list lock (the UDP
//   list; a UDP entry goes to the dead list under both).
// - state_list: written under the same locks as state_link; read anywhere, hence atomic (a packet or
//   an answer that still holds a dead entry only learns from it that the entry is gone).
// - touch, refs: atomic. touch is written only as the entry moves to the tail of a list, under that
//   list's lock (state_link's rule), so each list runs from the oldest touch to the newest.
// - host, entry_flags: set before the insert; afterwards entry_flags changes under the state lock
//   (the half-open mark) and both are read by the free, which runs when nobody else holds the entry.
// - remote_mac, remote_mac_len: the entry's lock.
// - lock, protocol, ethertype, table, hash, created, local, remote, opened_out: set before the
//   insert, then only read.
// - admitted: atomic; the generation of the configuration whose rules let the entry's opening
//   packet pass, or passed its opener's last packet since (conntrack_readmit).
struct conntrack_conn {
    conn_link bucket_link;
    conn_link state_link;
    gf_spinlock lock;
    hostent* host;
    uint8_t remote_mac[6];
    uint8_t remote_mac_len;
    uint8_t protocol;
    conntrack_table* table;
    conntrack_bucket* bucket;
    uint32_t hash;
    std::atomic<uint32_t> touch;
    gf_time created;
    uint32_t entry_flags;
    uint16_t ethertype;
    uint16_t opened_out; // the packet that made the entry was this host's
    std::atomic<uint32_t> state_list;
    // References held by packets at work on the entry and handed out by lookup_conn_by_key; a
    // referenced dead entry is not freed.
    std::atomic<uint32_t> refs;
    std::atomic<uint32_t> admitted;
    uint32_t pad;
    uint8_t local[16];  // network order; IPv4 in the first 4 bytes
    uint8_t remote[16];
};
static_assert(sizeof(conntrack_conn) % 8 == 0);

// The identity by which URL rating and SSL find an entry again: u8 IPv6 flag, u8 protocol, u16 local
// port, u16 remote port (network order), then the addresses (network order): IPv4 local at byte 8
// and remote at 12, IPv6 local at 6 and remote at 22. Unused bytes are zero. 40 bytes, the size of
// the rating map's key; SSL records hold it in 48.
struct conntrack_key {
    uint8_t ipv6;
    uint8_t protocol;
    uint16_t local_port;
    uint16_t remote_port;
    uint8_t addr[34];

    uint8_t* local_addr() { return ipv6 ? addr : addr + 2; }
    uint8_t* remote_addr() { return ipv6 ? addr + 16 : addr + 6; }
    const uint8_t* local_addr() const { return ipv6 ? addr : addr + 2; }
    const uint8_t* remote_addr() const { return ipv6 ? addr + 16 : addr + 6; }
    uint32_t addr_len() const { return ipv6 ? 16 : 4; }
};
static_assert(sizeof(conntrack_key) == 40);
enum { CONNTRACK_KEY_RATING = 40, CONNTRACK_KEY_SSL = 48 };

struct conntrack_bucket {
    conn_link v6;
    conn_link v4;
    conn_link hosts;
    gf_spinlock host_lock;
    gf_spinlock v6_lock;
    gf_spinlock v4_lock;
    uint32_t ready; // bit 0 IPv6 lock, bit 1 IPv4 lock, bit 2 host lock initialised
};

// The bucket array grows with the live entries by linear hashing: one bucket split at a time, so a
// new connection never waits for a whole rehash. Buckets sit in segments of CONNTRACK_BUCKETS that
// never move (entries and host records point at their bucket, and each bucket holds its locks).
// With n buckets in use and m the largest power of two not above n, a hash h lives in bucket
// h & (m - 1), or h & (2m - 1) when the former lies below n - m (that bucket was split already).
enum : uint32_t {
    CONNTRACK_BUCKETS = 4096,     // buckets of a new table, and of each segment
    CONNTRACK_SEG_SHIFT = 12,
    CONNTRACK_MAX_SEGS = 256,     // at most 1,048,576 buckets
    CONNTRACK_LOAD = 1,           // live entries per bucket before a split
};

// n_buckets changes only under `resizing` and while every lock of the bucket being split is held;
// it is read atomically, and whoever locks a bucket for a hash checks it again under that lock.
// segs[k] is written once, before n_buckets first covers it, and freed with the table.
struct conntrack_table {
    uint32_t seed;
    std::atomic<uint32_t> n_buckets;
    conntrack_bucket* buckets; // segment 0; null when the table is not initialised
    conntrack_bucket* segs[CONNTRACK_MAX_SEGS];
    std::atomic<bool> resizing; // held by the one thread splitting a bucket
    conn_link udp;        // every live UDP entry, oldest touch first
    gf_spinlock udp_lock;
    conn_link dead;
    conn_link estab;
    conn_link other;
    gf_spinlock state_lock;
    std::atomic<uint32_t> tcp_count;
    std::atomic<uint32_t> udp_count;
    std::atomic<uint32_t> icmpv6_count;
    gf_cached_allocator* alloc[4]; // tcpv4, tcpv6, udpv4, udpv6
    std::atomic<uint8_t> lookups;
    bool locks_ready;
};

// ---------------------------------------------------------------------------------------------------
// TCP part

enum : uint32_t {
    TCP_NO_INIT = 0,
    TCP_ESTBLING_1 = 1,
    TCP_ESTBLING_2 = 2,
    TCP_ESTD = 3,
    TCP_FWAIT = 4,
    TCP_LAST_ACK = 5,
    TCP_CWAIT = 6,
    TCP_CLSD = 7,
};

enum : uint32_t {
    TCP_STATUS_OK = 0,
    TCP_STATUS_CLOSED = 1,
    TCP_STATUS_INVALID = 0xC0000002,
    TCP_STATUS_RESET = 0xC0000200,
};

enum : uint32_t {
    TCP_EP_SYN = 0x01,
    TCP_EP_FIN = 0x02,
    TCP_EP_RST_SENT = 0x08,
    TCP_EP_WAAS = 0x10,
    TCP_EP_ACKED = 0x20, // highest_ack_sent holds an acknowledgement the endpoint sent
    TCP_EP_TS = 0x40,    // the remote endpoint: peer_ts holds a timestamp of its
    TCP_EP_SACK_OK = 0x80, // the endpoint's SYN allowed selective acknowledgements
};

enum : uint16_t {
    TCP_CF_HANDSHAKE = 0x01,  // created from a SYN or SYN+ACK
    TCP_CF_INJECTING = 0x02,  // a block page or redirect is being injected
    TCP_CF_QUEUES = 0x04,     // segment queues attached
    TCP_CF_DRULE = 0x08,      // opened through a dynamic rule
    TCP_CF_SSL_BUSY = 0x10,   // an SSL key request is outstanding: packets are held or dropped
    TCP_CF_LOCAL_OPEN = 0x20, // opened by this host
    TCP_CF_SIM_OPEN = 0x40,   // simultaneous open seen
    TCP_CF_RESET = 0x80,      // reset at the rule engine's request
};

struct conn_tcp_endpoint {
    uint32_t flags;
    uint32_t start_seq;
    uint32_t seq_data_sent;
    uint32_t last_seq_sent;
    uint32_t last_ack_sent;
    uint32_t highest_seq_sent;
    uint32_t highest_ack_sent;
    uint32_t last_window;
    uint16_t port; // host order
    uint8_t wscale; // 0xFF: not announced
    uint8_t pad;
    uint16_t mss;   // the MSS option of the endpoint's SYN; 0: none seen
    uint32_t fin_seq; // the lowest sequence number of a FIN the endpoint sent (TCP_EP_FIN)
    uint32_t in_order; // the end of what the endpoint sent without a gap (its receiver expects no more)
};

// Guarded by the entry's lock: every field is read and written under it, but `state`, `reset`,
// `unanswered` and `inspected` (below), which are also read without it, and the ports, which are set
// before the insert and then only read.
struct conn_tcpdata {
    conn_tcp_endpoint local;
    conn_tcp_endpoint remote;
    uint32_t status;
    uint32_t state;     // written through conn_tcp_set_state only
    void* nvs;          // URL-rating hold state, owned by the rating code
    void* queues;       // segment queues, null when none
    void* rule_state;   // the rule engine's per-connection state, null when none
    uint16_t flags;
    uint16_t reset;     // 1 once reset at the rule engine's request (TCP_CF_RESET); atomic
    uint16_t unanswered; // 1 while the entry waits for this host's answer (conntrack_tcp_awaits_answer);
                         // written under the lock, read without it too: atomic
    uint16_t inspected;  // 1 once the stream has queues or rule state (never cleared); written under the
                         // lock, read by an install's sweep without it: atomic
    uint32_t generation; // of the configuration whose connection types the entry was judged by
    uint32_t peer_ts;    // the newest timestamp of the peer's that the host took in order (TCP_EP_TS)
};
inline bool conn_tcp_inspected(const conn_tcpdata* tcp)
{
    return std::atomic_ref<uint16_t>(const_cast<uint16_t&>(tcp->inspected)).load(std::memory_order_relaxed) != 0;
}

enum : uint16_t {
    UDP_CF_CLAIMED = 0x01, // rule state claimed
    UDP_CF_DATA = 0x02,    // a datagram with payload passed
    UDP_CF_DRULE = 0x08,   // opened through a dynamic rule
};

// Guarded by the entry's lock, but the ports (set before the insert, then only read).
struct conn_udpdata {
    uint16_t local_port;  // host order
    uint16_t remote_port;
    int32_t status;       // 0, or -10000 once the rule engine failed on the connection
    void* rule_state;
    uint16_t flags;
    uint16_t pad;
    uint32_t generation;  // of the filter set whose connection types the entry was judged by
    uint32_t cut_until;   // uptime second up to which an install's cut refuses the flow; 0 = not cut
};

conn_tcpdata* qv_tcp_conn_tcpdata(conntrack_conn* c);

// A TCP entry's state is written under the entry's lock, and read without it by the table's
// clean-up and dumps (which hold only table locks): those writes and reads are atomic. Relaxed:
// the value alone decides (a time-out, a dump line), nothing else is published with it.
inline uint32_t conn_tcp_state(const conn_tcpdata* tcp)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(tcp->state)).load(std::memory_order_relaxed);
}
inline void conn_tcp_set_state(conn_tcpdata* tcp, uint32_t state)
{
    std::atomic_ref<uint32_t>(tcp->state).store(state, std::memory_order_relaxed);
}
conn_udpdata* qv_udp_conn_udpdata(conntrack_conn* c);

// ---------------------------------------------------------------------------------------------------
// Table

int dom_conntrack_init(core_dom* dom);
void dom_conntrack_exit(core_dom* dom);
conntrack_table* conntrack_table_of(core_dom* dom);

// Attaches the packet's live entry; 1 when the packet has a connection afterwards, else 0.
int conntrack_lookup(core_pkt* cp, const qvx_config_header* cfg);
// Whether the packet's entry was admitted by the rules of the configuration the packet is judged
// by. An entry made under an older one (UDP entries outlive an install; a packet that held the old
// configuration may make an entry after the install swept the table) carries nothing on its own:
// its packets meet the rules again, as a new flow's would.
bool conntrack_admitted(const core_pkt* cp);
// After the packet passed the rules: an entry admitted under an older configuration is admitted
// under the packet's when the packet goes the way its opening packet went (a reply passing the rules
// does not admit the flow it answers).
void conntrack_readmit(core_pkt* cp);
// Whether the packet is a SYN without ACK that opens a connection of its own on its entry's ports:
// one on an entry past its handshake (the old connection ended without a packet the filter took as
// its end), a peer's SYN over an entry guessed from its SYN+ACK or one this filter reset, or this
// host's SYN of a new sequence number. Such a SYN meets the packet rules as a new connection's does
// instead of riding the entry.
bool conntrack_syn_opens(const core_pkt* cp);
// Whether the packet's entry was taken up from the peer's segment met in the middle of its stream (a
// cold start) and still waits for this host's answer, which the packet is not. Such an entry
// carries nothing: the host may have thrown that segment away (a wrong checksum, an AH it has no
// association for, an address it does not take) and hold no connection on those ports at all. Its
// segments meet the rules as those of a connection without an entry do, all but this host's answer:
// its reset where the peer takes one ends the entry, and a segment that acknowledges what the peer
// sent confirms it.
bool conntrack_tcp_awaits_answer(core_pkt* cp);
// Creates (or finds the duplicate of) the packet's entry and attaches it; null when refused.
conntrack_conn* conntrack_new_connection(core_pkt* cp);
int conntrack_conn_common_init(conntrack_conn* c, core_pkt* cp, uint16_t ethertype, uint8_t protocol);
void conntrack_mark_establ(core_dom* dom, conntrack_conn* c);
void conntrack_mark_otherl(core_dom* dom, conntrack_conn* c);
void conntrack_mark_state(core_dom* dom, conntrack_conn* c, uint32_t list);
void conntrack_invalidate_all(core_dom* dom);
// After an install: the entries of inspected TCP connections go to the dead list (their queues and
// rule state were the replaced configuration's, and a stream cannot be inspected from its middle);
// the others stay, TCP as UDP, and each meets the new configuration at its next packet: its rules
// (conntrack_admitted) and, for TCP, its connection types.
void conntrack_installed(core_dom* dom);
uint32_t conntrack_cleanup(core_dom* dom, const qvx_config_header* cfg, uint32_t max);
// A live entry with a reference the caller drops by conntrack_conn_put; null otherwise.
conntrack_conn* lookup_conn_by_key(const conntrack_key* key, core_dom* dom);
void conntrack_conn_put(conntrack_conn* c);
// The packet path holds a reference on the packet's connection from its look-up or creation until
// the packet is done; this drops it.
void conntrack_pkt_release(core_pkt* cp);
void conntrack_get_key(const conntrack_conn* c, conntrack_key* key);
uint32_t conntrack_hash_key(const conntrack_table* t, const conntrack_key* key);
uint32_t conntrack_pkt_hash(core_pkt* cp);
// Ioctl 51, the connection list (common/qva_conntrack.h); the second form takes copy directions.
int qva_conntrack_get_conns(const qva_ioctl_args* a);
int qva_conntrack_get_conns(core_dom* dom, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                            uint32_t* produced, uint32_t in_dir, uint32_t out_dir);

// Idle time-out of `base` seconds shrunk as `n` entries fill the space between low and high.
uint32_t conntrack_throttle(uint32_t base, uint32_t n, uint32_t low, uint32_t high);

// ---------------------------------------------------------------------------------------------------
// TCP state (conn_tcp.cc)

bool are_tcp_flags_valid(uint8_t flags);
int conn_init_tcp(conntrack_conn* c, core_pkt* cp, conntrack_table* t);
// What an entry held before a segment was recorded in it, and what the segment asks of the table
// once it passes. A segment is recorded before the segment queues judge it; one refused after all
// (by the queues, or held while an SSL key is asked for) reached neither end, and nothing it carries
// may stay in the entry: a FIN would put it in the closing time-out while both ends still use the
// connection, its numbers or its timestamp would judge the next segments against what the host
// never took.
struct conn_tcp_record_s {
    conn_tcp_endpoint local, remote;
    uint32_t state;
    uint32_t peer_ts;
    uint16_t flags;      // TCP_CF_LOCAL_OPEN and TCP_CF_SIM_OPEN as they were
    uint16_t unanswered;
    uint8_t remote_mac[6];
    uint8_t remote_mac_len;
    bool taken;          // the segment was recorded: there is something to undo
    bool establ;         // passed: the handshake completed (the established list)
    bool proves;         //   and the peer proved its address there
    uint32_t list;       // passed: the list the entry goes to (CONN_LIST_OTHER, CONN_LIST_DEAD), or 0
};
// Records the segment in its entry, under the entry's lock, and leaves the status word in
// conn_tcpdata: 0, or GF_ERR_INVAL for an entry on the dead list (the packet is dropped). *rec
// holds what the entry held before and what the segment asks of the table once it passes.
int stateful_tcp_conn_update(core_pkt* cp, conn_tcp_record_s* rec);
// Under the entry's lock: the recorded segment was refused; the entry holds again what it held.
void conn_tcp_undo(conntrack_conn* c, const conn_tcp_record_s* rec);
// Under the entry's lock: the recorded segment passes; a completed handshake takes effect. The list
// it asks for (rec->list) the caller makes once the lock is let go (conntrack_mark_state).
void conn_tcp_passed(core_dom* dom, conntrack_conn* c, const conn_tcp_record_s* rec);
// Resets both ends (the peer's unless silent resets are set): 0, or the error of the first reset
// that could not be sent; a failure toward one end does not keep the other's from going out.
int reset_tcp_conn(conntrack_conn* c, core_pkt* cp);
// Answers the remote's segment cp in this host's place with the acknowledgement the host would send
// (at the end of what passed toward the remote in order, acknowledging what the host acknowledged
// last, with its last window, and its timestamps where the connection uses them): 0, GF_ERR_UNAVAIL
// without the queues' count, or the send's error.
int answer_for_local(conntrack_conn* c, core_pkt* cp);
void qv_tcp_connection_close(conntrack_table* t, conntrack_conn* c);
uint32_t get_tcp_conn_timeout(conntrack_conn* c, const qvx_config_header* cfg);
void connection_cleanup_tcp(conntrack_conn* c);
bool is_tcp_conn_pkt(const conntrack_conn* c, const core_pkt* cp);
// The packet is of the entry's protocol and family and carries its addresses and ports (host order).
bool conntrack_pkt_matches(const conntrack_conn* c, const core_pkt* cp, uint16_t lport, uint16_t rport);
bool is_tcp_conn_key(const conntrack_conn* c, const conntrack_key* key);

// ---------------------------------------------------------------------------------------------------
// UDP (stateful.cc)

int conn_init_udp(conntrack_conn* c, core_pkt* cp);
bool is_udp_conn_pkt(const conntrack_conn* c, const core_pkt* cp);
bool is_udp_conn_key(const conntrack_conn* c, const conntrack_key* key);
uint32_t get_udp_conn_timeout(const conntrack_table* t, const qvx_config_header* cfg);
void connection_cleanup_udp(conntrack_conn* c);

// The stateful stage: 0 pass, 1 drop.
int stateful_process(core_pkt* cp);

// Statistics counters of connection tracking.
enum {
    CONN_STAT_SSL_BUSY = 60,
    CONN_STAT_TCP_CKSUM = 139,
    CONN_STAT_TCP_NO_CONN = 140,
    CONN_STAT_UDP_OUT_NEW = 142,
    CONN_STAT_MPTCP_STRIPPED = 157, // MP_CAPABLE taken off an inspected connection's handshake
    CONN_STAT_MPTCP_REFUSED = 158,  // a SYN that joins a subflow, or one whose MPTCP could not be taken off
    CONN_STAT_TCP_DROP = 159,
    CONN_STAT_RESET = 160,
    CONN_STAT_UDP_RULE_FAIL = 161,
    CONN_STAT_UDP_DROP = 162,
};

// Setting slots read here.
enum : unsigned {
    CONN_SET_TIMEOUT_ESTAB = 7,
    CONN_SET_TIMEOUT_LAST_ACK = 8,
    CONN_SET_TIMEOUT_UDP = 9,
    CONN_SET_CLEANUP_MS = 17,
    CONN_SET_TCP_LOW = 31,
    CONN_SET_TCP_HIGH = 32,
    CONN_SET_UDP_LOW = 33,
    CONN_SET_UDP_HIGH = 34,
    CONN_SET_CLEANUP_BATCH = 37,
    CONN_SET_SILENT_RST = 43,
    CONN_SET_EVENTS_TCP = 64,
    CONN_SET_EVENTS_UDP = 65,
    CONN_SET_VERIFY_TCP_CKSUM = 71,
    CONN_SET_FAIL_HARD = 94,
    CONN_SET_FAIL_SOFT = 95,
    CONN_SET_FAIL_SYSTEM = 96,
};

// Named counters of connection tracking ("conn: ..."), kept here and summed by the tests.
enum conn_counter {
    CC_HASH_ERR,
    CC_LOOKUP_MISS,
    CC_MAX_TCP,
    CC_MAX_UDP,
    CC_NEW_TCP,
    CC_NEW_UDP,
    CC_COLLISIONS,
    CC_THROTTLE_UDP,
    CC_OPCLEAN_UDP,
    CC_THROTTLE_TCP,
    CC_OPCLEAN_TCP_ESTAB,
    CC_OPCLEAN_TCP_OTHER,
    CC_OPCLEAN_DEAD,
    CC_FREE_TCP,
    CC_FREE_UDP,
    CC_HOSTENT_ALLOC,
    CC_HOSTENT_FREE,
    CC_PAYLOAD_RUNTIME_ERRS,
    CC_COUNT
};
extern std::atomic<uint64_t> conn_counters[CC_COUNT];
inline void conn_count(conn_counter c, uint64_t n = 1) { conn_counters[c].fetch_add(n, std::memory_order_relaxed); }

// IP reassembly: fragments are gathered per datagram so the packet path can inspect the data they
// carry; every fragment still goes on or is dropped by itself. When a fragment makes new data
// available, its head is handed out with the stretch [scan, lock) to inspect, then completed.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/core/core_pkt.h"
#include "driver/platform/gf_lock.h"
#include "driver/platform/gf_time.h"

struct ir_frag {
    ir_frag* next;
    ir_frag* prev;
    uint16_t off; // in the transport payload
    uint16_t len;
    uint32_t cap;
    uint8_t* data;
    ir_frag* deferred; // set-aside chain
};

// The stack's own keys: IPv4 by protocol, id and addresses; IPv6 by id and addresses alone, the
// protocol of the datagram being the Next Header of its offset-0 fragment (each fragment carries
// its own, and later ones may name anything). Keyed otherwise, fragments that name another protocol
// would open a second head that never finishes while the stack completes the datagram from them.
// A head also keeps to the interface its first piece came in on: the stack keys IPv6 datagrams to
// link-local and multicast addresses by interface, and may throw away IPv4 pieces that come in on
// an interface its route to the source does not use, so pieces from another are refused.
struct ir_key {
    uint8_t family;
    uint8_t proto;
    uint8_t outgoing; // the stack reassembles what it receives; what it sends is another datagram
    uint8_t pad;
    uint32_t id;
    uint8_t src[16];
    uint8_t dst[16];
};

struct ir_state;

enum : uint32_t {
    IR_OUTGOING = 1u << 0,
    IR_FINISHED = 1u << 1,
    IR_FIRST = 1u << 2,
    IR_LAST = 1u << 3,
    IR_LISTED = 1u << 4, // in the hash and the use list
    IR_L4_CUT = 1u << 5, // the first fragment's TCP options are not in the view
};

struct ir_head {
    gf_pkt pkt; // the view handed to the packet path; first, so the view is the head
    ir_key key;
    ir_head* hnext;
    ir_head* snext; // the sweep's chain of heads it turns to denied
    ir_head* unext;
    ir_head* uprev;
    gf_time last_use;
    gf_time born; // arrival of the piece that opened it: the stack's datagram lives from then on
    uint32_t life_ms; // the stack's time for it as known at its birth (0: no bound)
    std::atomic<uint32_t> rid; // IPv4 in: its source's count of pieces at its last one that went on
    std::atomic<int32_t> ref;
    ir_state* st;
    gf_spinlock lock;
    ir_frag list; // sentinel
    uint32_t flags;
    uint16_t order, lockpos, scan, readpos;
    // The stack's own account of the pieces let through (in the same positions as the nodes, the
    // transport header counted): the furthest end of any, and the end the last piece gave.
    uint32_t max_end, last_end;
    uint8_t rphase; // read of the view: 0 closed, 1 IP header next, 2 transport header next, 3 data
    uint8_t ip_hdr[40];     // adjusted for the view
    uint8_t ip_hdr_raw[20]; // IPv4 header of the first fragment as received
    uint8_t l4_hdr[20];
    uint8_t ip_hlen, l4_len;
    uint8_t link[14];
    uint16_t ethertype;
    int32_t device;
    // A pass over its data was dropped: every later fragment of the datagram is dropped too, and
    // once finished the head stays listed (without data) for the settings' hold time, so that a
    // fragment sent again cannot complete the copy the stack behind the filter still keeps.
    std::atomic<bool> denied;
    const void* current; // the fragment's packet during a pass
    // Stage results of the packet that created the head, carried into every view.
    uint32_t decision_id;
    uint64_t log_flags;
};

enum {
    IR_BUCKETS = 256,
};

// Settings read from the filter variables by the caller.
struct ir_settings {
    uint32_t max_heads;   // MAXIPFRAG
    uint32_t timeout_ms;  // TIMEOUTFRAGMENT
    int32_t overlap_mode; // 1 keep held, 2 new replaces, -1 refuse with error, other refuse quietly
    bool streaming;
    bool send_time_exceeded;
    uint32_t hold_ms; // how long a denied datagram's head is kept (timeout_ms when less)
    // How long the stack behind keeps a datagram, from its first piece, by family (0: no bound).
    uint32_t stack_v4_ms, stack_v6_ms;
};

enum {
    // A piece this close to the end of the stack's time for its datagram, either side, may reach
    // the stack's old datagram or a new one of the same key: it is refused.
    IR_STACK_MARGIN_MS = 500,
};

// The latest moment, from its first piece, at which the stack may still hold a datagram it keeps
// for `life_ms`. Its timer never fires early but may fire late by up to an eighth of the time and a
// tick (Linux's timer wheel rounds a far expiry up to its level's granularity: up to 2 s on a 17 s
// time at HZ 250, 4 s on 60 s at HZ 1000); a seventh covers that with room to spare.
constexpr uint32_t ir_stack_latest_ms(uint32_t life_ms)
{
    return life_ms > 3500000000u ? 4000000000u : life_ms + life_ms / 7;
}

struct ir_state {
    gf_spinlock lock;
    ir_head* buckets[IR_BUCKETS];
    ir_head use; // sentinel of the use list (oldest first)
    uint32_t count;
    bool up;
};

// One fragment as the parser sees it. `payload` is everything after the IP header (the transport
// header included for the first fragment), `l4_len` the transport header length of the first one.
struct ir_fragment {
    uint8_t family;
    uint8_t proto;
    uint32_t id;
    const uint8_t* src;
    const uint8_t* dst;
    uint32_t offset; // bytes
    bool more;
    const uint8_t* ip_hdr;
    uint32_t ip_hlen;
    const uint8_t* payload;
    uint32_t payload_len;
    uint32_t l4_len;
    const uint8_t* link; // 14 bytes or null
    uint16_t ethertype;
    int32_t device;
    bool outgoing;
    gf_time arrival;
    const void* pkt;
    uint32_t decision_id;
    uint64_t log_flags;
    // Without `payload`, the fragment's bytes come through copy: len bytes from `skip` bytes after
    // the IP header into dst; 0 or an error.
    int (*copy)(const ir_fragment& f, uint32_t skip, uint8_t* dst, uint32_t len);
};

// Counters by case; the caller adds them to the module statistics.
struct ir_counters {
    std::atomic<uint64_t> finished;    // fragment for a finished head
    std::atomic<uint64_t> seen;        // data already seen or under inspection
    std::atomic<uint64_t> overlap;     // refused overlap
    std::atomic<uint64_t> timed_out;   // heads
    std::atomic<uint64_t> other_error; // any other refusal
};

// Operations of the view of a head (its embedded packet object).
extern const gf_pkt_ops ir_pkt_ops;
inline gf_pkt* ir_gf_pkt_from_irh(ir_head* h) { return &h->pkt; }

int ir_state_init(ir_state* st);
void ir_state_exit(ir_state* st);

// 0 or an error (the fragment is then dropped). With *out set, the caller inspects the view of the
// head and calls ir_complete(*out).
int ir_process(ir_state* st, const ir_settings& s, ir_counters* c, const ir_fragment& f, ir_head** out);
// Ends a pass; `denied` when the packet path dropped the view.
void ir_complete(ir_head* h, bool denied = false);

// The view of a handed-out head: the rebuilt IP header (lengths set for the view), transport header,
// then the data [scan, lock). Reads by pieces: 0 and a pointer, or GF_ERR_ITER_DONE at the end.
uint32_t ir_view_length(const ir_head* h);
int ir_view_read_start(ir_head* h);
int ir_view_read(ir_head* h, const uint8_t** p, uint32_t* len);
void ir_view_read_end(ir_head* h);

// How long the stack behind the filter may keep the fragments of an unfinished datagram (Linux: the
// latest moment for the larger of net.ipv4.ipfrag_time and net.ipv6.ip6frag_time, taken as 60 s
// until a back-end tells). A denied datagram's head is held at least that long, and at least
// TIMEOUTFRAGMENT.
void ir_set_stack_hold_ms(uint32_t ms);
uint32_t ir_stack_hold_ms();
// The stack's own time for an unfinished datagram by family (Linux: net.ipv4.ipfrag_time and
// net.ipv6.ip6frag_time; 60 s until a back-end tells), counted from its first piece and not renewed
// by later ones. Once it has passed (and the stack's timer with it, which may be late: see
// ir_stack_latest_ms), the stack starts a new datagram from the next piece of the same key, and so
// does the reassembly here.
// How many fragments from one IPv4 source the stack lets come between two pieces of a datagram
// before it starts the datagram again (Linux: net.ipv4.ipfrag_max_dist, 64 until told; 0: no limit).
// A piece past that is refused: the stack would throw away what the picture here holds.
void ir_set_stack_max_dist(uint32_t n);
// Whether the stack behind has room now for a received fragment of `len` bytes of the family (4 or
// 6). The stack takes no fragment at all while the memory its unfinished datagrams hold is over its
// bound (Linux: net.ipv4.ipfrag_high_thresh, net.ipv6.ip6frag_high_thresh), so a piece it would
// throw away for that must not enter the picture here. Told by a back-end that can ask the stack;
// without one every piece is taken.
using ir_room_fn = bool (*)(uint8_t family, uint32_t len);
void ir_set_stack_room(ir_room_fn fn);
// Each datagram keeps the time it was born with, as the stack's does; a datagram born between the
// last telling and the one before a change may have either time.
void ir_set_stack_times_ms(uint32_t v4, uint32_t v6);
// Back to the times known before any telling (60 s, no change seen): for tests, whose clocks go back.
void ir_reset_stack_times();

// Time-out sweep. A head unused since now - timeout is given up: `icmp` is called with it when its
// first fragment was seen and the setting asks for it. It goes when it is also unused since
// now - hold; otherwise it stays listed as denied, without data, until then, since the stack may
// still keep the fragments it let through and a late one must not complete them. Returns the heads
// that went; the timed-out counter counts each head once, when it is given up.
uint32_t ir_cleanup(ir_state* st, const ir_settings& s, ir_counters* c, const gf_time& now,
                    void (*icmp)(ir_head* h, void* arg), void* arg);

// Builds the IPv4 time-exceeded frame for a head into buf (at least 14 + 20 + 8 + 28 bytes);
// its length, or 0 when the head is not IPv4 or its first fragment was not seen.
uint32_t ir_time_exceeded_v4(const ir_head* h, uint8_t* buf, uint32_t cap);

enum {
    IR_TE6_QUOTE = 1276 - 14 - 40, // most bytes of the datagram an IPv6 message quotes
    IR_TE6_MAX = 14 + 40 + 8 + IR_TE6_QUOTE,
};
// The same for IPv6 (ICMPv6 type 3, code 1) quoting the stored header and the held data that
// follows on from the start; buf holds IR_TE6_MAX bytes. Takes the head lock.
uint32_t ir_time_exceeded_v6(ir_head* h, uint8_t* buf, uint32_t cap);

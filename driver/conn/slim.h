// Segment queues: each direction of an inspected TCP connection reaches the rule engine once and in
// sequence order. Out-of-order segments wait (copied) until their gap closes; overlapping
// retransmissions must repeat the bytes already seen; a side can be held at a sequence number while
// a URL rating is pending. All calls run under the connection entry's lock.
#pragma once

#include <atomic>
#include <cstdint>

struct constate;
struct conntrack_conn;
struct core_pkt;
struct ctype_query;
struct slim;

struct slim_seg {
    slim_seg* next;
    slim_seg* prev;
    uint8_t* data; // null once delivered
    uint32_t seq;
    uint32_t len;
};

struct slim_queue {
    uint32_t count;
    uint32_t bytes; // of the queued copies
    slim_seg* head;
    slim_seg* tail;
};

// Called with the queues and the packet while a side is held: 0 keep holding, 1 released, -1 drop.
using slim_hook = int (*)(slim* s, core_pkt* cp);

enum : uint32_t {
    SLIM_TX_INIT = 0x80000000,
    SLIM_RX_HELD = 0x40000000,
    SLIM_TX_HELD = 0x20000000,
    SLIM_RX_INIT = 0x10000000,   // the receive side knows the remote's first sequence number
    SLIM_TS_RECENT = 0x08000000, // ts_recent holds a timestamp of the remote's
    SLIM_LOCAL_SYN = 0x04000000, // the local host sent a SYN without ACK (it opens the connection)
    SLIM_ACK_LOCAL = 0x02000000, // ack_local holds an acknowledgement the local host sent
    SLIM_ANSWERED = 0x01000000,  // answered_us holds when the queues last answered for the local host
    SLIM_RX_DROPPED = 0x00800000, // rx_dropped_from holds the first byte of bytes a hold dropped
    SLIM_TX_DROPPED = 0x00400000, // tx_dropped_from, the same toward the remote
    SLIM_RX_OPENED = 0x00200000,  // an ACK at the remote's first byte passed: the host's stream starts there
    SLIM_TS_LOCAL = 0x00100000,   // the local host's last segment carried timestamps: ts_local holds its newest
};

struct slim {
    uint32_t rcv_nxt;   // next in-order sequence number from the remote
    uint32_t rcv_high;  // highest end of received data
    uint32_t snd_una;   // highest acknowledgement from the remote, not beyond snd_high
    uint32_t snd_nxt;   // next in-order sequence number from the local host
    uint32_t snd_high;  // highest end of sent data
    uint32_t ack_local; // highest acknowledgement sent by the local host
    slim_queue rxq;
    slim_queue txq;
    uint32_t rx_hold_seq;
    uint32_t hold_end;  // end of the held range (traces)
    uint32_t tx_hold_seq;
    uint32_t flags;
    constate* cs;       // the rule state, owned by the queues
    slim_hook hook;
    conntrack_conn* conn;
    uint32_t rx_hold_set; // a receive hold sequence was ever set
    // Asked for while the engine reads a segment: called with that segment once the engine is done
    // with it (its payload can be copied then).
    slim_hook after_engine;
    // What the host's stack reads of the remote's segments. Bytes the engine has scanned stay here,
    // in order and without a gap up to rcv_nxt, until the local host acknowledges them: a segment
    // that brings any of them again must bring the same bytes (the stack may have thrown the first
    // copy away, and would read the second).
    slim_queue rx_kept;
    uint32_t rcv_isn1;  // the remote's first sequence number + 1 (SLIM_RX_INIT)
    uint32_t snd_isn1;  // the local host's first sequence number + 1 (SLIM_TX_INIT)
    uint32_t ts_recent; // the newest timestamp of the remote's in-order segments (SLIM_TS_RECENT)
    uint32_t rwin_min;  // the smallest window field the remote sent, unscaled
    // Where each side's in-order stream stood when the segment now judged came: what each end has
    // in order while that segment is still in the balance (a refused one reaches neither). A reset
    // is taken only at the number its receiver expects next, which is this one where the end has not
    // acknowledged all of it yet. before_flags: SLIM_RX_INIT and SLIM_TX_INIT as they were then.
    uint32_t rcv_before;
    uint32_t snd_before;
    uint32_t before_flags;
    // When the queues last answered a refused segment of the remote in the local host's place
    // (gf_clock_uptime_usec, SLIM_ANSWERED).
    uint64_t answered_us;
    // Bytes the engine scanned in order and a hold then dropped reached no end, although the count
    // (rcv_nxt, snd_nxt) is past them: their receiver expects them from the first on, until they
    // pass again or it acknowledges beyond them (SLIM_RX_DROPPED, SLIM_TX_DROPPED).
    uint32_t rx_dropped_from;
    uint32_t tx_dropped_from;
    // The newest timestamp value of the local host's segments and the echo it carried (SLIM_TS_LOCAL).
    // A segment the filter sends in either end's place on a connection that uses timestamps carries
    // the option: a peer drops a segment without it (RFC 7323), and one whose value is older than the
    // newest it took (PAWS).
    uint32_t ts_local;
    uint32_t ts_local_ecr;
};

// What the queues may hold. One connection (both queues) takes at most its share of the budget, so
// that a few connections holding holes cannot take it all; below its floor a connection still gets
// room when the budget is spent, from a reserve beyond it, so that every connection can close a hole.
enum : uint32_t {
    SLIM_MAX_SEGS = 128,                  // segments one queue holds
    SLIM_BYTE_BUDGET = 64u * 1024 * 1024, // bytes all queues of the module hold together
    SLIM_CONN_SHARE = 1024u * 1024,       // bytes one connection's queues hold at most
    SLIM_CONN_FLOOR = 64u * 1024,         // bytes a connection may hold when the budget is spent
    SLIM_FLOOR_RESERVE = 16u * 1024 * 1024, // beyond the budget, for connections below their floor
};

// Statistics: bytes the queues hold now (added and taken away, so the sum over the CPUs is the
// level), and segments refused because their connection had taken its share.
enum { SLIM_STAT_QUEUED_BYTES = 154, SLIM_STAT_SHARE_REFUSED = 155 };

// Bytes queued by every connection.
extern std::atomic<uint32_t> slim_queued_bytes;

slim* qva_slim_init(conntrack_conn* c, const ctype_query* q, int n_types, core_pkt* cp);
void qva_slim_free(slim* s);
// 0 pass, -1 drop, CONN_SLIM_ANSWER drop and answer the remote in the local host's place, -10020
// reset the connection.
int qva_slim_input(slim* s, core_pkt* cp);
int qva_slim_output(slim* s, core_pkt* cp);
// The next sequence number each end expects by the queues' count, before the segment being judged:
// bit 0 set when *to_local holds this host's, bit 1 when *to_remote holds the peer's.
int qva_slim_expected(const slim* s, uint32_t* to_local, uint32_t* to_remote);
// The timestamp option (12 bytes: two NOPs and the option, as stacks lay it out) of a segment the
// filter sends in the local host's place (local) or in the remote's, into opt: its length, or 0 when
// the connection does not use timestamps. In the local host's place: the newest value of the local
// host's and the remote's newest value the filter passed in order (what the local host took); in the
// remote's place: that value of the remote's, echoing the local host's newest.
uint32_t qva_slim_ts_option(const slim* s, bool local, uint8_t* opt);
int qva_slim_jam(slim* s, uint32_t seq, slim_hook hook);
int qva_slim_jam_tx(slim* s, slim_hook hook);
int qva_slim_unjam(slim* s);
int slim_get_data(core_pkt* cp, uint8_t* buf, uint32_t len);

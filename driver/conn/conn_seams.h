// What the stateful filter takes from the stream inspection built on top of it: segment queues, the
// rule state of UDP connections and the SSL decoder's busy connections. Each component fills its
// entries when it comes up. A null entry means the connection passes uninspected.
#pragma once

#include <cstdint>

struct conntrack_conn;
struct core_dom;
struct core_pkt;
struct ctype_query;

// One block of plaintext the SSL decoder recovered. other_side: it was sent in the direction
// opposite to the call that returned it (client bytes decoded by a key answer).
struct ssl_block {
    ssl_block* next;
    const uint8_t* data;
    uint32_t len;
    uint32_t other_side;
};

// A remote's segment the queues refuse although this host, holding the connection, would answer it
// with an acknowledgement: the filter answers in the host's place (answer_for_local), so that the
// remote does not send it again for good.
enum { CONN_SLIM_ANSWER = -2 };

struct conn_seams {
    // Segment queues of a TCP connection created from its handshake with at least one connection
    // type. 0 and the queues (and the rule state they carry, may be null), or a negative code.
    // Called under the entry's lock.
    int (*slim_init)(conntrack_conn* c, const ctype_query* q, int n_types, core_pkt* cp, void** queues,
                     void** rule_state);
    // A segment of a connection with queues, under the entry's lock: -1 drop, CONN_SLIM_ANSWER drop
    // and answer the remote for this host, -10020 reset the connection, another negative code a
    // failure (the failure settings decide), else pass.
    int (*slim_input)(conntrack_conn* c, core_pkt* cp);
    int (*slim_output)(conntrack_conn* c, core_pkt* cp);
    // Frees the queues and the rule state they carry (entry freed or inspection given up).
    void (*slim_free)(conntrack_conn* c, void* queues);
    // The next sequence number each end expects by the queues' count of the bytes that passed
    // toward it in order before the segment being judged: bit 0 set when *to_local holds this
    // host's, bit 1 when *to_remote holds the peer's. Under the entry's lock; null = not known.
    int (*slim_expected)(conntrack_conn* c, uint32_t* to_local, uint32_t* to_remote);
    // The timestamp option of a segment sent in this host's place (local) or the peer's, into opt (12
    // bytes): its length, 0 when the connection does not use timestamps. Under the entry's lock; null
    // = none.
    uint32_t (*slim_ts_option)(conntrack_conn* c, int local, uint8_t* opt);

    // The rule state of a UDP connection with a connection type; null when it cannot be had.
    void* (*udp_constate_alloc)(conntrack_conn* c, core_pkt* cp, const ctype_query* q, int n_types);
    // Runs the rule state on one datagram: negative a failure, 0 no payload byte passed, positive
    // bytes passed. Under the entry's lock.
    int (*udp_process)(conntrack_conn* c, void* rule_state, core_pkt* cp);
    void (*constate_free)(void* rule_state);
    // Marks the rule state as opened through a dynamic rule (virtual port).
    void (*constate_set_vport)(void* rule_state);
    // Scans the bytes an ICMP error quotes of a datagram of a flow with n_types connection types, on a
    // rule state of their own, as that flow's data going the error's way (outgoing: from this host):
    // 0 pass, 1 the engine drops them, a negative code when they cannot be scanned.
    int (*quote_scan)(core_pkt* cp, const ctype_query* q, int n_types, const uint8_t* data, uint32_t len,
                      int outgoing);

    // A TCP connection whose SSL key request is pending: its packets are dropped after this hands a
    // copy over. is_busy (under the entry's lock) null = never busy.
    int (*ssl_is_busy)(conntrack_conn* c);
    void (*ssl_packet_on_busy)(conntrack_conn* c, core_pkt* cp);
    // The SSL decoder of a connection whose type names a key id; null ssl_init = no decoding.
    void* (*ssl_init)(uint32_t key_id, conntrack_conn* c, core_dom* dom);
    // Decodes one direction's data into plaintext blocks: 0, 977 when a key request was queued, or
    // a negative decoder error (its note by ssl_error_text).
    int (*ssl_recv)(void* ssl, int fwd, const uint8_t* data, uint32_t len, ssl_block** blocks);
    void (*ssl_free_blocks)(ssl_block* blocks);
    const char* (*ssl_error_text)(void* ssl, int err);
    void (*ssl_exit)(void* ssl);
    // Marks the entry's SSL state as waiting for a key (its packets are held or dropped).
    void (*ssl_set_busy)(conntrack_conn* c);

    // Releases URL-rating and SSL state held by a TCP connection that is freed.
    void (*tcp_release)(conntrack_conn* c);
};

extern conn_seams conn_seams_g;

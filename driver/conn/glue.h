// The rule-engine glue: the per-call context (the bag) made from a connection's rule state and the
// packet, SSL connections routed through the decoder, the engine's answer turned into the bytes
// that may pass, and the log records of rule decisions.
#pragma once

#include <cstdint>

struct constate;
struct conntrack_conn;
struct core_pkt;
struct ctype_query;
struct qvx_ctx;

// The engine entry the glue calls (qvx_process); tests and probes put a stand-in here.
using glue_engine_fn = int (*)(qvx_ctx* ctx, const uint8_t* data, uint32_t len);
extern glue_engine_fn glue_engine_g;

void qvx_setup_bag_for_packet(qvx_ctx* bag, constate* cs, core_pkt* cp);
// Bytes of the packet's payload that may pass, or -1 (drop). skip: payload bytes already seen.
int qvx_process_payload_packet_gen(constate* cs, core_pkt* cp, int unused, uint32_t skip);
inline int qvx_process_payload_packet(constate* cs, core_pkt* cp, int unused)
{
    return qvx_process_payload_packet_gen(cs, cp, unused, 0);
}
// A queued buffer: the bytes that may pass, or a negative engine result.
int qvx_process_payload_buffer(constate* cs, const uint8_t** data, uint32_t size, core_pkt* cp);
int ssl_qvx_process(qvx_ctx* bag, const uint8_t* data, uint32_t len);
int qvx_log_action(qvx_ctx* bag, int status, int action, uint32_t filter_id, uint32_t event, int with_data,
                   const char* note, uint32_t note_len);

// The rule state of a new connection: its identity from the query and the packet that opened it.
constate* glue_constate_new(conntrack_conn* c, core_pkt* cp, const ctype_query* q, int n_types);
void glue_constate_free(constate* cs);

// Fills the seams of connection tracking (queues, UDP rule state) and the engine's log service.
int glue_init();
void glue_exit();

// Per-CPU counters of the glue.
enum {
    GLUE_STAT_BAGS = 0,
    GLUE_STAT_SHORT_PASS = 1, // a packet whose passed byte count differs from its payload
    GLUE_STAT_BYTES_PASSED = 3,
};

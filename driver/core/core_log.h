// The domain's log state: the record ring with its data ring and rate limit, and the merge tree of
// the logging policies. Producers call gf_log_add from any thread; the main device's readers call
// gf_log_get.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/qva_log.h"
#include "compiler/cfg/records.h"
#include "driver/platform/gf_lock.h"
#include "driver/platform/gf_mem.h"

struct core_config_slot;

enum : uint32_t {
    CORE_LOG_SLOTS = 256,
    CORE_LOG_DATA_SIZE = 65536,
    CORE_LOG_MAX_DATA = 4096,
    CORE_LOG_TOKENS = 256,
    CORE_LOG_RATE_DEFAULT = 100,
    // Shares of the rate: while the bucket holds more than CORE_LOG_RESERVE tokens any record takes
    // one; the reserve goes only to peers within their own share (CORE_LOG_SHARE_BURST at once,
    // refilled by rate / 32 a second, at least 1 and at most CORE_LOG_SHARE_BURST), so no peer, nor
    // 15 peers, can spend the reserve that a peer not heard from yet needs; and its last
    // CORE_LOG_PROVEN_RESERVE tokens only to peers that proved their address (a TCP handshake
    // with this host within CORE_LOG_PROVEN_SECONDS), which no swarm of forged addresses can
    // spend; the last quarter of the room for waiting records goes to proven peers too. A peer is the remote address of the record's packet (an IPv6 /64 is one peer), or the
    // source MAC of a frame without an IP header; records of neither kind (the module's own
    // events) take from the bucket only.
    CORE_LOG_RESERVE = 128,
    CORE_LOG_PROVEN_RESERVE = 64,
    CORE_LOG_SHARE_BURST = (CORE_LOG_RESERVE - CORE_LOG_PROVEN_RESERVE) / 16,
    CORE_LOG_SHARE_SLOTS = 256, // tables of recent peers, 4-way sets
    CORE_LOG_SHARE_WAYS = 4,
    CORE_LOG_PROVEN_SECONDS = 600,
};

// One recent peer: its share of the log rate, or (in the proven table) when it last proved its
// address.
struct core_log_share {
    uint64_t key;    // the IPv4 address, the IPv6 /64 or the MAC; its kind in `family`
    uint32_t sec;    // time of the last refill, or of the proof
    uint16_t tokens;
    uint8_t family;  // 0 = empty slot, 4, 6, or 2 (MAC)
    uint8_t pad;
};

// A node of the merge tree. The key entry carries, in bytes 0-1, the id of the policy whose key
// created the node and in byte 2 its mark (CORE_LOG_NODE_MARK); for a merged group the value's low
// is the smallest and its high the largest merged value.
struct core_log_node {
    qvx_log_policy_field entry;
    uint32_t count; // records counted here, those of the descendants included
    core_log_node* next;
    core_log_node* child;
};
enum : uint8_t { CORE_LOG_NODE_MARK = 0x80 };

struct core_log_state {
    // lock guards wr, rd, dwr, drd, tokens, last_sec, seq and shares.
    gf_spinlock lock;
    qva_log_entry_s* slots;   // CORE_LOG_SLOTS records
    uint8_t* data;            // CORE_LOG_DATA_SIZE bytes
    uint32_t wr, rd;          // record slots; empty when equal
    uint32_t dwr, drd;        // data ring positions
    uint32_t tokens;
    uint32_t last_sec;        // time of the last accepted record
    uint16_t seq;
    bool lost;                // a record was refused since the last accepted one
    uint32_t share_seed;
    core_log_share shares[CORE_LOG_SHARE_SLOTS];
    core_log_share proven[CORE_LOG_SHARE_SLOTS];
    gf_event reader;          // woken on empty -> non-empty and on flush
    void (*notify)(void* arg);
    void* notify_arg;
    std::atomic<uint32_t> flush_requested;

    // read_lock makes one reader at a time take ring records, flush and deliver from the old list.
    gf_spinlock read_lock;

    // tree_lock guards new_root, node_count and the policies' node counters; the old list belongs
    // to the holder of read_lock (node_count is lowered under tree_lock there too).
    gf_spinlock tree_lock;
    gf_cached_allocator* nodes; // "log_field"
    core_log_node new_root;
    core_log_node old_root;
    uint32_t node_count;

    core_config_slot* cfg;
    bool initialised;
    // Seconds of the last periodic packet excerpt by note code: 100..150 each, the rest share the last.
    std::atomic<uint32_t> pdu_stamp[52];
};

int core_log_init(core_log_state* log, core_config_slot* cfg);
void core_log_exit(core_log_state* log);

// Routes one record: into the merge tree or the ring. 0 (also when the record is refused or
// dropped), GF_ERR_NOMEM without memory for the key.
int gf_log_add(core_log_state* log, qva_log_entry_s* rec, const void* data, uint32_t data_len);
// The ring write; returns the sequence number (0 without data) or GF_ERR_LOG_FULL.
int gf_log_to_ring_buffer(core_log_state* log, qva_log_entry_s* rec, const void* data, uint32_t len,
                          uint32_t rate, uint32_t depth);
// A bare module event with the status `code`.
int core_log_event(core_log_state* log, int code);
// Event codes of the filter's own: its hooks in the host's stack were removed or bypassed by
// someone else and have been put back (next to the interface notices, -902 to -900).
enum { CORE_EVENT_HOOKS_RESTORED = -903 };
// The read side: whole records into buf (direction dir); produced = bytes.
int gf_log_get(core_log_state* log, void* buf, uint32_t len, uint32_t* produced, uint32_t dir);
bool gf_log_has_data(core_log_state* log);
// Waits (gf_event_wait_for semantics) until the log has data.
int gf_log_wait_for_data(core_log_state* log, uint32_t flags, gf_time* interval);
// Ioctl 17.
int qva_flush_logs(core_log_state* log);
void core_log_set_notify(core_log_state* log, void (*fn)(void*), void* arg);
// The remote peer `addr` (IPv4 or IPv6, network order) completed a TCP handshake with this host:
// it receives at its address, so its records may take the last of the log's rate for a while.
void core_log_peer_proven(core_log_state* log, bool ipv6, const uint8_t* addr);
// Whether the peer proved its address within CORE_LOG_PROVEN_SECONDS (and is still remembered).
bool core_log_peer_is_proven(core_log_state* log, bool ipv6, const uint8_t* addr);
// Resets the per-policy counters of a configuration's policies (at every install).
void core_log_build_config(qvx_config_header* cfg);

// ---- merge tree (core_logtree.cc) ----

// The key built from a record for one field kind (entry bytes 0-2 and 4-7 zero).
void core_log_key_build(const qva_log_entry_s* rec, uint8_t kind, qvx_log_policy_field* key);
// Whether the policy's field accepts the key entry of the same kind, built from the record (whose
// IPv6 addresses the address fields judge; the key holds IPv4 addresses only).
bool core_log_field_accepts(const qvx_log_policy_field* field, const qvx_log_policy_field* key,
                            const qvx_table_rec* table, const qva_log_entry_s* rec);
// The first policy of the configuration that accepts the record, its key in key[0..n_fields).
const qvx_log_policy* core_log_match(const qvx_config_header* cfg, const qva_log_entry_s* rec,
                                     qvx_log_policy_field key[QVX_LOG_FIELDS]);
int always_merge(const qva_log_entry_s* rec, const qvx_log_policy_field* key);
void log_entry_set_key(qva_log_entry_s* rec, const qvx_log_policy_field* entry);
int log_to_tree(core_log_state* log, const qva_log_entry_s* rec, qvx_log_policy* policy,
                const qvx_log_policy_field* key, uint32_t n_fields, int32_t node_limit, uint32_t inc);
// Whether the new tree holds the whole key.
bool core_log_key_present(core_log_state* log, const qva_log_entry_s* rec, const qvx_log_policy_field* key,
                          uint32_t n_fields);
// Moves the new tree in front of the old list and resets the policies' node counters.
void core_log_flush_tree(core_log_state* log, qvx_config_header* cfg);
// Delivers the old list's groups into buf after *produced bytes; 0 when all went, else
// GF_ERR_NOSPACE, GF_ERR_INVAL or GF_ERR_FAULT.
int core_log_deliver(core_log_state* log, void* buf, uint32_t len, uint32_t* produced, uint32_t dir);
void log_node_free(core_log_state* log, core_log_node* node);
void log_node_free_children(core_log_state* log, core_log_node* node);

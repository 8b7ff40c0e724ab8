// The log ring: 256 record slots, a 64 KiB data ring and a token-bucket rate limit; the routing of
// records between the ring and the merge tree; the read side of the main device.
#include "driver/core/core_log.h"

#include "driver/core/core_config.h"
#include "driver/core/core_hooks.h"
#include "driver/core/core_random.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

namespace {

constexpr const char* AREA = "n.eventlog";

template <typename T>
T peek(const T& v)
{
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}

uint32_t ring_waiting(const core_log_state* log) { return (log->wr - log->rd) % CORE_LOG_SLOTS; }

int has_data_cond(void* arg) { return gf_log_has_data(static_cast<core_log_state*>(arg)) ? 1 : 0; }

void wake_reader(core_log_state* log)
{
    gf_event_wake_all(&log->reader);
    if (log->notify)
        log->notify(log->notify_arg);
}

bool status_bypasses_policies(int16_t status)
{
    return status == -10000 || status == -19999 || status == 10000 || status == 10001;
}

// Tokens after `elapsed` seconds at `rate` a second, at most `cap`; a clock jump fills them.
uint32_t refill(uint32_t tokens, uint32_t rate, int64_t elapsed, uint32_t cap)
{
    if (elapsed < 0 || elapsed > 65534)
        return cap;
    uint64_t t = uint64_t(tokens) + uint64_t(rate) * uint64_t(elapsed);
    return t < cap ? uint32_t(t) : cap;
}

// The record's remote peer: false for a record with neither an IP nor an Ethernet header.
bool peer_of(const qva_log_entry_s* rec, uint64_t* key, uint8_t* family)
{
    uint32_t flags = rec->flags;
    bool out = flags & QVA_LF_DIRECTION;
    *key = 0;
    if (flags & QVA_LF_IPV4) {
        gf_memmove(key, rec->ip + (out ? 16 : 12), 4);
        *family = 4;
    } else if (flags & QVA_LF_IPV6) {
        gf_memmove(key, rec->ip + (out ? 24 : 8), 8);
        *family = 6;
    } else if (flags & QVA_LF_ETH) {
        gf_memmove(key, rec->eth + (out ? 0 : 6), 6);
        *family = 2;
    } else {
        return false;
    }
    return true;
}

// The slot of the peer in `table`: its own, else a free one of its set, else the one of the set
// touched longest ago (*found false).
core_log_share* peer_slot(core_log_state* log, core_log_share* table, uint64_t key, uint8_t family, uint32_t sec,
                          bool* found)
{
    *found = true;
    uint64_t h = (key ^ (uint64_t(log->share_seed) << 8 | family)) * 0x9E3779B97F4A7C15ull;
    uint32_t set = uint32_t(h >> 40) % (CORE_LOG_SHARE_SLOTS / CORE_LOG_SHARE_WAYS) * CORE_LOG_SHARE_WAYS;
    core_log_share* pick = nullptr;
    for (uint32_t i = 0; i < CORE_LOG_SHARE_WAYS; ++i) {
        core_log_share* s = &table[set + i];
        if (s->family == family && s->key == key)
            return s;
        if (!pick || (pick->family && (!s->family || sec - s->sec > sec - pick->sec)))
            pick = s;
    }
    *found = false;
    return pick;
}

// The peer's share, refilled to `sec`; a peer new to the table starts with a whole one.
core_log_share* share_of(core_log_state* log, uint64_t key, uint8_t family, uint32_t sec, uint32_t rate)
{
    bool found;
    core_log_share* s = peer_slot(log, log->shares, key, family, sec, &found);
    if (!found) {
        *s = {key, sec, CORE_LOG_SHARE_BURST, family, 0};
        return s;
    }
    uint32_t per_sec = rate / 32;
    if (per_sec == 0 && rate)
        per_sec = 1;
    if (per_sec > CORE_LOG_SHARE_BURST)
        per_sec = CORE_LOG_SHARE_BURST;
    s->tokens = uint16_t(refill(s->tokens, per_sec, int64_t(sec) - int64_t(s->sec), CORE_LOG_SHARE_BURST));
    s->sec = sec;
    return s;
}

bool is_proven(core_log_state* log, uint64_t key, uint8_t family, uint32_t sec)
{
    if (family == 2)
        return false;
    bool found;
    core_log_share* s = peer_slot(log, log->proven, key, family, sec, &found);
    int64_t age = int64_t(sec) - int64_t(s->sec), most = CORE_LOG_PROVEN_SECONDS;
    return found && age <= most && age >= -most;
}

} // namespace

int core_log_init(core_log_state* log, core_config_slot* cfg)
{
    gf_memset(static_cast<void*>(log), 0, sizeof *log);
    log->slots = static_cast<qva_log_entry_s*>(gf_zalloc(sizeof(qva_log_entry_s) * CORE_LOG_SLOTS));
    log->data = static_cast<uint8_t*>(gf_zalloc(CORE_LOG_DATA_SIZE));
    log->nodes = gf_cached_allocator_new(sizeof(core_log_node), "log_field", GF_ALLOC_ZERO, 1);
    if (!log->slots || !log->data || !log->nodes) {
        gf_free(log->slots);
        gf_free(log->data);
        if (log->nodes)
            gf_cached_allocator_delete(log->nodes);
        log->slots = nullptr;
        log->data = nullptr;
        log->nodes = nullptr;
        return GF_ERR_NOMEM;
    }
    gf_spinlock_init(&log->lock, 0);
    gf_spinlock_init(&log->read_lock, 0);
    gf_spinlock_init(&log->tree_lock, 0);
    gf_event_init(&log->reader);
    log->tokens = CORE_LOG_TOKENS;
    log->share_seed = gf_pseudo_random_u32();
    log->cfg = cfg;
    log->initialised = true;
    return 0;
}

void core_log_exit(core_log_state* log)
{
    if (!log->initialised)
        return;
    log_node_free_children(log, &log->new_root);
    log_node_free_children(log, &log->old_root);
    gf_cached_allocator_delete(log->nodes);
    gf_free(log->slots);
    gf_free(log->data);
    gf_event_destroy(&log->reader);
    gf_spinlock_clear(&log->tree_lock);
    gf_spinlock_clear(&log->read_lock);
    gf_spinlock_clear(&log->lock);
    log->initialised = false;
}

void core_log_set_notify(core_log_state* log, void (*fn)(void*), void* arg)
{
    gf_spin_lock(&log->lock);
    log->notify = fn;
    log->notify_arg = arg;
    gf_spin_unlock(&log->lock);
}

int gf_log_to_ring_buffer(core_log_state* log, qva_log_entry_s* rec, const void* data, uint32_t len,
                          uint32_t rate, uint32_t depth)
{
    rec->dflags = rec->dflags.get() & ~QVA_LD_CLEARED_QUEUED;
    rec->count = 1;

    gf_spin_lock(&log->lock);
    uint32_t waiting = ring_waiting(log);
    bool refuse = (log->wr + 1) % CORE_LOG_SLOTS == log->rd || waiting + 1 >= depth;
    core_log_share* share = nullptr;
    if (!refuse) {
        // The bucket refills by rate tokens a second up to 256; a clock jump refills it whole.
        log->tokens = refill(log->tokens, rate, int64_t(rec->sec.get()) - int64_t(log->last_sec), CORE_LOG_TOKENS);
        refuse = log->tokens == 0;
        // The reserve: only for a peer within its share, its last part only for a proven one; so is
        // the last quarter of the room for waiting records.
        uint64_t key;
        uint8_t family;
        bool last_room = waiting + 1 >= depth - depth / 4;
        if (!refuse && (log->tokens <= CORE_LOG_RESERVE || last_room) && peer_of(rec, &key, &family)) {
            if (log->tokens <= CORE_LOG_RESERVE) {
                share = share_of(log, key, family, rec->sec, rate);
                refuse = share->tokens == 0;
            }
            if (!refuse && (log->tokens <= CORE_LOG_PROVEN_RESERVE || last_room))
                refuse = !is_proven(log, key, family, rec->sec);
        }
    }
    if (refuse) {
        log->lost = true;
        gf_spin_unlock(&log->lock);
        core_stats_inc(CORE_STAT_LOG_REFUSED);
        return GF_ERR_LOG_FULL;
    }
    log->tokens--;
    if (share)
        share->tokens--;
    log->last_sec = rec->sec;
    // Whether the record's peer completed a handshake with this host lately, which a forged address
    // cannot: the agent tells such a peer's detections first.
    uint64_t peer;
    uint8_t family;
    bool proven = peer_of(rec, &peer, &family) && is_proven(log, peer, family, rec->sec);
    rec->flags = proven ? (rec->flags.get() | QVA_LF_PROVEN) : (rec->flags.get() & ~uint32_t(QVA_LF_PROVEN));
    // The first record accepted after a refusal tells the reader that records were lost before it.
    if (log->lost) {
        rec->dflags = rec->dflags.get() | QVA_LD_CLEARED_QUEUED;
        log->lost = false;
    }

    int result = 0;
    if (data && len) {
        uint32_t df = rec->dflags;
        if (len > CORE_LOG_MAX_DATA) {
            len = CORE_LOG_MAX_DATA;
            df |= QVA_LD_DATA_TRUNCATED;
            core_stats_inc(CORE_STAT_LOG_TRUNCATED);
        }
        uint32_t room = log->dwr < log->drd ? log->drd - log->dwr - 1 : CORE_LOG_DATA_SIZE - log->dwr;
        // Wrap to the start only when the unread data lies ahead of the write position; behind it
        // the start of the ring still holds unread data.
        if (room < len && log->drd > 0 && log->dwr >= log->drd) {
            log->dwr = 0;
            room = log->drd - 1;
        }
        if (room < len) {
            len = room;
            df |= QVA_LD_DATA_TRUNCATED;
            core_stats_inc(CORE_STAT_LOG_TRUNCATED);
        }
        rec->data_len = uint16_t(len);
        rec->data_pos = log->dwr;
        rec->dflags = (df | QVA_LD_DATA_FOLLOWS) & ~QVA_LD_DATA_SUPPRESSED;
        if (++log->seq == 0)
            log->seq = 1;
        rec->seq = log->seq;
        result = log->seq;
        gf_memmove(log->data + log->dwr, data, len);
        log->dwr += len;
    } else {
        rec->data_len = 0;
        uint32_t df = rec->dflags.get() & ~QVA_LD_DATA_FOLLOWS;
        rec->dflags = len == 0 ? (df & ~QVA_LD_DATA_SUPPRESSED) : df;
    }
    bool was_empty = waiting == 0;
    gf_memmove(&log->slots[log->wr], rec, sizeof *rec);
    __atomic_store_n(&log->wr, (log->wr + 1) % CORE_LOG_SLOTS, __ATOMIC_RELEASE);
    gf_spin_unlock(&log->lock);

    if (was_empty)
        wake_reader(log);
    return result;
}

void core_log_peer_proven(core_log_state* log, bool ipv6, const uint8_t* addr)
{
    if (!log->initialised)
        return;
    gf_time now = {};
    gf_get_utc_time(&now);
    uint64_t key = 0;
    gf_memmove(&key, addr, ipv6 ? 8 : 4);
    uint8_t family = ipv6 ? 6 : 4;
    gf_spin_lock(&log->lock);
    bool found;
    core_log_share* s = peer_slot(log, log->proven, key, family, now.sec, &found);
    *s = {key, uint32_t(now.sec), 0, family, 0};
    gf_spin_unlock(&log->lock);
}

bool core_log_peer_is_proven(core_log_state* log, bool ipv6, const uint8_t* addr)
{
    if (!log->initialised)
        return false;
    gf_time now = {};
    gf_get_utc_time(&now);
    uint64_t key = 0;
    gf_memmove(&key, addr, ipv6 ? 8 : 4);
    gf_spin_lock(&log->lock);
    bool proven = is_proven(log, key, ipv6 ? 6 : 4, now.sec);
    gf_spin_unlock(&log->lock);
    return proven;
}

int core_log_event(core_log_state* log, int code)
{
    qva_log_entry_s rec = {};
    gf_time now = {};
    gf_get_utc_time(&now);
    rec.sec = now.sec;
    rec.flags = QVA_LF_DIRECTION | QVA_LF_ALWAYS;
    rec.size = QVA_LOG_ENTRY_SIZE;
    rec.status = uint16_t(code);
    rec.dflags = QVA_LD_NO_DATA;
    int rc = gf_log_to_ring_buffer(log, &rec, nullptr, 0, CORE_LOG_RATE_DEFAULT, CORE_LOG_SLOTS);
    return rc < 0 ? rc : 0;
}

namespace {

int log_add(core_log_state* log, qva_log_entry_s* rec, const void* data, uint32_t len, const qvx_config_header* cfg)
{
    if (!cfg) {
        gf_log_to_ring_buffer(log, rec, data, len, CORE_LOG_RATE_DEFAULT, CORE_LOG_SLOTS);
        return 0;
    }
    if (qva_filter_variable(cfg, QVA_VAR_TAP_MODE) && rec->action.get() != 0x40)
        rec->action = uint16_t(rec->action.get() + 0x80);
    uint32_t rate = qva_filter_variable(cfg, QVA_VAR_LOG_RATE);

    if (cfg->n_log_policies.get() == 0 || status_bypasses_policies(int16_t(rec->status.get()))) {
        gf_log_to_ring_buffer(log, rec, data, len, rate, 128);
        return 0;
    }

    auto* key = static_cast<qvx_log_policy_field*>(gf_alloc(sizeof(qvx_log_policy_field) * QVX_LOG_FIELDS));
    if (!key)
        return GF_ERR_NOMEM;
    auto* p = const_cast<qvx_log_policy*>(core_log_match(cfg, rec, key));
    if (!p) {
        core_stats_inc(CORE_STAT_LOG_NO_DOMAIN);
        gf_free(key);
        return 0;
    }
    rec->policy = p->id.get();
    uint32_t nf = p->n_fields;
    if (nf > QVX_LOG_FIELDS)
        nf = QVX_LOG_FIELDS;
    int32_t limit = int32_t(qva_filter_variable(cfg, QVA_VAR_LOG_TREE_LIMIT));
    uint32_t pf = p->flags;
    bool with_data = data && len;

    if (pf & QVX_LP_IGNORE) {
        rec->dflags = rec->dflags.get() | QVA_LD_NO_DATA;
        gf_log_to_ring_buffer(log, rec, nullptr, 0, rate, 128);
    } else if (pf & QVX_LP_BYPASS) {
        if (gf_log_to_ring_buffer(log, rec, data, len, rate, CORE_LOG_SLOTS) < 0)
            log_to_tree(log, rec, p, key, nf, limit, 1);
    } else if (rec->flags.get() & QVA_LF_IPV6) {
        gf_log_to_ring_buffer(log, rec, data, len, rate, 230);
    } else if (with_data && !core_log_key_present(log, rec, key, nf)) {
        // The first of a run reaches the ring with its data and registers its key uncounted;
        // the records after it are counted in the tree.
        if (gf_log_to_ring_buffer(log, rec, data, len, rate, CORE_LOG_SLOTS) >= 0)
            log_to_tree(log, rec, p, key, nf, limit, 0);
        else
            log_to_tree(log, rec, p, key, nf, limit, 1);
    } else {
        log_to_tree(log, rec, p, key, nf, limit, 1);
    }
    gf_free(key);
    return 0;
}

} // namespace

int gf_log_add(core_log_state* log, qva_log_entry_s* rec, const void* data, uint32_t len)
{
    if (!log || !log->initialised) {
        core_stats_inc(CORE_STAT_LOG_NO_DOMAIN);
        return 0;
    }
    core_config_hold hold;
    core_config_take(log->cfg, &hold);
    int rc = log_add(log, rec, data, len, hold.cfg);
    core_config_drop(&hold);
    return rc;
}

bool gf_log_has_data(core_log_state* log)
{
    if (peek(log->wr) != peek(log->rd))
        return true;
    if (peek(log->old_root.child) && peek(log->old_root.count))
        return true;
    return log->flush_requested.load() && peek(log->new_root.count) != 0;
}

int gf_log_wait_for_data(core_log_state* log, uint32_t flags, gf_time* interval)
{
    return gf_event_wait_for(&log->reader, flags, interval, has_data_cond, log);
}

int qva_flush_logs(core_log_state* log)
{
    log->flush_requested.store(1);
    wake_reader(log);
    return 0;
}

void core_log_build_config(qvx_config_header* cfg)
{
    qvx_log_policy* pol = cfg->log_policies.get<qvx_log_policy>();
    for (uint32_t i = 0; pol && i < cfg->n_log_policies.get(); ++i) {
        pol[i].w12 = 0;
        pol[i].node_counter = 0;
        QVA_TRACE(3, AREA, "init policy [%d] sz=%d id=%d", int(i), int(pol[i].n_fields.get()), int(pol[i].id.get()));
    }
}

namespace {

// Takes whole ring records into buf. 0 when the ring ran empty, else why it stopped.
int read_ring(core_log_state* log, uint8_t* buf, uint32_t len, uint32_t* produced, uint32_t dir)
{
    for (;;) {
        gf_spin_lock(&log->lock);
        if (log->rd == log->wr) {
            gf_spin_unlock(&log->lock);
            return 0;
        }
        qva_log_entry_s rec = log->slots[log->rd];
        gf_spin_unlock(&log->lock);

        bool has_data = rec.dflags.get() & QVA_LD_DATA_FOLLOWS;
        uint32_t dlen = has_data ? rec.data_len.get() : 0;
        uint32_t pos = rec.data_pos;
        rec.len = QVA_LOG_ENTRY_HDR + dlen;
        rec.caplen = rec.frame_len.get() + QVA_LOG_ENTRY_HDR;
        if (*produced + QVA_LOG_ENTRY_SIZE + dlen > len)
            return GF_ERR_NOSPACE;
        int rc = core_copy(buf + *produced, &rec, sizeof rec, dir);
        if (!rc && dlen && pos + dlen <= CORE_LOG_DATA_SIZE)
            rc = core_copy(buf + *produced + sizeof rec, log->data + pos, dlen, dir);
        if (rc) {
            QVA_TRACE(1, AREA, "failed to copy log entry to user buffer @%p, rc=%d", static_cast<void*>(buf), rc);
            return rc;
        }
        gf_spin_lock(&log->lock);
        QVA_TRACE(2, AREA, "log read slot %u", log->rd);
        __atomic_store_n(&log->rd, (log->rd + 1) % CORE_LOG_SLOTS, __ATOMIC_RELEASE);
        if (has_data)
            log->drd = pos + dlen;
        gf_spin_unlock(&log->lock);
        *produced += QVA_LOG_ENTRY_SIZE + dlen;
    }
}

} // namespace

int gf_log_get(core_log_state* log, void* buf, uint32_t len, uint32_t* produced, uint32_t dir)
{
    *produced = 0;
    if (len < QVA_LOG_ENTRY_SIZE)
        return GF_ERR_NOSPACE;
    auto* out = static_cast<uint8_t*>(buf);

    // One reader at a time: two readers copying the same slot would both deliver it.
    gf_spin_lock(&log->read_lock);
    int rc = read_ring(log, out, len, produced, dir);
    if (rc != GF_ERR_FAULT && rc != GF_ERR_INVAL) {
        if (log->flush_requested.exchange(0)) {
            core_config_hold hold;
            core_config_take(log->cfg, &hold);
            core_log_flush_tree(log, const_cast<qvx_config_header*>(hold.cfg));
            core_config_drop(&hold);
        }
        int trc = core_log_deliver(log, out, len, produced, dir);
        if (trc && !rc)
            rc = trc;
    }
    gf_spin_unlock(&log->read_lock);

    if (*produced)
        return 0;
    return rc ? rc : GF_ERR_UNAVAIL;
}

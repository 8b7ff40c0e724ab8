// The log merge tree: policy matching, keys, the trie of key fields and the delivery of groups.
#include "common/byteorder.h"
#include "driver/core/core_config.h"
#include "driver/core/core_hooks.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/core/core_log.h"
#include "driver/platform/gf_platform.h"

using qv::load_be16;
using qv::load_be32;
using qv::load_be64;
using qv::store_be16;
using qv::store_be32;

namespace {

constexpr const char* AREA = "n.eventlog";

uint32_t lo32(const qvx_log_policy_field* e) { return e->value.range.lo; }
uint32_t hi32(const qvx_log_policy_field* e) { return e->value.range.hi; }
uint64_t lo64(const qvx_log_policy_field* e) { return e->value.wide.lo; }
uint64_t hi64(const qvx_log_policy_field* e) { return e->value.wide.hi; }

void set32(qvx_log_policy_field* e, uint32_t v)
{
    e->value.range.lo = v;
    e->value.range.hi = v;
}
void set64(qvx_log_policy_field* e, uint64_t v)
{
    e->value.wide.lo = v;
    e->value.wide.hi = v;
}

bool is_wide(uint8_t kind) { return kind == QVX_LF_TIMESTAMP || kind == QVX_LF_WIDE; }

// Kinds whose value is one address or text: compared and merged as a whole, never as u32 halves.
unsigned whole_width(uint8_t kind)
{
    switch (kind) {
    case QVX_LF_PROTOCOL:
    case QVX_LF_INTERFACE:
        return 8;
    case QVX_LF_DESTMAC:
    case QVX_LF_SOURCEMAC:
        return 6;
    case QVX_LF_NOTE:
        return 16;
    default:
        return 0;
    }
}

// Kind-1 acceptance: the policy (or a tree node in its place) compares what its flags select.
bool proto_accepts(const qvx_log_policy_field* p, const qvx_log_policy_field* k)
{
    uint8_t f = p->value.proto.flags;
    if ((f & QVX_LFP_DEVICE) && p->value.proto.device.get() != k->value.proto.device.get())
        return false;
    if ((f & QVX_LFP_FRAME_TYPE) && p->value.proto.frame_type.get() != k->value.proto.frame_type.get())
        return false;
    if ((f & QVX_LFP_PROTOCOL) && p->value.proto.protocol != k->value.proto.protocol)
        return false;
    if ((p->value.proto.presence.get() & QVX_LFP_PRESENCE) && ((f ^ k->value.proto.flags) & 0xF8))
        return false;
    return true;
}

template <typename T>
const T* table_slice(const qvx_table_rec* t, unsigned vec, uint32_t first, uint32_t count, uint32_t* n)
{
    *n = 0;
    if (!t)
        return nullptr;
    uint32_t total = t->vec[vec].count;
    const T* base = t->vec[vec].ptr.get<const T>();
    if (!base || first >= total)
        return nullptr;
    *n = count < total - first ? count : total - first;
    return base + first;
}

bool mac_accepts(const qvx_log_policy_field* p, const qvx_log_policy_field* k, const qvx_table_rec* t)
{
    uint32_t count = p->value.list.list.count;
    if (count == 0)
        return true;
    uint32_t n;
    const qvx_mac_entry* m = table_slice<qvx_mac_entry>(t, QVX_TV_MACS, p->value.list.list.first, count, &n);
    for (uint32_t i = 0; i < n; ++i)
        if (gf_memcmp(m[i].addr, k->value.bytes, 6) == 0)
            return true;
    return false;
}

bool port_accepts(const qvx_log_policy_field* p, const qvx_log_policy_field* k, const qvx_table_rec* t)
{
    uint32_t count = p->value.list.list.count;
    if (count == 0)
        return true;
    uint32_t n, v = lo32(k);
    const qvx_port_range* r = table_slice<qvx_port_range>(t, QVX_TV_PORTS, p->value.list.list.first, count, &n);
    for (uint32_t i = 0; i < n; ++i)
        if (r[i].lo.get() <= v && v <= r[i].hi.get())
            return true;
    return false;
}

// An IPv6 record is judged by its own source or destination address against the IPv6 entries of
// the list; every other record by the key's IPv4 address against the IPv4 entries. An entry of
// the other family holds no address of the record.
bool ip_accepts(const qvx_log_policy_field* p, const qvx_log_policy_field* k, const qvx_table_rec* t,
                const qva_log_entry_s* rec)
{
    uint32_t na = p->value.ip.addr_count, nr = p->value.ip.range_count;
    if (na == 0 && nr == 0)
        return true;
    uint8_t addr[16] = {};
    size_t len = 4;
    bool v6 = rec && (rec->flags.get() & QVA_LF_IPV6);
    if (v6) {
        gf_memmove(addr, rec->ip + (p->code == QVX_LF_SOURCEIP ? 8 : 24), 16);
        len = 16;
    } else {
        store_be32(addr, lo32(k));
    }
    uint32_t n;
    const qvx_ip_mask_entry* m = table_slice<qvx_ip_mask_entry>(t, QVX_TV_IP_MASKS, p->value.ip.addr_first, na, &n);
    for (uint32_t i = 0; i < n; ++i) {
        if ((m[i].family.get() == QVX_IP_FAMILY_V6) != v6)
            continue;
        bool eq = true;
        for (size_t b = 0; b < len && eq; ++b)
            eq = (m[i].addr[b] & m[i].mask[b]) == (addr[b] & m[i].mask[b]);
        if (eq)
            return true;
    }
    const qvx_ip_range_entry* r = table_slice<qvx_ip_range_entry>(t, QVX_TV_IP_RANGES, p->value.ip.range_first, nr, &n);
    for (uint32_t i = 0; i < n; ++i)
        if ((r[i].family.get() == QVX_IP_FAMILY_V6) == v6 && gf_memcmp(r[i].lo, addr, len) <= 0 &&
            gf_memcmp(addr, r[i].hi, len) <= 0)
            return true;
    return false;
}

// Tree order: whether the node's group holds the entry (same kind), and whether the node sorts
// after it.
bool node_contains(const qvx_log_policy_field* n, const qvx_log_policy_field* e)
{
    if (n->code != e->code)
        return false;
    if (n->code == QVX_LF_PROTOCOL)
        return proto_accepts(n, e);
    if (unsigned w = whole_width(n->code))
        return gf_memcmp(n->value.bytes, e->value.bytes, w < 16 ? 6 : 16) == 0;
    if (is_wide(n->code))
        return lo64(n) <= lo64(e) && hi64(e) <= hi64(n);
    return lo32(n) <= lo32(e) && hi32(e) <= hi32(n);
}

bool node_greater(const qvx_log_policy_field* n, const qvx_log_policy_field* e)
{
    if (n->code != e->code)
        return n->code > e->code;
    if (n->code == QVX_LF_PROTOCOL)
        return load_be64(n->value.bytes) > load_be64(e->value.bytes);
    if (unsigned w = whole_width(n->code))
        return gf_memcmp(n->value.bytes, e->value.bytes, w < 16 ? 6 : 16) > 0;
    if (is_wide(n->code))
        return lo64(n) > hi64(e);
    return lo32(n) > hi32(e);
}

// Gap between an entry and a neighbouring group, used only when no node may be created; negative
// means the entry never joins that group.
int32_t distance(const qvx_log_policy_field* n, const qvx_log_policy_field* e)
{
    if (n->code != e->code)
        return -100;
    switch (n->code) {
    case QVX_LF_PROTOCOL: case QVX_LF_INTERFACE: case QVX_LF_DIRECTION: case QVX_LF_NOTE:
    case QVX_LF_FLAGS: case QVX_LF_DESTMAC: case QVX_LF_SOURCEMAC:
        return -int32_t(n->code);
    default:
        break;
    }
    if (is_wide(n->code)) {
        uint64_t gap = lo64(n) >= lo64(e) ? lo64(n) - hi64(e) : lo64(e) - hi64(n);
        return gap > 0x7FFFFFFFu ? -1 : int32_t(gap);
    }
    uint32_t gap = lo32(n) >= lo32(e) ? lo32(n) - hi32(e) : lo32(e) - hi32(n);
    return int32_t(gap);
}

void merge(qvx_log_policy_field* n, const qvx_log_policy_field* e)
{
    uint8_t kind = e->code;
    if (is_wide(kind)) {
        if (lo64(e) < lo64(n))
            n->value.wide.lo = lo64(e);
        if (hi64(e) > hi64(n))
            n->value.wide.hi = hi64(e);
        QVA_TRACE(3, AREA, "merge field=%d %x:%x", kind, unsigned(lo64(n) >> 32), unsigned(hi64(n) >> 32));
        return;
    }
    if (unsigned w = whole_width(kind)) {
        // The group keeps the smaller whole value, as a merged port range keeps its lower port.
        if (gf_memcmp(e->value.bytes, n->value.bytes, w) < 0)
            gf_memmove(n->value.bytes, e->value.bytes, w);
        QVA_TRACE(3, AREA, "merge field=%d %x:%x", kind, lo32(n), hi32(n));
        return;
    }
    if (lo32(e) < lo32(n))
        n->value.range.lo = lo32(e);
    if (hi32(e) > hi32(n))
        n->value.range.hi = hi32(e);
    QVA_TRACE(3, AREA, "merge field=%d %x:%x", kind, lo32(n), hi32(n));
}

uint16_t node_policy(const core_log_node* n) { return load_be16(n->entry.zero0); }

} // namespace

void core_log_key_build(const qva_log_entry_s* rec, uint8_t kind, qvx_log_policy_field* key)
{
    gf_memset(key, 0, sizeof *key);
    key->code = kind;
    const uint8_t* r = qva_log_bytes(rec);
    uint32_t fl = rec->flags;
    switch (kind) {
    case QVX_LF_PROTOCOL: {
        key->value.proto.device = rec->device_id.get();
        key->value.proto.frame_type = load_be16(r + QVA_LOG_OFF_ETH_TYPE);
        key->value.proto.protocol = (fl & QVA_LF_IPV4)   ? r[QVA_LOG_OFF_IP4_PROTO]
                                    : (fl & QVA_LF_IPV6) ? r[QVA_LOG_OFF_IP6_NEXT]
                                                         : 0;
        uint8_t f = 7;
        f |= (fl & QVA_LF_MAC) ? 0x80 : 0;
        f |= (fl & QVA_LF_ETH) ? 0x40 : 0;
        f |= (fl & QVA_LF_IPV4) ? 0x20 : 0;
        f |= (fl & QVA_LF_IPV6) ? 0x10 : 0;
        f |= (fl & QVA_LF_TRANSPORT) ? 0x08 : 0;
        key->value.proto.flags = f;
        key->value.proto.presence = QVX_LFP_PRESENCE;
        break;
    }
    case QVX_LF_INTERFACE:
        gf_memmove(key->value.bytes, rec->mac, 8);
        break;
    case QVX_LF_DIRECTION:
        set32(key, ((fl & QVA_LF_DIRECTION) ? 2 : 0) + ((fl & QVA_LF_ALWAYS) ? 1 : 0));
        break;
    case QVX_LF_ACTION:
        set32(key, uint32_t(int32_t(int16_t(rec->action.get()))));
        break;
    case QVX_LF_FILTERID:
        set32(key, rec->event_id);
        break;
    case QVX_LF_STATUS:
        set32(key, uint32_t(int32_t(int16_t(rec->status.get()))));
        break;
    case QVX_LF_NOTE:
        gf_memmove(key->value.bytes, rec->note, 16);
        break;
    case QVX_LF_FLAGS: {
        uint32_t v = 0;
        if (fl & QVA_LF_IPV4) {
            v = load_be16(r + QVA_LOG_OFF_IP4_FRAG);
            if (fl & QVA_LF_TRANSPORT) {
                if (r[QVA_LOG_OFF_IP4_PROTO] == 6)
                    v |= uint32_t(r[QVA_LOG_OFF_TCP_FLAGS]) << 16;
                else if (r[QVA_LOG_OFF_IP4_PROTO] == 1)
                    v |= uint32_t(r[QVA_LOG_OFF_L4_SPORT]) << 24 | uint32_t(r[QVA_LOG_OFF_L4_SPORT + 1]) << 16;
            }
        }
        set32(key, v);
        break;
    }
    case QVX_LF_DESTIP:
        set32(key, (fl & QVA_LF_IPV4) ? load_be32(r + QVA_LOG_OFF_IP4_DST) : 0);
        break;
    case QVX_LF_SOURCEIP:
        set32(key, (fl & QVA_LF_IPV4) ? load_be32(r + QVA_LOG_OFF_IP4_SRC) : 0);
        break;
    case QVX_LF_DESTPORT:
        set32(key, load_be16(r + QVA_LOG_OFF_L4_DPORT));
        break;
    case QVX_LF_SOURCEPORT:
        set32(key, load_be16(r + QVA_LOG_OFF_L4_SPORT));
        break;
    case QVX_LF_DESTMAC:
        if (fl & QVA_LF_ETH)
            gf_memmove(key->value.bytes, r + QVA_LOG_OFF_ETH_DST, 6);
        break;
    case QVX_LF_SOURCEMAC:
        if (fl & QVA_LF_ETH)
            gf_memmove(key->value.bytes, r + QVA_LOG_OFF_ETH_SRC, 6);
        break;
    case QVX_LF_PACKETSIZE:
        set32(key, uint32_t(r[43]) << 24 | uint32_t(r[57]) << 16 | (rec->frame_len.get() & 0xFFFF));
        break;
    case QVX_LF_TIMESTAMP:
        set64(key, uint64_t(rec->sec.get()) << 32 | rec->usec.get());
        break;
    case QVX_LF_WIDE:
        set64(key, uint64_t(rec->word32.get()) << 32 | (fl >> 16));
        break;
    default:
        QVA_TRACE(1, AREA, "invalid log field=%d", kind);
        break;
    }
}

bool core_log_field_accepts(const qvx_log_policy_field* p, const qvx_log_policy_field* k,
                            const qvx_table_rec* t, const qva_log_entry_s* rec)
{
    switch (p->code) {
    case QVX_LF_PROTOCOL:
        return proto_accepts(p, k);
    case QVX_LF_INTERFACE: case QVX_LF_DESTMAC: case QVX_LF_SOURCEMAC:
        return mac_accepts(p, k, t);
    case QVX_LF_DESTIP: case QVX_LF_SOURCEIP:
        return ip_accepts(p, k, t, rec);
    case QVX_LF_DESTPORT: case QVX_LF_SOURCEPORT:
        return port_accepts(p, k, t);
    case QVX_LF_NOTE:
        return true;
    case QVX_LF_TIMESTAMP: case QVX_LF_WIDE:
        return lo64(p) <= lo64(k) && hi64(k) <= hi64(p);
    default:
        return lo32(p) <= lo32(k) && hi32(k) <= hi32(p);
    }
}

const qvx_log_policy* core_log_match(const qvx_config_header* cfg, const qva_log_entry_s* rec,
                                     qvx_log_policy_field key[QVX_LOG_FIELDS])
{
    const qvx_log_policy* pol = cfg->log_policies.get<const qvx_log_policy>();
    uint32_t n = cfg->n_log_policies;
    const qvx_table_rec* table = cfg->table.get<const qvx_table_rec>();
    for (uint32_t i = 0; pol && i < n; ++i) {
        const qvx_log_policy* p = pol + i;
        gf_memset(key, 0, sizeof(qvx_log_policy_field) * QVX_LOG_FIELDS);
        uint32_t nf = p->n_fields;
        if (nf > QVX_LOG_FIELDS)
            nf = QVX_LOG_FIELDS;
        bool ok = true;
        for (uint32_t f = 0; f < nf && ok; ++f) {
            core_log_key_build(rec, p->fields[f].code, &key[f]);
            ok = core_log_field_accepts(&p->fields[f], &key[f], table, rec);
        }
        if (ok)
            return p;
    }
    return nullptr;
}

int always_merge(const qva_log_entry_s* rec, const qvx_log_policy_field* key)
{
    bool out = rec->flags.get() & QVA_LF_DIRECTION;
    switch (key->code) {
    case QVX_LF_PACKETSIZE: case QVX_LF_TIMESTAMP: case QVX_LF_WIDE:
        return 1;
    case QVX_LF_DESTIP: case QVX_LF_DESTPORT: case QVX_LF_DESTMAC:
        return out ? 1 : 0;
    case QVX_LF_SOURCEIP: case QVX_LF_SOURCEPORT: case QVX_LF_SOURCEMAC:
        return out ? 0 : 1;
    default:
        return 0;
    }
}

void log_entry_set_key(qva_log_entry_s* rec, const qvx_log_policy_field* e)
{
    uint8_t* r = qva_log_bytes(rec);
    uint32_t lo = lo32(e);
    auto flag = [rec](uint32_t bit, bool on) {
        uint32_t f = rec->flags;
        rec->flags = on ? (f | bit) : (f & ~bit);
    };
    switch (e->code) {
    case QVX_LF_NONE:
        break;
    case QVX_LF_PROTOCOL: {
        uint8_t f = e->value.proto.flags;
        flag(QVA_LF_MAC, f & 0x80);
        flag(QVA_LF_ETH, f & 0x40);
        flag(QVA_LF_IPV4, f & 0x20);
        flag(QVA_LF_IPV6, f & 0x10);
        flag(QVA_LF_TRANSPORT, f & 0x08);
        store_be16(r + QVA_LOG_OFF_ETH_TYPE, e->value.proto.frame_type);
        if (rec->flags.get() & QVA_LF_IPV4)
            r[QVA_LOG_OFF_IP4_PROTO] = e->value.proto.protocol;
        if (rec->flags.get() & QVA_LF_IPV6)
            r[QVA_LOG_OFF_IP6_NEXT] = e->value.proto.protocol;
        rec->device_id = e->value.proto.device.get();
        break;
    }
    case QVX_LF_INTERFACE:
        gf_memmove(rec->mac, e->value.bytes, 8);
        break;
    case QVX_LF_DIRECTION:
        flag(QVA_LF_DIRECTION, lo & 2);
        flag(QVA_LF_ALWAYS, lo & 1);
        break;
    case QVX_LF_ACTION:
        rec->action = uint16_t(lo);
        break;
    case QVX_LF_FILTERID:
        rec->event_id = lo;
        break;
    case QVX_LF_STATUS:
        rec->status = uint16_t(lo);
        break;
    case QVX_LF_NOTE:
        gf_memmove(rec->note, e->value.bytes, 16);
        break;
    case QVX_LF_FLAGS:
        if (rec->flags.get() & QVA_LF_IPV4) {
            store_be16(r + QVA_LOG_OFF_IP4_FRAG, uint16_t(lo));
            if (rec->flags.get() & QVA_LF_TRANSPORT) {
                if (r[QVA_LOG_OFF_IP4_PROTO] == 6) {
                    r[QVA_LOG_OFF_TCP_FLAGS] = uint8_t(lo >> 16);
                } else if (r[QVA_LOG_OFF_IP4_PROTO] == 1) {
                    r[QVA_LOG_OFF_L4_SPORT] = uint8_t(lo >> 24);
                    r[QVA_LOG_OFF_L4_SPORT + 1] = uint8_t(lo >> 16);
                }
            }
        }
        break;
    case QVX_LF_DESTIP:
        store_be32(r + QVA_LOG_OFF_IP4_DST, lo);
        break;
    case QVX_LF_SOURCEIP:
        store_be32(r + QVA_LOG_OFF_IP4_SRC, lo);
        break;
    case QVX_LF_DESTPORT:
        store_be16(r + QVA_LOG_OFF_L4_DPORT, uint16_t(lo));
        break;
    case QVX_LF_SOURCEPORT:
        store_be16(r + QVA_LOG_OFF_L4_SPORT, uint16_t(lo));
        break;
    case QVX_LF_DESTMAC:
        gf_memmove(r + QVA_LOG_OFF_ETH_DST, e->value.bytes, 6);
        break;
    case QVX_LF_SOURCEMAC:
        gf_memmove(r + QVA_LOG_OFF_ETH_SRC, e->value.bytes, 6);
        break;
    case QVX_LF_PACKETSIZE:
        rec->frame_len = lo & 0xFFFF;
        rec->note_len = uint16_t((lo >> 16) & 0xFF);
        rec->ifnum = lo >> 24;
        break;
    case QVX_LF_TIMESTAMP:
        rec->sec = uint32_t(lo64(e) >> 32);
        rec->usec = uint32_t(lo64(e));
        rec->last_sec = uint32_t(hi64(e) >> 32);
        rec->last_usec = uint32_t(hi64(e));
        break;
    case QVX_LF_WIDE:
        rec->word32 = uint32_t(lo64(e) >> 32);
        rec->flags = (rec->flags.get() & 0xFFFF) | uint32_t(lo64(e) & 0xFFFF) << 16;
        break;
    default:
        QVA_TRACE(1, AREA, "QVA: BUG: invalid field=%d", e->code);
        break;
    }
}

namespace {

bool may_create(const core_log_state* log, const qvx_log_policy* p, int32_t limit)
{
    return int32_t(log->node_count) < limit && p->node_counter.get() < p->memory_units.get();
}

// Links the nodes of key entries k.. into the list at *link, each further one the only child of
// the one before, while the limits allow. Returns the last node made, or null.
core_log_node* create_path(core_log_state* log, core_log_node** link, qvx_log_policy* p,
                           const qvx_log_policy_field* key, uint32_t k, uint32_t n, int32_t limit,
                           uint32_t inc)
{
    core_log_node* prev = nullptr;
    for (; k < n && may_create(log, p, limit); ++k) {
        core_log_node* node = static_cast<core_log_node*>(gf_cached_alloc(log->nodes));
        if (!node)
            break;
        core_stats_inc(CORE_STAT_LOG_TREE_NODES);
        log->node_count++;
        node->entry = key[k];
        store_be16(node->entry.zero0, p->id);
        node->entry.zero0[2] = (p->flags.get() & QVX_LP_SYSLOG) ? CORE_LOG_NODE_MARK : 0;
        node->count = inc;
        if (prev) {
            prev->child = node;
        } else {
            node->next = *link;
            *link = node;
        }
        p->node_counter = p->node_counter.get() + 1;
        prev = node;
    }
    return prev;
}

} // namespace

int log_to_tree(core_log_state* log, const qva_log_entry_s* rec, qvx_log_policy* p,
                const qvx_log_policy_field* key, uint32_t n, int32_t limit, uint32_t inc)
{
    gf_spin_lock(&log->tree_lock);
    core_log_node* root = &log->new_root;
    root->count += inc;
    core_log_node* last = root;
    core_log_node** link = &root->child;
    core_log_node* cand = nullptr;
    uint32_t k = 0;

    auto descend = [&](core_log_node* node) {
        node->count += inc;
        last = node;
        link = &node->child;
        cand = nullptr;
        ++k;
    };

    while (k < n) {
        core_log_node* node = *link;
        const qvx_log_policy_field* e = &key[k];
        if (!node) {
            if (may_create(log, p, limit)) {
                if (core_log_node* made = create_path(log, link, p, key, k, n, limit, inc))
                    last = made;
                break;
            }
            if (cand && distance(&cand->entry, e) >= 0) {
                merge(&cand->entry, e);
                descend(cand);
                continue;
            }
            break;
        }
        if (always_merge(rec, e)) {
            if (node->count == 0)
                gf_memmove(&node->entry.value, &e->value, sizeof e->value);
            else
                merge(&node->entry, e);
            descend(node);
            continue;
        }
        if (node_contains(&node->entry, e)) {
            descend(node);
            continue;
        }
        if (node_greater(&node->entry, e)) {
            if (may_create(log, p, limit)) {
                if (core_log_node* made = create_path(log, link, p, key, k, n, limit, inc))
                    last = made;
                break;
            }
            int32_t dn = distance(&node->entry, e);
            int32_t dc = cand ? distance(&cand->entry, e) : -1;
            if (cand && dc >= 0 && (dn < 0 || dc < dn)) {
                merge(&cand->entry, e);
                descend(cand);
            } else if (dn >= 0) {
                merge(&node->entry, e);
                descend(node);
            } else {
                break;
            }
            continue;
        }
        cand = node;
        link = &node->next;
    }

    QVA_TRACE(3, AREA, "k=%d ksz=%d rpt=%d f=%d(%x:%x) root=%u s:i=%d:%d p=%d", int(k), int(n),
               int(last->count), last->entry.code, lo32(&last->entry), hi32(&last->entry), root->count,
               int(int16_t(rec->status.get())), int(rec->event_id.get()), int(p->id.get()));
    gf_spin_unlock(&log->tree_lock);
    return 0;
}

bool core_log_key_present(core_log_state* log, const qva_log_entry_s* rec, const qvx_log_policy_field* key,
                          uint32_t n)
{
    gf_spin_lock(&log->tree_lock);
    const core_log_node* list = log->new_root.child;
    bool present = true;
    for (uint32_t k = 0; k < n && present; ++k) {
        const core_log_node* node = list;
        if (!always_merge(rec, &key[k])) {
            for (; node; node = node->next) {
                if (node_contains(&node->entry, &key[k]))
                    break;
                if (node_greater(&node->entry, &key[k])) {
                    node = nullptr;
                    break;
                }
            }
        }
        if (!node)
            present = false;
        else
            list = node->child;
    }
    gf_spin_unlock(&log->tree_lock);
    return present;
}

void log_node_free_children(core_log_state* log, core_log_node* node)
{
    while (core_log_node* c = node->child) {
        node->child = c->next;
        log_node_free(log, c);
    }
}

void log_node_free(core_log_state* log, core_log_node* node)
{
    log_node_free_children(log, node);
    gf_cached_free(log->nodes, node);
    gf_spin_lock(&log->tree_lock);
    log->node_count--;
    gf_spin_unlock(&log->tree_lock);
    core_stats_add(CORE_STAT_LOG_TREE_NODES, ~uint64_t(0));
}

void core_log_flush_tree(core_log_state* log, qvx_config_header* cfg)
{
    gf_spin_lock(&log->tree_lock);
    core_log_node* list = nullptr;
    uint32_t count = 0;
    if (log->new_root.child && log->new_root.count) {
        QVA_TRACE(3, AREA, "Flushing log tree");
        list = log->new_root.child;
        count = log->new_root.count;
        log->new_root.child = nullptr;
        log->new_root.count = 0;
        if (cfg) {
            qvx_log_policy* pol = cfg->log_policies.get<qvx_log_policy>();
            for (uint32_t i = 0; pol && i < cfg->n_log_policies.get(); ++i)
                pol[i].node_counter = 0;
        }
    }
    gf_spin_unlock(&log->tree_lock);
    if (list) {
        core_log_node* tail = list;
        while (tail->next)
            tail = tail->next;
        tail->next = log->old_root.child;
        log->old_root.child = list;
        log->old_root.count += count;
    }
    QVA_TRACE(3, AREA, "--- old ---");
}

namespace {

void reset_field(qva_log_entry_s* tmpl, uint8_t kind)
{
    qvx_log_policy_field zero = {};
    zero.code = kind;
    log_entry_set_key(tmpl, &zero);
}

// Delivers the groups below parent depth-first; *delivered gains the counts that left.
int deliver(core_log_state* log, core_log_node* parent, qva_log_entry_s* tmpl, uint8_t* buf, uint32_t len,
            uint32_t* produced, uint32_t dir, uint32_t* delivered)
{
    core_log_node** link = &parent->child;
    while (core_log_node* child = *link) {
        uint8_t kind = child->entry.code;
        for (;;) {
            if (*produced + QVA_LOG_ENTRY_SIZE > len)
                return GF_ERR_NOSPACE;
            log_entry_set_key(tmpl, &child->entry);
            if (child->child) {
                uint32_t below = 0;
                int rc = deliver(log, child, tmpl, buf, len, produced, dir, &below);
                parent->count -= below;
                *delivered += below;
                if (!child->child && child->count == 0) {
                    *link = child->next;
                    log_node_free(log, child);
                    child = nullptr;
                }
                if (rc)
                    return rc;
                if (child)
                    continue; // records that stopped at this node: a group of its own
                break;
            }
            if (child->count) {
                tmpl->count = child->count;
                tmpl->policy = node_policy(child);
                uint32_t df = tmpl->dflags.get() & ~QVA_LD_MERGED;
                tmpl->dflags = (child->entry.zero0[2] & CORE_LOG_NODE_MARK) ? (df | QVA_LD_MERGED) : df;
                int rc = core_copy(buf + *produced, tmpl, QVA_LOG_ENTRY_SIZE, dir);
                if (rc) {
                    QVA_TRACE(1, "n.eventlog", "failed to copy log entry @%p to user buffer @%p, len=%ld, rc=%ld",
                               static_cast<void*>(tmpl), static_cast<void*>(buf), long(QVA_LOG_ENTRY_SIZE), long(rc));
                    return rc;
                }
                *produced += QVA_LOG_ENTRY_SIZE;
                parent->count -= child->count;
                *delivered += child->count;
            }
            *link = child->next;
            log_node_free(log, child);
            break;
        }
        reset_field(tmpl, kind);
    }
    return 0;
}

} // namespace

int core_log_deliver(core_log_state* log, void* buf, uint32_t len, uint32_t* produced, uint32_t dir)
{
    // Walked whenever it has nodes, so groups that hold no count are freed too.
    if (!log->old_root.child)
        return 0;
    qva_log_entry_s tmpl = {};
    tmpl.size = QVA_LOG_ENTRY_SIZE;
    tmpl.len = QVA_LOG_ENTRY_HDR;
    tmpl.caplen = QVA_LOG_ENTRY_HDR;
    uint32_t delivered = 0;
    return deliver(log, &log->old_root, &tmpl, static_cast<uint8_t*>(buf), len, produced, dir, &delivered);
}

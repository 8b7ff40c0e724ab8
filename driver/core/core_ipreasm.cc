#include "driver/core/core_ipreasm.h"

#include "common/byteorder.h"

using qv::load_be16;
using qv::store_be16;
#include "driver/core/core_hash.h"
#include "driver/core/core_inject.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

namespace {

uint32_t key_len(const ir_key& k)
{
    return k.family == 4 ? 8 + 4 + 4 : 8 + 16 + 16;
}

bool key_eq(const ir_key& a, const ir_key& b)
{
    return a.family == b.family && gf_memcmp(&a, &b, key_len(a)) == 0 &&
           (a.family == 4 ? gf_memcmp(a.dst, b.dst, 4) == 0 : true);
}

uint32_t bucket(const ir_key& k)
{
    // The IPv4 key is family, protocol, id, then source and destination packed in src[0..7].
    return hash_jenkins(&k, key_len(k), 0x51ED270Bu) % IR_BUCKETS;
}

ir_key make_key(const ir_fragment& f)
{
    ir_key k{};
    k.family = f.family;
    k.proto = f.proto;
    k.id = f.id;
    if (f.family == 4) {
        gf_memmove(k.src, f.src, 4);
        gf_memmove(k.src + 4, f.dst, 4);
        gf_memmove(k.dst, f.dst, 4);
    } else {
        gf_memmove(k.src, f.src, 16);
        gf_memmove(k.dst, f.dst, 16);
    }
    return k;
}

void frag_free(ir_frag* n)
{
    gf_free(n);
}

void list_unlink(ir_frag* n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = nullptr;
}

void list_insert_before(ir_frag* at, ir_frag* n)
{
    n->next = at;
    n->prev = at->prev;
    at->prev->next = n;
    at->prev = n;
}

void head_put(ir_head* h)
{
    if (h->ref.fetch_sub(1) != 1)
        return;
    ir_frag* s = &h->list;
    while (s->next != s) {
        ir_frag* n = s->next;
        list_unlink(n);
        frag_free(n);
    }
    gf_spinlock_clear(&h->lock);
    gf_free(h);
}

// Domain lock held.
void use_unlink(ir_head* h)
{
    h->uprev->unext = h->unext;
    h->unext->uprev = h->uprev;
    h->unext = h->uprev = nullptr;
}

void use_append(ir_state* st, ir_head* h)
{
    h->uprev = st->use.uprev;
    h->unext = &st->use;
    st->use.uprev->unext = h;
    st->use.uprev = h;
}

void hash_unlink(ir_state* st, ir_head* h)
{
    for (ir_head** p = &st->buckets[bucket(h->key)]; *p; p = &(*p)->hnext)
        if (*p == h) {
            *p = h->hnext;
            break;
        }
    h->hnext = nullptr;
}

// Domain lock held: takes a listed head out; the caller drops the list's reference.
void delist(ir_state* st, ir_head* h)
{
    hash_unlink(st, h);
    use_unlink(h);
    h->flags &= ~IR_LISTED;
    st->count--;
}

ir_head* lookup(ir_state* st, const ir_key& k)
{
    for (ir_head* h = st->buckets[bucket(k)]; h; h = h->hnext)
        if (key_eq(h->key, k))
            return h;
    return nullptr;
}

// Finds or creates the head of a fragment with a reference for the caller.
int acquire(ir_state* st, const ir_settings& s, const ir_fragment& f, ir_head** out)
{
    ir_key k = make_key(f);
    gf_spin_lock(&st->lock);
    ir_head* h = lookup(st, k);
    if (!h) {
        if (st->count >= s.max_heads) {
            gf_spin_unlock(&st->lock);
            return GF_ERR_NOMEM;
        }
        h = static_cast<ir_head*>(gf_zalloc(sizeof(ir_head)));
        if (!h || gf_spinlock_init(&h->lock, 0) != 0) {
            gf_spin_unlock(&st->lock);
            gf_free(h);
            return GF_ERR_NOMEM;
        }
        h->key = k;
        h->st = st;
        h->list.next = h->list.prev = &h->list;
        h->device = f.device;
        h->flags = (f.outgoing ? uint32_t(IR_OUTGOING) : 0u) | IR_LISTED;
        h->ref.store(1); // the list's
        uint32_t b = bucket(k);
        h->hnext = st->buckets[b];
        st->buckets[b] = h;
        st->count++;
    } else {
        use_unlink(h);
    }
    use_append(st, h);
    h->last_use = f.arrival;
    h->ref.fetch_add(1);
    gf_spin_unlock(&st->lock);
    *out = h;
    return 0;
}

void remember_first(ir_head* h, const ir_fragment& f)
{
    h->flags |= IR_FIRST;
    if (f.link)
        gf_memmove(h->link, f.link, 14);
    h->ethertype = f.ethertype;
    uint32_t l4 = f.l4_len > 20 ? 20 : f.l4_len;
    h->l4_len = uint8_t(l4);
    gf_memmove(h->l4_hdr, f.payload, l4);
    if (f.proto == 6 && l4 == 20)
        h->l4_hdr[12] = uint8_t((5 << 4) | (h->l4_hdr[12] & 0x0F));
    if (f.family == 4) {
        h->ip_hlen = 20;
        gf_memmove(h->ip_hdr_raw, f.ip_hdr, 20);
        gf_memmove(h->ip_hdr, f.ip_hdr, 20);
        h->ip_hdr[0] = 0x45;
        h->ip_hdr[6] &= ~0x20; // more fragments
    } else {
        h->ip_hlen = 40;
        gf_memmove(h->ip_hdr, f.ip_hdr, 40);
        h->ip_hdr[6] = f.proto;
    }
}

struct placing {
    uint32_t start, end, skip;
    int rc;
    unsigned counter; // 0 none, 1 seen, 2 overlap, 3 other
    bool linked;
    ir_frag* aside; // nodes to free after the lock
};

enum { C_NONE, C_SEEN, C_OVERLAP };

int refuse(const ir_settings& s)
{
    return s.overlap_mode == -1 ? GF_ERR_FRAG_OVERLAP : 0;
}

void fill(ir_frag* n, const ir_fragment& f, uint32_t skip, uint32_t len)
{
    gf_memmove(n->data, f.payload + skip, len);
}

// Places [start, end) of the fragment among the held nodes of h (head lock held).
void insert(ir_head* h, const ir_settings& s, const ir_fragment& f, ir_frag* node, placing& p)
{
    ir_frag* sent = &h->list;
    uint32_t len = p.end - p.start;
    auto link_before = [&](ir_frag* at) {
        fill(node, f, p.skip, len);
        list_insert_before(at, node);
        p.linked = true;
    };
    if (sent->next == sent) {
        QVA_TRACE(4, "ir", "IR: list was empty, added only frag");
        link_before(sent);
    } else if (sent->next->off >= p.end) {
        QVA_TRACE(4, "ir", "IR: frag doesn't overlap");
        link_before(sent->next);
    } else {
        ir_frag* next = sent->next;
        while (next != sent && uint32_t(next->off) + next->len <= p.start)
            next = next->next;
        if (next == sent) {
            QVA_TRACE(4, "ir", "IR: frag fits at the end");
            link_before(sent);
        } else if (next->off >= p.end) {
            QVA_TRACE(4, "ir", "IR: frag doesn't overlap");
            link_before(next);
        } else if (s.overlap_mode != 1 && s.overlap_mode != 2) {
            QVA_TRACE(4, "ir", "IR: frag overlap, which is not allowed");
            p.counter = C_OVERLAP;
            p.rc = refuse(s);
            return;
        } else if (next->off <= p.start && p.end <= uint32_t(next->off) + next->len) {
            QVA_TRACE(4, "ir", "IR: new frag contained in existing");
            if (s.overlap_mode == 2)
                gf_memmove(next->data + (p.start - next->off), f.payload + p.skip, len);
            return;
        } else if (next->off > p.start) {
            gf_warn("%s:%d: unhandled IP-reassembly case; disable ip-reassembly overlaps\n", "ir_pkt_insert_pkt_data",
                    __LINE__);
            p.rc = GF_ERR_UNKNOWN;
            return;
        } else {
            QVA_TRACE(4, "ir", "IR: new frag replaces part of old one");
            if (s.overlap_mode == 2) {
                next->len = uint16_t(p.start - next->off);
            } else {
                uint32_t ne = uint32_t(next->off) + next->len;
                p.skip += ne - p.start;
                p.start = ne;
                len = p.end - p.start;
            }
            link_before(next->next);
        }
    }
    // Held nodes after the new one that the range reaches.
    for (ir_frag* n = node->next; n != sent && n->off < p.end;) {
        ir_frag* after = n->next;
        uint32_t ne = uint32_t(n->off) + n->len;
        if (ne <= p.end) {
            if (s.overlap_mode == 1)
                gf_memmove(node->data + (n->off - p.start), n->data, n->len);
            list_unlink(n);
            n->deferred = p.aside;
            p.aside = n;
        } else if (s.overlap_mode == 1) {
            p.end = n->off;
            if (p.end <= p.start) {
                gf_warn("%s:%d: unhandled IP-reassembly case; disable ip-reassembly overlaps\n",
                        "ir_pkt_insert_pkt_data", __LINE__);
                list_unlink(node);
                p.linked = false;
                p.rc = GF_ERR_UNKNOWN;
                return;
            }
        } else {
            uint32_t cut = p.end - n->off;
            gf_memmove(n->data, n->data + cut, n->len - cut);
            n->off = uint16_t(p.end);
            n->len = uint16_t(n->len - cut);
        }
        n = after;
    }
    node->off = uint16_t(p.start);
    node->len = uint16_t(p.end - p.start);
}

void advance_order(ir_head* h)
{
    for (ir_frag* n = h->list.next; n != &h->list; n = n->next)
        if (n->off <= h->order && h->order < uint32_t(n->off) + n->len)
            h->order = uint16_t(n->off + n->len);
}

uint32_t held_end(const ir_head* h)
{
    const ir_frag* last = h->list.prev;
    return last == &h->list ? 0 : uint32_t(last->off) + last->len;
}

} // namespace

int ir_state_init(ir_state* st)
{
    gf_memset(static_cast<void*>(st), 0, sizeof *st);
    if (gf_spinlock_init(&st->lock, 0) != 0)
        return GF_ERR_NOMEM;
    st->use.unext = st->use.uprev = &st->use;
    st->up = true;
    return 0;
}

void ir_state_exit(ir_state* st)
{
    if (!st->up)
        return;
    gf_spin_lock(&st->lock);
    while (st->use.unext != &st->use) {
        ir_head* h = st->use.unext;
        delist(st, h);
        head_put(h);
    }
    gf_spin_unlock(&st->lock);
    gf_spinlock_clear(&st->lock);
    st->up = false;
}

int ir_process(ir_state* st, const ir_settings& s, ir_counters* c, const ir_fragment& f, ir_head** out)
{
    *out = nullptr;
    if (!st || !st->up)
        return GF_ERR_NO_CONFIG;
    // Positions are 16 bits wide: a fragment reaching past them cannot belong to a datagram.
    uint32_t skip = f.offset == 0 ? f.l4_len : 0;
    if (f.offset + f.payload_len > 65535 || skip > f.payload_len) {
        c->other_error++;
        return GF_ERR_RANGE;
    }
    ir_head* h;
    int rc = acquire(st, s, f, &h);
    if (rc)
        return rc;
    placing p{};
    p.start = f.offset == 0 ? skip : f.offset;
    p.end = f.offset + f.payload_len;
    p.skip = skip;
    ir_frag* node = nullptr;
    gf_spin_lock(&h->lock);
    if (h->flags & IR_FINISHED) {
        gf_spin_unlock(&h->lock);
        head_put(h);
        c->finished++;
        return refuse(s);
    }
    gf_spin_unlock(&h->lock);
    if (p.end <= p.start) {
        head_put(h);
        c->other_error++;
        return GF_ERR_NOSPACE;
    }
    node = static_cast<ir_frag*>(gf_alloc(sizeof(ir_frag) + (p.end - p.start)));
    if (!node) {
        head_put(h);
        return GF_ERR_NOMEM;
    }
    *node = {};
    node->data = reinterpret_cast<uint8_t*>(node + 1);
    node->cap = p.end - p.start;
    node->off = uint16_t(p.start);

    gf_spin_lock(&h->lock);
    // Bytes already seen, or under inspection in a running pass, are never taken again.
    uint32_t floor = h->lockpos > h->scan ? h->lockpos : h->scan;
    if (p.end <= floor && (h->flags & IR_FIRST)) {
        QVA_TRACE(4, "ir", "IR: already scanned");
        p.counter = C_SEEN;
        p.rc = h->lockpos && p.end > h->scan ? 0 : refuse(s);
    } else {
        if ((h->flags & IR_FIRST) && p.start < floor) {
            p.skip += floor - p.start;
            p.start = floor;
        }
        insert(h, s, f, node, p);
    }
    if (p.linked) {
        if (f.offset == 0 && f.more) {
            // A repeated first fragment keeps the headers and positions of the first one: moving
            // scan again could skip held bytes never handed over.
            if (!(h->flags & IR_FIRST)) {
                remember_first(h, f);
                h->scan = uint16_t(p.start);
            }
            if (h->order < p.end)
                h->order = uint16_t(p.end);
            QVA_TRACE(4, "ir", "IR: got first fragment, order_to_ofs=%u", unsigned(h->order));
        } else if (!f.more && f.offset != 0) {
            h->flags |= IR_LAST;
        }
        if (h->flags & IR_FIRST)
            advance_order(h);
    }
    ir_head* handed = nullptr;
    if (p.rc == 0 && h->lockpos == 0 && (h->flags & IR_FIRST) && h->scan < h->order) {
        bool ready = s.streaming || ((h->flags & IR_LAST) && h->order >= held_end(h));
        if (ready) {
            h->lockpos = h->order;
            h->current = f.pkt;
            h->ref.fetch_add(1); // the pass's, dropped by ir_complete
            handed = h;
        }
    }
    gf_spin_unlock(&h->lock);

    if (!p.linked)
        frag_free(node);
    while (p.aside) {
        ir_frag* n = p.aside;
        p.aside = n->deferred;
        frag_free(n);
    }
    if (p.counter == C_SEEN)
        c->seen++;
    else if (p.counter == C_OVERLAP)
        c->overlap++;
    else if (p.rc)
        c->other_error++;
    head_put(h);
    if (p.rc) {
        if (handed)
            ir_complete(handed);
        return p.rc;
    }
    *out = handed;
    return 0;
}

void ir_complete(ir_head* h)
{
    if (!h)
        return;
    ir_frag* aside = nullptr;
    gf_spin_lock(&h->lock);
    h->scan = h->lockpos;
    h->lockpos = 0;
    h->current = nullptr;
    bool finished = (h->flags & IR_LAST) && h->scan >= held_end(h);
    if (finished)
        h->flags |= IR_FINISHED;
    for (ir_frag* n = h->list.next; n != &h->list;) {
        ir_frag* after = n->next;
        if (uint32_t(n->off) + n->len <= h->scan) {
            list_unlink(n);
            n->deferred = aside;
            aside = n;
        }
        n = after;
    }
    gf_spin_unlock(&h->lock);
    while (aside) {
        ir_frag* n = aside;
        aside = n->deferred;
        frag_free(n);
    }
    if (finished) {
        ir_state* st = h->st;
        gf_spin_lock(&st->lock);
        bool listed = h->flags & IR_LISTED;
        if (listed)
            delist(st, h);
        gf_spin_unlock(&st->lock);
        if (listed)
            head_put(h);
    }
    head_put(h);
}

uint32_t ir_view_length(const ir_head* h)
{
    return h->ip_hlen + h->l4_len + (h->lockpos - h->scan);
}

int ir_view_read_start(ir_head* h)
{
    if (!(h->flags & IR_FIRST) || h->lockpos <= h->scan)
        return GF_ERR_INVAL;
    if (h->readpos)
        return GF_ERR_BUSY;
    h->readpos = 0xFFFF; // phase: IP header
    return 0;
}

int ir_view_read(ir_head* h, const uint8_t** p, uint32_t* len)
{
    if (h->readpos == 0xFFFF) {
        uint32_t total = ir_view_length(h);
        if (h->ip_hlen == 20) {
            store_be16(h->ip_hdr + 2, uint16_t(total));
            store_be16(h->ip_hdr + 10, 0);
        } else {
            store_be16(h->ip_hdr + 4, uint16_t(total - 40));
        }
        *p = h->ip_hdr;
        *len = h->ip_hlen;
        h->readpos = 0xFFFE;
        return 0;
    }
    if (h->readpos == 0xFFFE) {
        *p = h->l4_hdr;
        *len = h->l4_len;
        h->readpos = h->scan ? h->scan : 0xFFFD;
        return 0;
    }
    uint32_t pos = h->readpos == 0xFFFD ? 0 : h->readpos;
    int rc = GF_ERR_ITER_DONE;
    gf_spin_lock(&h->lock);
    if (pos < h->lockpos)
        for (ir_frag* n = h->list.next; n != &h->list; n = n->next)
            if (n->off <= pos && pos < uint32_t(n->off) + n->len) {
                uint32_t end = uint32_t(n->off) + n->len;
                if (end > h->lockpos)
                    end = h->lockpos;
                *p = n->data + (pos - n->off);
                *len = end - pos;
                h->readpos = uint16_t(end);
                rc = 0;
                break;
            }
    gf_spin_unlock(&h->lock);
    return rc;
}

void ir_view_read_end(ir_head* h)
{
    h->readpos = 0;
}

uint32_t ir_cleanup(ir_state* st, const ir_settings& s, ir_counters* c, const gf_time& now,
                    void (*icmp)(const ir_head* h, void* arg), void* arg)
{
    if (!st || !st->up)
        return 0;
    uint64_t cut = uint64_t(now.sec) * 1000000 + now.usec;
    uint64_t to = uint64_t(s.timeout_ms) * 1000;
    cut = cut > to ? cut - to : 0;
    ir_head* taken = nullptr;
    uint32_t n = 0;
    gf_spin_lock(&st->lock);
    while (st->use.unext != &st->use) {
        ir_head* h = st->use.unext;
        if (uint64_t(h->last_use.sec) * 1000000 + h->last_use.usec > cut)
            break;
        delist(st, h);
        h->hnext = taken;
        taken = h;
        n++;
    }
    gf_spin_unlock(&st->lock);
    while (taken) {
        ir_head* h = taken;
        taken = h->hnext;
        if (s.send_time_exceeded && (h->flags & IR_FIRST) && icmp)
            icmp(h, arg);
        head_put(h); // a head under inspection lives on until its pass completes
    }
    c->timed_out += n;
    return n;
}

uint32_t ir_time_exceeded_v4(const ir_head* h, uint8_t* buf, uint32_t cap)
{
    const uint32_t len = 14 + 20 + 8 + 20 + 8;
    if (h->key.family != 4 || !(h->flags & IR_FIRST) || cap < len)
        return 0;
    gf_memmove(buf, h->link + 6, 6);
    gf_memmove(buf + 6, h->link, 6);
    store_be16(buf + 12, 0x0800);
    uint8_t* ip = buf + 14;
    gf_memmove(ip, h->ip_hdr, 20);
    ip[0] = 0x45;
    ip[1] = 0;
    store_be16(ip + 2, 20 + 8 + 28);
    store_be16(ip + 6, 0);
    ip[8] = 64;
    ip[9] = 1;
    gf_memmove(ip + 12, h->ip_hdr + 16, 4);
    gf_memmove(ip + 16, h->ip_hdr + 12, 4);
    uint8_t* icmp = ip + 20;
    gf_memset(icmp, 0, 8);
    icmp[0] = 11;
    icmp[1] = 1;
    gf_memmove(icmp + 8, h->ip_hdr_raw, 20);
    gf_memmove(icmp + 28, h->l4_hdr, 8);
    core_ipv4_complete(ip, 20 + 36);
    return len;
}

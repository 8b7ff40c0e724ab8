#include "driver/core/core_ipreasm.h"

#include "common/byteorder.h"

using qv::load_be16;
using qv::store_be16;
#include "driver/core/core_dom.h"
#include "driver/core/core_hash.h"
#include "driver/core/core_inject.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_stats.h"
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
    k.proto = f.family == 4 ? f.proto : 0;
    k.outgoing = f.outgoing;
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

int64_t ms_between(const gf_time& from, const gf_time& to)
{
    return (int64_t(to.sec) - int64_t(from.sec)) * 1000 + (int64_t(to.usec) - int64_t(from.usec)) / 1000;
}

// Changes of the stack's times as the back-end saw them, by family: a datagram born between the
// telling before a change and the one that saw it may have the old time or the new one. The last
// few are kept; the datagrams born around older ones are long gone by any time kept here.
struct life_change {
    std::atomic<uint64_t> from_us, to_us;
    std::atomic<uint32_t> lo_ms, hi_ms;
};
enum { LIFE_CHANGES = 8 };
struct life_changes {
    life_change ring[LIFE_CHANGES];
    std::atomic<uint32_t> count;
    std::atomic<uint32_t> least_ms, most_ms; // of every time told
};
life_changes g_life_changes[2];
std::atomic<uint64_t> g_times_told_us{0};

// The bounds of the stack's time for the datagram of head h (lo 0: no bound).
void life_bounds(const ir_head* h, uint32_t* lo, uint32_t* hi)
{
    *lo = *hi = h->life_ms;
    if (!h->life_ms)
        return;
    const life_changes& lc = g_life_changes[h->key.family == 4 ? 0 : 1];
    uint32_t n = lc.count.load(std::memory_order_acquire);
    uint64_t born = uint64_t(h->born.sec) * 1000000 + h->born.usec;
    const uint64_t margin = uint64_t(IR_STACK_MARGIN_MS) * 1000;
    auto widen = [&](uint32_t l, uint32_t u) {
        if (l && l < *lo)
            *lo = l;
        if (u > *hi)
            *hi = u;
    };
    uint32_t first = n > LIFE_CHANGES ? n - LIFE_CHANGES : 0;
    // Changes older than the ring's are forgotten: a datagram born before its oldest may have had
    // any time ever told.
    if (first && born < lc.ring[first % LIFE_CHANGES].from_us.load(std::memory_order_relaxed) + margin)
        widen(lc.least_ms.load(std::memory_order_relaxed), lc.most_ms.load(std::memory_order_relaxed));
    for (uint32_t i = first; i < n; i++) {
        const life_change& c = lc.ring[i % LIFE_CHANGES];
        uint64_t from = c.from_us.load(std::memory_order_relaxed), to = c.to_us.load(std::memory_order_relaxed);
        if (born + margin >= from && born <= to + margin)
            widen(c.lo_ms.load(std::memory_order_relaxed), c.hi_ms.load(std::memory_order_relaxed));
    }
}

// Where a piece arriving at `at` falls in the life the stack gives the datagram of head h: the
// stack gives it up no sooner than its time and no later than ir_stack_latest_ms of it. The time is
// the one the datagram was born with: the stack's timer is set when the datagram begins, and a
// change of the setting later holds for datagrams begun after it.
enum { LIFE_SAME, LIFE_UNSURE, LIFE_OVER };
int stack_life(const ir_head* h, const gf_time& at)
{
    uint32_t lo, hi;
    life_bounds(h, &lo, &hi);
    if (!lo)
        return LIFE_SAME;
    int64_t age = ms_between(h->born, at);
    if (age + IR_STACK_MARGIN_MS < int64_t(lo))
        return LIFE_SAME;
    return age < int64_t(ir_stack_latest_ms(hi)) + IR_STACK_MARGIN_MS ? LIFE_UNSURE : LIFE_OVER;
}

// The stack counts the IPv4 fragments it takes from each source, and a datagram whose next piece
// comes after more than its setting (net.ipv4.ipfrag_max_dist) of other fragments from that source is
// started again from that piece, its held pieces thrown away. Counted here per slot of a source's
// hash for every piece that goes on: sources that share a slot count each other's pieces too, and so
// do pieces the stack throws away before it counts them, so the count here is never below the
// stack's and such a piece is refused a little early (the margin covers pieces judged side by side
// in another order than they reach the stack).
enum { IR_PEER_SLOTS = 4096, IR_DIST_MARGIN = 4 };
std::atomic<uint32_t> g_peer_frags[IR_PEER_SLOTS];
std::atomic<uint32_t> g_max_dist{64};

std::atomic<uint32_t>* peer_count(const ir_key& k)
{
    if (k.family != 4 || k.outgoing)
        return nullptr;
    return &g_peer_frags[hash_jenkins(k.src, 4, 0x9E3779B9u) % IR_PEER_SLOTS];
}

// Whether the stack may still hold the datagram of head h at `at` (without a known time, the
// settings' hold alone decides).
bool stack_may_hold(const ir_head* h, const gf_time& at)
{
    uint32_t lo, hi;
    life_bounds(h, &lo, &hi);
    return lo && ms_between(h->born, at) < int64_t(ir_stack_latest_ms(hi)) + IR_STACK_MARGIN_MS;
}

// Finds or creates the head of a fragment with a reference for the caller. A head whose datagram
// the stack has given up by now (its time from the first piece is over) is let go, and the piece
// opens a new one, as it does in the stack; near that moment the piece is refused (GF_ERR_BUSY).
int acquire(ir_state* st, const ir_settings& s, const ir_fragment& f, ir_head** out, uint32_t* tick)
{
    ir_key k = make_key(f);
    ir_head* old = nullptr;
    bool created = false;
    *tick = 0;
    gf_spin_lock(&st->lock);
    ir_head* h = lookup(st, k);
    if (h) {
        int life = stack_life(h, f.arrival);
        if (life == LIFE_UNSURE) {
            gf_spin_unlock(&st->lock);
            return GF_ERR_BUSY;
        }
        if (life == LIFE_SAME && h->device != f.device) {
            gf_spin_unlock(&st->lock);
            return GF_ERR_PROTO;
        }
        uint32_t dist = g_max_dist.load(std::memory_order_relaxed);
        std::atomic<uint32_t>* peer = peer_count(k);
        if (life == LIFE_SAME && peer && dist &&
            peer->load(std::memory_order_relaxed) + 1 - h->rid.load(std::memory_order_relaxed) + IR_DIST_MARGIN > dist) {
            gf_spin_unlock(&st->lock);
            return GF_ERR_PROTO;
        }
        if (life == LIFE_OVER) {
            delist(st, h);
            old = h;
            h = nullptr;
        }
    }
    if (!h) {
        if (st->count >= s.max_heads) {
            gf_spin_unlock(&st->lock);
            if (old)
                head_put(old);
            return GF_ERR_NOMEM;
        }
        h = static_cast<ir_head*>(gf_zalloc(sizeof(ir_head)));
        if (!h || gf_spinlock_init(&h->lock, 0) != 0) {
            gf_spin_unlock(&st->lock);
            gf_free(h);
            if (old)
                head_put(old);
            return GF_ERR_NOMEM;
        }
        h->pkt.ops = ir_pkt_ops;
        h->key = k;
        h->st = st;
        h->list.next = h->list.prev = &h->list;
        h->device = f.device;
        h->flags = (f.outgoing ? uint32_t(IR_OUTGOING) : 0u) | IR_LISTED;
        h->decision_id = f.decision_id;
        h->log_flags = f.log_flags;
        created = true;
        h->born = f.arrival;
        h->life_ms = f.family == 4 ? s.stack_v4_ms : s.stack_v6_ms;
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
    // The piece's place in its source's count; the head takes it once the piece goes on.
    if (std::atomic<uint32_t>* peer = peer_count(k)) {
        *tick = peer->fetch_add(1, std::memory_order_relaxed) + 1;
        if (created)
            h->rid.store(*tick, std::memory_order_relaxed);
    }
    h->ref.fetch_add(1);
    gf_spin_unlock(&st->lock);
    if (old)
        head_put(old); // the list's reference; a pass under way keeps its own
    *out = h;
    return 0;
}

void remember_first(ir_head* h, const ir_fragment& f, const uint8_t* l4_hdr)
{
    h->flags |= IR_FIRST;
    if (f.link)
        gf_memmove(h->link, f.link, 12);
    h->ethertype = f.ethertype;
    store_be16(h->link + 12, f.ethertype);
    uint32_t l4 = f.l4_len > 20 ? 20 : f.l4_len;
    h->l4_len = uint8_t(l4);
    h->flags = l4 < f.l4_len ? h->flags | IR_L4_CUT : h->flags & ~IR_L4_CUT;
    gf_memmove(h->l4_hdr, l4_hdr, l4);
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

// A piece left out of the picture never goes on either: the stack would take it into its datagram
// (or give the datagram up on it) where the picture here did not. Mode -1 says so with its error.
int refuse(const ir_settings& s)
{
    return s.overlap_mode == -1 ? GF_ERR_FRAG_OVERLAP : GF_ERR_PROTO;
}

// Modes other than 1 and 2 refuse overlaps, as the stack does.
bool refusing(const ir_settings& s)
{
    return s.overlap_mode != 1 && s.overlap_mode != 2;
}

// Copies len bytes of the fragment from `skip` bytes after its IP header.
int fill(uint8_t* dst, const ir_fragment& f, uint32_t skip, uint32_t len)
{
    if (len == 0)
        return GF_ERR_NOSPACE;
    if (f.payload) {
        gf_memmove(dst, f.payload + skip, len);
        return 0;
    }
    int rc = f.copy ? f.copy(f, skip, dst, len) : GF_ERR_INVAL;
    if (rc)
        QVA_TRACE(4, "ir", "IR: failed to copy (skip=%u, len=%u)", skip, len);
    return rc;
}

// Places [start, end) of the fragment among the held nodes of h (head lock held).
void insert(ir_head* h, const ir_settings& s, const ir_fragment& f, ir_frag* node, placing& p)
{
    ir_frag* sent = &h->list;
    uint32_t len = p.end - p.start;
    // A fragment whose bytes cannot be copied is refused before anything held changes.
    auto link_before = [&](ir_frag* at) {
        p.rc = fill(node->data, f, p.skip, len);
        if (p.rc)
            return false;
        list_insert_before(at, node);
        p.linked = true;
        return true;
    };
    if (sent->next == sent) {
        QVA_TRACE(4, "ir", "IR: list was empty, added only frag");
        if (!link_before(sent))
            return;
    } else if (sent->next->off >= p.end) {
        QVA_TRACE(4, "ir", "IR: frag doesn't overlap");
        if (!link_before(sent->next))
            return;
    } else {
        ir_frag* next = sent->next;
        while (next != sent && uint32_t(next->off) + next->len <= p.start)
            next = next->next;
        if (next == sent) {
            QVA_TRACE(4, "ir", "IR: frag fits at the end");
            if (!link_before(sent))
                return;
        } else if (next->off >= p.end) {
            QVA_TRACE(4, "ir", "IR: frag doesn't overlap");
            if (!link_before(next))
                return;
        } else if (s.overlap_mode != 1 && s.overlap_mode != 2) {
            QVA_TRACE(4, "ir", "IR: frag overlap, which is not allowed");
            p.counter = C_OVERLAP;
            p.rc = refuse(s);
            return;
        } else if (next->off <= p.start && p.end <= uint32_t(next->off) + next->len) {
            QVA_TRACE(4, "ir", "IR: new frag contained in existing");
            if (s.overlap_mode == 2)
                p.rc = fill(next->data + (p.start - next->off), f, p.skip, len);
            return;
        } else if (next->off > p.start) {
            gf_warn("%s:%d: unhandled IP-reassembly case; disable ip-reassembly overlaps\n", "ir_pkt_insert_pkt_data",
                    __LINE__);
            p.rc = GF_ERR_UNKNOWN;
            return;
        } else {
            QVA_TRACE(4, "ir", "IR: new frag replaces part of old one");
            uint32_t ne = uint32_t(next->off) + next->len;
            if (s.overlap_mode == 1) {
                p.skip += ne - p.start;
                p.start = ne;
                len = p.end - p.start;
            }
            if (!link_before(next->next))
                return;
            if (s.overlap_mode == 2)
                next->len = uint16_t(p.start - next->off);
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

// Head lock held: hands the head over when the data that follows on from scan is ready for the
// packet path; null otherwise.
ir_head* hand_over(ir_head* h, const ir_settings& s, const ir_fragment& f)
{
    if (h->lockpos != 0 || !(h->flags & IR_FIRST) || h->scan >= h->order)
        return nullptr;
    if (!s.streaming && !((h->flags & IR_LAST) && h->order >= held_end(h)))
        return nullptr;
    h->lockpos = h->order;
    h->current = f.pkt;
    h->ref.fetch_add(1); // the pass's, dropped by ir_complete
    return h;
}

// Head lock held: whether the stack would give up its datagram on this piece, or refuse it, where
// the picture here would take it. The stack drops the whole datagram on a piece that overlaps one it
// holds (an exact copy it drops alone), a last piece that ends before a piece held or elsewhere than
// an earlier last one, and a piece past the end a last one gave. Such a piece must not reach it:
// the stack would start the datagram again from the pieces after it while the picture here went on.
bool stack_refuses(const ir_head* h, const ir_fragment& f, uint32_t skip)
{
    uint32_t end = f.offset + f.payload_len;
    if (f.offset == 0 && (h->flags & IR_FIRST))
        return true; // a first piece again: an overlap or a copy
    if (f.offset == 0 && h->list.next != &h->list && h->list.next->off < skip)
        return true; // a piece held reaches into the transport header
    if (!f.more)
        return end < h->max_end || ((h->flags & IR_LAST) && end != h->last_end);
    return (h->flags & IR_LAST) && end > h->last_end;
}

// The stack's account of a piece it takes.
void stack_takes(ir_head* h, const ir_fragment& f)
{
    uint32_t end = f.offset + f.payload_len;
    if (end > h->max_end)
        h->max_end = end;
    if (!f.more && f.offset != 0)
        h->last_end = end;
}

// A first fragment that holds the transport header and nothing after it: its headers are kept
// (they are what the datagram is judged by) and the data of later fragments follows on from them.
// The caller's reference on h is dropped here.
int header_only_first(ir_head* h, const ir_settings& s, ir_counters* c, const ir_fragment& f, uint32_t skip,
                      uint32_t tick, ir_head** out)
{
    uint8_t l4_hdr[60];
    int rc = skip <= sizeof l4_hdr ? fill(l4_hdr, f, 0, skip) : GF_ERR_RANGE;
    ir_head* handed = nullptr;
    bool overlap = false;
    if (rc == 0) {
        gf_spin_lock(&h->lock);
        if (h->denied.load(std::memory_order_acquire)) {
            rc = GF_ERR_PROTO; // given up by the sweep meanwhile
        } else if ((h->flags & IR_FIRST) && !refusing(s)) {
            // A copy of a first fragment already held adds nothing.
        } else if (stack_refuses(h, f, skip)) {
            overlap = true; // a first piece again, or held data reaching into the transport header
        } else {
            stack_takes(h, f);
            remember_first(h, f, l4_hdr);
            h->scan = h->order = uint16_t(skip);
            advance_order(h);
            QVA_TRACE(4, "ir", "IR: got header-only first fragment, order_to_ofs=%u", unsigned(h->order));
            handed = hand_over(h, s, f);
        }
        gf_spin_unlock(&h->lock);
    }
    if (rc == 0 && !overlap && tick)
        h->rid.store(tick, std::memory_order_relaxed);
    head_put(h);
    if (overlap) {
        c->overlap++;
        return refuse(s);
    }
    if (rc) {
        c->other_error++;
        return rc;
    }
    *out = handed;
    return 0;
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
    // For IPv4 the rebuilt header counts too: the view's total length must fit its 16 bits.
    uint32_t skip = f.offset == 0 ? f.l4_len : 0;
    uint32_t room = f.family == 4 ? 65535 - 20 : 65535;
    if (f.offset + f.payload_len > room || skip > f.payload_len) {
        c->other_error++;
        return GF_ERR_RANGE;
    }
    // A piece with more to come and a length that is not a multiple of 8: the stack refuses it
    // (IPv6) or keeps only what rounds down and gives up the datagram when nothing does (IPv4).
    // Refused here before it reaches the datagram, so that the stack never sees it either.
    if (f.more && f.payload_len % 8) {
        c->other_error++;
        return GF_ERR_PROTO;
    }
    ir_head* h;
    uint32_t tick;
    int rc = acquire(st, s, f, &h, &tick);
    if (rc) {
        c->other_error++;
        return rc;
    }
    placing p{};
    p.start = f.offset == 0 ? skip : f.offset;
    p.end = f.offset + f.payload_len;
    p.skip = skip;
    ir_frag* node = nullptr;
    if (h->denied.load(std::memory_order_acquire)) {
        // The stack may still hold the datagram's other fragments: this one must not complete it.
        QVA_TRACE(3, "ir", "IR: fragment of a denied datagram, dropped");
        gf_spin_lock(&h->lock);
        bool finished = h->flags & IR_FINISHED;
        gf_spin_unlock(&h->lock);
        head_put(h);
        if (finished)
            c->finished++;
        else
            c->other_error++;
        return GF_ERR_PROTO;
    }
    gf_spin_lock(&h->lock);
    if (h->flags & IR_FINISHED) {
        gf_spin_unlock(&h->lock);
        head_put(h);
        c->finished++;
        return refuse(s);
    }
    gf_spin_unlock(&h->lock);
    if (p.end <= p.start && f.offset == 0 && f.more && skip)
        return header_only_first(h, s, c, f, skip, tick, out);
    if (p.end <= p.start) {
        head_put(h);
        c->other_error++;
        return GF_ERR_NOSPACE;
    }
    // The whole fragment is copied in before any head lock is taken: its bytes may come through
    // the view of a head (a tunnel inside a reassembled datagram), whose reads take that head's lock.
    // Placing then moves the range taken to the front of the buffer.
    node = static_cast<ir_frag*>(gf_alloc(sizeof(ir_frag) + f.payload_len));
    if (!node) {
        head_put(h);
        return GF_ERR_NOMEM;
    }
    *node = {};
    node->data = reinterpret_cast<uint8_t*>(node + 1);
    node->cap = f.payload_len;
    node->off = uint16_t(p.start);
    rc = fill(node->data, f, 0, f.payload_len);
    if (rc) {
        frag_free(node);
        head_put(h);
        c->other_error++;
        return rc;
    }
    uint8_t l4_hdr[20];
    gf_memmove(l4_hdr, node->data, skip < 20 ? skip : 20);
    ir_fragment held = f;
    held.payload = node->data;

    gf_spin_lock(&h->lock);
    // Bytes already seen, or under inspection in a running pass, are never taken again.
    uint32_t floor = h->lockpos > h->scan ? h->lockpos : h->scan;
    if (h->denied.load(std::memory_order_acquire)) {
        // Given up by the sweep since the check above (it empties the head under this lock).
        p.rc = GF_ERR_PROTO;
    } else if (p.end <= floor && (h->flags & IR_FIRST)) {
        QVA_TRACE(4, "ir", "IR: already scanned");
        p.counter = C_SEEN;
        p.rc = h->lockpos && p.end > h->scan ? 0 : refuse(s);
    } else if (refusing(s) && (stack_refuses(h, f, skip) || ((h->flags & IR_FIRST) && f.offset < floor))) {
        // The stack would give the datagram up on it (the bytes below floor were taken before).
        QVA_TRACE(4, "ir", "IR: the stack would give the datagram up on this piece");
        p.counter = C_OVERLAP;
        p.rc = refuse(s);
    } else {
        if ((h->flags & IR_FIRST) && p.start < floor) {
            p.skip += floor - p.start;
            p.start = floor;
        }
        insert(h, s, held, node, p);
    }
    if (p.linked) {
        stack_takes(h, f);
        if (f.offset == 0 && f.more) {
            // A repeated first fragment keeps the headers and positions of the first one: moving
            // scan again could skip held bytes never handed over.
            if (!(h->flags & IR_FIRST)) {
                remember_first(h, f, l4_hdr);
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
    ir_head* handed = p.rc == 0 ? hand_over(h, s, f) : nullptr;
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
    if (!p.rc && tick)
        h->rid.store(tick, std::memory_order_relaxed);
    head_put(h);
    if (p.rc) {
        if (handed)
            ir_complete(handed);
        return p.rc;
    }
    *out = handed;
    return 0;
}

void ir_complete(ir_head* h, bool denied)
{
    if (!h)
        return;
    if (denied)
        h->denied.store(true, std::memory_order_release);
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
    // A denied head stays listed until the sweep's hold time ends.
    if (finished && !h->denied.load(std::memory_order_relaxed)) {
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
    if (h->rphase)
        return GF_ERR_BUSY;
    h->rphase = 1;
    h->readpos = h->scan;
    return 0;
}

int ir_view_read(ir_head* h, const uint8_t** p, uint32_t* len)
{
    if (h->rphase == 1) {
        uint32_t total = ir_view_length(h);
        if (h->ip_hlen == 20) {
            store_be16(h->ip_hdr + 2, uint16_t(total));
            store_be16(h->ip_hdr + 10, 0);
            store_be16(h->ip_hdr + 10, core_inet_csum(h->ip_hdr, 20, 0));
        } else {
            store_be16(h->ip_hdr + 4, uint16_t(total - 40));
        }
        *p = h->ip_hdr;
        *len = h->ip_hlen;
        h->rphase = 2;
        return 0;
    }
    if (h->rphase == 2 && h->l4_len) {
        *p = h->l4_hdr;
        *len = h->l4_len;
        h->rphase = 3;
        return 0;
    }
    if (h->rphase < 2)
        return GF_ERR_ITER_DONE;
    h->rphase = 3;
    uint32_t pos = h->readpos;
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
    h->rphase = 0;
}

uint32_t ir_cleanup(ir_state* st, const ir_settings& s, ir_counters* c, const gf_time& now,
                    void (*icmp)(ir_head* h, void* arg), void* arg)
{
    if (!st || !st->up)
        return 0;
    uint64_t at = uint64_t(now.sec) * 1000000 + now.usec;
    uint64_t to = uint64_t(s.timeout_ms) * 1000;
    uint64_t hold = uint64_t(s.hold_ms > s.timeout_ms ? s.hold_ms : s.timeout_ms) * 1000;
    uint64_t cut = at > to ? at - to : 0, cut_held = at > hold ? at - hold : 0;
    ir_head* taken = nullptr;
    ir_head* given_up = nullptr; // timed out within the hold: kept as denied
    uint32_t n = 0, timed = 0;
    gf_spin_lock(&st->lock);
    // Oldest first: the first head within the time-out ends the sweep; heads within the hold are
    // stepped over, those not yet denied turned to denied.
    for (ir_head* h = st->use.unext; h != &st->use;) {
        ir_head* after = h->unext;
        uint64_t used = uint64_t(h->last_use.sec) * 1000000 + h->last_use.usec;
        if (used > cut)
            break;
        if (used > cut_held || stack_may_hold(h, now)) {
            if (!h->denied.exchange(true, std::memory_order_acq_rel)) {
                h->ref.fetch_add(1);
                h->snext = given_up;
                given_up = h;
                timed++;
            }
            h = after;
            continue;
        }
        bool was_denied = h->denied.exchange(true, std::memory_order_acq_rel);
        delist(st, h);
        h->hnext = taken;
        taken = h;
        n++;
        if (!was_denied) {
            h->ref.fetch_add(1);
            h->snext = given_up;
            given_up = h;
            timed++;
        }
        h = after;
    }
    gf_spin_unlock(&st->lock);
    while (given_up) {
        ir_head* h = given_up;
        given_up = h->snext;
        if (s.send_time_exceeded && (h->flags & IR_FIRST) && icmp)
            icmp(h, arg);
        // Its data is no longer needed; a pass under way keeps the nodes it reads until it ends.
        ir_frag* aside = nullptr;
        gf_spin_lock(&h->lock);
        if (!h->lockpos)
            while (h->list.next != &h->list) {
                ir_frag* f = h->list.next;
                list_unlink(f);
                f->deferred = aside;
                aside = f;
            }
        gf_spin_unlock(&h->lock);
        while (aside) {
            ir_frag* f = aside;
            aside = f->deferred;
            frag_free(f);
        }
        head_put(h);
    }
    while (taken) {
        ir_head* h = taken;
        taken = h->hnext;
        head_put(h); // a head under inspection lives on until its pass completes
    }
    c->timed_out += timed;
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

uint32_t ir_time_exceeded_v6(ir_head* h, uint8_t* buf, uint32_t cap)
{
    if (h->key.family != 6 || !(h->flags & IR_FIRST) || cap < IR_TE6_MAX)
        return 0;
    gf_memmove(buf, h->link + 6, 6);
    gf_memmove(buf + 6, h->link, 6);
    store_be16(buf + 12, 0x86DD);
    uint8_t* ip = buf + 14;
    uint8_t* icmp = ip + 40;
    uint8_t* quote = icmp + 8;
    gf_spin_lock(&h->lock);
    uint32_t want = 40u + h->order;
    if (want > IR_TE6_QUOTE)
        want = IR_TE6_QUOTE;
    // The stored header, the transport header, then the held data that follows on without a gap.
    gf_memmove(quote, h->ip_hdr, 40);
    uint32_t n = 40;
    uint32_t l4 = h->l4_len < want - n ? h->l4_len : want - n;
    gf_memmove(quote + n, h->l4_hdr, l4);
    n += l4;
    uint32_t pos = h->l4_len;
    for (ir_frag* f = h->list.next; f != &h->list && n < want; f = f->next) {
        if (f->off > pos)
            break;
        uint32_t end = uint32_t(f->off) + f->len;
        if (end <= pos)
            continue;
        uint32_t take = end - pos < want - n ? end - pos : want - n;
        gf_memmove(quote + n, f->data + (pos - f->off), take);
        n += take;
        pos += take;
    }
    gf_spin_unlock(&h->lock);
    gf_memset(ip, 0, 8);
    ip[0] = 0x60;
    store_be16(ip + 4, uint16_t(8 + n));
    ip[6] = 58;
    ip[7] = 64;
    gf_memmove(ip + 8, h->ip_hdr + 24, 16);
    gf_memmove(ip + 24, h->ip_hdr + 8, 16);
    gf_memset(icmp, 0, 8);
    icmp[0] = 3;
    icmp[1] = 1;
    gf_set_icmp6_full_xsum(ip, icmp, 8, quote, n);
    return 14 + 40 + 8 + n;
}

// ---------------------------------------------------------------------------------------------------
// The packet path's side: the view of a head, the stage, and the sweep with its messages.

namespace {

ir_head* as_head(gf_pkt* p)
{
    return reinterpret_cast<ir_head*>(p);
}

int irv_frame_header(gf_pkt* p, const uint8_t** frame, uint32_t* link_len, uint16_t* type)
{
    ir_head* h = as_head(p);
    *frame = h->link;
    *link_len = 14;
    *type = h->ethertype;
    return 0;
}

uint32_t irv_length(gf_pkt* p)
{
    return ir_view_length(as_head(p));
}

int irv_read_start(gf_pkt* p)
{
    return ir_view_read_start(as_head(p));
}

int irv_read(gf_pkt* p, const uint8_t** data, uint32_t* len)
{
    return ir_view_read(as_head(p), data, len);
}

void irv_read_end(gf_pkt* p)
{
    ir_view_read_end(as_head(p));
}

// The view is rebuilt from copies. One that shows the whole datagram with its transport header as
// it came carries the datagram's own bytes, so its checksum is computed over the view (0xFFFF: none
// known); a part of a streamed datagram, or one whose TCP options were left out, cannot show it
// right, and no checksum of it counts as verified (0).
uint16_t irv_valid_checksum(gf_pkt* p, int)
{
    ir_head* h = as_head(p);
    gf_spin_lock(&h->lock);
    bool whole = (h->flags & IR_FIRST) && (h->flags & IR_LAST) && !(h->flags & IR_L4_CUT) &&
                 h->scan == h->l4_len && h->lockpos >= held_end(h);
    gf_spin_unlock(&h->lock);
    return whole ? 0xFFFF : 0;
}

void irv_event_notify(gf_pkt*) {}

// The view carries the stage results of the packet that created its head.
void irv_late_init(gf_pkt* p, core_pkt* cp)
{
    ir_head* h = as_head(p);
    cp->decision_id = h->decision_id;
    cp->ifcfg = nullptr;
    cp->ifcfg_looked = 0;
    cp->log_flags = h->log_flags;
}

std::atomic<uint32_t> g_stack_hold_ms{ir_stack_latest_ms(60000) + 1000};
std::atomic<uint32_t> g_stack_v4_ms{60000}, g_stack_v6_ms{60000};
std::atomic<ir_room_fn> g_room{nullptr};

ir_settings ir_settings_of(const qvx_config_header* c)
{
    ir_settings s{};
    s.max_heads = core_setting(c, QVA_SET_MAX_IPFRAG);
    s.timeout_ms = core_setting(c, QVA_SET_FRAG_TIMEOUT);
    s.hold_ms = ir_stack_hold_ms();
    s.stack_v4_ms = g_stack_v4_ms.load(std::memory_order_relaxed);
    s.stack_v6_ms = g_stack_v6_ms.load(std::memory_order_relaxed);
    if (s.hold_ms < s.timeout_ms)
        s.hold_ms = s.timeout_ms;
    s.overlap_mode = int32_t(core_setting(c, QVA_SET_FRAG_OVERLAP));
    s.streaming = core_setting(c, QVA_SET_FRAG_STREAMING) != 0;
    s.send_time_exceeded = core_setting(c, QVA_SET_FRAG_TIME_EXCEEDED) != 0;
    return s;
}

void add_counters(const ir_counters& c)
{
    const struct {
        unsigned stat;
        uint64_t n;
    } rows[] = {
        {CORE_STAT_IR_SEEN, c.seen.load()},
        {CORE_STAT_IR_OVERLAP, c.overlap.load()},
        {CORE_STAT_IR_FINISHED, c.finished.load()},
        {CORE_STAT_IR_REFUSED, c.other_error.load()},
        {CORE_STAT_IR_TIMED_OUT, c.timed_out.load()},
    };
    for (const auto& r : rows)
        if (r.n)
            core_stats_add(r.stat, r.n);
}

// The fragment's bytes from `skip` bytes after its IP header, read through the packet.
int copy_from_pkt(const ir_fragment& f, uint32_t skip, uint8_t* dst, uint32_t len)
{
    core_pkt* cp = static_cast<core_pkt*>(const_cast<void*>(f.pkt));
    uint32_t got = 0;
    int rc = core_pkt_copy(cp, CORE_ITER_TRANSPORT, skip, dst, len, &got);
    if (rc && got) {
        QVA_TRACE(4, "ir", "short copy, left=%d\n", int(len - got));
        rc = GF_ERR_ITER_DONE;
    }
    return rc;
}

// Bytes [off, off + len) of the packet, counted from its network header; false when it is shorter.
bool net_bytes(core_pkt* cp, uint32_t off, uint8_t* dst, uint32_t len)
{
    uint32_t got = 0;
    return core_pkt_copy(cp, CORE_ITER_FRAME, off, dst, len, &got) == 0 && got == len;
}

// Whether the stack takes a piece with these headers into a datagram for certain. It reads each
// piece's own IPv4 options and the IPv6 headers ahead of its Fragment header before reassembly, and
// throws the piece away for many of them (options it refuses or that name a route, destination
// options that are not plain padding or that ask for a discard, routing headers it will not pass
// over, a hop-by-hop header anywhere but first, security headers without a state). A piece thrown
// away there must not enter the picture here, so only the plain shapes are taken: IPv4 options of
// no-operation and end-of-list alone; IPv6 hop-by-hop options first (the stack checked them before
// the filter saw the piece), destination options of padding alone as the stack accepts it (at most
// 7 bytes in a row, PadN of zeros), and routing headers with no segments left of a type it passes
// over, to a unicast destination.
bool plain_headers(core_pkt* cp)
{
    const auto& ps = cp->__parsed;
    const uint8_t* ip = cp->__cache.net.bytes;
    if (ps.net_hdr_type == 0x0800) {
        uint32_t n = ps.net_hdr_len;
        uint8_t o[40];
        if (n <= 20)
            return true;
        if (n > 60 || !net_bytes(cp, 20, o, n - 20))
            return false;
        for (uint32_t i = 0; i < n - 20 && o[i] != 0; i++)
            if (o[i] != 1)
                return false;
        return true;
    }
    if (ps.frag_hdr_end < 48)
        return false;
    uint32_t end = ps.frag_hdr_end - 8u;
    uint32_t off = 40;
    uint8_t next = ip[6];
    while (off < end) {
        uint8_t h[8];
        if (!net_bytes(cp, off, h, 8))
            return false;
        switch (next) {
        case 0:
            if (off != 40)
                return false;
            break;
        case 60: {
            if (h[1] != 0)
                return false; // more than 6 bytes of options cannot all be padding the stack takes
            uint32_t pad = 0;
            for (uint32_t i = 2; i < 8;) {
                if (h[i] == 0) {
                    pad++;
                    i++;
                    continue;
                }
                if (h[i] != 1 || i + 1 >= 8 || i + 2u + h[i + 1] > 8)
                    return false;
                for (uint32_t j = i + 2; j < i + 2u + h[i + 1]; j++)
                    if (h[j] != 0)
                        return false;
                pad += 2u + h[i + 1];
                i += 2u + h[i + 1];
            }
            if (pad > 7)
                return false;
            break;
        }
        case 43:
            if (h[3] != 0 || h[2] == 2 || h[2] == 3 || h[2] == 4 || ip[24] == 0xFF)
                return false;
            break;
        default:
            return false;
        }
        off += (h[1] + 1u) * 8;
        next = h[0];
    }
    return off == end && next == 44;
}

void send_time_exceeded(ir_head* h, void* arg)
{
    core_dom* dom = static_cast<core_dom*>(arg);
    if (h->device < 0)
        return;
    auto* buf = static_cast<uint8_t*>(gf_alloc(IR_TE6_MAX));
    if (!buf) {
        QVA_TRACE(2, "ir", "IR: could not allocate %u bytes for ICMPv6/TIME_EXCEEDED message", unsigned(IR_TE6_MAX));
        return;
    }
    uint32_t n = h->key.family == 4 ? ir_time_exceeded_v4(h, buf, IR_TE6_MAX) : ir_time_exceeded_v6(h, buf, IR_TE6_MAX);
    if (n > 14) {
        // Toward the datagram's sender: out through the interface when the fragments came in.
        uint32_t dir = (h->flags & IR_OUTGOING) ? 0 : 1;
        uint32_t ip = h->key.family == 4 ? 20 : 40;
        uint8_t* net = buf + 14;
        int rc = (h->key.family == 4 ? core_inject_icmp_pkt : core_inject_icmp6_pkt)(
            dom, uint32_t(h->device), dir, buf, 14, net, ip, net + ip, 8, net + ip + 8, n - 14 - ip - 8);
        QVA_TRACE(3, "ir", "IR: time exceeded sent, rc=%d", rc);
    }
    gf_free(buf);
}

} // namespace

const gf_pkt_ops ir_pkt_ops = {
    irv_frame_header, irv_length,      irv_read_start, irv_read, irv_read_end, irv_valid_checksum,
    nullptr,          irv_event_notify, irv_late_init,  nullptr,  nullptr, nullptr,
};

int ip_reassembly(core_pkt* cp, gf_pkt** completed)
{
    *completed = nullptr;
    if (!core_pkt_is_fragment(cp))
        return 0;
    core_dom* dom = cp->gfdev ? cp->gfdev->domain : nullptr;
    if (!cp->conf || !dom)
        return GF_ERR_NO_CONFIG;
    const auto& ps = cp->__parsed;
    bool v4 = ps.net_hdr_type == 0x0800;
    const uint8_t* nh = cp->__cache.net.bytes;
    ir_fragment f{};
    f.family = v4 ? 4 : 6;
    f.proto = ps.ip_proto;
    f.id = ps.ip_id;
    f.src = nh + (v4 ? 12 : 8);
    f.dst = nh + (v4 ? 16 : 24);
    f.offset = uint32_t(ps.frag >> 51 & 0x1FFF) * 8;
    f.more = ps.frag & CORE_FRAG_MF;
    f.ip_hdr = nh;
    f.ip_hlen = v4 ? ps.net_hdr_len : 40;
    f.payload_len = uint32_t(ps.trans_hdr_len) + ps.payload_len;
    f.l4_len = f.offset == 0 ? ps.trans_hdr_len : 0;
    f.link = cp->__cache.link;
    f.ethertype = ps.net_hdr_type;
    f.device = cp->gfdev ? int32_t(cp->gfdev->id) : -1;
    f.outgoing = core_pkt_outgoing(cp);
    // The packet's own stamp counts whole seconds; the stack's time for a datagram is judged here
    // to within half a second, which needs the clock itself.
    gf_time_from_usec(&f.arrival, gf_clock_utc_usec());
    f.pkt = cp;
    f.decision_id = cp->decision_id;
    f.log_flags = cp->log_flags;
    f.copy = copy_from_pkt;
    // Offsets count from the end of the Fragment header; headers between it and the transport
    // header of a first fragment would shift them, so such a datagram is not taken.
    if (!v4 && ps.trans_hdr_off != ps.frag_hdr_end) {
        QVA_TRACE(2, "ir", "IR: extension headers behind the fragment header");
        core_stats_inc(CORE_STAT_IR_REFUSED);
        return GF_ERR_PROTO;
    }
    if (!plain_headers(cp)) {
        QVA_TRACE(2, "ir", "IR: a piece whose headers the stack may throw away");
        core_stats_inc(CORE_STAT_IR_REFUSED);
        return GF_ERR_PROTO;
    }
    ir_room_fn room = g_room.load(std::memory_order_acquire);
    if (room && !f.outgoing && !room(f.family, ps.frame_payload_len)) {
        QVA_TRACE(2, "ir", "IR: the stack has no room for fragments now");
        core_stats_inc(CORE_STAT_IR_REFUSED);
        return GF_ERR_NOMEM;
    }
    ir_counters c{};
    ir_head* h = nullptr;
    int rc = ir_process(&dom->ipreasm, ir_settings_of(cp->conf), &c, f, &h);
    add_counters(c);
    if (h) {
        QVA_TRACE(3, "ir", "IR: reassembled pkt acquired");
        *completed = ir_gf_pkt_from_irh(h);
    }
    return rc;
}

void ip_reassembly_release(gf_pkt* completed, bool denied)
{
    if (completed)
        ir_complete(as_head(completed), denied);
}

void ir_set_stack_hold_ms(uint32_t ms)
{
    g_stack_hold_ms.store(ms, std::memory_order_relaxed);
}

void ir_set_stack_room(ir_room_fn fn)
{
    g_room.store(fn, std::memory_order_release);
}

void ir_set_stack_max_dist(uint32_t n)
{
    g_max_dist.store(n, std::memory_order_relaxed);
}

void ir_set_stack_times_ms(uint32_t v4, uint32_t v6)
{
    // One teller (the back-end's link thread, or a test): the ring has a single writer.
    uint64_t now = gf_clock_utc_usec();
    uint64_t told = g_times_told_us.exchange(now, std::memory_order_relaxed);
    const uint32_t times[2] = {v4, v6};
    std::atomic<uint32_t>* cur[2] = {&g_stack_v4_ms, &g_stack_v6_ms};
    for (int i = 0; i < 2; i++) {
        life_changes& lc = g_life_changes[i];
        uint32_t was = cur[i]->exchange(times[i], std::memory_order_relaxed);
        if (!lc.least_ms.load(std::memory_order_relaxed) || times[i] < lc.least_ms.load(std::memory_order_relaxed))
            lc.least_ms.store(times[i], std::memory_order_relaxed);
        if (times[i] > lc.most_ms.load(std::memory_order_relaxed))
            lc.most_ms.store(times[i], std::memory_order_relaxed);
        // The first telling comes before the back-end hands over any packet: no datagram was born
        // with the time before it.
        if (was == times[i] || !told)
            continue;
        // Datagrams born since the last telling (from the start when none came) may have either.
        uint32_t n = lc.count.load(std::memory_order_relaxed);
        life_change& c = lc.ring[n % LIFE_CHANGES];
        c.from_us.store(told, std::memory_order_relaxed);
        c.to_us.store(now, std::memory_order_relaxed);
        c.lo_ms.store(was < times[i] ? was : times[i], std::memory_order_relaxed);
        c.hi_ms.store(was > times[i] ? was : times[i], std::memory_order_relaxed);
        lc.count.store(n + 1, std::memory_order_release);
    }
}

void ir_reset_stack_times()
{
    g_times_told_us.store(0, std::memory_order_relaxed);
    g_stack_v4_ms.store(60000, std::memory_order_relaxed);
    g_stack_v6_ms.store(60000, std::memory_order_relaxed);
    g_stack_hold_ms.store(ir_stack_latest_ms(60000) + 1000, std::memory_order_relaxed);
    for (life_changes& lc : g_life_changes) {
        lc.count.store(0, std::memory_order_release);
        lc.least_ms.store(0, std::memory_order_relaxed);
        lc.most_ms.store(0, std::memory_order_relaxed);
    }
}

uint32_t ir_stack_hold_ms()
{
    return g_stack_hold_ms.load(std::memory_order_relaxed);
}

void ipreassembly_cleanup(core_dom* dom, const gf_time& now)
{
    const qvx_config_header* conf = dom ? core_pkt_config(dom) : nullptr;
    if (!conf)
        return;
    ir_counters c{};
    ir_cleanup(&dom->ipreasm, ir_settings_of(conf), &c, now, send_time_exceeded, dom);
    add_counters(c);
}

int dom_ipreassembly_init(core_dom* dom)
{
    // The connection timer sweeps the heads (ipreassembly_cleanup).
    return ir_state_init(&dom->ipreasm);
}

void dom_ipreassembly_exit(core_dom* dom)
{
    ir_state_exit(&dom->ipreasm);
}

#include "driver/conn/conntrack.h"

#include <bit>

#include "common/byteorder.h"
#include "common/qva_conntrack.h"
#include "driver/core/core_config.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_hash.h"
#include "driver/core/core_hooks.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_random.h"
#include "driver/core/core_trace.h"
#include "driver/core/qva_dispatch.h"
#include "driver/platform/gf_platform.h"

std::atomic<uint64_t> conn_counters[CC_COUNT];

namespace {

enum { A_TCP4, A_TCP6, A_UDP4, A_UDP6 };

struct alloc_row {
    const char* name;
    size_t part;
    uint32_t slot;
    const char* failed;
};
const alloc_row kAllocs[4] = {
    {"tcpv4_conn", sizeof(conn_tcpdata), 4, "tcpv4 slab allocation failed"},
    {"tcpv6_conn", sizeof(conn_tcpdata), 9, "tcpv6 slab allocation failed"},
    {"udpv4_conn", sizeof(conn_udpdata), 5, "udpv4 slab allocation failed"},
    {"udpv6_conn", sizeof(conn_udpdata), 10, "udpv6 slab allocation failed"},
};

conntrack_conn* of_bucket_link(conn_link* l)
{
    return reinterpret_cast<conntrack_conn*>(reinterpret_cast<uint8_t*>(l) - offsetof(conntrack_conn, bucket_link));
}

conntrack_conn* of_state_link(conn_link* l)
{
    return reinterpret_cast<conntrack_conn*>(reinterpret_cast<uint8_t*>(l) - offsetof(conntrack_conn, state_link));
}

hostent* of_host_link(conn_link* l)
{
    return reinterpret_cast<hostent*>(reinterpret_cast<uint8_t*>(l) - offsetof(hostent, link));
}

bool pkt_v6(const core_pkt* cp) { return cp->__parsed.net_hdr_type == 0x86DD; }

// The packet's IP header when it is of the packet's family and long enough, else null.
const uint8_t* pkt_iph(const core_pkt* cp)
{
    const auto& ps = cp->__parsed;
    const uint8_t* ip = cp->__cache.net.bytes;
    if (ps.net_hdr_type == 0x0800 && ps.net_hdr_len >= 20 && ip[0] >> 4 == 4)
        return ip;
    if (ps.net_hdr_type == 0x86DD && ps.net_hdr_len >= 40 && ip[0] >> 4 == 6)
        return ip;
    return nullptr;
}

const uint8_t* pkt_local_addr(const core_pkt* cp, const uint8_t* ip)
{
    bool out = core_pkt_outgoing(cp);
    if (pkt_v6(cp))
        return ip + (out ? 8 : 24);
    return ip + (out ? 12 : 16);
}

const uint8_t* pkt_remote_addr(const core_pkt* cp, const uint8_t* ip)
{
    bool out = core_pkt_outgoing(cp);
    if (pkt_v6(cp))
        return ip + (out ? 24 : 8);
    return ip + (out ? 16 : 12);
}

// Local and remote port of the packet, network order as the header carries them.
const uint8_t* pkt_local_port(const core_pkt* cp)
{
    return cp->__cache.trans.ip_transport + (core_pkt_outgoing(cp) ? 0 : 2);
}

const uint8_t* pkt_remote_port(const core_pkt* cp)
{
    return cp->__cache.trans.ip_transport + (core_pkt_outgoing(cp) ? 2 : 0);
}

uint32_t hash_chain(uint32_t seed, uint8_t proto, const uint8_t* local, const uint8_t* remote, uint32_t alen,
                    const uint8_t* lport, const uint8_t* rport)
{
    uint32_t h = hash_jenkins(&proto, 1, seed);
    h = hash_jenkins(local, alen, h);
    h = hash_jenkins(remote, alen, h);
    h = hash_jenkins(lport, 2, h);
    return hash_jenkins(rport, 2, h);
}

core_dom* pkt_dom(const core_pkt* cp)
{
    return cp->gfdev && cp->gfdev->domain ? cp->gfdev->domain : &core_dom_sdh_object;
}

int alloc_index(bool v6, uint8_t proto)
{
    if (proto == 6)
        return v6 ? A_TCP6 : A_TCP4;
    if (proto == 17)
        return v6 ? A_UDP6 : A_UDP4;
    return -1;
}

gf_spinlock* bucket_lock(conntrack_bucket* b, bool v6) { return v6 ? &b->v6_lock : &b->v4_lock; }
conn_link* bucket_list(conntrack_bucket* b, bool v6) { return v6 ? &b->v6 : &b->v4; }
bool conn_v6(const conntrack_conn* c) { return c->ethertype == 0x86DD; }

// ---------------------------------------------------------------------------------------------------
// Buckets

uint32_t bucket_index(uint32_t hash, uint32_t n)
{
    uint32_t m = std::bit_floor(n);
    uint32_t i = hash & (m - 1);
    return i < n - m ? hash & (2 * m - 1) : i;
}

conntrack_bucket* bucket_at(conntrack_table* t, uint32_t i)
{
    return t->segs[i >> CONNTRACK_SEG_SHIFT] + (i & (CONNTRACK_BUCKETS - 1));
}

enum lock_kind { LK_V4, LK_V6, LK_HOST };

gf_spinlock* lock_of(conntrack_bucket* b, lock_kind k)
{
    return k == LK_HOST ? &b->host_lock : bucket_lock(b, k == LK_V6);
}

// Locks the `kind` lock of the bucket that holds `hash`; null when that bucket is not ready. The
// bucket stays the hash's while the lock is held: a split takes every lock of the bucket it splits.
conntrack_bucket* lock_bucket(conntrack_table* t, uint32_t hash, lock_kind kind)
{
    for (;;) {
        uint32_t i = bucket_index(hash, t->n_buckets.load(std::memory_order_acquire));
        conntrack_bucket* b = bucket_at(t, i);
        if (!b->ready)
            return nullptr;
        gf_spin_lock(lock_of(b, kind));
        if (bucket_index(hash, t->n_buckets.load(std::memory_order_acquire)) == i)
            return b;
        gf_spin_unlock(lock_of(b, kind));
    }
}

// Locks the `kind` lock of the bucket *at points to, which a split may change until it is held.
conntrack_bucket* lock_pointed_bucket(conntrack_bucket** at, lock_kind kind)
{
    for (;;) {
        conntrack_bucket* b = std::atomic_ref(*at).load(std::memory_order_acquire);
        if (!b)
            return nullptr;
        gf_spin_lock(lock_of(b, kind));
        if (std::atomic_ref(*at).load(std::memory_order_relaxed) == b)
            return b;
        gf_spin_unlock(lock_of(b, kind));
    }
}

void bucket_init(conntrack_bucket* b)
{
    conn_list_init(&b->v6);
    conn_list_init(&b->v4);
    conn_list_init(&b->hosts);
    gf_spinlock_init(&b->v6_lock, 2);
    gf_spinlock_init(&b->v4_lock, 2);
    gf_spinlock_init(&b->host_lock, 2);
    b->ready = 7;
}

conntrack_bucket* segment_new()
{
    auto* seg = static_cast<conntrack_bucket*>(__gf_alloc(sizeof(conntrack_bucket) * CONNTRACK_BUCKETS, GF_ALLOC_ZERO));
    if (seg)
        for (uint32_t i = 0; i < CONNTRACK_BUCKETS; i++)
            bucket_init(&seg[i]);
    return seg;
}

// Moves the entries of one list of `from` whose hashes now select `to`.
void split_list(conn_link* from, conn_link* to, conntrack_bucket* tb, uint32_t mask, uint32_t to_index)
{
    for (conn_link* l = from->next; l != from;) {
        conn_link* next = l->next;
        conntrack_conn* c = of_bucket_link(l);
        if ((c->hash & mask) == to_index) {
            conn_list_del(l);
            conn_list_add_tail(to, l);
            std::atomic_ref(c->bucket).store(tb, std::memory_order_release);
        }
        l = next;
    }
}

// Splits the next bucket: its entries and hosts whose hashes select the new bucket move there.
// Locks: every lock of both buckets (IPv6, IPv4, host; the old bucket first), no other.
bool split_bucket(conntrack_table* t)
{
    uint32_t n = t->n_buckets.load(std::memory_order_relaxed);
    if (n >= CONNTRACK_MAX_SEGS * CONNTRACK_BUCKETS)
        return false;
    uint32_t seg = n >> CONNTRACK_SEG_SHIFT;
    if (!t->segs[seg]) {
        t->segs[seg] = segment_new();
        if (!t->segs[seg])
            return false;
    }
    uint32_t m = std::bit_floor(n), mask = 2 * m - 1;
    conntrack_bucket* a = bucket_at(t, n - m);
    conntrack_bucket* b = bucket_at(t, n);
    for (conntrack_bucket* x : {a, b})
        for (lock_kind k : {LK_V6, LK_V4, LK_HOST})
            gf_spin_lock(lock_of(x, k));
    split_list(&a->v6, &b->v6, b, mask, n);
    split_list(&a->v4, &b->v4, b, mask, n);
    for (conn_link* l = a->hosts.next; l != &a->hosts;) {
        conn_link* next = l->next;
        hostent* he = of_host_link(l);
        if ((he->hash & mask) == n) {
            conn_list_del(l);
            conn_list_add_tail(&b->hosts, l);
            std::atomic_ref(he->bucket).store(b, std::memory_order_release);
        }
        l = next;
    }
    t->n_buckets.store(n + 1, std::memory_order_release);
    for (conntrack_bucket* x : {b, a})
        for (lock_kind k : {LK_HOST, LK_V4, LK_V6})
            gf_spin_unlock(lock_of(x, k));
    return true;
}

// Keeps the live entries at most CONNTRACK_LOAD per bucket, a few splits per new entry; a thread
// that finds another splitting leaves the work to it.
void grow_buckets(conntrack_table* t)
{
    uint32_t live = t->tcp_count.load(std::memory_order_relaxed) + t->udp_count.load(std::memory_order_relaxed);
    if (live <= CONNTRACK_LOAD * t->n_buckets.load(std::memory_order_relaxed))
        return;
    if (t->resizing.exchange(true, std::memory_order_acquire))
        return;
    for (int k = 0; k < 4 && live > CONNTRACK_LOAD * t->n_buckets.load(std::memory_order_relaxed); k++)
        if (!split_bucket(t))
            break;
    t->resizing.store(false, std::memory_order_release);
}

void set_bit(uint64_t* w, uint64_t bit, bool on) { *w = on ? (*w | bit) : (*w & ~bit); }

// Raises a count by one unless it stands at `limit` or above (0: none); false then. A check and a
// raise of their own would let a host's segments judged at once pass the limit together.
bool count_up(std::atomic<uint32_t>& n, uint32_t limit)
{
    uint32_t v = n.load(std::memory_order_relaxed);
    do {
        if (limit && v >= limit)
            return false;
    } while (!n.compare_exchange_weak(v, v + 1, std::memory_order_relaxed));
    return true;
}

// Lowers a count by one, never below zero.
void count_down(std::atomic<uint32_t>& n)
{
    uint32_t v = n.load(std::memory_order_relaxed);
    while (v && !n.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
    }
}

// ---------------------------------------------------------------------------------------------------
// Host records

uint32_t host_hash(const conntrack_table* t, const uint8_t* addr, uint32_t alen)
{
    return hash_jenkins(addr, alen, t->seed);
}

// The key a remote host's limits are kept under: an IPv4 address, or an IPv6 address's /64 with the
// rest zero. One host commonly holds a whole /64; counted by full address it would have 2^64 shares
// of every per-host limit. Returns the key's length, 0 for a packet without an IP header.
uint32_t host_key(const core_pkt* cp, uint8_t key[16])
{
    const uint8_t* ip = pkt_iph(cp);
    if (!ip)
        return 0;
    bool v6 = pkt_v6(cp);
    gf_memset(key, 0, 16);
    gf_memmove(key, pkt_remote_addr(cp, ip), v6 ? 8 : 4);
    return v6 ? 16 : 4;
}

// The host's record in its locked bucket, its reference raised; null when there is none.
hostent* host_find_locked(conntrack_bucket* b, uint32_t h, bool v6, const uint8_t* key, uint32_t alen)
{
    for (conn_link* l = b->hosts.next; l != &b->hosts; l = l->next) {
        hostent* he = of_host_link(l);
        if (he->hash == h && he->ipv6 == uint32_t(v6) && gf_memcmp(he->addr, key, alen) == 0) {
            he->ref++;
            return he;
        }
    }
    return nullptr;
}

hostent* hostent_get(conntrack_table* t, core_pkt* cp)
{
    uint8_t ra[16];
    uint32_t alen = host_key(cp, ra);
    if (!alen)
        return nullptr;
    uint32_t h = host_hash(t, ra, alen);
    if (!h)
        return nullptr;
    conntrack_bucket* b = lock_bucket(t, h, LK_HOST);
    if (!b)
        return nullptr;
    hostent* found = host_find_locked(b, h, alen == 16, ra, alen);
    gf_spin_unlock(&b->host_lock);
    return found;
}

// A new record for the host, unless another packet made one since the caller looked: that one is
// taken instead, so that a host's connections never count apart in two records (each below the
// limit while together they pass it).
hostent* hostent_alloc(conntrack_table* t, core_pkt* cp)
{
    uint8_t ra[16];
    uint32_t alen = host_key(cp, ra);
    if (!alen)
        return nullptr;
    auto* he = static_cast<hostent*>(gf_zalloc(sizeof(hostent)));
    if (!he)
        return nullptr;
    bool v6 = alen == 16;
    he->hash = host_hash(t, ra, alen);
    if (!he->hash) {
        QVA_TRACE(1, "net.module", "Host hash error");
        gf_free(he);
        return nullptr;
    }
    gf_memmove(he->addr, ra, alen);
    he->ipv6 = v6;
    he->ref = 1;
    he->table = t;
    conntrack_bucket* b = lock_bucket(t, he->hash, LK_HOST);
    if (!b) {
        gf_free(he);
        return nullptr;
    }
    if (hostent* there = host_find_locked(b, he->hash, v6, ra, alen)) {
        gf_spin_unlock(&b->host_lock);
        gf_free(he);
        return there;
    }
    std::atomic_ref(he->bucket).store(b, std::memory_order_relaxed);
    conn_list_add_tail(&b->hosts, &he->link);
    gf_spin_unlock(&b->host_lock);
    conn_count(CC_HOSTENT_ALLOC);
    return he;
}

hostent* hostent_get_or_alloc(conntrack_table* t, core_pkt* cp)
{
    hostent* he = hostent_get(t, cp);
    return he ? he : hostent_alloc(t, cp);
}

void hostent_put(hostent* he)
{
    if (!he)
        return;
    conntrack_bucket* b = lock_pointed_bucket(&he->bucket, LK_HOST);
    uint32_t left = he->ref ? --he->ref : 0;
    if (left == 0)
        conn_list_del(&he->link);
    gf_spin_unlock(&b->host_lock);
    if (left == 0) {
        QVA_TRACE(3, "net.tcp", "free host=%p", static_cast<void*>(he));
        conn_count(CC_HOSTENT_FREE);
        gf_free(he);
    } else {
        QVA_TRACE(3, "net.tcp", "host=%p count=%u", static_cast<void*>(he), left);
    }
}

// ---------------------------------------------------------------------------------------------------
// Entries

void conntrack_free(conntrack_conn* c)
{
    conntrack_table* t = c->table;
    QVA_TRACE(3, "net.packet", "conntrack: free: conn:%p, hash:%x, prot:%d touch:%d ", static_cast<void*>(c),
              c->hash, int(c->protocol), int(c->touch.load()));
    if (c->protocol == 6) {
        if (hostent* he = c->host) {
            if (c->entry_flags & CONN_EF_COUNTED_OUT)
                count_down(he->outgoing);
            if (c->entry_flags & CONN_EF_COUNTED_IN) {
                count_down(he->incoming);
                if (c->entry_flags & CONN_EF_HALF_OPEN)
                    count_down(he->half_open);
            }
            c->entry_flags &= ~(CONN_EF_HALF_OPEN | CONN_EF_COUNTED_IN | CONN_EF_COUNTED_OUT);
            c->host = nullptr;
            hostent_put(he);
        }
        connection_cleanup_tcp(c);
        conn_count(CC_FREE_TCP);
        count_down(t->tcp_count);
    } else if (c->protocol == 17) {
        connection_cleanup_udp(c);
        conn_count(CC_FREE_UDP);
        count_down(t->udp_count);
    }
    gf_spinlock_clear(&c->lock);
    int ai = alloc_index(conn_v6(c), c->protocol);
    if (ai >= 0)
        gf_cached_free(t->alloc[ai], c);
}

// Unlinks the entry from its bucket; the bucket pointer is cleared under the bucket lock.
void unlink_bucket(conntrack_conn* c)
{
    bool v6 = conn_v6(c);
    conntrack_bucket* b = lock_pointed_bucket(&c->bucket, v6 ? LK_V6 : LK_V4);
    if (!b)
        return;
    conn_list_del(&c->bucket_link);
    std::atomic_ref(c->bucket).store(nullptr, std::memory_order_relaxed);
    gf_spin_unlock(bucket_lock(b, v6));
}

// Idle seconds of an entry at `now`; 0 for a touch stamped after `now` was read.
uint32_t idle_at(const conntrack_conn* c, uint32_t now)
{
    uint32_t touch = c->touch.load();
    return now > touch ? now - touch : 0;
}

// Stamps the entry's touch time and moves it to the tail of `head`, under that list's lock: the one
// place either happens, with the clock read under the lock, so that every list stays in touch order
// and a walk from its head may stop at the first entry within its time-out.
void to_tail_locked(conn_link* head, conntrack_conn* c)
{
    c->touch.store(gf_system_uptime_sec());
    conn_list_del(&c->state_link);
    conn_list_add_tail(head, &c->state_link);
}

// Under the state lock (and for UDP entries also the UDP list lock).
void mark_dead_locked(conntrack_table* t, conntrack_conn* c)
{
    if (c->state_list == CONN_LIST_DEAD)
        return;
    unlink_bucket(c);
    to_tail_locked(&t->dead, c);
    c->state_list = CONN_LIST_DEAD;
    QVA_TRACE(3, "net.packet", "conntrack: LRU marking DEAD: conn:%p, hash:%x, prot:%d touch:%d ",
              static_cast<void*>(c), c->hash, int(c->protocol), int(c->touch.load()));
}

void mark_list_locked(conntrack_table* t, conntrack_conn* c, uint32_t list)
{
    if (c->state_list == CONN_LIST_DEAD)
        return;
    if (list == CONN_LIST_DEAD) {
        mark_dead_locked(t, c);
        return;
    }
    if (list != CONN_LIST_ESTAB && list != CONN_LIST_OTHER) {
        gf_warn("%s:%d: assertion condition met\n", "conntrack_mark_state", __LINE__);
        return;
    }
    to_tail_locked(list == CONN_LIST_ESTAB ? &t->estab : &t->other, c);
    c->state_list = list;
}

void drop_half_open_locked(conntrack_conn* c)
{
    if (!(c->entry_flags & CONN_EF_HALF_OPEN))
        return;
    c->entry_flags &= ~CONN_EF_HALF_OPEN;
    if (c->host && (c->entry_flags & CONN_EF_COUNTED_IN))
        count_down(c->host->half_open);
}

using match_fn = bool (*)(const conntrack_conn* c, const void* arg);

bool match_pkt(const conntrack_conn* c, const void* arg)
{
    const auto* cp = static_cast<const core_pkt*>(arg);
    return c->protocol == 6 ? is_tcp_conn_pkt(c, cp) : is_udp_conn_pkt(c, cp);
}

bool match_key(const conntrack_conn* c, const void* arg)
{
    const auto* k = static_cast<const conntrack_key*>(arg);
    return c->protocol == 6 ? is_tcp_conn_key(c, k) : is_udp_conn_key(c, k);
}

// Touches a live TCP entry: the tail of the list it is on. Under the state lock.
void touch_tcp_locked(conntrack_table* t, conntrack_conn* c)
{
    uint32_t list = c->state_list;
    if (list == CONN_LIST_NONE) {
        gf_warn("%s:%d: assertion condition met\n", "conntrack_lookup", __LINE__);
        QVA_TRACE(1, "net.module", "connection has no statelist");
        list = CONN_LIST_OTHER;
    }
    if (list != CONN_LIST_DEAD)
        mark_list_locked(t, c, list);
}

// Touches a live UDP entry. Under the UDP list lock.
void touch_udp_locked(conntrack_table* t, conntrack_conn* c)
{
    if (c->state_list != CONN_LIST_DEAD && conn_linked(&c->state_link))
        to_tail_locked(&t->udp, c);
}

// Touches a found entry, at most once per uptime second.
void touch_lists(conntrack_table* t, conntrack_conn* c)
{
    if (c->touch.load() == gf_system_uptime_sec())
        return;
    if (c->protocol == 6) {
        gf_spin_lock(&t->state_lock);
        touch_tcp_locked(t, c);
        gf_spin_unlock(&t->state_lock);
    } else if (c->protocol == 17) {
        gf_spin_lock(&t->udp_lock);
        touch_udp_locked(t, c);
        gf_spin_unlock(&t->udp_lock);
    }
}

// Finds a live entry in the bucket of `hash`; touches it; with take_ref adds a reference.
conntrack_conn* bucket_find(conntrack_table* t, uint32_t hash, bool v6, uint8_t proto, match_fn match,
                            const void* arg, bool take_ref)
{
    conntrack_conn* found = nullptr;
    conntrack_bucket* b = lock_bucket(t, hash, v6 ? LK_V6 : LK_V4);
    if (!b)
        return nullptr;
    gf_spinlock* lk = bucket_lock(b, v6);
    conn_link* head = bucket_list(b, v6);
    for (conn_link* l = head->next; l != head; l = l->next) {
        conntrack_conn* c = of_bucket_link(l);
        if (c->hash == hash && c->protocol == proto && match(c, arg)) {
            found = c;
            if (take_ref)
                c->refs.fetch_add(1);
            break;
        }
        conn_count(CC_LOOKUP_MISS);
    }
    gf_spin_unlock(lk);
    if (!found)
        return nullptr;
    touch_lists(t, found);
    if (found->state_list == CONN_LIST_DEAD) {
        if (take_ref)
            found->refs.fetch_sub(1);
        return nullptr;
    }
    return found;
}

// Links a new entry into its bucket, or finds the live duplicate (returned; the new entry stays out).
// TCP entries are inserted under the state lock and go on the list their first segment chose, so
// that no clean-up sees an entry that is on a list but not yet in its bucket.
conntrack_conn* bucket_insert_conn(conntrack_table* t, conntrack_conn* c, uint32_t list)
{
    bool v6 = conn_v6(c);
    c->table = t;
    gf_get_utc_time(&c->created);
    if (c->protocol == 6)
        gf_spin_lock(&t->state_lock);
    conntrack_bucket* b = lock_bucket(t, c->hash, v6 ? LK_V6 : LK_V4);
    gf_spinlock* lk = bucket_lock(b, v6);
    conn_link* head = bucket_list(b, v6);
    conntrack_conn* dup = nullptr;
    bool empty = conn_list_empty(head);
    for (conn_link* l = head->next; l != head; l = l->next) {
        conntrack_conn* o = of_bucket_link(l);
        if (o->protocol != c->protocol || o->protocol == 1 || o->protocol == 58)
            continue;
        if (gf_memcmp(o->local, c->local, 16) || gf_memcmp(o->remote, c->remote, 16))
            continue;
        bool same_ports;
        if (c->protocol == 6) {
            const conn_tcpdata* a = qv_tcp_conn_tcpdata(o);
            const conn_tcpdata* n = qv_tcp_conn_tcpdata(c);
            same_ports = a->local.port == n->local.port && a->remote.port == n->remote.port;
        } else {
            const conn_udpdata* a = qv_udp_conn_udpdata(o);
            const conn_udpdata* n = qv_udp_conn_udpdata(c);
            same_ports = a->local_port == n->local_port && a->remote_port == n->remote_port;
        }
        if (same_ports) {
            dup = o;
            o->refs.fetch_add(1); // for the caller, as the new entry's own reference would have been
            break;
        }
    }
    if (!dup) {
        conn_list_add_tail(head, &c->bucket_link);
        std::atomic_ref(c->bucket).store(b, std::memory_order_relaxed);
        if (!empty)
            conn_count(CC_COLLISIONS);
    }
    gf_spin_unlock(lk);
    // The duplicate is touched as a look-up would have touched it.
    if (c->protocol == 6) {
        if (dup)
            touch_tcp_locked(t, dup);
        else
            mark_list_locked(t, c, list);
        gf_spin_unlock(&t->state_lock);
    } else {
        gf_spin_lock(&t->udp_lock);
        if (dup)
            touch_udp_locked(t, dup);
        else
            to_tail_locked(&t->udp, c);
        gf_spin_unlock(&t->udp_lock);
    }
    return dup;
}

// Frees entries taken off the dead list.
void free_private(conn_link* priv)
{
    while (!conn_list_empty(priv)) {
        conn_link* l = priv->next;
        conn_list_del(l);
        conntrack_free(of_state_link(l));
    }
}

uint32_t lru_cleanup(core_dom* dom, const qvx_config_header* cfg, uint32_t max)
{
    conntrack_table* t = &dom->conntrack;
    if (max == 0 || !t->buckets)
        return 0;
    QVA_TRACE(3, "net.tcp", "do lru cleanup max=%d", int(max));
    const qvx_config_header* filt = core_pkt_config(dom);
    if (filt && !core_setting(filt, QVA_SET_FIREWALL) && !core_setting(filt, QVA_SET_DPI))
        filt = nullptr;
    if (!filt) {
        conntrack_invalidate_all(dom);
        return 0;
    }
    if (!cfg)
        cfg = filt;
    uint32_t total = 0;

    // Each walk reads the clock under the lock of its list, after every touch stamped there.
    // UDP entries idle beyond their time-out.
    uint32_t udp_to = get_udp_conn_timeout(t, cfg);
    uint32_t n = 0;
    gf_spin_lock(&t->udp_lock);
    gf_spin_lock(&t->state_lock);
    uint32_t now = gf_system_uptime_sec();
    while (n < max && !conn_list_empty(&t->udp)) {
        conntrack_conn* c = of_state_link(t->udp.next);
        if (c->protocol != 17) {
            gf_warn("%s:%d: assertion condition met\n", "lru_cleanup", __LINE__);
            conn_list_del(&c->state_link);
            continue;
        }
        if (idle_at(c, now) <= udp_to)
            break;
        mark_dead_locked(t, c);
        n++;
    }
    gf_spin_unlock(&t->state_lock);
    gf_spin_unlock(&t->udp_lock);
    conn_count(CC_THROTTLE_UDP, n);
    conn_count(CC_OPCLEAN_UDP, n);
    total += n;

    // TCP entries idle beyond their time-out, oldest first on each list.
    conn_link priv;
    conn_list_init(&priv);
    gf_spin_lock(&t->state_lock);
    now = gf_system_uptime_sec();
    for (int which = 0; which < 2; which++) {
        conn_link* head = which == 0 ? &t->estab : &t->other;
        uint32_t moved = 0;
        while (moved < max && !conn_list_empty(head)) {
            conntrack_conn* c = of_state_link(head->next);
            if (c->protocol != 6)
                break;
            uint32_t idle = idle_at(c, now);
            uint32_t to = get_tcp_conn_timeout(c, cfg);
            if (idle <= to) {
                QVA_TRACE(3, "net.tcp", "cleanup tcp oth: non eligible[%d] idle=%d", int(which + 1), int(idle));
                break;
            }
            conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
            QVA_TRACE(3, "net.tcp", "cleaning tcp list=%d state=%d idle=%d", int(which + 1),
                      int(tcp ? conn_tcp_state(tcp) : 0), int(idle));
            mark_dead_locked(t, c);
            conn_count(which == 0 ? CC_OPCLEAN_TCP_ESTAB : CC_OPCLEAN_TCP_OTHER);
            moved++;
        }
        conn_count(CC_THROTTLE_TCP, moved);
        total += moved;
    }

    // Dead entries older than a second, unless someone still holds a reference.
    n = 0;
    for (conn_link* l = t->dead.next; l != &t->dead && n < max;) {
        conntrack_conn* c = of_state_link(l);
        l = l->next;
        if (idle_at(c, now) <= 1)
            break;
        if (c->refs.load())
            continue;
        conn_list_del(&c->state_link);
        conn_list_add_tail(&priv, &c->state_link);
        n++;
    }
    gf_spin_unlock(&t->state_lock);
    free_private(&priv);
    conn_count(CC_OPCLEAN_DEAD, n);
    return total + n;
}

// Refuses creation with status s: the reason goes into decision_id and the error reason is 95.
conntrack_conn* refuse(core_pkt* cp, uint32_t status, bool log)
{
    cp->decision_id = status;
    cp->log_flags |= CORE_LOG_REASON;
    set_bit(&cp->log_flags, CORE_LOG_VERDICT, log);
    cp->error_reason = 95;
    cp->log_flags |= CORE_LOG_ERROR_SET;
    return nullptr;
}

void new_conn_event(core_pkt* cp, uint8_t proto)
{
    unsigned slot = proto == 6 ? CONN_SET_EVENTS_TCP : CONN_SET_EVENTS_UDP;
    if (cp->conf && core_setting(cp->conf, slot))
        packet_log(cp, 0, 142, 6);
}

void dump_entry(const conntrack_conn* c, uint32_t now, qva_dump_conntrack_entry_s* e)
{
    gf_memset(e, 0, sizeof *e);
    uint32_t alen = conn_v6(c) ? 16 : 4;
    e->idle = idle_at(c, now);
    e->ethertype = c->ethertype;
    e->list = c->state_list.load();
    e->protocol = c->protocol;
    e->state = c->state_list.load();
    if (c->protocol == 6) {
        gf_memmove(e->local, c->local, alen);
        gf_memmove(e->remote, c->remote, alen);
        const conn_tcpdata* tcp = qv_tcp_conn_tcpdata(const_cast<conntrack_conn*>(c));
        e->state = conn_tcp_state(tcp);
        e->local_port = tcp->local.port;
        e->remote_port = tcp->remote.port;
    } else if (c->protocol == 17) {
        gf_memmove(e->local, c->local, alen);
        gf_memmove(e->remote, c->remote, alen);
        const conn_udpdata* udp = qv_udp_conn_udpdata(const_cast<conntrack_conn*>(c));
        e->local_port = udp->local_port;
        e->remote_port = udp->remote_port;
    }
}

// Copies the entries of one list that pass the filters, from its head, until `left` runs out.
// false when a copy-out failed.
bool dump_list(conn_link* head, uint16_t ethertype, uint8_t proto, uint32_t now, uint8_t* out, uint32_t* n,
               uint32_t max, uint32_t dir)
{
    for (conn_link* l = head->next; l != head && *n < max; l = l->next) {
        const conntrack_conn* c = of_state_link(l);
        if (ethertype && c->ethertype != ethertype)
            continue;
        if (proto && c->protocol != proto)
            continue;
        qva_dump_conntrack_entry_s e;
        dump_entry(c, now, &e);
        if (core_copy(out + sizeof(qva_dump_conntrack_s) + size_t(*n) * sizeof e, &e, sizeof e, dir))
            return false;
        ++*n;
    }
    return true;
}

} // namespace

conn_tcpdata* qv_tcp_conn_tcpdata(conntrack_conn* c)
{
    if (!c || c->protocol != 6 || (c->ethertype != 0x0800 && c->ethertype != 0x86DD))
        return nullptr;
    return reinterpret_cast<conn_tcpdata*>(c + 1);
}

conn_udpdata* qv_udp_conn_udpdata(conntrack_conn* c)
{
    if (!c || c->protocol != 17 || (c->ethertype != 0x0800 && c->ethertype != 0x86DD))
        return nullptr;
    return reinterpret_cast<conn_udpdata*>(c + 1);
}

conntrack_table* conntrack_table_of(core_dom* dom)
{
    return dom && dom->conntrack.buckets ? &dom->conntrack : nullptr;
}

uint32_t conntrack_throttle(uint32_t base, uint32_t n, uint32_t low, uint32_t high)
{
    if (n <= low)
        return base;
    uint32_t p = high > low ? uint32_t(uint64_t(n - low) * 100 / (high - low)) : 100;
    if (p == 0)
        return base;
    return uint32_t(uint64_t(base) * (100 - (p < 99 ? p : 99)) / 100);
}

bool conntrack_pkt_matches(const conntrack_conn* c, const core_pkt* cp, uint16_t lport, uint16_t rport)
{
    const auto& ps = cp->__parsed;
    if (ps.trans_hdr_type != c->protocol || c->ethertype != ps.net_hdr_type)
        return false;
    const uint8_t* ip = pkt_iph(cp);
    if (!ip)
        return false;
    if (qv::load_be16(pkt_local_port(cp)) != lport || qv::load_be16(pkt_remote_port(cp)) != rport)
        return false;
    uint32_t alen = pkt_v6(cp) ? 16 : 4;
    return gf_memcmp(c->local, pkt_local_addr(cp, ip), alen) == 0 &&
           gf_memcmp(c->remote, pkt_remote_addr(cp, ip), alen) == 0;
}

uint32_t conntrack_pkt_hash(core_pkt* cp)
{
    if (cp->conn_hash)
        return cp->conn_hash;
    conntrack_table* t = conntrack_table_of(pkt_dom(cp));
    uint8_t proto = uint8_t(cp->__parsed.trans_hdr_type);
    const uint8_t* ip = pkt_iph(cp);
    if (!t || !ip || (proto != 6 && proto != 17) || cp->__parsed.trans_hdr_len < 4) {
        conn_count(CC_HASH_ERR);
        return 0;
    }
    uint32_t alen = pkt_v6(cp) ? 16 : 4;
    cp->conn_hash = hash_chain(t->seed, proto, pkt_local_addr(cp, ip), pkt_remote_addr(cp, ip), alen,
                               pkt_local_port(cp), pkt_remote_port(cp));
    return cp->conn_hash;
}

uint32_t conntrack_hash_key(const conntrack_table* t, const conntrack_key* k)
{
    uint8_t lp[2], rp[2];
    gf_memmove(lp, &k->local_port, 2);
    gf_memmove(rp, &k->remote_port, 2);
    return hash_chain(t->seed, k->protocol, k->local_addr(), k->remote_addr(), k->addr_len(), lp, rp);
}

int conntrack_lookup(core_pkt* cp, const qvx_config_header* cfg)
{
    core_dom* dom = pkt_dom(cp);
    conntrack_table* t = &dom->conntrack;
    uint8_t before = t->lookups.fetch_add(1, std::memory_order_relaxed);
    if ((before & 0x3F) == 0)
        lru_cleanup(dom, cfg, 64);
    uint8_t proto = uint8_t(cp->__parsed.trans_hdr_type);
    if (!cp->__parsed.trans_hdr_len || (proto != 6 && proto != 17) || !t->buckets)
        return cp->conn ? 1 : 0;
    uint32_t h = conntrack_pkt_hash(cp);
    if (!h) {
        QVA_TRACE(1, "net.module", proto == 6 ? "TCP hash error" : "UDP hash error");
        return 0;
    }
    conntrack_conn* c = bucket_find(t, h, pkt_v6(cp), proto, match_pkt, cp, true);
    if (c) {
        conntrack_conn_put(cp->conn);
        cp->conn = c;
    }
    return cp->conn ? 1 : 0;
}

bool conntrack_admitted(const core_pkt* cp)
{
    const conntrack_conn* c = cp->conn;
    return !c || !cp->conf || c->admitted.load(std::memory_order_relaxed) == cp->conf->generation.get();
}

void conntrack_readmit(core_pkt* cp)
{
    conntrack_conn* c = cp->conn;
    if (c && cp->conf && (c->opened_out != 0) == core_pkt_outgoing(cp))
        c->admitted.store(cp->conf->generation.get(), std::memory_order_relaxed);
}

conntrack_conn* conntrack_new_connection(core_pkt* cp)
{
    if (cp->conn)
        return cp->conn;
    core_dom* dom = pkt_dom(cp);
    conntrack_table* t = conntrack_table_of(dom);
    uint8_t proto = uint8_t(cp->__parsed.trans_hdr_type);
    if (proto != 6 && proto != 17)
        return nullptr;
    if (!t || !cp->conf) {
        gf_warn("%s:%d: assertion condition met\n", "conntrack_new_connection", __LINE__);
        QVA_TRACE(1, "net.module", proto == 6 ? "TCP new conn missing dom" : "UDP new conn missing dom");
        return nullptr;
    }
    const qvx_interface_config* ic = core_pkt_ifcfg(cp);
    bool log = !ic || !ic->tcp_stateful.get() || ic->tcp_stateful_log.get();
    bool out = core_pkt_outgoing(cp);
    if (proto == 6 && t->tcp_count.load() >= core_setting(cp->conf, CONN_SET_TCP_HIGH)) {
        conn_count(CC_MAX_TCP);
        return refuse(cp, 151, log);
    }
    if (proto == 17 && t->udp_count.load() >= core_setting(cp->conf, CONN_SET_UDP_HIGH)) {
        conn_count(CC_MAX_UDP);
        return refuse(cp, 152, log);
    }

    // Per-host limits; the counts raised here are lowered again when the entry does not come about.
    // A connection counts by its opener: the sender of a SYN, the receiver of a SYN+ACK (an entry
    // made from this host's SYN+ACK is the peer's connection), else the segment's sender. Only one
    // made from a SYN or SYN+ACK is half-open: one taken up in the middle of its stream is past its
    // handshake, and no handshake's end would ever take it off its host's half-open count.
    hostent* he = nullptr;
    bool raised_out = false, raised_in = false;
    const uint8_t tfl = proto == 6 && cp->__parsed.trans_hdr_len >= 20 ? cp->__cache.trans.ip_transport[13] : 0;
    const bool local_opens = out != ((tfl & 0x12) == 0x12);
    const bool half_open = !local_opens && (tfl & 0x02);
    if (proto == 6 && ic) {
        uint32_t out_limit = ic->out_conn_limit.get();
        uint32_t in_limit = ic->in_conn_limit.get();
        uint32_t ho_limit = half_open ? ic->halfopen_limit.get() : 0;
        bool wanted = local_opens ? out_limit != 0 : (in_limit != 0 || ho_limit != 0);
        if (wanted) {
            he = hostent_get_or_alloc(t, cp);
            if (!he) {
                cp->decision_id = 150;
                cp->log_flags |= CORE_LOG_REASON;
                set_bit(&cp->log_flags, CORE_LOG_VERDICT, log);
            } else if (local_opens) {
                QVA_TRACE(3, "net.tcp", "outgoing limit=%u count=%u", out_limit, he->outgoing.load());
                if (!count_up(he->outgoing, out_limit)) {
                    hostent_put(he);
                    return refuse(cp, 115, log);
                }
                raised_out = true;
            } else {
                QVA_TRACE(3, "net.tcp", "incoming limit=%u count=%u", in_limit, he->incoming.load());
                if (!count_up(he->incoming, in_limit)) {
                    hostent_put(he);
                    return refuse(cp, 114, log);
                }
                QVA_TRACE(3, "net.tcp", "half open limit=%u count=%u", ho_limit, he->half_open.load());
                if (half_open && !count_up(he->half_open, ho_limit)) {
                    count_down(he->incoming);
                    hostent_put(he);
                    return refuse(cp, 116, log);
                }
                raised_in = true;
            }
        }
    }
    auto undo_host = [&] {
        if (!he)
            return;
        if (raised_out)
            count_down(he->outgoing);
        if (raised_in) {
            count_down(he->incoming);
            if (half_open)
                count_down(he->half_open);
        }
        hostent_put(he);
        he = nullptr;
    };

    int ai = alloc_index(pkt_v6(cp), proto);
    auto* c = ai < 0 ? nullptr : static_cast<conntrack_conn*>(gf_cached_alloc(t->alloc[ai]));
    if (!c) {
        undo_host();
        if (ai < 0)
            return nullptr;
        cp->decision_id = 150;
        cp->log_flags |= CORE_LOG_REASON;
        set_bit(&cp->log_flags, CORE_LOG_VERDICT, proto == 6 ? log : true);
        cp->error_reason = 94;
        cp->log_flags |= CORE_LOG_ERROR_SET;
        return nullptr;
    }
    gf_memset(c, 0, sizeof(conntrack_conn) + kAllocs[ai].part);
    c->protocol = proto;
    c->ethertype = pkt_v6(cp) ? 0x86DD : 0x0800;
    c->table = t;
    if (!conntrack_pkt_hash(cp)) {
        QVA_TRACE(1, "net.module", proto == 6 ? "TCP hash error" : "UDP hash error");
        gf_cached_free(t->alloc[ai], c);
        undo_host();
        cp->error_reason = 96;
        cp->log_flags |= CORE_LOG_ERROR_SET;
        return nullptr;
    }
    int rc = proto == 6 ? conn_init_tcp(c, cp, t) : conn_init_udp(c, cp);
    if (rc != 0) {
        QVA_TRACE(1, "net.module", proto == 6 ? "conn TCP init error: %d" : "conn UDP init error: %d", rc);
        if (c->hash) {
            // The common part was set up and counted; the free undoes both.
            c->host = nullptr;
            conntrack_free(c);
        } else {
            gf_cached_free(t->alloc[ai], c);
        }
        undo_host();
        return nullptr;
    }
    uint32_t list = CONN_LIST_NONE;
    if (proto == 6) {
        if (half_open)
            c->entry_flags |= CONN_EF_HALF_OPEN;
        list = qv_tcp_conn_tcpdata(c)->state == TCP_ESTD ? CONN_LIST_ESTAB : CONN_LIST_OTHER;
        // Known before the insert, so that a clean-up freeing the entry lowers the right counts.
        c->host = he;
        if (raised_out)
            c->entry_flags |= CONN_EF_COUNTED_OUT;
        if (raised_in)
            c->entry_flags |= CONN_EF_COUNTED_IN;
    }
    // The packet's reference, held from the moment the entry can be found.
    c->refs.store(1);
    conntrack_conn* dup = bucket_insert_conn(t, c, list);
    if (dup) {
        QVA_TRACE(1, "net.module", proto == 6 ? "drop duplicate connection" : "drop duplicate UDP connection");
        c->refs.store(0);
        // The loser gives back what was raised for it; the existing entry keeps its own host.
        c->host = nullptr;
        c->entry_flags &= ~(CONN_EF_HALF_OPEN | CONN_EF_COUNTED_IN | CONN_EF_COUNTED_OUT);
        undo_host();
        conntrack_mark_state(dom, c, CONN_LIST_DEAD);
        c = dup;
    } else {
        QVA_TRACE(3, "net.packet",
                  proto == 6 ? "conntrack: new TCP: conn:%p, hash:%x, prot:%d touch:%d "
                             : "conntrack: new UDP: conn:%p, hash:%x, prot:%d touch:%d ",
                  static_cast<void*>(c), c->hash, int(proto), int(c->touch.load()));
        new_conn_event(cp, proto);
        conn_count(proto == 6 ? CC_NEW_TCP : CC_NEW_UDP);
        grow_buckets(t);
    }
    cp->conn = c;
    return c;
}

int conntrack_conn_common_init(conntrack_conn* c, core_pkt* cp, uint16_t ethertype, uint8_t protocol)
{
    if (protocol != 6 && protocol != 17 && protocol != 1 && protocol != 58)
        return GF_ERR_INVAL;
    if (ethertype != 0x0800 && ethertype != 0x86DD)
        return GF_ERR_INVAL;
    const uint8_t* ip = pkt_iph(cp);
    if (!ip || !cp->conn_hash)
        return GF_ERR_INVAL;
    int rc = gf_spinlock_init(&c->lock, 1);
    if (rc != 0) {
        cp->error_reason = 96;
        cp->log_flags |= CORE_LOG_ERROR_SET;
        return rc;
    }
    c->protocol = protocol;
    c->ethertype = ethertype;
    c->hash = cp->conn_hash;
    c->touch = gf_system_uptime_sec();
    c->opened_out = core_pkt_outgoing(cp) ? 1 : 0;
    c->admitted = cp->conf ? cp->conf->generation.get() : 0;
    uint32_t alen = ethertype == 0x86DD ? 16 : 4;
    gf_memmove(c->local, pkt_local_addr(cp, ip), alen);
    gf_memmove(c->remote, pkt_remote_addr(cp, ip), alen);
    if (!core_pkt_outgoing(cp) && cp->__parsed.link_hdr_len >= 14) {
        gf_memmove(c->remote_mac, cp->__cache.link + 6, 6);
        c->remote_mac_len = 6;
    } else {
        c->remote_mac_len = 0;
    }
    conntrack_table* t = c->table;
    if (protocol == 6)
        t->tcp_count.fetch_add(1);
    else if (protocol == 17)
        t->udp_count.fetch_add(1);
    else if (protocol == 58)
        t->icmpv6_count.fetch_add(1);
    return 0;
}

void conntrack_mark_state(core_dom* dom, conntrack_conn* c, uint32_t list)
{
    conntrack_table* t = &dom->conntrack;
    gf_spin_lock(&t->state_lock);
    mark_list_locked(t, c, list);
    gf_spin_unlock(&t->state_lock);
}

void conntrack_mark_establ(core_dom* dom, conntrack_conn* c)
{
    conntrack_table* t = &dom->conntrack;
    gf_spin_lock(&t->state_lock);
    if (c->state_list != CONN_LIST_DEAD)
        drop_half_open_locked(c);
    mark_list_locked(t, c, CONN_LIST_ESTAB);
    gf_spin_unlock(&t->state_lock);
}

void conntrack_mark_otherl(core_dom* dom, conntrack_conn* c)
{
    conntrack_mark_state(dom, c, CONN_LIST_OTHER);
}

namespace {
// Sends the TCP entries to the dead list: all of them, or those of inspected connections only.
void sweep_tcp(core_dom* dom, bool all)
{
    conntrack_table* t = &dom->conntrack;
    if (!t->buckets)
        return;
    uint32_t now = gf_system_uptime_sec();
    gf_spin_lock(&t->state_lock);
    for (conn_link* head : {&t->other, &t->estab}) {
        for (conn_link* l = head->next; l != head;) {
            conntrack_conn* c = of_state_link(l);
            l = l->next;
            const conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
            if (!all && tcp && !conn_tcp_inspected(tcp))
                continue;
            QVA_TRACE(3, "net.packet", "conntrack: LRU invalidating: conn:%p, hash:%x, prot:%d touch:%d ",
                      static_cast<void*>(c), c->hash, int(c->protocol), int(now));
            mark_dead_locked(t, c);
        }
    }
    gf_spin_unlock(&t->state_lock);
}
} // namespace

void conntrack_invalidate_all(core_dom* dom)
{
    sweep_tcp(dom, true);
}

void conntrack_installed(core_dom* dom)
{
    sweep_tcp(dom, false);
}

uint32_t conntrack_cleanup(core_dom* dom, const qvx_config_header* cfg, uint32_t max)
{
    return dom ? lru_cleanup(dom, cfg, max) : 0;
}

conntrack_conn* lookup_conn_by_key(const conntrack_key* key, core_dom* dom)
{
    conntrack_table* t = conntrack_table_of(dom);
    if (!key || !t || (key->protocol != 6 && key->protocol != 17))
        return nullptr;
    uint32_t h = conntrack_hash_key(t, key);
    return bucket_find(t, h, key->ipv6 != 0, key->protocol, match_key, key, true);
}

void conntrack_conn_put(conntrack_conn* c)
{
    if (c)
        c->refs.fetch_sub(1);
}

void conntrack_pkt_release(core_pkt* cp)
{
    conntrack_conn_put(cp->conn);
    cp->conn = nullptr;
}

void conntrack_get_key(const conntrack_conn* c, conntrack_key* key)
{
    gf_memset(key, 0, sizeof *key);
    key->ipv6 = conn_v6(c);
    key->protocol = c->protocol;
    gf_memmove(key->local_addr(), c->local, key->addr_len());
    gf_memmove(key->remote_addr(), c->remote, key->addr_len());
    uint16_t lp = 0, rp = 0;
    auto* cc = const_cast<conntrack_conn*>(c);
    if (const conn_tcpdata* tcp = qv_tcp_conn_tcpdata(cc)) {
        lp = tcp->local.port;
        rp = tcp->remote.port;
    } else if (const conn_udpdata* udp = qv_udp_conn_udpdata(cc)) {
        lp = udp->local_port;
        rp = udp->remote_port;
    }
    qv::store_be16(&key->local_port, lp);
    qv::store_be16(&key->remote_port, rp);
}

int qva_conntrack_get_conns(const qva_ioctl_args* a)
{
    return qva_conntrack_get_conns(a->dom, a->in, a->in_len, a->out, a->out_len, a->produced, QVA_COPY_FROM_USER,
                                   QVA_COPY_TO_USER);
}

int qva_conntrack_get_conns(core_dom* dom, const void* in, uint32_t in_len, void* out_buf, uint32_t out_len,
                            uint32_t* produced, uint32_t in_dir, uint32_t out_dir)
{
    if (!in || !out_buf || in_len < sizeof(qva_dump_conntrack_s) || out_len < sizeof(qva_dump_conntrack_s))
        return GF_ERR_NOSPACE;
    qva_dump_conntrack_s req;
    if (core_copy(&req, in, sizeof req, in_dir))
        return GF_ERR_FAULT;
    if (req.revision.get() != QVA_CONNTRACK_REVISION)
        return GF_ERR_REVISION;
    conntrack_table* t = conntrack_table_of(dom ? dom : &core_dom_sdh_object);
    uint32_t max = req.max.get();
    uint8_t proto = req.protocol;
    auto* out = static_cast<uint8_t*>(out_buf);
    uint16_t count_be;
    if (max == 0) {
        uint32_t n = 0;
        if (t)
            n = proto == 6 ? t->tcp_count.load() : proto == 17 ? t->udp_count.load()
                                                             : t->tcp_count.load() + t->udp_count.load();
        qv::store_be16(&count_be, uint16_t(n > 0xFFFF ? 0xFFFF : n));
        if (core_copy(out + 4, &count_be, 2, out_dir))
            return GF_ERR_FAULT;
        *produced = sizeof req;
        return 0;
    }
    if (out_len < sizeof req + size_t(max) * sizeof(qva_dump_conntrack_entry_s))
        return GF_ERR_NOSPACE;
    uint32_t n = 0;
    if (t) {
        uint32_t now = gf_system_uptime_sec();
        uint16_t et = req.ethertype.get();
        if (proto == 0 || proto == 17) {
            gf_spin_lock(&t->udp_lock);
            dump_list(&t->udp, et, proto, now, out, &n, max, out_dir);
            gf_spin_unlock(&t->udp_lock);
        }
        if (proto == 0 || proto == 6) {
            gf_spin_lock(&t->state_lock);
            for (conn_link* head : {&t->estab, &t->other, &t->dead})
                dump_list(head, et, proto, now, out, &n, max, out_dir);
            gf_spin_unlock(&t->state_lock);
        }
    }
    qv::store_be16(&count_be, uint16_t(n));
    if (core_copy(out + 4, &count_be, 2, out_dir))
        return GF_ERR_FAULT;
    *produced = uint32_t(sizeof req + size_t(n) * sizeof(qva_dump_conntrack_entry_s));
    return 0;
}

int dom_conntrack_init(core_dom* dom)
{
    if (!dom)
        return GF_ERR_NO_DOMAIN;
    conntrack_table* t = &dom->conntrack;
    gf_memset(t, 0, sizeof *t);
    t->n_buckets = CONNTRACK_BUCKETS;
    t->buckets = t->segs[0] = segment_new();
    if (!t->buckets) {
        QVA_TRACE(1, "net.module", "slab allocation failed");
        return GF_ERR_NOMEM;
    }
    for (int i = 0; i < 4; i++) {
        t->alloc[i] = gf_cached_allocator_new(uint32_t(sizeof(conntrack_conn) + kAllocs[i].part), kAllocs[i].name,
                                              GF_ALLOC_ZERO, kAllocs[i].slot);
        if (!t->alloc[i]) {
            QVA_TRACE(1, "net.module", "%s", kAllocs[i].failed);
            for (int j = 0; j < i; j++)
                gf_cached_allocator_delete(t->alloc[j]);
            QVA_TRACE(1, "net.module", "slab allocation failed");
            gf_free(t->buckets);
            t->segs[0] = nullptr;
            t->buckets = nullptr;
            return GF_ERR_NOMEM;
        }
    }
    for (conn_link* h : {&t->udp, &t->dead, &t->estab, &t->other})
        conn_list_init(h);
    int rc = gf_spinlock_init(&t->udp_lock, 1);
    if (rc == 0)
        rc = gf_spinlock_init(&t->state_lock, 1);
    if (rc != 0) {
        QVA_TRACE(1, "net.module", "lru udp spinlock init error: %d", rc);
        for (auto* al : t->alloc)
            gf_cached_allocator_delete(al);
        gf_free(t->buckets);
        t->segs[0] = nullptr;
        t->buckets = nullptr;
        return rc;
    }
    t->locks_ready = true;
    t->seed = gf_pseudo_random_u32();
    return 0;
}

void dom_conntrack_exit(core_dom* dom)
{
    if (!dom)
        return;
    conntrack_table* t = &dom->conntrack;
    if (!t->buckets)
        return;
    conn_link priv;
    conn_list_init(&priv);
    gf_spin_lock(&t->state_lock);
    while (!conn_list_empty(&t->dead)) {
        conn_link* l = t->dead.next;
        conn_list_del(l);
        conn_list_add_tail(&priv, l);
    }
    gf_spin_unlock(&t->state_lock);
    free_private(&priv);
    uint32_t n_buckets = t->n_buckets.load();
    for (uint32_t i = 0; i < n_buckets; i++) {
        conntrack_bucket* b = bucket_at(t, i);
        if (!b->ready)
            continue;
        for (bool v6 : {true, false}) {
            for (;;) {
                gf_spinlock* lk = bucket_lock(b, v6);
                gf_spin_lock(lk);
                conn_link* head = bucket_list(b, v6);
                conntrack_conn* c = conn_list_empty(head) ? nullptr : of_bucket_link(head->next);
                if (c) {
                    conn_list_del(&c->bucket_link);
                    std::atomic_ref(c->bucket).store(nullptr, std::memory_order_relaxed);
                }
                gf_spin_unlock(lk);
                if (!c)
                    break;
                gf_spin_lock(&t->udp_lock);
                gf_spin_lock(&t->state_lock);
                conn_list_del(&c->state_link);
                gf_spin_unlock(&t->state_lock);
                gf_spin_unlock(&t->udp_lock);
                conntrack_free(c);
            }
        }
    }
    // Every bucket of every segment made, the ones a split had not reached yet included.
    for (uint32_t i = 0; i < CONNTRACK_MAX_SEGS * CONNTRACK_BUCKETS && t->segs[i >> CONNTRACK_SEG_SHIFT]; i++) {
        conntrack_bucket* b = bucket_at(t, i);
        // Host records live only as long as their entries; any left over go with the table.
        while (!conn_list_empty(&b->hosts)) {
            conn_link* l = b->hosts.next;
            conn_list_del(l);
            gf_free(of_host_link(l));
        }
        if (b->ready) {
            gf_spinlock_clear(&b->v6_lock);
            gf_spinlock_clear(&b->v4_lock);
            gf_spinlock_clear(&b->host_lock);
            b->ready = 0;
        }
    }
    gf_spinlock_clear(&t->state_lock);
    gf_spinlock_clear(&t->udp_lock);
    for (auto*& al : t->alloc) {
        gf_cached_allocator_delete(al);
        al = nullptr;
    }
    for (auto*& seg : t->segs) {
        gf_free(seg);
        seg = nullptr;
    }
    t->buckets = nullptr;
}

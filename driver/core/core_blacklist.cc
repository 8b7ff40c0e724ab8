#include "driver/core/core_blacklist.h"

#include <cstddef>

#include "common/qva_blacklist.h"
#include "common/qva_ioctl.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_hash.h"
#include "driver/core/core_hooks.h"
#include "driver/core/core_random.h"
#include "driver/core/qva_dispatch.h"
#include "driver/platform/gf_platform.h"

namespace {

static_assert(BL_SEEN_SHARE == QVA_BLACKLIST_MAX / 4 * 3);

constexpr gf_time kNever = {0, 0};

bool is_never(const gf_time& t)
{
    return t.sec == kNever.sec && t.usec == kNever.usec;
}

bool expired(const bl_entry* e, const gf_time& now)
{
    if (is_never(e->expiry))
        return false;
    return e->expiry.sec < now.sec || (e->expiry.sec == now.sec && e->expiry.usec <= now.usec);
}

uint32_t entry_size(const bl_table* t)
{
    return t->addr_len == 4 ? BL_ENTRY_V4 : BL_ENTRY_V6;
}

bl_list* hash_to_bucket(const bl_table* t, const uint8_t* addr)
{
    return &t->buckets[hash_jenkins(addr, t->addr_len, t->seed) & (BL_BUCKETS - 1)];
}

void unlink(bl_list* n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = nullptr;
}

void append(bl_list* head, bl_list* n)
{
    n->prev = head->prev;
    n->next = head;
    head->prev->next = n;
    head->prev = n;
}

bl_entry* generic_entry_alloc(bl_table* t)
{
    if (t->count >= QVA_BLACKLIST_MAX)
        return nullptr;
    auto* e = static_cast<bl_entry*>(gf_zalloc(sizeof(bl_entry)));
    if (!e)
        return nullptr;
    t->bytes += entry_size(t);
    t->count++;
    return e;
}

void generic_entry_free(bl_table* t, bl_entry* e)
{
    t->bytes -= entry_size(t);
    t->count--;
    gf_free(e);
}

bl_entry* of_age(bl_list* n)
{
    return reinterpret_cast<bl_entry*>(reinterpret_cast<uint8_t*>(n) - offsetof(bl_entry, age));
}

// Puts an entry at the tail of its queue; one that never expires stays off both.
void enqueue(bl_table* t, bl_entry* e)
{
    if (is_never(e->expiry))
        return;
    append(e->seen ? &t->seen : &t->fresh, &e->age);
    if (e->seen)
        t->nseen++;
}

void dequeue(bl_table* t, bl_entry* e)
{
    if (!e->age.next)
        return;
    unlink(&e->age);
    if (e->seen)
        t->nseen--;
}

void drop_entry(bl_table* t, bl_entry* e)
{
    unlink(&e->link);
    dequeue(t, e);
    generic_entry_free(t, e);
}

// Whether expiry a ends after expiry b ("never" ends after everything else).
bool later(const gf_time& a, const gf_time& b)
{
    if (is_never(b))
        return false;
    if (is_never(a))
        return true;
    return a.sec > b.sec || (a.sec == b.sec && a.usec > b.usec);
}

// Table locked by the caller. With `now`, expired entries met on the way, the address's own
// included, are freed.
bl_entry* find_entry(bl_table* t, bl_list* head, const uint8_t* addr, const gf_time* now)
{
    for (bl_list* n = head->next; n != head;) {
        bl_list* next = n->next; // n may be freed below
        auto* e = reinterpret_cast<bl_entry*>(n);
        if (now && expired(e, *now))
            drop_entry(t, e);
        else if (gf_memcmp(e->addr, addr, t->addr_len) == 0)
            return e;
        n = next;
    }
    return nullptr;
}

// Frees the expired entries among the first `step` of a queue. Table locked by the caller.
void purge_queue(bl_table* t, bl_list* q, const gf_time& now, uint32_t step = BL_PURGE_STEP)
{
    uint32_t looked = 0;
    for (bl_list* n = q->next; n != q && looked < step; looked++) {
        bl_list* next = n->next;
        bl_entry* e = of_age(n);
        if (expired(e, now))
            drop_entry(t, e);
        n = next;
    }
}

// A full table's room for one more entry (see the header): a fresh allocation when purging expired
// entries freed some, else the memory of the entry replaced, zeroed; none when every entry never
// expires or no memory is left. Bounded: at most 2 x BL_PURGE_STEP entries looked at. Table locked.
bl_entry* make_room(bl_table* t, const gf_time& now)
{
    purge_queue(t, &t->fresh, now);
    purge_queue(t, &t->seen, now);
    if (t->count < QVA_BLACKLIST_MAX)
        return generic_entry_alloc(t);
    bool fresh_empty = t->fresh.next == &t->fresh;
    bl_list* q = t->nseen > BL_SEEN_SHARE || fresh_empty ? &t->seen : &t->fresh;
    if (q->next == q)
        return nullptr;
    bl_entry* e = of_age(q->next);
    unlink(&e->link);
    dequeue(t, e);
    t->replaced++;
    gf_memset(e, 0, sizeof *e);
    return e;
}

int bl_generic_init(bl_table* t, uint32_t addr_len)
{
    *t = {};
    t->addr_len = addr_len;
    t->nbuckets = BL_BUCKETS;
    t->seed = gf_pseudo_random_u32();
    t->fresh.next = t->fresh.prev = &t->fresh;
    t->seen.next = t->seen.prev = &t->seen;
    t->buckets = static_cast<bl_list*>(gf_zalloc(sizeof(bl_list) * BL_BUCKETS));
    if (!t->buckets)
        return GF_ERR_NOMEM;
    if (gf_spinlock_init(&t->lock, 0) != 0) {
        gf_free(t->buckets);
        t->buckets = nullptr;
        return GF_ERR_NOMEM;
    }
    for (uint32_t i = 0; i < BL_BUCKETS; i++)
        t->buckets[i].next = t->buckets[i].prev = &t->buckets[i];
    return 0;
}

void bl_generic_exit(bl_table* t)
{
    if (!t->buckets)
        return;
    for (uint32_t i = 0; i < BL_BUCKETS; i++) {
        bl_list* head = &t->buckets[i];
        while (head->next != head) {
            bl_list* n = head->next;
            unlink(n);
            generic_entry_free(t, reinterpret_cast<bl_entry*>(n));
        }
    }
    gf_spinlock_clear(&t->lock);
    gf_free(t->buckets);
    t->buckets = nullptr;
    t->count = 0;
    t->nseen = 0;
    t->fresh.next = t->fresh.prev = &t->fresh;
    t->seen.next = t->seen.prev = &t->seen;
}

// Frees every expired entry of a table: what a listing counts and copies is then only what still
// drops packets (an expired entry is otherwise freed only when a lookup, an add or a full table's
// purge meets it, and a listing showed scanners long let in again). Table locked by the caller.
void purge_expired(bl_table* t, const gf_time& now)
{
    purge_queue(t, &t->fresh, now, UINT32_MAX);
    purge_queue(t, &t->seen, now, UINT32_MAX);
}

// Copies a table's addresses into dst, at most `room` bytes; the number of addresses copied.
// Table locked by the caller.
uint32_t copy_table(const bl_table* t, uint8_t* dst, uint32_t room)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < BL_BUCKETS; i++) {
        const bl_list* head = &t->buckets[i];
        for (const bl_list* l = head->next; l != head; l = l->next) {
            if ((n + 1) * t->addr_len > room)
                return n;
            gf_memmove(dst + n * t->addr_len, reinterpret_cast<const bl_entry*>(l)->addr, t->addr_len);
            n++;
        }
    }
    return n;
}

int add_handler(const qva_ioctl_args* a)
{
    return qva_blacklist_add_addrs(a->dom, a->in, a->in_len, QVA_COPY_FROM_USER);
}

int get_handler(const qva_ioctl_args* a)
{
    return qva_blacklist_get_addrs(a->dom, a->out, a->out_len, QVA_COPY_TO_USER, a->produced);
}

bool dir_known(uint32_t dir)
{
    return dir == QVA_COPY_KERNEL || dir == QVA_COPY_TO_USER || dir == QVA_COPY_FROM_USER;
}

} // namespace

gf_time bl_now()
{
    gf_time now{};
    gf_time_from_usec(&now, gf_clock_uptime_usec());
    return now;
}

bool bl_exists(bl_table* t, const uint8_t* addr, const gf_time& now)
{
    bl_list* head = hash_to_bucket(t, addr);
    gf_spin_lock(&t->lock);
    bl_entry* e = find_entry(t, head, addr, &now);
    if (e) {
        // It drops a packet: the address is more than one forged probe, so it moves to (or to the
        // tail of) the queue that keeps its place.
        dequeue(t, e);
        e->seen = 1;
        enqueue(t, e);
    }
    gf_spin_unlock(&t->lock);
    return e != nullptr;
}

int bl_add(bl_table* t, const uint8_t* addr, uint32_t lifetime_sec)
{
    bl_list* head = hash_to_bucket(t, addr);
    // The lifetime counts from now to the microsecond: from the start of the second, an entry of
    // 20 s could end 19.01 s after its add, and a scanner listed at once after its probe was let in
    // again before its time.
    gf_time now = bl_now();
    gf_time expiry = lifetime_sec ? gf_time{now.sec + lifetime_sec, now.usec} : kNever;
    int rc = 0;
    gf_spin_lock(&t->lock);
    // Its own entry, when expired, is purged here and listed again from now.
    bl_entry* e = find_entry(t, head, addr, &now);
    if (e) {
        if (later(expiry, e->expiry)) {
            dequeue(t, e);
            e->expiry = expiry;
            enqueue(t, e);
        }
    } else {
        e = t->count >= QVA_BLACKLIST_MAX ? make_room(t, now) : generic_entry_alloc(t);
        if (!e) {
            rc = t->count >= QVA_BLACKLIST_MAX ? GF_ERR_NOSPACE : GF_ERR_NOMEM;
        } else {
            gf_memmove(e->addr, addr, t->addr_len);
            e->expiry = expiry;
            append(head, &e->link);
            enqueue(t, e);
        }
    }
    gf_spin_unlock(&t->lock);
    return rc;
}

bool bl_remove(bl_table* t, const uint8_t* addr)
{
    bl_list* head = hash_to_bucket(t, addr);
    gf_time now = bl_now();
    gf_spin_lock(&t->lock);
    bl_entry* e = find_entry(t, head, addr, &now);
    if (e)
        drop_entry(t, e);
    gf_spin_unlock(&t->lock);
    return e != nullptr;
}

int dom_blacklist_init(core_dom* dom)
{
    if (!dom)
        return GF_ERR_NO_DOMAIN;
    int rc = bl_generic_init(&dom->blacklist.v4, 4);
    if (rc)
        return rc;
    rc = bl_generic_init(&dom->blacklist.v6, 16);
    if (rc) {
        bl_generic_exit(&dom->blacklist.v4);
        return rc;
    }
    rc = qva_ioctl_register(8, QVA_NEEDS_IN, add_handler);
    if (rc == 0) {
        rc = qva_ioctl_register(9, QVA_NEEDS_OUT, get_handler);
        if (rc)
            qva_ioctl_unregister(8, add_handler);
    }
    if (rc) {
        bl_generic_exit(&dom->blacklist.v6);
        bl_generic_exit(&dom->blacklist.v4);
    }
    return rc;
}

void dom_blacklist_exit(core_dom* dom)
{
    if (!dom)
        return;
    qva_ioctl_unregister(9, get_handler);
    qva_ioctl_unregister(8, add_handler);
    bl_generic_exit(&dom->blacklist.v4);
    bl_generic_exit(&dom->blacklist.v6);
}

int qva_blacklist_add_addrs(core_dom* dom, const void* buf, uint32_t len, uint32_t dir)
{
    if (!dom)
        return GF_ERR_NO_DOMAIN;
    if (!dir_known(dir))
        return GF_ERR_INVAL;
    // A record shorter than its header and the address it names is refused, never read past.
    qva_blacklist_add_s rec{};
    if (len < offsetof(qva_blacklist_add_s, addr) + 4)
        return GF_ERR_INVAL;
    uint32_t take = len < sizeof rec ? len : uint32_t(sizeof rec);
    int rc = core_copy(&rec, buf, take, dir == QVA_COPY_KERNEL ? QVA_COPY_KERNEL : QVA_COPY_FROM_USER);
    if (rc)
        return GF_ERR_FAULT;
    bl_table* t;
    switch (rec.type & ~QVA_BLACKLIST_REMOVE) {
    case QVA_BLACKLIST_IPV4: t = &dom->blacklist.v4; break;
    case QVA_BLACKLIST_IPV6: t = &dom->blacklist.v6; break;
    default: return GF_ERR_INVAL;
    }
    if (rec.addr_len != t->addr_len || take < offsetof(qva_blacklist_add_s, addr) + t->addr_len)
        return GF_ERR_INVAL;
    if (rec.type & QVA_BLACKLIST_REMOVE) {
        bl_remove(t, rec.addr);
        return 0;
    }
    // A lifetime under a second lasts one second; only 0 means forever. The caller learns whether
    // the address is listed: an add that found no room is no success.
    uint32_t ms = rec.lifetime_ms.get();
    uint32_t sec = ms == 0 ? 0 : (ms < 1000 ? 1 : ms / 1000);
    return bl_add(t, rec.addr, sec);
}

int qva_blacklist_get_addrs(core_dom* dom, void* buf, uint32_t len, uint32_t dir, uint32_t* produced)
{
    if (!dom)
        return GF_ERR_NO_DOMAIN;
    if (!dir_known(dir))
        return GF_ERR_INVAL;
    if (len < QVA_BLACKLIST_HDR_SIZE)
        return GF_ERR_NOSPACE;
    auto* kbuf = static_cast<uint8_t*>(gf_zalloc(len)); // zeroed: every byte copied out is written
    if (!kbuf)
        return GF_ERR_NOMEM;
    bl_table* v4 = &dom->blacklist.v4;
    bl_table* v6 = &dom->blacklist.v6;
    // Both tables stay locked (always IPv4 first) so counts and addresses are one snapshot.
    gf_time now = bl_now();
    gf_spin_lock(&v4->lock);
    gf_spin_lock(&v6->lock);
    purge_expired(v4, now);
    purge_expired(v6, now);
    uint32_t n4 = v4->count, n6 = v6->count;
    uint32_t total = n4 * 4 + n6 * 16;
    auto* h = reinterpret_cast<qva_blacklist_get_addrs_s*>(kbuf);
    h->off[0] = 0;
    h->off[1] = n4 * 4;
    h->off[2] = 0;
    h->count[0] = n4;
    h->count[1] = n6;
    h->count[2] = 0;
    h->item[0] = 4;
    h->item[1] = 16;
    h->item[2] = 6;
    h->total = total;
    uint32_t out = 0;
    int rc = 0;
    if (len == QVA_BLACKLIST_HDR_SIZE) {
        out = QVA_BLACKLIST_HDR_SIZE;
    } else if (len < QVA_BLACKLIST_HDR_SIZE + total) {
        rc = GF_ERR_NOSPACE;
    } else {
        uint8_t* data = kbuf + QVA_BLACKLIST_HDR;
        uint32_t room = len - QVA_BLACKLIST_HDR;
        uint32_t c4 = copy_table(v4, data, room);
        copy_table(v6, data + c4 * 4, room - c4 * 4);
        out = QVA_BLACKLIST_HDR_SIZE + total;
    }
    gf_spin_unlock(&v6->lock);
    gf_spin_unlock(&v4->lock);
    if (rc == 0) {
        if (core_copy(buf, kbuf, out, dir == QVA_COPY_KERNEL ? QVA_COPY_KERNEL : QVA_COPY_TO_USER))
            rc = GF_ERR_FAULT;
        else if (produced)
            *produced = out;
    }
    gf_free(kbuf);
    return rc;
}

int blacklist_packet_hook_v4(core_dom* dom, bool incoming, uint16_t ethertype, const uint8_t* ip, uint32_t ip_len,
                             const gf_time& arrival)
{
    if (!dom || !dom->blacklist.v4.buckets || !incoming || ethertype != 0x0800 || ip_len < 20 || (ip[0] >> 4) != 4)
        return 0;
    return bl_exists(&dom->blacklist.v4, ip + 12, arrival) ? 1 : 0;
}

int blacklist_packet_hook_v6(core_dom* dom, bool incoming, uint16_t ethertype, const uint8_t* ip, uint32_t ip_len,
                             const gf_time& arrival)
{
    if (!dom || !dom->blacklist.v6.buckets || !incoming || ethertype != 0x86DD || ip_len < 40 || (ip[0] >> 4) != 6)
        return 0;
    return bl_exists(&dom->blacklist.v6, ip + 8, arrival) ? 1 : 0;
}

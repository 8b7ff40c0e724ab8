#include "driver/conn/drule.h"

#include "common/byteorder.h"
#include "driver/conn/conn_internal.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

using namespace conn_detail;

struct drule_node {
    drule_node* next;
    gf_time expiry;
    drule body;
};

namespace {

void unlink_after(drule_list* l, drule_node* prev, drule_node* n)
{
    (prev ? prev->next : l->head) = n->next;
    if (l->tail == n)
        l->tail = prev;
    l->count--;
}

bool expired(const drule_node* n, const gf_time& now) { return gf_time_cmp(&n->expiry, &now) < 0; }

// Both sides masked: a rule may carry a host address with a network mask.
bool masked_equal(uint32_t addr, const uint8_t* rule, const uint8_t* mask)
{
    uint32_t m = qv::load_be32(mask);
    return (addr & m) == (qv::load_be32(rule) & m);
}

bool drule_matches(const drule& r, core_pkt* cp, uint32_t dom_id)
{
    const auto& ps = cp->__parsed;
    bool out = core_pkt_outgoing(cp);
    bool want_in = r.flags & DRULE_INCOMING;
    QVA_TRACE(3, "net.qvx", "check drule %d; outgoing: %d=%d dom=%d", int(r.filter_id), int(!want_in), int(out),
              int(dom_id));
    if (want_in == out)
        return false;
    int64_t ifn = cp->gfdev ? int64_t(cp->gfdev->id) : -1;
    QVA_TRACE(3, "net.qvx", "check drule interfaces[dom=%d]: %x & 1<<%d", int(dom_id), r.ifmask, int(ifn));
    if (!gf_ifmask_covers(r.ifmask, ifn))
        return false;
    uint16_t proto = ps.trans_hdr_len ? ps.trans_hdr_type : 256;
    QVA_TRACE(3, "net.qvx", "check drule dom:%d proto: %d=%d", int(dom_id), int(r.protocol), int(proto));
    if (r.protocol != proto)
        return false;
    if (proto == 6) {
        QVA_TRACE(3, "net.qvx", "check drule dom:%d tcp flags: %x", int(dom_id), unsigned(tcp_flags(cp)));
        if (tcp_flags(cp) != TH_SYN)
            return false;
    }
    bool v4 = ps.net_hdr_type == 0x0800 && ps.net_hdr_len >= 20;
    const uint8_t* ip = cp->__cache.net.bytes;
    uint32_t src = v4 ? qv::load_be32(ip + 12) : 0;
    uint32_t dst = v4 ? qv::load_be32(ip + 16) : 0;
    QVA_TRACE(3, "net.qvx", "check drule dom:%d iph_src: %x : %x/%x", int(dom_id), src, qv::load_be32(r.src),
              qv::load_be32(r.src_mask));
    if (!masked_equal(src, r.src, r.src_mask))
        return false;
    QVA_TRACE(3, "net.qvx", "check drule dom:%d iph_dst: %x : %x/%x", int(dom_id), dst, qv::load_be32(r.dst),
              qv::load_be32(r.dst_mask));
    if (!masked_equal(dst, r.dst, r.dst_mask))
        return false;
    if (proto != 6 && proto != 17)
        return r.sport_lo == 0 && r.dport_lo == 0;
    uint16_t sp = src_port(cp), dp = dst_port(cp);
    QVA_TRACE(3, "net.qvx", "check drule dom:%d src port %d in %d-%d", int(dom_id), int(sp), int(r.sport_lo),
              int(r.sport_hi));
    if (sp < r.sport_lo || sp > r.sport_hi)
        return false;
    QVA_TRACE(3, "net.qvx", "check drule dom:%d dst port %d in %d-%d", int(dom_id), int(dp), int(r.dport_lo),
              int(r.dport_hi));
    return dp >= r.dport_lo && dp <= r.dport_hi;
}

struct walk_result {
    uint32_t vport;
    uint32_t expired;
};

// From the oldest rule: expired ones go; with `match`, the first rule that matches goes too and its
// virtual port is the answer. Nodes are freed after the lock is released.
walk_result walk(drule_list* l, const gf_time& now, bool (*match)(const drule&, core_pkt*, uint32_t), core_pkt* cp,
                 uint32_t dom_id)
{
    walk_result r{0, 0};
    drule_node* gone = nullptr;
    gf_spin_lock(&l->lock);
    drule_node* prev = nullptr;
    for (drule_node* n = l->head; n;) {
        drule_node* next = n->next;
        bool take = false;
        if (expired(n, now)) {
            QVA_TRACE(3, "net.qvx", "drule expiring rule %d", int(n->body.filter_id));
            r.expired++;
            take = true;
        } else if (match && match(n->body, cp, dom_id)) {
            r.vport = n->body.vport;
            QVA_TRACE(3, "net.qvx", "drule allows packet -> virtual port %d dom: %d", int(r.vport), int(dom_id));
            QVA_TRACE(3, "net.qvx", "drule from filter %d allowing packet -> virtual port %d", int(n->body.filter_id),
                      int(r.vport));
            take = true;
        }
        if (take) {
            unlink_after(l, prev, n);
            n->next = gone;
            gone = n;
        } else {
            prev = n;
        }
        if (r.vport)
            break;
        n = next;
    }
    gf_spin_unlock(&l->lock);
    while (gone) {
        drule_node* next = gone->next;
        gf_free(gone);
        gone = next;
    }
    return r;
}

} // namespace

int drule_init(core_dom* dom)
{
    if (!dom)
        return GF_ERR_NO_DOMAIN;
    drule_list* l = &dom->drules;
    l->head = l->tail = nullptr;
    l->count = 0;
    int rc = gf_spinlock_init(&l->lock, 1);
    if (rc)
        return rc;
    l->ready = true;
    return 0;
}

void drule_cleanup(core_dom* dom)
{
    if (!dom || !dom->drules.ready)
        return;
    drule_list* l = &dom->drules;
    gf_spin_lock(&l->lock);
    drule_node* n = l->head;
    l->head = l->tail = nullptr;
    l->count = 0;
    gf_spin_unlock(&l->lock);
    while (n) {
        drule_node* next = n->next;
        gf_free(n);
        n = next;
    }
    gf_spinlock_clear(&l->lock);
    l->ready = false;
}

int drule_add_dom(core_dom* dom, const drule* body)
{
    if (!dom || !body || !dom->drules.ready)
        return GF_ERR_INVAL;
    if (body->vport == 0)
        return GF_ERR_INVAL;
    auto* n = static_cast<drule_node*>(gf_zalloc(sizeof(drule_node)));
    if (!n) {
        QVA_TRACE(2, "net.qvx", "drule elt alloc failure");
        return GF_ERR_NOMEM;
    }
    gf_memmove(&n->body, body, sizeof *body);
    gf_time now, add;
    gf_get_utc_time(&now);
    gf_time_from_sec(&add, body->timeout);
    gf_time_sum(&n->expiry, &now, &add);
    drule_list* l = &dom->drules;
    // Expired rules first make room; a full list refuses, so a rule program in a loop cannot fill memory.
    walk(l, now, nullptr, nullptr, 0);
    gf_spin_lock(&l->lock);
    if (l->count >= DRULE_MAX) {
        gf_spin_unlock(&l->lock);
        gf_free(n);
        QVA_TRACE(2, "net.qvx", "drule list full, rule %d refused", int(body->filter_id));
        return GF_ERR_OVERFLOW;
    }
    if (l->tail)
        l->tail->next = n;
    else
        l->head = n;
    l->tail = n;
    l->count++;
    gf_spin_unlock(&l->lock);
    return 0;
}

int drule_add(const drule* body, core_pkt* cp)
{
    core_dom* dom = cp && cp->conf ? cp->conf->domain.get<core_dom>() : nullptr;
    if (!dom && cp)
        dom = pkt_dom(cp);
    return drule_add_dom(dom, body);
}

uint32_t drules_find_virtual_port(core_pkt* cp)
{
    core_dom* dom = pkt_dom(cp);
    if (!dom->drules.ready)
        return 0;
    return walk(&dom->drules, cp->ts, drule_matches, cp, dom->id).vport;
}

uint32_t drule_expire(core_dom* dom, const gf_time& now)
{
    if (!dom || !dom->drules.ready)
        return 0;
    return walk(&dom->drules, now, nullptr, nullptr, 0).expired;
}

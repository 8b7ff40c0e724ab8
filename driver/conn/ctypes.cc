// Connection types. The index of one filter set cuts the port line at every record bound into
// elementary segments; each segment lists (up to eight) the records whose range covers it, in record
// order, so a query is one binary search. SSL servers sit in a sorted array searched the same way;
// ICMP request types in twelve fixed slots.
#include "driver/conn/ctypes.h"

#include "common/byteorder.h"
#include "compiler/cfg/records.h"
#include "driver/conn/conntrack.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

namespace {

enum : uint32_t {
    CT_F_INBOUND = 0x40000000u,
    CT_F_TCP = 0x20000000u,
    CT_F_UDP = 0x10000000u,
    CT_F_ICMP = 0x08000000u,
    ICMP_TYPES = 39,
    ICMP_PAIRS = 6,
};

struct icmp_pair {
    uint8_t request, reply;
};
const icmp_pair kPairs[ICMP_PAIRS] = {{8, 0}, {13, 14}, {15, 16}, {17, 18}, {35, 36}, {37, 38}};
uint8_t g_icmp_pair[ICMP_TYPES]; // type -> pair number (1..6), 0 = none

struct icmp_slot {
    int16_t count;
    uint8_t types[CTYPE_MAX];
};

struct segment {
    uint32_t start; // the segment runs up to the next segment's start
    uint16_t count;
    uint16_t recs[CTYPE_MAX];
};

struct ssl_node {
    uint32_t addr, port, ssl_id, ifmask;
};

struct ctype_index {
    icmp_slot icmp[ICMP_PAIRS][2]; // [pair - 1][0 inbound, 1 outbound]
    segment* segs;
    uint32_t n_segs;
    ssl_node* ssl;
    uint32_t n_ssl;
};

uint32_t rec_flags(const qvx_ctype_rule& r) { return qv::load_be32(&r.flags); }

bool is_ssl_node(const qvx_ctype_rule& r)
{
    return !(rec_flags(r) & CT_F_ICMP) && r.ssl_id.get() && r.ip.get();
}

// Unsigned order: address, then port.
int ssl_cmp(uint32_t a_addr, uint32_t a_port, uint32_t b_addr, uint32_t b_port)
{
    if (a_addr != b_addr)
        return a_addr < b_addr ? -1 : 1;
    if (a_port != b_port)
        return a_port < b_port ? -1 : 1;
    return 0;
}

void sort_u32(uint32_t* v, uint32_t n)
{
    // Shell sort: no allocation, good enough for a few thousand bounds at install.
    for (uint32_t gap = n / 2; gap > 0; gap /= 2)
        for (uint32_t i = gap; i < n; i++)
            for (uint32_t j = i; j >= gap && v[j - gap] > v[j]; j -= gap) {
                uint32_t t = v[j];
                v[j] = v[j - gap];
                v[j - gap] = t;
            }
}

void sort_ssl(ssl_node* v, uint32_t n)
{
    for (uint32_t i = 1; i < n; i++)
        for (uint32_t j = i; j > 0 && ssl_cmp(v[j - 1].addr, v[j - 1].port, v[j].addr, v[j].port) > 0; j--) {
            ssl_node t = v[j];
            v[j] = v[j - 1];
            v[j - 1] = t;
        }
}

ctype_index* index_of(const qvx_filter_set* fs)
{
    return fs ? fs->cleared.get<ctype_index>() : nullptr;
}

// The segment holding `key`, or null below the first bound.
const segment* find_segment(const ctype_index* ix, uint32_t key)
{
    uint32_t lo = 0, hi = ix->n_segs;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (ix->segs[mid].start <= key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo ? &ix->segs[lo - 1] : nullptr;
}

const ssl_node* find_ssl(const ctype_index* ix, uint32_t addr, uint32_t port)
{
    uint32_t lo = 0, hi = ix->n_ssl;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        int c = ssl_cmp(ix->ssl[mid].addr, ix->ssl[mid].port, addr, port);
        if (c == 0)
            return &ix->ssl[mid];
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

bool if_bit(uint32_t mask, int ifnum) { return gf_ifmask_covers(mask, ifnum); }

} // namespace

void ctypes_init()
{
    gf_memset(g_icmp_pair, 0, sizeof g_icmp_pair);
    for (uint32_t p = 0; p < ICMP_PAIRS; p++) {
        g_icmp_pair[kPairs[p].request] = uint8_t(p + 1);
        g_icmp_pair[kPairs[p].reply] = uint8_t(p + 1);
    }
}

void ctypes_cleanup(qvx_filter_set* fs)
{
    ctype_index* ix = index_of(fs);
    if (!ix)
        return;
    gf_free(ix->segs);
    gf_free(ix->ssl);
    gf_free(ix);
    fs->cleared.clear();
}

void ctypes_release(qvx_config_header* cfg)
{
    if (cfg)
        ctypes_cleanup(cfg->filter_set.get<qvx_filter_set>());
}

int ctypes_build(qvx_config_header* cfg)
{
    auto* fs = cfg ? cfg->filter_set.get<qvx_filter_set>() : nullptr;
    if (!fs)
        return 0;
    ctypes_cleanup(fs);
    uint32_t n = fs->n_ctype_rules.get();
    const auto* recs = fs->ctype_rules.get<const qvx_ctype_rule>();
    if (!n || !recs)
        return 0; // no index answers nothing
    auto* ix = static_cast<ctype_index*>(gf_zalloc(sizeof(ctype_index)));
    if (!ix)
        return 0;
    fs->cleared.set(ix);
    if (g_icmp_pair[8] == 0)
        ctypes_init();

    // SSL servers.
    uint32_t n_ssl = 0;
    for (uint32_t i = 0; i < n; i++)
        n_ssl += is_ssl_node(recs[i]);
    if (n_ssl) {
        ix->ssl = static_cast<ssl_node*>(gf_zalloc(sizeof(ssl_node) * n_ssl));
        if (ix->ssl) {
            for (uint32_t i = 0; i < n; i++) {
                const qvx_ctype_rule& r = recs[i];
                if (!is_ssl_node(r))
                    continue;
                if (r.port_lo.get() != r.port_hi.get())
                    conn_count(CC_PAYLOAD_RUNTIME_ERRS);
                ix->ssl[ix->n_ssl++] = {r.ip.get(), r.port_lo.get(), r.ssl_id.get(), r.ifmask.get()};
            }
            sort_ssl(ix->ssl, ix->n_ssl);
        }
    }

    // ICMP request slots.
    for (uint32_t i = 0; i < n; i++) {
        const qvx_ctype_rule& r = recs[i];
        uint32_t f = rec_flags(r);
        if (!(f & CT_F_ICMP))
            continue;
        uint32_t type = f & 0xFF;
        uint32_t pair = type < ICMP_TYPES ? g_icmp_pair[type] : 0;
        icmp_slot* s = pair ? &ix->icmp[pair - 1][(f & CT_F_INBOUND) ? 0 : 1] : nullptr;
        if (!s || s->count >= CTYPE_MAX) {
            QVA_TRACE(2, "net.qvx", "attempt to add invalid icmp type %d", int(type));
            continue;
        }
        s->types[s->count++] = uint8_t(r.ctype.get());
    }

    // Port segments: every low bound and every high bound + 1 starts one.
    auto* bounds = static_cast<uint32_t*>(gf_alloc(sizeof(uint32_t) * 2 * n));
    if (!bounds)
        return 0;
    uint32_t nb = 0;
    for (uint32_t i = 0; i < n; i++) {
        const qvx_ctype_rule& r = recs[i];
        if ((rec_flags(r) & CT_F_ICMP) || is_ssl_node(r) || r.port_hi.get() < r.port_lo.get())
            continue;
        bounds[nb++] = r.port_lo.get();
        bounds[nb++] = r.port_hi.get() + 1;
    }
    sort_u32(bounds, nb);
    uint32_t uniq = 0;
    for (uint32_t i = 0; i < nb; i++)
        if (uniq == 0 || bounds[uniq - 1] != bounds[i])
            bounds[uniq++] = bounds[i];
    if (uniq) {
        ix->segs = static_cast<segment*>(gf_zalloc(sizeof(segment) * uniq));
        if (ix->segs) {
            ix->n_segs = uniq;
            for (uint32_t i = 0; i < uniq; i++)
                ix->segs[i].start = bounds[i];
            for (uint32_t i = 0; i < n; i++) {
                const qvx_ctype_rule& r = recs[i];
                if ((rec_flags(r) & CT_F_ICMP) || is_ssl_node(r) || r.port_hi.get() < r.port_lo.get())
                    continue;
                const segment* first = find_segment(ix, r.port_lo.get());
                for (uint32_t s = uint32_t(first - ix->segs); s < uniq && ix->segs[s].start <= r.port_hi.get(); s++) {
                    segment& sg = ix->segs[s];
                    if (sg.count < CTYPE_MAX)
                        sg.recs[sg.count++] = uint16_t(i);
                }
            }
        }
    }
    gf_free(bounds);
    return 0;
}

int ctypes_recompute(const qvx_filter_set* fs, int ifnum, ctype_query* q)
{
    q->types[0] = 0;
    q->ssl_id = 0;
    const ctype_index* ix = index_of(fs);
    if (q->proto == 1) {
        QVA_TRACE(3, "net.qvx", "lookup ctype for icmp_type=%d, incoming=%d", int(q->src_port), int(q->incoming));
        uint32_t type = q->src_port;
        if (!ix || type >= ICMP_TYPES || !g_icmp_pair[type])
            return 0;
        uint32_t pair = g_icmp_pair[type];
        if (kPairs[pair - 1].request != type)
            return 0;
        const icmp_slot& s = ix->icmp[pair - 1][q->incoming ? 0 : 1];
        for (int i = 0; i < s.count; i++)
            q->types[i] = s.types[i];
        if (s.count < CTYPE_MAX)
            q->types[s.count] = 0;
        return s.count;
    }
    QVA_TRACE(3, "net.qvx", "ip_proto = %d, incoming=%d, source = %x dest=%x src_port = %d dest_port=%d", int(q->proto),
              int(q->incoming), q->src_ip, q->dst_ip, int(q->src_port), int(q->dst_port));
    uint32_t key = q->dst_port;
    if (q->vport_id && fs) {
        uint32_t nw = fs->n_dynports.get();
        const auto* w = fs->dynports.get<const qv::be32>();
        for (uint32_t i = 0; w && i + 1 < nw; i += 2)
            if (w[i].get() == q->vport_id) {
                key = w[i + 1].get();
                QVA_TRACE(3, "net.qvx", "compute ctypes, virtual port id = %d mapped to virtual port no. %d",
                          int(q->vport_id), int(key));
                break;
            }
    }
    if (!ix || !ix->segs || (q->proto != 6 && q->proto != 17))
        return 0;
    const segment* sg = find_segment(ix, key);
    if (!sg)
        return 0;
    const auto* recs = fs->ctype_rules.get<const qvx_ctype_rule>();
    uint32_t want = q->proto == 6 ? CT_F_TCP : CT_F_UDP;
    uint32_t seen[8] = {};
    int n = 0;
    bool full = false;
    for (uint32_t i = 0; i < sg->count && !full; i++) {
        const qvx_ctype_rule& r = recs[sg->recs[i]];
        uint32_t f = rec_flags(r);
        if (!if_bit(r.ifmask.get(), ifnum) || !(f & want) || ((f & CT_F_INBOUND) != 0) != (q->incoming != 0))
            continue;
        // A type bound to one server applies to connections to that server only.
        if (uint32_t ip = r.ip.get(); ip && ip != q->dst_ip)
            continue;
        uint32_t t = r.ctype.get() & 0xFF;
        if (seen[t / 32] >> (t % 32) & 1)
            continue;
        seen[t / 32] |= 1u << (t % 32);
        if (t == 0) {
            q->ssl_id = r.ssl_id.get();
            continue;
        }
        if (n == CTYPE_MAX) {
            full = true;
            break;
        }
        q->types[n++] = uint8_t(t);
    }
    if (n < CTYPE_MAX)
        q->types[n] = 0;
    if (q->proto == 6 && n > 0 && ix->ssl) {
        const ssl_node* s = find_ssl(ix, q->dst_ip, key);
        if (s && if_bit(s->ifmask, ifnum)) {
            if (q->ssl_id)
                conn_count(CC_PAYLOAD_RUNTIME_ERRS);
            q->ssl_id = s->ssl_id;
        }
    }
    return n;
}

int ctypes_find(const qvx_filter_set* fs, core_pkt* cp, uint32_t vport_id, ctype_query* q, int reverse)
{
    gf_memset(q, 0, sizeof *q);
    q->vport_id = vport_id;
    const auto& ps = cp->__parsed;
    q->proto = ps.trans_hdr_len ? ps.trans_hdr_type : 256;
    bool out = core_pkt_outgoing(cp);
    const uint8_t* ip = cp->__cache.net.bytes;
    const uint8_t* th = cp->__cache.trans.ip_transport;
    bool v4 = ps.net_hdr_type == 0x0800 && ps.net_hdr_len >= 20;
    uint32_t src = v4 ? qv::load_be32(ip + 12) : 0;
    uint32_t dst = v4 ? qv::load_be32(ip + 16) : 0;
    if (q->proto == 6 || q->proto == 17) {
        uint32_t sp = qv::load_be16(th), dp = qv::load_be16(th + 2);
        if (!reverse) {
            q->incoming = !out;
            q->src_ip = src, q->dst_ip = dst, q->src_port = sp, q->dst_port = dp;
        } else {
            q->incoming = out;
            q->src_ip = dst, q->dst_ip = src, q->src_port = dp, q->dst_port = sp;
        }
    } else if (q->proto == 1) {
        q->incoming = !out;
        q->src_ip = src, q->dst_ip = dst;
        q->src_port = th[0];
    }
    int ifnum = cp->gfdev ? int(cp->gfdev->id) : -1;
    return ctypes_recompute(fs, ifnum, q);
}

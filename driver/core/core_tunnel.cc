#include "driver/core/core_tunnel.h"

#include "common/byteorder.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

using qv::load_be16;
using qv::load_be32;
using qv::store_be16;

namespace {

constexpr uint16_t kTeredoPort = 3544;

tr_result strip(tr_kind kind, uint16_t type, uint32_t off)
{
    return {0, kind, type, uint16_t(off)};
}

// Depth rule: below the limit strip; at it drop or pass on uninspected.
tr_result depth_check(const tr_settings& s, uint32_t depth, tr_result r)
{
    uint32_t limit = s.max_depth < TR_DEPTH_CAP ? s.max_depth : uint32_t(TR_DEPTH_CAP);
    if (depth < limit)
        return r;
    if (s.drop_depth_exceeded)
        return {GF_ERR_TUNNEL_DEPTH, TR_NONE, 0, 0};
    return {0, TR_NONE, 0, 0};
}

tr_result teredo(const tr_settings& s, const uint8_t* udp_payload, uint32_t n)
{
    uint32_t v6 = 0;
    bool origin = false;
    if (transition_preparse_teredo(udp_payload, n, &v6, &origin) != 0)
        return {0, TR_NONE, 0, 0};
    const uint8_t* dst = udp_payload + v6 + 24;
    bool anomaly = origin && load_be32(dst) == 0x20010000u;
    if (anomaly && s.drop_teredo_anomalies)
        return {GF_ERR_UNKNOWN_OP, TR_NONE, 0, 0};
    return {0, TR_NONE, 0, 0};
}

} // namespace

int transition_preparse_teredo(const uint8_t* p, uint32_t len, uint32_t* ipv6_off, bool* has_origin)
{
    uint32_t at = 0;
    *has_origin = false;
    for (;;) {
        if (len < at || len - at < 40)
            return GF_ERR_TUNNEL;
        const uint8_t* q = p + at;
        if (q[0] != 0) {
            if ((q[0] >> 4) != 6) {
                QVA_TRACE(3, "trns", "TRNS: not Teredo: ofs=%u {%u,%u}", at, q[0], q[1]);
                return GF_ERR_TUNNEL;
            }
            *ipv6_off = at;
            return 0;
        }
        if (q[1] == 0) {
            *has_origin = true;
            if (len - at - 8 < 40)
                return GF_ERR_TUNNEL;
            at += 8;
        } else if (q[1] == 1) {
            at += 13 + q[2] + q[3];
        } else {
            return GF_ERR_TUNNEL;
        }
    }
}

tr_result transition_classify(const tr_settings& s, uint16_t ethertype, const uint8_t* ip, uint32_t len,
                              uint32_t l4_off, uint8_t l4_proto, uint32_t depth)
{
    const tr_result none{0, TR_NONE, 0, 0};
    if (ethertype == 0x86DD) {
        if (s.filter_v6 == 0 || len < 40 || (ip[0] >> 4) != 6 || l4_proto != 4)
            return none;
        if (s.filter_v6 == 2)
            return {GF_ERR_TUNNEL, TR_NONE, 0, 0};
        return depth_check(s, depth, strip(TR_4IN6, 0x0800, l4_off));
    }
    if (ethertype != 0x0800 || s.filter_v4 == 0 || len < 20 || (ip[0] >> 4) != 4)
        return none;
    uint32_t hl = (ip[0] & 15) * 4u;
    if (hl < 20 || hl > len)
        return none;
    uint8_t proto = ip[9];
    bool fragment = (load_be16(ip + 6) & 0x3FFF) != 0; // only whole datagrams carry a header to read
    tr_result r = none;
    if (proto == 4) {
        r = strip(TR_IPIP, 0x0800, hl);
    } else if (proto == 41) {
        r = strip(TR_6IN4, 0x86DD, hl);
    } else if (proto == 47) {
        if (s.filter_v4 == 2)
            return {GF_ERR_TUNNEL, TR_NONE, 0, 0};
        if (fragment || len < hl + 4)
            return {GF_ERR_TUNNEL, TR_NONE, 0, 0};
        uint16_t flags = load_be16(ip + hl);
        if ((flags & 0xE000) || (flags & 0x0002))
            return {GF_ERR_TUNNEL, TR_NONE, 0, 0};
        // A sequence number (the only optional field left) sits between the header and the inner
        // packet.
        r = strip(TR_GRE, load_be16(ip + hl + 2), hl + 4 + ((flags & 0x1000) ? 4 : 0));
    } else if (proto == 17 && !fragment && len >= hl + 8 && len - hl - 8 >= 40) {
        uint16_t sp = load_be16(ip + hl), dp = load_be16(ip + hl + 2);
        if (s.strict_teredo_port && sp != kTeredoPort && dp != kTeredoPort)
            return none;
        QVA_TRACE(4, "trns", "packet might be Teredo");
        if (s.filter_v4 == 2)
            return {GF_ERR_TUNNEL, TR_NONE, 0, 0};
        return teredo(s, ip + hl + 8, len - hl - 8);
    } else {
        return none;
    }
    if (s.filter_v4 == 2)
        return {GF_ERR_TUNNEL, TR_NONE, 0, 0};
    return depth_check(s, depth, r);
}

int transition_header_copy(const tr_level& l, bool reverse, uint8_t* dst, uint32_t room)
{
    if (l.inner_off == 0 || room < l.inner_off)
        return GF_ERR_NOSPACE;
    gf_memmove(dst, l.outer, l.inner_off);
    if (reverse) {
        uint32_t a = l.family == 4 ? 12 : 8, n = l.family == 4 ? 4 : 16;
        if (a + 2 * n > l.inner_off)
            return GF_ERR_NOSPACE;
        gf_memmove(dst + a, l.outer + a + n, n);
        gf_memmove(dst + a + n, l.outer + a, n);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// The packet path's side: the stage, the inner packet object and its operations.

namespace {

gf_cached_allocator* g_tr_alloc;

tr_pkt* as_tr(gf_pkt* p)
{
    return reinterpret_cast<tr_pkt*>(p);
}

int trp_frame_header(gf_pkt* p, const uint8_t** frame, uint32_t* link_len, uint16_t* type)
{
    tr_pkt* t = as_tr(p);
    *frame = t->link;
    *link_len = 14;
    *type = t->inner_type;
    return 0;
}

uint32_t trp_length(gf_pkt* p)
{
    return as_tr(p)->inner_len;
}

int trp_read_start(gf_pkt* p)
{
    tr_pkt* t = as_tr(p);
    if (t->reading)
        return GF_ERR_BUSY;
    int rc = core_pkt_iterate_start(t->outer, CORE_ITER_FRAME, t->inner_off);
    if (rc)
        return rc;
    t->reading = true;
    t->read_pos = 0;
    return 0;
}

// Pieces of the outer packet, clipped to the inner datagram (the outer frame may carry padding).
int trp_read(gf_pkt* p, const uint8_t** data, uint32_t* len)
{
    tr_pkt* t = as_tr(p);
    if (!t->reading || t->read_pos >= t->inner_len)
        return GF_ERR_ITER_DONE;
    int rc = core_pkt_iterate_read(t->outer, data, len);
    if (rc)
        return rc;
    if (*len > t->inner_len - t->read_pos)
        *len = t->inner_len - t->read_pos;
    t->read_pos += *len;
    return 0;
}

void trp_read_end(gf_pkt* p)
{
    tr_pkt* t = as_tr(p);
    if (t->reading)
        core_pkt_iterate_end(t->outer);
    t->reading = false;
}

void trp_event_notify(gf_pkt*) {}

int trp_tunnel_depth(gf_pkt* p)
{
    return int(as_tr(p)->depth);
}

uint32_t packet_depth(core_pkt* cp)
{
    gf_pkt* p = cp->raw_pkt;
    int d = p && p->ops.get_tunnel_depth ? p->ops.get_tunnel_depth(p) : 0;
    return d > 0 ? uint32_t(d) : 0;
}

// The length of the IP datagram (the frame may be longer).
uint32_t datagram_length(const core_pkt* cp)
{
    const auto& ps = cp->__parsed;
    const uint8_t* nh = cp->__cache.net.bytes;
    uint32_t n = ps.net_hdr_type == 0x0800 ? load_be16(nh + 2) : 40u + load_be16(nh + 4);
    return n < ps.frame_payload_len ? n : ps.frame_payload_len;
}

// Whether the classifier has anything to look at: a tunnel protocol or a Teredo candidate.
bool may_be_tunnel(const core_pkt* cp)
{
    const auto& ps = cp->__parsed;
    if (ps.net_hdr_type == 0x86DD)
        return ps.ip_proto == 4;
    if (ps.net_hdr_type != 0x0800)
        return false;
    uint8_t p = ps.ip_proto;
    return p == 4 || p == 41 || p == 47 || (p == 17 && ps.trans_hdr_len == 8 && ps.payload_len >= 40);
}

enum : uint32_t {
    // Enough for the outer headers and a Teredo payload with its longest indications.
    TR_PEEK = 60 + 8 + 8 + 13 + 255 + 255 + 40,
};

// The first bytes of the datagram, contiguous.
uint32_t peek(core_pkt* cp, uint8_t* buf, uint32_t cap)
{
    uint32_t want = datagram_length(cp);
    uint32_t got = 0;
    core_pkt_copy(cp, CORE_ITER_FRAME, 0, buf, want < cap ? want : cap, &got);
    return got;
}

} // namespace

const gf_pkt_ops tr_pkt_ops = {
    trp_frame_header, trp_length,       trp_read_start, trp_read, trp_read_end, nullptr,
    nullptr,          trp_event_notify, nullptr,        nullptr,  trp_tunnel_depth, nullptr,
};

tr_settings transition_settings(const qvx_config_header* c)
{
    tr_settings s{};
    s.filter_v4 = core_setting(c, QVA_SET_TUNNEL_V4);
    s.filter_v6 = core_setting(c, QVA_SET_TUNNEL_V6);
    s.strict_teredo_port = core_setting(c, QVA_SET_TEREDO_STRICT) != 0;
    s.drop_teredo_anomalies = core_setting(c, QVA_SET_TEREDO_DROP) != 0;
    s.max_depth = core_setting(c, QVA_SET_TUNNEL_DEPTH);
    s.drop_depth_exceeded = core_setting(c, QVA_SET_TUNNEL_DEPTH_DROP) != 0;
    return s;
}

int transition_pkt_filter(core_pkt* cp, uint32_t hook_mask)
{
    const auto& ps = cp->__parsed;
    if (ps.net_hdr_type != 0x0800 && ps.net_hdr_type != 0x86DD)
        return 0;
    if (!cp->conf || !cp->gfdev) {
        QVA_TRACE(2, "trns", "TRNS: no configuration or domain");
        return 1;
    }
    if (!may_be_tunnel(cp))
        return 0;
    tr_settings s = transition_settings(cp->conf);
    if ((ps.net_hdr_type == 0x0800 && s.filter_v4 == 0) || (ps.net_hdr_type == 0x86DD && s.filter_v6 == 0))
        return 0;
    uint8_t buf[TR_PEEK];
    uint32_t n = peek(cp, buf, sizeof buf);
    uint32_t depth = packet_depth(cp);
    bool v6 = ps.net_hdr_type == 0x86DD;
    uint32_t l4_off = v6 ? ps.trans_hdr_off : ps.net_hdr_len;
    tr_result r = transition_classify(s, ps.net_hdr_type, buf, n, l4_off, ps.ip_proto, depth);
    if (r.rc) {
        QVA_TRACE(3, "trns", "TRNS: packet #%u refused, rc=%d", cp->seq, r.rc);
        return 1;
    }
    if (r.kind == TR_NONE)
        return 0;
    if (!g_tr_alloc)
        return 1;
    auto* t = static_cast<tr_pkt*>(gf_cached_alloc(g_tr_alloc));
    if (!t)
        return 1;
    gf_memset(t, 0, sizeof *t);
    t->pkt.ops = tr_pkt_ops;
    t->outer = cp;
    t->depth = depth + 1;
    t->inner_off = r.inner_off;
    t->inner_type = r.inner_type;
    uint32_t total = datagram_length(cp);
    t->inner_len = total > r.inner_off ? total - r.inner_off : 0;
    gf_memmove(t->link, cp->__cache.link, 12);
    store_be16(t->link + 12, r.inner_type);
    // The outer packet's read is closed after its parse; the inner packet reads through it.
    QVA_TRACE(3, "trns", "TRNS: stripped off tunnel, recursing into core_pkt_hook()");
    int v = core_pkt_hook(&t->pkt, cp->gfdev, int(cp->flags & CORE_PKT_IS_OUTGOING), hook_mask);
    QVA_TRACE(3, "trns", "TRNS: processing... rc=%d", v);
    gf_cached_free(g_tr_alloc, t);
    return v;
}

int dom_transition_init(core_dom*)
{
    if (!g_tr_alloc)
        g_tr_alloc = gf_cached_allocator_new(sizeof(tr_pkt), "tr_pkt", 0, 2);
    return g_tr_alloc ? 0 : GF_ERR_NOMEM;
}

void dom_transition_exit(core_dom*)
{
    if (g_tr_alloc)
        gf_cached_allocator_delete(g_tr_alloc);
    g_tr_alloc = nullptr;
}

int transition_tunnel_headers(core_pkt* cp, bool reverse, uint8_t* dst, uint32_t room, uint32_t* len,
                              core_pkt** outermost)
{
    *len = 0;
    *outermost = cp;
    // Innermost level first; the frame is built outermost first.
    tr_pkt* levels[TR_DEPTH_CAP + 1];
    uint32_t n = 0;
    for (core_pkt* p = cp; packet_depth(p) > 0;) {
        if (p->raw_pkt->ops.get_tunnel_depth != trp_tunnel_depth || n > TR_DEPTH_CAP)
            return GF_ERR_TUNNEL;
        tr_pkt* t = as_tr(p->raw_pkt);
        levels[n++] = t;
        p = t->outer;
        *outermost = p;
    }
    uint32_t at = 0;
    while (n) {
        tr_pkt* t = levels[--n];
        core_pkt* outer = t->outer;
        uint8_t hdr[TR_PEEK];
        uint32_t got = 0;
        if (t->inner_off > sizeof hdr || t->inner_off > room - at)
            return GF_ERR_NOSPACE;
        if (core_pkt_copy(outer, CORE_ITER_FRAME, 0, hdr, t->inner_off, &got) != 0 || got != t->inner_off)
            return GF_ERR_TUNNEL;
        tr_level l{hdr, t->inner_off, uint8_t(outer->__parsed.net_hdr_type == 0x86DD ? 6 : 4)};
        int rc = transition_header_copy(l, reverse, dst + at, room - at);
        if (rc)
            return rc;
        at += t->inner_off;
    }
    *len = at;
    return 0;
}

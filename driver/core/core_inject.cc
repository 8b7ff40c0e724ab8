#include "driver/core/core_inject.h"

#include "common/byteorder.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_trace.h"
#include "driver/core/core_tunnel.h"
#include "driver/core/qva_dispatch.h"
#include "driver/platform/gf_platform.h"

using qv::load_be16;
using qv::load_be32;
using qv::store_be16;
using qv::store_be32;

namespace {

// What one injection function checks and completes.
struct inject_spec {
    uint8_t family; // 4 or 6
    uint8_t proto;  // transport whose checksum is completed; 0: the network header alone
    const char* name;
};

constexpr inject_spec kIp{4, 0, "core_inject_ip_pkt"};
constexpr inject_spec kIpv6{6, 0, "core_inject_ipv6_pkt"};
constexpr inject_spec kTcp{4, 6, "core_inject_tcp_pkt"};
constexpr inject_spec kUdp{4, 17, "core_inject_udp_pkt"};
constexpr inject_spec kIcmp{4, 1, "core_inject_icmp_pkt"};
constexpr inject_spec kTcp6{6, 6, "core_inject_tcp6_pkt"};
constexpr inject_spec kUdp6{6, 17, "core_inject_udp6_pkt"};
constexpr inject_spec kIcmp6{6, 58, "core_inject_icmp6_pkt"};

// Length of the transport header of `proto` that starts at l4 with `after` bytes from there:
// TCP by its data offset, UDP 8, ICMP and ICMPv6 all the rest, others none.
int transport_len(uint8_t proto, const uint8_t* l4, uint32_t after, uint32_t* out)
{
    switch (proto) {
    case 6:
        if (after < 13)
            return GF_ERR_HDR_SUM;
        if ((l4[12] >> 4) < 5)
            return GF_ERR_BAD_TCP;
        *out = (l4[12] >> 4) * 4u;
        break;
    case 17: *out = 8; break;
    case 1:
    case 58: *out = after; break;
    default: *out = 0;
    }
    return after < *out ? GF_ERR_HDR_SUM : 0;
}

// Fills in the checksums that s names, after checking that every header it reads lies within the
// bytes given.
int complete(const inject_spec& s, uint8_t* net, uint32_t net_len, uint8_t* trans, uint32_t trans_len,
             const uint8_t* data, uint32_t data_len)
{
    if (!net || (s.proto && !trans) || (data_len && !data))
        return GF_ERR_INVAL;
    if (s.family == 4) {
        uint32_t hl = (net[0] & 15) * 4u;
        if (net_len < 20 || hl < 20 || hl > net_len)
            return GF_ERR_BAD_IP;
        gf_set_ip_xsum(net);
    } else if (net_len < 40) {
        return GF_ERR_BAD_IP;
    }
    bool v4 = s.family == 4;
    switch (s.proto) {
    case 6:
        if (trans_len < 20 || (trans[12] >> 4) < 5 || (trans[12] >> 4) * 4u > trans_len)
            return GF_ERR_BAD_TCP;
        (v4 ? gf_set_tcp_full_xsum : gf_set_tcp6_full_xsum)(net, trans, data, data_len);
        break;
    case 17:
        if (trans_len < 8)
            return GF_ERR_HDR_SUM;
        (v4 ? gf_set_udp_full_xsum : gf_set_udp6_full_xsum)(net, trans, data, data_len);
        // A computed zero goes out as all ones: zero means "no checksum" (and is illegal in IPv6).
        if (load_be16(trans + 6) == 0)
            store_be16(trans + 6, 0xFFFF);
        break;
    case 1:
    case 58:
        if (trans_len < 4)
            return GF_ERR_HDR_SUM;
        (v4 ? gf_set_icmp_full_xsum : gf_set_icmp6_full_xsum)(net, trans, trans_len, data, data_len);
        break;
    default: break;
    }
    return 0;
}

int inject(const inject_spec& s, core_dom* dom, uint32_t dev_id, uint32_t dir, const uint8_t* link,
           uint32_t link_len, uint8_t* net, uint32_t net_len, uint8_t* trans, uint32_t trans_len,
           const uint8_t* data, uint32_t data_len)
{
    int rc = complete(s, net, net_len, trans, trans_len, data, data_len);
    if (rc != 0)
        return rc;
    return gf_dev_inject(dom, dev_id, dir, link, link_len, net, net_len, trans, trans_len, data, data_len);
}

void write_u32(void* out, int32_t value, uint32_t dir)
{
    uint8_t v[4];
    store_be32(v, uint32_t(value));
    qva_copy_out(out, v, 4, dir);
}

int inject_ioctl(const qva_ioctl_args* a)
{
    return qva_inject_user_pkt(a->dom, a->in, a->in_len, QVA_COPY_FROM_USER, a->out, a->out_len, QVA_COPY_TO_USER,
                               a->produced);
}

constexpr uint32_t kInjectFn = 50;

} // namespace

uint16_t core_inet_csum(const uint8_t* p, uint32_t n, uint32_t sum)
{
    sum += dataxsum(p, 0, n);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

int core_ipv4_complete(uint8_t* ip, uint32_t len)
{
    if (len < 20 || (ip[0] >> 4) != 4)
        return GF_ERR_BAD_IP;
    uint32_t hl = (ip[0] & 15) * 4u;
    if (hl < 20 || hl > len)
        return GF_ERR_BAD_IP;
    const inject_spec* s = &kIp;
    switch (ip[9]) {
    case 6: s = &kTcp; break;
    case 17: s = &kUdp; break;
    case 1: s = &kIcmp; break;
    default: break;
    }
    uint32_t l4 = 0;
    int rc = transport_len(s->proto, ip + hl, len - hl, &l4);
    if (rc == 0)
        rc = complete(*s, ip, hl, ip + hl, l4, ip + hl + l4, len - hl - l4);
    return rc == GF_ERR_BAD_TCP ? GF_ERR_HDR_SUM : rc;
}

#define QVA_INJECT_FN(fn, spec)                                                                                       \
    int fn(core_dom* dom, uint32_t dev_id, uint32_t dir, const uint8_t* link, uint32_t link_len, uint8_t* net,      \
           uint32_t net_len, uint8_t* trans, uint32_t trans_len, const uint8_t* data, uint32_t data_len)              \
    {                                                                                                                 \
        return inject(spec, dom, dev_id, dir, link, link_len, net, net_len, trans, trans_len, data, data_len);       \
    }
QVA_INJECT_FN(core_inject_ip_pkt, kIp)
QVA_INJECT_FN(core_inject_ipv6_pkt, kIpv6)
QVA_INJECT_FN(core_inject_tcp_pkt, kTcp)
QVA_INJECT_FN(core_inject_udp_pkt, kUdp)
QVA_INJECT_FN(core_inject_icmp_pkt, kIcmp)
QVA_INJECT_FN(core_inject_tcp6_pkt, kTcp6)
QVA_INJECT_FN(core_inject_udp6_pkt, kUdp6)
QVA_INJECT_FN(core_inject_icmp6_pkt, kIcmp6)
#undef QVA_INJECT_FN

namespace {

// Where the outer network headers of the tunnel levels lie in a rebuilt header block, outermost first.
struct link_levels {
    uint32_t n;
    uint32_t off[TR_DEPTH_CAP];
    uint8_t family[TR_DEPTH_CAP];
};

// The first n bytes of a parsed packet from its network header on.
int read_head(core_pkt* cp, uint8_t* dst, uint32_t n)
{
    int rc = core_pkt_iterate_start(cp, CORE_ITER_FRAME, 0);
    if (rc != 0)
        return rc;
    uint32_t at = 0;
    const uint8_t* p;
    uint32_t len;
    while (at < n && (rc = core_pkt_iterate_read(cp, &p, &len)) == 0) {
        uint32_t c = len < n - at ? len : n - at;
        gf_memmove(dst + at, p, c);
        at += c;
    }
    core_pkt_iterate_end(cp);
    return at == n ? 0 : GF_ERR_HDR_SUM;
}

// The link header of the outermost packet, then the outer headers of each tunnel level down to cp;
// `above` bytes of headers of the levels above cp follow later. Each level's addresses are swapped
// with reverse.
int build_headers(core_pkt* cp, int reverse, uint32_t above, uint8_t** out, uint32_t* out_len, uint32_t* room,
                  link_levels* lv, uint32_t depth)
{
    gf_pkt* p = cp->raw_pkt;
    bool inner = (cp->flags & CORE_PKT_IS_INNER) ||
                 (p && p->ops.get_tunnel_depth && p->ops.get_tunnel_depth(p) > 0);
    if (!inner) {
        uint32_t link = cp->__parsed.link_hdr_len;
        // Only the cached bytes of the link header are known here.
        if (link < 14 || link > sizeof cp->__cache.link)
            return GF_ERR_BAD_ETH;
        auto* buf = static_cast<uint8_t*>(gf_zalloc(above + link + 16));
        if (!buf)
            return GF_ERR_NOMEM;
        // The whole header first (a VLAN tag stays), then the addresses in the direction asked for.
        gf_memmove(buf, cp->__cache.link, link);
        pkt_util_init_ethh(cp, buf, reverse);
        *out = buf;
        *out_len = link;
        *room = above + 16;
        return 0;
    }
    // Only the module's own tunnel objects say which packet carried them.
    if (!p || p->ops.get_tunnel_depth != tr_pkt_ops.get_tunnel_depth)
        return GF_ERR_TUNNEL;
    if (depth >= TR_DEPTH_CAP)
        return GF_ERR_TUNNEL_DEPTH;
    const tr_pkt* t = reinterpret_cast<const tr_pkt*>(p);
    uint32_t n = t->inner_off;
    int rc = build_headers(t->outer, reverse, above + n, out, out_len, room, lv, depth + 1);
    if (rc != 0)
        return rc;
    auto* head = static_cast<uint8_t*>(gf_alloc(n ? n : 1));
    rc = head ? read_head(t->outer, head, n) : GF_ERR_NOMEM;
    uint8_t family = t->outer->__parsed.net_hdr_type == 0x86DD ? 6 : 4;
    if (rc == 0)
        rc = transition_header_copy(tr_level{head, t->inner_off, family}, reverse != 0, *out + *out_len, *room);
    gf_free(head);
    if (rc != 0) {
        gf_free(*out);
        *out = nullptr;
        *out_len = 0;
        return rc;
    }
    lv->off[lv->n] = *out_len;
    lv->family[lv->n] = family;
    lv->n++;
    *out_len += n;
    *room -= n;
    return 0;
}

int create_link_headers(core_pkt* cp, int reverse, uint8_t** out, uint32_t* out_len, link_levels* lv)
{
    *out = nullptr;
    *out_len = 0;
    lv->n = 0;
    uint32_t room = 0;
    return build_headers(cp, reverse, 0, out, out_len, &room, lv, 0);
}

// The outer headers carry the lengths of the packet they carried; they are set for the one sent now
// (inner_len bytes after the block) and their IPv4 checksums done again.
void fit_outer_headers(uint8_t* block, uint32_t block_len, const link_levels& lv, uint32_t inner_len)
{
    for (uint32_t i = 0; i < lv.n; i++) {
        uint8_t* h = block + lv.off[i];
        uint32_t total = block_len - lv.off[i] + inner_len;
        if (lv.family[i] == 4) {
            store_be16(h + 2, uint16_t(total));
            gf_set_ip_xsum(h);
        } else {
            store_be16(h + 4, uint16_t(total - 40));
        }
    }
}

} // namespace

int transition_create_link_headers(core_pkt* cp, void*, int reverse, uint8_t** out, uint32_t* out_len)
{
    link_levels lv;
    return create_link_headers(cp, reverse, out, out_len, &lv);
}

int gf_pkt_send_tcp_ctl(core_pkt* cp, conntrack_conn*, uint32_t seq, uint32_t ack, uint16_t win,
                        uint8_t flags, const uint8_t* opts, uint32_t optlen, int reply)
{
    const auto& ps = cp->__parsed;
    uint16_t type = ps.net_hdr_type;
    if (!cp->gfdev || ps.trans_hdr_type != 6 || ps.trans_hdr_len < 20 || (type != 0x0800 && type != 0x86DD))
        return GF_ERR_INVAL;
    // The data offset counts 32-bit words and tops out at 15.
    if ((optlen & 3) || optlen > 40 || (optlen && !opts))
        return GF_ERR_INVAL;
    uint8_t* link = nullptr;
    uint32_t link_len = 0;
    link_levels lv;
    int rc = create_link_headers(cp, reply, &link, &link_len, &lv);
    if (rc != 0)
        return rc;
    fit_outer_headers(link, link_len, lv, (type == 0x0800 ? 40 : 60) + optlen);
    auto* tcp = static_cast<uint8_t*>(gf_zalloc(20 + optlen));
    if (!tcp) {
        gf_free(link);
        return GF_ERR_NOMEM;
    }
    const uint8_t* th = cp->__cache.trans.ip_transport;
    gf_memmove(tcp, th + (reply ? 2 : 0), 2);
    gf_memmove(tcp + 2, th + (reply ? 0 : 2), 2);
    store_be32(tcp + 4, seq);
    store_be32(tcp + 8, ack);
    tcp[12] = uint8_t((5 + optlen / 4) << 4);
    tcp[13] = flags;
    store_be16(tcp + 14, win);
    if (optlen)
        gf_memmove(tcp + 20, opts, optlen);
    // Out through the interface when the segment leaves the host.
    uint32_t dir = (reply != 0) != core_pkt_outgoing(cp) ? 1 : 0;
    core_dom* dom = cp->gfdev->domain;
    uint32_t dev = cp->gfdev->id;
    if (type == 0x0800) {
        uint8_t iph[20];
        pkt_util_init_iph(cp, iph, uint16_t(40 + optlen), reply);
        store_be16(iph + 6, 0x4000);
        iph[9] = 6;
        rc = core_inject_tcp_pkt(dom, dev, dir, link, link_len, iph, 20, tcp, 20 + optlen, nullptr, 0);
    } else {
        uint8_t ip6h[40];
        pkt_util_init_ip6h(cp, ip6h, uint16_t(20 + optlen), 6, reply);
        rc = core_inject_tcp6_pkt(dom, dev, dir, link, link_len, ip6h, 40, tcp, 20 + optlen, nullptr, 0);
    }
    gf_free(tcp);
    gf_free(link);
    return rc;
}

int core_pkt_tcp_opt_parser_start(core_tcp_opt_parser* op, core_pkt* cp)
{
    *op = {};
    uint32_t hl = cp->__parsed.trans_hdr_len;
    if (cp->__parsed.trans_hdr_type != 6 || hl <= 20)
        return 0;
    int rc = core_pkt_iterate_start(cp, CORE_ITER_TRANSPORT, 20);
    if (rc == 0) {
        op->iterating = 1;
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        rc = core_pkt_iterate_read(cp, &p, &n);
        if (rc == 0) {
            // Only the first piece is parsed; an option area split across pieces is cut there.
            op->area = p;
            op->len = n < hl - 20 ? n : hl - 20;
        }
    }
    if (rc != 0) {
        core_pkt_tcp_opt_parser_end(op, cp);
        return rc == GF_ERR_ITER_DONE ? GF_ERR_UNKNOWN : rc;
    }
    return 0;
}

int core_pkt_tcp_opt_parser_next(core_tcp_opt_parser* op, const uint8_t** value, uint32_t* value_len)
{
    while (op->pos < op->len) {
        uint8_t kind = op->area[op->pos];
        if (kind == 0)
            break;
        if (kind == 1) {
            op->pos++;
            continue;
        }
        uint32_t left = op->len - op->pos;
        uint32_t l = left >= 2 ? op->area[op->pos + 1] : 0;
        if (l < 2 || l > left) {
            QVA_TRACE(3, "net", "Invalid Option Length");
            break;
        }
        *value = op->area + op->pos + 2;
        *value_len = l - 2;
        op->pos += l;
        return kind;
    }
    op->pos = op->len;
    return 0;
}

void core_pkt_tcp_opt_parser_end(core_tcp_opt_parser* op, core_pkt* cp)
{
    if (op->iterating)
        core_pkt_iterate_end(cp);
    *op = {};
}

int core_tcp_option_parse(core_pkt* cp, uint8_t kind, uint8_t* buf, uint32_t size)
{
    core_tcp_opt_parser op;
    int rc = core_pkt_tcp_opt_parser_start(&op, cp);
    if (rc != 0)
        return rc;
    rc = GF_ERR_UNAVAIL;
    const uint8_t* v = nullptr;
    uint32_t n = 0;
    for (int k; (k = core_pkt_tcp_opt_parser_next(&op, &v, &n)) != 0;) {
        if (k == kind) {
            uint32_t c = n < size ? n : size;
            if (c)
                gf_memmove(buf, v, c);
            rc = int(c);
            break;
        }
    }
    core_pkt_tcp_opt_parser_end(&op, cp);
    return rc;
}

namespace {

// Walks an option area held whole (a copy, or the packet's own bytes): calls f(kind, option start,
// option length) for each option, as the receiving stack walks them.
template <typename F>
void each_option(const uint8_t* area, uint32_t len, F f)
{
    core_tcp_opt_parser op{area, len, 0, 0};
    const uint8_t* v = nullptr;
    uint32_t n = 0;
    for (int k; (k = core_pkt_tcp_opt_parser_next(&op, &v, &n)) != 0;)
        f(uint8_t(k), uint32_t(v - 2 - area), n + 2);
}

} // namespace

uint32_t core_tcp_option_subtypes(core_pkt* cp, uint8_t kind)
{
    const auto& ps = cp->__parsed;
    if (ps.trans_hdr_type != 6 || ps.trans_hdr_len <= 20)
        return 0;
    // The whole area, whatever pieces the packet comes in: the stack reads them all.
    uint8_t area[40];
    uint32_t got = 0;
    core_pkt_copy(cp, CORE_ITER_TRANSPORT, 20, area, ps.trans_hdr_len - 20u, &got);
    uint32_t seen = 0;
    each_option(area, got, [&](uint8_t k, uint32_t at, uint32_t l) {
        if (k == kind)
            seen |= l > 2 ? 1u << (area[at + 2] >> 4) : 1u << 16;
    });
    return seen;
}

int core_tcp_option_blank(core_pkt* cp, uint8_t kind)
{
    const auto& ps = cp->__parsed;
    if (!core_tcp_option_subtypes(cp, kind))
        return 0;
    gf_pkt* raw = cp->raw_pkt;
    uint8_t* th = raw && raw->ops.write_at ? raw->ops.write_at(raw, ps.trans_hdr_off, ps.trans_hdr_len) : nullptr;
    if (!th)
        return GF_ERR_UNAVAIL;
    uint8_t* area = th + 20;
    const uint32_t len = ps.trans_hdr_len - 20u;
    const uint16_t before = dataxsum(area, 0, len);
    int count = 0;
    each_option(area, len, [&](uint8_t k, uint32_t at, uint32_t l) {
        if (k == kind) {
            gf_memset(area + at, 1, l);
            count++;
        }
    });
    if (raw->ops.is_checksum_verified && raw->ops.is_checksum_verified(raw)) {
        // The stack fills the checksum in after the hook, but not on a packet the hook changed:
        // it goes out with the whole sum.
        store_be16(th + 16, core_pkt_tcp_swcksum(cp));
    } else {
        // RFC 1624: HC' = ~(~HC + ~m + m'), over the option area as one sum.
        uint32_t s = uint16_t(~load_be16(th + 16)) + uint32_t(uint16_t(~before)) + dataxsum(area, 0, len);
        s = (s & 0xFFFF) + (s >> 16);
        s = (s & 0xFFFF) + (s >> 16);
        store_be16(th + 16, uint16_t(~s));
    }
    uint32_t cached = ps.trans_hdr_len < sizeof cp->__cache.trans.ip_transport ? ps.trans_hdr_len
                                                                                 : sizeof cp->__cache.trans.ip_transport;
    gf_memmove(cp->__cache.trans.ip_transport, th, cached);
    return count;
}

int qva_inject_check_head(const uint8_t* in, uint32_t in_len, uint32_t* frame_len)
{
    if (in_len < QVA_INJECT_HEAD)
        return GF_ERR_INVAL;
    uint32_t dev = load_be32(in + 4), n = load_be32(in + 8);
    // The frame must lie within what the caller gave and stay below any real frame's size.
    if (dev > QVA_INJECT_MAX_DEVICE || n == 0 || n > QVA_INJECT_MAX_FRAME || n > in_len - QVA_INJECT_HEAD)
        return GF_ERR_INVAL;
    *frame_len = n;
    return 0;
}

int qva_inject_parse(const uint8_t* f, uint32_t n, inject_frame* out)
{
    *out = {};
    // The link header as a built packet recognises it: 14 bytes, or 18 with an 802.1Q tag.
    if (n < 14)
        return GF_ERR_BAD_ETH;
    uint32_t link = 14;
    uint16_t et = load_be16(f + 12);
    if (et == 0x8100) {
        if (n < 18)
            return GF_ERR_BAD_ETH;
        link = 18;
        et = load_be16(f + 16);
    }
    out->link_len = link;
    out->ethertype = et;
    const uint8_t* ip = f + link;
    uint32_t rest = n - link;
    uint32_t dgram = rest; // bytes of the datagram, without the frame's padding
    if (et == 0x0800) {
        if (rest < 1 || (ip[0] >> 4) != 4 || rest < (ip[0] & 15) * 4u || (ip[0] & 15) < 5)
            return GF_ERR_BAD_IP;
        out->ip_len = (ip[0] & 15) * 4u;
        out->proto = ip[9];
        uint32_t total = load_be16(ip + 2);
        if (total >= out->ip_len && total < rest)
            dgram = total;
    } else if (et == 0x86DD) {
        if (rest < 1 || (ip[0] >> 4) != 6)
            return GF_ERR_BAD_IP;
        if (rest < 40)
            return GF_ERR_HDR_SUM;
        out->ip_len = 40;
        out->proto = ip[6];
        uint32_t total = 40u + load_be16(ip + 4);
        if (total < rest)
            dgram = total;
    } else {
        return GF_ERR_BAD_ETH;
    }
    uint32_t after = dgram - out->ip_len;
    int rc = transport_len(out->proto, ip + out->ip_len, after, &out->l4_len);
    if (rc != 0)
        return rc;
    out->data_len = after - out->l4_len;
    return 0;
}

int qva_inject_user_pkt(core_dom* dom, const void* in, uint32_t in_len, uint32_t in_dir, void* out,
                        uint32_t out_len, uint32_t out_dir, uint32_t* produced)
{
    uint8_t head[QVA_INJECT_HEAD];
    if (!in || in_len < QVA_INJECT_HEAD)
        return GF_ERR_INVAL;
    if (qva_copy_in(head, in, QVA_INJECT_HEAD, in_dir) != 0)
        return GF_ERR_FAULT;
    uint32_t n = 0;
    int rc = qva_inject_check_head(head, in_len, &n);
    if (rc != 0)
        return rc;
    uint32_t flags = load_be32(head), dev_id = load_be32(head + 4);
    auto* frame = static_cast<uint8_t*>(gf_alloc(n));
    if (!frame)
        return GF_ERR_NOMEM;
    if (qva_copy_in(frame, static_cast<const uint8_t*>(in) + QVA_INJECT_HEAD, n, in_dir) != 0) {
        gf_free(frame);
        return GF_ERR_FAULT;
    }
    uint32_t outgoing = flags & QVA_INJECT_OUTGOING;
    if (flags & QVA_INJECT_FILTER) {
        if (!out || out_len < 4) {
            gf_free(frame);
            return GF_ERR_NOSPACE;
        }
        write_u32(out, -1, out_dir);
        gf_dev* dev = nullptr;
        gf_pkt* pkt = nullptr;
        rc = fake_gfdev_new_from_id(&dev, dom, dev_id);
        if (rc == 0)
            rc = fake_pkt_new_from_buffer(&pkt, frame, n, dev_id, int(outgoing), 0);
        int verdict = rc == 0 ? core_pkt_hook(pkt, dev, int(outgoing), 0xFFFFFFFF) : rc;
        if (pkt)
            fake_pkt_delete(pkt);
        if (dev)
            fake_gfdev_delete(dev);
        write_u32(out, verdict, out_dir);
        *produced = 4;
        // A packet that could not be built is reported, never taken for a pass.
        if (rc == 0 && !(flags & QVA_INJECT_FILTER_ONLY) && verdict == CORE_DROP)
            rc = GF_ERR_SELFTEST_DROP;
        if (rc != 0 || (flags & QVA_INJECT_FILTER_ONLY)) {
            gf_free(frame);
            return rc;
        }
    }
    inject_frame fr;
    rc = qva_inject_parse(frame, n, &fr);
    if (rc == 0) {
        uint8_t* net = frame + fr.link_len;
        uint8_t* trans = net + fr.ip_len;
        uint8_t* data = trans + fr.l4_len;
        bool v4 = fr.ethertype == 0x0800;
        const inject_spec* s = v4 ? &kIp : &kIpv6;
        switch (fr.proto) {
        case 6: s = v4 ? &kTcp : &kTcp6; break;
        case 17: s = v4 ? &kUdp : &kUdp6; break;
        case 1:
            if (v4)
                s = &kIcmp;
            break;
        case 58:
            if (!v4)
                s = &kIcmp6;
            break;
        default: break;
        }
        QVA_TRACE(3, "ioctl", "using %s()", s->name);
        rc = inject(*s, dom, dev_id, outgoing, frame, fr.link_len, net, fr.ip_len, trans, fr.l4_len,
                    fr.data_len ? data : nullptr, fr.data_len);
    }
    gf_free(frame);
    return rc;
}

int qva_inject_init()
{
    return qva_ioctl_register(kInjectFn, QVA_NEEDS_IN | QVA_NEEDS_OUT, inject_ioctl);
}

void qva_inject_exit()
{
    qva_ioctl_unregister(kInjectFn, inject_ioctl);
}

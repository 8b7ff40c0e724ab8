// Parse of every frame into a core_pkt, the byte iterator and the order of the packet stages.
#include "driver/core/core_pkt.h"

#include <atomic>

#include "common/byteorder.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

core_pkt_services core_pkt_services_g;

using qv::load_be16;
using qv::load_be32;
using qv::load_be64;
using qv::store_be16;
using qv::store_be32;
using qv::store_be64;

namespace {

gf_cached_allocator* g_pkt_alloc;
std::atomic<uint32_t> g_seq;

// Forward read over the pieces of a packet: offsets count from the network header.
struct fetch_cursor {
    gf_pkt* pkt;
    const uint8_t* piece;
    uint32_t piece_len;
    uint32_t piece_off; // offset of piece[0]
    bool done;
};

bool cursor_next(fetch_cursor* c)
{
    if (c->done)
        return false;
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    c->piece_off += c->piece_len;
    if (c->pkt->ops.read(c->pkt, &p, &n) != 0) {
        c->done = true;
        c->piece = nullptr;
        c->piece_len = 0;
        return false;
    }
    c->piece = p;
    c->piece_len = n;
    return true;
}

// Copies bytes from `off` on; stops at the end of the piece where `min` is reached, never past
// `max`. The count copied, or 0 when the packet ends first.
uint32_t core_pkt_fetch_header(fetch_cursor* c, uint8_t* buf, uint32_t off, uint32_t min, uint32_t max)
{
    uint32_t got = 0;
    for (;;) {
        uint32_t end = c->piece_off + c->piece_len;
        if (off + got < end && off + got >= c->piece_off) {
            uint32_t from = off + got - c->piece_off;
            uint32_t n = c->piece_len - from;
            if (n > max - got)
                n = max - got;
            gf_memmove(buf + got, c->piece + from, n);
            got += n;
            if (got >= min)
                return got;
        }
        if (!cursor_next(c))
            return 0;
    }
}

int parse(core_pkt* cp, gf_pkt* pkt)
{
    auto& ps = cp->__parsed;
    ps.has_final_dst = 0;
    ps.ports_only = 0;
    ps.frame_payload_len = pkt->ops.get_length(pkt);
    if (ps.frame_payload_len <= 19)
        return GF_ERR_BAD_ETH;
    gf_get_utc_time(&cp->ts);

    const uint8_t* frame = nullptr;
    uint32_t link_len = 0;
    uint16_t type = 0;
    if (pkt->ops.get_frame_header(pkt, &frame, &link_len, &type) != 0 || link_len < 14 || link_len > 255)
        return GF_ERR_BAD_ETH;
    gf_memmove(cp->__cache.link, frame, link_len < 32 ? link_len : 32);
    ps.link_hdr_len = uint16_t(link_len);
    ps.net_hdr_type = type;

    uint32_t base;
    if (type == 0x0800) {
        base = 20;
    } else if (type == 0x86DD) {
        base = 40;
    } else {
        pkt->ops.read_end(pkt);
        ps.payload_off = 0;
        ps.payload_len = ps.frame_payload_len;
        return 0;
    }
    int rc = pkt->ops.read_start(pkt);
    if (rc != 0)
        return rc;
    fetch_cursor c{pkt, nullptr, 0, 0, false};
    if (core_pkt_fetch_header(&c, cp->__cache.net.bytes, 0, base, sizeof cp->__cache.net) < base)
        return GF_ERR_UNKNOWN;
    if (c.piece_off == 0) {
        cp->head = c.piece;
        cp->head_len = c.piece_len;
    }

    const uint8_t* nh = cp->__cache.net.bytes;
    uint32_t remaining;
    uint32_t proto;
    uint32_t off;
    if (type == 0x0800) {
        ps.net_hdr_len = uint16_t((nh[0] & 0x0F) * 4);
        uint32_t total = load_be16(nh + 2);
        if (total == 0 && pkt->ops.fix_zero_ip_length && pkt->ops.fix_zero_ip_length(pkt))
            total = ps.frame_payload_len;
        if (total > ps.frame_payload_len)
            return GF_ERR_HDR_SUM;
        uint16_t fo = load_be16(nh + 6);
        ps.frag = uint64_t(fo & 0x1FFF) << 51 | (fo & 0x2000 ? uint64_t(CORE_FRAG_MF) : 0);
        ps.ip_id = load_be16(nh + 4);
        proto = nh[9];
        // A total below the header length wraps here and is refused by the sanity checks.
        remaining = total - ps.net_hdr_len;
        off = ps.net_hdr_len;
    } else {
        ps.net_hdr_len = 40;
        uint32_t plen = load_be16(nh + 4);
        if (plen + 40 > ps.frame_payload_len)
            return GF_ERR_HDR_SUM;
        remaining = plen;
        off = 40;
        proto = nh[6];
        for (;;) {
            if (proto == 59) {
                QVA_TRACE(3, "net.packet", "exhdr: NONE");
                proto = 0;
                break;
            }
            // ESP (50) ends what can be read: behind its security parameter index and sequence
            // number lies encrypted data, no next header. AH (51) is walked over by its own length.
            if (proto != 0 && proto != 43 && proto != 44 && proto != 51 && proto != 60 && proto != 135)
                break;
            uint8_t eh[8];
            uint32_t n = core_pkt_fetch_header(&c, eh, off, 2, 2);
            if (n < 2) {
                QVA_TRACE(2, "net.packet", "exhdr: error parsing, fetchlen=%d, expected=%ld", int(n), 2L);
                return GF_ERR_UNKNOWN;
            }
            uint32_t len;
            if (proto == 43) {
                n = core_pkt_fetch_header(&c, eh + 2, off + 2, 6, 6);
                if (n < 6) {
                    QVA_TRACE(2, "net.packet", "exhdr: error parsing ROUTING, fetchlen=%d, expected=%d", int(n), 6);
                    return GF_ERR_UNKNOWN;
                }
                if (eh[2] == 0 && core_setting(cp->conf, QVA_SET_ROUTE_TYPE0))
                    return GF_ERR_PROTO;
                len = (eh[1] + 1u) * 8;
                // With segments left, the upper-layer checksum covers the final destination: the
                // last address of type 0, the home address of type 2, the first segment of type 4.
                // The stack discards other types with segments left.
                if (eh[3] > 0 && len >= 24 && (eh[2] == 0 || eh[2] == 2 || eh[2] == 4)) {
                    uint32_t at = eh[2] == 0 ? off + len - 16 : off + 8;
                    ps.has_final_dst = core_pkt_fetch_header(&c, ps.final_dst, at, 16, 16) == 16;
                }
            } else if (proto == 44) {
                n = core_pkt_fetch_header(&c, eh + 2, off + 2, 6, 6);
                if (n < 6) {
                    QVA_TRACE(2, "net.packet", "exhdr: error parsing FRAGMENT, fetchlen=%d, expected=%d", int(n), 6);
                    return GF_ERR_UNKNOWN;
                }
                uint16_t fo = load_be16(eh + 2);
                ps.frag = uint64_t(fo >> 3) << 51 | (fo & 1 ? uint64_t(CORE_FRAG_MF) : 0);
                ps.ip_id = load_be32(eh + 4);
                ps.frag_hdr_end = uint16_t(off + 8);
                len = 8;
                if (fo >> 3) {
                    // Behind the header of a later fragment lies data, not more headers.
                    if (len > remaining)
                        return GF_ERR_HDR_SUM;
                    remaining -= len;
                    off += len;
                    proto = eh[0];
                    break;
                }
            } else if (proto == 51) {
                len = (eh[1] + 2u) * 4; // AH counts 4-byte words, less two
            } else {
                len = (eh[1] + 1u) * 8;
            }
            // Each header must lie inside what the payload length leaves.
            if (len > remaining)
                return GF_ERR_HDR_SUM;
            remaining -= len;
            off += len;
            proto = eh[0];
        }
    }

    ps.ip_proto = uint8_t(proto);
    if (!(ps.frag & CORE_FRAG_OFFSET)) {
        uint32_t base_len = 0;
        if (proto == 1 || proto == 17 || proto == 58)
            base_len = 8;
        else if (proto == 6)
            base_len = 20;
        if (base_len) {
            ps.trans_hdr_type = uint16_t(proto);
            ps.trans_hdr_off = uint16_t(off);
            if (core_pkt_fetch_header(&c, cp->__cache.trans.ip_transport, off, base_len, 32) < base_len)
                return GF_ERR_UNKNOWN;
            ps.trans_hdr_len = proto == 6 ? uint16_t((cp->__cache.trans.ip_transport[12] >> 4) * 4) : 8;
            if (remaining < ps.trans_hdr_len)
                return GF_ERR_HDR_SUM;
            remaining -= ps.trans_hdr_len;
        } else {
            ps.trans_hdr_off = uint16_t(off);
            // DCCP, SCTP and UDP-Lite carry their source and destination ports where UDP does; a
            // port list reads them there. Their headers are not parsed further.
            if ((proto == 33 || proto == 132 || proto == 136) &&
                core_pkt_fetch_header(&c, cp->__cache.trans.ip_transport, off, 4, 4) == 4)
                ps.ports_only = 1;
        }
    } else {
        ps.trans_hdr_off = uint16_t(off);
    }
    pkt->ops.read_end(pkt);
    ps.payload_len = remaining;
    ps.payload_off = uint16_t(ps.trans_hdr_off + ps.trans_hdr_len);
    return 0;
}

int verdict_at(int v, int line)
{
    QVA_TRACE(3, "net.packet", "verdict(%d): %s:%d", v, __FILE__, line);
    return v;
}
#define RETURN_VERDICT(v) return verdict_at((v), __LINE__)

int sanity_v4(core_pkt* cp)
{
    const auto& ps = cp->__parsed;
    const uint8_t* nh = cp->__cache.net.ipv4_hdr;
    if (ps.link_hdr_len < 14) {
        QVA_TRACE(2, "net.packet", "eth header unreadable. Drop packet");
        verifier_log(cp, cp->gfdev, 128, 0, nullptr);
        return 1;
    }
    if (ps.net_hdr_len < 20 || (nh[0] >> 4) != 4) {
        QVA_TRACE(2, "net.packet", " IPv4 header NULL");
        verifier_log(cp, cp->gfdev, 127, VERIFIER_SEL_ETH, nullptr);
        return 1;
    }
    uint32_t total = load_be16(nh + 2);
    if (total == 0 && cp->raw_pkt->ops.fix_zero_ip_length && cp->raw_pkt->ops.fix_zero_ip_length(cp->raw_pkt))
        total = ps.frame_payload_len;
    if (total == 0 || total < ps.net_hdr_len ||
        uint64_t(ps.link_hdr_len) + total > uint64_t(ps.link_hdr_len) + ps.frame_payload_len) {
        QVA_TRACE(2, "net.packet", " Invalid IPv4 datagram length");
        verifier_log(cp, cp->gfdev, 107, VERIFIER_SEL_ETH, nullptr);
        return 1;
    }
    if (uint32_t(ps.net_hdr_len) + ps.trans_hdr_len > total || total > ps.frame_payload_len) {
        QVA_TRACE(2, "net.packet", "invalid_ip_datagram_len: %d > %d || %d > %d", ps.net_hdr_len + ps.trans_hdr_len,
                  int(total), int(total), int(ps.frame_payload_len));
        QVA_TRACE(2, "net.packet", " Invalid IP datagram length");
        verifier_log(cp, cp->gfdev, 107, VERIFIER_SEL_ETH | VERIFIER_SEL_NET, nullptr);
        return 1;
    }
    return 0;
}

int sanity_v6(core_pkt* cp)
{
    const auto& ps = cp->__parsed;
    const uint8_t* nh = cp->__cache.net.ipv6_hdr;
    if (ps.link_hdr_len < 14) {
        QVA_TRACE(2, "net.packet", " eth header unreadable");
        verifier_log(cp, cp->gfdev, 128, 0, nullptr);
        return 1;
    }
    if (ps.net_hdr_len < 40 || (nh[0] >> 4) != 6) {
        QVA_TRACE(2, "net.packet", " IPv6 header missing from IPv6 packet");
        verifier_log(cp, cp->gfdev, 127, VERIFIER_SEL_ETH, nullptr);
        return 1;
    }
    if (ps.net_hdr_len != 40) {
        QVA_TRACE(2, "net.packet", " Invalid IPv6 header length ");
        verifier_log(cp, cp->gfdev, 118, VERIFIER_SEL_ETH, nullptr);
        return 1;
    }
    uint32_t plen = load_be16(nh + 4);
    if (plen == 0 && cp->raw_pkt->ops.fix_zero_ip_length && cp->raw_pkt->ops.fix_zero_ip_length(cp->raw_pkt))
        plen = ps.frame_payload_len;
    if (plen < ps.trans_hdr_len || 40 + plen > ps.frame_payload_len) {
        QVA_TRACE(2, "net.packet", "invalid_ip_datagram_len: %d < %d || %d > %d", int(plen), ps.trans_hdr_len,
                  int(40 + plen), int(ps.frame_payload_len));
        verifier_log(cp, cp->gfdev, 107, VERIFIER_SEL_ETH | VERIFIER_SEL_NET, nullptr);
        return 1;
    }
    return 0;
}

} // namespace

const qvx_interface_config* core_pkt_ifcfg(core_pkt* cp)
{
    if (cp->ifcfg_looked)
        return cp->ifcfg;
    cp->ifcfg_looked = 1;
    const qvx_table_rec* tr = cp->conf ? cp->conf->table.get<const qvx_table_rec>() : nullptr;
    if (!tr)
        return nullptr;
    const qvx_table_vec& v = tr->vec[QVX_TV_INTERFACES];
    uint32_t n = v.count.get();
    const qvx_interface_config* rows = v.ptr.get<const qvx_interface_config>();
    if (!rows || n == 0)
        return nullptr;
    // A device without a row of its own is judged by the default row 0.
    uint32_t idx = cp->gfdev ? cp->gfdev->id : 0;
    if (idx >= n || rows[idx].kind.get() != QVX_IFCONFIG_KIND)
        idx = 0;
    if (rows[idx].kind.get() != QVX_IFCONFIG_KIND)
        return nullptr;
    cp->ifcfg = &rows[idx];
    return cp->ifcfg;
}

const qvx_config_header* core_pkt_config(core_dom* dom)
{
    if (auto fn = core_pkt_services_g.config)
        return fn(dom);
    return dom ? qva_get_filter_config(&dom->config) : nullptr;
}

const qvx_config_header* core_pkt_config_take(core_dom* dom, core_config_hold* h)
{
    // A configuration that tests hand the packet path directly is theirs to keep: no hold.
    core_config_take(core_pkt_services_g.config || !dom ? nullptr : &dom->config, h);
    if (auto fn = core_pkt_services_g.config) {
        h->cfg = fn(dom);
        h->data = h->cfg ? core_pkt_services_g.config_data : nullptr;
    }
    return h->cfg;
}

void core_pkt_config_drop(core_config_hold* h)
{
    core_config_drop(h);
}

int dom_core_pkt_allocator_init(core_dom*)
{
    g_pkt_alloc = gf_cached_allocator_new(sizeof(core_pkt), "packet", 0, 1);
    return g_pkt_alloc ? 0 : GF_ERR_NOMEM;
}

void dom_core_pkt_allocator_exit(core_dom*)
{
    if (g_pkt_alloc)
        gf_cached_allocator_delete(g_pkt_alloc);
    g_pkt_alloc = nullptr;
}

core_pkt* core_pkt_allocator_get(core_dom*)
{
    if (!g_pkt_alloc)
        return nullptr;
    auto* cp = static_cast<core_pkt*>(gf_cached_alloc(g_pkt_alloc));
    if (!cp)
        return nullptr;
    gf_memset(cp, 0, sizeof *cp);
    cp->seq = g_seq.fetch_add(1, std::memory_order_relaxed) + 1;
    return cp;
}

void core_pkt_allocator_put(core_pkt* cp, core_dom*)
{
    if (!cp)
        return;
    cp->gfdev = nullptr;
    cp->conf = nullptr;
    cp->conf_data = nullptr;
    gf_cached_free(g_pkt_alloc, cp);
}

int core_pkt_is_stateful_enabled(core_pkt* cp)
{
    const qvx_interface_config* ic = core_pkt_ifcfg(cp);
    if (!ic)
        return 0;
    switch (cp->__parsed.trans_hdr_type) {
    case 1:
        return int(ic->icmp_stateful.get());
    case 6:
        return int(ic->tcp_stateful.get());
    case 17:
        return int(ic->udp_stateful.get());
    default:
        return 0;
    }
}

int core_pkt_integchk_trans(core_pkt* cp)
{
    if (core_pkt_is_fragment(cp))
        return 0;
    const auto& ps = cp->__parsed;
    const char* what = nullptr;
    int reason = 149;
    switch (ps.trans_hdr_type) {
    case 6:
        if (ps.trans_hdr_len < 20) {
            what = "Invalid TCP header length";
            reason = 131;
        }
        break;
    case 1:
        if (ps.trans_hdr_len < 8)
            what = "Invalid ICMP header length";
        break;
    case 17:
        if (ps.trans_hdr_len < 8)
            what = "Invalid UDP header length";
        break;
    case 58:
        if (ps.trans_hdr_len < 8)
            what = "Invalid ICMPv6 header length";
        break;
    default:
        break;
    }
    if (!what)
        return 0;
    QVA_TRACE(2, "net.packet", "%s", what);
    verifier_log(cp, cp->gfdev, reason, VERIFIER_SEL_ETH | VERIFIER_SEL_NET, nullptr);
    return 1;
}

int core_pkt_filter(core_pkt* cp, const qvx_config_header*, uint32_t hook_mask)
{
    const auto& ps = cp->__parsed;
    bool ip = ps.net_hdr_type == 0x0800 || ps.net_hdr_type == 0x86DD;
    if (ps.net_hdr_type == 0x0800 && sanity_v4(cp))
        RETURN_VERDICT(1);
    if (ps.net_hdr_type == 0x86DD && sanity_v6(cp))
        RETURN_VERDICT(1);
    if (ip && core_pkt_integchk_trans(cp))
        RETURN_VERDICT(1);

    if (ip && core_pkt_is_fragment(cp)) {
        if (hook_mask & CORE_HOOK_RULES) {
            if (int v = packet_filter(cp))
                RETURN_VERDICT(v);
        }
        gf_pkt* whole = nullptr;
        if (ip_reassembly(cp, &whole))
            RETURN_VERDICT(1);
        if (!whole)
            RETURN_VERDICT(0);
        int v = core_pkt_hook(whole, cp->gfdev, int(cp->flags & CORE_PKT_IS_OUTGOING), hook_mask);
        ip_reassembly_release(whole, v == 1);
        RETURN_VERDICT(v);
    }

    bool stateful = false;
    if (ip) {
        if (int v = conntrack_lookup(cp))
            RETURN_VERDICT(v);
        stateful = core_pkt_is_stateful_enabled(cp) || (hook_mask & CORE_HOOK_STATEFUL);
        if (int v = micro_packet_hook_common(cp))
            RETURN_VERDICT(v);
    }
    if (hook_mask & CORE_HOOK_RULES) {
        int v = 0;
        if (ps.net_hdr_type == 0x0800)
            v = blacklist_packet_hook_v4(cp);
        else if (ps.net_hdr_type == 0x86DD)
            v = blacklist_packet_hook_v6(cp);
        if (v)
            RETURN_VERDICT(v);
        if ((v = packet_filter(cp)))
            RETURN_VERDICT(v);
    }
    int verdict = 0;
    if (stateful) {
        if (int v = transition_pkt_filter(cp, hook_mask))
            RETURN_VERDICT(v);
        verdict = stateful_process(cp);
    }
    if (cp->log_flags & (CORE_LOG_VERDICT | CORE_LOG_PASSED)) {
        int action = (cp->log_flags & CORE_LOG_VERDICT) && verdict == 1 ? 1 : 6;
        if (cp->log_flags & CORE_LOG_REASON)
            packet_log(cp, 0, int(cp->decision_id), action);
        else
            packet_log(cp, cp->decision_id, 0, action);
    }
    return verdict;
}

namespace {

int core_pkt_judge(gf_pkt* pkt, gf_dev* dev, int direction, uint32_t hook_mask, const core_config_hold* hold)
{
    core_dom* dom = dev->domain;
    const qvx_config_header* conf = hold->cfg;
    if (!conf)
        return 0;
    if (!core_setting(conf, QVA_SET_FIREWALL) && !core_setting(conf, QVA_SET_DPI)) {
        core_stats_inc(CORE_STAT_ENGINES_OFF);
        return 0;
    }
    core_pkt* cp = core_pkt_allocator_get(dom);
    if (!cp) {
        QVA_TRACE(1, "net.packet", "core_pkt_allocator_get == NULL");
        return 1;
    }
    cp->conf = conf;
    cp->conf_data = hold->data;
    cp->raw_pkt = pkt;
    cp->flags = direction ? CORE_PKT_IS_OUTGOING : CORE_PKT_IS_INCOMING;
    if (pkt->ops.get_tunnel_depth && pkt->ops.get_tunnel_depth(pkt) > 0)
        cp->flags |= CORE_PKT_IS_INNER;
    cp->gfdev = dev;
    int rc = parse(cp, pkt);
    int verdict;
    if (rc == GF_ERR_BAD_ETH) {
        core_stats_inc(CORE_STAT_BYPASS_SHORT);
        verdict = 2;
    } else if (rc == GF_ERR_NO_CONFIG) {
        QVA_TRACE(2, "net.packet", "core_pkt_init() NO CONFIGURATION");
        verdict = 0;
    } else if (rc != 0) {
        QVA_TRACE(2, "net.packet", "core_pkt_init() err=%d", rc);
        core_stats_inc(CORE_STAT_PARSE_DROP);
        verdict = 1;
    } else {
        if (pkt->ops.late_init)
            pkt->ops.late_init(pkt, cp);
        QVA_TRACE(3, "net.packet", "core_pkt_hook hook_mask=%x", hook_mask);
        if (!core_pkt_ifcfg(cp)) {
            // No interface configuration at all: nothing says how to judge the packet, and letting
            // it through unjudged would open the host.
            QVA_TRACE(2, "net.packet", "packet #%u dropped: no interface configuration", cp->seq);
            core_stats_inc(CORE_STAT_NO_IFCONFIG);
            verdict = 1;
        } else {
            verdict = core_pkt_filter(cp, conf, hook_mask);
            if (verdict < 0 || verdict > 2) {
                gf_warn("QVA: bad action value %d (mod=%s), dropping.\n", verdict, "core");
                verdict = 1;
            }
            if (verdict == 1)
                QVA_TRACE(3, "net.packet", "packet #%u dropped", cp->seq);
            else if (verdict == 2)
                QVA_TRACE(3, "net.packet", "packet #%u jump to end", cp->seq);
        }
    }
    if (cp->raw_pkt)
        cp->raw_pkt->ops.read_end(cp->raw_pkt);
    cp->raw_pkt = nullptr;
    conntrack_pkt_release(cp);
    core_pkt_allocator_put(cp, dom);
    return verdict;
}

} // namespace

int core_pkt_hook(gf_pkt* pkt, gf_dev* dev, int direction, uint32_t hook_mask)
{
    if (!pkt || !dev) {
        gf_warn("%s:%d: assertion condition met\n", __FILE__, __LINE__);
        return 0;
    }
    core_dom* dom = dev->domain;
    // The packet holds one configuration from here to its verdict: every stage reads it, and nothing
    // of it is freed or rewritten before the hold is dropped.
    core_config_hold hold;
    core_pkt_config_take(dom, &hold);
    int verdict = core_pkt_judge(pkt, dev, direction, hook_mask, &hold);
    core_pkt_config_drop(&hold);
    return verdict;
}


// ---------------------------------------------------------------------------------------------------
// Byte iterator

int core_pkt_iterate_start(core_pkt* cp, int mode, uint32_t skip)
{
    gf_pkt* p = cp->raw_pkt;
    int rc = p->ops.read_start(p);
    if (rc != 0)
        return rc;
    const auto& ps = cp->__parsed;
    bool has_net = ps.net_hdr_type == 0x0800 || ps.net_hdr_type == 0x86DD;
    uint32_t start = 0;
    uint32_t limit = UINT32_MAX;
    switch (mode) {
    case CORE_ITER_FRAME:
        start = skip;
        break;
    case CORE_ITER_TRANSPORT:
        if (ps.trans_hdr_len)
            start = ps.trans_hdr_off + skip;
        else if (has_net)
            start = ps.payload_off + skip;
        else
            rc = GF_ERR_BAD_IP;
        break;
    case CORE_ITER_PAYLOAD:
        if (!ps.trans_hdr_len) {
            rc = GF_ERR_BAD_TCP;
        } else {
            start = ps.payload_off + skip;
            limit = ps.payload_off + ps.payload_len;
        }
        break;
    default:
        rc = GF_ERR_INVAL;
    }
    if (rc == 0 && start >= ps.frame_payload_len)
        rc = GF_ERR_ITER_DONE;
    if (rc != 0) {
        p->ops.read_end(p);
        return rc;
    }
    cp->iter.start = start;
    cp->iter.limit = limit;
    cp->iter.pos = 0;
    cp->iter.piece_len = 0;
    cp->iter.open = 1;
    return 0;
}

int core_pkt_iterate_read(core_pkt* cp, const uint8_t** data, uint32_t* len)
{
    gf_pkt* p = cp->raw_pkt;
    auto& it = cp->iter;
    for (;;) {
        uint32_t at = it.pos + it.piece_len; // offset of the next piece
        if (at >= it.limit)
            return GF_ERR_ITER_DONE;
        const uint8_t* piece = nullptr;
        uint32_t n = 0;
        int rc = p->ops.read(p, &piece, &n);
        if (rc != 0)
            return rc;
        it.pos = at;
        it.piece_len = n;
        uint32_t end = at + n;
        if (end <= it.start)
            continue;
        uint32_t from = it.start > at ? it.start - at : 0;
        uint32_t stop = end < it.limit ? end : it.limit;
        *data = piece + from;
        *len = stop - at - from;
        return 0;
    }
}

void core_pkt_iterate_end(core_pkt* cp)
{
    cp->iter.open = 0;
    cp->raw_pkt->ops.read_end(cp->raw_pkt);
}

int core_pkt_payload_piece(core_pkt* cp, uint32_t skip, const uint8_t** data, uint32_t* len)
{
    const auto& ps = cp->__parsed;
    const uint32_t start = uint32_t(ps.payload_off) + skip, limit = uint32_t(ps.payload_off) + ps.payload_len;
    if (!ps.trans_hdr_len || skip >= ps.payload_len || limit > ps.frame_payload_len)
        return GF_ERR_INVAL;
    // The piece parsing read holds it: no second pass over the packet's pieces (three calls into
    // the stack's packet for every inspected segment).
    if (cp->head && limit <= cp->head_len) {
        *data = cp->head + start;
        *len = limit - start;
        return 0;
    }
    gf_pkt* p = cp->raw_pkt;
    int rc = p->ops.read_start(p);
    if (rc != 0)
        return rc;
    const uint8_t* piece = nullptr;
    uint32_t n = 0;
    rc = p->ops.read(p, &piece, &n);
    p->ops.read_end(p);
    if (rc != 0 || n < limit)
        return rc != 0 ? rc : GF_ERR_INVAL;
    *data = piece + start;
    *len = limit - start;
    return 0;
}

int core_pkt_copy(core_pkt* cp, int mode, uint32_t skip, uint8_t* dst, uint32_t len, uint32_t* got)
{
    *got = 0;
    int rc = core_pkt_iterate_start(cp, mode, skip);
    if (rc)
        return rc;
    while (*got < len) {
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        rc = core_pkt_iterate_read(cp, &p, &n);
        if (rc)
            break;
        if (n > len - *got)
            n = len - *got;
        gf_memmove(dst + *got, p, n);
        *got += n;
    }
    core_pkt_iterate_end(cp);
    return rc;
}

#include "driver/core/core_tunnel.h"

#include "common/byteorder.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

using qv::load_be16;
using qv::load_be32;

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

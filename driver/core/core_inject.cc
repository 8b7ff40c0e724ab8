#include "driver/core/core_inject.h"

#include "common/byteorder.h"
#include "driver/platform/gf_platform.h"

using qv::load_be16;
using qv::load_be32;
using qv::store_be16;
using qv::store_be32;

namespace {

uint32_t sum16(const uint8_t* p, uint32_t n, uint32_t s)
{
    for (uint32_t i = 0; i + 1 < n; i += 2)
        s += load_be16(p + i);
    if (n & 1)
        s += uint32_t(p[n - 1]) << 8;
    return s;
}

} // namespace

uint16_t core_inet_csum(const uint8_t* p, uint32_t n, uint32_t sum)
{
    uint32_t s = sum16(p, n, sum);
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(~s);
}

int core_ipv4_complete(uint8_t* ip, uint32_t len)
{
    if (len < 20 || (ip[0] >> 4) != 4)
        return GF_ERR_BAD_IP;
    uint32_t hl = (ip[0] & 15) * 4u;
    if (hl < 20 || hl > len)
        return GF_ERR_BAD_IP;
    store_be16(ip + 10, 0);
    store_be16(ip + 10, core_inet_csum(ip, hl, 0));
    uint8_t* l4 = ip + hl;
    uint32_t n = len - hl;
    uint32_t pseudo = sum16(ip + 12, 8, 0) + ip[9] + n;
    uint32_t at;
    switch (ip[9]) {
    case 6: at = 16; break;
    case 17: at = 6; break;
    case 1: at = 2; pseudo = 0; break;
    default: return 0;
    }
    if (n < at + 2)
        return GF_ERR_HDR_SUM;
    store_be16(l4 + at, 0);
    uint16_t c = core_inet_csum(l4, n, pseudo);
    if (ip[9] == 17 && c == 0)
        c = 0xFFFF;
    store_be16(l4 + at, c);
    return 0;
}

int core_tcp_ctl_v4(const uint8_t* ip, uint32_t len, bool reply, uint32_t seq, uint32_t ack, uint16_t win,
                    uint8_t flags, const uint8_t* opts, uint32_t optlen, uint8_t* out, uint32_t cap)
{
    if (len < 20 || (ip[0] >> 4) != 4 || ip[9] != 6)
        return GF_ERR_INVAL;
    uint32_t hl = (ip[0] & 15) * 4u;
    if (hl < 20 || len < hl + 20)
        return GF_ERR_INVAL;
    if ((optlen & 3) || optlen > 40)
        return GF_ERR_INVAL;
    uint32_t total = 40 + optlen;
    if (cap < total)
        return GF_ERR_NOSPACE;
    const uint8_t* tcp = ip + hl;
    gf_memset(out, 0, total);
    out[0] = 0x45;
    store_be16(out + 2, uint16_t(total));
    store_be16(out + 6, 0x4000);
    out[8] = 128;
    out[9] = 6;
    gf_memmove(out + 12, ip + (reply ? 16 : 12), 4);
    gf_memmove(out + 16, ip + (reply ? 12 : 16), 4);
    uint8_t* t = out + 20;
    gf_memmove(t, tcp + (reply ? 2 : 0), 2);
    gf_memmove(t + 2, tcp + (reply ? 0 : 2), 2);
    store_be32(t + 4, seq);
    store_be32(t + 8, ack);
    t[12] = uint8_t((5 + optlen / 4) << 4);
    t[13] = flags;
    store_be16(t + 14, win);
    if (optlen)
        gf_memmove(t + 20, opts, optlen);
    int rc = core_ipv4_complete(out, total);
    return rc ? rc : int(total);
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
    if (et == 0x0800) {
        if (rest < 1 || (ip[0] >> 4) != 4 || rest < (ip[0] & 15) * 4u || (ip[0] & 15) < 5)
            return GF_ERR_BAD_IP;
        out->ip_len = (ip[0] & 15) * 4u;
        out->proto = ip[9];
    } else if (et == 0x86DD) {
        if (rest < 40 || (ip[0] >> 4) != 6)
            return GF_ERR_BAD_IP;
        out->ip_len = 40;
        out->proto = ip[6];
    } else {
        return GF_ERR_BAD_ETH;
    }
    uint32_t after = rest - out->ip_len;
    const uint8_t* l4 = ip + out->ip_len;
    switch (out->proto) {
    case 6:
        if (after < 13)
            return GF_ERR_HDR_SUM;
        if ((l4[12] >> 4) < 5)
            return GF_ERR_BAD_TCP;
        out->l4_len = (l4[12] >> 4) * 4u;
        break;
    case 17: out->l4_len = 8; break;
    case 1:
    case 58: out->l4_len = after; break;
    default: out->l4_len = 0;
    }
    if (after < out->l4_len)
        return GF_ERR_HDR_SUM;
    return 0;
}

// Built packets over a flat frame, contiguous copies of parsed packets, Internet checksums and the
// header builders.
#include <bit>
#include <new>

#include "common/byteorder.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_random.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

using qv::load_be16;
using qv::load_be32;
using qv::load_be64;
using qv::store_be16;
using qv::store_be32;
using qv::store_be64;

namespace {

struct fake_pkt {
    gf_pkt pkt;
    uint32_t dev_id;
    uint32_t flags; // bit 31: outgoing
    const uint8_t* frame;
    uint32_t frame_len;
    const uint8_t* frame_start;
    uint16_t link_len;
    uint16_t ethertype;
    const uint8_t* net;
    uint32_t net_len;
    const uint8_t* trans;
    uint32_t trans_len;
    const uint8_t* data;
    uint32_t data_len;
    const uint8_t* cursor;
    // owned frame bytes follow
};

fake_pkt* as_fake(gf_pkt* p) { return reinterpret_cast<fake_pkt*>(p); }

int fake_get_frame_header(gf_pkt* p, const uint8_t** frame, uint32_t* link_len, uint16_t* type)
{
    fake_pkt* f = as_fake(p);
    if (!f->net) {
        *frame = nullptr;
        *link_len = 0;
        *type = 0;
        return 0;
    }
    *frame = f->frame_start;
    *link_len = uint32_t(f->net - f->frame_start);
    *type = f->ethertype;
    return 0;
}

uint32_t fake_get_length(gf_pkt* p)
{
    fake_pkt* f = as_fake(p);
    return f->net ? f->net_len : 0;
}

int fake_read_start(gf_pkt* p)
{
    fake_pkt* f = as_fake(p);
    if (f->cursor)
        return GF_ERR_BUSY;
    if (!f->net)
        return GF_ERR_HDR_SUM;
    f->cursor = f->net;
    return 0;
}

int fake_read(gf_pkt* p, const uint8_t** data, uint32_t* len)
{
    fake_pkt* f = as_fake(p);
    const uint8_t* end = f->net + f->net_len;
    if (!f->cursor || f->cursor >= end)
        return GF_ERR_ITER_DONE;
    *data = f->cursor;
    *len = uint32_t(end - f->cursor);
    f->cursor = end;
    return 0;
}

void fake_read_end(gf_pkt* p)
{
    as_fake(p)->cursor = nullptr;
}

uint16_t no_checksum(gf_pkt*, int)
{
    return 0xFFFF;
}

const gf_pkt_ops fake_pkt_ops = {
    fake_get_frame_header, fake_get_length, fake_read_start, fake_read, fake_read_end, no_checksum,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

fake_pkt* fake_alloc(uint32_t extra)
{
    void* mem = gf_zalloc(sizeof(fake_pkt) + extra);
    if (!mem)
        return nullptr;
    fake_pkt* f = new (mem) fake_pkt{};
    f->pkt.ops = fake_pkt_ops;
    return f;
}

uint8_t* owned_bytes(fake_pkt* f) { return reinterpret_cast<uint8_t*>(f + 1); }

// Sums 16-bit words of the bytes as they stand in memory order (big-endian words). Eight bytes at
// a time go into a 64-bit sum of host-order 32-bit words; folded to 16 bits it is the ones'
// complement sum of the host-order 16-bit words, which is the big-endian words' sum with its two
// bytes exchanged on a little-endian host.
uint32_t sum_words(const uint8_t* p, uint32_t len, uint32_t sum)
{
    if (len >= 16) {
        uint64_t acc = 0;
        while (len >= 8) {
            uint64_t w;
            __builtin_memcpy(&w, p, 8);
            acc += (w & 0xFFFFFFFFu) + (w >> 32);
            p += 8;
            len -= 8;
        }
        while (acc >> 16)
            acc = (acc & 0xFFFF) + (acc >> 16);
        if constexpr (std::endian::native == std::endian::little)
            acc = ((acc & 0xFF) << 8) | (acc >> 8);
        sum += uint32_t(acc);
    }
    while (len >= 2) {
        sum += uint32_t(p[0]) << 8 | p[1];
        p += 2;
        len -= 2;
    }
    if (len)
        sum += uint32_t(p[0]) << 8;
    return sum;
}

uint16_t fold(uint32_t sum)
{
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

uint16_t finish(uint32_t sum) { return uint16_t(~fold(sum)); }

uint32_t pseudo4(const uint8_t* iph, uint32_t proto, uint32_t len)
{
    return sum_words(iph + 12, 8, 0) + proto + len;
}

uint32_t pseudo6(const uint8_t* ip6h, uint32_t next, uint32_t len)
{
    return sum_words(ip6h + 8, 32, 0) + (len >> 16) + (len & 0xFFFF) + next;
}

// Transport checksum: pseudo-header sum, header with its checksum field zeroed, data at the
// stream offset after the header.
void set_full(uint32_t pseudo, uint8_t* hdr, uint32_t hdr_len, uint32_t csum_off, const uint8_t* data,
              uint32_t data_len)
{
    store_be16(hdr + csum_off, 0);
    uint32_t sum = pseudo + sum_words(hdr, hdr_len, 0) + dataxsum(data, hdr_len, data_len);
    store_be16(hdr + csum_off, finish(sum));
}

} // namespace

int fake_pkt_new_from_buffer(gf_pkt** out, const uint8_t* frame, uint32_t len, uint32_t dev_id, int outgoing,
                             int copy)
{
    fake_pkt* f = fake_alloc(copy ? len : 0);
    if (!f)
        return GF_ERR_NOMEM;
    if (copy) {
        gf_memmove(owned_bytes(f), frame, len);
        frame = owned_bytes(f);
    }
    f->dev_id = dev_id;
    f->flags = outgoing ? 1u << 31 : 0;
    f->frame = frame;
    f->frame_len = len;
    f->frame_start = frame;
    uint32_t link = 0;
    uint16_t type = 0;
    if (len > 13) {
        uint16_t t = load_be16(frame + 12);
        if (t > 0x600 && t != 0x8100) {
            link = 14;
            type = t;
        } else if (t == 0x8100 && len >= 18 && load_be16(frame + 16) > 1499) {
            link = 18;
            type = load_be16(frame + 16);
        }
    }
    if (link) {
        f->link_len = uint16_t(link);
        f->ethertype = type;
        f->net = frame + link;
        f->net_len = len - link;
    }
    *out = &f->pkt;
    return 0;
}

int fake_pkt_new_copy_from_core_pkt(gf_pkt** out, core_pkt* cp)
{
    const auto& ps = cp->__parsed;
    uint32_t link = ps.link_hdr_len < 32 ? ps.link_hdr_len : 32;
    uint32_t total = link + ps.frame_payload_len;
    fake_pkt* f = fake_alloc(total);
    if (!f)
        return GF_ERR_NOMEM;
    uint8_t* buf = owned_bytes(f);
    gf_memmove(buf, cp->__cache.link, link);
    uint32_t at = link;
    int rc = core_pkt_iterate_start(cp, CORE_ITER_FRAME, 0);
    if (rc == 0) {
        const uint8_t* piece;
        uint32_t n;
        while ((rc = core_pkt_iterate_read(cp, &piece, &n)) == 0) {
            if (n > total - at) {
                rc = GF_ERR_NOSPACE;
                break;
            }
            gf_memmove(buf + at, piece, n);
            at += n;
        }
        core_pkt_iterate_end(cp);
        if (rc == GF_ERR_ITER_DONE)
            rc = 0;
    }
    if (rc != 0) {
        gf_free(f);
        return rc;
    }
    f->dev_id = cp->gfdev ? cp->gfdev->id : 0xFFFFFFFF;
    f->flags = core_pkt_outgoing(cp) ? 1u << 31 : 0;
    f->frame = buf;
    f->frame_len = total;
    f->frame_start = buf;
    f->link_len = uint16_t(link);
    f->ethertype = ps.net_hdr_type;
    f->net = buf + link;
    f->net_len = ps.frame_payload_len;
    if (ps.trans_hdr_len) {
        f->trans = f->net + ps.trans_hdr_off;
        f->trans_len = ps.trans_hdr_len;
        f->data = f->net + ps.payload_off;
        f->data_len = ps.payload_len;
    }
    if (ps.net_hdr_type == 0x0800) {
        uint8_t* iph = buf + link;
        gf_set_ip_xsum(iph);
        if (ps.trans_hdr_type == 6 && ps.trans_hdr_len)
            gf_set_tcp_full_xsum(iph, iph + ps.trans_hdr_off, iph + ps.payload_off, ps.payload_len);
    }
    *out = &f->pkt;
    return 0;
}

void fake_pkt_delete(gf_pkt* p)
{
    gf_free(p);
}

uint8_t* gf_get_packet_data(core_pkt* cp)
{
    gf_pkt* copy = nullptr;
    if (fake_pkt_new_copy_from_core_pkt(&copy, cp) != 0)
        return nullptr;
    fake_pkt* f = as_fake(copy);
    auto* data = static_cast<uint8_t*>(gf_alloc(f->frame_len ? f->frame_len : 1));
    if (data)
        gf_memmove(data, f->frame, f->frame_len);
    fake_pkt_delete(copy);
    return data;
}

uint16_t dataxsum(const uint8_t* data, uint32_t stream_off, uint32_t len)
{
    if (!data || !len)
        return 0;
    bool swap = stream_off & 1;
    uint32_t sum = 0;
    if (reinterpret_cast<uintptr_t>(data) & 1) {
        // The words of an odd start are formed one byte late: sum them swapped and swap back.
        sum += data[0];
        data++;
        len--;
        swap = !swap;
    }
    sum = sum_words(data, len, sum);
    uint16_t r = fold(sum);
    if (swap)
        r = uint16_t(r << 8 | r >> 8);
    return r;
}

void gf_set_ip_xsum(uint8_t* iph)
{
    uint32_t len = (iph[0] & 0x0F) * 4u;
    store_be16(iph + 10, 0);
    store_be16(iph + 10, finish(sum_words(iph, len, 0)));
}

void gf_set_tcp_full_xsum(const uint8_t* iph, uint8_t* tcph, const uint8_t* data, uint32_t data_len)
{
    uint32_t hl = (tcph[12] >> 4) * 4u;
    set_full(pseudo4(iph, iph[9], hl + data_len), tcph, hl, 16, data, data_len);
}

void gf_set_udp_full_xsum(const uint8_t* iph, uint8_t* udph, const uint8_t* data, uint32_t data_len)
{
    set_full(pseudo4(iph, iph[9], 8 + data_len), udph, 8, 6, data, data_len);
}

void gf_set_icmp_full_xsum(const uint8_t*, uint8_t* icmph, uint32_t hdr_len, const uint8_t* data, uint32_t data_len)
{
    set_full(0, icmph, hdr_len, 2, data, data_len);
}

void gf_set_tcp6_full_xsum(const uint8_t* ip6h, uint8_t* tcph, const uint8_t* data, uint32_t data_len)
{
    uint32_t hl = (tcph[12] >> 4) * 4u;
    set_full(pseudo6(ip6h, 6, hl + data_len), tcph, hl, 16, data, data_len);
}

void gf_set_udp6_full_xsum(const uint8_t* ip6h, uint8_t* udph, const uint8_t* data, uint32_t data_len)
{
    set_full(pseudo6(ip6h, 17, 8 + data_len), udph, 8, 6, data, data_len);
}

void gf_set_icmp6_full_xsum(const uint8_t* ip6h, uint8_t* icmph, uint32_t hdr_len, const uint8_t* data,
                            uint32_t data_len)
{
    set_full(pseudo6(ip6h, 58, hdr_len + data_len), icmph, hdr_len, 2, data, data_len);
}

namespace {

// The transport checksum of the packet as its receiver computes it (proto 6 or 17: the base
// header's length and the checksum's place in it differ); 0xFFFF when it cannot be summed.
uint16_t trans_swcksum(core_pkt* cp, uint8_t proto)
{
    const auto& ps = cp->__parsed;
    const uint8_t* iph = cp->__cache.net.ipv4_hdr;
    uint32_t hl = ps.trans_hdr_len;
    const uint32_t base_len = proto == 6 ? 20 : 8, csum_off = proto == 6 ? 16 : 6;
    // IPv6: the pseudo-header's destination is the final one, which a routing header with
    // segments left names.
    uint32_t sum;
    if (ps.net_hdr_type == 0x86DD && ps.has_final_dst) {
        uint8_t h[40];
        gf_memmove(h + 8, cp->__cache.net.bytes + 8, 16);
        gf_memmove(h + 24, ps.final_dst, 16);
        sum = pseudo6(h, proto, hl + ps.payload_len);
    } else {
        sum = ps.net_hdr_type == 0x86DD ? pseudo6(cp->__cache.net.bytes, proto, hl + ps.payload_len)
                                        : pseudo4(iph, proto, hl + ps.payload_len);
    }
    uint8_t base[20];
    gf_memmove(base, cp->__cache.trans.ip_transport, base_len);
    store_be16(base + csum_off, 0);
    sum = sum_words(base, base_len, sum);
    if (hl > base_len) {
        // The options may lie in several blocks, split at any byte.
        uint32_t need = hl - base_len, off = 0;
        if (core_pkt_iterate_start(cp, CORE_ITER_TRANSPORT, base_len) == 0) {
            const uint8_t* p;
            uint32_t n;
            while (off < need && core_pkt_iterate_read(cp, &p, &n) == 0) {
                n = n < need - off ? n : need - off;
                sum += dataxsum(p, off, n);
                off += n;
            }
            core_pkt_iterate_end(cp);
        }
        if (off < need) {
            QVA_TRACE(2, "net.tcp", "can't sum tcp hdr");
            return 0xFFFF;
        }
    }
    if (ps.payload_len) {
        if (core_pkt_iterate_start(cp, CORE_ITER_PAYLOAD, 0) == 0) {
            uint32_t off = 0;
            const uint8_t* p;
            uint32_t n;
            while (core_pkt_iterate_read(cp, &p, &n) == 0) {
                sum += dataxsum(p, off, n);
                off += n;
            }
            core_pkt_iterate_end(cp);
        }
    }
    return finish(sum);
}

} // namespace

uint16_t core_pkt_tcp_swcksum(core_pkt* cp)
{
    core_stats_inc(CORE_STAT_TCP_SWCKSUM);
    return trans_swcksum(cp, 6);
}

bool core_pkt_udp_unread(core_pkt* cp)
{
    const auto& ps = cp->__parsed;
    if (ps.trans_hdr_type != 17 || ps.trans_hdr_len < 8)
        return false;
    gf_pkt* raw = cp->raw_pkt;
    uint16_t known = raw && raw->ops.get_valid_checksum ? raw->ops.get_valid_checksum(raw, 17) : 0xFFFF;
    // A view of part of a reassembled datagram shows no header of its own to judge.
    if (known == 0)
        return false;
    // The stack drops a datagram shorter than its UDP length, and reads no byte behind it.
    if (load_be16(cp->__cache.trans.ip_transport + 4) != 8 + ps.payload_len)
        return true;
    // A checksum the stack fills in later (this host's own packet, a virtual link's offload).
    if (raw && raw->ops.is_checksum_verified && raw->ops.is_checksum_verified(raw))
        return false;
    uint16_t got = load_be16(cp->__cache.trans.ip_transport + 6);
    // No checksum: allowed over IPv4, never over IPv6.
    if (got == 0)
        return ps.net_hdr_type == 0x86DD;
    uint16_t want = known != 0xFFFF ? known : trans_swcksum(cp, 17);
    // A sum of 0 goes on the wire as all ones.
    return want != 0xFFFF && (want == 0 ? 0xFFFF : want) != got;
}

bool core_pkt_stack_may_discard(core_pkt* cp)
{
    const auto& ps = cp->__parsed;
    if (ps.net_hdr_type == 0x0800)
        return ps.net_hdr_len > 20;
    if (ps.net_hdr_type != 0x86DD || ps.trans_hdr_off <= 40)
        return false;
    uint8_t h[512];
    uint32_t end = ps.trans_hdr_off, got = 0;
    if (end > sizeof h || core_pkt_copy(cp, CORE_ITER_FRAME, 0, h, end, &got) != 0 || got != end)
        return true;
    uint8_t next = h[6];
    for (uint32_t off = 40; off + 8 <= end;) {
        uint32_t len = (h[off + 1] + 1u) * 8;
        if (off + len > end)
            return true;
        if (next == 0 || next == 60) {
            // An option whose type's top bits ask a stack that does not know it to discard.
            for (uint32_t i = off + 2; i < off + len;) {
                if (h[i] == 0) {
                    i++;
                    continue;
                }
                if (h[i] & 0xC0)
                    return true;
                i += 2u + (i + 1 < off + len ? h[i + 1] : 0);
            }
        } else if (next == 43) {
            // Type 0 is thrown away; segments left mean the datagram is not this host's yet.
            if (h[off + 2] == 0 || h[off + 3] != 0)
                return true;
        } else if (next == 44) {
            len = 8;
        } else {
            return true;
        }
        next = h[off];
        off += len;
    }
    return false;
}

void pkt_util_init_iph(core_pkt* cp, uint8_t* iph, uint16_t total_len, int reply)
{
    GF_ASSERT(cp->__parsed.net_hdr_type == 0x0800);
    const uint8_t* src = cp->__cache.net.ipv4_hdr;
    gf_memset(iph, 0, 20);
    iph[0] = 0x45;
    store_be16(iph + 2, total_len);
    store_be16(iph + 4, uint16_t(gf_pseudo_random_u32()));
    iph[8] = 128;
    gf_memmove(iph + 12, src + (reply ? 16 : 12), 4);
    gf_memmove(iph + 16, src + (reply ? 12 : 16), 4);
}

void pkt_util_init_ip6h(core_pkt* cp, uint8_t* ip6h, uint16_t payload_len, uint8_t next, int reply)
{
    GF_ASSERT(cp->__parsed.net_hdr_type == 0x86DD);
    GF_ASSERT(cp->__parsed.net_hdr_len == 40);
    const uint8_t* src = cp->__cache.net.ipv6_hdr;
    gf_memset(ip6h, 0, 40);
    ip6h[0] = 0x60;
    store_be16(ip6h + 4, payload_len);
    ip6h[6] = next;
    ip6h[7] = 64;
    gf_memmove(ip6h + 8, src + (reply ? 24 : 8), 16);
    gf_memmove(ip6h + 24, src + (reply ? 8 : 24), 16);
}

void pkt_util_init_ethh(core_pkt* cp, uint8_t* ethh, int reply)
{
    const uint8_t* l = cp->__cache.link;
    uint32_t len = cp->gfdev ? gf_dev_mac_len(cp->gfdev) : 0;
    uint32_t n = len && len <= 6 ? len : 6;
    gf_memmove(ethh, l + (reply ? 6 : 0), n);
    gf_memmove(ethh + 6, l + (reply ? 0 : 6), n);
    gf_memmove(ethh + 12, l + 12, 2);
}

int fake_gfdev_new_from_id(gf_dev** out, core_dom* dom, uint32_t id)
{
    gf_dev_info info;
    int rc = gf_dev_get_info_for_id(&info, dom, id);
    if (rc != 0)
        return rc;
    auto* d = static_cast<gf_dev*>(gf_zalloc(sizeof(gf_dev)));
    if (!d)
        return GF_ERR_NOMEM;
    d->domain = dom;
    d->id = info.id;
    gf_string_copy(d->name_buf, sizeof d->name_buf, info.name, sizeof d->name_buf);
    d->name = d->name_buf;
    gf_memmove(d->mac_buf, info.mac, info.mac_len);
    d->mac = d->mac_buf;
    d->mac_len = d->mac_len_read = info.mac_len;
    d->mtu = info.mtu;
    *out = d;
    return 0;
}

void fake_gfdev_delete(gf_dev* d)
{
    gf_free(d);
}

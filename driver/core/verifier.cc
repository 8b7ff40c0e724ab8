// Verifier records of the header sanity checks, the IPv6 address classification and the
// coordination pulse.
#include <atomic>
#include <cstddef>

#include "common/byteorder.h"
#include "common/qva_log.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_hmac.h"
#include "driver/platform/gf_platform.h"

using qv::load_be16;
using qv::load_be32;
using qv::load_be64;
using qv::store_be16;
using qv::store_be32;
using qv::store_be64;

namespace {

// Byte offsets of the log record.
enum : size_t {
    REC_SIZE = QVA_LOG_ENTRY_SIZE,
    R_SEC = offsetof(qva_log_entry_s, sec),
    R_USEC = offsetof(qva_log_entry_s, usec),
    R_SIZE = offsetof(qva_log_entry_s, size),
    R_ACTION = offsetof(qva_log_entry_s, action),
    R_STATUS = offsetof(qva_log_entry_s, status),
    R_DEVICE = offsetof(qva_log_entry_s, device_id),
    R_FLAGS = offsetof(qva_log_entry_s, flags),
    R_IFNUM = offsetof(qva_log_entry_s, ifnum),
    R_MAC = offsetof(qva_log_entry_s, mac),
    R_FRAME_LEN = offsetof(qva_log_entry_s, frame_len),
    R_NOTE_LEN = offsetof(qva_log_entry_s, note_len),
    R_NOTE = offsetof(qva_log_entry_s, note),
    R_ETH = offsetof(qva_log_entry_s, eth),
    R_IP = offsetof(qva_log_entry_s, ip),
    R_L4 = offsetof(qva_log_entry_s, l4),
};
enum : uint32_t {
    F_OUT = QVA_LF_DIRECTION, F_ALWAYS = QVA_LF_ALWAYS, F_MAC = QVA_LF_MAC, F_ETH = QVA_LF_ETH,
    F_IPV4 = QVA_LF_IPV4, F_IPV6 = QVA_LF_IPV6, F_TRANSPORT = QVA_LF_TRANSPORT,
};

struct v6_prefix {
    const char* label;
    uint8_t prefix[16];
    uint32_t len;
};

const v6_prefix kSiteLocal[] = {
    {"Site-local Unicast FEC0::/10 (deprecated by RFC3879)", {0xfe, 0xc0}, 10},
};
const v6_prefix kReserved[] = {
    {"IETF reserved 0000::/8", {0x00}, 8},       {"IETF reserved 0100::/8", {0x01}, 8},
    {"IETF reserved 0200::/7", {0x02}, 7},       {"IETF reserved 0400::/6", {0x04}, 6},
    {"IETF reserved 0800::/5", {0x08}, 5},       {"IETF reserved 1000::/4", {0x10}, 4},
    {"IETF reserved 4000::/2", {0x40}, 2},       {"IETF reserved 8000::/2", {0x80}, 2},
    {"IETF reserved C000::/3", {0xc0}, 3},       {"IETF reserved E000::/4", {0xe0}, 4},
    {"IETF reserved F000::/5", {0xf0}, 5},       {"IETF reserved F800::/6", {0xf8}, 6},
    {"IETF reserved FE00::/9", {0xfe, 0x00}, 9},
};
const v6_prefix kBogons[] = {
    {"loopback", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {"IPv4 compatible address", {0}, 96},
    {"IPv4 mapped address", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96},
    {"IPv4 mapped address", {0}, 8},
    {"OSI NSAP prefix (deprecated by RFC4048)", {0x02}, 7},
    {"6bone (deprecated)", {0x3f, 0xfe}, 16},
    {"Documentation prefix", {0x20, 0x01, 0x0d, 0xb8}, 32},
};
const v6_prefix k6to4Bogons[] = {
    {"6to4 IPv4 multicast", {0x20, 0x02, 0xe0}, 20},      {"6to4 IPv4 loopback", {0x20, 0x02, 0x7f}, 24},
    {"6to4 IPv4 default", {0x20, 0x02, 0x00}, 24},        {"6to4 IPv4 invalid", {0x20, 0x02, 0xff}, 24},
    {"6to4 IPv4 10.0.0.0/8", {0x20, 0x02, 0x0a}, 24},     {"6to4 IPv4 172.16.0.0/12", {0x20, 0x02, 0xac, 0x10}, 28},
    {"6to4 IPv4 192.168.0.0/16", {0x20, 0x02, 0xc0, 0xa8}, 32},
};

struct v6_table {
    unsigned setting;
    const v6_prefix* rows;
    size_t n;
};
const v6_table kTables[] = {
    {QVA_SET_SITE_LOCAL, kSiteLocal, sizeof kSiteLocal / sizeof kSiteLocal[0]},
    {QVA_SET_RESERVED, kReserved, sizeof kReserved / sizeof kReserved[0]},
    {QVA_SET_BOGONS, kBogons, sizeof kBogons / sizeof kBogons[0]},
    {QVA_SET_6TO4_BOGONS, k6to4Bogons, sizeof k6to4Bogons / sizeof k6to4Bogons[0]},
};

// Leading `bits` bits of two 64-bit halves agree.
bool lead_equal(uint64_t a, uint64_t b, uint32_t bits)
{
    if (bits == 0)
        return true;
    uint64_t mask = bits >= 64 ? ~0ull : ~0ull << (64 - bits);
    return ((a ^ b) & mask) == 0;
}

bool prefix_match(const uint8_t addr[16], const v6_prefix& p)
{
    uint64_t ah = load_be64(addr), al = load_be64(addr + 8);
    uint64_t ph = load_be64(p.prefix), pl = load_be64(p.prefix + 8);
    if (p.len <= 64)
        return lead_equal(ah, ph, p.len);
    return ah == ph && lead_equal(al, pl, p.len - 64);
}

// ---------------------------------------------------------------------------------------------------
// Coordination pulse

gf_timer g_pulse;
bool g_pulse_ready;
std::atomic<uint32_t> g_pulse_ident{99};
std::atomic<uint64_t> g_pulse_seq{0};

void arm(uint32_t sec)
{
    gf_time t;
    gf_time_from_sec(&t, sec ? sec : 1);
    gf_timer_run_in(&g_pulse, &t);
}

namespace {

void pulse_send(core_dom* dom, const qvx_config_header* conf)
{
    if (!conf) {
        QVA_TRACE(2, "net.module", "casp no config: %p", static_cast<const void*>(conf));
        arm(10);
        return;
    }
    if (!core_setting(conf, QVA_SET_STANDBY) || core_setting(conf, 16)) {
        QVA_TRACE(2, "net.module", "casp standby disabled");
        arm(10);
        return;
    }
    uint8_t f[78] = {};
    uint8_t* ip = f + 14;
    uint8_t* pl = f + 34;
    pl[0] = 1;
    auto cold = core_pkt_services_g.in_coldstart;
    store_be16(pl + 2, (cold ? cold(dom) : qva_is_in_coldstart(&dom->config)) ? 1 : 0);
    gf_time now;
    gf_get_utc_time(&now);
    store_be32(pl + 4, gf_time_to_sec(&now));
    store_be64(pl + 8, g_pulse_seq.fetch_add(1) + 1);
    uint32_t dest = core_setting(conf, QVA_SET_DEST_IP);
    ip[0] = 0x45;
    store_be16(ip + 2, 64);
    store_be16(ip + 4, uint16_t(g_pulse_ident.load()));
    ip[8] = 14;
    ip[9] = 99;
    store_be32(ip + 12, 0xA9FE0000u | (dest & 0xFFFF));
    store_be32(ip + 16, dest);
    gf_set_ip_xsum(ip);
    uint32_t interval = core_setting(conf, QVA_SET_PULSE_INTERVAL) / 1000;
    uint32_t adapter = core_setting(conf, QVA_SET_ADAPTER);
    int rc = 0;
    if (adapter > 31) {
        rc = GF_ERR_NO_CONFIG;
    } else {
        gf_dev_info info;
        if (gf_dev_get_info_for_id(&info, dom, adapter) == 0 && info.mac_len >= 6) {
            gf_memmove(f, info.mac, 6);
            f[5] = uint8_t(f[5] + 1);
            gf_memmove(f + 6, info.mac, 6);
        }
        store_be16(f + 12, 0x0800);
        uint8_t key[16];
        store_be32(key, core_setting(conf, QVA_SET_SECRET1));
        store_be32(key + 4, core_setting(conf, QVA_SET_SECRET1 + 1));
        store_be32(key + 8, core_setting(conf, QVA_SET_SECRET2));
        store_be32(key + 12, core_setting(conf, QVA_SET_SECRET2 + 1));
        rc = gf_hmac_sha1(key, sizeof key, pl, 24, pl + 24);
        if (rc != 0) {
            QVA_TRACE(2, "net.module", " casp mac alloc error");
        } else {
            QVA_TRACE(3, "net.module", "casp pkt sig: %02x:%02x:%02x:%02x:%02x:%02x", pl[24], pl[25], pl[26], pl[27],
                      pl[28], pl[29]);
            rc = gf_dev_inject(dom, adapter, 1, f, 14, ip, 20, nullptr, 0, pl, 44);
            QVA_TRACE(3, "net.module",
                      "casp pulse: dev_id=%d %02x:%02x:%02x:%02x:%02x:%02x -> %02x:%02x:%02x:%02x:%02x:%02x(rc=%d)\n",
                      int(adapter), f[6], f[7], f[8], f[9], f[10], f[11], f[0], f[1], f[2], f[3], f[4], f[5], rc);
        }
    }
    if (rc != 0)
        QVA_TRACE(2, "net.module", "casp pulse error: %d", rc);
    arm(interval);
    g_pulse_ident.fetch_add(1);
}

} // namespace

void casp_pulse_send()
{
    core_dom* dom = &core_dom_sdh_object;
    core_config_hold hold;
    pulse_send(dom, core_pkt_config_take(dom, &hold));
    core_pkt_config_drop(&hold);
}

// The pulse timer: the pulse only while the domain is up (the timer outlives it at both ends).
void casp_pulse_emit(gf_timer*, void*)
{
    if (!core_dom_work_begin()) {
        arm(10);
        return;
    }
    casp_pulse_send();
    core_dom_work_end();
}

} // namespace

void verifier_log(core_pkt* cp, gf_dev* dev, int reason, uint32_t selector, const char* note)
{
    gf_time now;
    gf_get_utc_time(&now);
    core_pkt_log_record(cp, dev, now, 0, reason, 1, selector, note);
}

void core_pkt_log_record(core_pkt* cp, gf_dev* dev, gf_time t, uint32_t event_id, int status, int action,
                         uint32_t selector, const char* note)
{
    qva_log_entry_s entry;
    core_pkt_log_fill(cp, dev, t, event_id, status, action, selector, note, &entry);
    gf_log_add_for_packet_with_stateful_pdu(cp, dev, &entry);
}

void core_pkt_log_fill(core_pkt* cp, gf_dev* dev, gf_time t, uint32_t event_id, int status, int action,
                       uint32_t selector, const char* note, qva_log_entry_s* entry)
{
    uint8_t rec[REC_SIZE] = {};
    uint64_t us = gf_time_to_usec(&t);
    store_be32(rec + R_SEC, uint32_t(us / 1000000));
    store_be32(rec + R_USEC, uint32_t(us % 1000000));
    store_be32(rec + R_SIZE, REC_SIZE);
    store_be16(rec + R_ACTION, uint16_t(action));
    store_be16(rec + R_STATUS, uint16_t(status));
    store_be32(rec + offsetof(qva_log_entry_s, event_id), event_id);
    uint32_t flags = F_ALWAYS;
    if (core_pkt_outgoing(cp))
        flags |= F_OUT;
    const auto& ps = cp->__parsed;
    store_be32(rec + R_FRAME_LEN, ps.link_hdr_len + ps.frame_payload_len);
    store_be32(rec + R_DEVICE, dev ? dev->id : 0xFFFFFFFF);
    if (uint32_t mac_len = dev ? gf_dev_mac_len(dev) : 9; mac_len <= 8) {
        gf_dev_bytes_read(rec + R_MAC, dev->mac, mac_len);
        store_be32(rec + R_IFNUM, dev->id);
        flags |= F_MAC;
    }
    if ((selector & VERIFIER_SEL_ETH) && ps.link_hdr_len > 13) {
        gf_memmove(rec + R_ETH, cp->__cache.link, 14);
        flags |= F_ETH;
    }
    if (selector & VERIFIER_SEL_NET) {
        if (ps.net_hdr_type == 0x0800) {
            gf_memmove(rec + R_IP, cp->__cache.net.ipv4_hdr, 20);
            flags |= F_IPV4;
        } else if (ps.net_hdr_type == 0x86DD) {
            gf_memmove(rec + R_IP, cp->__cache.net.ipv6_hdr, 40);
            flags |= F_IPV6;
        }
        uint16_t t = ps.trans_hdr_type;
        bool any_l4 = (selector & CORE_LOG_SEL_TRANSPORT) && (t == 6 || t == 17 || t == 1) && ps.trans_hdr_len;
        if (any_l4 || (ps.net_hdr_type == 0x0800 && t == 6 && ps.trans_hdr_len >= 20)) {
            gf_memmove(rec + R_L4, cp->__cache.trans.ip_transport, 20);
            flags |= F_TRANSPORT;
        }
    }
    if (note) {
        uint32_t n = uint32_t(gf_string_length(note, 16));
        gf_memmove(rec + R_NOTE, note, n);
        store_be16(rec + R_NOTE_LEN, uint16_t(n));
    }
    store_be32(rec + R_FLAGS, flags);
    gf_memmove(entry, rec, sizeof *entry);
}

int gf_log_add_for_packet(core_pkt*, gf_dev* dev, qva_log_entry_s* rec, const void* data, uint32_t len)
{
    core_dom* dom = dev ? dev->domain : &core_dom_sdh_object;
    if (!dom)
        dom = &core_dom_sdh_object;
    if (auto log = core_pkt_services_g.log) {
        log(dom, reinterpret_cast<const uint8_t*>(rec), data, len);
        return 0;
    }
    return gf_log_add(&dom->log, rec, data, len);
}

namespace {

// Copies the first n bytes of the packet (link header first) into out; the count copied. Without
// the packet object (or while its bytes are being read elsewhere) only the cached headers are there.
uint32_t packet_copy_out(core_pkt* cp, uint8_t* out, uint32_t n)
{
    const auto& ps = cp->__parsed;
    uint32_t link = ps.link_hdr_len;
    gf_pkt* p = cp->raw_pkt;
    if (!p || cp->iter.open) {
        uint32_t got = 0;
        auto take = [&](const uint8_t* from, uint32_t len) {
            if (len > n - got)
                len = n - got;
            gf_memmove(out + got, from, len);
            got += len;
        };
        if (link > sizeof cp->__cache.link)
            return 0;
        take(cp->__cache.link, link);
        if (ps.net_hdr_len > sizeof cp->__cache.net || ps.trans_hdr_len > sizeof cp->__cache.trans)
            return got;
        take(cp->__cache.net.bytes, ps.net_hdr_len);
        if (ps.trans_hdr_off == ps.net_hdr_len)
            take(cp->__cache.trans.ip_transport, ps.trans_hdr_len);
        return got;
    }
    const uint8_t* frame = nullptr;
    uint32_t link_len = 0;
    uint16_t type = 0;
    if (p->ops.get_frame_header(p, &frame, &link_len, &type) != 0 || link_len != link)
        return 0;
    uint32_t head = link < n ? link : n;
    gf_memmove(out, frame, head);
    uint32_t got = 0;
    if (head < n)
        core_pkt_copy(cp, CORE_ITER_FRAME, 0, out + head, n - head, &got);
    return head + got;
}

} // namespace

int gf_log_add_for_packet_with_stateful_pdu(core_pkt* cp, gf_dev* dev, qva_log_entry_s* rec)
{
    const qvx_config_header* c = cp->conf;
    const auto& ps = cp->__parsed;
    bool ip = ps.net_hdr_type == 0x0800 || ps.net_hdr_type == 0x86DD;
    uint32_t len = ps.link_hdr_len + (ip ? ps.payload_off : 0);
    if (c) {
        int16_t code = int16_t(rec->status.get());
        uint32_t sec = rec->sec.get();
        bool excerpt = false;
        if (code && core_setting(c, QVA_SET_PDU_STATEFUL)) {
            excerpt = true;
        } else if (code && core_setting(c, QVA_SET_PDU_FIRST)) {
            core_dom* dom = dev && dev->domain ? dev->domain : &core_dom_sdh_object;
            auto& stamp = dom->log.pdu_stamp[code >= 100 && code <= 150 ? code - 100 : 51];
            uint32_t last = stamp.load(std::memory_order_relaxed);
            if (sec - last >= core_setting(c, QVA_SET_PDU_PERIOD) &&
                stamp.compare_exchange_strong(last, sec, std::memory_order_relaxed))
                excerpt = true;
        } else if (!code && (cp->log_flags & CORE_LOG_DATA)) {
            excerpt = true;
        }
        if (excerpt) {
            len = ps.link_hdr_len + ps.frame_payload_len;
            rec->dflags = rec->dflags.get() | QVA_LD_FIRST_PDU;
        }
        uint32_t snap = core_setting(c, QVA_SET_PDU_SNAPLEN);
        if (len > snap) {
            len = snap;
            rec->dflags = rec->dflags.get() | QVA_LD_DATA_TRUNCATED;
        }
    } else {
        len = 0;
    }
    uint8_t* data = len ? static_cast<uint8_t*>(gf_alloc(len)) : nullptr;
    if (data)
        len = packet_copy_out(cp, data, len);
    if (data && len)
        rec->flags = rec->flags.get() | QVA_LF_DATA;
    else
        len = 0;
    int rc = gf_log_add_for_packet(cp, dev, rec, data, len);
    if (data)
        gf_free(data);
    return rc;
}

int verifier_check_ipv6_addr(core_pkt* cp, const uint8_t addr[16], uint32_t selector)
{
    const qvx_config_header* c = cp->conf;
    static const uint8_t zero[16] = {};
    if (!core_setting(c, QVA_SET_PASSNULLIP) && gf_memcmp(addr, zero, 16) == 0) {
        QVA_TRACE(2, "net.packet", " Null IPv6 addr not allowed\n");
        verifier_log(cp, cp->gfdev, 106, selector, nullptr);
        return 1;
    }
    for (const v6_table& t : kTables) {
        if (!core_setting(c, t.setting))
            continue;
        for (size_t i = 0; i < t.n; i++) {
            if (prefix_match(addr, t.rows[i])) {
                QVA_TRACE(2, "net.packet", "%s", t.rows[i].label);
                verifier_log(cp, cp->gfdev, 147, selector, nullptr);
                return 1;
            }
        }
    }
    return 0;
}

int coord_init()
{
    gf_timer_init(&g_pulse, casp_pulse_emit, nullptr);
    g_pulse_ready = true;
    arm(10);
    return 0;
}

void coord_exit()
{
    if (!g_pulse_ready)
        return;
    // gf_timer_stop leaves no callout behind, also one re-armed by a run in progress.
    gf_timer_stop(&g_pulse);
    gf_timer_exit(&g_pulse);
    g_pulse_ready = false;
}

int verifier_init()
{
    return coord_init();
}

void verifier_exit()
{
    coord_exit();
}

// The module loaded in-process on the manual clock with a configuration compiled by qvc; TCP and UDP
// frames between this host (198.18.0.1) and a peer (198.18.0.2) go through the stack hooks, and the
// log records and frames the module sends are caught.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "common/qva_config.h"
#include "common/qva_conntrack.h"
#include "common/qva_ioctl.h"
#include "common/qva_log.h"
#include "driver/conn/conntrack.h"
#include "driver/core/core_common.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/core/tests/qvc_compile.h"
#include "driver/platform/gf_platform.h"

namespace conn_test {

using bytes = std::vector<uint8_t>;

constexpr uint64_t kT0 = 1700000000ull * 1000000;
constexpr uint64_t kPhy = 7;
constexpr uint8_t kLocal[4] = {198, 18, 0, 1};
constexpr uint8_t kRemote[4] = {198, 18, 0, 2};

enum : uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20 };

inline std::vector<qva_log_entry_s>& records()
{
    static std::vector<qva_log_entry_s> r;
    return r;
}
inline std::mutex& records_lock()
{
    static std::mutex m;
    return m;
}
inline std::vector<bytes>& sent()
{
    static std::vector<bytes> s;
    return s;
}

// A segment as this host sees it: out = leaving the host.
struct seg {
    bool out;
    uint8_t flags;
    uint32_t seq, ack;
    uint16_t len = 0;
    uint16_t lport = 40000, rport = 80;
    int wscale = -1;
    int64_t tsval = -1; // a timestamp option with this value; -1: none
    bool sack_ok = false; // the SACK-permitted option
};

inline bytes ipv4_frame(bool out, uint8_t proto, const bytes& l4, uint16_t lport_unused = 0)
{
    (void)lport_unused;
    bytes f(14 + 20);
    std::memcpy(f.data(), out ? "\x02\x00\x00\x00\x00\x02" : "\x02\x00\x00\x00\x00\x01", 6);
    std::memcpy(f.data() + 6, out ? "\x02\x00\x00\x00\x00\x01" : "\x02\x00\x00\x00\x00\x02", 6);
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    qv::store_be16(ip + 2, uint16_t(20 + l4.size()));
    qv::store_be16(ip + 4, 1);
    ip[8] = 64;
    ip[9] = proto;
    std::memcpy(ip + 12, out ? kLocal : kRemote, 4);
    std::memcpy(ip + 16, out ? kRemote : kLocal, 4);
    gf_set_ip_xsum(ip);
    f.insert(f.end(), l4.begin(), l4.end());
    return f;
}

inline bytes tcp_frame(const seg& s)
{
    uint32_t ws = s.wscale >= 0 ? 4 : 0, sk = s.sack_ok ? 4 : 0;
    uint32_t opt = ws + sk + (s.tsval >= 0 ? 12 : 0);
    bytes t(20 + opt + s.len, 'x');
    qv::store_be16(t.data(), s.out ? s.lport : s.rport);
    qv::store_be16(t.data() + 2, s.out ? s.rport : s.lport);
    qv::store_be32(t.data() + 4, s.seq);
    qv::store_be32(t.data() + 8, s.ack);
    t[12] = uint8_t((5 + opt / 4) << 4);
    t[13] = s.flags;
    qv::store_be16(t.data() + 14, 1000);
    qv::store_be16(t.data() + 16, 0);
    qv::store_be16(t.data() + 18, 0);
    if (ws) {
        t[20] = 1;
        t[21] = 3;
        t[22] = 3;
        t[23] = uint8_t(s.wscale);
    }
    if (sk) {
        const uint8_t sack[4] = {1, 1, 4, 2};
        std::memcpy(t.data() + 20 + ws, sack, 4);
    }
    if (s.tsval >= 0) {
        uint8_t* o = t.data() + 20 + ws + sk;
        o[0] = 1;
        o[1] = 1;
        o[2] = 8;
        o[3] = 10;
        qv::store_be32(o + 4, uint32_t(s.tsval));
        qv::store_be32(o + 8, 0);
    }
    bytes f = ipv4_frame(s.out, 6, t);
    uint8_t* ip = f.data() + 14;
    uint8_t* th = ip + 20;
    gf_set_tcp_full_xsum(ip, th, th + 20 + opt, s.len);
    return f;
}

inline bytes udp_frame(bool out, uint16_t lport, uint16_t rport, uint16_t len = 8)
{
    bytes u(8 + len, 'u');
    qv::store_be16(u.data(), out ? lport : rport);
    qv::store_be16(u.data() + 2, out ? rport : lport);
    qv::store_be16(u.data() + 4, uint16_t(u.size()));
    qv::store_be16(u.data() + 6, 0);
    return ipv4_frame(out, 17, u);
}

// 0 pass, -1 drop. csum_partial: the stack says the transport checksum is filled in later.
inline int hook(bool out, const bytes& frame, bool csum_partial = false)
{
    bytes buf = frame;
    gf_mblk mb{nullptr, buf.data(), buf.data() + buf.size(), buf.data(), buf.data() + buf.size(), GF_M_DATA};
    gf_hook_data hd{};
    hd.in_phy = kPhy;
    hd.out_phy = kPhy;
    hd.mp = &mb;
    hd.net_hdr = buf.data() + 14;
    hd.csum_partial = csum_partial;
    return out ? qva_neti_hook_out(&hd) : qva_neti_hook_in(&hd);
}

inline int send(const seg& s) { return hook(s.out, tcp_frame(s)); }

// A TCP segment with its own payload and a wide window.
inline bytes tcp_data_frame(bool out, uint8_t flags, uint32_t seq, uint32_t ack, const std::string& payload,
                 uint16_t lport = 40000, uint16_t rport = 80)
{
    bytes t(20 + payload.size());
    qv::store_be16(t.data(), out ? lport : rport);
    qv::store_be16(t.data() + 2, out ? rport : lport);
    qv::store_be32(t.data() + 4, seq);
    qv::store_be32(t.data() + 8, ack);
    t[12] = 5 << 4;
    t[13] = flags;
    qv::store_be16(t.data() + 14, 65535);
    std::memcpy(t.data() + 20, payload.data(), payload.size());
    bytes f = ipv4_frame(out, 6, t);
    uint8_t* ip = f.data() + 14;
    gf_set_tcp_full_xsum(ip, ip + 20, ip + 40, uint16_t(payload.size()));
    return f;
}

// A frame of tcp_data_frame with the timestamp option (two NOPs first, as stacks send it) after its
// 20-byte TCP header.
inline bytes with_timestamps(const bytes& frame, uint32_t tsval, uint32_t tsecr)
{
    bytes f = frame;
    uint8_t opt[12] = {1, 1, 8, 10};
    qv::store_be32(opt + 4, tsval);
    qv::store_be32(opt + 8, tsecr);
    f.insert(f.begin() + 14 + 40, opt, opt + 12);
    uint8_t* ip = f.data() + 14;
    qv::store_be16(ip + 2, uint16_t(f.size() - 14));
    qv::store_be16(ip + 10, 0);
    gf_set_ip_xsum(ip);
    ip[32] = 8 << 4;
    qv::store_be16(ip + 36, 0);
    gf_set_tcp_full_xsum(ip, ip + 20, ip + 52, uint32_t(f.size() - 14 - 52));
    return f;
}

// The timestamp option of a TCP header: value and echo, or false without one (options read as a
// stack reads them).
inline bool timestamps_of(const uint8_t* th, uint32_t* tsval, uint32_t* tsecr)
{
    uint32_t hl = uint32_t(th[12] >> 4) * 4;
    for (uint32_t i = 20; i < hl && th[i] != 0;) {
        if (th[i] == 1) {
            i++;
            continue;
        }
        if (i + 1 >= hl || th[i + 1] < 2 || th[i + 1] > hl - i)
            return false;
        if (th[i] == 8 && th[i + 1] == 10) {
            *tsval = qv::load_be32(th + i + 2);
            *tsecr = qv::load_be32(th + i + 6);
            return true;
        }
        i += th[i + 1];
    }
    return false;
}

inline conntrack_key tcp_key(uint16_t lport = 40000, uint16_t rport = 80, uint8_t proto = 6)
{
    conntrack_key k{};
    k.protocol = proto;
    qv::store_be16(&k.local_port, lport);
    qv::store_be16(&k.remote_port, rport);
    std::memcpy(k.local_addr(), kLocal, 4);
    std::memcpy(k.remote_addr(), kRemote, 4);
    return k;
}

// One exported connection of ioctl 51.
struct listed {
    uint32_t state, list, idle;
    uint16_t lport, rport;
    uint8_t proto;
};

struct ConnFixture : ::testing::Test {
    std::vector<uint8_t> image;

    virtual std::string xml() const = 0;

    void SetUp() override
    {
        image = qvc_compile(xml());
        if (image.empty())
            GTEST_SKIP() << "needs qvc";
        gf_clock_set_manual(kT0, 100ull * 1000000);
        gf_neti_stack_g = {};
        gf_neti_stack_g.get_linkaddr = [](uint64_t, uint8_t* a, uint32_t* n) {
            std::memcpy(a, "\x02\x00\x00\x00\x00\x01", 6);
            *n = 6;
            return 0;
        };
        gf_neti_stack_g.inject = [](uint64_t, int, const uint8_t* frame, uint32_t, uint32_t len, uint32_t) {
            std::lock_guard<std::mutex> g(records_lock());
            sent().emplace_back(frame, frame + 14 + len);
            return 0;
        };
        records().clear();
        sent().clear();
        core_pkt_services_g = {};
        core_pkt_services_g.log = [](core_dom*, const uint8_t* rec, const void*, uint32_t) {
            qva_log_entry_s r;
            std::memcpy(&r, rec, sizeof r);
            std::lock_guard<std::mutex> g(records_lock());
            records().push_back(r);
        };
        ASSERT_EQ(gf_common_init(), 0);
        ASSERT_EQ(gf_dev_table_init(), 0);
        ASSERT_NE(gf_dev_find_or_add(kPhy), nullptr);
        ASSERT_EQ(qva_set_filter_config(&dom()->config, image.data(), image.size(), QVA_COPY_KERNEL, 0), 0);
        if (const char* t = std::getenv("CONN_TRACE"))
            qva_trace_cfg(t);
    }
    void TearDown() override
    {
        gf_dev_table_exit();
        gf_common_exit();
        core_pkt_services_g = {};
        gf_neti_stack_g = {};
        gf_clock_set_real();
    }

    static core_dom* dom() { return &core_dom_sdh_object; }
    static conntrack_table* table() { return &dom()->conntrack; }
    static qvx_interface_config* ifcfg()
    {
        auto* cfg = qva_get_filter_config(&dom()->config);
        auto* t = cfg->table.get<qvx_table_rec>();
        return t->vec[QVX_TV_INTERFACES].ptr.get<qvx_interface_config>();
    }
    static void set_variable(uint32_t id, uint32_t value)
    {
        qva_filter_variable_s var{id, value};
        uint32_t produced = 0;
        ASSERT_EQ(qva_access_filter_variable(&dom()->config, &var, sizeof var, QVA_COPY_KERNEL, nullptr, 0,
                                             QVA_COPY_KERNEL, &produced, true),
                  0);
    }
    // Leaves the cold-start period of the installed configuration.
    static void end_coldstart() { set_variable(14, 0); }
    static void advance_ms(uint64_t ms) { gf_clock_advance(ms * 1000); }

    // The TCP state of the live entry with that key, or -1.
    static int state_of(const conntrack_key& k)
    {
        conntrack_conn* c = lookup_conn_by_key(&k, dom());
        if (!c)
            return -1;
        int s = int(qv_tcp_conn_tcpdata(c)->state);
        conntrack_conn_put(c);
        return s;
    }
    static int state_of_default() { return state_of(tcp_key()); }

    static int list_conns(std::vector<listed>* out, uint16_t max = 100, uint8_t proto = 0, uint16_t revision = 3,
                          int short_by = 0)
    {
        qva_dump_conntrack_s req{};
        req.revision = revision;
        req.max = max;
        req.protocol = proto;
        bytes buf(16 + 56 * size_t(max) - short_by + (max ? 0 : 16));
        uint32_t produced = 0;
        int rc = qva_conntrack_get_conns(dom(), &req, sizeof req, buf.data(), uint32_t(buf.size()), &produced,
                                         QVA_COPY_KERNEL, QVA_COPY_KERNEL);
        if (rc || !out)
            return rc;
        out->clear();
        uint16_t n = qv::load_be16(buf.data() + 4);
        if (max == 0) {
            out->resize(n);
            return int(produced);
        }
        for (uint16_t i = 0; i < n; i++) {
            const uint8_t* e = buf.data() + 16 + 56 * i;
            out->push_back({qv::load_be32(e + 40), qv::load_be32(e + 44), qv::load_be32(e + 32),
                            qv::load_be16(e + 48), qv::load_be16(e + 50), e[52]});
        }
        return int(produced);
    }

    // The TCP state of the live entry with that local port as the list shows it (no touch), or -1.
    static int listed_state(uint16_t lport)
    {
        std::vector<listed> l;
        list_conns(&l, 200, 6);
        for (const listed& e : l)
            if (e.lport == lport && e.list != CONN_LIST_DEAD)
                return int(e.state);
        return -1;
    }

    static int64_t stat(unsigned c)
    {
        qva_stats_s rec{};
        rec.hdr.n_cpus = 1;
        rec.hdr.n_counters = QVA_STATS_COUNTERS;
        qva_accum_cpu_stats(nullptr, &rec);
        return int64_t(rec.sum[c].get());
    }
    // Statuses of the records logged since the last call.
    static std::vector<int> statuses()
    {
        std::lock_guard<std::mutex> g(records_lock());
        std::vector<int> v;
        for (const auto& r : records())
            v.push_back(int16_t(r.status.get()));
        records().clear();
        return v;
    }
};

} // namespace conn_test

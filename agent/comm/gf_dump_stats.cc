// Dumps of the module's statistics, version, connection lists, connection states and blacklist.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "agent/comm/gf_dump.h"
#include "common/byteorder.h"

using qv::load_be16;
using qv::load_be32;
using qv::load_be64;

extern "C" {

const char* const qva_stat_names[GF_DUMP_STAT_NAMES] = {
    "payload: pkt_filtered", "payload: pkt_modified", "payload: bytes_in", "payload: bytes_out",
    "payload: zerosums", "payload: constate_out", "payload: constate_in", "payload: constate_limited",
    "payload: tagbufs_out", "payload: tagbufs_in", "payload: tagbufs_limited", "payload: mods_out",
    "payload: mods_in", "payload: mods_limited", "payload: mbox_out", "payload: mbox_in",
    "payload: mbox_limited", "payload: pushups", "payload: setmatch_hits", "payload: secondary_matches",
    "payload: filter_hits", "payload: filter_eventhits", "payload: edit_ops", "payload: lex_ops",
    "payload: lex_bytes", "payload: scan_bytes", "payload: secondary_bytes", "payload: uri_bytes",
    "payload: uri_ops", "payload: b64_bytes", "payload: zed_bytes", "payload: exec_ops",
    "payload: runtime_errs", "payload: ids_drops", "payload: nsqueue_full", "payload: checksum_drop",
    "payload: checksum_swverify",
    "slim: segq_prev_full", "slim: segq_prev_part", "slim: segq_nxt_full", "slim: segq_nxt_part",
    "slim: segq_enq", "slim: rtr_inside", "slim: segq_mismatch_prev_full", "slim: segq_mismatch_prev_part",
    "slim: segq_mismatch_nxt_full", "slim: segq_mismatch_nxt_part", "slim: rx_dupack", "slim: rx_okack",
    "slim: rx_badack", "slim: rx_pureack", "slim: rx_inorder", "slim: rx_rtr_old", "slim: rx_ooo_maxbuf",
    "slim: rx_ooo_dq", "slim: tx_inorder", "slim: tx_ooo", "slim: tx_rtr",
    "ssl: init_connection", "ssl: exit_connection", "ssl: packet_on_busy", "ssl: key_exchanges",
    "ssl: sess_renewals", "ssl: sess_connects", "ssl: key_requests", "ssl: key_responses",
    "ssl: key_deletions", "ssl: cache_entries", "ssl: cache_expired", "ssl: cache_removed",
    "log: overflow", "log: truncated", "log: tree_nodes", "log: no_policy",
    "throttled: tcp", "throttled: udp", "throttled: icmp",
    "xsum: in_computed_full", "xsum: in_ip_offload", "xsum: in_udp_offload", "xsum: in_tcp_offload",
    "xsum: in_tcphdr_offload", "xsum: in_offload_on_modified", "xsum: out_computed_full",
    "xsum: out_ip_offload", "xsum: out_udp_offload", "xsum: out_tcp_offload", "xsum: out_tcphdr_offload",
    "xsum: out_offload_on_modified",
    "reassembly: already_scanned", "reassembly: overlap", "reassembly: late_duplicate", "reassembly: error",
    "reassembly: pkt_timeout",
    "core: pkt_short_header", "core: pkt_no_hook",
    "visor: pkt_in", "visor: pkt_filtered", "visor: pkt_to_vm", "visor: pkt_bypass", "visor: pkt_tap",
    "visor: pkt_tap_drops", "visor: pkt_tap_dpi", "visor: pkt_passive_dpi", "visor: pkt_reassembled",
    "visor: pkt_frag", "visor: pkt_meta_out", "visor: pkt_to_vm_err", "visor: pkt_eth_ign",
    "visor: pkt_meta_in", "visor: pkt_inject_port_err", "visor: pkt_inject_err", "visor: pkt_inject",
    "visor: pkt_to_sp", "visor: pkt_from_sp", "visor: pkt_err_to_sp", "visor: pkt_no_sp",
    "visor: pkt_from_sp_dropped", "visor: coord_switch_qvva", "visor: coord_switch_guest",
    "visor: coord_skip_inguest", "visor: casp_not_stable", "visor: casp_in", "visor: casp_timeout",
    "visor: casp_oo_seq", "visor: casp_rst_seq", "visor: casp_unk_error", "visor: casp_sig_error",
    "visor: casp_internal_error", "visor: sp_reg", "visor: sp_ureg", "visor: mem_cache_alloc_err",
    "visor: mem_alloc_err",
    "qvva: pkt_in", "qvva: pkt_out", "qvva: pkt_err_send",
    "core: pkt_invalid_eth", "core: pkt_parse_error",
    "conn: lookup_miss", "conn: checksum_drop", "conn: out_of_connection", "conn: new_tcp_connection",
    "conn: new_udp_connection", "conn: new_icmpv6_connection", "conn: free_tcp_connection",
    "conn: free_udp_connection", "conn: free_icmpv6_connection", "conn: collisions", "conn: hash_err",
    "conn: max_tcp_reached", "conn: max_udp_reached", "conn: max_icmpv6_reached", "conn: throttle_tcp",
    "conn: throttle_udp", "conn: opclean_tcp_estab", "conn: opclean_tcp_other", "conn: opclean_udp",
    "conn: opclean_dead",
    "stateful2: tcp_conn_ign",
    "payload2: tcp_pkt_drop", "payload2: tcp_conn_reset", "payload2: udp_conn_reset", "payload2: udp_pkt_drop",
    "core: pkt_platform_pkt_invalid",
    "conn: hostent_alloc", "conn: hostent_free",
};

const char* const tcp_state_names[15] = {"UNKNOWN",    "CLOSED",     "LISTEN",   "SYN_SENT",   "SYN_RCVD",
                                         "ESTAB",      "FIN_WAIT1",  "FIN_WAIT2", "CLOSE_WAIT", "CLOSING",
                                         "LAST_ACK",   "TIME_WAIT",  "DELETE_TCB", "DISCONNECT", "ERROR"};
const char* const udp_state_names[3] = {"ESTABLISHED", "TEREDO", "ERROR"};
const char* const icmp_state_names[2] = {"ESTABLISHED", "ERROR"};

static const char* const allocator_names[GF_DUMP_ALLOCATORS] = {
    "generic", "log_field", "packet", "reassembly", "tcp_conn", "udp_conn",
    "icmp_conn", "trace", "transition", "tcpv6_conn", "udpv6_conn"};

int tosprintf(struct gf_dump_s* self, const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return n;
    static_cast<std::string*>(self->context)->append(buf);
    return n;
}

struct gf_dump_s* gf_dump_version(struct gf_dump_s* p, const uint32_t version[4])
{
    p->print(p, "QVA driver version: %d.%d.%d.%d\n", int(version[0]), int(version[1]), int(version[2]),
             int(version[3]));
    return p;
}

// Header fields of the statistics record.
enum { ST_COUNTERS = 112, ST_POOLS = 114, ST_CPUS = 116, ST_POOL_SIZE = 16, ST_HEADER = 128 };

static uint64_t stats_sum(const uint8_t* s, unsigned word)
{
    unsigned cpus = load_be16(s + ST_CPUS);
    uint64_t sum = 0;
    for (unsigned c = 0; c < cpus; c++)
        sum += load_be64(s + ST_HEADER + 8 * (size_t(c) * GF_DUMP_STATS_BLOCK + word));
    return sum;
}

struct gf_dump_s* gf_dump_pcpu_stats(struct gf_dump_s* p, const void* stats, const char* prefix)
{
    const uint8_t* s = static_cast<const uint8_t*>(stats);
    unsigned counters = load_be16(s + ST_COUNTERS);
    if (counters > GF_DUMP_STAT_NAMES)
        counters = GF_DUMP_STAT_NAMES;
    if (prefix)
        p->print(p, "'%s' stats\n", prefix);
    else
        p->print(p, "stats (%dx%d)\n", int(load_be16(s + ST_CPUS)), int(load_be16(s + ST_COUNTERS)));
    size_t plen = prefix ? strlen(prefix) : 0;
    for (unsigned i = 0; i < counters; i++) {
        const char* name = qva_stat_names[i];
        if (prefix) {
            if (strncmp(name, prefix, plen) != 0)
                continue;
            name += plen;
            while (*name == ' ' || *name == ':')
                name++;
        }
        p->print(p, "  %s: %*lld\n", name, 52 - int(strlen(name)), (long long)stats_sum(s, i));
    }
    return p;
}

struct gf_dump_s* gf_dump_memory_stats(struct gf_dump_s* p, const void* stats)
{
    const uint8_t* s = static_cast<const uint8_t*>(stats);
    static const char rule[] =
        "  -------------------- --------------- ---------- ---------- ---------------\n";
    p->print(p, "memory stats:\n");
    p->print(p, "  %-20s %15s %10s %10s %15s\n", "name", "total bytes", "bytes/buf", "buffers", "total buffers");
    p->print(p, "%s", rule);
    long long bytes = 0, live = 0, total = 0;
    for (unsigned a = 0; a < GF_DUMP_ALLOCATORS; a++) {
        unsigned base = GF_DUMP_STAT_NAMES + 3 * a;
        long long t = (long long)stats_sum(s, base), b = (long long)stats_sum(s, base + 1),
                  l = (long long)stats_sum(s, base + 2);
        long size = (long)load_be64(s + ST_POOL_SIZE + 8 * a);
        if (size == 0)
            p->print(p, "  %-20s %15lld %10s %10ld %15lld\n", allocator_names[a], b, "-", (long)l, t);
        else
            p->print(p, "  %-20s %15lld %10ld %10ld %15lld\n", allocator_names[a], b, size, (long)l, t);
        bytes += b;
        live += l;
        total += t;
    }
    p->print(p, "%s", rule);
    p->print(p, "  %-20s %15lld %10s %10ld %15lld\n", "TOTAL", bytes, "-", (long)live, total);
    return p;
}

struct gf_dump_s* gf_dump_stats(struct gf_dump_s* p, const void* stats)
{
    gf_dump_pcpu_stats(p, stats, nullptr);
    return gf_dump_memory_stats(p, stats);
}

// Connection list fields.
enum {
    CT_HDR = 16, CT_ENTRY = 56, CT_COUNT = 4, CT_MISSED = 6,
    CE_LOCAL = 0, CE_REMOTE = 16, CE_IDLE = 32, CE_FRAME = 36, CE_STATE = 40, CE_LIST = 44,
    CE_LPORT = 48, CE_RPORT = 50, CE_PROTO = 52,
};

static void print_addr(struct gf_dump_s* p, const char* side, const uint8_t* a, unsigned port, bool v6)
{
    if (v6)
        p->print(p, "%s=[%hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx:%d]", side, load_be16(a), load_be16(a + 2), load_be16(a + 4),
                 load_be16(a + 6), load_be16(a + 8), load_be16(a + 10), load_be16(a + 12), load_be16(a + 14),
                 int(port));
    else
        p->print(p, "%s=[%d.%d.%d.%d:%d]", side, a[0], a[1], a[2], a[3], int(port));
}

struct gf_dump_s* gf_dump_conn_track_entries(struct gf_dump_s* p, const void* entries, uint32_t count)
{
    const uint8_t* e = static_cast<const uint8_t*>(entries);
    for (uint32_t i = 0; i < count; i++, e += CT_ENTRY) {
        uint32_t frame = load_be32(e + CE_FRAME);
        if (frame == 0x0800)
            p->print(p, "IPV4 ");
        else if (frame == 0x86DD)
            p->print(p, "IPV6 ");
        else
            p->print(p, "%04x ", unsigned(frame));
        switch (e[CE_PROTO]) {
        case 1: p->print(p, "ICMP "); break;
        case 0: p->print(p, "IP   "); break;
        case 6: p->print(p, "TCP  "); break;
        case 17: p->print(p, "UDP  "); break;
        default: p->print(p, "%04x ", unsigned(e[CE_PROTO])); break;
        }
        p->print(p, "--> State=[%2x] Idle=%5d secs listId=%2x ", unsigned(load_be32(e + CE_STATE)),
                 int(load_be32(e + CE_IDLE)), unsigned(load_be32(e + CE_LIST)));
        if (frame == 0x0800 || frame == 0x86DD) {
            bool v6 = frame == 0x86DD;
            print_addr(p, "loc", e + CE_LOCAL, load_be16(e + CE_LPORT), v6);
            p->print(p, " --> ");
            print_addr(p, "rem", e + CE_REMOTE, load_be16(e + CE_RPORT), v6);
        } else {
            p->print(p, " Unknown %.4x ", unsigned(frame));
        }
        p->print(p, "\n");
    }
    return p;
}

struct gf_dump_s* gf_dump_all_conn_track(struct gf_dump_s* p, const void* list)
{
    if (!list)
        return p;
    const uint8_t* udp = static_cast<const uint8_t*>(list);
    uint32_t n = load_be16(udp + CT_COUNT);
    if (n) {
        p->print(p, "\nUDP Connection Track: %d entries, %d missed entries.\n", int(n), int(load_be16(udp + CT_MISSED)));
        gf_dump_conn_track_entries(p, udp + CT_HDR, n);
    }
    const uint8_t* tcp = udp + CT_HDR + size_t(n) * CT_ENTRY;
    uint32_t m = load_be16(tcp + CT_COUNT);
    if (m) {
        p->print(p, "\nTCP Connection Track: %d entries, %d missed entries.\n", int(m), int(load_be16(tcp + CT_MISSED)));
        gf_dump_conn_track_entries(p, tcp + CT_HDR, m);
    }
    return p;
}

const char* pretty_microsec(uint64_t usec, char buf[128])
{
    if (usec >> 63) {
        snprintf(buf, 128, "now");
        return buf;
    }
    time_t t = time_t(usec / 1000000);
    unsigned ms = unsigned(usec / 1000 % 1000);
    struct tm tm;
    if (!gmtime_r(&t, &tm)) {
        snprintf(buf, 128, "ERR");
        return buf;
    }
    size_t at = 0;
    auto put = [&](const char* fmt, int a, int b) {
        if (at >= 128)
            return;
        int n = snprintf(buf + at, 128 - at, fmt, a, b);
        at = n < 0 ? 128 : at + size_t(n);
    };
    buf[0] = 0;
    if (tm.tm_year > 70)
        put("%dy", tm.tm_year - 70, 0);
    if (tm.tm_yday)
        put("%dd", tm.tm_yday, 0);
    if (tm.tm_hour)
        put("%dh", tm.tm_hour, 0);
    if (tm.tm_min)
        put("%dm", tm.tm_min, 0);
    put("%d.%03ds", tm.tm_sec, int(ms));
    return buf;
}

// Connection-state summary fields.
enum { CS_TCP_COUNT = 16, CS_TCP = 24, CS_UDP_COUNT = 504, CS_UDP = 512, CS_ICMP_COUNT = 608, CS_ICMP = 616,
       SI_SIZE = 32, SI_OLDEST = 8, SI_NEWEST = 16, SI_SHARE = 24 };

struct gf_dump_s* dump_conn_info(struct gf_dump_s* p, const void* states, uint32_t count, const char* const* names,
                                 uint32_t names_count)
{
    const uint8_t* s = static_cast<const uint8_t*>(states);
    if (count > names_count)
        count = names_count;
    for (uint32_t i = 0; i < count; i++, s += SI_SIZE) {
        uint32_t n = load_be32(s);
        p->print(p, "%s: %*d    ", names[i], 16 - int(strlen(names[i])), int(n));
        if (n) {
            char a[128], b[128];
            uint64_t oldest = load_be64(s + SI_OLDEST), newest = load_be64(s + SI_NEWEST);
            p->print(p, " - %06.2f%% - ", load_be32(s + SI_SHARE) * 100.0 / 65536);
            p->print(p, "%s", pretty_microsec(oldest, a));
            if (newest != oldest)
                p->print(p, " - %s", pretty_microsec(newest, b));
        }
        p->print(p, "\n");
    }
    p->print(p, "\n");
    return p;
}

struct gf_dump_s* gf_dump_conn_states(struct gf_dump_s* p, const void* summary)
{
    const uint8_t* s = static_cast<const uint8_t*>(summary);
    p->print(p, "TCP  threshold: %.3f\n", load_be32(s) / 65536.0);
    p->print(p, "UDP  threshold: %.3f\n", load_be32(s + 4) / 65536.0);
    p->print(p, "ICMP threshold: %.3f\n", load_be32(s + 8) / 65536.0);
    p->print(p, "MEM  threshold: %.3f\n\n", load_be32(s + 12) / 65536.0);
    p->print(p, "-------------- %s ---\n", "TCP");
    dump_conn_info(p, s + CS_TCP, load_be32(s + CS_TCP_COUNT), tcp_state_names, 15);
    p->print(p, "-------------- %s ---\n", "UDP");
    dump_conn_info(p, s + CS_UDP, load_be32(s + CS_UDP_COUNT), udp_state_names, 3);
    p->print(p, "-------------- %s ---\n", "ICMP");
    dump_conn_info(p, s + CS_ICMP, load_be32(s + CS_ICMP_COUNT), icmp_state_names, 2);
    return p;
}

struct gf_dump_s* gf_dump_blacklist(struct gf_dump_s* p, const void* blacklist)
{
    const uint8_t* b = static_cast<const uint8_t*>(blacklist);
    const uint8_t* data = b + 40;
    for (unsigned which = 0; which < 2; which++) {
        uint32_t off = load_be32(b + 4 * which), count = load_be32(b + 12 + 4 * which),
                 size = load_be32(b + 24 + 4 * which);
        p->print(p, which == 0 ? "\nQVA_BLACKLIST_IPv4 count=%d size=%d\n" : "\nQVA_BLACKLIST_IPv6 count=%d size=%d\n",
                 int(count), int(size));
        if (count == 0) {
            p->print(p, "    Empty blacklist\n");
            continue;
        }
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t* e = data + off + size_t(i) * size;
            p->print(p, "    [%d] ", int(i));
            if (which == 0) {
                for (uint32_t k = 0; k < size; k++)
                    p->print(p, "%d%c", e[k], k + 1 < size ? '.' : '\n');
            } else {
                for (uint32_t k = 0; k + 1 < size; k += 2)
                    p->print(p, "%x%c", unsigned(load_be16(e + k)), k + 3 < size ? ':' : '\n');
            }
        }
    }
    return p;
}

} // extern "C"

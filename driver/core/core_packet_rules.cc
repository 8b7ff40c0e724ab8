// The packet-rule stage: the interface switches and the ordered packet rules of the installed
// configuration decide pass, drop or bypass, and leave in the packet what its final log record needs.
#include <cstring>

#include "common/byteorder.h"
#include "compiler/cfg/records_atomic.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_hooks.h"
#include "driver/core/core_packet_rules.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

namespace {

constexpr const char* AREA = "net.packet";

enum : uint32_t {
    ACT_ALLOW = 0,
    ACT_DENY = 1,
    ACT_FORCE_ALLOW = 2,
    ACT_LOG_ONLY = 3,
    ACT_BYPASS = 4,
};

enum : uint16_t {
    NOTE_ECN = 105,
    NOTE_NULL_IP = 106,
    NOTE_DENY_FRAGMENTS = 108,
    NOTE_FRAG_TOO_SHORT = 110,
    NOTE_FRAG_TOO_LONG = 111,
    NOTE_FRAG_OFFSET = 112,
    NOTE_IPV6_BLOCKED = 113,
    NOTE_ALLOW_MISSED = 123,
    NOTE_SAME_SRC_DST = 130,
    NOTE_NO_IFCFG = 135,
    NOTE_ZERO_PAYLOAD = 145,
    NOTE_MULTICAST_SRC = 146,
};

uint32_t packet_if_number(const core_pkt* cp)
{
    return cp->gfdev ? cp->gfdev->id : 0xFFFFFFFFu;
}

// The interface number as the masks take it: -1 without a device.
int64_t packet_ifnum(const core_pkt* cp)
{
    return cp->gfdev ? int64_t(cp->gfdev->id) : -1;
}

// The packet's protocol to the rules: the transport protocol when a transport header was parsed;
// a protocol whose header is not read here (GRE, UDP-Lite, SCTP) is still itself, so that a rule
// naming it matches; a later fragment, which carries no header of its own, is none (0).
uint16_t packet_protocol(const core_pkt* cp)
{
    if (cp->__parsed.trans_hdr_len)
        return cp->__parsed.trans_hdr_type;
    return core_pkt_is_later_fragment(cp) ? 0 : cp->__parsed.ip_proto;
}

bool packet_rule_is_compatible(const core_pkt* cp, const qvx_packet_rule& r)
{
    // ICMPv6 (neighbour discovery among it) meets only the rules written for ICMPv6, and those act
    // in their direction and on their interfaces like every other rule.
    if (packet_protocol(cp) == 58) {
        if (cp->__cache.trans.ip_transport[0] == 128)
            QVA_TRACE(3, AREA, "found ping6 echo");
        if (r.protocol.get() != 58)
            return false;
    }
    bool incoming_rule = r.flags.get() & QVX_PR_DIRECTION;
    if (incoming_rule == core_pkt_outgoing(cp))
        return false;
    return gf_ifmask_covers(r.ifmask.get(), packet_ifnum(cp));
}

bool mac_list_has(const rule_tables& t, const qvx_list_ref& l, const uint8_t* mac)
{
    uint32_t i, end;
    if (!packet_list_bounds(l, t.n_macs, &i, &end))
        return false;
    for (; i < end; i++)
        if (t.macs[i].len.get() == 6 && std::memcmp(t.macs[i].addr, mac, 6) == 0)
            return true;
    return false;
}

bool port_list_has(const rule_tables& t, const qvx_list_ref& l, uint16_t port)
{
    uint32_t i, end;
    if (!packet_list_bounds(l, t.n_ports, &i, &end))
        return false;
    for (; i < end; i++)
        if (t.ports[i].lo.get() <= port && port <= t.ports[i].hi.get())
            return true;
    return false;
}

// The address against the entries of its own family in the side's list; entries of the other
// family hold no address of this packet. A negated list is the complement over both families: an
// IPv4 peer is outside "not 2001:db8::/112", as an IPv6 peer is outside "not 10.0.0.0/8".
bool ip_list_has(const rule_tables& t, const qvx_endpoint_spec& s, const uint8_t* addr, bool v6)
{
    uint32_t i, end;
    size_t n = v6 ? 16 : 4;
    if (packet_list_bounds(s.addrs, t.n_masks, &i, &end)) {
        for (; i < end; i++) {
            const qvx_ip_mask_entry& e = t.masks[i];
            if (packet_entry_is_v6(e.family) != v6)
                continue;
            bool eq = true;
            for (size_t k = 0; k < n && eq; k++)
                eq = (e.addr[k] & e.mask[k]) == (addr[k] & e.mask[k]);
            if (eq)
                return true;
        }
    }
    if (packet_list_bounds(s.ranges, t.n_ranges, &i, &end)) {
        for (; i < end; i++) {
            const qvx_ip_range_entry& e = t.ranges[i];
            if (packet_entry_is_v6(e.family) == v6 && std::memcmp(e.lo, addr, n) <= 0 &&
                std::memcmp(addr, e.hi, n) <= 0)
                return true;
        }
    }
    return false;
}

bool side_matches(const core_pkt* cp, const rule_tables& t, const qvx_endpoint_spec& s, bool source)
{
    uint32_t neg = s.negate.get();
    if (s.addrs.count.get() || s.ranges.count.get()) {
        bool v6 = cp->__parsed.net_hdr_type == 0x86DD;
        const uint8_t* h = cp->__cache.net.bytes;
        const uint8_t* addr = v6 ? h + (source ? 8 : 24) : h + (source ? 12 : 16);
        if (ip_list_has(t, s, addr, v6) == bool(neg & QVX_EP_NOT_IP))
            return false;
    }
    return true;
}

bool mac_side_matches(const core_pkt* cp, const rule_tables& t, const qvx_endpoint_spec& s, bool source)
{
    if (!s.macs.count.get())
        return true;
    if (cp->__parsed.link_hdr_len < 14)
        return bool(s.negate.get() & QVX_EP_NOT_MAC);
    const uint8_t* mac = cp->__cache.link + (source ? 6 : 0);
    return mac_list_has(t, s.macs, mac) != bool(s.negate.get() & QVX_EP_NOT_MAC);
}

bool port_side_matches(const rule_tables& t, const qvx_endpoint_spec& s, uint16_t port)
{
    if (!s.ports.count.get())
        return true;
    return port_list_has(t, s.ports, port) != bool(s.negate.get() & QVX_EP_NOT_PORT);
}

bool portless_side_matches(const qvx_endpoint_spec& s)
{
    return !s.ports.count.get() || (s.negate.get() & QVX_EP_NOT_PORT);
}

// The rule's schedule against the packet's local weekday and hour (UTC moved by the host's offset),
// consulted at most once a minute per rule: a success is remembered in the rule for 60 s. Every
// queue thread reads and renews that stamp at once, so it is one atomic word: a torn read could
// otherwise pass for a recent check and keep the rule in force outside its hours.
bool packet_rule_schedule_allows(core_pkt* cp, const qvx_packet_rule& r)
{
    uint32_t now = cp->ts.sec;
    uint32_t since = now - qvx_stamp_load(r.schedule_check);
    if (since < 60) {
        QVA_TRACE(3, AREA, "less than 60 sec elapsed since last schedule check: %d", int(since));
        return true;
    }
    const qvx_table_rec* tr = cp->conf->table.get<const qvx_table_rec>();
    const qvx_schedule_bitmap* sched = tr->vec[QVX_TV_SCHEDULES].ptr.get<const qvx_schedule_bitmap>();
    uint32_t idx = r.schedule.get();
    if (!sched || idx >= tr->vec[QVX_TV_SCHEDULES].count.get())
        return false;
    // The decode takes the host's offset from UTC itself: the time it is given is UTC.
    gf_time utc = {now, 0};
    gf_tm tm;
    if (gf_time_decode(0, &utc, &tm) != 0 || tm.wday < 0 || tm.wday > 6 || tm.hour < 0 || tm.hour > 23)
        return false;
    uint32_t bit = uint32_t(tm.wday * 24 + tm.hour);
    if (!(sched[idx].hours[bit / 8] >> (bit % 8) & 1))
        return false;
    qvx_stamp_store(r.schedule_check, now);
    return true;
}

// The zero-terminated string at `off` in the filter set's string area, or null.
const char* fs_string(const qvx_filter_set* fs, uint32_t off)
{
    const char* a = fs->strings.get<const char>();
    uint32_t n = fs->strings_len.get();
    return a && off < n && std::memchr(a + off, 0, n - off) ? a + off : nullptr;
}

// Table gate: the context's key in the named table at its path; inactive when the tables are not
// there, the key is absent or its value is 0.
bool packet_context_table_gate(const qvx_filter_set* fs, const qvx_context_rec& ctx)
{
    if (!core_hooks_g.table_get)
        return false;
    const char* path = fs_string(fs, ctx.table_name.get());
    const char* key = fs_string(fs, ctx.var_name.get());
    uint32_t value = 0;
    return path && key && core_hooks_g.table_get(path, key, &value) == 0 && value != 0;
}

// The context's program; inactive while no rule engine evaluates it.
bool packet_context_program(const qvx_filter_set* fs, qvx_context_rec& ctx, core_pkt* cp)
{
    auto fn = packet_rule_services_g.context_reval;
    return fn && fn(fs, &ctx, cp) != 0;
}

// The result of a context's program: the one cached for the named tables' change count or the
// cache time, else the program's own, then cached. The count is read before the program runs.
bool packet_context_value(core_pkt* cp, const qvx_filter_set* fs, qvx_context_rec& ctx)
{
    uint32_t changes = packet_rule_services_g.table_changes ? packet_rule_services_g.table_changes() : 0;
    uint32_t now = cp->ts.sec;
    if (int cached = qvx_ctx_cache_get(ctx, changes, now); cached >= 0) {
        QVA_TRACE(3, AREA, "context rule using cached (tbl %d, at %d) value (%d)\n", int(changes), int(now), cached);
        return cached;
    }
    bool value = packet_context_program(fs, ctx, cp);
    qvx_ctx_cache_put(ctx, changes, now, value);
    return value;
}

// The context gate of a matched rule: index, interface lock, table gate, then the program with its
// cache, a run-time word of the installed record (records_atomic.h).
bool packet_rule_context_active(core_pkt* cp, const qvx_packet_rule& r, bool locked)
{
    const qvx_filter_set* fs = cp->conf->filter_set.get<const qvx_filter_set>();
    uint32_t c = r.context.get();
    const qvx_context_rec* ctxs = fs ? fs->contexts.get<const qvx_context_rec>() : nullptr;
    if (!ctxs || c >= fs->n_contexts.get())
        return false;
    auto& ctx = const_cast<qvx_context_rec&>(ctxs[c]);
    if (bool(ctx.flags.get() & QVX_CTX_ON_LOCKED) != locked)
        return false;
    if (ctx.var_name.get() && !packet_context_table_gate(fs, ctx))
        return false;
    return !ctx.code.get() || packet_context_value(cp, fs, ctx);
}

// Dynamic-rule rescue of a drop: a TCP SYN, or a UDP packet without connection data, asks for a
// virtual port and keeps it; any other TCP or UDP packet is rescued when its connection was opened
// through a dynamic rule.
bool packet_dynamic_rule_rescue(core_pkt* cp)
{
    uint16_t proto = packet_protocol(cp);
    if (proto != 6 && proto != 17)
        return false;
    const packet_rule_services& s = packet_rule_services_g;
    bool ask = proto == 6 ? (cp->__cache.trans.ip_transport[13] & 0x3f) == 0x02
                          : !s.drule_conn_opened || s.drule_conn_opened(cp) < 0;
    if (ask) {
        cp->vport = s.drule_virtual_port ? s.drule_virtual_port(cp) : 0;
        return cp->vport != 0;
    }
    return s.drule_conn_opened && s.drule_conn_opened(cp) == 1;
}

// Conditions only an IP packet can meet: a protocol, address lists, port lists.
bool rule_has_ip_conditions(const qvx_packet_rule& r)
{
    bool proto = r.protocol.get() && !(r.flags.get() & QVX_PR_NOT_PROTOCOL);
    auto lists = [](const qvx_endpoint_spec& e) {
        return e.addrs.count.get() || e.ranges.count.get() || e.ports.count.get();
    };
    return proto || lists(r.src) || lists(r.dst);
}

// Any trace of a Flags element: its bits or a value it wrote.
bool rule_has_flags_condition(const qvx_packet_rule& r)
{
    return (r.flags.get() & (QVX_PR_FLAGS | QVX_PR_ANY_FLAGS | QVX_PR_NOT_FLAGS | QVX_PR_FLAGS_READ)) ||
           (r.tcp_flags.get() & 0xff) ||
           r.icmp_type.get() || r.icmp_code.get();
}

bool packet_check_packet_rule(core_pkt* cp, const rule_tables& t, const qvx_packet_rule& r)
{
    uint16_t fl = r.flags.get();
    if (!(fl & QVX_PR_TYPE1)) {
        QVA_TRACE(3, AREA, "rule is not active ");
        return false;
    }
    if (r.schedule.get() && !packet_rule_schedule_allows(cp, r))
        return false;
    uint16_t et = cp->__parsed.net_hdr_type;
    bool v4 = et == 0x0800, v6 = et == 0x86DD;
    uint16_t ft = r.frame_type.get();
    bool not_ft = fl & QVX_PR_NOT_FRAME_TYPE;
    if (ft) {
        bool m = ft == 0x0800 ? (v4 || v6) : ft == 0x86DD ? v6 : ft == 0x1000 ? v4 : ft == et;
        if (m == not_ft)
            return false;
    }
    if (!mac_side_matches(cp, t, r.src, true) || !mac_side_matches(cp, t, r.dst, false))
        return false;
    // A frame that is not IP meets a rule on its own frame type (or on "not" another) at once. Frame
    // type 0 (any) would match here too if read literally, so that "deny TCP port 23" written without
    // a frame type would drop every frame; such a rule matches another frame only when it has no IP
    // conditions. An IP packet that passed a negated frame type goes on through the rule's IP
    // conditions like any other: "not IPv6, TCP port 80" is TCP port 80 over IPv4, not all of IPv4.
    if (!v4 && !v6)
        return (ft && ft != 0x0800 && ft != 0x86DD && ft != 0x1000) || not_ft || (!ft && !rule_has_ip_conditions(r));
    if (!side_matches(cp, t, r.src, true) || !side_matches(cp, t, r.dst, false))
        return false;
    uint16_t proto = packet_protocol(cp);
    if (uint16_t p1 = r.protocol.get()) {
        uint16_t p2 = r.protocol2.get();
        bool m = proto == p1 || (p2 && proto == p2);
        if (m == bool(fl & QVX_PR_NOT_PROTOCOL))
            return false;
    }
    const uint8_t* th = cp->__cache.trans.ip_transport;
    bool any_flags = fl & QVX_PR_ANY_FLAGS, not_flags = fl & QVX_PR_NOT_FLAGS;
    if (proto == 6 || proto == 17 || cp->__parsed.ports_only) {
        if (!port_side_matches(t, r.src, qv::load_be16(th)) || !port_side_matches(t, r.dst, qv::load_be16(th + 2)))
            return false;
        if (proto != 6 || any_flags)
            return true;
        // A row written without a Flags element carries neither any-flags nor a flags value; read
        // literally it would match only segments without flags, so "deny TCP port X" would never
        // apply. Such a row tests no flags. Rows with a Flags element keep the exact comparison.
        if (!(fl & (QVX_PR_FLAGS | QVX_PR_NOT_FLAGS)) && !(r.tcp_flags.get() & 0xff))
            return true;
        bool m = (th[13] & 0x3f) == (r.tcp_flags.get() & 0xff);
        return m != not_flags;
    }
    // A packet without ports is in no port list: a rule's port list holds none of them and a negated
    // one all ("any protocol, port 53" is TCP and UDP port 53, not every ICMP message as well).
    if (!portless_side_matches(r.src) || !portless_side_matches(r.dst))
        return false;
    if (proto == 1 || proto == 58) {
        // qvc gives a row without a Flags element any-flags: it takes every ICMP message. A
        // frame-type-0 row of an older image without any flags condition keeps matching every ICMP
        // packet, as it did before its IP conditions were applied.
        if (any_flags || (!ft && !rule_has_flags_condition(r)))
            return true;
        bool m = th[0] == r.icmp_type.get() && ((fl & QVX_PR_FLAGS) || th[1] == r.icmp_code.get());
        return m != not_flags;
    }
    return true;
}

void checkandsetlogdata(core_pkt* cp, const qvx_packet_rule& r)
{
    uint16_t fl = r.flags.get();
    if (fl & QVX_PR_LOG_DATA) {
        cp->log_flags |= CORE_LOG_DATA;
        return;
    }
    uint32_t interval = r.log_period.get();
    if (!(fl & QVX_PR_LOG_FIRST_PDU) || !interval)
        return;
    // The last data-log time is run-time state kept in the installed rule, one atomic word; threads
    // that meet the interval's end at once may each log one excerpt.
    if (cp->ts.sec - qvx_stamp_load(r.last_log) >= interval) {
        cp->log_flags |= CORE_LOG_DATA;
        qvx_stamp_store(r.last_log, cp->ts.sec);
    }
}

void set_bit(uint64_t* w, uint64_t bit, bool on)
{
    *w = on ? *w | bit : *w & ~bit;
}

// Drops with a note record; the verdict of every IP policy check that fails.
int drop_with_note(core_pkt* cp, uint16_t code)
{
    packet_log_note(cp, 0, code, 1, nullptr);
    return CORE_DROP;
}

// The fragment policy; a fragment that passes it is never dropped by the rules, since the
// reassembled datagram is judged again. Nor does a bypass rule take it past the reassembly: a
// fragment cannot be judged by the conditions a datagram is (a later one has no ports, and its
// protocol field may name anything), so a rule with ports, or one naming the protocol a later
// fragment claims, would let the pieces of a datagram it never matches reach the stack unjudged.
// The datagram itself still bypasses when the rule matches it.
int packet_fragment_filter(core_pkt* cp)
{
    const qvx_interface_config* ic = core_pkt_ifcfg(cp);
    if (ic && ic->deny_fragmented.get())
        return drop_with_note(cp, NOTE_DENY_FRAGMENTS);
    uint32_t len = cp->__parsed.trans_hdr_len + cp->__parsed.payload_len;
    uint32_t off = uint32_t(cp->__parsed.frag >> 51 & 0x1FFF) * 8;
    // The last byte's offset must fit in 16 bits: 8 bytes at offset 65528 pass, 9 do not.
    if (off + len > 65536)
        return drop_with_note(cp, NOTE_FRAG_TOO_LONG);
    uint32_t min_off = core_setting(cp->conf, QVA_SET_FRAG_MIN_OFFSET);
    if (off && min_off && off < min_off)
        return drop_with_note(cp, NOTE_FRAG_OFFSET);
    uint32_t min_size = core_setting(cp->conf, QVA_SET_FRAG_MIN_SIZE);
    if (!off && (cp->__parsed.frag & CORE_FRAG_MF) && min_size && len < min_size)
        return drop_with_note(cp, NOTE_FRAG_TOO_SHORT);
    packet_filter_rules(cp);
    return CORE_PASS;
}

bool zero_payload_dropped(const core_pkt* cp)
{
    return core_setting(cp->conf, QVA_SET_DROP_IP_ZERO_PAYLOAD) == 1 &&
           cp->__parsed.trans_hdr_len + cp->__parsed.payload_len == 0;
}

bool same_src_dst_dropped(const core_pkt* cp, const uint8_t* src, const uint8_t* dst, size_t n)
{
    return core_setting(cp->conf, QVA_SET_BLOCKSAMESRCDSTIP) == 1 && !core_pkt_outgoing(cp) &&
           std::memcmp(src, dst, n) == 0;
}

int packet_filter4(core_pkt* cp)
{
    const uint8_t* ip = cp->__cache.net.bytes;
    if (cp->__parsed.net_hdr_len < 20 || ip[0] >> 4 != 4) {
        gf_warn("%s:%d: assertion condition met\n", __FILE__, __LINE__);
        QVA_TRACE(2, AREA, "no IPv4 header");
        return CORE_DROP;
    }
    if (same_src_dst_dropped(cp, ip + 12, ip + 16, 4))
        return drop_with_note(cp, NOTE_SAME_SRC_DST);
    if (!core_setting(cp->conf, QVA_SET_PASSNULLIP) && (qv::load_be32(ip + 12) == 0 || qv::load_be32(ip + 16) == 0))
        return drop_with_note(cp, NOTE_NULL_IP);
    if (zero_payload_dropped(cp))
        return drop_with_note(cp, NOTE_ZERO_PAYLOAD);
    return conntrack_rides(cp) ? CORE_PASS : packet_filter_rules(cp);
}

int packet_filter6(core_pkt* cp)
{
    const uint8_t* ip = cp->__cache.net.bytes;
    if (cp->__parsed.net_hdr_len < 40 || ip[0] >> 4 != 6) {
        gf_warn("%s:%d: assertion condition met\n", __FILE__, __LINE__);
        QVA_TRACE(2, AREA, "packet missing IPv6 header");
        return CORE_PASS;
    }
    if (core_setting(cp->conf, QVA_SET_BLOCKIPV6))
        return drop_with_note(cp, NOTE_IPV6_BLOCKED);
    const uint8_t* src = ip + 8;
    const uint8_t* dst = ip + 24;
    if (same_src_dst_dropped(cp, src, dst, 16))
        return drop_with_note(cp, NOTE_SAME_SRC_DST);
    if (int v = verifier_check_ipv6_addr(cp, src, 0xffff))
        return v;
    if (int v = verifier_check_ipv6_addr(cp, dst, 0xffff))
        return v;
    if (src[0] == 0xff && src[1] == 0x00)
        return drop_with_note(cp, NOTE_MULTICAST_SRC);
    static const uint8_t zero[16] = {};
    if (!core_setting(cp->conf, QVA_SET_PASSNULLIP) && std::memcmp(dst, zero, 16) == 0)
        return drop_with_note(cp, NOTE_NULL_IP);
    if (zero_payload_dropped(cp)) {
        static const uint8_t teredo[4] = {0x20, 0x01, 0x00, 0x00};
        bool bubble = ip[6] == 59 && (std::memcmp(dst, teredo, 4) == 0 || std::memcmp(src, teredo, 4) == 0);
        if (!bubble)
            return drop_with_note(cp, NOTE_ZERO_PAYLOAD);
        QVA_TRACE(2, AREA, "detected Teredo bubble, letting through");
    }
    if (cp->__parsed.trans_hdr_type == 58)
        QVA_TRACE(2, AREA, "detected ICMPv6");
    return conntrack_rides(cp) ? CORE_PASS : packet_filter_rules(cp);
}

// What the walk over the rules leaves for the verdict and the packet's record.
struct walk_state {
    bool locked;
    int verdict;
    uint32_t note;
    const qvx_packet_rule* log_only;
    const qvx_packet_rule* decider;
    uint32_t checked; // rules checked in full
};

enum walk_step { STEP_NEXT, STEP_DECIDE, STEP_BYPASS };

// A compatible allow rule that misses: the provisional verdict becomes a drop with note 123, and
// bit 63 takes the rule's log bit unless it is set already.
void allow_missed(core_pkt* cp, walk_state* ws, bool log_bit)
{
    ws->verdict = CORE_DROP;
    ws->note = NOTE_ALLOW_MISSED;
    if (!(cp->log_flags & CORE_LOG_VERDICT))
        set_bit(&cp->log_flags, CORE_LOG_VERDICT, log_bit);
}

// One rule of the walk: what it does to the packet, and whether the walk stops at it.
walk_step walk_rule(core_pkt* cp, const rule_tables& t, const qvx_packet_rule& r, walk_state* ws)
{
    // A rule that is off takes no part: it neither matches nor, as an allow rule, misses.
    if (!(r.flags.get() & QVX_PR_TYPE1))
        return STEP_NEXT;
    if (ws->locked && !r.context.get())
        return STEP_NEXT;
    if (!packet_rule_is_compatible(cp, r))
        return STEP_NEXT;
    uint32_t action = r.action.get();
    ws->checked++;
    if (!packet_check_packet_rule(cp, t, r)) {
        if (action == ACT_ALLOW) {
            allow_missed(cp, ws, r.flags.get() & QVX_PR_LOG);
            QVA_TRACE(3, AREA, "check failed rule id=%d; drop", int(r.id.get()));
        }
        return STEP_NEXT;
    }
    if (r.context.get() && !packet_rule_context_active(cp, r, ws->locked)) {
        QVA_TRACE(3, AREA, "context %d not active", int(r.context.get()));
        return STEP_NEXT;
    }
    QVA_TRACE(3, AREA, "we have a rule match");
    if (action == ACT_BYPASS) {
        QVA_TRACE(3, AREA, "bypass rule found: %u", r.id.get());
        return STEP_BYPASS;
    }
    if (action == ACT_LOG_ONLY) {
        cp->log_flags |= CORE_LOG_PASSED;
        ws->log_only = &r;
        return STEP_NEXT;
    }
    return STEP_DECIDE;
}

// The matched rule that decides: allow or force allow pass, anything else drops.
void decide(core_pkt* cp, const qvx_packet_rule& r, walk_state* ws)
{
    uint32_t action = r.action.get();
    ws->decider = &r;
    if (action == ACT_ALLOW || action == ACT_FORCE_ALLOW) {
        cp->log_flags &= ~CORE_LOG_VERDICT;
        set_bit(&cp->log_flags, CORE_LOG_RULE_BIT3, r.flags.get() & QVX_PR_IMPLICIT);
        if (action == ACT_FORCE_ALLOW)
            cp->log_flags |= CORE_LOG_FORCE_ALLOW;
        ws->verdict = CORE_PASS;
    } else {
        set_bit(&cp->log_flags, CORE_LOG_VERDICT, r.flags.get() & QVX_PR_LOG);
        ws->verdict = CORE_DROP;
        QVA_TRACE(3, AREA, "DROP rule id=%d", int(r.id.get()));
    }
}

// Every rule in order; true when a bypass rule ended the walk.
bool walk_linear(core_pkt* cp, const rule_tables& t, walk_state* ws)
{
    for (uint32_t i = 0; i < t.n_rules; i++) {
        walk_step s = walk_rule(cp, t, t.rules[i], ws);
        if (s == STEP_BYPASS)
            return true;
        if (s == STEP_DECIDE) {
            decide(cp, t.rules[i], ws);
            break;
        }
    }
    return false;
}

// The packet's position in the index: per key the list of the interval its value falls in.
struct index_view {
    const uint32_t* lo[PR_KEYS];
    const uint32_t* hi[PR_KEYS];
};

void view_key(const packet_rule_index& x, unsigned k, uint32_t value, index_view* v)
{
    const pr_key& key = x.keys[k];
    if (!key.m)
        return;
    // The last interval start at or below the value.
    uint32_t lo = 0, hi = key.m;
    while (hi - lo > 1) {
        uint32_t mid = (lo + hi) / 2;
        if (key.starts[mid] <= value)
            lo = mid;
        else
            hi = mid;
    }
    v->lo[k] = key.ids + key.offs[lo];
    v->hi[k] = key.ids + key.offs[lo + 1];
}

index_view view_of(const core_pkt* cp, const packet_rule_index& x)
{
    index_view v{};
    if (cp->__parsed.net_hdr_type == 0x0800) {
        const uint8_t* ip = cp->__cache.net.bytes;
        view_key(x, PR_KEY_DST_ADDR, qv::load_be32(ip + 16), &v);
        view_key(x, PR_KEY_SRC_ADDR, qv::load_be32(ip + 12), &v);
    }
    uint16_t proto = packet_protocol(cp);
    if (proto == 6 || proto == 17) {
        const uint8_t* th = cp->__cache.trans.ip_transport;
        view_key(x, PR_KEY_DST_PORT, qv::load_be16(th + 2), &v);
        view_key(x, PR_KEY_SRC_PORT, qv::load_be16(th), &v);
    }
    return v;
}

bool is_candidate(const packet_rule_index& x, const index_view& v, uint32_t rule)
{
    uint8_t k = x.key_of[rule];
    if (k == PR_ALWAYS)
        return true;
    if (k == PR_NEVER || !v.lo[k])
        return false;
    const uint32_t* p = v.lo[k];
    const uint32_t* e = v.hi[k];
    while (p < e) { // lower bound
        const uint32_t* mid = p + (e - p) / 2;
        if (*mid < rule)
            p = mid + 1;
        else
            e = mid;
    }
    return p < v.hi[k] && *p == rule;
}

// Whether an allow rule of the group, compatible with the packet, comes before `stop` and is no
// candidate (it would have missed). Candidates the walk saw itself.
bool group_missed(const core_pkt* cp, const rule_tables& t, const packet_rule_index& x, const index_view& v,
                  const pr_group& g, const uint32_t* ids, uint32_t n, uint32_t stop, bool locked)
{
    if (!g.mixed) {
        if (locked && !g.has_context)
            return false;
        if ((packet_protocol(cp) == 58 && !g.icmp6) || g.incoming == core_pkt_outgoing(cp) ||
            !gf_ifmask_covers(g.ifmask, packet_ifnum(cp)))
            return false;
    }
    for (uint32_t i = 0; i < n && ids[i] < stop; i++) {
        if (g.mixed && ((locked && !t.rules[ids[i]].context.get()) || !packet_rule_is_compatible(cp, t.rules[ids[i]])))
            continue;
        if (!is_candidate(x, v, ids[i]))
            return true;
    }
    return false;
}

// The candidates of the index in rule order, each through the same step as rule by rule; then what
// the skipped allow rules before the stop would have done. True when a bypass rule ended the walk.
bool walk_indexed(core_pkt* cp, const rule_tables& t, const packet_rule_index& x, walk_state* ws)
{
    index_view v = view_of(cp, x);
    const uint32_t* cur[PR_KEYS + 1];
    const uint32_t* end[PR_KEYS + 1];
    int n = 0;
    if (x.n_always) {
        cur[n] = x.always;
        end[n++] = x.always + x.n_always;
    }
    for (int k = 0; k < PR_KEYS; k++)
        if (v.lo[k] && v.lo[k] < v.hi[k]) {
            cur[n] = v.lo[k];
            end[n++] = v.hi[k];
        }
    uint32_t stop = t.n_rules;
    walk_step last = STEP_NEXT;
    while (n) {
        int m = 0;
        for (int j = 1; j < n; j++)
            if (*cur[j] < *cur[m])
                m = j;
        uint32_t i = *cur[m]++;
        if (cur[m] == end[m]) {
            cur[m] = cur[n - 1];
            end[m] = end[n - 1];
            n--;
        }
        last = walk_rule(cp, t, t.rules[i], ws);
        if (last != STEP_NEXT) {
            stop = i;
            break;
        }
    }
    // Logged misses first: one of them settles both questions.
    bool missed_logged = false, missed = false;
    for (uint32_t g = 0; g < x.n_groups && !missed_logged && !(cp->log_flags & CORE_LOG_VERDICT); g++) {
        const pr_group& gr = x.groups[g];
        missed_logged = group_missed(cp, t, x, v, gr, x.allow_log + gr.first_log, gr.n_log, stop, ws->locked);
    }
    missed = missed_logged;
    for (uint32_t g = 0; g < x.n_groups && !missed; g++) {
        const pr_group& gr = x.groups[g];
        missed = group_missed(cp, t, x, v, gr, x.allow + gr.first, gr.n, stop, ws->locked);
    }
    if (missed)
        allow_missed(cp, ws, missed_logged);
    if (last == STEP_BYPASS)
        return true;
    if (last == STEP_DECIDE)
        decide(cp, t.rules[stop], ws);
    return false;
}

} // namespace

packet_rule_services packet_rule_services_g;

void packet_log_note(core_pkt* cp, uint32_t event_id, uint16_t note_code, uint16_t action, const char* note)
{
    core_pkt_log_record(cp, cp->gfdev, cp->ts, event_id, note_code, action,
                        VERIFIER_SEL_ETH | VERIFIER_SEL_NET | CORE_LOG_SEL_TRANSPORT, note);
}

void packet_log(core_pkt* cp, uint32_t event_id, int status, int action)
{
    packet_log_note(cp, event_id, uint16_t(status), uint16_t(action), nullptr);
}

int packet_filter_rules(core_pkt* cp)
{
    if (!core_pkt_ifcfg(cp)) {
        QVA_TRACE(2, AREA, "no adapter %d configuration, DROP", int(packet_if_number(cp)));
        packet_log_note(cp, 0, NOTE_NO_IFCFG, 1, nullptr);
        return CORE_DROP;
    }
    walk_state ws{};
    ws.locked = gf_ifmask_covers(core_setting(cp->conf, QVA_SET_LOCKED_IF_MASK), packet_ifnum(cp));
    ws.verdict = ws.locked ? CORE_DROP : CORE_PASS;
    cp->vport = 0;
    rule_tables t = packet_rule_tables(cp->conf);
    const packet_rule_index* x = packet_rules_walk_linear_g || !cp->conf_data ? nullptr : cp->conf_data->rules;
    bool bypass = x && x->n_rules == t.n_rules ? walk_indexed(cp, t, *x, &ws) : walk_linear(cp, t, &ws);
    if (ws.checked)
        core_stats_add(CORE_STAT_RULES_CHECKED, ws.checked);
    if (bypass)
        return CORE_BYPASS;
    int verdict = ws.verdict;
    if (packet_dynamic_rule_rescue(cp)) {
        verdict = CORE_PASS;
        cp->log_flags &= ~(CORE_LOG_VERDICT | CORE_LOG_RESCUED);
    }
    cp->log_flags &= ~CORE_LOG_DATA;
    if (!(cp->log_flags & CORE_LOG_VERDICT)) {
        if ((cp->log_flags & CORE_LOG_PASSED) && ws.log_only) {
            cp->decision_id = ws.log_only->id.get();
            checkandsetlogdata(cp, *ws.log_only);
        }
    } else if (ws.decider) {
        cp->decision_id = ws.decider->id.get();
        checkandsetlogdata(cp, *ws.decider);
    } else {
        cp->decision_id = ws.note;
        cp->log_flags |= CORE_LOG_REASON;
    }
    QVA_TRACE(3, AREA, "Final log_id: %u", cp->decision_id);
    if (core_pkt_is_fragment(cp)) {
        QVA_TRACE(3, AREA, "Fragmented packet, change verdict to QVA_PASS for avoiding packet logging.");
        return CORE_PASS;
    }
    if (verdict == CORE_PASS)
        return CORE_PASS;
    if (cp->log_flags & (CORE_LOG_VERDICT | CORE_LOG_PASSED)) {
        bool reason = cp->log_flags & CORE_LOG_REASON;
        packet_log_note(cp, reason ? 0 : cp->decision_id, uint16_t(reason ? cp->decision_id : 0),
                        (cp->log_flags & CORE_LOG_VERDICT) ? 1 : 6, nullptr);
    }
    return CORE_DROP;
}

int packet_filter(core_pkt* cp)
{
    if (!cp || !cp->conf) {
        gf_warn("%s:%d: assertion condition met\n", __FILE__, __LINE__);
        return CORE_PASS;
    }
    if (core_pkt_is_fragment(cp))
        return packet_fragment_filter(cp);
    const auto& ps = cp->__parsed;
    if (ps.trans_hdr_len && ps.trans_hdr_type == 6 && (cp->__cache.trans.ip_transport[13] & 0xc0)) {
        const qvx_interface_config* ic = core_pkt_ifcfg(cp);
        if (ic && ic->deny_tcp_ecn.get()) {
            QVA_TRACE(2, AREA, " deny Tcp CWR/ECE flags interface config");
            return drop_with_note(cp, NOTE_ECN);
        }
    }
    if (ps.net_hdr_type == 0x0800)
        return packet_filter4(cp);
    if (ps.net_hdr_type == 0x86DD)
        return packet_filter6(cp);
    return packet_filter_rules(cp);
}

void packet_contexts_clear_cache(qvx_config_header* cfg)
{
    auto* fs = cfg->filter_set.get<qvx_filter_set>();
    auto* ctxs = fs ? fs->contexts.get<qvx_context_rec>() : nullptr;
    for (uint32_t i = 0; ctxs && i < fs->n_contexts.get(); i++)
        qvx_ctx_cache_clear(ctxs[i]);
}

bool packet_rule_names_other_frames(const qvx_packet_rule& r)
{
    uint16_t ft = r.frame_type.get();
    if (!ft)
        return false;
    bool ip = ft == 0x0800 || ft == 0x86DD || ft == 0x1000;
    return !ip || (r.flags.get() & QVX_PR_NOT_FRAME_TYPE);
}

uint32_t packet_rules_warn_unseen_frames(const qvx_config_header* cfg)
{
    rule_tables t = packet_rule_tables(cfg);
    uint32_t n = 0;
    for (uint32_t i = 0; i < t.n_rules; i++) {
        const qvx_packet_rule& r = t.rules[i];
        if (!(r.flags.get() & QVX_PR_TYPE1) || !packet_rule_names_other_frames(r))
            continue;
        n++;
        bool negated = r.flags.get() & QVX_PR_NOT_FRAME_TYPE;
        gf_warn("qva: packet rule %u (frame type %s0x%04x) is not enforced on frames other than IPv4 and IPv6: "
                "these hooks never see them\n",
                unsigned(r.id.get()), negated ? "not " : "", unsigned(r.frame_type.get()));
        QVA_TRACE(1, AREA, "packet rule %u names frames other than IP: not enforced on these hooks",
                  unsigned(r.id.get()));
    }
    return n;
}

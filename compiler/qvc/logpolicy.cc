// Logging policies: LoggingPolicy elements with their Field children, and the built-in policies.
#include <cinttypes>
#include <cstring>

#include "common/byteorder.h"
#include "compiler/qvc/qvc.h"

namespace {

enum field_kind { K_PROTOCOL, K_RANGE, K_WIDE, K_MAC, K_PORT, K_IP };

enum : uint8_t {
    F_PROTOCOL = 1, F_INTERFACE, F_DIRECTION, F_ACTION, F_FILTERID, F_STATUS, F_NOTE, F_FLAGS, F_DESTIP,
    F_SOURCEIP, F_DESTPORT, F_SOURCEPORT, F_DESTMAC, F_SOURCEMAC, F_PACKETSIZE, F_TIMESTAMP, F_WIDE17,
    F_MISSING,
};

struct field_name {
    const char* name;
    uint8_t code;
};
const field_name field_names[] = {
    {"Direction", F_DIRECTION}, {"Action", F_ACTION},         {"Status", F_STATUS},
    {"Note", F_NOTE},           {"FilterID", F_FILTERID},     {"TimeStamp", F_TIMESTAMP},
    {"PacketSize", F_PACKETSIZE}, {"DestPort", F_DESTPORT},   {"SourcePort", F_SOURCEPORT},
    {"DestIP", F_DESTIP},       {"SourceIP", F_SOURCEIP},     {"DestMAC", F_DESTMAC},
    {"SourceMAC", F_SOURCEMAC}, {"Interface", F_INTERFACE},   {"Flags", F_FLAGS},
};

field_kind kind_of(uint8_t code)
{
    switch (code) {
    case F_PROTOCOL:
        return K_PROTOCOL;
    case F_INTERFACE:
    case F_DESTMAC:
    case F_SOURCEMAC:
        return K_MAC;
    case F_DESTIP:
    case F_SOURCEIP:
        return K_IP;
    case F_DESTPORT:
    case F_SOURCEPORT:
        return K_PORT;
    case F_TIMESTAMP:
    case F_WIDE17:
        return K_WIDE;
    default:
        return K_RANGE;
    }
}

// Value bytes are the entry's bytes 8-23.
void set_range(qvc_logentry* e, uint32_t lo, uint32_t hi)
{
    qv::store_be32(e->value, lo);
    qv::store_be32(e->value + 4, hi);
}

void set_wide(qvc_logentry* e, uint64_t lo, uint64_t hi)
{
    qv::store_be64(e->value, lo);
    qv::store_be64(e->value + 8, hi);
}

void set_listref(qvc_logentry* e, const qvc_listref& r)
{
    memset(e->value, 0, sizeof e->value);
    qv::store_be32(e->value, r.first);
    qv::store_be32(e->value + 4, r.count);
}

// IP-list value: first address, first range, address count, range count, each u16.
void set_iplist(qvc_logentry* e, const qvc_iplist& r)
{
    memset(e->value, 0, 8);
    qv::store_be16(e->value, uint16_t(r.addr.first));
    qv::store_be16(e->value + 2, uint16_t(r.range.first));
    qv::store_be16(e->value + 4, uint16_t(r.addr.count));
    qv::store_be16(e->value + 6, uint16_t(r.range.count));
}

qvc_logpolicy& cur_policy()
{
    return g.logpolicies[size_t(g.cur_lp)];
}

void field_value(qvc_logentry* e, uint8_t code, const char* from, const char* to, const char* value,
                 const char* mask, const char* listid)
{
    switch (kind_of(code)) {
    case K_MAC: {
        qvc_listref r;
        if (value) {
            parse_mac_list(value, &r);
        } else if (listid) {
            auto it = g.maclists.find(listid);
            if (it == g.maclists.end())
                errf("mac list id not previously defined");
            else
                r = it->second;
        } else if (from || to || mask) {
            errf("unrecognised attribute");
        }
        set_listref(e, r);
        return;
    }
    case K_PORT: {
        qvc_listref r;
        if (listid) {
            auto it = g.portlists.find(listid);
            if (it == g.portlists.end())
                errf("port list id not previously defined");
            else
                r = it->second;
        } else if (value) {
            parse_port_list(value, &r);
        } else if (mask) {
            errf("unrecognised attribute");
        } else {
            std::string text = std::string(from ? from : "0") + "-" + (to ? to : "65535");
            parse_port_list(text.c_str(), &r);
        }
        set_listref(e, r);
        return;
    }
    case K_IP: {
        qvc_iplist r;
        parseEmbeddedIpList(&r, from, to, value, mask, listid);
        if (r.addr.first > 65535 || r.addr.count > 65535 || r.range.first > 65535 || r.range.count > 65535)
            errf("max iplist limit for log policy reached");
        set_iplist(e, r);
        return;
    }
    case K_WIDE: {
        if (value && strcmp(value, "*") == 0) {
            set_wide(e, 0, UINT64_MAX);
        } else if (value) {
            uint64_t v = qvc_num64(value);
            set_wide(e, v, v);
        } else {
            uint64_t lo = from ? qvc_num64(from) : 0;
            uint64_t hi = to ? qvc_num64(to) : UINT64_MAX;
            if (mask || listid)
                errf("unrecognised attribute");
            if (hi < lo)
                errf("%" PRIu64 " is smaller then %" PRIu64, hi, lo);
            set_wide(e, lo, hi);
        }
        return;
    }
    case K_RANGE:
    case K_PROTOCOL:
        if (value && strcmp(value, "*") == 0) {
            set_range(e, 0, 0xFFFFFFFF);
        } else if (value) {
            uint32_t v = qvc_num(value);
            set_range(e, v, v);
        } else {
            uint32_t lo = from ? qvc_num(from) : 0;
            uint32_t hi = to ? qvc_num(to) : 0xFFFFFFFF;
            if (mask || listid)
                errf("unrecognised attribute");
            if (hi < lo)
                errf("%u is smaller then %u", hi, lo);
            set_range(e, lo, hi);
        }
        return;
    }
}

void append_entry(qvc_logpolicy* p, uint8_t code)
{
    if (p->n >= LOG_ENTRIES) {
        errf("MAX FIELD LIMIT");
        return;
    }
    qvc_logentry& e = p->e[p->n++];
    e = qvc_logentry{};
    e.code = code;
    if (kind_of(code) == K_RANGE)
        set_range(&e, 0, 0xFFFFFFFF);
    else if (kind_of(code) == K_WIDE)
        set_wide(&e, 0, UINT64_MAX);
}

struct preset_row {
    int prio, proto, dir, stlo, sthi, opts;
};
// Rows 21-25 ignore the negative status bands -200..-207 and so on; their bounds are kept in
// ascending order so the ranges hold what they name.
const preset_row preset_logpolicy[29] = {
    {1, 0, -1, 0, -1, 0x0C},      {2, 1, 0, 0, -1, 0x0C},       {3, 6, 0, 0, -1, 0x0C},
    {4, 17, 0, 0, -1, 0x0C},      {5, 1, 2, 0, -1, 0x0C},       {6, 6, 2, 0, -1, 0x0C},
    {7, 17, 2, 0, -1, 0x0C},      {0, 0, 0, 0, 0, 0x100},       {1, 0, -1, 0, -1, 0x1C},
    {2, 1, 0, 0, -1, 0x1C},       {3, 6, 0, 0, -1, 0x1C},       {4, 17, 0, 0, -1, 0x1C},
    {5, 1, 2, 0, -1, 0x1C},       {6, 6, 2, 0, -1, 0x1C},       {7, 17, 2, 0, -1, 0x1C},
    {0, 0, 0, 0, 0, 0x100},       {10, 0, -1, 100, 100, 0x02},  {10, 0, -1, 101, 103, 0x02},
    {10, 0, -1, 121, 123, 0x02},  {10, 0, -1, 105, 119, 0x02},  {10, 0, -1, 126, 134, 0x02},
    {10, 0, -1, -207, -200, 0x02}, {10, 0, -1, -314, -300, 0x02}, {10, 0, -1, -508, -500, 0x02},
    {10, 0, -1, -714, -700, 0x02}, {10, 0, -1, -806, -801, 0x02}, {10, 0, -1, 137, 139, 0x02},
    {10, 0, -1, 139, 139, 0x02},  {10, 0, -1, 100, 139, 0x02},
};

}  // namespace

void logpolicy_start(const char** atts)
{
    g.logpolicies.emplace_back();
    g.cur_lp = long(g.logpolicies.size() - 1);
    g.state = ST_LOGPOLICY;
    qvc_logpolicy& p = cur_policy();
    p.flags = LP_SYSLOG;
    p.memunits = 0xFFFFFFFF;
    p.e[0].code = F_PROTOCOL;
    p.n = 1;
    for (int i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        if (strcmp(a, "id") == 0) {
            p.id = uint16_t(qvc_num(v));
        } else if (strcmp(a, "priority") == 0) {
            p.prio = uint16_t(qvc_num(v));
        } else if (strcmp(a, "memory") == 0) {
            p.memunits = qvc_num(v) / 48;
        } else if (strcmp(a, "pdu") == 0) {
            p.flags |= LP_PDU;
            p.pdu = qvc_num(v);
        } else if (strcmp(a, "syslog") == 0) {
            p.flags = qvc_flag(v) ? p.flags | LP_SYSLOG : p.flags & ~LP_SYSLOG;
        } else if (strcmp(a, "bypass") == 0) {
            p.flags = qvc_flag(v) ? p.flags | LP_BYPASS : p.flags & ~LP_BYPASS;
        } else if (strcmp(a, "ignore") == 0) {
            p.flags = qvc_flag(v) ? p.flags | LP_IGNORE : p.flags & ~LP_IGNORE;
        } else if (strcmp(a, "protocol") == 0) {
            uint32_t proto = qvc_num(v);
            if (proto > 255)
                errf("invalid protocol");
            p.e[0].value[6] = uint8_t(proto);
            p.e[0].value[7] |= 1;
        } else if (strcmp(a, "frameType") == 0) {
            uint32_t ft = qvc_num(v);
            if (ft > 65535)
                errf("invalid frametype");
            qv::store_be16(p.e[0].value + 4, uint16_t(ft));
            p.e[0].value[7] |= 2;
        } else if (strcmp(a, "name") != 0) {
            errf("unrecognised attribute");
        }
    }
    if (p.memunits <= 17)
        errf("memory is set too low");
}

void parseLoggingPolicy(const char* name, const char** atts)
{
    if (g.cur_lp < 0)
        return;
    if (strcmp(name, "Field") != 0)
        errf("unknown log policy element");
    qvc_logpolicy& p = cur_policy();
    long entry = long(p.n);
    const char *from = nullptr, *to = nullptr, *value = nullptr, *mask = nullptr, *listid = nullptr;
    uint8_t code = 0;
    for (int i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        if (strcmp(a, "rank") == 0) {
            long rank = qvc_int(v);
            entry = rank >= 0 && rank <= 16 ? rank + 1 : LOG_ENTRIES;
        } else if (strcmp(a, "ignore") == 0) {
            if (qvc_flag(v))
                return;
        } else if (strcmp(a, "from") == 0) {
            from = v;
        } else if (strcmp(a, "to") == 0) {
            to = v;
        } else if (strcmp(a, "value") == 0) {
            value = v;
        } else if (strcmp(a, "mask") == 0) {
            mask = v;
        } else if (strcmp(a, "listId") == 0) {
            listid = v;
        } else if (strcmp(a, "name") == 0) {
            code = 0;
            for (const field_name& f : field_names)
                if (strcmp(f.name, v) == 0)
                    code = f.code;
            if (!code)
                errf("unknown log policy field name");
        } else {
            errf("unrecognised attribute");
        }
    }
    if (!code) {
        errf("Missing log policy field");
        code = F_MISSING;
    }
    // A rank below 0 would overwrite the protocol entry; it is as invalid as one above 16.
    if (entry > 17 || entry < 1) {
        errf("invalid rank");
        qvc_exit(1);
    }
    if (((from || to) && (value || mask || listid)) || ((value || mask) && listid)) {
        errf("multiple values");
        return;
    }
    qvc_logentry& e = p.e[entry];
    field_value(&e, code, from, to, value, mask, listid);
    e.code = code;
    if (uint32_t(entry + 1) > p.n)
        p.n = uint32_t(entry + 1);
}

void logpolicy_end()
{
    if (g.cur_lp < 0) {
        errf("closed element without matching start");
    } else {
        const qvc_logpolicy& p = cur_policy();
        for (uint32_t i = 0; i < p.n; i++)
            if (p.e[i].code == 0)
                errf("Missing field of rank %d", int(i) - 1);
    }
    g.cur_lp = -1;
    g.state = ST_PACKET;
}

void buildSimpleLoggingPolicy(int id, int prio, int proto, int dir, int stlo, int sthi, int opts)
{
    if (opts & 0x100)
        return;
    g.logpolicies.emplace_back();
    g.cur_lp = long(g.logpolicies.size() - 1);
    qvc_logpolicy& p = cur_policy();
    p.id = uint16_t(id);
    p.prio = uint16_t(prio);
    p.memunits = 0xFFFFFFFF;
    p.pdu = 0;
    p.flags = LP_PDU | LP_SYSLOG | ((opts & 0x02) ? LP_IGNORE : 0) | ((opts & 0x01) ? LP_BYPASS : 0);
    for (qvc_logentry& e : p.e)
        set_range(&e, 0, 0xFFFFFFFF);
    for (int i = 0; i < 8; i++)
        p.e[i].code = uint8_t(F_PROTOCOL + i);
    p.n = 8;
    p.e[0].value[7] &= 0xF8;
    p.e[0].value[8] &= 0x7F;
    memset(p.e[1].value, 0, sizeof p.e[1].value);
    if (proto != 0) {
        qv::store_be16(p.e[0].value + 4, 2048);
        p.e[0].value[6] = uint8_t(proto);
        p.e[0].value[7] |= 3;
    }
    auto add_addr = [&](uint8_t code) {
        append_entry(&p, code);
        memset(p.e[p.n - 1].value, 0, sizeof p.e[0].value);
    };
    if (dir < 0) {
        add_addr(F_SOURCEMAC);
        add_addr(F_DESTMAC);
    } else {
        set_range(&p.e[2], uint32_t(dir), uint32_t(dir + 1));
        bool swap = dir & 2;
        uint8_t mac_a = swap ? F_SOURCEMAC : F_DESTMAC, mac_b = swap ? F_DESTMAC : F_SOURCEMAC;
        uint8_t ip_a = swap ? F_SOURCEIP : F_DESTIP, ip_b = swap ? F_DESTIP : F_SOURCEIP;
        uint8_t port_a = swap ? F_SOURCEPORT : F_DESTPORT, port_b = swap ? F_DESTPORT : F_SOURCEPORT;
        add_addr(mac_a);
        add_addr(ip_a);
        add_addr(mac_b);
        if (proto == 1) {
            add_addr(ip_b);
        } else {
            add_addr(port_a);
            add_addr(ip_b);
            add_addr(port_b);
        }
    }
    set_range(&p.e[5], uint32_t(stlo), uint32_t(sthi));
    if (opts & 0x04)
        append_entry(&p, F_PACKETSIZE);
    if (opts & 0x08)
        append_entry(&p, F_TIMESTAMP);
    if (opts & 0x10)
        append_entry(&p, F_WIDE17);
}

void add_builtin_policies()
{
    if (g.log_rules == 0)
        return;
    if (g.log_rules == -1)
        g.log_rules = g.settings[16] ? 0x0403007F : 0x7F;
    for (int i = 0; i < 29; i++) {
        if (!(uint32_t(g.log_rules) & (1u << i)))
            continue;
        notef("adding preset log policy %d", i);
        const preset_row& r = preset_logpolicy[i];
        buildSimpleLoggingPolicy(100 + i, r.prio, r.proto, r.dir, r.stlo, r.sthi, r.opts);
    }
    for (int i = 0; i < 3; i++) {
        if (!g.ignore_status[i])
            continue;
        notef("adding log ignore policy %d: code=%d", i, g.ignore_status[i]);
        buildSimpleLoggingPolicy(200 + i, 100, 0, -1, g.ignore_status[i], g.ignore_status[i], 0x02);
    }
    g.cur_lp = -1;
}

// Connection types: conType and sslConfig elements, their rules, the equivalence of types and the
// per-port analysis after the parse.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "compiler/qvc/qvc.h"

namespace {

struct run_key {
    uint32_t first, count;
};
struct run_less {
    bool operator()(const run_key& a, const run_key& b) const
    {
        return cmp_contype(a.first, a.count, b.first, b.count) < 0;
    }
};
std::map<run_key, int, run_less> contype_runs;

int bit_diff(uint16_t a, uint16_t b, uint16_t bit)
{
    return int((a & bit) != 0) - int((b & bit) != 0);
}

// Applies the rules of a closed connection type to its internal number.
void close_type(int manager)
{
    uint32_t first = uint32_t(g.ct_open_first);
    uint32_t count = uint32_t(g.ctrules.size()) - first;
    g.ct_open_first = -1;
    if (count == 0)
        return;
    std::stable_sort(g.ctrules.begin() + first, g.ctrules.end(), [](const qvc_ctrule& a, const qvc_ctrule& b) {
        return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
    });
    int internal;
    auto found = contype_runs.find(run_key{first, count});
    if (found != contype_runs.end()) {
        // The earlier type's rules already cover these; kept, they would only collide with them.
        internal = found->second;
        qvc_stats("compressing qvm_ctype %d to equivalent ctype %d (internal)\n", manager, internal);
        g.ctrules.resize(first);
        count = 0;
    } else {
        if (g.next_ctype >= 255) {
            errf("too many application types");
            return;
        }
        internal = g.next_ctype++;
        contype_runs.emplace(run_key{first, count}, internal);
        g.ct_type_first[internal] = first;
        g.ct_type_have[internal] = true;
        qvc_stats("mapping qvm_ctype %d to internal ctype %d (internal)\n", manager, internal);
    }
    g.ct_last_internal = internal;
    for (uint32_t i = first; i < first + count; i++)
        g.ctrules[i].ctype = uint16_t(internal);
    if (manager >= 0 && !g.ctype_map.emplace(manager, internal).second)
        errf("duplicate or out of order contype definitions");
}

// Bit attributes of a connection type: 0 or 1, nothing else (read as a number's low bit, "2" or
// "yes" would switch the protocol or direction off without a word).
bool ct_bit(const char* attr, const char* v, uint16_t bit, uint16_t* flags)
{
    uint32_t n;
    if (!qvc_strict_u32(v, 1, &n)) {
        elemerrf("%s=\"%s\": expected 0 or 1", attr, v);
        return false;
    }
    *flags = n ? uint16_t(*flags | bit) : uint16_t(*flags & ~bit);
    return true;
}

bool ct_number(const char* attr, const char* v, uint32_t max, uint32_t* out)
{
    if (qvc_strict_u32(v, max, out))
        return true;
    elemerrf("%s=\"%s\": expected a number from 0 to %u", attr, v, max);
    return false;
}

}  // namespace

void qvc_reset()
{
    contype_runs.clear();
    g = qvc_state{};
}

int cmp_contype(uint32_t afirst, uint32_t acount, uint32_t bfirst, uint32_t bcount)
{
    if (acount != bcount)
        return int(acount) - int(bcount);
    for (uint32_t i = 0; i < acount; i++) {
        const qvc_ctrule& a = g.ctrules[afirst + i];
        const qvc_ctrule& b = g.ctrules[bfirst + i];
        if (int d = bit_diff(a.flags, b.flags, CT_ICMP))
            return d;
        if ((a.flags & CT_SSL) || (b.flags & CT_SSL))
            return int(afirst) - int(bfirst);
        for (uint16_t bit : {CT_TCP, CT_UDP, CT_INBOUND})
            if (int d = bit_diff(a.flags, b.flags, bit))
                return d;
        if (a.lo != b.lo)
            return a.lo < b.lo ? -1 : 1;
        if (a.hi != b.hi)
            return a.hi < b.hi ? -1 : 1;
        // A type bound to one server, interface set or ICMP type is not the same type as one bound to
        // another: merged, the later type's filters would inspect the first type's traffic.
        for (auto [x, y] : {std::pair{a.ip, b.ip}, std::pair{a.ifmask, b.ifmask},
                            std::pair{uint32_t(a.icmptype), uint32_t(b.icmptype)}})
            if (x != y)
                return x < y ? -1 : 1;
    }
    return 0;
}

void contype_start(const char* name, const char** atts)
{
    g.state = ST_CONTYPE;
    g.nesting++;
    bool ssl = strcmp(name, "sslConfig") == 0;
    qvc_ctrule r;
    if (ssl)
        r.flags = CT_SSL | CT_INBOUND | CT_TCP;
    bool more = false, have_port = false, have_ctype = false, have_qvm = false, have_ip = false;
    int manager = -1;
    uint32_t qvm_id = 0;
    const char* dynport = nullptr;
    for (int i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        // Every value is read whole or refused: a value read in part would give the type fewer
        // ports, another ICMP message or another protocol than written, and its filters would
        // inspect less than the policy says.
        if (strcmp(a, "inbound") == 0) {
            ct_bit(a, v, CT_INBOUND, &r.flags);
        } else if (strcmp(a, "more") == 0) {
            if (!qvc_strict_flag(v, &more))
                elemerrf("more=\"%s\": expected 1, 0, true or false", v);
        } else if (strcmp(a, "id") == 0) {
            ct_number(a, v, UINT32_MAX, &r.sslid);
        } else if (strcmp(a, "interfaces") == 0) {
            ct_number(a, v, UINT32_MAX, &r.ifmask);
        } else if (qvc_ieq(a, "specificIP")) {
            uint8_t addr[4], mask[4];
            if (!parse_exact_ipv4(v, addr, mask)) {
                errf("unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*");
            } else if (mask[0] != 255 || mask[1] != 255 || mask[2] != 255 || mask[3] != 255) {
                errf("mask not allowed, exact ip address is required");
            } else {
                r.ip = uint32_t(addr[0]) << 24 | uint32_t(addr[1]) << 16 | uint32_t(addr[2]) << 8 | addr[3];
                // The record's address 0 means "any server": kept, the type would apply to all.
                if (r.ip == 0)
                    elemerrf("specificIP=\"%s\" names no server", v);
                have_ip = true;
            }
        } else if (strcmp(a, "icmp_type") == 0) {
            uint32_t t;
            r.flags |= CT_ICMP;
            if (ct_number(a, v, 65535, &t))
                r.icmptype = uint16_t(t);
        } else if (strcmp(a, "ctype") == 0) {
            uint32_t m;
            if (ct_number(a, v, INT32_MAX, &m))
                manager = int(m);
            have_ctype = true;
        } else if (strcmp(a, "qvm_id") == 0) {
            ct_number(a, v, UINT32_MAX, &qvm_id);
            have_qvm = true;
        } else if (strcmp(a, "name") == 0) {
            g.apptype_name = v;
            g.have_apptype_ctx = true;
            qvc_add_string(v, true);
        } else if (strcmp(a, "udp") == 0) {
            ct_bit(a, v, CT_UDP, &r.flags);
        } else if (strcmp(a, "tcp") == 0) {
            ct_bit(a, v, CT_TCP, &r.flags);
        } else if (strcmp(a, "dynamic_port") == 0) {
            dynport = v;
        } else if (strcmp(a, "port") == 0) {
            // One range per element; a list is several elements joined by "more".
            if (qvc_parse_port_range(v, &r.lo, &r.hi) != PORT_OK)
                errf("error parsing port/port range");
            else
                have_port = true;
        } else {
            errf("unrecognised attribute");
        }
    }
    if (have_port && (!(r.flags & (CT_TCP | CT_UDP)) || (r.flags & CT_ICMP)))
        errf("tcp or udp required for port range");
    else if ((r.flags & CT_ICMP) && (r.flags & (CT_TCP | CT_UDP)))
        elemerrf("icmp_type names an ICMP type; tcp and udp would be ignored with it");
    if (!(r.flags & CT_ICMP) && (!have_port && !dynport ? true : r.hi < r.lo))
        errf("invalid port range");
    if (ssl) {
        if (have_ip && r.lo != r.hi)
            errf("port range not supported for ssl config with specificip");
        if (r.sslid == 0)
            errf("ssl config id cannot be 0");
        if (have_ip && have_ctype)
            errf("ssl config ctype should not be specified");
    } else if (!have_ctype && g.ctype_map.empty() && g.next_ctype == 1) {
        errf("no ctype specified");
    }
    if (g.ct_open_first < 0)
        g.ct_open_first = long(g.ctrules.size());
    if (have_ctype)
        g.ct_open_manager = manager;
    bool full_range = have_port && r.lo == 0 && r.hi == 65535;
    if (!dynport || !full_range)
        g.ctrules.push_back(r);
    if (dynport) {
        if (!have_qvm) {
            errf("dynamic port but no dport_id defined");
        } else {
            auto [it, fresh] = g.dynports.emplace(dynport, g.next_dynport);
            if (fresh)
                g.next_dynport++;
            bool defined_before = g.dynport_defined.count(dynport) != 0;
            uint32_t vport = it->second;
            bool same = false;
            for (size_t w = 0; w + 1 < g.dynport_words.size(); w += 2)
                if (g.dynport_words[w + 1] == vport && g.dynport_words[w] == qvm_id)
                    same = true;
            if (defined_before && !same) {
                errf("duplicate dynamic port definition");
            } else if (!defined_before) {
                g.dynport_defined[dynport] = true;
                g.dynport_words.push_back(qvm_id);
                g.dynport_words.push_back(vport);
            }
            qvc_ctrule d = r;
            d.lo = d.hi = vport;
            g.ctrules.push_back(d);
        }
    }
    if (have_ip && r.ip) {
        char what[160];
        snprintf(what, sizeof what, "line %d: <%s %s=\"%u\" specificIP=\"%u.%u.%u.%u\">",
                 g.parser ? int(XML_GetCurrentLineNumber(g.parser)) : 0, name,
                 ssl ? "id" : "ctype", ssl ? unsigned(r.sslid) : unsigned(g.ct_open_manager < 0 ? 0 : g.ct_open_manager),
                 unsigned(r.ip >> 24), unsigned(r.ip >> 16 & 255), unsigned(r.ip >> 8 & 255), unsigned(r.ip & 255));
        g.server_bound.push_back(what);
    }
    g.ct_more = more;
    if (!more) {
        int m = g.ct_open_manager;
        g.ct_open_manager = -1;
        close_type(m);
    }
}

void contype_child(const char* name, const char** atts)
{
    const char* n = qvc_attr(atts, "name");
    if (strcmp(name, "event") == 0) {
        if (!n) {
            errf("missing <name> for event");
            return;
        }
        if (std::find(g.events.begin(), g.events.end(), n) != g.events.end())
            errf("duplicate event definition %s", n);
        else
            g.events.push_back(n);
        return;
    }
    errf("unrecognised element");
}

void contype_end()
{
    g.nesting--;
    g.state = ST_TOP;
    g.apptype_name.clear();
    g.have_apptype_ctx = false;
}

void analyze_contypes()
{
    // A server's address in a connection-type record is an IPv4 address: such a type (or SSL key)
    // never applies to the same server's IPv6 connections.
    if (g.saw_ipv6)
        for (const std::string& what : g.server_bound)
            warnf("%s applies to IPv4 connections only: the server's IPv6 connections are not inspected by it",
                  what.c_str());
    if (g.ctrules.empty())
        return;
    // Sweep the ports in order with the rules sorted by their low port.
    std::vector<uint32_t> order(g.ctrules.size());
    for (uint32_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) { return g.ctrules[a].lo < g.ctrules[b].lo; });
    std::vector<uint32_t> active;
    size_t next = 0;
    for (uint32_t port = 0; port <= 65535; port++) {
        while (next < order.size() && g.ctrules[order[next]].lo <= port)
            active.push_back(order[next++]);
        std::erase_if(active, [&](uint32_t i) { return g.ctrules[i].hi < port; });
        if (active.empty())
            continue;
        std::vector<uint32_t> cover(active);
        std::sort(cover.begin(), cover.end());  // rule vector order
        int count[2][3] = {};
        int prev_type = -1;
        for (uint32_t i : cover) {
            const qvc_ctrule& r = g.ctrules[i];
            if (r.ctype != 0 && r.ctype == prev_type)
                errf("application type %d has duplicate ports or overlapping port ranges for port %d", r.ctype,
                     int(port));
            prev_type = r.ctype;
            int dir = (r.flags & CT_INBOUND) ? 0 : 1;
            if (r.flags & CT_SSL)
                count[dir][2]++;
            else if (r.flags & CT_TCP)
                count[dir][0]++;
            else if (r.flags & CT_UDP)
                count[dir][1]++;
        }
        for (int dir = 0; dir < 2; dir++) {
            if (count[dir][0] > 8 || count[dir][1] > 8)
                errf("too many application types apply to port %d", int(port));
            if (count[dir][2] > 1)
                errf("ambiguous ssl config, multiple apply to %d", int(port));
        }
        if (cover.size() > 1) {
            qvc_stats("port %d IN has ctypes  %d (tcp) %d (udp) %d (ssl)\n", int(port), count[0][0], count[0][1],
                      count[0][2]);
            qvc_stats("port %d OUT has ctypes  %d (tcp) %d (udp) %d (ssl)\n", int(port), count[1][0], count[1][1],
                      count[1][2]);
        }
    }
}

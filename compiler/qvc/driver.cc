// The compile driver: defaults, the XML read, and the post-parse steps of the packet side
// (implicit agent and manager port filters, interface rows, bypass port tables).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "compiler/qvc/input.h"
#include "compiler/qvc/qvc.h"

XML_Parser qvc_make_parser();

namespace {

constexpr int PT_PROTO = 0, PT_TCP = 8, PT_UDP = 8 + 2048;

uint32_t* port_table(int kind, int index)
{
    return g.ptab[kind].data() + size_t(index) * PORT_TABLE_WORDS;
}

void set_bit(uint32_t* words, uint32_t n)
{
    words[n / 32] |= 1u << (n % 32);
}

void read_document(qvc_input* in)
{
    // Blocks that double in size: expat rescans an unfinished token from its start at every piece it
    // is given, so fixed pieces made one long attribute cost its length squared; doubling pieces
    // rescan each byte a bounded number of times.
    constexpr size_t kFirst = 64u << 10, kMost = 64u << 20;
    std::vector<char> block(kFirst);
    bool failed = false;
    for (bool end = false; !end;) {
        // The stages below hand over a few kilobytes a read: fill the block.
        int n = 0;
        while (size_t(n) < block.size()) {
            int got = qvc_input_read(in, block.data() + n, int(block.size()) - n);
            if (got < 0)
                qvc_input_fail();
            if (got == 0) {
                end = true;
                break;
            }
            n += got;
        }
        if (n == 0)
            break;
        // After a syntax error the parser refuses everything; read on without piling up errors.
        if (!failed && XML_Parse(g.parser, block.data(), n, 0) != XML_STATUS_OK) {
            errf("XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(g.parser)));
            failed = true;
        }
        OPENSSL_cleanse(block.data(), size_t(n));
        if (block.size() < kMost)
            block.resize(block.size() * 2);
    }
    if (!failed && XML_Parse(g.parser, "", 0, 1) != XML_STATUS_OK)
        errf("XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(g.parser)));
}

// Implicit packet filters that let the agent's or the manager's ports through; with no rules at all
// (and no stateful inspection, which filters without them) the port tables pass every protocol and
// TCP port instead.
void implicit_port_filters(const std::string& list, bool agent)
{
    if (g.ctrules.empty() && g.pfilters.empty() && !qvc_stateful_inspection()) {
        for (int kind = 0; kind < 2; kind++) {
            uint32_t* t = port_table(kind, 0);
            for (int w = 0; w < 8; w++)
                t[PT_PROTO + w] = 0xFFFFFFFF;
            for (int w = 0; w < 2048; w++)
                t[PT_TCP + w] = 0xFFFFFFFF;
        }
        return;
    }
    for (const std::string& item : qvc_split(list.c_str())) {
        char* e;
        unsigned long port = strtoul(item.c_str(), &e, 0);
        if (*e != '\0' || e == item.c_str() || port > 65535) {
            errf("error in qvm port list");
            continue;
        }
        qvc_pfilter r;
        r.proto = 6;
        r.frametype = 2048;
        r.prio = 4;
        r.action = 2;
        // Type 1 enables the row; without it the module never applies it and the ports stay shut.
        r.type = 1;
        r.flags = uint16_t(PF_IMPLICIT | PF_TYPE1 | (agent ? PF_DIRECTION : 0));
        r.dst.port = {uint32_t(g.ports.size()), 1};
        g.ports.push_back({uint16_t(port), uint16_t(port)});
        g.pfilters.push_back(r);
    }
}

bool bypass_qualifies(const qvc_pfilter& r)
{
    // The filter looks an outgoing packet up in the outgoing table by its source port (the host's own
    // end) and an incoming one by its destination port. A rule's destination ports are the host's end
    // only for incoming packets: an outgoing rule on them would bypass packets from those ports, not
    // to them, and stays with the packet rules.
    if (!(r.flags & PF_DIRECTION) && r.dst.port.count)
        return false;
    // A row that is off bypasses nothing.
    if (!(r.flags & PF_TYPE1))
        return false;
    auto plain = [](const qvc_cond& c, bool ports_allowed) {
        return c.ip.addr.count == 0 && c.ip.range.count == 0 && c.mac.count == 0 &&
               (ports_allowed || c.port.count == 0) && c.neg == 0;
    };
    // A protocol negation, a context or a Flags condition makes the rule conditional in ways a
    // port table cannot express; such rules stay with the packet rules.
    return r.frametype == 2048 && !(r.flags & (PF_FRAME_NOT | PF_PROTO_NOT | PF_FLAGS_READ)) &&
           r.sched == 0 && r.ctx == 0 && plain(r.src, false) && plain(r.dst, true);
}

}  // namespace

void build_implicit_ports()
{
    if (!g.agent_handled) {
        if (!g.have_agent_port)
            errf("agent port not defined");
        else
            implicit_port_filters(g.agent_port, true);
    }
    if (!g.manager_handled && g.have_manager_port)
        implicit_port_filters(g.manager_port, false);
}

void build_bypass_tables()
{
    // Interfaces with their own bypass rules, by interface number.
    bool own[32] = {};
    for (const qvc_pfilter& r : g.pfilters) {
        if (r.prio != 4 || r.action != 4)
            break;
        if (bypass_qualifies(r) && r.ifmask != 0xFFFFFFFF)
            for (int k = 0; k < 32; k++)
                if (r.ifmask & (1u << k))
                    own[k] = true;
    }
    // Record k serves interface k; record 0 serves every interface, so interface 0, when it has
    // rules of its own, gets a record after the others.
    int highest = 0;
    for (int k = 1; k < 32; k++)
        if (own[k])
            highest = k;
    g.nptab = highest + 1;
    for (int k = 0; k < 32; k++)
        g.devmap[k] = k < g.nptab ? k : 0;
    if (own[0]) {
        g.devmap[0] = g.nptab;
        g.nptab++;
    }
    for (int kind = 0; kind < 2; kind++)
        g.ptab[kind].resize(size_t(g.nptab) * PORT_TABLE_WORDS);

    int index = 0;
    for (const qvc_pfilter& r : g.pfilters) {
        if (r.prio != 4 || r.action != 4)
            break;
        int rule = index++;
        if (!bypass_qualifies(r))
            continue;
        int kind = (r.flags & PF_DIRECTION) ? 0 : 1;
        std::vector<int> records;
        if (r.ifmask == 0xFFFFFFFF) {
            records.push_back(0);
        } else {
            for (int k = 0; k < 32; k++)
                if (r.ifmask & (1u << k))
                    records.push_back(g.devmap[k]);
        }
        std::vector<uint16_t> protos{r.proto};
        if (r.proto2)
            protos.push_back(r.proto2);
        if (r.dst.port.count) {
            // Only TCP and UDP packets carry ports: a port rule of any protocol bypasses both, and a
            // protocol without ports is in no port list.
            if (r.proto == 0)
                protos = {6, 17};
            for (uint16_t proto : protos) {
                if (proto != 6 && proto != 17)
                    continue;
                for (int rec : records) {
                    uint32_t* bits = port_table(kind, rec) + (proto == 6 ? PT_TCP : PT_UDP);
                    for (uint32_t i = 0; i < r.dst.port.count; i++) {
                        const qvc_port_range& pr = g.ports[r.dst.port.first + i];
                        for (uint32_t p = pr.lo; p <= pr.hi; p++)
                            set_bit(bits, p);
                    }
                }
            }
            notef("packet rule %d handled as port bypass", rule);
        } else if (r.proto != 0) {
            for (int rec : records)
                for (uint16_t proto : protos)
                    set_bit(port_table(kind, rec) + PT_PROTO, proto & 0xFF);
            notef("packet rule %d handled as ip bypass", rule);
        }
    }
    for (int kind = 0; kind < 2; kind++) {
        const uint32_t* global = port_table(kind, 0);
        for (int rec = 1; rec < g.nptab; rec++) {
            uint32_t* t = port_table(kind, rec);
            for (int w = 0; w < PORT_TABLE_WORDS; w++)
                t[w] |= global[w];
        }
    }
}

bool qvc_stateful_inspection()
{
    for (const qvc_ifconf& r : g.ifrows)
        if (r.w[3] != 0 || r.w[12] != 0 || r.w[14] != 0) // TCP, UDP, ICMP
            return true;
    return false;
}

void finish_interface_configs(std::vector<qvc_ifconf>* rows)
{
    if (!g.ifconfs.count(0))
        notef("no global interface config provided, using default");
    qvc_ifconf global = g.ifconfs.count(0) ? g.ifconfs[0] : qvc_ifconf{};
    uint32_t highest = g.ifconfs.empty() ? 0 : g.ifconfs.rbegin()->first;
    rows->assign(highest + 1, global);
    for (const auto& [k, row] : g.ifconfs)
        (*rows)[k] = row;
}

int parsefilters(qvc_input* in)
{
    g.ptab[0].assign(PORT_TABLE_WORDS, 0);
    g.ptab[1].assign(PORT_TABLE_WORDS, 0);
    system_setting_defaults();
    qvc_code_init();
    preload();

    g.parser = qvc_make_parser();
    if (!g.parser) {
        fprintf(stderr, "memory allocation failur\n");
        qvc_exit(1);
    }
    read_document(in);

    for (const auto& [name, vport] : g.dynports)
        if (!g.dynport_defined.count(name))
            notef("dynamic port %s->%d is referenced but not defined (apptype not applied)", name.c_str(),
                  int(vport));

    analyze_contypes();
    if (g.nerrors > 0) {
        fprintf(stderr, "%d errors during parsing\n", g.nerrors);
        qvc_exit(1);
    }

    qvc_code_finish();
    fprintf(stderr, "total subops %d\n", int(g.instruction_count));
    finish_interface_configs(&g.ifrows);
    override_system_settings();
    build_implicit_ports();
    std::stable_sort(g.pfilters.begin(), g.pfilters.end(), [](const qvc_pfilter& a, const qvc_pfilter& b) {
        return a.prio != b.prio ? a.prio > b.prio : a.action > b.action;
    });
    build_bypass_tables();
    std::stable_sort(g.logpolicies.begin(), g.logpolicies.end(),
                     [](const qvc_logpolicy& a, const qvc_logpolicy& b) { return a.prio > b.prio; });
    // Errors of the steps after the parse fail the run just the same.
    if (g.nerrors > 0) {
        fprintf(stderr, "%d errors during parsing\n", g.nerrors);
        qvc_exit(1);
    }
    return 0;
}

// The document level: XML callbacks and the element dispatch by parser state, filter and context
// records, interface configurations.
#include <cstdio>
#include <cstring>

#include "compiler/qvc/qvc.h"

qvc_code_ops qvc_code = {nullptr, nullptr, nullptr};

namespace {

qvc_filter& cur_filter()
{
    return g.filters[size_t(g.cur_filter)];
}

// "!" in front of a time-window attribute negates that part.
const char* negation(const char* v, uint16_t bit, int16_t* negbits)
{
    if (*v == '!') {
        *negbits = int16_t(uint16_t(*negbits) | bit);
        return v + 1;
    }
    return v;
}

void parse_log_option(qvc_filter& f, const char* v)
{
    static const struct {
        const char* name;
        uint16_t bit;
    } options[] = {{"disable", 0x2000}, {"modify", 0x1000}, {"drop", 0x0800},
                   {"data", 0x0200},    {"passive", 0x0400}, {"debug", 0x0040}};
    uint16_t bits = 0;
    for (const std::string& item : qvc_split(v)) {
        bool found = false;
        for (const auto& o : options)
            if (item == o.name) {
                bits |= o.bit;
                found = true;
            }
        if (!found)
            errf("unrecognised log option");
    }
    if ((bits & 0x2000) && (bits & ~0x2000))
        errf("can't specify disabled with other log options");
    f.flags |= bits;
}

void filter_start(const char** atts)
{
    g.state = ST_PAYLOAD;
    if (g.cur_filter < 0 || size_t(g.cur_filter) >= g.filters.size())
        g.filters.emplace_back();
    g.cur_filter = long(g.filters.size() - 1);
    qvc_filter& f = cur_filter();
    f = qvc_filter{};
    f.stroff = uint32_t(g.strings.size());
    g.filter_state = 255;
    g.filter_cmask = g.filter_ctest = 0;
    g.filter_rule_count = 0;
    for (int i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        int n = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0;
        if (strcmp(a, "init") == 0) {
            f.init = uint16_t(qvc_num(v));
        } else if (strcmp(a, "state") == 0) {
            g.filter_state = int(qvc_num(v));
        } else if (strcmp(a, "cmask") == 0) {
            g.filter_cmask = int(qvc_num(v));
        } else if (strcmp(a, "ctest") == 0) {
            g.filter_ctest = int(qvc_num(v));
        } else if (strcmp(a, "ctype") == 0) {
            auto it = g.ctype_map.find(int(qvc_int(v)));
            if (it == g.ctype_map.end()) {
                errf("filter using contype which has not been defined");
                f.ctype = 0;
            } else {
                f.ctype = uint16_t(it->second);
            }
        } else if (strcmp(a, "time") == 0) {
            const char* t = negation(v, 0x8000, &f.start[6]);
            if ((n = sscanf(t, "%d:%d,%d:%d", &a1, &a2, &a3, &a4)) != 4) {
                errf("expected time attribute time hh:mm,hh:mm");
            } else {
                f.start[0] = int16_t(a1), f.start[1] = int16_t(a2), f.end[0] = int16_t(a3), f.end[1] = int16_t(a4);
            }
        } else if (strcmp(a, "day") == 0) {
            const char* t = negation(v, 0x2000, &f.start[6]);
            if (sscanf(t, "%d,%d", &a1, &a2) != 2)
                errf("expected day attribute day dd,dd");
            else
                f.start[5] = int16_t(a1), f.end[5] = int16_t(a2);
        } else if (strcmp(a, "date") == 0) {
            const char* t = negation(v, 0x1000, &f.start[6]);
            if (sscanf(t, "%d-%d,%d-%d", &a1, &a2, &a3, &a4) != 4) {
                errf("expected date attribute day mm-dd,mm-dd");
            } else {
                f.start[4] = int16_t(a1), f.start[3] = int16_t(a2), f.end[4] = int16_t(a3), f.end[3] = int16_t(a4);
            }
        } else if (strcmp(a, "yr") == 0) {
            const char* t = negation(v, 0x4000, &f.start[6]);
            if (sscanf(t, "%d,%d", &a1, &a2) != 2)
                errf("expected yr attribute yy,yy");
            else
                f.start[2] = int16_t(a1), f.end[2] = int16_t(a2);
        } else if (strcmp(a, "interfaces") == 0) {
            f.ifmask = qvc_num(v);
            if (f.ifmask == 0)
                errf("filter defined for 0 interfaces");
        } else if (strcmp(a, "schedbits") == 0) {
            qvc_sched s;
            int kept = parse_schedule(v, &s);
            if (kept >= 0) {
                if (kept == 0)
                    memset(s.bits, 0xFF, sizeof s.bits);
                memcpy(f.sched, s.bits, sizeof f.sched);
                f.flags = kept ? uint16_t(f.flags | 0x0100) : uint16_t(f.flags & ~0x0100);
            }
        } else if (strcmp(a, "log") == 0) {
            parse_log_option(f, v);
        } else if (strcmp(a, "id") == 0) {
            f.id = qvc_num(v);
        } else if (strcmp(a, "name") == 0) {
            g.filter_name = v;
            f.name = v;
            g.have_filter_ctx = true;
        } else if (strcmp(a, "log_first_pdu") == 0) {
            f.flags = (qvc_num(v) & 1) ? uint16_t(f.flags | 0x0080) : uint16_t(f.flags & ~0x0080);
        } else if (strcmp(a, "log_first_pdu_time_interval") == 0) {
            f.pduint = qvc_num(v);
        } else if (strcmp(a, "context") == 0 || strcmp(a, "ruleContextId") == 0) {
            auto byname = g.context_by_name.find(v);
            auto byid = g.context_by_id.find(qvc_num(v));
            if (a[0] == 'c' && byname != g.context_by_name.end())
                f.ctx = byname->second;
            else if (a[0] == 'r' && byid != g.context_by_id.end())
                f.ctx = byid->second;
            else
                errf("undefined context %s\n", v);
        } else {
            errf("unrecognised attribute");
        }
    }
    uint32_t seq = g.filter_seq[f.ctype & 0xFF]++;
    if (seq > QVC_MAX_FILTERS_PER_CTYPE - 1)
        errf("too many filters for one connection type: at most %u", QVC_MAX_FILTERS_PER_CTYPE);
    f.seq = uint16_t(seq);
}

void filter_end()
{
    if (g.cur_filter >= 0) {
        if (g.filter_rule_count > 0) {
            g.cur_filter = -1;  // kept; the next filter appends
        } else {
            // No rule: the next filter reuses the record and the sequence number.
            g.filter_seq[cur_filter().ctype & 0xFF]--;
        }
    }
    g.filter_rule_count = 0;
    g.filter_name.clear();
    g.have_filter_ctx = false;
    g.state = ST_TOP;
}

void context_start(const char** atts)
{
    g.state = ST_CODE;
    g.nesting++;
    qvc_context c;
    c.first_insn = g.instruction_count;
    const char* name = nullptr;
    bool have_id = false;
    for (int i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        if (strcmp(a, "id") == 0) {
            c.id = qvc_num(v);
            have_id = true;
        } else if (strcmp(a, "on_update") == 0) {
            c.flags |= 1u << 30;
        } else if (strcmp(a, "on_locked") == 0) {
            c.flags = qvc_flag(v) ? c.flags | 1u << 28 : c.flags & ~(1u << 28);
        } else if (strcmp(a, "on_context") == 0) {
            auto it = g.context_by_name.find(v);
            if (it == g.context_by_name.end())
                errf("dependent context %s not previously defined", v);
            else
                c.dep = it->second;
        } else if (strcmp(a, "on_subtree") == 0) {
            c.flags |= 1u << 29;
            c.tbl = qvc_add_string(v, true);
        } else if (strcmp(a, "byvar") == 0) {
            const char* slash = strrchr(v, '/');
            if (!slash) {
                errf("missing '/' in tbl var %s", v);
            } else {
                c.tbl = qvc_add_string(std::string(v, size_t(slash - v)).c_str(), true);
                c.var = qvc_add_string(slash + 1, true);
            }
        } else if (strcmp(a, "name") == 0) {
            name = v;
        } else if (strcmp(a, "cache") == 0) {
            c.cache = qvc_num(v);
        } else {
            errf("unrecognised context attribute");
        }
    }
    if (!have_id)
        errf("missing id attribute");
    if (!name) {
        errf("missing name attribute");
        return;
    }
    g.context_name = name;
    uint32_t index = uint32_t(g.contexts.size());
    g.contexts.push_back(c);
    g.context_by_name[name] = index;
    g.context_by_id[c.id] = index;
}

void context_end()
{
    g.nesting--;
    g.state = ST_TOP;
    if (!g.context_name.empty()) {
        qvc_context& c = g.contexts.back();
        if (c.first_insn == g.instruction_count)
            c.first_insn = 0;
    }
    g.context_name.clear();
}

void interface_config(const char** atts)
{
    static const struct {
        const char* name;
        bool flag;
    } words[] = {
        {"DenyFragmentedPackets", true},        {"DenyTcpEcnFlags", true},
        {"EnableTCPStatefulInspection", true},  {"EnableTCPStatefulLogging", true},
        {"AllowIncomingActiveFTP", true},       {"AllowOutgoingActiveFTP", true},
        {"AllowIncomingPassiveFTP", true},      {"AllowOutgoingPassiveFTP", true},
        {"IncomingConnectionLimit", false},     {"OutgoingConnectionLimit", false},
        {"HalfOpenConnectionLimit", false},     {"EnableUDPStatefulInspection", true},
        {"EnableUDPStatefulLogging", true},     {"EnableICMPStatefulInspection", true},
        {"EnableICMPStatefulLogging", true},    {"SynFloodProtectionThreshold", false},
        {"AckStormDropConnection", true},       {"AckStormProtectionThreshold", false},
    };
    qvc_ifconf row;
    bool have_if = false;
    uint32_t ifno = 0;
    for (int i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        if (qvc_ieq(a, "interface")) {
            ifno = qvc_num(v);
            have_if = true;
            continue;
        }
        if (qvc_ieq(a, "interfaceName") || qvc_ieq(a, "name") || qvc_ieq(a, "statefulConfiguration") ||
            qvc_ieq(a, "id"))
            continue;
        bool known = false;
        for (size_t w = 0; w < sizeof words / sizeof words[0]; w++) {
            if (qvc_ieq(a, words[w].name)) {
                row.w[w + 1] = words[w].flag ? (qvc_flag(v) ? 1 : 0) : qvc_num(v);
                known = true;
            }
        }
        if (!known)
            errf("unexpected attribute");
    }
    if (!have_if) {
        errf("no interface id specified");
        return;
    }
    // Interface masks have 32 bits, so numbers above 31 cannot be addressed by any rule.
    if (ifno > 31) {
        errf("interface id %u out of range 0-31", ifno);
        return;
    }
    g.ifconfs[ifno] = row;
}

void on_start(void*, const char* name, const char** atts)
{
    g.element = name;
    if (qvc_code.start && qvc_code.start(g.state, name, atts))
        return;
    switch (g.state) {
    case ST_TOP:
        top_start(name, atts);
        return;
    case ST_PACKET:
        packet_start(name, atts);
        return;
    case ST_PFILTER:
        parsePacketRule(name, atts);
        return;
    case ST_LOGPOLICY:
        parseLoggingPolicy(name, atts);
        return;
    case ST_CONTYPE:
        contype_child(name, atts);
        return;
    default:
        errf("unrecognised element");
        return;
    }
}

void on_end(void*, const char* name)
{
    if (qvc_code.end && qvc_code.end(g.state, name))
        return;
    top_end(name);
}

void on_chardata(void*, const char* s, int len)
{
    if (qvc_code.chardata)
        qvc_code.chardata(g.state, s, len);
}

}  // namespace

void top_start(const char* name, const char** atts)
{
    if (strcmp(name, "fset") == 0)
        return;
    if (strcmp(name, "conType") == 0 || strcmp(name, "sslConfig") == 0)
        contype_start(name, atts);
    else if (strcmp(name, "filter") == 0 || qvc_ieq(name, "payloadfilter"))
        filter_start(atts);
    else if (qvc_ieq(name, "PacketEngine"))
        g.state = ST_PACKET;
    else if (qvc_ieq(name, "SystemSetting"))
        parse_system_setting(atts);
    else if (strcmp(name, "context") == 0)
        context_start(atts);
    else if (qvc_ieq(name, "InterfaceConfig"))
        interface_config(atts);
    else
        errf("unrecognised element");
}

void top_end(const char* name)
{
    if (strcmp(name, "context") == 0 && g.state == ST_CODE)
        context_end();
    else if (strcmp(name, "filter") == 0 || qvc_ieq(name, "payloadfilter"))
        filter_end();
    else if (strcmp(name, "PacketEngine") == 0 || (g.state == ST_PACKET && qvc_ieq(name, "PacketEngine"))) {
        g.state = ST_TOP;
        add_builtin_policies();
    } else if (strcmp(name, "LoggingPolicy") == 0)
        logpolicy_end();
    else if (strcmp(name, "PacketFilter") == 0)
        packetfilter_end();
    else if (strcmp(name, "conType") == 0 || strcmp(name, "sslConfig") == 0)
        contype_end();
}

XML_Parser qvc_make_parser()
{
    XML_Parser p = XML_ParserCreate(nullptr);
    if (!p)
        return nullptr;
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_chardata);
    return p;
}

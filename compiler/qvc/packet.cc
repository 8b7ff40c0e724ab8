// The packet engine: named lists, schedules, packet filter rows and their address conditions.
#include <cstdlib>
#include <cstring>

#include "compiler/qvc/qvc.h"

void logpolicy_start(const char** atts);

namespace {

qvc_pfilter& cur_row()
{
    return g.pfilters[size_t(g.cur_pf)];
}

void parse_list_element(const char* kind, const char** atts)
{
    const char* id = nullptr;
    const char* items = nullptr;
    for (int i = 0; atts[i]; i += 2) {
        if (strcmp(atts[i], "id") == 0)
            id = atts[i + 1];
        else if (strcmp(atts[i], "items") == 0)
            items = atts[i + 1];
        else
            errf("unrecognised attribute");
    }
    if (!id)
        id = "";
    if (!items)
        items = "";
    if (kind[0] == 'M') {
        qvc_listref r;
        parse_mac_list(items, &r);
        g.maclists[id] = r;
    } else if (kind[0] == 'I') {
        qvc_iplist r;
        parse_ip_list(items, &r);
        g.iplists[id] = r;
    } else {
        qvc_listref r;
        parse_port_list(items, &r);
        g.portlists[id] = r;
    }
}

void parse_schedule_element(const char** atts)
{
    const char* id = nullptr;
    const char* bits = nullptr;
    for (int i = 0; atts[i]; i += 2) {
        if (strcmp(atts[i], "id") == 0)
            id = atts[i + 1];
        else if (strcmp(atts[i], "hourOfWeek") == 0)
            bits = atts[i + 1];
        else if (strcmp(atts[i], "name") != 0)
            errf("unrecognised schedule attribute");
    }
    qvc_sched s;
    int kept = bits ? parse_schedule(bits, &s) : 0;
    uint32_t index = 0;
    if (kept > 0) {
        index = uint32_t(g.scheds.size());
        g.scheds.push_back(s);
    }
    g.sched_ids[id ? id : ""] = index;
}

bool lookup_context(const char* attr, const char* text, uint32_t* out)
{
    if (strcmp(attr, "context") == 0) {
        auto it = g.context_by_name.find(text);
        if (it != g.context_by_name.end()) {
            *out = it->second;
            return true;
        }
    } else {
        auto it = g.context_by_id.find(qvc_num(text));
        if (it != g.context_by_id.end()) {
            *out = it->second;
            return true;
        }
    }
    errf("undefined context %s\n", text);
    return false;
}

void set_flag(uint16_t* flags, uint16_t bit, bool on)
{
    *flags = on ? uint16_t(*flags | bit) : uint16_t(*flags & ~bit);
}

// A number of a rule's condition, read whole: "6x" or "in" taken as 6 or 0 would widen, narrow or
// turn a rule round without a word.
bool rule_number(const char* attr, const char* v, uint32_t max, uint32_t* out)
{
    if (qvc_strict_u32(v, max, out))
        return true;
    elemerrf("%s=\"%s\": expected a number from 0 to %u", attr, v, max);
    return false;
}

// A negation: "not" read from any text but "false" and "0" would negate a rule written with "no".
bool negation(const char* attr, const char* v)
{
    if (qvc_ieq(v, "true") || qvc_ieq(v, "yes") || strcmp(v, "1") == 0)
        return true;
    if (!qvc_ieq(v, "false") && !qvc_ieq(v, "no") && strcmp(v, "0") != 0)
        elemerrf("%s=\"%s\": expected true or false", attr, v);
    return false;
}

void parse_packet_filter(const char** atts)
{
    g.pfilters.emplace_back();
    g.cur_pf = long(g.pfilters.size() - 1);
    g.npacket_filters_read++;
    g.state = ST_PFILTER;
    qvc_pfilter& r = cur_row();
    int forced_prio = -1;
    for (int i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        uint32_t n = 0;
        if (strcmp(a, "type") == 0) {
            rule_number(a, v, UINT32_MAX, &r.type);
            if (r.type == 1)
                r.flags |= PF_TYPE1;
        } else if (strcmp(a, "id") == 0) {
            rule_number(a, v, UINT32_MAX, &r.id);
        } else if (strcmp(a, "interfaces") == 0) {
            if (rule_number(a, v, UINT32_MAX, &r.ifmask) && r.ifmask == 0)
                errf("filter defined for 0 interfaces");
        } else if (strcmp(a, "protocol") == 0) {
            // One protocol, or two in the low and the high byte; a high byte alone would leave the
            // first protocol 0, which is any.
            if (!rule_number(a, v, 0xFFFF, &n))
                continue;
            if ((n & 0xFF00) && !(n & 0xFF))
                elemerrf("protocol=\"%s\": a second protocol (high byte) needs a first one (low byte)", v);
            if (n & 0xFF00) {
                r.proto = uint16_t(n & 0xFF);
                r.proto2 = uint16_t((n >> 8) & 0xFF);
            } else {
                r.proto = uint16_t(n);
                r.proto2 = 0;
            }
        } else if (strcmp(a, "protocolNot") == 0) {
            set_flag(&r.flags, PF_PROTO_NOT, negation(a, v));
        } else if (strcmp(a, "frameType") == 0) {
            rule_number(a, v, 0xFFFF, &n);
            r.frametype = uint16_t(n);
            if (r.frametype == 0x86DD)
                g.saw_ipv6 = true;
        } else if (strcmp(a, "frameTypeNot") == 0) {
            set_flag(&r.flags, PF_FRAME_NOT, negation(a, v));
        } else if (strcmp(a, "priority") == 0) {
            rule_number(a, v, 0xFFFF, &n);
            r.prio = uint16_t(n);
        } else if (strcmp(a, "packetDirection") == 0) {
            // 1 incoming; 0 and 2 outgoing.
            rule_number(a, v, 2, &n);
            set_flag(&r.flags, PF_DIRECTION, n == 1);
        } else if (strcmp(a, "filterAction") == 0) {
            static const int action[] = {3, 0, 1, 2, 4, 3};
            static const int forced[] = {4, 0, -1, -1, -1, 4};
            uint32_t fa;
            if (!qvc_strict_u32(v, 5, &fa)) {
                errf("invalid packet filter action");
                continue;
            }
            r.action = uint32_t(action[fa]);
            forced_prio = forced[fa];
            set_flag(&r.flags, PF_ACTION5, fa == 5);
        } else if (strcmp(a, "log_data") == 0 || strcmp(a, "logData") == 0) {
            set_flag(&r.flags, PF_LOG_DATA, qvc_flag(v));
        } else if (strcmp(a, "log_first_pdu") == 0 || strcmp(a, "logPduFirst") == 0) {
            set_flag(&r.flags, PF_LOG_PDU_FIRST, qvc_flag(v));
        } else if (strcmp(a, "log_first_pdu_time_interval") == 0 || strcmp(a, "logPduPeriod") == 0) {
            rule_number(a, v, UINT32_MAX, &r.pduperiod);
        } else if (strcmp(a, "disableLog") == 0) {
            set_flag(&r.flags, PF_LOG, !qvc_flag(v));
        } else if (strcmp(a, "scheduleId") == 0) {
            auto it = g.sched_ids.find(v);
            if (it == g.sched_ids.end())
                errf("schedule list id not previously defined");
            else
                r.sched = it->second;
        } else if (strcmp(a, "name") == 0) {
            if (strstr(v, "PCAP HDR"))
                r.flags |= PF_PCAP_HDR;
            if (strstr(v, "Allow solicited ICMP replies"))
                g.hack_icmp = true;
        } else if (strcmp(a, "context") == 0 || strcmp(a, "ruleContextId") == 0) {
            lookup_context(a, v, &r.ctx);
        } else {
            errf("unrecognised attribute");
        }
    }
    if (forced_prio >= 0)
        r.prio = uint16_t(forced_prio);
}

void parse_flags(const char** atts)
{
    qvc_pfilter& r = cur_row();
    r.flags |= PF_FLAGS | PF_FLAGS_READ;
    for (int i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        uint32_t n = 0;
        if (strcmp(a, "not") == 0) {
            set_flag(&r.flags, PF_FLAGS_NOT, negation(a, v));
        } else if (strcmp(a, "anyFlags") == 0) {
            r.flags |= PF_ANY_FLAGS;
        } else if (strcmp(a, "tcpFlags") == 0) {
            // The filter compares FIN, SYN, RST, PSH, ACK and URG; a rule naming ECE or CWR (or more)
            // would never match.
            rule_number(a, v, 0x3F, &n);
            r.tcpflags = uint16_t(n);
        } else if (strcmp(a, "icmpType") == 0) {
            rule_number(a, v, 255, &n);
            r.icmptype = uint16_t(n);
        } else if (strcmp(a, "icmpCode") == 0) {
            r.flags &= uint16_t(~PF_FLAGS);
            rule_number(a, v, 255, &n);
            r.icmpcode = uint16_t(n);
        } else if (strcmp(a, "type") != 0) {
            errf("unrecognised attribute");
        }
    }
    if (g.hack_icmp) {
        r.flags &= uint16_t(~(PF_FLAGS | PF_ANY_FLAGS));
        r.icmptype = r.icmpcode = 0;
        g.hack_icmp = false;
    }
}

// Does an explicit row already let the kept agent or manager port list through?
bool ruleFilters7gPortList(const qvc_pfilter& r, const qvc_cond& dst, const std::string& list)
{
    // A row that is off lets nothing through, so it stands for no implicit filter.
    bool counts = (r.flags & PF_TYPE1) && r.prio == 4 && (r.action == 2 || r.action == 4) &&
                  (r.proto == 6 || r.proto2 == 6) && !(r.flags & PF_PROTO_NOT);
    bool negated = dst.neg & COND_NEG_PORT;
    bool result = false;
    for (const std::string& item : qvc_split(list.c_str())) {
        char* e;
        unsigned long port = strtoul(item.c_str(), &e, 0);
        if (*e != '\0') {
            errf("error in agent port list");
        } else if (counts && !result) {
            bool match = false;
            for (uint32_t k = 0; k < dst.port.count; k++)
                if (g.ports[dst.port.first + k].lo == port)
                    match = true;
            result = match != negated;
        }
    }
    return result;
}

void parse_addr_info(bool dest, const char** atts)
{
    qvc_pfilter& r = cur_row();
    qvc_cond& c = dest ? r.dst : r.src;
    const char *ip = nullptr, *mask = nullptr, *from = nullptr, *to = nullptr, *listid = nullptr;
    for (int i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        if (strcmp(a, "ip") == 0) {
            ip = v;
        } else if (strcmp(a, "ipMask") == 0) {
            mask = v;
        } else if (strcmp(a, "ipFrom") == 0) {
            from = v;
        } else if (strcmp(a, "ipTo") == 0) {
            to = v;
        } else if (strcmp(a, "ipListId") == 0) {
            listid = v;
        } else if (strcmp(a, "ipNot") == 0) {
            c.neg = negation(a, v) ? c.neg | COND_NEG_IP : c.neg & ~COND_NEG_IP;
        } else if (strcmp(a, "mac") == 0) {
            parse_mac_list(v, &c.mac);
        } else if (strcmp(a, "macListId") == 0) {
            auto it = g.maclists.find(v);
            if (it == g.maclists.end())
                errf("mac list id not previously defined");
            else
                c.mac = it->second;
        } else if (strcmp(a, "macNot") == 0) {
            c.neg = negation(a, v) ? c.neg | COND_NEG_MAC : c.neg & ~COND_NEG_MAC;
        } else if (strcmp(a, "ports") == 0) {
            parse_port_list(v, &c.port);
        } else if (strcmp(a, "portListId") == 0) {
            auto it = g.portlists.find(v);
            if (it == g.portlists.end())
                errf("port list id not previously defined");
            else
                c.port = it->second;
        } else if (strcmp(a, "portNot") == 0) {
            c.neg = negation(a, v) ? c.neg | COND_NEG_PORT : c.neg & ~COND_NEG_PORT;
        } else if (strcmp(a, "ipType") != 0 && strcmp(a, "macType") != 0 && strcmp(a, "portType") != 0) {
            errf("unrecognised attribute");
        }
    }
    if (dest) {
        if (!g.agent_handled && g.have_agent_port && (r.flags & PF_DIRECTION))
            g.agent_handled = ruleFilters7gPortList(r, c, g.agent_port);
        if (!g.manager_handled && g.have_manager_port && !(r.flags & PF_DIRECTION))
            g.manager_handled = ruleFilters7gPortList(r, c, g.manager_port);
    }
    parseEmbeddedIpList(&c.ip, from, to, ip, mask, listid);
}

}  // namespace

// Element start inside PacketEngine.
void packet_start(const char* name, const char** atts)
{
    g.hack_icmp = false;
    if (strcmp(name, "MacList") == 0)
        parse_list_element("M", atts);
    else if (qvc_ieq(name, "IpList"))
        parse_list_element("I", atts);
    else if (strcmp(name, "PortList") == 0)
        parse_list_element("P", atts);
    else if (strcmp(name, "Schedule") == 0)
        parse_schedule_element(atts);
    else if (strcmp(name, "LoggingPolicy") == 0)
        logpolicy_start(atts);
    else if (strcmp(name, "PacketFilter") == 0)
        parse_packet_filter(atts);
    else
        errf("unrecognised element");
}

// Element start inside PacketFilter. Unknown children are ignored, with a warning: a misspelled
// condition would otherwise widen the rule without a word.
void parsePacketRule(const char* name, const char** atts)
{
    bool flags = strcmp(name, "Flags") == 0;
    bool source = strcmp(name, "SourceInfo") == 0;
    bool dest = strcmp(name, "DestInfo") == 0;
    if (!flags && !source && !dest)
        warnf("unknown element '%s' in PacketFilter ignored", name);
    else if (g.cur_pf < 0)
        return;
    else if (flags)
        parse_flags(atts);
    else
        parse_addr_info(dest, atts);
}

void packetfilter_end()
{
    if (g.cur_pf >= 0) {
        qvc_pfilter& r = cur_row();
        if ((r.flags & PF_LOG_PDU_FIRST) && r.pduperiod == 0)
            r.flags = uint16_t((r.flags & ~PF_LOG_PDU_FIRST) | PF_LOG_DATA);
        // A row without a Flags element names no TCP flags and no ICMP type: any flags. (Its zero
        // type and code would otherwise take echo replies alone.)
        if (!(r.flags & PF_FLAGS_READ))
            r.flags |= PF_ANY_FLAGS;
        // The netfilter-queue hooks see IPv4 and IPv6 only; frames of other types (ARP) are judged
        // on the wire hooks alone.
        bool ip = r.frametype == 0x0800 || r.frametype == 0x86DD || r.frametype == 0x1000;
        if ((r.flags & PF_TYPE1) && r.frametype && (!ip || (r.flags & PF_FRAME_NOT)))
            warnf("packet filter %u (frame type %s0x%04x) is not enforced on frames other than IPv4 and IPv6 by "
                  "the netfilter-queue hooks, which never see them",
                  unsigned(r.id), (r.flags & PF_FRAME_NOT) ? "not " : "", unsigned(r.frametype));
        // Outgoing packets reach the netfilter-queue hooks before they have a link header: a MAC list
        // there holds no address of theirs (a negated one holds every packet).
        if ((r.flags & PF_TYPE1) && !(r.flags & PF_DIRECTION) && (r.src.mac.count || r.dst.mac.count))
            warnf("packet filter %u names MAC addresses of outgoing packets, which the netfilter-queue hooks "
                  "never see: there a MAC list holds no packet (a negated one every packet)",
                  unsigned(r.id));
    }
    g.cur_pf = -1;
    g.state = ST_PACKET;
}

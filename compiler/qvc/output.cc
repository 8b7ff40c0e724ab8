// Lowering of the in-memory model into the compiled records, written through the file writer.
#include "compiler/qvc/output.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "compiler/cfg/cfgfile.h"
#include "compiler/qvc/qvc.h"

namespace {

int file_write(void* ctx, const void* data, size_t len)
{
    return fwrite(data, 1, len, static_cast<FILE*>(ctx)) == len ? 0 : QVX_CFG_EIO;
}

void lower_cond(qvx_endpoint_spec* out, const qvc_cond& c)
{
    out->addrs.first = c.ip.addr.first;
    out->addrs.count = c.ip.addr.count;
    out->ranges.first = c.ip.range.first;
    out->ranges.count = c.ip.range.count;
    out->ports.first = c.port.first;
    out->ports.count = c.port.count;
    out->macs.first = c.mac.first;
    out->macs.count = c.mac.count;
    out->negate = c.neg;
}

void lower_pfilter(qvx_packet_rule* out, const qvc_pfilter& r)
{
    out->type = r.type;
    out->id = r.id;
    out->protocol = r.proto;
    out->protocol2 = r.proto2;
    out->ifmask = r.ifmask;
    out->frame_type = r.frametype;
    out->schedule = r.sched;
    out->context = r.ctx;
    out->action = r.action;
    out->priority = r.prio;
    lower_cond(&out->src, r.src);
    lower_cond(&out->dst, r.dst);
    out->icmp_type = r.icmptype;
    out->icmp_code = r.icmpcode;
    out->tcp_flags = r.tcpflags;
    out->flags = r.flags;
    out->log_period = r.pduperiod;
}

void lower_policy(qvx_log_policy* out, const qvc_logpolicy& p)
{
    out->id = p.id;
    out->priority = p.prio;
    out->memory_units = p.memunits;
    out->pdu_count = p.pdu;
    out->flags = p.flags;
    for (int i = 0; i < LOG_ENTRIES; i++) {
        out->fields[i].code = p.e[i].code;
        memcpy(out->fields[i].value.bytes, p.e[i].value, 16);
    }
    out->n_fields = p.n;
}

void lower_filter(qvx_filter_rec* out, const qvc_filter& f)
{
    out->ctype = f.ctype;
    out->seq = f.seq;
    out->init_state = f.init;
    out->id = f.id;
    out->context = f.ctx;
    out->ifmask = f.ifmask;
    out->pg_count = f.pg;
    out->flags = f.flags;
    memcpy(out->schedule, f.sched, sizeof out->schedule);
    qvx_time_point* pts[2] = {&out->start, &out->end};
    const int16_t* src[2] = {f.start, f.end};
    for (int k = 0; k < 2; k++) {
        pts[k]->hour = src[k][0];
        pts[k]->minute = src[k][1];
        pts[k]->year = src[k][2];
        pts[k]->mday = src[k][3];
        pts[k]->month = src[k][4];
        pts[k]->wday = src[k][5];
        pts[k]->negate = uint16_t(src[k][6]);
    }
    out->log_interval = f.pduint;
    out->string_base = f.stroff;
}

void lower_ctrule(qvx_ctype_rule* out, const qvc_ctrule& r)
{
    out->port_lo = r.lo;
    out->port_hi = r.hi;
    out->ifmask = r.ifmask;
    out->ip = r.ip;
    out->flags = r.flags;
    out->icmp_type = r.icmptype;
    out->ssl_id = r.sslid;
    out->ctype = r.ctype;
    out->fwd_init = r.fwd;
    out->bwd_init = r.bwd;
}

void lower_context(qvx_context_rec* out, const qvc_context& c)
{
    out->id = c.id;
    out->cache_secs = c.cache;
    out->table_name = c.tbl;
    out->code = c.first_insn;
    out->depends = c.dep;
    out->var_name = c.var;
    out->flags = c.flags;
}

template <typename T>
void set_vec(qvx_table_vec* v, const std::vector<T>& rows)
{
    v->ptr.set(rows.empty() ? nullptr : rows.data());
    v->count = uint32_t(rows.size());
}

template <typename Out, typename In, typename F>
std::vector<Out> lower_all(const std::vector<In>& in, F f)
{
    std::vector<Out> out(in.size());
    if (out.empty())
        return out;
    memset(static_cast<void*>(out.data()), 0, out.size() * sizeof(Out));
    for (size_t i = 0; i < in.size(); i++)
        f(&out[i], in[i]);
    return out;
}

}  // namespace

bool qvc_write_output(FILE* fp)
{
    qvx_config_header hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.nsettings = QVX_NSETTINGS;
    for (unsigned s = 0; s < QVX_NSETTINGS; s++)
        hdr.settings[s] = g.settings[s];

    // Port tables, native words to records.
    qvx_header_set_port_tables(&hdr, uint32_t(g.nptab));
    for (int k = 0; k < 32; k++)
        hdr.port_table_map[k] = g.devmap[k];
    std::vector<qvx_port_table> ptab[2];
    for (int kind = 0; kind < 2; kind++) {
        ptab[kind].resize(size_t(g.nptab));
        for (int rec = 0; rec < g.nptab; rec++) {
            const uint32_t* w = g.ptab[kind].data() + size_t(rec) * PORT_TABLE_WORDS;
            qv::be32* out = ptab[kind][size_t(rec)].protocols;
            for (int i = 0; i < PORT_TABLE_WORDS; i++)
                out[i] = w[i];
        }
    }
    hdr.port_tables_in.set(ptab[0].data());
    hdr.port_tables_out.set(ptab[1].data());

    auto policies = lower_all<qvx_log_policy>(g.logpolicies, lower_policy);
    hdr.log_policies.set(policies.empty() ? nullptr : policies.data());
    hdr.n_log_policies = uint32_t(policies.size());

    // Filter records: record 0 stays the placeholder; the open, dropped one is not written.
    size_t nfilters = g.cur_filter >= 0 ? size_t(g.cur_filter) : g.filters.size();
    std::vector<qvc_filter> filters(g.filters.begin(), g.filters.begin() + long(nfilters));
    std::stable_sort(filters.begin() + 1, filters.end(), [](const qvc_filter& a, const qvc_filter& b) {
        return a.ctype != b.ctype ? a.ctype < b.ctype : a.seq < b.seq;
    });
    auto filter_recs = lower_all<qvx_filter_rec>(filters, lower_filter);
    memset(&filter_recs[0], 0, sizeof filter_recs[0]);
    uint32_t n_ids = uint32_t(std::max(g.next_ctype, 2));
    std::vector<qv::be32> first_filter(n_ids), filter_count(n_ids), id_extra(n_ids);
    std::vector<uint32_t> first(n_ids, 0), count(n_ids, 0);
    for (size_t i = filters.size(); i-- > 1;) {
        uint16_t t = filters[i].ctype;
        if (t < n_ids) {
            first[t] = uint32_t(i);
            count[t]++;
        }
    }
    for (uint32_t t = 0; t < n_ids; t++) {
        first_filter[t] = first[t];
        filter_count[t] = count[t];
        id_extra[t] = t < g.pre_id_extra.size() ? g.pre_id_extra[t] : 0u;
    }

    auto ctrules = lower_all<qvx_ctype_rule>(g.ctrules, lower_ctrule);
    auto contexts = lower_all<qvx_context_rec>(g.contexts, lower_context);
    memset(&contexts[0], 0, sizeof contexts[0]);
    std::vector<qv::be32> globals(size_t(g.nglobals));
    for (auto& w : globals)
        w = 0u;
    std::vector<qv::be32> dynports(g.dynport_words.size());
    for (size_t i = 0; i < dynports.size(); i++)
        dynports[i] = g.dynport_words[i];
    std::vector<qv::be32> event_index(g.events.size());
    for (auto& w : event_index)
        w = 0u;
    qvx_pattern_rule end_row;
    memset(&end_row, 0, sizeof end_row);
    end_row.pat_offset = uint32_t(g.events.size() + 1);
    std::vector<qvx_insn> insns(1);
    memset(static_cast<void*>(insns.data()), 0, sizeof insns[0]);
    insns[0].op = uint16_t(QVX_OP_BREAK);
    if (!g.pre_insns.empty()) {
        insns.resize(g.pre_insns.size() / sizeof(qvx_insn));
        memcpy(static_cast<void*>(insns.data()), g.pre_insns.data(), insns.size() * sizeof(qvx_insn));
    }
    qvx_u32_pair pair;
    pair.first = 1u;
    pair.second = 0u;
    qvx_uri_options uri;
    memset(&uri, 0, sizeof uri);

    qvx_filter_set fs;
    memset(&fs, 0, sizeof fs);
    fs.n_ids = n_ids;
    fs.first_filter.set(first_filter.data());
    fs.filter_count.set(filter_count.data());
    fs.id_extra.set(id_extra.data());
    fs.n_globals = uint32_t(globals.size());
    fs.globals.set(globals.empty() ? nullptr : globals.data());
    fs.n_ctype_rules = uint32_t(ctrules.size());
    fs.ctype_rules.set(ctrules.empty() ? nullptr : ctrules.data());
    for (unsigned t = 0; t < QVX_NCTYPE_SLOTS; t++)
        fs.ctype_first_rule[t] = g.ct_type_first[t];
    fs.n_dynports = uint32_t(dynports.size());
    fs.dynports.set(dynports.empty() ? nullptr : dynports.data());
    fs.n_filters = uint32_t(filter_recs.size());
    fs.filters.set(filter_recs.data());
    fs.strings.set(g.strings.data());
    fs.strings_len = uint32_t(g.strings.size());
    for (unsigned b = 1; b < QVX_NLOG_BANDS; b++)
        fs.log_bands[b] = 0xE0000000u;
    fs.n_pairs = int16_t(1);
    fs.pairs.set(&pair);
    fs.uri_options_len = uint32_t(sizeof uri);
    fs.uri_options.set(&uri);
    fs.event_index.set(event_index.empty() ? nullptr : event_index.data());
    fs.n_events = uint32_t(event_index.size());
    fs.event_rules.set(&end_row);
    fs.n_event_rules = 1u;
    fs.insns.set(insns.data());
    fs.n_insns = uint32_t(insns.size());
    fs.n_contexts = uint32_t(contexts.size());
    fs.contexts.set(contexts.data());
    bool debug = g.settings[44] != 0 || g.settings[62] != 0;
    fs.flags = debug ? uint64_t(1) << 61 : uint64_t(0);

    // Packet-engine table record.
    auto ifconfs = lower_all<qvx_interface_config>(g.ifrows, [](qvx_interface_config* out, const qvc_ifconf& r) {
        qv::be32* w = &out->kind;
        for (int i = 0; i < 19; i++)
            w[i] = r.w[i];
    });
    auto prules = lower_all<qvx_packet_rule>(g.pfilters, lower_pfilter);
    auto scheds = lower_all<qvx_schedule_bitmap>(
        g.scheds, [](qvx_schedule_bitmap* out, const qvc_sched& s) { memcpy(out->hours, s.bits, 21); });
    auto macs = lower_all<qvx_mac_entry>(g.macs, [](qvx_mac_entry* out, const qvc_mac_entry& m) {
        out->len = m.n;
        memcpy(out->addr, m.b, sizeof out->addr);
    });
    auto ports = lower_all<qvx_port_range>(g.ports, [](qvx_port_range* out, const qvc_port_range& p) {
        out->lo = p.lo;
        out->hi = p.hi;
    });
    auto ranges = lower_all<qvx_ip_range_entry>(g.ranges, [](qvx_ip_range_entry* out, const qvc_addr_entry& e) {
        memcpy(out->lo, e.a, 16);
        memcpy(out->hi, e.b, 16);
        out->family = e.family == 6 ? QVX_IP_FAMILY_V6 : QVX_IP_FAMILY_V4;
    });
    auto addrs = lower_all<qvx_ip_mask_entry>(g.addrs, [](qvx_ip_mask_entry* out, const qvc_addr_entry& e) {
        memcpy(out->addr, e.a, 16);
        memcpy(out->mask, e.b, 16);
        out->family = e.family == 6 ? QVX_IP_FAMILY_V6 : QVX_IP_FAMILY_V4;
    });
    qvx_table_rec table;
    memset(&table, 0, sizeof table);
    set_vec(&table.vec[QVX_TV_INTERFACES], ifconfs);
    set_vec(&table.vec[QVX_TV_PACKET_RULES], prules);
    set_vec(&table.vec[QVX_TV_SCHEDULES], scheds);
    set_vec(&table.vec[QVX_TV_MACS], macs);
    set_vec(&table.vec[QVX_TV_PORTS], ports);
    set_vec(&table.vec[QVX_TV_IP_RANGES], ranges);
    set_vec(&table.vec[QVX_TV_IP_MASKS], addrs);

    qvc_code_fill(&fs);
    if (g.nerrors > 0) // the automata found what the parse could not
        return false;
    hdr.table.set(&table);
    hdr.filter_set.set(&fs);
    qvx_sink sink{file_write, fp};
    return qvx_write_filters(&hdr, &sink) == 0;
}

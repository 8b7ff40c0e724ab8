// A small, consistent, hand-built compiled configuration with every block non-empty, for the file
// tests, the decoder comparison and the fuzz corpus.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler/cfg/cfgfile.h"

struct sample_config {
    qvx_config_header hdr{};
    qvx_filter_set fs{};
    qvx_table_rec tr{};
    std::vector<qvx_port_table> ports_in, ports_out;
    std::vector<qvx_log_policy> policies;
    std::vector<qv::be32> first_filter, filter_count, id_extra, globals, dynports, event_index;
    std::vector<qvx_ctype_rule> ctype_rules;
    std::vector<qvx_interface_config> ifaces;
    std::vector<qvx_packet_rule> packet_rules;
    std::vector<qvx_schedule_bitmap> schedules;
    std::vector<qvx_mac_entry> macs;
    std::vector<qvx_port_range> port_ranges;
    std::vector<qvx_ip_range_entry> ip_ranges;
    std::vector<qvx_ip_mask_entry> ip_masks;
    std::vector<qvx_context_rec> contexts;
    std::vector<uint8_t> strings;
    std::vector<qvx_u32_pair> pairs;
    qvx_uri_options uri{};
    std::vector<qvx_pattern_rule> event_rules;
    std::vector<qvx_insn> insns;
    std::vector<qvx_type_rec> types;
    std::vector<qvx_byteset> bytesets;
    std::vector<qvx_bpreg> regexes;
    std::vector<qvx_hp_table> searches;
    std::vector<qvx_filter_rec> filters;
    // Tag 0: the automaton of the single pattern "ab" (states root, "a", "ab").
    std::vector<qv::be32> rows, sparse_start, sparse, fail, first_rule, counter_rule;
    std::vector<qvx_pattern_rule> tag_rules;
    std::vector<qvx_rule_counter> counters;

    uint32_t str_ab = 0, str_name = 0, str_abc = 0;

    static qvx_insn insn(uint16_t op, uint16_t mode, uint32_t a, uint32_t b = 0)
    {
        qvx_insn i{};
        i.op = op;
        i.mode = mode;
        i.operand = a;
        i.operand2 = b;
        return i;
    }
    static qvx_type_rec type(uint32_t kind, uint32_t value)
    {
        qvx_type_rec t{};
        t.kind = kind;
        t.value = value;
        return t;
    }
    uint32_t add_string(const void* p, size_t n)
    {
        uint32_t at = uint32_t(strings.size());
        const uint8_t* b = static_cast<const uint8_t*>(p);
        strings.insert(strings.end(), b, b + n);
        return at;
    }

    sample_config(const sample_config&) = delete;
    sample_config& operator=(const sample_config&) = delete;
    sample_config()
    {
        for (uint32_t s = 0; s < QVX_NSETTINGS; ++s)
            hdr.settings[s] = s * 3 + 1;
        qvx_header_set_port_tables(&hdr, 2);
        ports_in.resize(2);
        ports_out.resize(2);
        qvx_bit_set(ports_in[0].tcp, 22);
        qvx_bit_set(ports_in[1].protocols, 50);
        qvx_bit_set(ports_out[1].udp, 53);

        policies.resize(2);
        for (size_t i = 0; i < policies.size(); ++i) {
            qvx_log_policy& p = policies[i];
            p.id = uint16_t(100 + i);
            p.priority = uint16_t(9 - i);
            p.memory_units = 0xFFFFFFFF;
            p.flags = QVX_LP_PDU | QVX_LP_SYSLOG;
            p.fields[0].code = QVX_LF_PROTOCOL;
            p.fields[0].value.proto.frame_type = 2048;
            p.fields[0].value.proto.protocol = 6;
            p.fields[0].value.proto.flags = QVX_LFP_PROTOCOL | QVX_LFP_FRAME_TYPE;
            p.fields[1].code = QVX_LF_STATUS;
            p.fields[1].value.range.lo = 100;
            p.fields[1].value.range.hi = 139;
            p.fields[2].code = QVX_LF_DESTIP;
            p.fields[2].value.ip.addr_first = 0;
            p.fields[2].value.ip.range_first = 0;
            p.fields[2].value.ip.addr_count = 1;
            p.fields[2].value.ip.range_count = 1;
            p.fields[3].code = QVX_LF_DESTPORT;
            p.fields[3].value.list.list.first = 0;
            p.fields[3].value.list.list.count = 1;
            p.fields[4].code = QVX_LF_TIMESTAMP;
            p.fields[4].value.wide.lo = 0;
            p.fields[4].value.wide.hi = ~uint64_t(0);
            p.n_fields = 5;
        }
        hdr.log_policies.set(policies.data());
        hdr.n_log_policies = uint32_t(policies.size());
        hdr.port_tables_in.set(ports_in.data());
        hdr.port_tables_out.set(ports_out.data());

        // Strings: "xab" (pattern text), "name\0", counted "abc".
        add_string("xab", 3);
        str_ab = 1;
        str_name = add_string("name", 5);
        str_abc = add_string("\x03" "abc", 4);

        // Connection type 1 with two filters.
        first_filter = {be(0), be(1)};
        filter_count = {be(0), be(2)};
        id_extra = {be(7), be(8)};
        globals = {be(11), be(12), be(13)}; // written as zero
        filters.resize(3);
        for (uint16_t s = 0; s < 2; ++s) {
            qvx_filter_rec& f = filters[1 + s];
            f.ctype = 1;
            f.seq = s;
            f.init_state = 1;
            f.id = 1000 + s;
            f.ifmask = 0xFFFFFFFF;
            f.flags = QVX_FILTER_LOG_DROP | QVX_FILTER_PASSIVE;
            f.start.hour = 8;
            f.start.negate = QVX_NEG_TIME | QVX_NEG_DATE;
            f.start.year = -1;
            f.end.hour = 17;
            f.end.minute = 30;
            f.string_base = str_name;
        }
        filters[2].context = 1;

        ctype_rules.resize(2);
        ctype_rules[0].port_lo = 80;
        ctype_rules[0].port_hi = 80;
        ctype_rules[0].ifmask = 0xFFFFFFFF;
        ctype_rules[0].flags = QVX_CT_INBOUND | QVX_CT_TCP;
        ctype_rules[0].ctype = 1;
        ctype_rules[0].fwd_init = 1;
        ctype_rules[1].port_lo = 443;
        ctype_rules[1].port_hi = 443;
        ctype_rules[1].flags = QVX_CT_SSL | QVX_CT_INBOUND | QVX_CT_TCP;
        ctype_rules[1].ssl_id = 7;
        ctype_rules[1].ctype = 1;
        dynports = {be(5), be(65537)};

        contexts.resize(2);
        contexts[1].id = 42;
        contexts[1].cache_secs = 60;
        contexts[1].table_name = str_name;
        contexts[1].code = 1;
        contexts[1].flags = QVX_CTX_ON_UPDATE;

        ifaces.resize(2);
        for (auto& r : ifaces) {
            r.kind = QVX_IFCONFIG_KIND;
            r.ackstorm_drop = 1;
            r.ackstorm_threshold = 300;
        }
        ifaces[1].tcp_stateful = 1;
        packet_rules.resize(1);
        packet_rules[0].type = 1;
        packet_rules[0].id = 77;
        packet_rules[0].protocol = 6;
        packet_rules[0].ifmask = 0xFFFFFFFF;
        packet_rules[0].frame_type = 2048;
        packet_rules[0].schedule = 1;
        packet_rules[0].context = 1;
        packet_rules[0].action = 1;
        packet_rules[0].priority = 4;
        packet_rules[0].src.addrs = {be(0), be(1)};
        packet_rules[0].src.ranges = {be(0), be(1)};
        packet_rules[0].dst.ports = {be(0), be(1)};
        packet_rules[0].dst.macs = {be(0), be(1)};
        packet_rules[0].dst.negate = QVX_EP_NOT_PORT;
        packet_rules[0].flags = QVX_PR_LOG | QVX_PR_TYPE1;
        schedules.resize(2);
        schedules[1].hours[0] = 0xFF;
        macs.resize(1);
        macs[0].len = 6;
        std::memcpy(macs[0].addr, "\x00\x11\x22\x33\x44\x55", 6);
        port_ranges.resize(1);
        port_ranges[0].lo = 5000;
        port_ranges[0].hi = 5010;
        ip_ranges.resize(1);
        std::memcpy(ip_ranges[0].lo, "\x0a\x00\x00\x01", 4);
        std::memcpy(ip_ranges[0].hi, "\x0a\x00\x00\xff", 4);
        ip_ranges[0].family = QVX_IP_FAMILY_V4;
        ip_masks.resize(1);
        std::memcpy(ip_masks[0].addr, "\xc6\x12\x00\x00", 4);
        std::memcpy(ip_masks[0].mask, "\xff\xfe\x00\x00", 4);
        ip_masks[0].family = QVX_IP_FAMILY_V4;
        set_vec(QVX_TV_INTERFACES, ifaces);
        set_vec(QVX_TV_PACKET_RULES, packet_rules);
        set_vec(QVX_TV_SCHEDULES, schedules);
        set_vec(QVX_TV_MACS, macs);
        set_vec(QVX_TV_PORTS, port_ranges);
        set_vec(QVX_TV_IP_RANGES, ip_ranges);
        set_vec(QVX_TV_IP_MASKS, ip_masks);

        pairs.resize(1);
        pairs[0].first = 3;
        pairs[0].second = 4;
        uri.raw_disallowed[0] = 0x01;
        uri.max_pathdepth = 12;
        uri.flags = QVX_URI_RAW_GIVEN;

        // Code: instruction 0 reserved; 1 EQ r1,5; 2 JUMP 4; 3 NOP; 4 BREAK; 5 LEX type 1; 6 SIGNAL 1.
        insns = {insn(QVX_OP_BREAK, 0, 0),
                 insn(QVX_OP_EQ, 1 << QVX_MODE_DST_SHIFT, 5),
                 insn(QVX_OP_JUMP, 0, 4),
                 insn(QVX_OP_NOP, 0, 0),
                 insn(QVX_OP_BREAK, 0, 0),
                 insn(QVX_OP_LEX, 0, 1),
                 insn(QVX_OP_SIGNAL, 0, 1)};
        types = {type(QVX_TK_RET, str_name), type(QVX_TK_BYTE, 1), type(QVX_TK_STRING, 0),
                 type(QVX_TK_REGEX, 0), type(QVX_TK_MUNCH, 0), type(QVX_TK_EXEC, 1), type(QVX_TK_RET, 0)};
        bytesets.resize(1);
        bytesets[0].member['\r'] = 1;
        regexes.resize(1);
        regexes[0].start = 1;
        regexes[0].final = 2;
        regexes[0].mask['a'] = 1;
        regexes[0].mask['b'] = 2;
        searches.resize(1);
        for (auto& s : searches[0].shift)
            s = 3;
        searches[0].shift['a'] = 2;
        searches[0].shift['b'] = 1;
        searches[0].len = 3;
        searches[0].str_offset = int32_t(str_abc);

        // Two events; the second has no rule; the end row carries 3.
        event_rules.resize(2);
        event_rules[0].filter_seq = 1;
        event_rules[0].ctype = 1;
        event_rules[0].pat_offset = 0;
        event_rules[0].code = 3;
        event_rules[0].state = 255;
        event_rules[1].pat_offset = 3;
        event_index = {be(0), be(0)};

        build_tag0();
        fill_filter_set();
    }

    static qv::be32 be(uint32_t v)
    {
        qv::be32 x;
        x = v;
        return x;
    }

    template <typename T>
    void set_vec(unsigned v, std::vector<T>& rows_)
    {
        tr.vec[v].ptr.set(rows_.data());
        tr.vec[v].count = uint32_t(rows_.size());
    }

    void build_tag0()
    {
        // State 0 root (dense), 1 "a" (dense), 2 "ab" (sparse, accepting, no children).
        rows.assign(2 * 256, be(0));
        rows['a'] = rows['A'] = be(1 << 2);
        rows[256 + 'a'] = rows[256 + 'A'] = be(1 << 2);
        rows[256 + 'b'] = rows[256 + 'B'] = be((2 << 2) | QVX_SW_SPARSE | QVX_SW_ACCEPT);
        sparse_start = {be(0), be(0), be(0)};
        sparse = {be(QVX_SPARSE_END)};
        fail = {be(0), be(0), be(0)};
        first_rule = {be(0), be(0), be(1)};
        tag_rules.resize(2);
        tag_rules[1].filter_seq = 0;
        tag_rules[1].ctype = 1;
        tag_rules[1].pat_len = 2;
        tag_rules[1].pat_offset = str_ab;
        tag_rules[1].code = 1;
        tag_rules[1].state = 255;
        tag_rules[1].flags = QVX_RULE_LAST | QVX_RULE_CASE;
        counters.resize(2);
        std::memset(counters.data(), 0x5A, counters.size() * sizeof counters[0]); // written as zero
        counter_rule = {be(0)};
        qvx_tag_patterns& t = fs.tags[0];
        t.rows.set(rows.data());
        t.sparse_start.set(sparse_start.data());
        t.sparse.set(sparse.data());
        t.n_sparse = 1;
        t.fail.set(fail.data());
        t.n_states = 3;
        t.first_rule.set(first_rule.data());
        t.rules.set(tag_rules.data());
        t.counters.set(counters.data());
        t.counter_rule.set(counter_rule.data());
        t.max_counter = 0;
        t.n_accept_rules = 1;
        t.n_more_rules = 0;
        t.total_states = 3;
        t.first_sparse = 2;
        t.first_matching = 2;
        t.n_rows = 2;
    }

    void fill_filter_set()
    {
        fs.ntags = 1;
        fs.n_ids = 2;
        fs.first_filter.set(first_filter.data());
        fs.filter_count.set(filter_count.data());
        fs.id_extra.set(id_extra.data());
        fs.n_globals = uint32_t(globals.size());
        fs.globals.set(globals.data());
        fs.n_ctype_rules = uint32_t(ctype_rules.size());
        fs.ctype_rules.set(ctype_rules.data());
        fs.ctype_first_rule[1] = 0;
        fs.n_dynports = uint32_t(dynports.size());
        fs.dynports.set(dynports.data());
        fs.n_filters = uint32_t(filters.size());
        fs.filters.set(filters.data());
        fs.strings.set(strings.data());
        fs.strings_len = uint32_t(strings.size());
        fs.log_bands[5] = 0x80000000;
        fs.n_pairs = int16_t(pairs.size());
        fs.pairs.set(pairs.data());
        fs.uri_options_len = sizeof uri;
        fs.uri_options.set(&uri);
        fs.event_index.set(event_index.data());
        fs.n_events = uint32_t(event_index.size());
        fs.event_rules.set(event_rules.data());
        fs.n_event_rules = uint32_t(event_rules.size());
        fs.types.set(types.data());
        fs.n_types = uint32_t(types.size());
        fs.insns.set(insns.data());
        fs.n_insns = uint32_t(insns.size());
        fs.bytesets.set(bytesets.data());
        fs.n_bytesets = uint32_t(bytesets.size());
        fs.regexes.set(regexes.data());
        fs.n_regexes = uint32_t(regexes.size());
        fs.searches.set(searches.data());
        fs.n_searches = uint32_t(searches.size());
        fs.n_contexts = uint32_t(contexts.size());
        fs.contexts.set(contexts.data());
        fs.flags = uint64_t(1) << 61;
        hdr.filter_set.set(&fs);
        hdr.table.set(&tr);
    }

    // The compiled file.
    std::vector<uint8_t> write()
    {
        std::vector<uint8_t> out;
        qvx_sink sink{[](void* ctx, const void* p, size_t n) {
                          auto* v = static_cast<std::vector<uint8_t>*>(ctx);
                          v->insert(v->end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
                          return 0;
                      },
                      &out};
        if (qvx_write_filters(&hdr, &sink) != 0)
            std::abort();
        return out;
    }
};

// An 8-byte aligned copy of an image for the readers.
struct image_buf {
    std::vector<uint64_t> words;
    size_t len;
    explicit image_buf(const std::vector<uint8_t>& bytes, size_t n = SIZE_MAX)
        : words((bytes.size() + 7) / 8 + 1), len(n < bytes.size() ? n : bytes.size())
    {
        std::memcpy(words.data(), bytes.data(), len);
    }
    uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
};

inline void use_malloc_for_cfg() { qvx_cfg_set_allocator({std::malloc, std::free}); }

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "compiler/tests/sample_config.h"

namespace {

// A read image of the sample configuration, with typed access to its records.
struct read_image {
    image_buf img;
    qvx_config_header* h;
    qvx_filter_set* fs;
    qvx_table_rec* tr;
    explicit read_image(const std::vector<uint8_t>& file) : img(file)
    {
        if (qvx_read_filters(img.len, img.data()) != 0)
            std::abort();
        h = reinterpret_cast<qvx_config_header*>(img.data());
        fs = h->filter_set.get<qvx_filter_set>();
        tr = h->table.get<qvx_table_rec>();
    }
    template <typename T>
    T* at(const qvx_ptr& p) { return p.get<T>(); }
    qvx_insn* insns() { return at<qvx_insn>(fs->insns); }
    qvx_type_rec* types() { return at<qvx_type_rec>(fs->types); }
    qvx_tag_patterns& tag() { return fs->tags[0]; }
    qv::be32* u32(const qvx_ptr& p) { return at<qv::be32>(p); }
};

} // namespace

TEST(ImageCheck, RefusesEveryInconsistentReference)
{
    use_malloc_for_cfg();
    std::vector<uint8_t> file;
    {
        sample_config c;
        file = c.write();
    }
    {
        read_image good(file);
        qvx_cfg_fault f{};
        ASSERT_EQ(qvx_validate_filters(good.img.data(), good.img.len, &f), 0) << f.what;
    }
    using R = read_image;
    const std::vector<std::tuple<const char*, std::function<void(R&)>>> cases = {
        {"header revision", [](R& r) { r.h->revision = 5051; }},
        {"port table map", [](R& r) { r.h->port_table_map[31] = 2; }},
        {"port table map", [](R& r) { r.h->port_table_map[0] = -1; }},
        {"filter set magic", [](R& r) { r.fs->magic = 0; }},
        {"URI options length", [](R& r) { r.fs->uri_options_len = 101; }},
        {"log policy field count", [](R& r) { r.at<qvx_log_policy>(r.h->log_policies)[1].n_fields = 19; }},
        {"log policy field", [](R& r) { r.at<qvx_log_policy>(r.h->log_policies)[0].fields[2].value.ip.range_count = 2; }},
        {"log policy field", [](R& r) { r.at<qvx_log_policy>(r.h->log_policies)[0].fields[2].value.ip.addr_first = 1; }},
        {"log policy field", [](R& r) { r.at<qvx_log_policy>(r.h->log_policies)[0].fields[3].value.list.list.count = 2; }},
        {"log policy field", [](R& r) { r.at<qvx_log_policy>(r.h->log_policies)[0].fields[1].code = 19; }},
        {"packet rule schedule", [](R& r) { r.at<qvx_packet_rule>(r.tr->vec[1].ptr)->schedule = 2; }},
        {"packet rule context", [](R& r) { r.at<qvx_packet_rule>(r.tr->vec[1].ptr)->context = 2; }},
        {"packet rule list", [](R& r) { r.at<qvx_packet_rule>(r.tr->vec[1].ptr)->dst.macs.first = 1; }},
        {"packet rule list", [](R& r) { r.at<qvx_packet_rule>(r.tr->vec[1].ptr)->src.ranges.count = 0xFFFFFFFF; }},
        {"MAC entry length", [](R& r) { r.at<qvx_mac_entry>(r.tr->vec[3].ptr)->len = 9; }},
        // An address entry names its family; an IPv4 entry holds nothing past its first 4 bytes.
        {"header revision", [](R& r) { r.h->revision = 5050; }},
        {"address entry family", [](R& r) { r.at<qvx_ip_mask_entry>(r.tr->vec[6].ptr)->family = 0; }},
        {"address entry family", [](R& r) { r.at<qvx_ip_mask_entry>(r.tr->vec[6].ptr)->family = 5; }},
        {"address entry family", [](R& r) { r.at<qvx_ip_mask_entry>(r.tr->vec[6].ptr)->addr[15] = 1; }},
        {"address entry family", [](R& r) { r.at<qvx_ip_mask_entry>(r.tr->vec[6].ptr)->mask[4] = 0xFF; }},
        {"address entry family", [](R& r) { r.at<qvx_ip_mask_entry>(r.tr->vec[6].ptr)->zero36 = 1; }},
        {"address range family", [](R& r) { r.at<qvx_ip_range_entry>(r.tr->vec[5].ptr)->family = 0; }},
        {"address range family", [](R& r) { r.at<qvx_ip_range_entry>(r.tr->vec[5].ptr)->hi[7] = 1; }},
        {"per-id filter range", [](R& r) { r.u32(r.fs->filter_count)[1] = 3; }},
        {"per-id filter range", [](R& r) { r.u32(r.fs->first_filter)[1] = 0; }},
        {"per-id filter range", [](R& r) { r.at<qvx_filter_rec>(r.fs->filters)[2].seq = 0; }},
        {"filter record id", [](R& r) { r.u32(r.fs->filter_count)[1] = 1; }},
        {"filter record context", [](R& r) { r.at<qvx_filter_rec>(r.fs->filters)[1].context = 2; }},
        {"filter record string base", [](R& r) { r.at<qvx_filter_rec>(r.fs->filters)[1].string_base = 999; }},
        {"connection-type count", [](R& r) { r.fs->n_ids = 257; }},
        {"connection-type rule type", [](R& r) { r.at<qvx_ctype_rule>(r.fs->ctype_rules)[0].ctype = 2; }},
        {"connection-type rule init code", [](R& r) { r.at<qvx_ctype_rule>(r.fs->ctype_rules)[1].bwd_init = 7; }},
        {"connection-type first rule", [](R& r) { r.fs->ctype_first_rule[200] = 2; }},
        {"context code", [](R& r) { r.at<qvx_context_rec>(r.fs->contexts)[1].code = 7; }},
        {"context dependency", [](R& r) { r.at<qvx_context_rec>(r.fs->contexts)[1].depends = 1; }},
        {"context name", [](R& r) { r.at<qvx_context_rec>(r.fs->contexts)[1].var_name = 10; }},
        {"event index", [](R& r) { r.u32(r.fs->event_index)[1] = 2; }},
        {"event end row", [](R& r) { r.at<qvx_pattern_rule>(r.fs->event_rules)[1].pat_offset = 2; }},
        {"event rule event", [](R& r) { r.at<qvx_pattern_rule>(r.fs->event_rules)[0].pat_offset = 2; }},
        {"event rule", [](R& r) { r.at<qvx_pattern_rule>(r.fs->event_rules)[0].filter_seq = 2; }},
        {"event rule", [](R& r) { r.at<qvx_pattern_rule>(r.fs->event_rules)[0].code = 7; }},
        {"opcode", [](R& r) { r.insns()[3].op = QVX_OP_JUMPSYM; }},
        {"opcode", [](R& r) { r.insns()[3].op = 69; }},
        {"register operand", [](R& r) { r.insns()[1].mode = QVX_MODE_REG, r.insns()[1].operand = 16; }},
        {"register operand", [](R& r) { r.insns()[1].mode = QVX_MODE_REG2, r.insns()[1].operand2 = 99; }},
        {"instruction target", [](R& r) { r.insns()[2].operand = 7; }},
        {"instruction target", [](R& r) { r.insns()[5].operand = 7; }},
        {"instruction target", [](R& r) { r.insns()[6].operand = 2; }},
        {"instruction target", [](R& r) { r.insns()[3].op = QVX_OP_LOG, r.insns()[3].operand = r.fs->strings_len.get(); }},
        {"instruction target", [](R& r) { r.insns()[3].op = QVX_OP_DUMP, r.insns()[3].operand = 0xFFFFFFF0; }},
        {"instruction target", [](R& r) { r.insns()[3].op = QVX_OP_SETDROP, r.insns()[3].operand = r.fs->strings_len.get() + 1; }},
        {"instruction target", [](R& r) { r.insns()[3].op = QVX_OP_STRLOAD, r.insns()[3].operand = r.fs->strings_len.get(); }},
        {"instruction target", [](R& r) { r.insns()[3].op = QVX_OP_MODINSERT, r.insns()[3].mode = 6 << QVX_MODE_DST_SHIFT; }},
        {"instruction target", [](R& r) { r.insns()[3].op = QVX_OP_MODINSERT, r.insns()[3].mode = 0; }},
        {"type record", [](R& r) { r.types()[1].kind = QVX_TK_JUMP_KEY; }},
        {"type record", [](R& r) { r.types()[1].kind = 56; }},
        {"type record", [](R& r) { r.types()[3].value = 1; }},
        {"type record", [](R& r) { r.types()[4].value = 1; }},
        {"type record", [](R& r) { r.types()[2].value = 1; }},
        {"type record", [](R& r) { r.types()[5].value = 7; }},
        {"type record", [](R& r) { r.types()[0].value = 99; }},
        {"type record", [](R& r) { r.types()[1].kind = QVX_TK_TOK, r.types()[1].value = 3; }},
        {"type record", [](R& r) { r.types()[1].kind = QVX_TK_JUMP, r.types()[1].value = 7; }},
        {"search table", [](R& r) { r.at<qvx_hp_table>(r.fs->searches)->len = 4; }},
        {"search table", [](R& r) { r.at<qvx_hp_table>(r.fs->searches)->str_offset = 1; }},
        {"search table shift", [](R& r) { r.at<qvx_hp_table>(r.fs->searches)->shift[7] = 0; }},
        {"automaton counts", [](R& r) { r.tag().total_states = 2; }},
        {"automaton counts", [](R& r) { r.tag().first_sparse = 1; }},
        {"automaton row", [](R& r) { r.u32(r.tag().rows)[300] = 3 << 2; }},
        {"automaton row", [](R& r) { r.u32(r.tag().rows)['a'] = (1 << 2) | QVX_SW_ACCEPT; }},
        {"automaton row", [](R& r) { r.u32(r.tag().rows)['a'] = (1 << 2) | QVX_SW_SPARSE; }},
        {"automaton sparse list", [](R& r) { r.u32(r.tag().sparse)[0] = (1 << 14) | 'x'; }},
        {"automaton sparse list", [](R& r) { r.u32(r.tag().sparse_start)[2] = 1; }},
        {"automaton failure link", [](R& r) { r.u32(r.tag().fail)[1] = 3 << 1; }},
        {"automaton failure link", [](R& r) { r.u32(r.tag().fail)[2] = 1 << 1 | 1; }},
        {"automaton failure loop", [](R& r) { r.u32(r.tag().fail)[2] = 2 << 1 | 1; }},
        {"automaton first rule", [](R& r) { r.at<qvx_pattern_rule>(r.tag().rules)[1].flags = 0; }},
        {"automaton rule pattern", [](R& r) { r.at<qvx_pattern_rule>(r.tag().rules)[1].pat_offset = 11; }},
        {"automaton rule pattern", [](R& r) { r.at<qvx_pattern_rule>(r.tag().rules)[1].tail_len = 3; }},
        {"automaton rule", [](R& r) { r.at<qvx_pattern_rule>(r.tag().rules)[1].ctype = 0; }},
        {"automaton counter", [](R& r) { r.u32(r.tag().counter_rule)[0] = 2; }},
    };
    for (const auto& [what, mutate] : cases) {
        read_image r(file);
        mutate(r);
        qvx_cfg_fault f{};
        EXPECT_EQ(qvx_validate_filters(r.img.data(), r.img.len, &f), QVX_CFG_EINVAL) << what;
        EXPECT_STREQ(f.what, what);
    }
}

TEST(ImageCheck, NeedsAnAllocatorForAutomata)
{
    sample_config c;
    read_image r(c.write());
    qvx_cfg_set_allocator({nullptr, nullptr});
    EXPECT_EQ(qvx_validate_filters(r.img.data(), r.img.len, nullptr), QVX_CFG_ENOMEM);
    use_malloc_for_cfg();
    EXPECT_EQ(qvx_validate_filters(r.img.data(), r.img.len, nullptr), 0);
    // An image that has not been read is refused, not followed.
    image_buf raw(c.write());
    EXPECT_EQ(qvx_validate_filters(raw.data(), raw.len, nullptr), QVX_CFG_EINVAL);
}

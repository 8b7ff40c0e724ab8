// The written image, read by the independent decoder (tests/tools/qvcfg_dump.py), field by field.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>

#include "compiler/cfg/trie_build.h"
#include "compiler/tests/sample_config.h"

namespace {

std::string decoder()
{
    const char* src = std::getenv("QV_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/tools/qvcfg_dump.py";
}

bool have_decoder() { return std::ifstream(decoder()).good(); }

// Runs the decoder over `image`; its exit status and its "path = value" lines.
std::pair<int, std::map<std::string, std::string>> decode(const std::vector<uint8_t>& image, const char* opts)
{
    // One file per process: CTest runs the tests of this binary side by side.
    std::string path = ::testing::TempDir() + "decoder_test_" + std::to_string(getpid()) + ".gff";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    std::string cmd = "/usr/bin/python3 -B " + decoder() + " " + opts + " " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::map<std::string, std::string> fields;
    char line[65536];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        size_t eq = s.find(" = ");
        fields[eq == std::string::npos ? "?" + s : s.substr(0, eq)] = eq == std::string::npos ? "" : s.substr(eq + 3);
    }
    int status = pclose(p);
    std::remove(path.c_str());
    return {WEXITSTATUS(status), fields};
}

} // namespace

TEST(Decoder, ReadsEveryRecordAsWritten)
{
    if (!have_decoder())
        GTEST_SKIP() << "no decoder at " << decoder();
    sample_config c;
    std::vector<uint8_t> file = c.write();
    auto [rc, d] = decode(file, "--strict --no-pointers");
    ASSERT_EQ(rc, 0) << "the decoder warns or refuses";

    image_buf img(file);
    ASSERT_EQ(qvx_read_filters(img.len, img.data()), 0);
    std::string mini = std::to_string(reinterpret_cast<qvx_config_header*>(img.data())->mini_size.get());

    const std::map<std::string, std::string> want = {
        {"header.revision", std::to_string(QVX_CFG_REVISION)}, {"header.version", "R9.0.0.5505"}, {"header.setting_count", "1024"},
        {"header.setting[7]", "22"}, {"header.setting[1023]", "3070"}, {"header.porttab_count", "2"},
        {"header.porttab_map[1]", "1"}, {"header.porttab_map[2]", "0"}, {"header.logpolicy_count", "2"},
        {"porttab_in[0].tcp_ports", "22"}, {"porttab_in[1].protocols", "50"}, {"porttab_out[1].udp_ports", "53"},
        {"logpolicy[0].id", "100"}, {"logpolicy[1].priority", "8"}, {"logpolicy[0].memory_units", "0xffffffff"},
        {"logpolicy[0].policy_flags", "0xc0000000"}, {"logpolicy[0].field[0].frame_type", "2048"},
        {"logpolicy[0].field[0].ip_proto", "6"}, {"logpolicy[0].field[0].protocol_present", "1"},
        {"logpolicy[0].field[0].frame_type_present", "1"}, {"logpolicy[0].field[1].name", "Status"},
        {"logpolicy[0].field[1].low", "100"}, {"logpolicy[0].field[1].high", "139"},
        {"logpolicy[0].field[2].name", "DestIP"}, {"logpolicy[0].field[2].addr_first", "0"},
        {"logpolicy[0].field[2].range_first", "0"}, {"logpolicy[0].field[2].addr_count", "1"},
        {"logpolicy[0].field[2].range_count", "1"}, {"logpolicy[0].field[3].first", "0"},
        {"logpolicy[0].field[3].count", "1"}, {"logpolicy[0].field[4].name", "TimeStamp"},
        {"logpolicy[0].field[4].low", "0"}, {"logpolicy[0].field[4].high", "18446744073709551615"},
        {"logpolicy[0].field_count", "5"},
        {"filterset.magic", "0xacfeedac"}, {"filterset.ntags", "1"}, {"filterset.n_ids", "2"},
        {"filterset.n_filters", "3"}, {"filterset.strings_length", "12"}, {"filterset.logband[5].drop", "1"},
        {"filterset.n_pairs", "1"}, {"filterset.byteblock_length", "102"}, {"filterset.n_events", "2"},
        {"filterset.n_event_rules", "2"}, {"filterset.n_instructions", "7"}, {"filterset.n_types", "7"},
        {"filterset.n_contexts", "2"}, {"filterset.flag_word", "0x2000000000000000"},
        {"filterset.tagdesc[0].states", "3"}, {"filterset.tagdesc[0].total_states", "3"},
        {"filterset.tagdesc[0].first_sparse", "2"}, {"filterset.tagdesc[0].full_rows", "2"},
        {"filterset.tagdesc[0].sparse_words", "1"}, {"filterset.tagdesc[0].accept_rules", "1"},
        {"tablerec.n_ifconfig", "2"}, {"tablerec.n_pfilter", "1"}, {"tablerec.n_schedule", "2"},
        {"tablerec.n_mac", "1"}, {"tablerec.n_portrange", "1"}, {"tablerec.n_iprange", "1"}, {"tablerec.n_ipaddr", "1"},
        {"id_first[1]", "1"}, {"id_count[1]", "2"}, {"id_extra[0]", "7"}, {"globals[0]", "0"}, {"globals[2]", "0"},
        {"contype[0].low_port", "80"}, {"contype[0].flags", "0x6000"}, {"contype[0].ctype", "1"},
        {"contype[0].fwd_init", "1"}, {"contype[1].flags", "0xe000"}, {"contype[1].ssl_id", "7"},
        {"dynport_words[1]", "65537"},
        {"ifconfig[0].row_mark", "18"}, {"ifconfig[1].EnableTCPStatefulInspection", "1"},
        {"ifconfig[1].AckStormDropConnection", "1"}, {"ifconfig[1].AckStormProtectionThreshold", "300"},
        {"pfilter[0].id", "77"}, {"pfilter[0].protocol", "6"}, {"pfilter[0].frame_type", "2048"},
        {"pfilter[0].schedule", "1"}, {"pfilter[0].context", "1"}, {"pfilter[0].action", "1"},
        {"pfilter[0].priority", "4"}, {"pfilter[0].src.addr_count", "1"}, {"pfilter[0].src.range_count", "1"},
        {"pfilter[0].dst.port_count", "1"}, {"pfilter[0].dst.mac_count", "1"},
        {"pfilter[0].dst.negate", "0x20000000"}, {"pfilter[0].row_flags", "0x300"},
        {"schedule[1].hours", "0-7"}, {"mac[0].length", "6"}, {"mac[0].address", "00:11:22:33:44:55"},
        {"portrange[0].low", "5000"}, {"portrange[0].high", "5010"}, {"iprange[0].low", "10.0.0.1"},
        {"iprange[0].high", "10.0.0.255"}, {"ipaddr[0].address", "198.18.0.0"}, {"ipaddr[0].mask", "255.254.0.0"},
        {"pair[0][0]", "3"}, {"pair[0][1]", "4"}, {"strings.data", "7861626e616d650003616263"},
        {"urioptions.raw_disallowed", "0"}, {"urioptions.max_pathdepth", "12"}, {"urioptions.flags", "0x8000"},
        {"context[1].id", "42"}, {"context[1].cache", "60"}, {"context[1].table_name", "3"},
        {"context[1].table_name_text", "name"}, {"context[1].first_instr", "1"}, {"context[1].flags", "0x40000000"},
        {"event_index[1]", "0"}, {"event[0].seq", "1"}, {"event[0].ctype", "1"}, {"event[0].event", "0"},
        {"event[0].first_instr", "3"}, {"event[0].state", "255"}, {"event[1].event", "3"},
        {"instr[1].mnemonic", "EQ"}, {"instr[1].dst", "1"}, {"instr[1].operand", "5"},
        {"instr[2].mnemonic", "JUMP"}, {"instr[2].operand", "4"}, {"instr[5].mnemonic", "LEX"},
        {"instr[6].mnemonic", "SIGNAL"}, {"type[0].kind", "55"}, {"type[0].value", "3"}, {"type[2].kind", "7"},
        {"type[5].kind", "30"}, {"type[5].value", "1"}, {"byteset[0].members", "13"},
        {"regex[0].start", "1"}, {"regex[0].final", "2"}, {"regex[0].masks", "97=0x1 98=0x2"},
        {"search[0].length", "3"}, {"search[0].shifts", "97=2 98=1"}, {"search[0].string", "8"}, {"search[0].fold", "0"},
        {"filter[1].ctype", "1"}, {"filter[1].seq", "0"}, {"filter[1].init_state", "1"}, {"filter[1].id", "1000"},
        {"filter[1].interfaces", "0xffffffff"}, {"filter[1].flags", "0xc00"}, {"filter[1].start_hour", "8"},
        {"filter[1].first_year", "-1"}, {"filter[1].end_hour", "17"}, {"filter[1].end_minute", "30"},
        {"filter[1].negate", "0x9000"}, {"filter[1].string_start", "3"}, {"filter[2].seq", "1"},
        {"filter[2].context", "1"},
        {"trie[0].tag", "0"}, {"trie[0].full[0][97].next", "1"}, {"trie[0].full[0][65].next", "1"},
        {"trie[0].full[1][98].next", "2"}, {"trie[0].full[1][98].sparse", "1"}, {"trie[0].full[1][98].accepting", "1"},
        {"trie[0].full[1][66].next", "2"}, {"trie[0].sparse[0].end", "1"}, {"trie[0].first_rule[2]", "1"},
        {"trie[0].rule[1].pattern_length", "2"}, {"trie[0].rule[1].pattern", "1"}, {"trie[0].rule[1].flags", "0x30"},
        {"trie[0].rule[1].pattern_bytes", "6162"}, {"trie[0].rule[1].state", "255"}, {"trie[0].counter[1][0]", "0"},
        {"layout.mini_size", mini}, {"layout.strings_offset", mini}, {"layout.length", std::to_string(file.size())},
    };
    for (const auto& [path, value] : want) {
        auto it = d.find(path);
        ASSERT_NE(it, d.end()) << path;
        EXPECT_EQ(it->second, value) << path;
    }

    // The mini prefix decodes on its own.
    std::vector<uint8_t> prefix(file.begin(), file.begin() + long(std::stoul(mini)));
    auto [mrc, md] = decode(prefix, "--strict --no-pointers --mini");
    EXPECT_EQ(mrc, 0);
    EXPECT_EQ(md["context[1].id"], "42");
}

TEST(Decoder, AcceptsTheBuiltAutomaton)
{
    if (!have_decoder())
        GTEST_SKIP() << "no decoder at " << decoder();
    std::mt19937 rng(5);
    qvx_trie_build t;
    initpattern(&t);
    const std::string alpha = "abcdeAB\x90";
    for (uint32_t i = 0; i < 60; ++i) {
        std::string p;
        for (int k = 0, len = 1 + int(rng() % 9); k < len; ++k)
            p += alpha[rng() % alpha.size()];
        qvx_pattern_rule r{};
        r.ctype = 1;
        r.filter_seq = uint16_t(i % 2);
        r.code = 1;
        addpattern1(&t, reinterpret_cast<const uint8_t*>(p.data()), p.size(), i, r);
    }
    add_faillinks(&t);
    optimizepattern(&t);
    qvx_tag_arrays arrays;
    sample_config c;
    ASSERT_EQ(compilepattern(nullptr, nullptr, &t, &arrays, &c.fs.tags[0]), 0);
    ASSERT_GT(c.fs.tags[0].n_sparse.get(), 0u);
    auto [rc, d] = decode(c.write(), "--strict --no-pointers");
    EXPECT_EQ(rc, 0) << "the decoder warns about the automaton";
    EXPECT_EQ(d["filterset.tagdesc[0].states"], std::to_string(t.nodes.size()));
}

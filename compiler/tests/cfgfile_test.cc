#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

#include "compiler/tests/sample_config.h"

namespace {

std::vector<uint8_t> sample_image()
{
    sample_config c;
    return c.write();
}

template <typename T>
const uint8_t* bytes_of(const qvx_ptr& p)
{
    return p.get<const uint8_t>();
}

// Every pointer field points at a block of the buffer that holds exactly what the writer was given.
void expect_block(const qvx_ptr& p, const void* want, size_t n, const uint8_t* lo, const uint8_t* hi, const char* what)
{
    const uint8_t* got = p.get<const uint8_t>();
    ASSERT_NE(got, nullptr) << what;
    ASSERT_GE(got, lo) << what;
    ASSERT_LE(got + n, hi) << what;
    if (want)
        EXPECT_EQ(std::memcmp(got, want, n), 0) << what;
    else
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(got[i], 0) << what << " byte " << i;
}

} // namespace

TEST(Scrambler, KnownBytesAndInverse)
{
    uint8_t b[5] = {0, 0, 0, 0, 0x41};
    qvx_scrambler s;
    qvx_scramble(&s, b, 5);
    const uint8_t want[5] = {0x43, 0xb2, 0x22, 0x92, 0xb6};
    EXPECT_EQ(std::memcmp(b, want, 5), 0);
    // Any split of the stream gives the same bytes, and unscrambling inverts it.
    std::vector<uint8_t> plain(1000);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = uint8_t(i * 37 + 11);
    std::vector<uint8_t> whole = plain, parts = plain;
    qvx_scrambler a, c;
    qvx_scramble(&a, whole.data(), whole.size());
    qvx_scramble(&c, parts.data(), 7);
    qvx_scramble(&c, parts.data() + 7, parts.size() - 7);
    EXPECT_EQ(whole, parts);
    qvx_scrambler u;
    qvx_unscramble(&u, whole.data(), whole.size());
    EXPECT_EQ(whole, plain);
}

TEST(CfgFile, WritesIdenticalFilesAndReadsEveryBlockBack)
{
    use_malloc_for_cfg();
    sample_config c;
    std::vector<uint8_t> file = c.write();
    EXPECT_EQ(file, c.write()) << "same input, same bytes";
    EXPECT_EQ(file, sample_image()) << "pointer values must not reach the file";
    // Plain header: revision, version, pointer words zero, mark 1.
    EXPECT_EQ(qv::load_be32(&file[0]), 5060u);
    EXPECT_EQ(qv::load_be32(&file[20]), 5505u);
    for (size_t off : {4272, 4280, 4288, 4304, 4312, 4320})
        EXPECT_EQ(qv::load_be64(&file[off]), 0u) << off;
    EXPECT_EQ(qv::load_be32(&file[4328]), QVX_CFG_MAGIC);
    EXPECT_EQ(qv::load_be32(&file[4332]), 1u);
    EXPECT_EQ(qv::load_be32(&file[file.size() - 4]), QVX_CFG_MAGIC);
    EXPECT_EQ(file.size() % 4, 0u);

    image_buf img(file);
    ASSERT_EQ(qvx_read_filters(img.len, img.data()), 0);
    const uint8_t* lo = img.data();
    const uint8_t* hi = lo + img.len;
    auto* h = reinterpret_cast<qvx_config_header*>(img.data());
    auto* fs = h->filter_set.get<qvx_filter_set>();
    auto* tr = h->table.get<qvx_table_rec>();
    EXPECT_EQ(reinterpret_cast<uint8_t*>(h->port_tables_in.get()) - lo, 4336);
    expect_block(h->port_tables_in, c.ports_in.data(), 2 * sizeof(qvx_port_table), lo, hi, "ports in");
    expect_block(h->port_tables_out, c.ports_out.data(), 2 * sizeof(qvx_port_table), lo, hi, "ports out");
    expect_block(h->log_policies, c.policies.data(), 2 * sizeof(qvx_log_policy), lo, hi, "log policies");
    ASSERT_EQ(fs->n_ids.get(), 2u);
    EXPECT_EQ(fs->magic.get(), QVX_CFG_MAGIC);
    EXPECT_EQ(fs->tags[0].n_states.get(), 3u);
    EXPECT_EQ(std::memcmp(fs->ctype_first_rule, c.fs.ctype_first_rule, 1024), 0);
    EXPECT_EQ(fs->cleared.get(), nullptr);
    expect_block(fs->first_filter, c.first_filter.data(), 8, lo, hi, "first filter");
    expect_block(fs->filter_count, c.filter_count.data(), 8, lo, hi, "filter count");
    expect_block(fs->id_extra, c.id_extra.data(), 8, lo, hi, "id extra");
    expect_block(fs->globals, nullptr, 12, lo, hi, "globals");
    expect_block(fs->ctype_rules, c.ctype_rules.data(), 72, lo, hi, "ctype rules");
    expect_block(fs->dynports, c.dynports.data(), 8, lo, hi, "dynports");
    expect_block(tr->vec[0].ptr, c.ifaces.data(), 2 * 84, lo, hi, "interfaces");
    expect_block(tr->vec[1].ptr, c.packet_rules.data(), 128, lo, hi, "packet rules");
    expect_block(tr->vec[2].ptr, c.schedules.data(), 48, lo, hi, "schedules");
    expect_block(tr->vec[3].ptr, c.macs.data(), 10, lo, hi, "macs");
    expect_block(tr->vec[4].ptr, c.port_ranges.data(), 4, lo, hi, "ports");
    expect_block(tr->vec[5].ptr, c.ip_ranges.data(), 40, lo, hi, "ranges");
    expect_block(tr->vec[6].ptr, c.ip_masks.data(), 40, lo, hi, "masks");
    expect_block(fs->contexts, c.contexts.data(), 80, lo, hi, "contexts");
    expect_block(fs->strings, c.strings.data(), c.strings.size(), lo, hi, "strings");
    expect_block(fs->pairs, c.pairs.data(), 8, lo, hi, "pairs");
    expect_block(fs->uri_options, &c.uri, 102, lo, hi, "uri options");
    expect_block(fs->event_index, c.event_index.data(), 8, lo, hi, "event index");
    expect_block(fs->event_rules, c.event_rules.data(), 64, lo, hi, "event rules");
    expect_block(fs->insns, c.insns.data(), c.insns.size() * 12, lo, hi, "insns");
    expect_block(fs->types, c.types.data(), c.types.size() * 8, lo, hi, "types");
    expect_block(fs->bytesets, c.bytesets.data(), 256, lo, hi, "bytesets");
    expect_block(fs->regexes, c.regexes.data(), 1052, lo, hi, "regexes");
    expect_block(fs->searches, c.searches.data(), 1036, lo, hi, "searches");
    expect_block(fs->filters, c.filters.data(), 3 * 104, lo, hi, "filters");
    const qvx_tag_patterns& t = fs->tags[0];
    expect_block(t.rows, c.rows.data(), 2 * 1024, lo, hi, "rows");
    expect_block(t.sparse_start, c.sparse_start.data(), 12, lo, hi, "sparse start");
    expect_block(t.sparse, c.sparse.data(), 4, lo, hi, "sparse");
    expect_block(t.fail, c.fail.data(), 12, lo, hi, "fail");
    expect_block(t.first_rule, c.first_rule.data(), 12, lo, hi, "first rule");
    expect_block(t.rules, c.tag_rules.data(), 64, lo, hi, "rules");
    expect_block(t.counters, nullptr, 32, lo, hi, "counters");
    expect_block(t.counter_rule, c.counter_rule.data(), 4, lo, hi, "counter rule");
    EXPECT_EQ(bytes_of<uint8_t>(t.counter_rule) + 4, hi - 4) << "the trailing magic follows the last array";
    // Every block start lies on 8 bytes; the string area follows the unmarked copy of the magic.
    EXPECT_EQ((bytes_of<uint8_t>(fs->event_rules) - lo) % 8, 0);
    EXPECT_EQ(size_t(bytes_of<uint8_t>(fs->strings) - lo), size_t(h->mini_size.get()));
    EXPECT_EQ(qvx_validate_filters(img.data(), img.len, nullptr), 0);

    // The mini prefix of a fresh copy reads on its own.
    uint32_t mini = h->mini_size;
    image_buf m(file, mini);
    ASSERT_EQ(qvx_read_filters_mini(mini, m.data()), 0);
    auto* mh = reinterpret_cast<qvx_config_header*>(m.data());
    auto* mfs = mh->filter_set.get<qvx_filter_set>();
    expect_block(mfs->contexts, c.contexts.data(), 80, m.data(), m.data() + mini, "mini contexts");
    expect_block(mh->table.get<qvx_table_rec>()->vec[6].ptr, c.ip_masks.data(), 40, m.data(), m.data() + mini, "mini masks");
    EXPECT_EQ(mfs->ntags.get(), 0u);
    EXPECT_EQ(mfs->n_insns.get(), 0u);
    EXPECT_EQ(mfs->insns.get(), nullptr);
    EXPECT_EQ(mfs->strings_len.get(), 0u);
    EXPECT_EQ(mfs->filters.get(), nullptr);
    EXPECT_EQ(mfs->n_filters.get(), 0u);
    // A prefix one word short lacks the copy of the magic.
    image_buf m2(file, mini - 4);
    EXPECT_EQ(qvx_read_filters_mini(mini - 4, m2.data()), QVX_CFG_ERANGE);
}

TEST(CfgFile, DamagedImagesAreRefused)
{
    std::vector<uint8_t> file = sample_image();
    // Last byte changed: -28, buffer untouched.
    {
        std::vector<uint8_t> bad = file;
        bad.back() ^= 1;
        image_buf img(bad);
        EXPECT_EQ(qvx_read_filters(img.len, img.data()), QVX_CFG_EMAGIC);
        EXPECT_EQ(std::memcmp(img.data(), bad.data(), bad.size()), 0);
    }
    // Mark 1 is plain and checked before anything is unscrambled.
    {
        image_buf img(file);
        img.data()[4335] ^= 1;
        EXPECT_EQ(qvx_read_filters(img.len, img.data()), QVX_CFG_EMARK);
    }
    // A changed scrambled byte changes the next byte for certain (the accumulator carries the
    // change on, though it may cancel out further along): a change just before a mark fails it.
    image_buf ref(file);
    ASSERT_EQ(qvx_read_filters(ref.len, ref.data()), 0);
    std::vector<size_t> marks;
    for (size_t pos = 4336; pos + 8 <= ref.len; pos += 8)
        if (qv::load_be32(ref.data() + pos) == QVX_CFG_MAGIC && qv::load_be32(ref.data() + pos + 4) == marks.size() + 2)
            marks.push_back(pos);
    ASSERT_EQ(marks.size(), 27u) << "marks 2 to 28";
    for (size_t m : marks) {
        for (uint8_t flip : {0x01, 0x20, 0x80}) {
            image_buf img(file);
            img.data()[m - 1] ^= flip;
            EXPECT_EQ(qvx_read_filters(img.len, img.data()), QVX_CFG_EMARK) << m;
        }
    }
    // Anywhere else a change is refused or reads into an image of the same shape; never more.
    for (size_t pos = 4336; pos < file.size() - 4; pos += 61) {
        image_buf img(file);
        img.data()[pos] ^= 0x20;
        int rc = qvx_read_filters(img.len, img.data());
        EXPECT_TRUE(rc == 0 || rc == QVX_CFG_EMARK || rc == QVX_CFG_ERANGE) << pos;
        if (rc == 0)
            qvx_validate_filters(img.data(), img.len, nullptr);
    }
}

TEST(CfgFile, TruncatedImagesAreRefusedCleanly)
{
    std::vector<uint8_t> file = sample_image();
    // Cut anywhere: the last four bytes are no longer the magic (the buffer stays as it was, so one
    // copy serves until a read changes it).
    image_buf buf(file);
    for (size_t n = 0; n < file.size(); ++n) {
        int rc = qvx_read_filters(n, buf.data());
        ASSERT_LT(rc, 0) << n;
        if (n >= 4 && qv::load_be32(&file[n - 4]) != QVX_CFG_MAGIC) {
            ASSERT_EQ(rc, QVX_CFG_EMAGIC) << n;
        } else {
            std::memcpy(buf.data(), file.data(), file.size());
        }
    }
    image_buf whole(file);
    ASSERT_EQ(qvx_read_filters(whole.len, whole.data()), 0);
    size_t mini_size = reinterpret_cast<qvx_config_header*>(whole.data())->mini_size;
    // Cut anywhere and give it a trailing magic again: the bounds checks refuse it; a mini read
    // refuses every prefix shorter than the mini prefix.
    for (size_t n = 0; n + 4 < file.size(); n += (n < 4400 ? 1 : 101)) {
        std::vector<uint8_t> cut(file.begin(), file.begin() + long(n));
        cut.insert(cut.end(), file.end() - 4, file.end());
        image_buf img(cut);
        int rc = qvx_read_filters(img.len, img.data());
        ASSERT_TRUE(rc == QVX_CFG_ERANGE || rc == QVX_CFG_EMARK) << n << " rc " << rc;
        image_buf mini(file, n);
        ASSERT_EQ(qvx_read_filters_mini(n, mini.data()) < 0, n < mini_size) << n;
    }
}

TEST(CfgFile, WriterRefusesIncompleteInputAndReportsSinkErrors)
{
    struct fail_sink {
        static int write(void*, const void*, size_t) { return -5; }
    };
    const qvx_sink bad{fail_sink::write, nullptr};
    {
        sample_config c;
        EXPECT_EQ(qvx_write_filters(&c.hdr, &bad), QVX_CFG_EIO);
    }
    const std::vector<std::pair<const char*, std::function<void(sample_config&)>>> cases = {
        {"no filter set", [](sample_config& c) { c.hdr.filter_set.clear(); }},
        {"no port tables", [](sample_config& c) { c.hdr.n_port_tables = 0; }},
        {"33 port tables", [](sample_config& c) { c.hdr.n_port_tables = 33; }},
        {"count without vector", [](sample_config& c) { c.fs.insns.clear(); }},
        {"negative pairs", [](sample_config& c) { c.fs.n_pairs = -1; }},
        {"17 tags", [](sample_config& c) { c.fs.ntags = 17; }},
        {"automaton without rows", [](sample_config& c) { c.fs.tags[0].rows.clear(); }},
    };
    for (const auto& [what, mutate] : cases) {
        sample_config c;
        mutate(c);
        int calls = 0;
        qvx_sink count{[](void* ctx, const void*, size_t) { return ++*static_cast<int*>(ctx), 0; }, &calls};
        EXPECT_EQ(qvx_write_filters(&c.hdr, &count), QVX_CFG_EINVAL) << what;
        EXPECT_EQ(calls, 0) << what << ": nothing written";
    }
}

namespace {
std::string g_trace;
void capture(const char* fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    g_trace += line;
}
} // namespace

TEST(CfgFile, DebugTraceNamesPadsMarksAndBlocks)
{
    std::vector<uint8_t> file = sample_image();
    image_buf img(file);
    img.data()[0x11178 - 1] ^= 1; // the last byte before block 3's mark
    g_trace.clear();
    qvx_debug = 1;
    qvx_trace = capture;
    int rc = qvx_read_filters(img.len, img.data());
    qvx_debug = 0;
    qvx_trace = nullptr;
    EXPECT_EQ(rc, QVX_CFG_EMARK);
    EXPECT_EQ(g_trace.substr(0, 82), "pad @10e8 pad=0\ncheck @10e8 magic=acfeedac tag=1\nvecread @10f0 sz 16416 n=2 tag 2\n");
    EXPECT_NE(g_trace.find("check @9130 magic=acfeedac tag=2\n"), std::string::npos) << g_trace;
    EXPECT_NE(g_trace.find("structure integrity check failed at tag 3\n"), std::string::npos) << g_trace;
}

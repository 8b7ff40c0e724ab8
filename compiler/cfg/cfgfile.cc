// Writer and readers of the compiled filter configuration (layout in cfgfile.h).
#include "compiler/cfg/cfgfile.h"

#include <cstring>
#include <initializer_list>

int qvx_debug = 0;
qvx_trace_fn qvx_trace = nullptr;

namespace {

qvx_allocator g_allocator = {nullptr, nullptr};

constexpr int32_t kScrambleKey[9] = {67, 111, 112, 112, 101, 114, 70, 101, 110};

constexpr size_t kPtr = sizeof(qvx_ptr);

inline uint64_t pad8(uint64_t pos) { return (pos + 7) & ~uint64_t(7); }

inline uint64_t rule_records(const qvx_tag_patterns& t)
{
    return uint64_t(t.n_accept_rules.get()) + t.n_more_rules.get() + 1;
}

// Byte ranges of a record that the file carries as zero (pointer fields and memory-only words).
struct zero_range {
    uint16_t off;
    uint16_t len;
};

constexpr zero_range kHeaderZero[] = {
    {offsetof(qvx_config_header, generation), 4}, {offsetof(qvx_config_header, mini_size), 4},
    {offsetof(qvx_config_header, port_tables_in), kPtr}, {offsetof(qvx_config_header, port_tables_out), kPtr},
    {offsetof(qvx_config_header, log_policies), kPtr}, {offsetof(qvx_config_header, table), kPtr},
    {offsetof(qvx_config_header, filter_set), kPtr}, {offsetof(qvx_config_header, domain), kPtr},
};

constexpr uint16_t kTagPtrs[] = {
    offsetof(qvx_tag_patterns, rows), offsetof(qvx_tag_patterns, sparse_start),
    offsetof(qvx_tag_patterns, sparse), offsetof(qvx_tag_patterns, fail),
    offsetof(qvx_tag_patterns, first_rule), offsetof(qvx_tag_patterns, rules),
    offsetof(qvx_tag_patterns, counters), offsetof(qvx_tag_patterns, counter_rule),
};

constexpr uint16_t kFilterSetPtrs[] = {
    offsetof(qvx_filter_set, first_filter), offsetof(qvx_filter_set, filter_count),
    offsetof(qvx_filter_set, id_extra), offsetof(qvx_filter_set, globals),
    offsetof(qvx_filter_set, ctype_rules), offsetof(qvx_filter_set, cleared),
    offsetof(qvx_filter_set, dynports), offsetof(qvx_filter_set, filters),
    offsetof(qvx_filter_set, strings), offsetof(qvx_filter_set, pairs),
    offsetof(qvx_filter_set, uri_options), offsetof(qvx_filter_set, event_index),
    offsetof(qvx_filter_set, event_rules), offsetof(qvx_filter_set, types),
    offsetof(qvx_filter_set, insns), offsetof(qvx_filter_set, bytesets),
    offsetof(qvx_filter_set, regexes), offsetof(qvx_filter_set, searches),
    offsetof(qvx_filter_set, contexts),
};

// Every pointer field of the filter set, the tag descriptors' included, in ascending order.
struct filter_set_zero {
    zero_range r[QVX_NTAGS * 8 + sizeof kFilterSetPtrs / sizeof kFilterSetPtrs[0]];
    constexpr filter_set_zero() : r{}
    {
        size_t n = 0;
        for (unsigned t = 0; t < QVX_NTAGS; ++t)
            for (uint16_t off : kTagPtrs)
                r[n++] = {uint16_t(offsetof(qvx_filter_set, tags) + t * sizeof(qvx_tag_patterns) + off), kPtr};
        for (uint16_t off : kFilterSetPtrs)
            r[n++] = {off, kPtr};
    }
};
constexpr filter_set_zero kFilterSetZero;

struct table_zero {
    zero_range r[QVX_TV_COUNT];
    constexpr table_zero() : r{}
    {
        for (unsigned v = 0; v < QVX_TV_COUNT; ++v)
            r[v] = {uint16_t(v * sizeof(qvx_table_vec)), kPtr};
    }
};
constexpr table_zero kTableZero;

// ---------------------------------------------------------------------------------------------------
// The layout, walked once by the writer and once by the reader. A walker offers:
//   header(hdr)                      the plain header, its pad and mark 1; scrambling starts after it
//   block(ptr, size, count, zero)    a marked block of count records (zero: written as zeros)
//   record<T>(ptr, zero ranges)      a marked block of one record with pointer fields; returns it
//   array(ptr, size, count, zero)    an unmarked, unpadded array
//   pad()                            zero bytes up to the next multiple of 8
//   magic_copy()                     the unmarked copy of the filter set's word 0; false: stop here
//   fail(code)                       ends the walk with an error
// Counts come from records that earlier steps brought (the reader has just located them).

template <typename W>
int walk_layout(W& w, qvx_config_header* hdr)
{
    if (!w.header(hdr))
        return w.err;
    uint32_t n1 = hdr->n_port_tables;
    if (n1 > QVX_MAX_PORT_TABLES)
        return w.fail(QVX_CFG_ERANGE);
    w.block(hdr->port_tables_in, sizeof(qvx_port_table), n1);
    w.block(hdr->port_tables_out, sizeof(qvx_port_table), n1);
    w.block(hdr->log_policies, sizeof(qvx_log_policy), hdr->n_log_policies);
    auto* fs = w.template record<qvx_filter_set>(hdr->filter_set, kFilterSetZero.r);
    auto* tr = w.template record<qvx_table_rec>(hdr->table, kTableZero.r);
    if (!fs || !tr)
        return w.err;
    w.block(fs->first_filter, 4, fs->n_ids);
    w.block(fs->filter_count, 4, fs->n_ids);
    w.block(fs->id_extra, 4, fs->n_ids);
    w.block(fs->globals, 4, fs->n_globals, true);
    w.block(fs->ctype_rules, sizeof(qvx_ctype_rule), fs->n_ctype_rules);
    w.block(fs->dynports, 4, fs->n_dynports);
    for (unsigned v = 0; v < QVX_TV_COUNT; ++v)
        w.block(tr->vec[v].ptr, qvx_table_row_size[v], tr->vec[v].count);
    w.block(fs->contexts, sizeof(qvx_context_rec), fs->n_contexts);
    if (w.err || !w.magic_copy(hdr, fs))
        return w.err;

    w.array(fs->strings, 1, fs->strings_len);
    w.pad();
    if (fs->n_pairs < 0)
        return w.fail(QVX_CFG_ERANGE);
    w.array(fs->pairs, sizeof(qvx_u32_pair), uint64_t(fs->n_pairs.get()));
    w.array(fs->uri_options, 1, fs->uri_options_len);
    w.pad();
    w.block(fs->event_index, 4, fs->n_events);
    w.block(fs->event_rules, sizeof(qvx_pattern_rule), fs->n_event_rules);
    w.block(fs->insns, sizeof(qvx_insn), fs->n_insns);
    w.block(fs->types, sizeof(qvx_type_rec), fs->n_types);
    w.block(fs->bytesets, sizeof(qvx_byteset), fs->n_bytesets);
    w.block(fs->regexes, sizeof(qvx_bpreg), fs->n_regexes);
    w.block(fs->searches, sizeof(qvx_hp_table), fs->n_searches);
    w.block(fs->filters, sizeof(qvx_filter_rec), fs->n_filters);

    if (fs->ntags > QVX_NTAGS)
        return w.fail(QVX_CFG_ERANGE);
    for (uint32_t t = 0; t < fs->ntags && !w.err; ++t) {
        qvx_tag_patterns& tp = fs->tags[t];
        if (tp.n_states == 0)
            continue;
        uint64_t nrules = rule_records(tp);
        w.array(tp.rows, 1024, tp.n_rows);
        w.array(tp.sparse_start, 4, tp.total_states);
        w.array(tp.sparse, 4, tp.n_sparse);
        w.array(tp.fail, 4, tp.n_states);
        w.array(tp.first_rule, 4, tp.n_states);
        w.array(tp.rules, sizeof(qvx_pattern_rule), nrules);
        w.array(tp.counters, sizeof(qvx_rule_counter), nrules, true);
        w.array(tp.counter_rule, 4, uint64_t(tp.max_counter.get()) + 1);
    }
    return w.err;
}

// ---------------------------------------------------------------------------------------------------
// Writer

struct writer {
    const qvx_sink* out;
    uint64_t pos = 0;
    uint32_t tag = 1;
    bool scrambling = false;
    qvx_scrambler s;
    int err = 0;
    size_t fill = 0;
    uint8_t buf[512];

    void flush()
    {
        if (fill && !err) {
            if (scrambling)
                qvx_scramble(&s, buf, fill);
            int rc = out->write(out->ctx, buf, fill);
            if (rc < 0)
                err = rc;
        }
        fill = 0;
    }
    // Copies `len` bytes, or zeros when `data` is null.
    void put(const void* data, uint64_t len)
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        while (len) {
            size_t n = sizeof buf - fill < len ? sizeof buf - fill : size_t(len);
            if (p) {
                std::memcpy(buf + fill, p, n);
                p += n;
            } else {
                std::memset(buf + fill, 0, n);
            }
            fill += n;
            len -= n;
            pos += n;
            if (fill == sizeof buf)
                flush();
        }
    }
    template <size_t N>
    void put_record(const void* rec, size_t len, const zero_range (&zr)[N])
    {
        const uint8_t* p = static_cast<const uint8_t*>(rec);
        size_t at = 0;
        for (const zero_range& z : zr) {
            put(p + at, z.off - at);
            put(nullptr, z.len);
            at = z.off + z.len;
        }
        put(p + at, len - at);
    }
    int fail(int code) { return err ? err : (err = code); }
    void pad() { put(nullptr, pad8(pos) - pos); }
    void mark()
    {
        uint8_t m[8];
        qv::store_be32(m, QVX_CFG_MAGIC);
        qv::store_be32(m + 4, tag++);
        put(m, sizeof m);
    }
    bool header(qvx_config_header* hdr)
    {
        put_record(hdr, sizeof *hdr, kHeaderZero);
        pad();
        mark();
        flush();
        scrambling = true;
        return true;
    }
    void array(const qvx_ptr& ptr, uint64_t size, uint64_t count, bool zero = false)
    {
        put(zero ? nullptr : ptr.get(), size * count);
    }
    void block(const qvx_ptr& ptr, uint64_t size, uint64_t count, bool zero = false)
    {
        array(ptr, size, count, zero);
        pad();
        mark();
    }
    template <typename T, size_t N>
    T* record(const qvx_ptr& ptr, const zero_range (&zr)[N])
    {
        T* rec = ptr.get<T>();
        put_record(rec, sizeof(T), zr);
        pad();
        mark();
        return rec;
    }
    bool magic_copy(qvx_config_header*, qvx_filter_set*)
    {
        uint8_t m[4];
        qv::store_be32(m, QVX_CFG_MAGIC);
        put(m, 4);
        return true;
    }
};

bool have(const qvx_ptr& p, uint64_t count) { return count == 0 || p.get() != nullptr; }

// Refuses an in-memory configuration that names blocks it does not have, before any byte is written.
int check_writer_input(const qvx_config_header* hdr)
{
    const auto* fs = hdr->filter_set.get<const qvx_filter_set>();
    const auto* tr = hdr->table.get<const qvx_table_rec>();
    uint32_t n1 = hdr->n_port_tables;
    if (!fs || !tr || n1 < 1 || n1 > QVX_MAX_PORT_TABLES)
        return QVX_CFG_EINVAL;
    if (!have(hdr->port_tables_in, n1) || !have(hdr->port_tables_out, n1) ||
        !have(hdr->log_policies, hdr->n_log_policies))
        return QVX_CFG_EINVAL;
    for (const qvx_table_vec& v : tr->vec)
        if (!have(v.ptr, v.count))
            return QVX_CFG_EINVAL;
    uint32_t n_ids = fs->n_ids;
    if (fs->n_pairs < 0 || fs->ntags > QVX_NTAGS)
        return QVX_CFG_EINVAL;
    if (!have(fs->first_filter, n_ids) || !have(fs->filter_count, n_ids) || !have(fs->id_extra, n_ids) ||
        !have(fs->ctype_rules, fs->n_ctype_rules) || !have(fs->dynports, fs->n_dynports) ||
        !have(fs->contexts, fs->n_contexts) || !have(fs->strings, fs->strings_len) ||
        !have(fs->pairs, uint32_t(fs->n_pairs.get())) || !have(fs->uri_options, fs->uri_options_len) ||
        !have(fs->event_index, fs->n_events) || !have(fs->event_rules, fs->n_event_rules) ||
        !have(fs->insns, fs->n_insns) || !have(fs->types, fs->n_types) || !have(fs->bytesets, fs->n_bytesets) ||
        !have(fs->regexes, fs->n_regexes) || !have(fs->searches, fs->n_searches) ||
        !have(fs->filters, fs->n_filters))
        return QVX_CFG_EINVAL;
    for (uint32_t t = 0; t < fs->ntags; ++t) {
        const qvx_tag_patterns& tp = fs->tags[t];
        if (tp.n_states == 0)
            continue;
        if (!have(tp.rows, tp.n_rows) || !have(tp.sparse_start, tp.total_states) ||
            !have(tp.sparse, tp.n_sparse) || !have(tp.fail, tp.n_states) || !have(tp.first_rule, tp.n_states) ||
            !have(tp.rules, 1) || !have(tp.counter_rule, 1))
            return QVX_CFG_EINVAL;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Reader

struct reader {
    uint8_t* b;
    size_t len;
    size_t limit; // end of the blocks: the trailing magic (full) or the end of the prefix (mini)
    bool mini;
    uint64_t pos = 0;
    uint32_t tag = 1;
    int err = 0;

    int fail(int code) { return err ? err : (err = code); }
    uint8_t* take(uint64_t size, uint64_t count)
    {
        if (err)
            return nullptr;
        // size <= 16416 and count < 2^33, so the product cannot wrap.
        uint64_t bytes = size * count;
        if (bytes > limit - pos) {
            fail(QVX_CFG_ERANGE);
            return nullptr;
        }
        uint8_t* p = b + pos;
        pos += bytes;
        return p;
    }
    void pad()
    {
        if (err)
            return;
        uint64_t to = pad8(pos);
        if (to > limit) {
            fail(QVX_CFG_ERANGE);
            return;
        }
        if (qvx_debug && qvx_trace)
            qvx_trace("pad @%lx pad=%d\n", static_cast<unsigned long>(pos), int(to - pos));
        std::memset(b + pos, 0, to - pos);
        pos = to;
    }
    void mark()
    {
        if (err)
            return;
        if (limit - pos < sizeof(qvx_block_mark)) {
            fail(QVX_CFG_ERANGE);
            return;
        }
        uint32_t magic = qv::load_be32(b + pos);
        uint32_t got = qv::load_be32(b + pos + 4);
        if (qvx_debug && qvx_trace)
            qvx_trace("check @%lx magic=%x tag=%d\n", static_cast<unsigned long>(pos), magic, int(got));
        if (magic != QVX_CFG_MAGIC || got != tag) {
            if (qvx_debug && qvx_trace)
                qvx_trace("structure integrity check failed at tag %d\n", int(tag));
            fail(QVX_CFG_EMARK);
            return;
        }
        pos += sizeof(qvx_block_mark);
        ++tag;
    }
    bool header(qvx_config_header*)
    {
        take(sizeof(qvx_config_header), 1);
        pad();
        mark();
        if (err)
            return false;
        qvx_scrambler s;
        qvx_unscramble(&s, b + pos, len - pos);
        return true;
    }
    uint8_t* located(uint64_t size, uint64_t count, qvx_ptr* owner, bool record)
    {
        uint64_t at = pos;
        uint8_t* p = take(size, count);
        if (!p)
            return nullptr;
        if (qvx_debug && qvx_trace) {
            if (record)
                qvx_trace("ptrread @%lx sz %d tag %d\n", static_cast<unsigned long>(at), int(size), int(tag));
            else
                qvx_trace("vecread @%lx sz %d n=%d tag %d\n", static_cast<unsigned long>(at), int(size),
                          int(count), int(tag));
        }
        pad();
        mark();
        if (err)
            return nullptr;
        owner->set(p);
        return p;
    }
    void block(qvx_ptr& owner, uint64_t size, uint64_t count, bool = false) { located(size, count, &owner, false); }
    template <typename T, size_t N>
    T* record(qvx_ptr& owner, const zero_range (&)[N])
    {
        return reinterpret_cast<T*>(located(sizeof(T), 1, &owner, true));
    }
    void array(qvx_ptr& owner, uint64_t size, uint64_t count, bool = false)
    {
        if (uint8_t* p = take(size, count))
            owner.set(p);
    }
    // The copy of the filter set's word 0 ends the mini prefix.
    bool magic_copy(qvx_config_header* hdr, qvx_filter_set* fs)
    {
        fs->cleared.clear();
        const uint8_t* copy = take(4, 1);
        if (!copy)
            return false;
        if (mini) {
            clear_after_mini(fs);
            if (qv::load_be32(copy) != QVX_CFG_MAGIC)
                fail(QVX_CFG_EMAGIC);
            return false;
        }
        hdr->mini_size = uint32_t(pos);
        return true;
    }
    static void clear_after_mini(qvx_filter_set* fs)
    {
        for (qvx_ptr* p : {&fs->strings, &fs->pairs, &fs->uri_options, &fs->event_index, &fs->event_rules,
                           &fs->insns, &fs->types, &fs->bytesets, &fs->regexes, &fs->searches, &fs->filters})
            p->clear();
        for (qv::be32* n : {&fs->strings_len, &fs->uri_options_len, &fs->n_events, &fs->n_event_rules,
                            &fs->n_insns, &fs->n_types, &fs->n_bytesets, &fs->n_regexes, &fs->n_searches,
                            &fs->n_filters, &fs->ntags})
            *n = 0;
        fs->n_pairs = 0;
    }
};

} // namespace

void qvx_cfg_set_allocator(qvx_allocator a) { g_allocator = a; }

void* qvx_cfg_alloc(size_t size) { return g_allocator.alloc ? g_allocator.alloc(size) : nullptr; }

void qvx_cfg_free(void* p)
{
    if (p && g_allocator.free)
        g_allocator.free(p);
}

void qvx_scramble(qvx_scrambler* s, uint8_t* data, size_t len)
{
    uint32_t k = s->k, i = s->i;
    for (size_t n = 0; n < len; ++n) {
        uint32_t t = k + uint32_t(kScrambleKey[i]);
        uint8_t b = data[n];
        data[n] = uint8_t(b ^ t);
        k = t + b;
        i = i == 8 ? 0 : i + 1;
    }
    s->k = k;
    s->i = i;
}

void qvx_unscramble(qvx_scrambler* s, uint8_t* data, size_t len)
{
    uint32_t k = s->k, i = s->i;
    for (size_t n = 0; n < len; ++n) {
        uint32_t t = k + uint32_t(kScrambleKey[i]);
        uint8_t b = uint8_t(data[n] ^ t);
        data[n] = b;
        k = t + b;
        i = i == 8 ? 0 : i + 1;
    }
    s->k = k;
    s->i = i;
}

int qvx_write_filters(qvx_config_header* hdr, const qvx_sink* out)
{
    if (!hdr || !out || !out->write)
        return QVX_CFG_EINVAL;
    if (int rc = check_writer_input(hdr))
        return rc;
    hdr->filter_set.get<qvx_filter_set>()->magic = QVX_CFG_MAGIC;
    hdr->revision = QVX_CFG_REVISION;
    hdr->version_major = QVX_CFG_VERSION_MAJOR;
    hdr->version_minor = QVX_CFG_VERSION_MINOR;
    hdr->version_release = QVX_CFG_VERSION_RELEASE;
    hdr->version_build = QVX_CFG_VERSION_BUILD;
    hdr->reserved24 = 0;
    hdr->nsettings = QVX_NSETTINGS;

    writer w;
    w.out = out;
    walk_layout(w, hdr);
    w.flush();
    w.scrambling = false;
    uint8_t magic[4];
    qv::store_be32(magic, QVX_CFG_MAGIC);
    w.put(magic, 4);
    w.flush();
    return w.err;
}

int qvx_read_filters_gen(size_t len, void* buf, bool mini)
{
    uint8_t* b = static_cast<uint8_t*>(buf);
    if (len < 4)
        return QVX_CFG_ERANGE;
    if (!mini && qv::load_be32(b + len - 4) != QVX_CFG_MAGIC)
        return QVX_CFG_EMAGIC;
    reader r;
    r.b = b;
    r.len = len;
    r.limit = mini ? len : len - 4;
    r.mini = mini;
    auto* hdr = reinterpret_cast<qvx_config_header*>(b);
    if (int rc = walk_layout(r, hdr))
        return rc;
    if (mini)
        return 0;
    // Nothing may stand between the last array and the trailing magic.
    return r.pos == r.limit ? 0 : QVX_CFG_ERANGE;
}

int qvx_read_filters(size_t len, void* buf) { return qvx_read_filters_gen(len, buf, false); }

int qvx_read_filters_mini(size_t len, void* buf) { return qvx_read_filters_gen(len, buf, true); }

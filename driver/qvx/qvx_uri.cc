// URI normalisation: percent escapes decoded where that is safe and re-encoded in one form, UTF-8
// sequences given by escapes tested, dot segments resolved, and bad characters, over-long URIs and
// too many segments refused. The URI module normalises each buffer it is handed as one request URI
// and matches the path with the automaton of tag 2 and the query with that of tag 3; the buffer
// itself goes on up unchanged unless edits are queued on the stack.
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_mem.h"
#include "driver/qvx/qvx.h"
#include "driver/qvx/qvx_uri.h"

namespace {

constexpr const char* AREA = "net.qvx";

uint8_t g_unreserved[256];
int8_t g_hex[256];

inline bool bit(const uint8_t* set, uint8_t c) { return set[c >> 3] & (1u << (c & 7)); }
inline void set_bit(uint8_t* set, uint8_t c) { set[c >> 3] = uint8_t(set[c >> 3] | 1u << (c & 7)); }

void default_badchar(uint8_t* set)
{
    gf_memset(set, 0, 32);
    for (int c = 0; c <= 32; ++c)
        set_bit(set, uint8_t(c));
    for (int c = 127; c < 256; ++c)
        set_bit(set, uint8_t(c));
    for (char c : {' ', '<', '>', '#', '"', '{', '}', '[', ']', '|', '\\', '^', '`'})
        set_bit(set, uint8_t(c));
}

void init_tables()
{
    if (g_hex[uint8_t('0')] == 0 && g_hex[uint8_t('1')] == 1)
        return;
    for (int c = 0; c < 256; ++c) {
        g_hex[c] = -1;
        g_unreserved[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
    }
    for (int c = 0; c < 10; ++c)
        g_hex['0' + c] = int8_t(c);
    for (int c = 0; c < 6; ++c)
        g_hex['A' + c] = g_hex['a' + c] = int8_t(10 + c);
}

// The normaliser over one input, with its output and state.
struct norm {
    const qvx_uri_opts* o;
    qvx_uri_state* st;
    uint32_t flags;

    bool query() const { return flags & QVX_UF_QUERY; }

    int put(uint8_t c)
    {
        if (st->out_len >= st->out_cap)
            return QVX_E_URI_LONG;
        st->out[st->out_len++] = c;
        return 0;
    }
    int put_hex(uint8_t b)
    {
        static const char digits[] = "0123456789ABCDEF";
        if (int rc = put('%'))
            return rc;
        if (int rc = put(uint8_t(digits[b >> 4])))
            return rc;
        return put(uint8_t(digits[b & 15]));
    }

    // Resolves a "." or ".." segment at the end of the output; 1 when one was resolved, 0 when
    // none stands there, or -501 for ".." above the root.
    int dot_segment()
    {
        uint8_t* out = st->out;
        uint32_t n = st->out_len;
        if (n >= 2 && out[n - 1] == '.' && out[n - 2] == '/') {
            st->out_len = n - 1;
            return 1;
        }
        if (n >= 3 && out[n - 1] == '.' && out[n - 2] == '.' && out[n - 3] == '/' &&
            !(o->flags & QVX_URI_NOCHECK_TRAVERSAL)) {
            for (uint32_t j = n - 3; j-- > 0;)
                if (out[j] == '/') {
                    st->out_len = j + 1;
                    return 1;
                }
            return QVX_E_URI_ROOT;
        }
        return 0;
    }

    int separator()
    {
        if (++st->seps > o->max_segs)
            return QVX_E_URI_SEGS;
        int d = dot_segment();
        if (d)
            return d < 0 ? d : 0;
        if (st->out_len + 1 > o->max_len)
            return QVX_E_URI_LONG;
        return put('/');
    }

    // A byte as it stands in the URI (or decoded ".", "/" and "\", which count as standing there).
    int raw(uint8_t c)
    {
        if (c == '/' || c == '\\')
            return query() ? put(c) : separator();
        if (c == '?')
            return put(c);
        if (bit(o->raw_bad, c))
            return QVX_E_URI_RAWBAD;
        return put(c);
    }

    const uint8_t* decoded_bad() const { return query() ? o->query_bad : o->path_bad; }

    // A byte decoded from an escape.
    int decoded(uint8_t b)
    {
        if (st->due) {
            // A continuation byte of a UTF-8 sequence.
            if (int rc = put_hex(b))
                return rc;
            if ((b & 0xC0) != 0x80)
                return QVX_E_URI_UTF8;
            st->cp = st->cp << 6 | (b & 0x3F);
            if (--st->due == 0) {
                st->state = 0;
                if (st->cp <= 255 && bit(decoded_bad(), uint8_t(st->cp)))
                    return QVX_E_URI_DECBAD;
            } else {
                st->state = st->due;
            }
            return 0;
        }
        st->state = 0;
        if (b < 128) {
            if (bit(decoded_bad(), b))
                return QVX_E_URI_DECBAD;
            if (b == '.' || b == '/' || b == '\\')
                return raw(b);
            if (g_unreserved[b])
                return put(b);
            if (int rc = put_hex(b))
                return rc;
            if (b == '%' && !(flags & QVX_UF_NODOUBLE)) {
                st->state = 8;
                st->dbl = 0;
            }
            return 0;
        }
        if (int rc = put_hex(b))
            return rc;
        if (flags & QVX_UF_LATIN1)
            return bit(decoded_bad(), b) ? QVX_E_URI_DECBAD : 0;
        if (flags & QVX_UF_NOUTF8)
            return 0;
        if (b >= 0xC2 && b <= 0xDF) {
            st->due = 1;
            st->cp = b & 0x1F;
        } else if (b >= 0xE1 && b <= 0xEF) {
            st->due = 2;
            st->cp = b & 0x0F;
        } else {
            return QVX_E_URI_UTF8;
        }
        st->state = st->due;
        return 0;
    }

    // One input byte.
    int step(uint8_t c)
    {
        switch (st->state) {
        case 6: // after "%"
            if (g_hex[c] >= 0) {
                st->d1 = c;
                st->state = 7;
                return 0;
            }
            return lenient_escape(c, false);
        case 7: // after "%" and one digit
            if (g_hex[c] >= 0) {
                auto b = uint8_t(g_hex[st->d1] << 4 | g_hex[c]);
                if (st->watch) {
                    // Inside the double-escape watch an escaped hexadecimal digit counts as one.
                    if (g_hex[b] >= 0) {
                        if (st->dbl)
                            return QVX_E_URI_DOUBLE;
                        st->dbl = 1;
                        st->state = 8;
                        return put(b);
                    }
                    st->watch = 0;
                }
                return decoded(b);
            }
            return lenient_escape(c, true);
        case 8: // the watch after an escaped "%"
            if (c == '%') {
                st->watch = 1;
                st->state = 6;
                return 0;
            }
            if (g_hex[c] >= 0) {
                if (st->dbl)
                    return QVX_E_URI_DOUBLE;
                st->dbl = 1;
                return put(c);
            }
            st->state = 0;
            st->watch = 0;
            return plain(c);
        case 0:
            return plain(c);
        default: // a continuation escape is due
            if (c != '%')
                return QVX_E_URI_UTF8;
            st->state = 6;
            return 0;
        }
    }

    int lenient_escape(uint8_t c, bool have_digit)
    {
        if (!(flags & QVX_UF_LENIENT))
            return QVX_E_URI_ESCAPE;
        st->state = 0;
        st->watch = 0;
        if (st->due)
            return QVX_E_URI_UTF8;
        if (int rc = put('%'))
            return rc;
        if (have_digit)
            if (int rc = plain(st->d1))
                return rc;
        return plain(c);
    }

    int plain(uint8_t c)
    {
        if (c == '%') {
            st->state = 6;
            st->watch = 0;
            return 0;
        }
        return raw(c);
    }
};

} // namespace

void qvx_uri_init() { init_tables(); }

void qvx_uri_set_options(const qvx_uri_options* in, qvx_uri_opts* o)
{
    init_tables();
    gf_memset(o, 0, sizeof *o);
    uint16_t flags = in ? in->flags.get() : 0;
    if (in && (flags & QVX_URI_RAW_GIVEN)) {
        gf_memmove(o->raw_bad, in->raw_disallowed, 32);
        if (!(flags & QVX_URI_CTRL_RAW)) {
            for (int c = 0; c <= 32; ++c)
                set_bit(o->raw_bad, uint8_t(c));
            set_bit(o->raw_bad, 127);
        }
        if (!(flags & QVX_URI_LATIN1_RAW))
            for (int c = 128; c < 256; ++c)
                set_bit(o->raw_bad, uint8_t(c));
    } else {
        default_badchar(o->raw_bad);
    }
    if (in) {
        gf_memmove(o->path_bad, in->uri_disallowed, 32);
        gf_memmove(o->query_bad, in->query_disallowed, 32);
    }
    o->max_segs = in && in->max_pathdepth.get() ? in->max_pathdepth.get() : 100;
    o->max_len = in && in->max_pathlen.get() ? in->max_pathlen.get() : 512;
    o->flags = flags;
}

void qvx_uri_options_of(const qvx_filter_set* fs, qvx_uri_opts* o)
{
    const qvx_uri_options* in = nullptr;
    if (fs && fs->uri_options_len.get() == sizeof(qvx_uri_options))
        in = fs->uri_options.get<const qvx_uri_options>();
    qvx_uri_set_options(in, o);
}

int qvx_urinormalize(const qvx_uri_opts* o, qvx_uri_state* st, const uint8_t* in, uint32_t len, uint32_t flags)
{
    norm n{o, st, flags};
    for (uint32_t i = 0; i < len; ++i) {
        uint8_t c = in[i];
        if (c == '?' && !(flags & QVX_UF_QUERY) && (st->state == 0 || st->state == 8)) {
            st->state = 0;
            st->watch = 0;
            // The end of the path: a last "." or ".." segment resolves as at a separator.
            int rc = n.dot_segment();
            if (rc >= 0)
                rc = n.put('?');
            if (rc < 0) {
                st->err_pos = i;
                return rc;
            }
            return int(i + 1);
        }
        if (int rc = n.step(c)) {
            st->err_pos = i;
            return rc;
        }
    }
    return int(len);
}

int qvx_urifinish(const qvx_uri_opts* o, qvx_uri_state* st, uint32_t flags)
{
    norm n{o, st, flags};
    if (st->state == 6 || st->state == 7) {
        if (!(flags & QVX_UF_LENIENT) || st->due)
            return QVX_E_URI_STATE;
        int rc = n.put('%');
        if (rc == 0 && st->state == 7)
            rc = n.put(st->d1);
        st->state = 0;
        if (rc)
            return rc;
    } else if (st->state != 0 && st->state != 8) {
        return QVX_E_URI_STATE;
    }
    if (!(flags & QVX_UF_QUERY)) {
        int rc = n.dot_segment();
        if (rc < 0)
            return rc;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// The URI module

namespace {

struct uri_mod {
    qvx_scan_mod s; // the matching state of the pass under way
    uint32_t optbits;
    qvx_uri_state st;
};

// Matches one pass's output with the tag's automaton in blocks of at most 2,048 bytes.
int uri_match(qvx_ctx* ctx, uri_mod* u, uint32_t tag, const uint8_t* out, uint32_t len, uint32_t pos0)
{
    const qvx_filter_set* fs = ctx->fs;
    if (!fs || tag >= fs->ntags.get() || fs->tags[tag].n_states.get() == 0)
        return 0;
    qvx_scan_mod* s = &u->s;
    qvx_cq_drain(ctx->cs, s);
    s->tag = tag;
    s->state = 0;
    s->lb_len = 0;
    // The URI's rules run with their own match positions, rules and filters.
    qvx_mod* keep_cur = ctx->cur;
    uint32_t keep_pos = ctx->pos;
    const qvx_pattern_rule* keep_rule = ctx->rule;
    const qvx_filter_rec* keep_filter = ctx->filter;
    uint32_t* keep_area = ctx->area;
    const uint8_t* keep_pending = s->m.pending;
    uint32_t keep_len = s->m.pending_len, keep_begin = s->m.begin, keep_end = s->m.end;
    ctx->cur = &s->m;
    s->m.kind = QVX_MK_SCAN;
    int rc = 0;
    for (uint32_t at = 0; at < len && rc == 0;) {
        uint32_t block = len - at > QVX_SCAN_BLOCK ? QVX_SCAN_BLOCK : len - at;
        qvx_matchbox* box = qvx_matchbox_get();
        if (!box) {
            rc = qvx_log_err(ctx, QVX_E_NOMEM, pos0 + at, "mbox-alloc");
            break;
        }
        s->m.pending = out + at;
        s->m.pending_len = block;
        s->m.begin = pos0 + at;
        s->m.end = pos0 + at + block;
        core_stats_add(QVX_STAT_SCANNED, block);
        qvx_match(ctx, block, out + at, &fs->tags[tag], s, box);
        rc = qvx_processmatch(ctx, box, out + at, block);
        qvx_matchbox_put(box);
        if (rc == 0 && s->m.pending_len == 0)
            break; // a program emptied the module
        uint32_t keep = block < QVX_LOOKBACK ? block : QVX_LOOKBACK;
        gf_memmove(s->lb, out + at + block - keep, keep);
        s->lb_len = keep;
        at += block;
    }
    s->m.kind = QVX_MK_URI;
    s->m.pending = keep_pending;
    s->m.pending_len = keep_len;
    s->m.begin = keep_begin;
    s->m.end = keep_end;
    ctx->cur = keep_cur;
    ctx->pos = keep_pos;
    ctx->rule = keep_rule;
    ctx->filter = keep_filter;
    ctx->area = keep_area;
    qvx_cq_drain(ctx->cs, s);
    return rc;
}

int scan_uri(qvx_ctx* ctx, uri_mod* u, const qvx_uri_opts* o, const uint8_t* in, uint32_t len, uint32_t flags,
             uint32_t tag, uint32_t* consumed)
{
    uint32_t start = u->st.out_len;
    int n = qvx_urinormalize(o, &u->st, in, len, flags);
    if (n < 0)
        return n;
    *consumed = uint32_t(n);
    if (uint32_t(n) == len)
        if (int rc = qvx_urifinish(o, &u->st, flags))
            return rc;
    if (flags & QVX_UF_NOMATCH)
        return 0;
    return uri_match(ctx, u, tag, u->st.out + start, u->st.out_len - start, start);
}

int uri_process(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m)
{
    auto* u = reinterpret_cast<uri_mod*>(m);
    qvx_uri_opts o;
    qvx_uri_options_of(ctx->fs, &o);
    uint32_t flags = ctx->rule && ctx->area ? ctx->area[QVX_AW_R0 + 3] : u->optbits;
    uint32_t body = len;
    if (ctx->rule) {
        uint32_t keep = ctx->rule->pat_len;
        if (len < keep)
            return qvx_pushup(ctx, data, len);
        body = len - keep;
    }
    uint8_t* out = qvx_tagbuf_alloc(ctx);
    if (!out)
        return qvx_log_err(ctx, QVX_E_NOMEM, m->begin, "uri-alloc");
    core_stats_add(QVX_STAT_URI, body);
    gf_memset(&u->st, 0, sizeof u->st);
    u->st.out = out;
    u->st.out_cap = qvx_tagbuf_room();
    int rc = 0;
    uint32_t used = 0;
    const char* name = "uri-normalize";
    if (!(flags & QVX_UF_QUERY)) {
        rc = scan_uri(ctx, u, &o, data, body, flags | ((o.flags & QVX_URI_LATIN1_URI) ? uint32_t(QVX_UF_LATIN1) : 0u), 2, &used);
    }
    if (rc == 0 && ((flags & QVX_UF_QUERY) || used < body)) {
        uint32_t qflags = flags | QVX_UF_QUERY | ((o.flags & QVX_URI_LATIN1_QUERY) ? uint32_t(QVX_UF_LATIN1) : 0u);
        uint32_t qused = 0;
        gf_memset(&u->st, 0, offsetof(qvx_uri_state, out));
        rc = scan_uri(ctx, u, &o, data + used, body - used, qflags, 3, &qused);
        if (rc == 0 && qused < body - used) {
            rc = QVX_E_URI_STATE;
            name = "uri-query2long";
        }
        u->st.err_pos += used;
    }
    if (rc == QVX_E_URI_STATE && name[4] == 'n')
        name = "uri-utf8state";
    if (rc <= -500 && rc >= -509)
        rc = qvx_log_err(ctx, rc, m->begin + u->st.err_pos, name);
    else if (rc == 0 && !(flags & QVX_UF_NOMATCH) && ctx->stack->edits && !(flags & QVX_UF_EDIT_INPUT))
        rc = qvx_edit_and_pushup(ctx, u->st.out, u->st.out_len, data + body, len - body, "uri-edbuf-full",
                                 "uri-edbuf-alloc");
    else if (rc == 0 && !(flags & QVX_UF_NOMATCH) && ctx->stack->edits)
        rc = qvx_edit_and_pushup(ctx, data, body, data + body, len - body, "uri-edbuf-full", "uri-edbuf-alloc");
    else if (rc == 0)
        rc = qvx_pushup(ctx, data, len);
    gf_memset(&u->st, 0, sizeof u->st);
    qvx_tagbuf_free(out);
    m->pending = nullptr;
    m->pending_len = 0;
    return rc;
}

} // namespace

qvx_mod* create_uri(qvx_ctx* ctx)
{
    init_tables();
    auto* u = static_cast<uri_mod*>(qvx_modalloc(ctx, sizeof(uri_mod)));
    if (!u)
        return nullptr;
    gf_memset(u, 0, sizeof *u);
    u->s.m.process = uri_process;
    u->s.tag = 2;
    u->optbits = ctx->area ? ctx->area[QVX_AW_R0 + 3] : 0;
    return &u->s.m;
}

int destroy_uri(qvx_ctx* ctx, qvx_mod* m)
{
    auto* u = reinterpret_cast<uri_mod*>(m);
    int rc = 0;
    if (u->st.state != 0 && u->st.state != 8 && !(u->optbits & QVX_UF_LENIENT))
        rc = QVX_E_URI_STATE;
    if (ctx && ctx->cs)
        qvx_cq_drain(ctx->cs, &u->s);
    u->s.tree.node = nullptr;
    qvx_cleanup(m);
    return rc;
}

int qvx_uriprocfn(qvx_ctx* ctx, const uint8_t* data, uint32_t len)
{
    qvx_mod* cur = ctx->cur;
    if (!cur || !cur->up)
        return QVX_E_NOMEM;
    qvx_mod* m = qvx_mod_create(ctx, QVX_MK_URI);
    if (!m)
        return QVX_E_NOMEM;
    qvx_stack* st = ctx->stack;
    m->up = cur->up;
    m->down = cur;
    cur->up->down = m;
    cur->up = m;
    m->begin = cur->begin;
    m->end = m->begin + len;
    m->pending = data;
    m->pending_len = len;
    ctx->cur = m;
    int rc = m->process(ctx, data, len, m);
    ctx->cur = cur;
    cur->up = m->up;
    m->up->down = cur;
    (void)st;
    int drc = qvx_mod_destroy(ctx, m);
    QVA_TRACE(3, AREA, "uriprocfn %d %d\n", rc, drc);
    return rc ? rc : drc;
}

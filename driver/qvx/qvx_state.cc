// Per-connection state: allocation and release, the memory blocks of tag buffers and modules, and
// the string registers.
#include "driver/core/core_stats.h"
#include "driver/platform/gf_mem.h"
#include "driver/qvx/qvx.h"

struct qvx_memblk {
    uint32_t mark;   // QVX_BLOCK_MARK in the low bits, bit 31 released, bit 30 module
    uint32_t size;   // bytes behind the header
    qvx_memblk* next;
};
static_assert(sizeof(qvx_memblk) == 16);

namespace {

constexpr uint32_t BLOCK_MARK = 0xB10CFADE & 0x3FFFFFFF;
constexpr uint32_t BLOCK_RELEASED = 1u << 31, BLOCK_MODULE = 1u << 30;

void count_release(uint32_t mark)
{
    core_stats_inc(mark & BLOCK_MODULE ? QVX_STAT_MOD_FREED : QVX_STAT_TAGBUF_FREED);
}

void* block_alloc(constate* cs, uint32_t size, bool module)
{
    auto* b = static_cast<qvx_memblk*>(gf_zalloc(size_t(size) + sizeof(qvx_memblk)));
    if (!b)
        return nullptr;
    b->mark = BLOCK_MARK | (module ? BLOCK_MODULE : 0);
    b->size = size;
    b->next = cs->blocks;
    cs->blocks = b;
    return b + 1;
}

// A block of filter areas: records of 1 + QVX_AREA_WORDS words (the area number, then the area).
struct area_block {
    area_block* next;
    uint32_t n;
    uint32_t pad;
};
constexpr uint32_t AREA_REC_WORDS = 1 + QVX_AREA_WORDS;
constexpr uint32_t AREA_FIRST_BLOCK = 4, AREA_MAX_BLOCK = 64;

void free_areas(constate* cs)
{
    gf_free(cs->area_tab);
    for (auto* b = static_cast<area_block*>(cs->area_blocks); b;) {
        area_block* next = b->next;
        gf_free(b);
        b = next;
    }
    cs->area_tab = nullptr;
    cs->area_bits = cs->area_used = 0;
    cs->area_blocks = nullptr;
    cs->area_left = cs->area_block_n = 0;
}

// Doubles the table (8 slots at first), or makes the first one.
bool grow_area_tab(constate* cs)
{
    uint32_t bits = cs->area_bits ? cs->area_bits + 1 : 3;
    auto** tab = static_cast<uint32_t**>(gf_zalloc(sizeof(uint32_t*) << bits));
    if (!tab)
        return false;
    uint32_t mask = (1u << bits) - 1;
    if (cs->area_bits)
        for (uint32_t i = 0; i < 1u << cs->area_bits; ++i)
            if (uint32_t* rec = cs->area_tab[i]) {
                uint32_t j = qvx_area_slot(rec[0], bits);
                while (tab[j])
                    j = (j + 1) & mask;
                tab[j] = rec;
            }
    gf_free(cs->area_tab);
    cs->area_tab = tab;
    cs->area_bits = bits;
    return true;
}

// A zero record from the newest block, or a new block twice the last one's size (4 to 64 records).
uint32_t* take_area_rec(constate* cs)
{
    if (!cs->area_left) {
        uint32_t n = cs->area_block_n ? cs->area_block_n * 2 : AREA_FIRST_BLOCK;
        if (n > AREA_MAX_BLOCK)
            n = AREA_MAX_BLOCK;
        auto* b = static_cast<area_block*>(gf_zalloc(sizeof(area_block) + size_t(n) * AREA_REC_WORDS * 4));
        if (!b)
            return nullptr;
        b->n = n;
        b->next = static_cast<area_block*>(cs->area_blocks);
        cs->area_blocks = b;
        cs->area_block_n = cs->area_left = n;
    }
    auto* b = static_cast<area_block*>(cs->area_blocks);
    uint32_t* first = reinterpret_cast<uint32_t*>(b + 1);
    return first + size_t(b->n - cs->area_left--) * AREA_REC_WORDS;
}

} // namespace

uint32_t* qvx_filter_area(constate* cs, const qvx_filter_set* fs, uint32_t k, uint32_t seq)
{
    if (k >= QVX_MAX_TAGS || !cs->tag_filter_start[k])
        return nullptr;
    uint32_t t = cs->id.tags[k];
    if (t >= fs->n_ids.get() || seq >= fs->filter_count.get<const qv::be32>()[t].get())
        return nullptr;
    uint32_t index = cs->tag_filter_start[k] + seq;
    if (index >= cs->n_areas)
        return nullptr;
    if (uint32_t* area = qvx_area_find(cs, index))
        return area;
    // Not made yet: within the connection's bound, at most half the slots in use.
    if (cs->area_used >= QVX_MAX_CONN_AREAS)
        return nullptr;
    if ((cs->area_used + 1) * 2 > (cs->area_bits ? 1u << cs->area_bits : 0) && !grow_area_tab(cs))
        return nullptr;
    uint32_t* rec = take_area_rec(cs);
    if (!rec)
        return nullptr;
    rec[0] = index;
    const auto* filters = fs->filters.get<const qvx_filter_rec>();
    rec[1 + QVX_AW_R0] = filters[fs->first_filter.get<const qv::be32>()[t].get() + seq].init_state.get();
    uint32_t mask = (1u << cs->area_bits) - 1, j = qvx_area_slot(index, cs->area_bits);
    while (cs->area_tab[j])
        j = (j + 1) & mask;
    cs->area_tab[j] = rec;
    cs->area_used++;
    return rec + 1;
}

size_t qvx_constate_bytes(const constate* cs)
{
    size_t n = sizeof(constate) + (cs->areas ? size_t(QVX_AREA_BYTES) : 0) + size_t(cs->n_counters) * 4;
    if (cs->area_bits)
        n += sizeof(uint32_t*) << cs->area_bits;
    for (auto* b = static_cast<const area_block*>(cs->area_blocks); b; b = b->next)
        n += sizeof(area_block) + size_t(b->n) * AREA_REC_WORDS * 4;
    for (const qvx_memblk* b = cs->blocks; b; b = b->next)
        n += sizeof(qvx_memblk) + b->size;
    if (cs->strings)
        n += 32 * QVX_NSTRINGS;
    return n + qvx_cq_bytes(cs);
}

constate* qvx_constate_alloc(const qvx_identity* id)
{
    auto* cs = static_cast<constate*>(gf_zalloc(sizeof(constate)));
    if (!cs) {
        core_stats_inc(QVX_STAT_CONSTATE_ALLOC_FAIL);
        return nullptr;
    }
    if (id)
        cs->id = *id;
    cs->free_string = -1;
    qvx_stack_reset(&cs->fwd);
    qvx_stack_reset(&cs->bwd);
    core_stats_inc(QVX_STAT_CONSTATE_ALLOC);
    return cs;
}

void qvx_free_state(constate* cs)
{
    if (cs->flags & QVX_CS_SPLIT) {
        gf_free(cs->areas);
        gf_free(cs->counters);
    } else {
        gf_free(cs->areas);
    }
    cs->areas = nullptr;
    cs->counters = nullptr;
    free_areas(cs);
    cs->flags &= ~QVX_CS_SPLIT;
    cs->n_areas = cs->n_counters = 0;
}

void qvx_constate_cleanup(constate* cs)
{
    qvx_free_state(cs);
    // The modules first: their pending matches live in the entry blocks.
    qvx_modcleanup(&cs->fwd);
    qvx_modcleanup(&cs->bwd);
    qvx_cq_free_blocks(cs);
    gf_free(cs->strings);
    cs->strings = nullptr;
    cs->free_string = -1;
}

void qvx_constate_free(constate* cs)
{
    if (!cs)
        return;
    qvx_constate_cleanup(cs);
    for (qvx_memblk* b = cs->blocks; b;) {
        qvx_memblk* next = b->next;
        count_release(b->mark);
        gf_free(b);
        b = next;
    }
    gf_free(cs);
    core_stats_inc(QVX_STAT_CONSTATE_FREE);
}

void qvx_constate_reset(constate* cs) { cs->generation = 0; }

void qvx_docleanup(qvx_ctx* ctx)
{
    gf_free(ctx->drule);
    ctx->drule = nullptr;
    if (constate* cs = ctx->cs) {
        qvx_memblk* keep = nullptr;
        for (qvx_memblk* b = cs->blocks; b;) {
            qvx_memblk* next = b->next;
            if (b->mark & BLOCK_RELEASED) {
                count_release(b->mark);
                gf_free(b);
            } else {
                b->next = keep;
                keep = b;
            }
            b = next;
        }
        cs->blocks = keep;
    }
    for (qvx_outpiece* p = ctx->out_first.next; p;) {
        qvx_outpiece* next = p->next;
        gf_free(p);
        p = next;
    }
    ctx->out_first.next = nullptr;
    ctx->out_first.data = nullptr;
    ctx->out_first.len = 0;
    ctx->out_tail = &ctx->out_first;
    ctx->out_total = 0;
}

uint8_t* qvx_tagbuf_alloc(qvx_ctx* ctx)
{
    return static_cast<uint8_t*>(block_alloc(ctx->cs, QVX_TAGBUF_SIZE - sizeof(qvx_memblk), false));
}

uint32_t qvx_tagbuf_room() { return QVX_TAGBUF_SIZE - sizeof(qvx_memblk); }

void qvx_cleanup(void* block)
{
    if (!block)
        return;
    qvx_memblk* b = static_cast<qvx_memblk*>(block) - 1;
    if ((b->mark & ~(BLOCK_RELEASED | BLOCK_MODULE)) != BLOCK_MARK || (b->mark & BLOCK_RELEASED)) {
        // A block released twice or not ours: keep it rather than corrupt the list.
        core_stats_inc(QVX_STAT_FAULT);
        return;
    }
    b->mark |= BLOCK_RELEASED;
}

void qvx_tagbuf_free(void* buf) { qvx_cleanup(buf); }

void* qvx_modalloc(qvx_ctx* ctx, uint32_t size) { return block_alloc(ctx->cs, size, true); }


// ---------------------------------------------------------------------------------------------------
// String registers: 32 slots of 32 bytes, byte 0 the length (255 free), the free list kept in
// bytes 8-11 of a free slot as the next slot number.

namespace {

constexpr uint8_t SLOT_FREE = 255;

uint8_t* slot_of(constate* cs, uint32_t h)
{
    if ((h & 0xFFFFFF00) != QVX_STR_HANDLE || (h & 0xFF) >= QVX_NSTRINGS || !cs->strings) {
        core_stats_inc(QVX_STAT_STRING_ERR);
        cs->flags |= QVX_CS_RTERR;
        return nullptr;
    }
    uint8_t* s = cs->strings + 32 * (h & 0xFF);
    if (s[0] > QVX_STR_MAX) {
        core_stats_inc(QVX_STAT_STRING_ERR);
        cs->flags |= QVX_CS_RTERR;
        return nullptr;
    }
    return s;
}

int32_t next_free(const uint8_t* s)
{
    int32_t n;
    gf_memmove(&n, s + 8, 4);
    return n;
}

void set_next_free(uint8_t* s, int32_t n) { gf_memmove(s + 8, &n, 4); }

bool is_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

int strop_alloc(constate* cs)
{
    if (!cs->strings) {
        cs->strings = static_cast<uint8_t*>(gf_zalloc(32 * QVX_NSTRINGS));
        if (!cs->strings)
            return QVX_E_NOMEM;
        for (uint32_t i = 0; i < QVX_NSTRINGS; ++i) {
            cs->strings[32 * i] = SLOT_FREE;
            set_next_free(cs->strings + 32 * i, i + 1 < QVX_NSTRINGS ? int32_t(i + 1) : -1);
        }
        cs->free_string = 0;
    }
    if (cs->free_string < 0)
        return QVX_E_NOMEM;
    uint32_t i = uint32_t(cs->free_string);
    uint8_t* s = cs->strings + 32 * i;
    cs->free_string = next_free(s);
    gf_memset(s, 0, 32);
    return int(QVX_STR_HANDLE | i);
}

int strop_free(constate* cs, uint32_t h)
{
    uint8_t* s = slot_of(cs, h);
    if (!s)
        return -1; // a free slot is refused too: freeing it again would hand it out twice
    s[0] = SLOT_FREE;
    set_next_free(s, cs->free_string);
    cs->free_string = int32_t(h & 0xFF);
    return 0;
}

int strop_load(constate* cs, uint32_t h, const uint8_t* data, uint32_t len)
{
    uint8_t* s = slot_of(cs, h);
    if (!s)
        return -1;
    uint32_t room = QVX_STR_MAX - s[0];
    uint32_t n = len < room ? len : room;
    gf_memmove(s + 1 + s[0], data, n);
    s[0] = uint8_t(s[0] + n);
    return 0;
}

int strop_cat(constate* cs, uint32_t dst, uint32_t src)
{
    uint8_t* from = slot_of(cs, src);
    if (!from || !slot_of(cs, dst))
        return -1;
    uint8_t copy[32];
    gf_memmove(copy, from, 32); // the source may be the destination
    return strop_load(cs, dst, copy + 1, copy[0]);
}

int strop_substr(constate* cs, uint32_t h, int32_t start, int32_t count)
{
    uint8_t* s = slot_of(cs, h);
    if (!s)
        return -1;
    uint32_t len = s[0];
    uint32_t from = start < 0 ? 0 : (uint32_t(start) < len ? uint32_t(start) : len);
    uint32_t n = count < 0 ? 0 : uint32_t(count);
    if (n > len - from)
        n = len - from;
    gf_memmove(s + 1, s + 1 + from, n);
    s[0] = uint8_t(n);
    return 0;
}

int strop_trunk(constate* cs, uint32_t h, int32_t n)
{
    uint8_t* s = slot_of(cs, h);
    if (!s)
        return -1;
    uint32_t want = n < 0 ? 0 : (uint32_t(n) > QVX_STR_MAX ? QVX_STR_MAX : uint32_t(n));
    if (want > s[0])
        gf_memset(s + 1 + s[0], 0, want - s[0]);
    s[0] = uint8_t(want);
    return 0;
}

int strop_len(constate* cs, uint32_t h)
{
    uint8_t* s = slot_of(cs, h);
    return s ? s[0] : 0;
}

const uint8_t* strop_str(constate* cs, uint32_t h)
{
    static const uint8_t empty[1] = {0};
    uint8_t* s = slot_of(cs, h);
    return s ? s + 1 : empty;
}

int strop_get(constate* cs, uint32_t h, int32_t index)
{
    uint8_t* s = slot_of(cs, h);
    if (!s || index < 0 || index >= s[0])
        return -1;
    return s[1 + index];
}

int strop_set(constate* cs, uint32_t h, int32_t index, uint8_t value)
{
    uint8_t* s = slot_of(cs, h);
    if (!s || index < 0 || index >= s[0])
        return -1;
    s[1 + index] = value;
    return 0;
}

namespace {

// The text of a string register after its leading blanks; null for an invalid handle.
const uint8_t* skip_blanks(constate* cs, uint32_t h, uint32_t* i, uint32_t* len)
{
    uint8_t* s = slot_of(cs, h);
    if (!s)
        return nullptr;
    *i = 0;
    *len = s[0];
    while (*i < *len && is_blank(s[1 + *i]))
        ++*i;
    return s;
}

} // namespace

int32_t strop_tod(constate* cs, uint32_t h)
{
    uint32_t i, len;
    const uint8_t* s = skip_blanks(cs, h, &i, &len);
    if (!s)
        return 0;
    uint32_t digits = 0;
    int32_t v = 0;
    for (; i < len && s[1 + i] >= '0' && s[1 + i] <= '9'; ++i, ++digits)
        v = v * 10 + (s[1 + i] - '0');
    return digits >= 1 && digits <= 9 ? v : 0;
}

int32_t strop_tox(constate* cs, uint32_t h)
{
    uint32_t i, len;
    const uint8_t* s = skip_blanks(cs, h, &i, &len);
    if (!s)
        return 0;
    uint32_t digits = 0, v = 0;
    for (; i < len; ++i, ++digits) {
        uint8_t c = s[1 + i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return -1;
        v = v << 4 | d;
    }
    return digits >= 1 && digits <= 8 ? int32_t(v) : 0;
}

int stropi_fmtx(uint8_t* buf, uint32_t value)
{
    static const char hexchar[] = "0123456789abcdef";
    for (int i = 7; i >= 0; --i, value >>= 4)
        buf[i] = uint8_t(hexchar[value & 15]);
    return 8;
}

int stropi_fmtd(uint8_t* buf, uint32_t room, int32_t value)
{
    uint8_t tmp[12];
    uint32_t n = 0;
    uint32_t mag = value < 0 ? uint32_t(0) - uint32_t(value) : uint32_t(value);
    do {
        tmp[n++] = uint8_t('0' + mag % 10);
        mag /= 10;
    } while (mag);
    if (value < 0)
        tmp[n++] = '-';
    if (n >= room)
        return 0;
    for (uint32_t i = 0; i < n; ++i)
        buf[i] = tmp[n - 1 - i];
    return int(n);
}

int strop_fmtx(constate* cs, uint32_t h, uint32_t value)
{
    uint8_t* s = slot_of(cs, h);
    if (!s || s[0] > 23)
        return -1;
    s[0] = uint8_t(s[0] + stropi_fmtx(s + 1 + s[0], value));
    return 0;
}

int strop_fmtd(constate* cs, uint32_t h, int32_t value)
{
    uint8_t* s = slot_of(cs, h);
    if (!s || s[0] > 30)
        return -1;
    int n = stropi_fmtd(s + 1 + s[0], QVX_STR_MAX - s[0], value);
    if (n == 0)
        return -1;
    s[0] = uint8_t(s[0] + n);
    return 0;
}

#include "driver/core/core_stats.h"

#include <atomic>

#include "driver/core/core_dom.h"
#include "driver/core/core_trace.h"
#include "driver/core/core_version.h"
#include "driver/core/qva_dispatch.h"
#include "driver/platform/gf_platform.h"

namespace {

// Set up and torn down single-threaded; read by every counter update.
qva_stats_header_s* g_header;
std::atomic<uint64_t*> g_blocks;
int g_ncpu;

// A counter whose value is a count of events (cleared by ioctl 7), as opposed to the live byte and
// block counts of the memory pools, which a clear would corrupt.
bool clearable(unsigned word)
{
    if (word < QVA_STATS_COUNTERS)
        return true;
    return (word - QVA_STATS_COUNTERS) % 3 == QVA_STATS_POOL_ALLOCS;
}

// Sums every CPU into sums[], taking the clearable counters away when clear is set.
void accumulate(uint64_t* sums, bool clear)
{
    uint64_t* blocks = g_blocks.load(std::memory_order_acquire);
    for (unsigned w = 0; w < QVA_STATS_WORDS; w++)
        sums[w] = 0;
    if (!blocks)
        return;
    for (int c = 0; c < g_ncpu; c++) {
        uint64_t* block = blocks + size_t(c) * QVA_STATS_WORDS;
        for (unsigned w = 0; w < QVA_STATS_WORDS; w++)
            sums[w] += (clear && clearable(w)) ? gf_counter_take(&block[w]) : gf_counter_read(&block[w]);
    }
}

// Gives taken counts back when they could not be delivered.
void restore(const uint64_t* sums)
{
    uint64_t* blocks = g_blocks.load(std::memory_order_acquire);
    if (!blocks)
        return;
    int cpu = gf_get_cpu();
    uint64_t* block = blocks + size_t(cpu < g_ncpu ? cpu : 0) * QVA_STATS_WORDS;
    for (unsigned w = 0; w < QVA_STATS_WORDS; w++)
        if (clearable(w) && sums[w])
            gf_counter_add(&block[w], sums[w]);
    gf_put_cpu(cpu);
}

void fill_record(qva_stats_s* rec, const uint64_t* sums)
{
    for (unsigned w = 0; w < QVA_STATS_WORDS; w++)
        rec->sum[w] = sums[w];
    rec->hdr.n_cpus = 1;
    rec->hdr.n_counters = QVA_STATS_COUNTERS;
}

int stats_ioctl(const qva_ioctl_args* a)
{
    return qva_get_stats(a->dom, a->in, a->in_len, QVA_COPY_FROM_USER, a->out, a->out_len, QVA_COPY_TO_USER,
                         a->produced, a->fn == qva_ioctl_fn(QVA_IOCTL_GET_STATS_CLEAR));
}

int trace_get_ioctl(const qva_ioctl_args* a)
{
    char text[QVA_TRACE_AREAS_SIZE + 32];
    int n = qva_trace_get(text, sizeof(text));
    if (n < 0)
        return n;
    uint32_t len = uint32_t(n) + 1;
    if (a->out_len < len)
        return GF_ERR_NOSPACE;
    int rc = qva_copy_out(a->out, text, len, QVA_COPY_TO_USER);
    if (rc == 0)
        *a->produced = len;
    return rc;
}

int trace_set_ioctl(const qva_ioctl_args* a)
{
    char text[QVA_TRACE_AREAS_SIZE];
    uint32_t len = a->in_len < sizeof(text) - 1 ? a->in_len : uint32_t(sizeof(text) - 1);
    int rc = qva_copy_in(text, a->in, len, QVA_COPY_FROM_USER);
    if (rc != 0)
        return rc;
    text[len] = '\0';
    return qva_trace_cfg(text);
}

struct ioctl_row {
    uint32_t fn;
    uint32_t needs;
    qva_ioctl_handler handler;
};

const ioctl_row kIoctls[] = {
    {qva_ioctl_fn(QVA_IOCTL_GET_STATS), QVA_NEEDS_IN | QVA_NEEDS_OUT, stats_ioctl},
    {qva_ioctl_fn(QVA_IOCTL_GET_STATS_CLEAR), QVA_NEEDS_IN | QVA_NEEDS_OUT, stats_ioctl},
    {qva_ioctl_fn(QVA_IOCTL_GET_TRACE_CONFIG), QVA_NEEDS_OUT, trace_get_ioctl},
    {qva_ioctl_fn(QVA_IOCTL_SET_TRACE_CONFIG), QVA_NEEDS_IN, trace_set_ioctl},
};

} // namespace

int core_stats_init()
{
    g_ncpu = gf_get_max_cpu();
    uint64_t* blocks = static_cast<uint64_t*>(gf_zalloc(size_t(g_ncpu) * QVA_STATS_WORDS * sizeof(uint64_t)));
    qva_stats_header_s* header = static_cast<qva_stats_header_s*>(gf_zalloc(sizeof(qva_stats_header_s)));
    if (!blocks || !header) {
        gf_free(blocks);
        gf_free(header);
        return GF_ERR_NOMEM;
    }
    header->major = QVA_VERSION_MAJOR;
    header->minor = QVA_VERSION_MINOR;
    header->patch = QVA_VERSION_PATCH;
    header->build = QVA_VERSION_BUILD;
    header->counters = uint64_t(uintptr_t(blocks));
    header->n_counters = QVA_STATS_COUNTERS;
    header->n_pools = QVA_STATS_POOLS;
    header->n_cpus = uint16_t(g_ncpu);
    g_header = header;
    g_blocks.store(blocks, std::memory_order_release);
    gf_alloc_set_stats_buffer(header);
    for (const ioctl_row& r : kIoctls)
        qva_ioctl_register(r.fn, r.needs, r.handler);
    return 0;
}

void core_stats_exit()
{
    for (const ioctl_row& r : kIoctls)
        qva_ioctl_unregister(r.fn, r.handler);
    gf_alloc_set_stats_buffer(nullptr);
    uint64_t* blocks = g_blocks.exchange(nullptr);
    gf_free(blocks);
    gf_free(g_header);
    g_header = nullptr;
}

qva_stats_header_s* core_stats_header()
{
    return g_header;
}

namespace {

// Calls add with the calling CPU's block of counters; nothing when the counters are not set up.
template <class Add>
void on_this_cpu(Add add)
{
    uint64_t* blocks = g_blocks.load(std::memory_order_acquire);
    if (!blocks)
        return;
    // The atomic add is right on whichever CPU the thread has moved to since: no hold on this one.
    int cpu = gf_get_cpu_unsafe();
    if (cpu < g_ncpu)
        add(blocks + size_t(cpu) * QVA_STATS_WORDS);
}

} // namespace

void core_stats_add(unsigned counter, uint64_t n)
{
    if (counter < QVA_STATS_COUNTERS)
        on_this_cpu([&](uint64_t* block) { gf_counter_add(&block[counter], n); });
}

void core_stats_add2(unsigned counter, uint64_t n, unsigned counter2, uint64_t n2)
{
    on_this_cpu([&](uint64_t* block) {
        if (counter < QVA_STATS_COUNTERS)
            gf_counter_add(&block[counter], n);
        if (counter2 < QVA_STATS_COUNTERS && n2)
            gf_counter_add(&block[counter2], n2);
    });
}

int qva_accum_cpu_stats(core_dom*, qva_stats_s* rec)
{
    if (!rec)
        return GF_ERR_INVAL;
    if (rec->hdr.n_cpus == 0 || rec->hdr.n_counters < QVA_STATS_COUNTERS)
        return GF_ERR_NOSPACE;
    uint64_t sums[QVA_STATS_WORDS];
    accumulate(sums, false);
    fill_record(rec, sums);
    return 0;
}

int qva_get_stats(core_dom* dom, void* in, uint32_t in_len, uint32_t in_dir, void* out, uint32_t out_len,
                  uint32_t out_dir, uint32_t* produced, int clear)
{
    QVA_TRACE(3, "net.module",
              "get_stats dom=%p in=%p in_len=%d in_fl=%xout=%p out_len=%d out_fl=%xout_used=%p clear=%d "
              "(total_req=%u)",
              static_cast<void*>(dom), in, int(in_len), in_dir, out, int(out_len), out_dir,
              static_cast<void*>(produced), clear, unsigned(QVA_STATS_RECORD_SIZE));
    // A clear that cannot happen is an error, never a success.
    if (!in || !in_len || !out || !out_len || !produced)
        return GF_ERR_INVAL;
    if (in_len != QVA_STATS_HEADER_SIZE || out_len < QVA_STATS_RECORD_SIZE)
        return GF_ERR_NOSPACE;
    qva_stats_header_s caller;
    int rc = qva_copy_in(&caller, in, sizeof(caller), in_dir);
    if (rc != 0)
        return rc;
    if (caller.n_counters < QVA_STATS_COUNTERS || caller.n_pools < QVA_STATS_POOLS || caller.n_cpus == 0)
        return clear ? GF_ERR_NOSPACE : 0;
    if (!g_header)
        return GF_ERR_UNAVAIL;

    qva_stats_s* rec = static_cast<qva_stats_s*>(gf_zalloc(sizeof(qva_stats_s)));
    uint64_t* sums = static_cast<uint64_t*>(gf_alloc(QVA_STATS_WORDS * sizeof(uint64_t)));
    if (!rec || !sums) {
        gf_free(rec);
        gf_free(sums);
        return GF_ERR_NOMEM;
    }
    rec->hdr = *g_header;
    rec->hdr.n_pools = QVA_STATS_POOLS;
    accumulate(sums, clear != 0);
    fill_record(rec, sums);
    rec->hdr.counters = caller.counters.get();
    rc = qva_copy_out(out, rec, sizeof(*rec), out_dir);
    if (rc != 0) {
        if (clear)
            restore(sums);
    } else {
        *produced = QVA_STATS_RECORD_SIZE;
        QVA_TRACE(3, "net.module", "success, total_size_required=%d", int(QVA_STATS_RECORD_SIZE));
    }
    gf_free(rec);
    gf_free(sums);
    return rc;
}

// Configuration install, clear, filter variables, the time-zone adjustment, the version and the
// ioctls over the named tables and the trace configuration.
#include "driver/core/core_config.h"

#include "common/qva_config.h"
#include "compiler/cfg/cfgfile.h"
#include "compiler/cfg/records_atomic.h"
#include "driver/core/core_hooks.h"
#include "driver/core/core_packet_rules.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/core/core_log.h"
#include "driver/core/core_neti.h"
#include "driver/platform/gf_platform.h"

#include <atomic>

namespace {

constexpr const char* AREA = "config";

core_config_obj* obj_new(uint32_t capacity)
{
    auto* o = static_cast<core_config_obj*>(gf_alloc(capacity));
    if (o) {
        o->capacity = capacity;
        o->install_time = 0;
    }
    return o;
}

uint32_t readers(const core_config_slot* s, int i)
{
    return std::atomic_ref<const uint32_t>(s->data[i].readers).load(std::memory_order_acquire);
}

// Waits until no reader holds object i, which is not in force (so no hold on it can begin); false
// when some are left after CORE_CONFIG_DRAIN_MS. The acquire pairs with each drop's release: what
// the readers did happens before whatever the caller then writes or frees.
bool drain(const core_config_slot* s, int i)
{
    for (uint32_t waited = 0; readers(s, i) != 0; ++waited) {
        if (waited >= s->drain_ms)
            return false;
        gf_pause_usec(1000);
    }
    return true;
}

// Frees what the install built beside object i; no reader holds it.
void obj_release(core_config_slot* s, int i)
{
    if (s->valid[i] && core_hooks_g.ctypes_release)
        core_hooks_g.ctypes_release(core_config_of(s->obj[i]));
    packet_rule_index_free(s->data[i].rules);
    s->data[i].rules = nullptr;
    if (core_hooks_g.scan_release)
        core_hooks_g.scan_release(s->data[i].scan);
    s->data[i].scan = nullptr;
    s->valid[i] = false;
}

// The object an install writes: the one not in force; with none in force the smaller one that holds
// `need` bytes (object 0 on a tie, and when neither holds them).
int choose_target(const core_config_slot* s, uint64_t need)
{
    if (s->cur)
        return s->cur == s->obj[0] ? 1 : 0;
    bool fits0 = s->obj[0]->capacity >= need, fits1 = s->obj[1]->capacity >= need;
    if (fits0 && fits1)
        return s->obj[1]->capacity < s->obj[0]->capacity ? 1 : 0;
    return fits1 && !fits0 ? 1 : 0;
}

// What the reader and the image check report, as a module code: -1 must never reach the access
// library, which would take it for a failed system call.
int reader_error(int rc) { return rc == QVX_CFG_ENOMEM ? GF_ERR_NOMEM : GF_ERR_INVAL; }

uint64_t uptime_ms() { return gf_clock_uptime_usec() / 1000; }

void stamp_interfaces(qvx_config_header* cfg)
{
    auto* table = cfg->table.get<qvx_table_rec>();
    if (!table)
        return;
    auto* ifc = table->vec[QVX_TV_INTERFACES].ptr.get<qvx_interface_config>();
    uint32_t n = table->vec[QVX_TV_INTERFACES].count;
    gf_time now = {};
    gf_get_utc_time(&now);
    bool warm = uptime_ms() >= qva_filter_variable(cfg, QVA_VAR_WARMUP_MS);
    for (uint32_t i = 0; ifc && i < n; ++i) {
        ifc[i].install_time = now.sec;
        ifc[i].warm = warm ? 1 : 0;
        ifc[i].limited = (ifc[i].in_conn_limit.get() || ifc[i].out_conn_limit.get() || ifc[i].halfopen_limit.get()) ? 1 : 0;
    }
}

void rebuild(core_config_data* d, qvx_config_header* cfg)
{
    pf_global_variables_sanitize(cfg);
    if (qva_filter_variable(cfg, QVA_VAR_1) == 0)
        cfg->settings[QVA_VAR_1] = qva_filter_variable(cfg, QVA_VAR_6);
    if (core_hooks_g.process_options)
        core_hooks_g.process_options(cfg);
    if (core_hooks_g.ctypes_build)
        core_hooks_g.ctypes_build(cfg);
    if (core_hooks_g.scan_build)
        d->scan = core_hooks_g.scan_build(cfg);
    core_log_build_config(cfg);
    d->rules = packet_rule_index_build(cfg);
    packet_contexts_clear_cache(cfg);
    if (core_hooks_g.nvs_config_update)
        core_hooks_g.nvs_config_update(cfg);
    update_trace_severity(int(qva_filter_variable(cfg, QVA_VAR_TRACE_SEVERITY)));
}

} // namespace

uint32_t qva_filter_variable(const qvx_config_header* cfg, unsigned id)
{
    return id < QVX_NSETTINGS ? qvx_ctx_load(cfg->settings[id]) : 0;
}

void pf_global_variables_sanitize(qvx_config_header* cfg)
{
    if (cfg->settings[QVA_VAR_17].get() == 0)
        cfg->settings[QVA_VAR_17] = 1;
}

void update_trace_severity(int level)
{
    int cur = qva_trace_level();
    if (cur == QVA_TRACE_DEBUG_LEVEL) {
        QVA_TRACE(1, AREA, "Debug mode is on, ignore the trace severity change.");
        return;
    }
    if (level == QVA_TRACE_DEBUG_LEVEL || level == cur)
        return;
    QVA_TRACE(1, AREA, "Change trace severity from %d to %d.", cur, level);
    qva_trace_set_level(level);
}

int dom_config_init(core_config_slot* s, void* domain, core_log_state* log)
{
    // The image check allocates its work tables from the module's memory.
    qvx_cfg_set_allocator({[](size_t n) { return gf_alloc(n); }, [](void* p) { gf_free(p); }});
    gf_memset(static_cast<void*>(s), 0, sizeof *s);
    s->obj[0] = obj_new(CORE_CONFIG_OBJ_SIZE);
    s->obj[1] = obj_new(CORE_CONFIG_OBJ_SIZE);
    if (!s->obj[0] || !s->obj[1]) {
        gf_free(s->obj[0]);
        gf_free(s->obj[1]);
        s->obj[0] = s->obj[1] = nullptr;
        return GF_ERR_NOMEM;
    }
    gf_spinlock_init(&s->lock, 0);
    gf_spinlock_init(&s->install_lock, 0);
    s->domain = domain;
    s->log = log;
    s->drain_ms = CORE_CONFIG_DRAIN_MS;
    s->initialised = true;
    QVA_TRACE(3, AREA, "config_init    : pool[0]=%p, pool[1]=%p", static_cast<void*>(s->obj[0]),
               static_cast<void*>(s->obj[1]));
    return 0;
}

void dom_config_exit(core_config_slot* s)
{
    if (!s->initialised)
        return;
    gf_spin_lock(&s->lock);
    s->cur = nullptr;
    gf_spin_unlock(&s->lock);
    for (int i = 0; i < 2; ++i) {
        if (!drain(s, i))
            gf_warn("qva: configuration %d still held at exit\n", i);
        obj_release(s, i);
        gf_free(s->obj[i]);
        s->obj[i] = nullptr;
    }
    gf_spinlock_clear(&s->install_lock);
    gf_spinlock_clear(&s->lock);
    s->initialised = false;
}

void core_config_take(core_config_slot* s, core_config_hold* h)
{
    auto** top = reinterpret_cast<core_config_hold**>(gf_thread_word());
    *h = {s, nullptr, nullptr, *top, -1};
    *top = h;
    if (!s || !s->initialised)
        return;
    for (const core_config_hold* o = h->outer; o; o = o->outer)
        if (o->slot == s) {
            // Held already on this thread: the same configuration again, whatever is in force now.
            h->index = o->index;
            h->cfg = o->cfg;
            h->data = o->data;
            if (h->index >= 0)
                std::atomic_ref<uint32_t>(s->data[h->index].readers).fetch_add(1, std::memory_order_relaxed);
            return;
        }
    gf_spin_lock(&s->lock);
    if (s->cur) {
        h->index = s->cur == s->obj[0] ? 0 : 1;
        h->cfg = core_config_of(s->cur);
        h->data = &s->data[h->index];
        std::atomic_ref<uint32_t>(s->data[h->index].readers).fetch_add(1, std::memory_order_relaxed);
    }
    gf_spin_unlock(&s->lock);
}

void core_config_drop(core_config_hold* h)
{
    auto** top = reinterpret_cast<core_config_hold**>(gf_thread_word());
    GF_ASSERT(*top == h);
    *top = h->outer;
    if (h->index >= 0)
        std::atomic_ref<uint32_t>(h->slot->data[h->index].readers).fetch_sub(1, std::memory_order_release);
    h->index = -1;
    h->cfg = nullptr;
    h->data = nullptr;
}

const core_config_hold* core_config_held(const core_config_slot* s)
{
    for (const core_config_hold* h = *reinterpret_cast<core_config_hold**>(gf_thread_word()); h; h = h->outer)
        if (h->slot == s)
            return h;
    return nullptr;
}

qvx_config_header* qva_get_filter_config(core_config_slot* s)
{
    if (!s || !s->initialised)
        return nullptr;
    if (const core_config_hold* h = core_config_held(s))
        return const_cast<qvx_config_header*>(h->cfg);
    gf_spin_lock(&s->lock);
    qvx_config_header* cfg = s->cur ? core_config_of(s->cur) : nullptr;
    gf_spin_unlock(&s->lock);
    return cfg;
}

qvx_config_header* qva_config_will_filter(core_config_slot* s)
{
    qvx_config_header* cfg = qva_get_filter_config(s);
    if (cfg && (qva_filter_variable(cfg, QVA_VAR_FIREWALL) || qva_filter_variable(cfg, QVA_VAR_DPI)))
        return cfg;
    return nullptr;
}

bool qva_is_in_coldstart(core_config_slot* s)
{
    qvx_config_header* cfg = qva_get_filter_config(s);
    if (!cfg)
        return false;
    if (qva_filter_variable(cfg, QVA_VAR_COLDSTART_NO_WARMUP) == 0 &&
        uptime_ms() < qva_filter_variable(cfg, QVA_VAR_WARMUP_MS))
        return false;
    auto* table = cfg->table.get<qvx_table_rec>();
    if (!table || table->vec[QVX_TV_INTERFACES].count.get() == 0)
        return false;
    auto* ifc = table->vec[QVX_TV_INTERFACES].ptr.get<qvx_interface_config>();
    if (!ifc)
        return false;
    gf_time now = {};
    gf_get_utc_time(&now);
    uint32_t since = now.sec - ifc[0].install_time.get();
    return since < qva_filter_variable(cfg, QVA_VAR_COLDSTART_MS) / 1000;
}

int qva_clear_filter_config(core_config_slot* s)
{
    if (!s || !s->initialised)
        return GF_ERR_NO_CONFIG;
    gf_spin_lock(&s->lock);
    core_config_obj* cur = s->cur;
    if (!cur) {
        gf_spin_unlock(&s->lock);
        return GF_ERR_NO_CONFIG;
    }
    QVA_TRACE(3, AREA, "config_clear   : curr=%p size=%d", static_cast<void*>(cur), int(cur->capacity));
    s->cur = nullptr;
    gf_spin_unlock(&s->lock);
    if (core_hooks_g.conntrack_invalidate_all)
        core_hooks_g.conntrack_invalidate_all();
    return 0;
}

int qva_set_filter_config(core_config_slot* s, const void* in, size_t len, uint32_t dir, int mini)
{
    if (!s || !s->initialised)
        return GF_ERR_NO_CONFIG;
    if (len < CORE_CONFIG_MIN_LEN) {
        QVA_TRACE(1, AREA, "size missmatch info=%ld, expecting>=%ld", long(len), long(CORE_CONFIG_MIN_LEN));
        return GF_ERR_INVAL;
    }
    uint8_t head[28];
    int rc = core_copy(head, in, sizeof head, dir);
    if (rc) {
        QVA_TRACE(1, AREA, "could not copy from filter config structure, rc=%d", rc);
        return rc;
    }
    uint32_t rev = qv::load_be32(head), v0 = qv::load_be32(head + 8), v1 = qv::load_be32(head + 12),
             v2 = qv::load_be32(head + 16);
    if (rev != QVX_CFG_REVISION || v0 != QVX_CFG_VERSION_MAJOR || v1 != QVX_CFG_VERSION_MINOR ||
        v2 != QVX_CFG_VERSION_RELEASE) {
        QVA_TRACE(1, AREA, "revision missmatch info=%d.%d.%d.x:rev=%d, expecting=%d.%d.%d.x:rev=%d", int(v0),
                   int(v1), int(v2), int(rev), int(QVX_CFG_VERSION_MAJOR), int(QVX_CFG_VERSION_MINOR),
                   int(QVX_CFG_VERSION_RELEASE), int(QVX_CFG_REVISION));
        return GF_ERR_INVAL;
    }
    uint64_t need = uint64_t(len) + sizeof(core_config_obj);
    if (need > 0xFFFFFFFFu)
        return GF_ERR_NOMEM;

    // One install at a time: a second one would pick the same idle object.
    gf_spin_lock(&s->install_lock);
    gf_spin_lock(&s->lock);
    int t = choose_target(s, need);
    // The target is not in force, so no hold on it begins; the readers that hold it from the time it
    // was in force leave within their packet. It is written only when none is left.
    gf_spin_unlock(&s->lock);
    if (!drain(s, t)) {
        gf_spin_unlock(&s->install_lock);
        QVA_TRACE(1, AREA, "current config not old enough");
        return GF_ERR_BUSY;
    }
    obj_release(s, t);
    if (s->obj[t]->capacity < need) {
        core_config_obj* n = obj_new(uint32_t(need));
        if (!n) {
            gf_spin_unlock(&s->install_lock);
            return GF_ERR_NOMEM;
        }
        gf_spin_lock(&s->lock);
        core_config_obj* old = s->obj[t];
        s->obj[t] = n;
        gf_spin_unlock(&s->lock);
        gf_free(old);
    }

    qvx_config_header* cfg = core_config_of(s->obj[t]);
    rc = core_copy(cfg, in, len, dir);
    if (rc) {
        gf_spin_unlock(&s->install_lock);
        return rc;
    }
    cfg->table.clear();
    cfg->filter_set.clear();
    cfg->domain.clear();
    rc = mini ? qvx_read_filters_mini(len, cfg) : qvx_read_filters(len, cfg);
    if (rc) {
        QVA_TRACE(1, AREA, "failed to convert filter config, rc=%d", rc);
        gf_spin_unlock(&s->install_lock);
        return reader_error(rc);
    }
    if (!mini) {
        qvx_cfg_fault fault = {};
        rc = qvx_validate_filters(cfg, len, &fault);
        if (rc) {
            QVA_TRACE(1, AREA, "failed to convert filter config, rc=%d (%s %u)", rc,
                       fault.what ? fault.what : "", fault.index);
            gf_spin_unlock(&s->install_lock);
            return reader_error(rc);
        }
    }
    rebuild(&s->data[t], cfg);
    if (gf_neti_ip_only_g.load(std::memory_order_relaxed))
        packet_rules_warn_unseen_frames(cfg);
    gf_spin_lock(&s->lock);
    s->valid[t] = true;
    gf_spin_unlock(&s->lock);
    stamp_interfaces(cfg);

    // The new configuration takes over before the connections of the old one are dropped: the
    // current pointer is never empty during an install, so no packet meets "no configuration".
    gf_spin_lock(&s->lock);
    core_config_obj* prev = s->cur;
    if (prev)
        QVA_TRACE(3, AREA, "config_clear   : curr=%p size=%d", static_cast<void*>(prev), int(prev->capacity));
    s->cur = s->obj[t];
    cfg->domain.set(s->domain);
    s->obj[t]->install_time = gf_system_uptime_sec();
    uint32_t gen = ++s->generation;
    cfg->generation = gen;
    if (auto* fs = cfg->filter_set.get<qvx_filter_set>())
        fs->magic = gen;
    gf_spin_unlock(&s->lock);
    if (prev && core_hooks_g.conntrack_installed)
        core_hooks_g.conntrack_installed();
    else if (prev && core_hooks_g.conntrack_invalidate_all)
        core_hooks_g.conntrack_invalidate_all();
    gf_spin_unlock(&s->install_lock);
    return 0;
}

int qva_access_filter_variable(core_config_slot* s, const void* in, uint32_t in_len, uint32_t in_dir,
                               void* out, uint32_t out_len, uint32_t out_dir, uint32_t* produced, bool set)
{
    *produced = 0;
    if (!s || !s->initialised)
        return GF_ERR_NO_CONFIG;
    if (in_len < (set ? 8u : 4u) || (!set && out_len < sizeof(qva_filter_variable_s)))
        return GF_ERR_INVAL;
    qva_filter_variable_s var = {};
    int rc = core_copy(&var, in, set ? 8 : 4, in_dir);
    if (rc)
        return rc;
    gf_spin_lock(&s->lock);
    qvx_config_header* cfg = s->cur ? core_config_of(s->cur) : nullptr;
    if (!cfg) {
        gf_spin_unlock(&s->lock);
        return GF_ERR_NO_CONFIG;
    }
    if (var.id >= QVA_FILTER_VARIABLES) {
        gf_spin_unlock(&s->lock);
        return GF_ERR_INVAL;
    }
    if (set) {
        // Packets read the words of the configuration in force as they are stored here.
        if (var.id == QVA_VAR_17 && var.value == 0)
            var.value = 1;
        qvx_ctx_store(cfg->settings[var.id], var.value);
        gf_spin_unlock(&s->lock);
        if (var.id == QVA_VAR_TRACE_SEVERITY)
            update_trace_severity(int(var.value));
        return 0;
    }
    var.value = qvx_ctx_load(cfg->settings[var.id]);
    gf_spin_unlock(&s->lock);
    rc = core_copy(out, &var, sizeof var, out_dir);
    if (rc)
        return rc;
    *produced = sizeof var;
    return 0;
}

int qva_set_tz_adjust(const void* in, uint32_t len, uint32_t dir)
{
    if (len != 4) {
        QVA_TRACE(1, AREA, "TZ adjust must be 32bit int, passed in %d bytes", int(len));
        return GF_ERR_INVAL;
    }
    int32_t v = 0;
    if (core_copy(&v, in, 4, dir)) {
        QVA_TRACE(1, AREA, "failed to read user value for TZ adjust, ptr=%p", in);
        return GF_ERR_FAULT;
    }
    if (v < -QVA_TZ_ADJUST_MAX || v > QVA_TZ_ADJUST_MAX) {
        QVA_TRACE(1, AREA, "TZ adjust %d is out or range", int(v));
        return GF_ERR_RANGE;
    }
    gf_set_tz_adjust(v);
    return 0;
}

int qva_get_tz_adjust(void* out, uint32_t len, uint32_t dir, uint32_t* produced)
{
    *produced = 0;
    if (len < 4)
        return GF_ERR_INVAL;
    int32_t v = gf_tz_adjust();
    int rc = core_copy(out, &v, 4, dir);
    if (rc)
        return rc;
    *produced = 4;
    return 0;
}

// The version record names the layout revision this module installs.
static_assert(uint32_t(QVA_VERSION_RECORD[11] - '0') * 1000 + uint32_t(QVA_VERSION_RECORD[12] - '0') * 100 +
                      uint32_t(QVA_VERSION_RECORD[13] - '0') * 10 + uint32_t(QVA_VERSION_RECORD[14] - '0') ==
                  QVX_CFG_REVISION,
              "version record and layout revision differ");

int qva_get_version(void* out, uint32_t len, uint32_t dir, uint32_t* produced)
{
    *produced = 0;
    if (len < QVA_VERSION_SIZE) {
        QVA_TRACE(1, AREA, "Version variable must hold at least %d bytes. Passed in %d", int(QVA_VERSION_SIZE), int(len));
        return GF_ERR_INVAL;
    }
    int rc = core_copy(out, QVA_VERSION_RECORD, QVA_VERSION_SIZE, dir);
    if (rc) {
        QVA_TRACE(1, AREA, "failed to read version value. ptr=%p", out);
        return rc;
    }
    *produced = QVA_VERSION_SIZE;
    return 0;
}

namespace {

enum table_op { TABLE_GET, TABLE_SET, TABLE_WALK };

int table_ioctl(core_config_slot* s, table_op op, const void* in, uint32_t in_len, void* out,
                uint32_t out_len, uint32_t* produced, uint32_t in_dir, uint32_t out_dir)
{
    *produced = 0;
    if (in_len < sizeof(qva_table_entry_s) || (op != TABLE_SET && out_len < sizeof(qva_table_entry_s)))
        return GF_ERR_NOSPACE;
    qva_table_entry_s e;
    if (core_copy(&e, in, sizeof e, in_dir))
        return GF_ERR_FAULT;
    if (qva_table_entry_sum(&e) != e.check)
        return GF_ERR_INVAL;
    if (!qva_get_filter_config(s))
        return GF_ERR_NO_CONFIG;
    e.path[QVA_TABLE_PATH_SIZE - 1] = 0;

    int rc = 0;
    switch (op) {
    case TABLE_SET: {
        if (!core_hooks_g.table_set)
            return GF_ERR_UNAVAIL;
        char key[QVA_TABLE_KEY_SIZE + 1] = {};
        gf_memmove(key, e.key, QVA_TABLE_KEY_SIZE);
        rc = core_hooks_g.table_set(e.path, key, e.value);
        QVA_TRACE(3, AREA, "set path %s.key -> %d", e.path, int(e.value));
        return rc;
    }
    case TABLE_GET: {
        if (!core_hooks_g.table_get)
            return GF_ERR_UNAVAIL;
        char key[QVA_TABLE_KEY_SIZE + 1] = {};
        gf_memmove(key, e.key, QVA_TABLE_KEY_SIZE);
        rc = core_hooks_g.table_get(e.path, key, &e.value);
        if (rc)
            return rc;
        QVA_TRACE(3, AREA, "get path %s.key -> %d", e.path, int(e.value));
        break;
    }
    case TABLE_WALK: {
        if (!core_hooks_g.table_walk)
            return GF_ERR_UNAVAIL;
        char key[QVA_TABLE_KEY_SIZE + 1] = {};
        gf_memmove(key, e.key, QVA_TABLE_KEY_SIZE);
        bool first = e.flags & QVA_TABLE_WALK_FIRST;
        char next[QVA_TABLE_KEY_SIZE] = {};
        bool is_table = false;
        void* node = core_hooks_g.table_walk(e.path, first ? nullptr : key, next, &e.value, &is_table);
        QVA_TRACE(3, AREA, "walk.%d (%s.%s) returns %p", int(first), e.path, key, node);
        if (!node)
            return GF_ERR_UNAVAIL;
        gf_memmove(e.key, next, QVA_TABLE_KEY_SIZE);
        e.flags = is_table ? uint32_t(QVA_TABLE_IS_TABLE) : 0u;
        break;
    }
    }
    e.check = qva_table_entry_sum(&e);
    rc = core_copy(out, &e, sizeof e, out_dir);
    if (rc)
        return rc;
    *produced = sizeof e;
    return 0;
}

} // namespace

int qva_table_get(core_config_slot* s, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                  uint32_t* produced, uint32_t in_dir, uint32_t out_dir)
{
    return table_ioctl(s, TABLE_GET, in, in_len, out, out_len, produced, in_dir, out_dir);
}

int qva_table_set(core_config_slot* s, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                  uint32_t* produced, uint32_t in_dir, uint32_t out_dir)
{
    return table_ioctl(s, TABLE_SET, in, in_len, out, out_len, produced, in_dir, out_dir);
}

int qva_table_walk(core_config_slot* s, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint32_t* produced, uint32_t in_dir, uint32_t out_dir)
{
    return table_ioctl(s, TABLE_WALK, in, in_len, out, out_len, produced, in_dir, out_dir);
}

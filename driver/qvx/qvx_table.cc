// Named tables and the services they give the module core: the table ioctls and the packet rules'
// table gate and change count.
#include "driver/qvx/qvx_table.h"

#include "driver/core/core_hooks.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_errors.h"
#include "driver/platform/gf_lock.h"
#include "driver/platform/gf_mem.h"
#include "driver/platform/gf_string.h"
#include "driver/platform/gf_time.h"

namespace {

constexpr const char* AREA = "net.qvx";

qvx_table g_top;
gf_spinlock g_mx = GF_SPINLOCK_INITIALIZER;
uint32_t g_ntables; // tables besides the root; under g_mx
uint32_t g_nentries;

inline qvx_tentry* entry_of(qvx_rbnode* n) { return reinterpret_cast<qvx_tentry*>(n); }

int key_cmp(const uint8_t* a, const qvx_tentry* b) { return gf_memcmp(a, b->key, QVX_TABLE_KEY); }

// A zeroed 32-byte key from len bytes; false when they do not fit or are empty.
bool make_key(uint8_t* out, const uint8_t* key, size_t len)
{
    gf_memset(out, 0, QVX_TABLE_KEY);
    if (len == 0 || len > QVX_TABLE_KEY)
        return false;
    gf_memmove(out, key, len);
    return true;
}

qvx_tentry* find_locked(qvx_table* t, const uint8_t* key)
{
    return entry_of(qvx_rb_find(&t->root, [key](qvx_rbnode* n) { return key_cmp(key, entry_of(n)); }));
}

qvx_tentry* insert_locked(qvx_table* t, qvx_tentry* e)
{
    return entry_of(qvx_rb_insert(&t->root, &e->rb, [](qvx_rbnode* a, qvx_rbnode* b) {
        return key_cmp(entry_of(a)->key, entry_of(b));
    }));
}

// One more change of the entry's table and of every table above it, up to the root.
void stamp_locked(qvx_tentry* e)
{
    gf_time now{};
    gf_get_utc_time(&now);
    uint32_t secs = gf_time_to_sec(&now);
    qvx_table* t = e->owner;
    t->changes++;
    t->change_time = secs;
    for (; t; t = t->naming ? t->naming->owner : nullptr) {
        __atomic_add_fetch(&t->sub_changes, 1, __ATOMIC_RELAXED);
        t->sub_time = secs;
    }
}

size_t text_len(const char* s) { return s ? gf_string_length(s, 4096) : 0; }

// Hooks of the module core.
int hook_get(const char* path, const char* key, uint32_t* value)
{
    *value = qvx_table_get(path, key);
    return 0;
}

int hook_set(const char* path, const char* key, uint32_t value) { return qvx_table_set(path, key, value); }

void* hook_walk(const char* path, const char* key, char* key_out, uint32_t* value, bool* is_table)
{
    qvx_table* t = qvx_table_find(nullptr, path, text_len(path));
    if (!t)
        return nullptr;
    uint8_t k[QVX_TABLE_KEY];
    qvx_tentry* e;
    gf_spin_lock(&g_mx);
    if (!key) {
        e = entry_of(qvx_rb_minmax(&t->root, -1));
    } else {
        e = make_key(k, reinterpret_cast<const uint8_t*>(key), text_len(key)) ? find_locked(t, k) : nullptr;
        e = e ? entry_of(qvx_rb_next(&e->rb)) : nullptr;
    }
    if (e) {
        gf_memmove(key_out, e->key, QVX_TABLE_KEY);
        *value = e->sub ? 0 : e->value;
        *is_table = e->sub != nullptr;
    }
    gf_spin_unlock(&g_mx);
    return e;
}

uint32_t hook_changes() { return qvx_table_changes(); }

} // namespace

qvx_table* qvx_table_top() { return &g_top; }

qvx_table* qvx_table_find(qvx_table* t, const char* path, size_t len, const char** rest)
{
    if (!t)
        t = &g_top;
    size_t p = 0;
    while (p < len && path[p] == '/')
        ++p;
    while (p < len) {
        size_t q = p;
        while (q < len && path[q] != '/')
            ++q;
        if (q == p) // two slashes in a row end the walk here
            break;
        uint8_t key[QVX_TABLE_KEY];
        if (!make_key(key, reinterpret_cast<const uint8_t*>(path + p), q - p)) {
            QVA_TRACE(3, AREA, "table path component too long");
            return nullptr;
        }
        p = q < len ? q + 1 : q;
        gf_spin_lock(&g_mx);
        qvx_tentry* e = find_locked(t, key);
        if (!e) {
            if (g_ntables >= QVX_TABLE_MAX_TABLES || g_nentries >= QVX_TABLE_MAX_ENTRIES) {
                gf_spin_unlock(&g_mx);
                QVA_TRACE(2, AREA, "table cap reached");
                return nullptr;
            }
            e = static_cast<qvx_tentry*>(gf_zalloc(sizeof(qvx_tentry)));
            auto* sub = static_cast<qvx_table*>(gf_zalloc(sizeof(qvx_table)));
            if (!e || !sub) {
                gf_spin_unlock(&g_mx);
                gf_free(e);
                gf_free(sub);
                return nullptr;
            }
            gf_memmove(e->key, key, QVX_TABLE_KEY);
            e->owner = t;
            e->sub = sub;
            sub->naming = e;
            insert_locked(t, e);
            sub->next = g_top.next;
            g_top.next = sub;
            g_ntables++;
            g_nentries++;
            stamp_locked(e);
        }
        qvx_table* next = e->sub;
        gf_spin_unlock(&g_mx);
        if (!next)
            return nullptr; // a plain value
        t = next;
    }
    if (rest)
        *rest = path + p;
    return t;
}

bool qvx_table_lookup(qvx_table* t, const uint8_t* key, size_t key_len, uint32_t* value)
{
    uint8_t k[QVX_TABLE_KEY];
    if (!t || !make_key(k, key, key_len))
        return false;
    gf_spin_lock(&g_mx);
    qvx_tentry* e = find_locked(t, k);
    uint32_t v = e && !e->sub ? e->value : 0;
    gf_spin_unlock(&g_mx);
    if (!e)
        return false;
    *value = v;
    return true;
}

uint32_t qvx_table_get(const char* path, const char* key)
{
    qvx_table* t = qvx_table_find(nullptr, path, text_len(path));
    if (!t) {
        QVA_TRACE(3, AREA, "table find failed");
        return 0;
    }
    uint32_t v = 0;
    qvx_table_lookup(t, reinterpret_cast<const uint8_t*>(key), text_len(key), &v);
    return v;
}

int qvx_table_set_in(qvx_table* t, const uint8_t* key, size_t key_len, uint32_t value)
{
    if (!t)
        return GF_ERR_INVAL;
    auto* n = static_cast<qvx_tentry*>(gf_zalloc(sizeof(qvx_tentry)));
    if (!n)
        return GF_ERR_NOMEM;
    if (!make_key(n->key, key, key_len)) {
        gf_free(n);
        return GF_ERR_INVAL;
    }
    gf_spin_lock(&g_mx);
    qvx_tentry* old = find_locked(t, n->key);
    int rc = 0;
    if (old) {
        if (!old->sub) {
            old->value = value;
            stamp_locked(old);
        }
    } else if (g_nentries >= QVX_TABLE_MAX_ENTRIES) {
        rc = GF_ERR_OVERFLOW;
    } else {
        n->owner = t;
        n->value = value;
        insert_locked(t, n);
        g_nentries++;
        stamp_locked(n);
        n = nullptr;
    }
    gf_spin_unlock(&g_mx);
    gf_free(n);
    return rc;
}

int qvx_table_set(const char* path, const char* key, uint32_t value)
{
    qvx_table* t = qvx_table_find(nullptr, path, text_len(path));
    if (!t)
        return GF_ERR_INVAL;
    return qvx_table_set_in(t, reinterpret_cast<const uint8_t*>(key), text_len(key), value);
}

qvx_tentry* qvx_table_walk(const char* path, const char* key)
{
    char k[QVX_TABLE_KEY];
    uint32_t v;
    bool is_table;
    return static_cast<qvx_tentry*>(hook_walk(path, key, k, &v, &is_table));
}

qvx_tentry* qvx_table_first(qvx_table* t, uint32_t* value)
{
    gf_spin_lock(&g_mx);
    qvx_tentry* e = entry_of(qvx_rb_minmax(&t->root, -1));
    uint32_t v = e && !e->sub ? e->value : 0;
    gf_spin_unlock(&g_mx);
    *value = v;
    return e;
}

qvx_tentry* qvx_table_next(qvx_tentry* e, uint32_t* value)
{
    gf_spin_lock(&g_mx);
    qvx_tentry* n = entry_of(qvx_rb_next(&e->rb));
    uint32_t v = n && !n->sub ? n->value : 0;
    gf_spin_unlock(&g_mx);
    *value = v;
    return n;
}

uint32_t qvx_table_changes() { return __atomic_load_n(&g_top.sub_changes, __ATOMIC_RELAXED); }

void qvx_table_init()
{
    core_hooks_g.table_get = hook_get;
    core_hooks_g.table_set = hook_set;
    core_hooks_g.table_walk = hook_walk;
    packet_rule_services_g.table_changes = hook_changes;
}

void qvx_table_cleanup()
{
    if (core_hooks_g.table_get == hook_get) {
        core_hooks_g.table_get = nullptr;
        core_hooks_g.table_set = nullptr;
        core_hooks_g.table_walk = nullptr;
    }
    if (packet_rule_services_g.table_changes == hook_changes)
        packet_rule_services_g.table_changes = nullptr;
    gf_spin_lock(&g_mx);
    for (qvx_table* t = &g_top; t;) {
        qvx_table* next = t->next;
        while (qvx_rbnode* n = qvx_rb_minmax(&t->root, -1)) {
            qvx_rb_erase(&t->root, n);
            gf_free(n);
        }
        if (t != &g_top)
            gf_free(t);
        t = next;
    }
    g_top = qvx_table{};
    g_ntables = g_nentries = 0;
    gf_spin_unlock(&g_mx);
}

#include "driver/core/core_dom.h"

#include "driver/platform/gf_platform.h"

core_dom core_dom_sdh_object;

namespace {

// Held by the timer work of the global components that reaches into the domain, and by whoever
// changes g_dom_up; ready from "core:dom"'s init to its exit, which every such timer's stop precedes.
gf_spinlock g_work_lock;
bool g_work_lock_ready;
bool g_dom_up; // guarded by g_work_lock

} // namespace

int core_dom_init()
{
    gf_memset(&core_dom_sdh_object, 0, sizeof(core_dom_sdh_object));
    core_dom_sdh_object.id = CORE_DOM_ID;
    if (!g_work_lock_ready) {
        int rc = gf_spinlock_init(&g_work_lock, 0);
        if (rc != 0)
            return rc;
        g_work_lock_ready = true;
    }
    g_dom_up = false;
    return 0;
}

void core_dom_exit()
{
    if (g_work_lock_ready)
        gf_spinlock_clear(&g_work_lock);
    g_work_lock_ready = false;
}

void core_dom_set_up(bool up)
{
    if (!g_work_lock_ready)
        return;
    gf_spin_lock(&g_work_lock);
    g_dom_up = up;
    gf_spin_unlock(&g_work_lock);
}

bool core_dom_work_begin()
{
    if (!g_work_lock_ready)
        return false;
    gf_spin_lock(&g_work_lock);
    if (g_dom_up)
        return true;
    gf_spin_unlock(&g_work_lock);
    return false;
}

void core_dom_work_end()
{
    gf_spin_unlock(&g_work_lock);
}

core_dom* core_dom_alloc()
{
    GF_ASSERT(core_dom_sdh_object.id == CORE_DOM_ID);
    return &core_dom_sdh_object;
}

void core_dom_delete(core_dom* dom)
{
    GF_ASSERT(!dom || dom == &core_dom_sdh_object);
}

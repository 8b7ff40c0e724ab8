#include "driver/core/core_dom.h"

#include "driver/platform/gf_platform.h"

core_dom core_dom_sdh_object;

int core_dom_init()
{
    gf_memset(&core_dom_sdh_object, 0, sizeof(core_dom_sdh_object));
    core_dom_sdh_object.id = CORE_DOM_ID;
    return 0;
}

void core_dom_exit() {}

core_dom* core_dom_alloc()
{
    GF_ASSERT(core_dom_sdh_object.id == CORE_DOM_ID);
    return &core_dom_sdh_object;
}

void core_dom_delete(core_dom* dom)
{
    GF_ASSERT(!dom || dom == &core_dom_sdh_object);
}

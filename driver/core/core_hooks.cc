#include "driver/core/core_hooks.h"

#include "driver/core/qva_dispatch.h"

core_hooks core_hooks_g = {};

int core_copy(void* dst, const void* src, size_t len, uint32_t dir)
{
    return dir == QVA_COPY_FROM_USER ? qva_copy_in(dst, src, len, dir) : qva_copy_out(dst, src, len, dir);
}

#include "driver/core/core_hooks.h"

#include "driver/platform/gf_platform.h"

core_hooks core_hooks_g = {};

int core_copy(void* dst, const void* src, size_t len, uint32_t dir)
{
    if (dir & ~3u)
        return GF_ERR_INVAL;
    int rc = 0;
    if (dir == 2 && core_hooks_g.copy_in)
        rc = core_hooks_g.copy_in(dst, src, len);
    else if (dir == 1 && core_hooks_g.copy_out)
        rc = core_hooks_g.copy_out(dst, src, len);
    else
        gf_memmove(dst, src, len);
    return rc ? GF_ERR_FAULT : 0;
}

void core_trace_text(const char* area, int level, const char* fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    gf_vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    core_hooks_g.trace_line(area, level, line);
}

#include "driver/core/core_common.h"
#include "driver/core/core_version.h"
#include "driver/core/qva_dev.h"
#include "driver/platform/gf_platform.h"

namespace {

// The platform components, after the core: the character devices.
core_component g_platform[] = {
    {"dev", qva_dev_init, qva_dev_exit, 0},
    {nullptr, nullptr, nullptr, 0},
};

bool g_hooks_registered;

} // namespace

int _init()
{
    gf_console(GF_CE_NOTE, "qva: loading filter " QVA_VERSION_TEXT "\n");
    int rc = gf_common_init();
    if (rc != 0) {
        gf_warn("%s:%d core init failed, rc=%d\n", __func__, __LINE__, rc);
        gf_warn("qva: filter load failed, rc=%d\n", rc);
        return rc;
    }
    for (core_component* c = g_platform; c->init; c++) {
        gf_console(GF_CE_NOTE, "qva: loading %s\n", c->name);
        rc = gf_failpoint_check(c->name);
        if (rc == 0)
            rc = c->init();
        if (rc != 0) {
            gf_warn("%s:%d %s init failed, rc=%d\n", __func__, __LINE__, c->name, rc);
            gf_warn("qva: filter load failed, rc=%d\n", rc);
            _fini();
            return rc;
        }
        c->initialised = 1;
    }
    rc = qva_neti_init();
    if (rc != 0) {
        gf_warn("qva: filter load failed, rc=%d\n", rc);
        _fini();
        return rc;
    }
    g_hooks_registered = true;
    gf_console(GF_CE_NOTE, "qva: filter loaded OK\n");
    return 0;
}

int _fini()
{
    if (qva_get_dev_count() != 0)
        return 16; // EBUSY
    if (g_hooks_registered) {
        if (qva_neti_exit() != 0)
            return 16;
        g_hooks_registered = false;
    }
    core_component* last = g_platform;
    while (last->init)
        last++;
    while (last != g_platform) {
        core_component* c = --last;
        if (c->initialised) {
            c->exit();
            c->initialised = 0;
        }
    }
    gf_common_exit();
    gf_console(GF_CE_NOTE, "unloaded\n");
    return 0;
}

int _info(gf_modinfo* info)
{
    return qva_dev_info(info);
}

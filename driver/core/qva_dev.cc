#include "driver/core/qva_dev.h"

#include <cerrno>

#include "driver/core/core_dom.h"
#include "driver/core/core_version.h"
#include "driver/core/qva_dispatch.h"
#include "driver/platform/gf_platform.h"

namespace {

struct dev_state {
    gf_spinlock lock;               // guards the open counts
    bool lock_ready;
    uint32_t exclusive[QVA_MINORS]; // opens of types 0 and 2: 0 or 1
    uint32_t layered[QVA_MINORS];   // layered opens
    gf_dev_info* dip;
    gf_event no_reader;             // never woken: a read without a reader waits for a signal
    qva_dev_reader readers[QVA_MINORS];
};

dev_state g_dev;

const char* const kNodes[QVA_MINORS] = {"qva", "qva_ssl"};

int qva_attach(gf_dev_info* dip, int cmd)
{
    if (cmd != DDI_ATTACH)
        return DDI_FAILURE;
    g_dev.dip = dip;
    for (uint32_t minor = 0; minor < QVA_MINORS; minor++) {
        if (ddi_create_minor_node(dip, kNodes[minor], S_IFCHR_NODE, minor, "ddi_pseudo", 0) != DDI_SUCCESS) {
            gf_warn("%s%d: attach: could not add character node.", kNodes[minor], 0);
            ddi_remove_minor_node(dip, nullptr);
            g_dev.dip = nullptr;
            return DDI_FAILURE;
        }
    }
    return DDI_SUCCESS;
}

int qva_detach(gf_dev_info* dip, int cmd)
{
    if (cmd != DDI_DETACH)
        return DDI_FAILURE;
    g_dev.dip = nullptr;
    ddi_remove_minor_node(dip, nullptr);
    return DDI_SUCCESS;
}

int qva_getinfo(gf_dev_info*, int cmd, void*, void** result)
{
    switch (cmd) {
    case DDI_INFO_DEVT2DEVINFO:
        *result = g_dev.dip;
        return DDI_SUCCESS;
    case DDI_INFO_DEVT2INSTANCE:
        *result = nullptr; // instance 0
        return DDI_SUCCESS;
    default:
        return DDI_FAILURE;
    }
}

int qva_open(gf_dev_t* devp, int, int otyp, gf_cred*)
{
    if (!devp || getminor(*devp) >= QVA_MINORS)
        return GF_ENOSYS;
    uint32_t minor = getminor(*devp);
    gf_spin_lock(&g_dev.lock);
    if (otyp == OTYP_BLK || otyp == OTYP_CHR)
        g_dev.exclusive[minor] = 1;
    else if (otyp == OTYP_LYR)
        g_dev.layered[minor]++;
    gf_spin_unlock(&g_dev.lock);
    return 0;
}

int qva_close(gf_dev_t dev, int, int otyp, gf_cred*)
{
    uint32_t minor = getminor(dev);
    if (minor >= QVA_MINORS)
        return GF_ENOSYS;
    gf_spin_lock(&g_dev.lock);
    if (otyp == OTYP_BLK || otyp == OTYP_CHR)
        g_dev.exclusive[minor] = 0;
    else if (otyp == OTYP_LYR && g_dev.layered[minor] > 0)
        g_dev.layered[minor]--;
    gf_spin_unlock(&g_dev.lock);
    return 0;
}

int never(void*)
{
    return 0;
}

int wait_without_reader(core_dom*)
{
    return gf_event_wait_for(&g_dev.no_reader, 0, nullptr, never, nullptr);
}

int qva_read(gf_dev_t dev, gf_uio* uio, gf_cred*)
{
    uint32_t minor = getminor(dev);
    if (minor >= QVA_MINORS || !uio)
        return EINVAL;
    core_dom* dom = core_dom_alloc();
    const qva_dev_reader& r = g_dev.readers[minor];
    for (;;) {
        int rc = r.wait ? r.wait(dom) : wait_without_reader(dom);
        if (rc == 0) {
            uint32_t produced = 0;
            uint32_t len = uio->resid > UINT32_MAX ? UINT32_MAX : uint32_t(uio->resid);
            rc = r.get ? r.get(dom, uio->base, len, QVA_COPY_TO_USER, &produced) : GF_ERR_UNAVAIL;
            if (rc == 0) {
                uio->resid -= produced <= uio->resid ? produced : uio->resid;
                return 0;
            }
            if (rc == GF_ERR_UNAVAIL)
                continue;
        }
        if (rc == GF_ERR_INTR)
            return EINTR;
        return rc < 0 ? -rc : rc;
    }
}

int qva_write(gf_dev_t, gf_uio*, gf_cred*)
{
    return 0;
}

int qva_ioctl(gf_dev_t, uint32_t cmd, void* arg, uint32_t mode, gf_cred*, int* rvalp)
{
    if (rvalp)
        *rvalp = 0;
    return qva_ioctl_dispatch(core_dom_alloc(), cmd, arg, mode);
}

// Function 14 has no use in this module: it always fails.
int tcp_conn_counts_ioctl(const qva_ioctl_args* a)
{
    return (a->in && a->out) ? GF_ERR_UNAVAIL : GF_ERR_INVAL;
}

const gf_cb_ops kCbOps = {qva_open, qva_close, qva_read, qva_write, qva_ioctl};
const gf_dev_ops kDevOps = {qva_getinfo, qva_attach, qva_detach, &kCbOps};
const gf_modldrv kModldrv = {QVA_DEV_LINKINFO, &kDevOps};

} // namespace

const gf_modlinkage qva_modlinkage = {&kModldrv};

int qva_dev_init()
{
    gf_spinlock_init(&g_dev.lock, 0);
    gf_event_init(&g_dev.no_reader);
    for (uint32_t m = 0; m < QVA_MINORS; m++)
        g_dev.exclusive[m] = g_dev.layered[m] = 0;
    g_dev.lock_ready = true;
    qva_ioctl_register(qva_ioctl_fn(QVA_IOCTL_TCP_CONN_COUNTS), 0, tcp_conn_counts_ioctl);
    int rc = mod_install(&qva_modlinkage);
    if (rc != 0) {
        qva_ioctl_unregister(qva_ioctl_fn(QVA_IOCTL_TCP_CONN_COUNTS), tcp_conn_counts_ioctl);
        g_dev.lock_ready = false;
        gf_event_destroy(&g_dev.no_reader);
        gf_spinlock_clear(&g_dev.lock);
    }
    return rc;
}

void qva_dev_exit()
{
    mod_remove(&qva_modlinkage);
    qva_ioctl_unregister(qva_ioctl_fn(QVA_IOCTL_TCP_CONN_COUNTS), tcp_conn_counts_ioctl);
    g_dev.lock_ready = false;
    gf_event_destroy(&g_dev.no_reader);
    gf_spinlock_clear(&g_dev.lock);
}

int qva_dev_info(gf_modinfo* info)
{
    return mod_info(&qva_modlinkage, info);
}

uint32_t qva_get_dev_count()
{
    if (!g_dev.lock_ready)
        return 0;
    gf_spin_lock(&g_dev.lock);
    uint32_t n = 0;
    for (uint32_t m = 0; m < QVA_MINORS; m++)
        n += g_dev.exclusive[m] + g_dev.layered[m];
    gf_spin_unlock(&g_dev.lock);
    return n;
}

int qva_dev_set_reader(uint32_t minor, const qva_dev_reader* reader)
{
    if (minor >= QVA_MINORS)
        return GF_ERR_INVAL;
    g_dev.readers[minor] = reader ? *reader : qva_dev_reader{};
    return 0;
}

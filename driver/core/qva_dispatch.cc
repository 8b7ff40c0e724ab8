#include "driver/core/qva_dispatch.h"

#include "driver/core/core_dom.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_ddi.h"
#include "driver/platform/gf_platform.h"

#include <cerrno>

namespace {

struct ioctl_row {
    qva_ioctl_handler handler;
    uint32_t needs;
};

// Written only while loading and unloading, when no ioctl runs.
ioctl_row g_table[QVA_IOCTL_FUNCTIONS];

bool has_needs(const ioctl_row& row, const qva_ioctl_block_s& b)
{
    if ((row.needs & QVA_NEEDS_IN) && !b.in)
        return false;
    if ((row.needs & QVA_NEEDS_IN_LEN) && (!b.in || !b.in_len))
        return false;
    if ((row.needs & QVA_NEEDS_OUT) && !b.out)
        return false;
    return true;
}

bool read_block(void* arg, uint32_t mode, qva_ioctl_block_s* b, size_t* out_len_offset)
{
    if (ddi_model_convert_from(mode & FMODELS) == DDI_MODEL_ILP32) {
        qva_ioctl_block32_s b32;
        if (ddi_copyin(arg, &b32, sizeof(b32), mode) != 0)
            return false;
        b->in = b32.in;
        b->out = b32.out;
        b->in_len = b32.in_len;
        b->out_len = b32.out_len;
        *out_len_offset = offsetof(qva_ioctl_block32_s, out_len);
        return true;
    }
    if (ddi_copyin(arg, b, sizeof(*b), mode) != 0)
        return false;
    *out_len_offset = offsetof(qva_ioctl_block_s, out_len);
    return true;
}

} // namespace

int qva_ioctl_register(uint32_t fn, uint32_t needs, qva_ioctl_handler handler)
{
    if (fn >= QVA_IOCTL_FUNCTIONS || !handler)
        return GF_ERR_INVAL;
    if (g_table[fn].handler && g_table[fn].handler != handler)
        return GF_ERR_RUNNING;
    g_table[fn].handler = handler;
    g_table[fn].needs = needs;
    return 0;
}

void qva_ioctl_unregister(uint32_t fn, qva_ioctl_handler handler)
{
    if (fn < QVA_IOCTL_FUNCTIONS && g_table[fn].handler == handler)
        g_table[fn] = ioctl_row{};
}

int qva_ioctl_dispatch(core_dom* dom, uint32_t cmd, void* arg, uint32_t mode)
{
    if (!arg)
        return EFAULT;
    qva_ioctl_block_s b;
    size_t out_len_offset;
    if (!read_block(arg, mode, &b, &out_len_offset)) {
        QVA_TRACE(1, "ioctl", "error  with ddi_copyin");
        return EFAULT;
    }
    uint32_t produced = 0;
    const uint32_t fn = qva_ioctl_fn(cmd);
    QVA_TRACE(3, "ioctl", "ioctl start (domid: %d 0x%08x/%d, in=%p len=%u, out=%p len=%u, %p)",
              dom ? int(dom->id) : 0, fn, int(fn), reinterpret_cast<void*>(uintptr_t(b.in)), b.in_len,
              reinterpret_cast<void*>(uintptr_t(b.out)), b.out_len, static_cast<void*>(&produced));

    int rc = GF_ERR_INVAL;
    if (fn < QVA_IOCTL_FUNCTIONS && g_table[fn].handler && has_needs(g_table[fn], b)) {
        qva_ioctl_args a{dom,     fn, reinterpret_cast<void*>(uintptr_t(b.in)), b.in_len,
                         reinterpret_cast<void*>(uintptr_t(b.out)), b.out_len, &produced};
        rc = g_table[fn].handler(&a);
    }
    QVA_TRACE(3, "ioctl", "ioctl end rc=0x%08x/%d", unsigned(rc), rc);
    if (rc != 0)
        return rc;
    if (b.out) {
        char* slot = static_cast<char*>(arg) + out_len_offset;
        if (ddi_copyout(&produced, slot, sizeof(produced), mode) != 0) {
            QVA_TRACE(1, "ioctl", "error  with ddi_copyout");
            return EFAULT;
        }
    }
    return 0;
}

int qva_copy_in(void* kdst, const void* src, size_t len, uint32_t dir)
{
    if (dir > QVA_COPY_FROM_USER)
        return GF_ERR_INVAL;
    if (dir == QVA_COPY_KERNEL) {
        gf_memmove(kdst, src, len);
        return 0;
    }
    return ddi_copyin(src, kdst, len, 0) == 0 ? 0 : GF_ERR_FAULT;
}

int qva_copy_out(void* dst, const void* ksrc, size_t len, uint32_t dir)
{
    if (dir > QVA_COPY_FROM_USER)
        return GF_ERR_INVAL;
    if (dir == QVA_COPY_KERNEL) {
        gf_memmove(dst, ksrc, len);
        return 0;
    }
    return ddi_copyout(ksrc, dst, len, 0) == 0 ? 0 : GF_ERR_FAULT;
}

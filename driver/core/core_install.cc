// Ioctl handlers of the configuration and the log, and the components that register them.
#include "driver/core/core_install.h"

#include "driver/core/core_dom.h"
#include "driver/core/qva_dev.h"
#include "driver/core/qva_dispatch.h"
#include "driver/platform/gf_platform.h"

namespace {

int set_filter_config(const qva_ioctl_args* a)
{
    return qva_set_filter_config(&a->dom->config, a->in, a->in_len, QVA_COPY_FROM_USER, 0);
}
int set_variable(const qva_ioctl_args* a)
{
    return qva_access_filter_variable(&a->dom->config, a->in, a->in_len, QVA_COPY_FROM_USER, a->out, a->out_len,
                                      QVA_COPY_TO_USER, a->produced, true);
}
int get_variable(const qva_ioctl_args* a)
{
    return qva_access_filter_variable(&a->dom->config, a->in, a->in_len, QVA_COPY_FROM_USER, a->out, a->out_len,
                                      QVA_COPY_TO_USER, a->produced, false);
}
int clear_filter_config(const qva_ioctl_args* a) { return qva_clear_filter_config(&a->dom->config); }
int set_tz(const qva_ioctl_args* a) { return qva_set_tz_adjust(a->in, a->in_len, QVA_COPY_FROM_USER); }
int get_tz(const qva_ioctl_args* a) { return qva_get_tz_adjust(a->out, a->out_len, QVA_COPY_TO_USER, a->produced); }
int get_version(const qva_ioctl_args* a)
{
    return qva_get_version(a->out, a->out_len, QVA_COPY_TO_USER, a->produced);
}
int table_get(const qva_ioctl_args* a)
{
    return qva_table_get(&a->dom->config, a->in, a->in_len, a->out, a->out_len, a->produced);
}
int table_set(const qva_ioctl_args* a)
{
    return qva_table_set(&a->dom->config, a->in, a->in_len, a->out, a->out_len, a->produced);
}
int table_walk(const qva_ioctl_args* a)
{
    return qva_table_walk(&a->dom->config, a->in, a->in_len, a->out, a->out_len, a->produced);
}
int flush_logs(const qva_ioctl_args* a) { return qva_flush_logs(&a->dom->log); }

struct row {
    uint32_t fn, needs;
    qva_ioctl_handler handler;
};

constexpr row kConfigIoctls[] = {
    {1, QVA_NEEDS_IN, set_filter_config},
    {2, QVA_NEEDS_IN | QVA_NEEDS_OUT, set_variable},
    {3, QVA_NEEDS_IN | QVA_NEEDS_OUT, get_variable},
    {10, 0, clear_filter_config},
    {11, QVA_NEEDS_IN, set_tz},
    {12, QVA_NEEDS_OUT, get_tz},
    {45, QVA_NEEDS_OUT, get_version},
    {46, QVA_NEEDS_IN | QVA_NEEDS_OUT, table_get},
    {47, QVA_NEEDS_IN | QVA_NEEDS_OUT, table_set},
    {48, QVA_NEEDS_IN | QVA_NEEDS_OUT, table_walk},
};
constexpr row kLogIoctls[] = {
    {17, 0, flush_logs},
};

template <size_t N>
void unregister_all(const row (&rows)[N])
{
    for (const row& r : rows)
        qva_ioctl_unregister(r.fn, r.handler);
}

template <size_t N>
int register_all(const row (&rows)[N])
{
    for (const row& r : rows) {
        int rc = qva_ioctl_register(r.fn, r.needs, r.handler);
        if (rc) {
            unregister_all(rows);
            return rc;
        }
    }
    return 0;
}

int log_wait(core_dom* dom)
{
    return gf_log_wait_for_data(&dom->log, 0, nullptr);
}

int log_get(core_dom* dom, void* buf, uint32_t len, uint32_t dir, uint32_t* produced)
{
    return gf_log_get(&dom->log, buf, len, produced, dir);
}

} // namespace

int core_config_dom_init(core_dom* dom)
{
    int rc = dom_config_init(&dom->config, dom, &dom->log);
    if (rc)
        return rc;
    rc = register_all(kConfigIoctls);
    if (rc)
        dom_config_exit(&dom->config);
    return rc;
}

void core_config_dom_exit(core_dom* dom)
{
    unregister_all(kConfigIoctls);
    dom_config_exit(&dom->config);
}

int core_log_dom_init(core_dom* dom)
{
    int rc = core_log_init(&dom->log, &dom->config);
    if (rc)
        return rc;
    rc = register_all(kLogIoctls);
    if (rc) {
        core_log_exit(&dom->log);
        return rc;
    }
    const qva_dev_reader reader = {log_wait, log_get};
    qva_dev_set_reader(QVA_MINOR_MAIN, &reader);
    return 0;
}

void core_log_dom_exit(core_dom* dom)
{
    qva_dev_set_reader(QVA_MINOR_MAIN, nullptr);
    unregister_all(kLogIoctls);
    core_log_exit(&dom->log);
}

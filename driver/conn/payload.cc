// The payload component: connection tracking's place in the load order, the services it lends the
// rest of the module, and the connection timer that drives connection and reassembly clean-up.
#include "driver/conn/payload.h"

#include "driver/conn/conntrack.h"
#include "driver/conn/ctypes.h"
#include "driver/conn/drule.h"
#include "driver/conn/glue.h"
#include "driver/conn/nvs.h"
#include "driver/core/core_config.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_hooks.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_random.h"
#include "driver/core/core_trace.h"
#include "driver/core/qva_dispatch.h"
#include "driver/platform/gf_platform.h"
#include "driver/qvx/qvx.h"

namespace {

enum : uint32_t {
    FIRST_RUN_USEC = 20100100,
    FIRST_RUN_SPREAD_USEC = 10177177,
    IDLE_USEC = 20000000,   // without a configuration
    MIN_INTERVAL_MS = 100,  // a zero interval would spin
    MIN_BATCH = 100,
};

int always_inval(const qva_ioctl_args*)
{
    return GF_ERR_INVAL;
}

void invalidate_dom()
{
    conntrack_invalidate_all(&core_dom_sdh_object);
}

void installed_dom()
{
    conntrack_installed(&core_dom_sdh_object);
}

int ctypes_build_hook(qvx_config_header* cfg)
{
    return ctypes_build(cfg);
}

// -1 without connection data; else whether the connection was opened through a dynamic rule.
int drule_conn_opened(core_pkt* cp)
{
    conntrack_conn* c = cp->conn;
    if (!c)
        return -1;
    // The rule state carries the mark once there is one; before, the entry does. Both under the
    // entry's lock, as the stream inspection of other packets sets them.
    int r = -1;
    gf_spin_lock(&c->lock);
    if (conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c)) {
        auto* cs = static_cast<const constate*>(tcp->rule_state);
        r = (cs && (cs->flags & QVX_CS_VPORT)) || (tcp->flags & TCP_CF_DRULE) ? 1 : 0;
    } else if (conn_udpdata* udp = qv_udp_conn_udpdata(c)) {
        auto* cs = static_cast<const constate*>(udp->rule_state);
        r = (cs && (cs->flags & QVX_CS_VPORT)) || (udp->flags & UDP_CF_DRULE) ? 1 : 0;
    }
    gf_spin_unlock(&c->lock);
    return r;
}

void arm(gf_timer* t, uint64_t usec)
{
    gf_time iv;
    gf_time_from_usec(&iv, usec);
    gf_timer_run_in(t, &iv);
}

struct ioctl_row {
    uint32_t fn;
    uint32_t needs;
    qva_ioctl_handler handler;
};
const ioctl_row kIoctls[] = {
    {15, 0, always_inval},
    {16, 0, always_inval},
    {51, 0, qva_conntrack_get_conns},
};

} // namespace

namespace {

void connection_timer_run(gf_timer* t, core_dom* dom, const qvx_config_header* cfg)
{
    if (!cfg) {
        arm(t, IDLE_USEC);
        return;
    }
    gf_time now;
    gf_get_utc_time(&now);
    uint32_t ms = core_setting(cfg, CONN_SET_CLEANUP_MS);
    if (ms < MIN_INTERVAL_MS)
        ms = MIN_INTERVAL_MS;
    uint32_t batch = core_setting(cfg, CONN_SET_CLEANUP_BATCH);
    if (batch < MIN_BATCH)
        batch = MIN_BATCH;
    // A configuration handed to the packet path without an install names no domain: the timer's own.
    core_dom* cdom = cfg->domain.get<core_dom>();
    conntrack_cleanup(cdom ? cdom : dom, cfg, batch);
    gf_time exact; // the reassembly's times are finer than a second
    gf_time_from_usec(&exact, gf_clock_utc_usec());
    ipreassembly_cleanup(dom, exact);
    drule_expire(dom, now);
    arm(t, uint64_t(ms) * 1000);
}

} // namespace

void connection_timer_dpc(gf_timer* t, void* arg)
{
    // The sweep holds the configuration it reads, as a packet does.
    core_dom* dom = static_cast<core_dom*>(arg);
    core_config_hold hold;
    connection_timer_run(t, dom, core_pkt_config_take(dom, &hold));
    core_pkt_config_drop(&hold);
}

int payload_global_init()
{
    ctypes_init();
    core_hooks_g.ctypes_build = ctypes_build_hook;
    core_hooks_g.ctypes_release = ctypes_release;
    core_hooks_g.conntrack_invalidate_all = invalidate_dom;
    core_hooks_g.conntrack_installed = installed_dom;
    packet_rule_services_g.drule_virtual_port = drules_find_virtual_port;
    packet_rule_services_g.drule_conn_opened = drule_conn_opened;
    glue_init();
    if (int rc = qva_nvs_init()) {
        payload_global_exit();
        return rc;
    }
    for (const ioctl_row& r : kIoctls) {
        int rc = qva_ioctl_register(r.fn, r.needs, r.handler);
        if (rc != 0) {
            payload_global_exit();
            return rc;
        }
    }
    return 0;
}

void payload_global_exit()
{
    for (const ioctl_row& r : kIoctls)
        qva_ioctl_unregister(r.fn, r.handler);
    qva_nvs_exit();
    glue_exit();
    core_hooks_g.ctypes_build = nullptr;
    core_hooks_g.ctypes_release = nullptr;
    core_hooks_g.conntrack_invalidate_all = nullptr;
    core_hooks_g.conntrack_installed = nullptr;
    packet_rule_services_g.drule_virtual_port = nullptr;
    packet_rule_services_g.drule_conn_opened = nullptr;
}

int dom_payload_init(core_dom* dom)
{
    if (!dom)
        return GF_ERR_INVAL;
    int rc = drule_init(dom);
    if (rc)
        return rc;
    gf_timer_init(&dom->conn_timer, connection_timer_dpc, dom);
    arm(&dom->conn_timer, FIRST_RUN_USEC + gf_pseudo_random_u32() % FIRST_RUN_SPREAD_USEC);
    return 0;
}

void dom_payload_exit(core_dom* dom)
{
    if (!dom)
        return;
    gf_timer_stop(&dom->conn_timer);
    gf_timer_exit(&dom->conn_timer);
    drule_cleanup(dom);
}

#include "driver/core/core_common.h"

#include "driver/conn/conntrack.h"
#include "driver/conn/payload.h"
#include "driver/conn/ssl.h"
#include "driver/core/core_blacklist.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_install.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_random.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"
#include "driver/qvx/qvx.h"

namespace {

int coordinated_init(core_dom*)
{
    return 0;
}

void coordinated_exit(core_dom*) {}

// The global components, in the order they come up:
//   core:stats, core:dom, core:random, core:ssl (SSL key-request queue), core:payloadg (payload,
//   global part), core:qvx (rule engine), mod:verifier (packet verifier and pulse timer),
//   mod:packet (packet rules).
// A component that is not built yet has no row; its row goes in at its place in this order.
core_component g_global[] = {
    {"core:stats", core_stats_init, core_stats_exit, 0},
    {"core:dom", core_dom_init, core_dom_exit, 0},
    {"core:random", gf_prng_init, gf_prng_exit, 0},
    {"core:ssl", core_ssl_init, core_ssl_exit, 0},
    {"core:payloadg", payload_global_init, payload_global_exit, 0},
    {"core:qvx", qvx_init, qvx_exit, 0},
    {"mod:verifier", verifier_init, verifier_exit, 0},
    {nullptr, nullptr, nullptr, 0},
};

// The domain components, in order:
//   core:config, core:log, mod:coordinated, mod:blacklist, mod:ipreassembly, mod:conntrack,
//   mod:transition, mod:payload.
core_dom_component g_domain[] = {
    {"core:config", core_config_dom_init, core_config_dom_exit},
    {"core:log", core_log_dom_init, core_log_dom_exit},
    {"mod:coordinated", coordinated_init, coordinated_exit},
    {"mod:blacklist", dom_blacklist_init, dom_blacklist_exit},
    {"mod:ipreassembly", dom_ipreassembly_init, dom_ipreassembly_exit},
    {"mod:conntrack", dom_conntrack_init, dom_conntrack_exit},
    {"mod:transition", dom_transition_init, dom_transition_exit},
    {"mod:payload", dom_payload_init, dom_payload_exit},
    {nullptr, nullptr, nullptr},
};

constexpr unsigned kDomainRows = sizeof(g_domain) / sizeof(g_domain[0]) - 1;
static_assert(kDomainRows <= 32, "the domain mask has 32 bits");

// A test can make any row fail before its init runs (fail-point named after the row).
int run_init(const char* name, int (*init)())
{
    int rc = gf_failpoint_check(name);
    return rc ? rc : init();
}

int run_dom_init(const char* name, int (*init)(core_dom*), core_dom* dom)
{
    int rc = gf_failpoint_check(name);
    return rc ? rc : init(dom);
}

} // namespace

int gf_global_init()
{
    for (core_component* c = g_global; c->init; c++) {
        QVA_TRACE(3, "net.module", "==> calling %s init()", c->name);
        int rc = run_init(c->name, c->init);
        QVA_TRACE(3, "net.module", "<== got %d from %s init()", rc, c->name);
        if (rc != 0) {
            gf_warn("%s:%d %s init failed, rc=%d\n", __func__, __LINE__, c->name, rc);
            return rc;
        }
        c->initialised = 1;
    }
    return 0;
}

void gf_global_exit()
{
    core_component* last = g_global;
    while (last->init)
        last++;
    while (last != g_global) {
        core_component* c = --last;
        if (!c->initialised)
            continue;
        QVA_TRACE(3, "net.module", "==> calling %s exit()", c->name);
        c->exit();
        QVA_TRACE(3, "net.module", "<== return from %s exit()", c->name);
        c->initialised = 0;
    }
}

int gf_dom_init(core_dom* dom)
{
    if (!dom)
        return GF_ERR_INVAL;
    for (unsigned i = 0; g_domain[i].init; i++) {
        const core_dom_component& c = g_domain[i];
        QVA_TRACE(3, "net.module", "==> calling %s init_dom(%d)", c.name, int(dom->id));
        int rc = run_dom_init(c.name, c.init, dom);
        QVA_TRACE(3, "net.module", "<== got %d from %s init_dom(%d)", rc, c.name, int(dom->id));
        if (rc != 0) {
            gf_warn("%s:%d %s init failed, rc=%d\n", __func__, __LINE__, c.name, rc);
            return rc;
        }
        dom->init_mask |= 1u << i;
    }
    gf_alloc_set_stats_buffer(core_stats_header());
    int rc = dom_core_pkt_allocator_init(dom);
    if (rc == 0)
        core_dom_set_up(true);
    return rc;
}

void gf_dom_exit(core_dom* dom)
{
    if (!dom)
        return;
    core_dom_set_up(false);
    for (unsigned i = kDomainRows; i-- > 0;) {
        if (!(dom->init_mask & (1u << i)))
            continue;
        const core_dom_component& c = g_domain[i];
        QVA_TRACE(3, "net.module", "==> calling %s exit_dom(%d)", c.name, int(dom->id));
        c.exit(dom);
        QVA_TRACE(3, "net.module", "<== return from %s exit_dom(%d)", c.name, int(dom->id));
    }
    dom->init_mask = 0;
}

int gf_common_init()
{
    int rc = gf_global_init();
    if (rc == 0) {
        core_dom* dom = core_dom_alloc();
        rc = dom ? gf_dom_init(dom) : GF_ERR_NOMEM;
    }
    if (rc != 0)
        gf_common_exit(); // flags and mask say what came up
    return rc;
}

void gf_common_exit()
{
    bool dom_up = false;
    for (core_component* c = g_global; c->init; c++)
        if (c->init == core_dom_init && c->initialised)
            dom_up = true;
    if (dom_up) {
        core_dom_set_up(false);
        dom_core_pkt_allocator_exit(&core_dom_sdh_object);
        gf_dom_exit(&core_dom_sdh_object);
        core_dom_delete(&core_dom_sdh_object);
    }
    gf_global_exit();
}

int coordinated_packet_hook_v4(void*)
{
    return 0;
}

int coordinated_packet_hook_v6(void*)
{
    return 0;
}

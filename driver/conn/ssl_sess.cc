// The SSL session cache: master secrets of finished handshakes by session id, most recently used
// first, bounded by SSLSessionSize and expired hourly after SSLSessionTime (milliseconds).
#include <atomic>

#include "common/qva_filter_vars.h"
#include "driver/conn/ssl.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

namespace {

constexpr const char* AREA = "net.ssl";
constexpr uint32_t kCleanupSec = 3600;

struct sess_entry {
    sess_entry* next;
    sess_entry* prev;
    uint32_t created; // seconds since 1970 UTC
    uint32_t id_len;
    uint8_t id[32];   // zero padded
    uint8_t master[48];
};

struct {
    sess_entry head; // list head: head.next most recent
    gf_spinlock lock;
    std::atomic<uint32_t> n;
    gf_timer timer;
    bool ready;
} g;

uint32_t now_sec()
{
    gf_time t;
    gf_get_utc_time(&t);
    return gf_time_to_sec(&t);
}

void unlink(sess_entry* e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
}

void push_front(sess_entry* e)
{
    e->next = g.head.next;
    e->prev = &g.head;
    g.head.next->prev = e;
    g.head.next = e;
}

bool same_id(const sess_entry* e, const uint8_t* id, uint32_t len)
{
    uint8_t padded[32] = {};
    gf_memmove(padded, id, len);
    return e->id_len == len && gf_memcmp(e->id, padded, 32) == 0;
}

void arm()
{
    gf_time iv;
    gf_time_from_sec(&iv, kCleanupSec);
    gf_timer_run_in(&g.timer, &iv);
}

// The clean-up reads the domain's configuration: only while the domain is up.
void cleanup_timer(gf_timer*, void*)
{
    if (core_dom_work_begin()) {
        SessionCleanup(core_dom_alloc());
        core_dom_work_end();
    }
    arm();
}

} // namespace

int LookUpSession(const uint8_t* id, uint32_t id_len, uint8_t* master)
{
    if (!g.ready || id_len == 0 || id_len > 32)
        return 0;
    int found = 0;
    gf_spin_lock(&g.lock);
    for (sess_entry* e = g.head.next; e != &g.head; e = e->next) {
        if (!same_id(e, id, id_len))
            continue;
        unlink(e);
        push_front(e);
        if (master)
            gf_memmove(master, e->master, 48);
        found = 1;
        break;
    }
    gf_spin_unlock(&g.lock);
    if (found)
        QVA_TRACE(3, AREA, "SSL    LookUpSession found session");
    return found;
}

int CreateSession(const uint8_t* id, uint32_t id_len, const uint8_t* master, core_dom* dom)
{
    core_config_hold hold;
    const qvx_config_header* cfg = core_pkt_config_take(dom ? dom : core_dom_alloc(), &hold);
    uint32_t limit = cfg ? core_setting(cfg, QVA_VAR_SSL_SESSION_SIZE) : 0;
    core_pkt_config_drop(&hold);
    if (!g.ready || !cfg || id_len == 0 || id_len > 32)
        return 0;
    auto* e = static_cast<sess_entry*>(gf_zalloc(sizeof(sess_entry)));
    if (!e)
        return 0;
    e->created = now_sec();
    e->id_len = id_len;
    gf_memmove(e->id, id, id_len);
    gf_memmove(e->master, master, 48);
    sess_entry* evicted = nullptr;
    gf_spin_lock(&g.lock);
    push_front(e);
    if (g.n.fetch_add(1) + 1 > limit) {
        evicted = g.head.prev;
        unlink(evicted);
        g.n.fetch_sub(1);
    }
    gf_spin_unlock(&g.lock);
    if (evicted) {
        QVA_TRACE(3, AREA, "SSL    CreateSession removing oldest session");
        gf_memset(evicted, 0, sizeof *evicted);
        gf_free(evicted);
        core_stats_inc(SSL_STAT_SESS_EVICTED);
    }
    return 1;
}

void SessionCleanup(core_dom* dom)
{
    core_config_hold hold;
    const qvx_config_header* cfg = core_pkt_config_take(dom ? dom : core_dom_alloc(), &hold);
    uint64_t max_ms = cfg ? core_setting(cfg, QVA_VAR_SSL_SESSION_TIME) : 0;
    core_pkt_config_drop(&hold);
    if (!g.ready || !cfg)
        return;
    uint32_t now = now_sec();
    for (;;) {
        gf_spin_lock(&g.lock);
        sess_entry* e = g.head.prev;
        if (e == &g.head || uint64_t(now > e->created ? now - e->created : 0) * 1000 <= max_ms) {
            gf_spin_unlock(&g.lock);
            return;
        }
        unlink(e);
        g.n.fetch_sub(1);
        gf_spin_unlock(&g.lock);
        gf_memset(e, 0, sizeof *e);
        gf_free(e);
        core_stats_inc(SSL_STAT_SESS_EXPIRED);
    }
}

uint32_t ssl_session_count()
{
    return g.n.load();
}

int ssl_init_session()
{
    if (gf_spinlock_init(&g.lock, 0) != 0)
        return GF_ERR_INIT;
    g.head.next = g.head.prev = &g.head;
    g.n.store(0);
    gf_timer_init(&g.timer, cleanup_timer, nullptr);
    g.ready = true;
    arm();
    return 0;
}

void ssl_exit_session()
{
    if (!g.ready)
        return;
    gf_timer_stop(&g.timer);
    gf_timer_exit(&g.timer);
    gf_spin_lock(&g.lock);
    g.ready = false;
    sess_entry* e = g.head.next;
    g.head.next = g.head.prev = &g.head;
    g.n.store(0);
    gf_spin_unlock(&g.lock);
    while (e != &g.head) {
        sess_entry* n = e->next;
        gf_memset(e, 0, sizeof *e);
        gf_free(e);
        e = n;
    }
    gf_spinlock_clear(&g.lock);
}

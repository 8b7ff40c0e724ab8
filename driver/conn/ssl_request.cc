// The SSL key-request queue: requests wait in a ring that the SSL device node's reader drains; the
// answer (ioctl 13) completes the key derivation, clears the connection's busy mark and re-runs the
// one packet held meanwhile. A request unanswered after SSL_KEY_WAIT_MS ends as an empty answer does.
// Also the "core:ssl" component, which brings the queue, the session cache and the decoder's seams up.
#include <atomic>

#include "common/qva_ioctl.h"
#include "driver/conn/conntrack.h"
#include "driver/conn/ssl.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/core/qva_dev.h"
#include "driver/core/qva_dispatch.h"
#include "driver/platform/gf_platform.h"
#include "driver/qvx/qvx.h"

namespace {

constexpr const char* AREA = "net.ssl";

enum : uint32_t {
    HDR_SLOTS = 100,
    DATA_RING = 65536,
    PENDING_SLOTS = 256,
    EXPIRE_PERIOD_MS = 500,
    EXPIRE_BATCH = 16,
};

// A request waiting for its answer, for the time-out.
struct pending_req {
    uint8_t key[QVA_SSL_CONN_KEY];
    uint32_t seq; // 0 = free
    uint64_t deadline_us;
};

// The lock guards both rings and everything below it. The header ring's indexes change only under
// it, but the reader's wait tests them without it (under the event's own lock): they are atomic.
struct {
    gf_spinlock lock;
    gf_event event;
    ssl_request_st hdr[HDR_SLOTS];
    std::atomic<uint32_t> rd, wr;
    uint8_t data[DATA_RING];
    uint32_t drd, dwr;
    void (*cb)(void*);
    void* cb_arg;
    pending_req pending[PENDING_SLOTS];
    uint32_t next_seq;
    gf_timer expire_timer;
    bool ready;
    bool timer_ready;
} g;

uint64_t now_us()
{
    return gf_clock_uptime_usec();
}

int has_data_cond(void*)
{
    return g.rd != g.wr;
}

// Under g.lock.
void pending_drop(uint32_t seq)
{
    for (pending_req& p : g.pending)
        if (p.seq == seq)
            p.seq = 0;
}

constate* rule_state_of(conntrack_conn* c)
{
    if (!c || c->protocol != 6) {
        QVA_TRACE(3, AREA, "SSL    not tcp");
        return nullptr;
    }
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    auto* cs = tcp ? static_cast<constate*>(tcp->rule_state) : nullptr;
    if (!cs)
        QVA_TRACE(3, AREA, "SSL    no constate");
    return cs;
}

ssl_conn_ctx* ctx_of(conntrack_conn* c)
{
    constate* cs = rule_state_of(c);
    auto* ctx = cs ? static_cast<ssl_conn_ctx*>(cs->ssl) : nullptr;
    if (cs && !ctx)
        QVA_TRACE(3, AREA, "SSL    no ssl context");
    return ctx;
}

} // namespace

void ssl_answer_context(ssl_conn_ctx* ctx, const uint8_t* secret, uint32_t len, bool timed_out)
{
    if (ctx->req_state != 1)
        return;
    if (timed_out)
        setError(ctx, SSL_E_EMPTY_KEY, "timeout %ums", unsigned(SSL_KEY_WAIT_MS));
    else if (len == 0)
        setError(ctx, SSL_E_EMPTY_KEY, "empty key");
    else if (ssl_setPreMasterSecret(ctx, secret, len) == 0)
        ssl_makeMasterSecret(ctx);
    ctx->req_state = 0;
    gf_spin_lock(&g.lock);
    pending_drop(ctx->req_seq);
    gf_spin_unlock(&g.lock);
    core_stats_inc(SSL_STAT_ANSWERS);
    // Client bytes that waited: decoded now, their plaintext handed to the engine with the
    // connection's next data.
    if (!ctx->err && ctx->dir[0].carry_len) {
        ssl_block* blocks = nullptr;
        ssl_Recv(ctx, 0, nullptr, 0, &blocks);
        ssl_block** tail = &ctx->pending;
        while (*tail)
            tail = &(*tail)->next;
        *tail = blocks;
    }
}

namespace {

// The held packet through the packet path again, then on its way when the path lets it pass.
void rerun_held(core_dom* dom, gf_pkt* held, uint32_t dev_id, int out)
{
    const uint8_t* frame = nullptr;
    uint32_t link_len = 0;
    uint16_t type = 0;
    held->ops.get_frame_header(held, &frame, &link_len, &type);
    uint32_t net_len = held->ops.get_length(held);
    if (!frame || !net_len) {
        fake_pkt_delete(held);
        return;
    }
    gf_dev* dev = nullptr;
    gf_pkt* pkt = nullptr;
    int rc = fake_gfdev_new_from_id(&dev, dom, dev_id);
    if (rc == 0)
        rc = fake_pkt_new_from_buffer(&pkt, frame, link_len + net_len, dev_id, out, 0);
    int verdict = rc == 0 ? core_pkt_hook(pkt, dev, out, 0xFFFFFFF0u) : rc;
    if (pkt)
        fake_pkt_delete(pkt);
    if (dev)
        fake_gfdev_delete(dev);
    if (rc == 0 && verdict == 0) {
        QVA_TRACE(3, AREA, "SSL    injecting...");
        rc = gf_dev_inject(dom, dev_id, out ? 1 : 0, frame, link_len, frame + link_len, net_len, nullptr, 0,
                           nullptr, 0);
        QVA_TRACE(3, AREA, "SSL    inject rc=%d", rc);
    }
    fake_pkt_delete(held);
}

// The answer (or its time-out) for the connection, whose reference the caller holds. seq 0: an
// answer from user space; else the time-out of that request.
void apply_answer(core_dom* dom, conntrack_conn* c, const uint8_t* secret, uint32_t len, uint32_t seq)
{
    gf_spin_lock(&c->lock);
    ssl_conn_ctx* ctx = ctx_of(c);
    if (!ctx || (seq && (!ctx->req_state || ctx->req_seq != seq))) {
        gf_spin_unlock(&c->lock);
        return;
    }
    ssl_answer_context(ctx, secret, len, seq != 0);
    QVA_TRACE(3, AREA, "SSL    setting busy=0");
    if (conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c))
        tcp->flags = uint16_t(tcp->flags & ~TCP_CF_SSL_BUSY);
    gf_pkt* held = ctx->held;
    uint32_t dev_id = ctx->held_dev;
    int out = ctx->held_out;
    ctx->held = nullptr;
    gf_spin_unlock(&c->lock);
    if (held)
        rerun_held(dom, held, dev_id, out);
}

void lookup_and_apply(core_dom* dom, const uint8_t* key, const uint8_t* secret, uint32_t len, uint32_t seq)
{
    conntrack_key k;
    gf_memmove(&k, key, sizeof k);
    conntrack_conn* c = lookup_conn_by_key(&k, dom);
    if (!c) {
        QVA_TRACE(3, AREA, "SSL    no connection");
        return;
    }
    apply_answer(dom, c, secret, len, seq);
    conntrack_conn_put(c);
}

// The time-outs reach into the connection table: only while the domain is up.
void expire_timer(gf_timer* t, void*)
{
    if (core_dom_work_begin()) {
        ssl_request_expire(core_dom_alloc());
        core_dom_work_end();
    }
    gf_time iv;
    gf_time_from_usec(&iv, EXPIRE_PERIOD_MS * 1000ull);
    gf_timer_run_in(t, &iv);
}

// Seams of the stateful filter and the glue.
// Under the entry's lock.
int seam_is_busy(conntrack_conn* c)
{
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    return tcp && (tcp->flags & TCP_CF_SSL_BUSY) ? 1 : 0;
}

void seam_set_busy(conntrack_conn* c)
{
    if (conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c))
        tcp->flags = uint16_t(tcp->flags | TCP_CF_SSL_BUSY);
}

void* seam_init(uint32_t key_id, conntrack_conn* c, core_dom* dom)
{
    return ssl_init_connection(key_id, c, dom);
}

int seam_recv(void* ssl, int fwd, const uint8_t* data, uint32_t len, ssl_block** blocks)
{
    auto* ctx = static_cast<ssl_conn_ctx*>(ssl);
    int r = ssl_Recv(ctx, fwd ? 0 : 1, data, len, blocks);
    return r == SSL_FAILED ? (ctx->err ? ctx->err : SSL_E_MALFORMED) : r;
}

const char* seam_error_text(void* ssl, int)
{
    auto* ctx = static_cast<ssl_conn_ctx*>(ssl);
    return ctx && ctx->note[0] ? ctx->note : "ssl";
}

void seam_exit(void* ssl)
{
    ssl_exit_connection(static_cast<ssl_conn_ctx*>(ssl));
}

// The SSL node's reader.
int reader_wait(core_dom*)
{
    return gf_event_wait_for(&g.event, 0, nullptr, has_data_cond, nullptr);
}

int reader_get(core_dom*, void* buf, uint32_t len, uint32_t dir, uint32_t* produced)
{
    return gf_ssl_get(buf, len, produced, dir);
}

int ioc_ssl_response(const qva_ioctl_args* a)
{
    return gf_ssl_response(a->dom, a->in, a->in_len, QVA_COPY_FROM_USER);
}

} // namespace

int gf_ssl_add(const ssl_request_st* hdr, const uint8_t* data, uint32_t len)
{
    if (len > QVA_SSL_REQUEST_MAX_DATA)
        return GF_ERR_NOSPACE;
    gf_spin_lock(&g.lock);
    if ((g.wr + 1) % HDR_SLOTS == g.rd) {
        gf_spin_unlock(&g.lock);
        return GF_ERR_LOG_FULL;
    }
    bool was_empty = g.rd == g.wr;
    ssl_request_st& slot = g.hdr[g.wr];
    slot = *hdr;
    slot.data_len = len;
    slot.data_pos = DATA_RING; // none
    if (len) {
        uint32_t at;
        if (g.dwr < g.drd) {
            if (g.drd - g.dwr - 1 < len)
                at = DATA_RING;
            else
                at = g.dwr;
        } else if (DATA_RING - g.dwr >= len && !(g.drd == 0 && DATA_RING - g.dwr == len)) {
            at = g.dwr;
        } else if (g.drd > 0 && g.drd - 1 >= len) {
            at = 0;
        } else {
            at = DATA_RING;
        }
        if (at == DATA_RING) {
            gf_spin_unlock(&g.lock);
            return GF_ERR_LOG_FULL;
        }
        gf_memmove(g.data + at, data, len);
        slot.data_pos = at;
        g.dwr = (at + len) % DATA_RING;
    }
    g.wr = (g.wr + 1) % HDR_SLOTS;
    void (*cb)(void*) = g.cb;
    void* arg = g.cb_arg;
    gf_spin_unlock(&g.lock);
    if (was_empty) {
        gf_event_wake_all(&g.event);
        if (cb)
            cb(arg);
    }
    return 0;
}

int gf_ssl_get(void* buf, uint32_t size, uint32_t* produced, uint32_t dir)
{
    if (dir & ~3u)
        return GF_ERR_INVAL;
    if (size < QVA_SSL_REQUEST_HEADER)
        return GF_ERR_NOSPACE;
    auto* out = static_cast<uint8_t*>(buf);
    uint32_t used = 0;
    int rc = 0;
    gf_spin_lock(&g.lock);
    while (g.rd != g.wr) {
        const ssl_request_st& h = g.hdr[g.rd];
        uint32_t n = h.data_len.get();
        if (QVA_SSL_REQUEST_HEADER + n > size - used) {
            if (!used)
                rc = GF_ERR_NOSPACE;
            break;
        }
        if (qva_copy_out(out + used, &h, QVA_SSL_REQUEST_HEADER, dir) != 0) {
            QVA_TRACE(1, AREA, "failed to copy ssl entry @%p to user buffer @%p, len=%ld, stat=%ld",
                      static_cast<const void*>(&h), static_cast<void*>(out + used), long(QVA_SSL_REQUEST_HEADER),
                      long(GF_ERR_FAULT));
            rc = GF_ERR_FAULT;
            break;
        }
        uint32_t pos = h.data_pos.get();
        if (n && qva_copy_out(out + used + QVA_SSL_REQUEST_HEADER, g.data + pos, n, dir) != 0) {
            QVA_TRACE(1, AREA, "failed to copy ssl data @%p to user buffer @%p, len=%u, stat=%lu",
                      static_cast<const void*>(g.data + pos), static_cast<void*>(out + used), unsigned(n),
                      static_cast<unsigned long>(-GF_ERR_FAULT));
            rc = GF_ERR_FAULT;
            break;
        }
        g.rd = (g.rd + 1) % HDR_SLOTS;
        if (n && pos < DATA_RING)
            g.drd = (pos + n) % DATA_RING;
        used += QVA_SSL_REQUEST_HEADER + n;
    }
    if (g.rd == g.wr)
        g.drd = g.dwr; // empty: the data ring is empty too
    gf_spin_unlock(&g.lock);
    if (used) {
        *produced = used;
        return 0;
    }
    if (rc)
        return rc;
    return GF_ERR_UNAVAIL;
}

bool gf_ssl_has_data()
{
    gf_spin_lock(&g.lock);
    bool r = g.rd != g.wr;
    gf_spin_unlock(&g.lock);
    return r;
}

bool gf_ssl_is_empty()
{
    return !gf_ssl_has_data();
}

int core_ssl_register_event(void (*cb)(void*), void* arg)
{
    gf_spin_lock(&g.lock);
    int rc = 0;
    if (g.cb) {
        rc = GF_ERR_BUSY;
    } else {
        g.cb = cb;
        g.cb_arg = arg;
    }
    gf_spin_unlock(&g.lock);
    return rc;
}

int core_ssl_unregister_event(void (*cb)(void*))
{
    gf_spin_lock(&g.lock);
    int rc = 0;
    if (g.cb != cb) {
        rc = GF_ERR_INVAL;
    } else {
        g.cb = nullptr;
        g.cb_arg = nullptr;
    }
    gf_spin_unlock(&g.lock);
    return rc;
}

int ssl_request_key(ssl_conn_ctx* ctx, const uint8_t* body, uint32_t len)
{
    ssl_request_st h{};
    h.key_id = ctx->key_id;
    h.domain = QVA_SSL_DOMAIN;
    gf_memmove(h.conn_key, ctx->conn_key, QVA_SSL_CONN_KEY);
    h.kx = ctx->kx;
    h.ver_major = ctx->dir[1].ver[0];
    h.ver_minor = ctx->dir[1].ver[1];
    // A slot for the time-out first: without one the request is not sent.
    gf_spin_lock(&g.lock);
    pending_req* slot = nullptr;
    for (pending_req& p : g.pending)
        if (!p.seq) {
            slot = &p;
            break;
        }
    uint32_t seq = 0;
    if (slot) {
        seq = ++g.next_seq ? g.next_seq : ++g.next_seq;
        slot->seq = seq;
        gf_memmove(slot->key, ctx->conn_key, QVA_SSL_CONN_KEY);
        slot->deadline_us = now_us() + SSL_KEY_WAIT_MS * 1000ull;
    }
    gf_spin_unlock(&g.lock);
    int rc = slot ? gf_ssl_add(&h, body, len) : GF_ERR_LOG_FULL;
    if (rc) {
        if (slot) {
            gf_spin_lock(&g.lock);
            pending_drop(seq);
            gf_spin_unlock(&g.lock);
        }
        return setError(ctx, SSL_E_QUEUE, "queue %d", rc);
    }
    ctx->req_state = 1;
    ctx->req_seq = seq;
    core_stats_inc(SSL_STAT_REQUESTS);
    QVA_TRACE(3, AREA, "SSL    key request queued len=%u", unsigned(len));
    return 0;
}

void ssl_request_expire(core_dom* dom)
{
    for (;;) {
        pending_req due[EXPIRE_BATCH];
        uint32_t n = 0;
        uint64_t now = now_us();
        gf_spin_lock(&g.lock);
        for (pending_req& p : g.pending) {
            if (!p.seq || p.deadline_us > now)
                continue;
            due[n++] = p;
            p.seq = 0;
            if (n == EXPIRE_BATCH)
                break;
        }
        gf_spin_unlock(&g.lock);
        for (uint32_t i = 0; i < n; ++i) {
            QVA_TRACE(2, AREA, "SSL    key request unanswered after %u ms", unsigned(SSL_KEY_WAIT_MS));
            lookup_and_apply(dom, due[i].key, nullptr, 0, due[i].seq);
        }
        if (n < EXPIRE_BATCH)
            return;
    }
}

int gf_ssl_response(core_dom* dom, const void* in, uint32_t len, uint32_t dir)
{
    core_stats_inc(SSL_STAT_ANSWER_CALLS);
    if (!in || len < QVA_SSL_RESPONSE_MIN)
        return GF_ERR_NOSPACE;
    if (dir & ~3u)
        return GF_ERR_INVAL;
    auto* buf = static_cast<uint8_t*>(gf_alloc(len));
    if (!buf)
        return GF_ERR_NOMEM;
    if (qva_copy_in(buf, in, len, dir) != 0) {
        gf_free(buf);
        return GF_ERR_FAULT;
    }
    const auto* r = reinterpret_cast<const ssl_response_st*>(buf);
    uint32_t n = r->secret_len.get();
    if (r->domain.get() != QVA_SSL_DOMAIN) {
        gf_warn("qva: ssl answer for domain %u\n", unsigned(r->domain.get()));
    } else if (n > len - QVA_SSL_RESPONSE_HEADER) {
        QVA_TRACE(1, AREA, "SSL    answer of %u bytes claims a %u-byte secret", unsigned(len), unsigned(n));
        gf_memset(buf, 0, len);
        gf_free(buf);
        return GF_ERR_INVAL;
    } else {
        lookup_and_apply(dom ? dom : core_dom_alloc(), r->conn_key, buf + QVA_SSL_RESPONSE_HEADER, n, 0);
    }
    gf_memset(buf, 0, len);
    gf_free(buf);
    return 0;
}

void gf_ssl_packet_on_busy(conntrack_conn* c, core_pkt* cp)
{
    gf_spin_lock(&c->lock);
    ssl_conn_ctx* ctx = ctx_of(c);
    if (ctx && !ctx->held) {
        gf_pkt* copy = nullptr;
        if (fake_pkt_new_copy_from_core_pkt(&copy, cp) == 0) {
            ctx->held = copy;
            ctx->held_dev = cp->gfdev ? cp->gfdev->id : 0;
            ctx->held_out = core_pkt_outgoing(cp) ? 1 : 0;
            QVA_TRACE(3, AREA, "SSL    holding packet %p", static_cast<void*>(copy));
        }
    }
    gf_spin_unlock(&c->lock);
}

void ssl_request_reset()
{
    gf_spin_lock(&g.lock);
    g.rd = g.wr = 0;
    g.drd = g.dwr = 0;
    for (pending_req& p : g.pending)
        p.seq = 0;
    gf_spin_unlock(&g.lock);
}

int ssl_init_request()
{
    if (!g.ready) {
        if (gf_spinlock_init(&g.lock, 0) != 0)
            return GF_ERR_INIT;
        gf_event_init(&g.event);
        g.ready = true;
    }
    ssl_request_reset();
    g.cb = nullptr;
    g.cb_arg = nullptr;
    return 0;
}

void ssl_exit_request()
{
    if (!g.ready)
        return;
    ssl_request_reset();
    gf_event_wake_all(&g.event);
}

int core_ssl_init()
{
    int rc = ssl_init_request();
    if (rc)
        return rc;
    rc = ssl_init_session();
    if (rc) {
        ssl_exit_request();
        return rc;
    }
    rc = qva_ioctl_register(13, QVA_NEEDS_IN, ioc_ssl_response);
    if (rc) {
        ssl_exit_session();
        ssl_exit_request();
        return rc;
    }
    const qva_dev_reader reader = {reader_wait, reader_get};
    qva_dev_set_reader(QVA_MINOR_SSL, &reader);
    // A probe may have put stand-ins in first; they stay.
    if (!conn_seams_g.ssl_init) {
        conn_seams_g.ssl_is_busy = seam_is_busy;
        conn_seams_g.ssl_packet_on_busy = gf_ssl_packet_on_busy;
        conn_seams_g.ssl_init = seam_init;
        conn_seams_g.ssl_recv = seam_recv;
        conn_seams_g.ssl_free_blocks = ssl_free_block_list;
        conn_seams_g.ssl_error_text = seam_error_text;
        conn_seams_g.ssl_exit = seam_exit;
        conn_seams_g.ssl_set_busy = seam_set_busy;
    }
    gf_timer_init(&g.expire_timer, expire_timer, nullptr);
    g.timer_ready = true;
    gf_time iv;
    gf_time_from_usec(&iv, EXPIRE_PERIOD_MS * 1000ull);
    gf_timer_run_in(&g.expire_timer, &iv);
    return 0;
}

void core_ssl_exit()
{
    if (g.timer_ready) {
        gf_timer_stop(&g.expire_timer);
        gf_timer_exit(&g.expire_timer);
        g.timer_ready = false;
    }
    // No new decoders; contexts of live connections still end through their exit.
    if (conn_seams_g.ssl_init == seam_init)
        conn_seams_g.ssl_init = nullptr;
    qva_dev_set_reader(QVA_MINOR_SSL, nullptr);
    qva_ioctl_unregister(13, ioc_ssl_response);
    ssl_exit_session();
    ssl_exit_request();
}

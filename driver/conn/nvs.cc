// URL rating holds. The HTTP lexer's plugs collect each request's method, URI, Host and
// Accept-Language; with a URI and a Host the request is queued for the rater and the stream held by
// the segment queues until the answer (ioctl 111), a time limit, or the connection's end.
#include "driver/conn/nvs.h"

#include <atomic>

#include "common/qva_filter_vars.h"
#include "driver/conn/conn_internal.h"
#include "driver/conn/conn_seams.h"
#include "driver/conn/conntrack.h"
#include "driver/conn/slim.h"
#include "driver/core/core_config.h"
#include "driver/core/core_hooks.h"
#include "driver/core/core_inject.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_random.h"
#include "driver/core/core_trace.h"
#include "driver/core/qva_dispatch.h"
#include "driver/platform/gf_platform.h"
#include "driver/qvx/qvx.h"

using namespace conn_detail;

const char* const NVS_VERSION = "9.0.0.5505";

namespace {

constexpr const char* AREA = "net.nvs";

struct nvs_event {
    nvs_event* next;
    uint32_t len; // header and body
    uint8_t bytes[];
};

struct map_slot {
    uint32_t owner;
    uint32_t id;
    int32_t dev_id;
    conntrack_key key;
    uint32_t flags; // bit 31 in use
};
constexpr uint32_t SLOT_IN_USE = 0x80000000u;

struct nvs_state {
    gf_spinlock evq_mx; // the queue, the last-fetch time and the request map
    gf_event dev_event;
    nvs_event* head;
    nvs_event* tail;
    uint32_t queued;
    uint32_t last_fetch; // uptime seconds of the last ioctl 110, 0 never
    std::atomic<uint32_t> req_id;
    char cfg_server[QVA_NVS_TEXT_SIZE + 1];
    uint32_t default_locale;
    std::atomic<uint32_t> block_mode;
    std::atomic<int> stop;
    bool ready;
    map_slot map[QVA_NVS_MAP_SLOTS];
};
nvs_state g;

uint64_t now_us() { return gf_clock_utc_usec(); }

nvs_conn_info* info_of(core_pkt* cp, bool create)
{
    conntrack_conn* c = cp ? cp->conn : nullptr;
    conn_tcpdata* tcp = c ? qv_tcp_conn_tcpdata(c) : nullptr;
    if (!tcp)
        return nullptr;
    if (!tcp->nvs && create) {
        auto* info = static_cast<nvs_conn_info*>(gf_zalloc(sizeof(nvs_conn_info)));
        if (!info)
            return nullptr;
        info->locale = g.default_locale;
        info->dev_id = -1;
        tcp->nvs = info;
    }
    return static_cast<nvs_conn_info*>(tcp->nvs);
}

slim* slim_of(conntrack_conn* c)
{
    conn_tcpdata* tcp = c ? qv_tcp_conn_tcpdata(c) : nullptr;
    return tcp && (tcp->flags & TCP_CF_QUEUES) ? static_cast<slim*>(tcp->queues) : nullptr;
}

// A bounded, zero-terminated copy; null when it cannot be had.
char* copy_text(const uint8_t* text, uint32_t len)
{
    auto* p = static_cast<char*>(gf_alloc(len + 1));
    if (p) {
        gf_memmove(p, text, len);
        p[len] = 0;
    }
    return p;
}

void replace_text(char** slot, uint32_t* slot_len, const uint8_t* text, uint32_t len)
{
    char* p = copy_text(text, len);
    if (!p)
        return; // the request then passes unrated
    gf_free(*slot);
    *slot = p;
    *slot_len = len;
}

bool listening()
{
    gf_spin_lock(&g.evq_mx);
    uint32_t last = g.last_fetch;
    gf_spin_unlock(&g.evq_mx);
    uint32_t idle = gf_system_uptime_sec() - last;
    if (last == 0 || idle > NVS_LISTEN_SEC) {
        QVA_TRACE(2, AREA, "nvs - bypass rating, no rating dq for %u s", idle);
        return false;
    }
    return true;
}

int queue_empty(void*)
{
    gf_spin_lock(&g.evq_mx);
    bool more = g.head != nullptr || g.stop.load();
    gf_spin_unlock(&g.evq_mx);
    return more;
}

nvs_event* take_event()
{
    nvs_event* e = g.head;
    if (e) {
        g.head = e->next;
        if (!g.head)
            g.tail = nullptr;
        --g.queued;
    }
    return e;
}

// Characters that would break the page's markup become ".".
void html_safe(char* s, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        if (s[i] == '"' || s[i] == '&' || s[i] == '\'' || s[i] == '<' || s[i] == '>')
            s[i] = '.';
}

struct out_buf {
    char* p;
    uint32_t room, len;
    bool ok = true;
    void put(const char* s, uint32_t n)
    {
        if (!ok || len + n > room) {
            ok = false;
            return;
        }
        gf_memmove(p + len, s, n);
        len += n;
    }
    void put(const char* s) { put(s, uint32_t(gf_string_length(s, 65536))); }
};

// Writes the body length over the four zeros of "Content-Length: 0000".
void fix_length(char* resp, uint32_t header_len, uint32_t body_len)
{
    const char key[] = "Content-Length: ";
    for (uint32_t i = 0; i + sizeof key - 1 + 4 <= header_len; ++i) {
        if (gf_memcmp(resp + i, key, sizeof key - 1) == 0) {
            char digits[8];
            gf_snprintf(digits, sizeof digits, "%04d", int(body_len % 10000));
            gf_memmove(resp + i + sizeof key - 1, digits, 4);
            return;
        }
    }
}

// One TCP segment of the connection with a header th of th_len bytes (ports, numbers and options
// filled), towards the client (dir 0, from the server's address) or the server (dir 1, from the
// client's); df sets the IPv4 Don't Fragment bit.
int send_segment(conntrack_conn* c, uint32_t dev, uint32_t dir, const uint8_t* link, uint32_t link_len, uint8_t* th,
                 uint32_t th_len, const uint8_t* data, uint32_t len, bool df)
{
    const uint8_t* src = dir ? c->local : c->remote;
    const uint8_t* dst = dir ? c->remote : c->local;
    core_dom* dom = &core_dom_sdh_object;
    if (c->ethertype == 0x86DD) {
        uint8_t ip6[40] = {};
        ip6[0] = 0x60;
        qv::store_be16(ip6 + 4, uint16_t(th_len + len));
        ip6[6] = 6;
        ip6[7] = 64;
        gf_memmove(ip6 + 8, src, 16);
        gf_memmove(ip6 + 24, dst, 16);
        return core_inject_tcp6_pkt(dom, dev, dir, link, link_len, ip6, 40, th, th_len, data, len);
    }
    uint8_t ip[20] = {};
    ip[0] = 0x45;
    qv::store_be16(ip + 2, uint16_t(20 + th_len + len));
    qv::store_be16(ip + 4, uint16_t(gf_pseudo_random_u32()));
    qv::store_be16(ip + 6, df ? 0x4000 : 0);
    ip[8] = 128;
    ip[9] = 6;
    gf_memmove(ip + 12, src, 4);
    gf_memmove(ip + 16, dst, 4);
    return core_inject_tcp_pkt(dom, dev, dir, link, link_len, ip, 20, th, th_len, data, len);
}

// The answer towards the client: from the server's port, starting at the request's acknowledgement
// as sequence number, in segments the client takes (the MSS of its SYN, else TCP's default 536) and
// without Don't Fragment, so that a narrower path on the way may still fragment them; each carries
// the same acknowledgement, the last one ACK|FIN. The acknowledgement `ack` covers all the client
// sent, the request to its last byte (client_sent): short of it, the client's stack would send that
// byte again. On a connection that uses timestamps each segment carries the server's (opt, optlen
// bytes), within the MSS as a stack counts them.
int inject_to_client(conntrack_conn* c, nvs_conn_info* info, const char* resp, uint32_t len, const uint8_t* opt,
                     uint32_t optlen, uint32_t ack)
{
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    if (!tcp || !info->inject_hdrs || info->dev_id < 0)
        return GF_ERR_INVAL;
    uint32_t mss = tcp->local.mss ? tcp->local.mss : 536;
    mss = mss > optlen ? mss - optlen : 1;
    QVA_TRACE(2, AREA, "%05d : nvs - inject redirect at seq %u ack %u", 0, info->req_ack, ack);
    uint32_t off = 0;
    do {
        uint32_t n = len - off < mss ? len - off : mss;
        bool last = off + n == len;
        uint8_t th[20 + 12] = {};
        qv::store_be16(th, tcp->remote.port);
        qv::store_be16(th + 2, tcp->local.port);
        qv::store_be32(th + 4, info->req_ack + off);
        qv::store_be32(th + 8, ack);
        th[12] = uint8_t((5 + optlen / 4) << 4);
        th[13] = last ? TH_ACK | TH_FIN : TH_ACK;
        qv::store_be16(th + 14, uint16_t(tcp->remote.last_window));
        if (optlen)
            gf_memmove(th + 20, opt, optlen);
        if (int rc = send_segment(c, uint32_t(info->dev_id), 0, info->inject_hdrs, info->inject_hdrs_len, th,
                                  20 + optlen, reinterpret_cast<const uint8_t*>(resp) + off, n, false))
            return rc;
        off += n;
    } while (off < len);
    return 0;
}

// The end of all the client sent, under the entry's lock: the request held for its rating too, which
// the queues counted and dropped (the entry records only segments that passed).
uint32_t client_sent(conntrack_conn* c)
{
    const conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    const slim* s = slim_of(c);
    uint32_t end = tcp->local.seq_data_sent;
    if (s && (s->flags & SLIM_TX_INIT) && int32_t(s->snd_high - end) > 0)
        end = s->snd_high;
    return end;
}

// The timestamp option of a segment sent in the client's place (local) or the server's: its length
// in opt, 0 when the connection does not use timestamps. Under the entry's lock.
uint32_t ts_option(conntrack_conn* c, bool local, uint8_t* opt)
{
    slim* s = slim_of(c);
    return s ? qva_slim_ts_option(s, local, opt) : 0;
}

// The kept request towards the server, in the client's place (its timestamps too, where the
// connection uses them). Under the entry's lock.
int inject_out(conntrack_conn* c, nvs_conn_info* info)
{
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    if (!tcp || !info->saved || info->dev_id < 0)
        return GF_ERR_INVAL;
    uint8_t th[20 + 12] = {};
    uint32_t optlen = ts_option(c, true, th + 20);
    qv::store_be16(th, tcp->local.port);
    qv::store_be16(th + 2, tcp->remote.port);
    qv::store_be32(th + 4, info->req_seq);
    qv::store_be32(th + 8, info->req_ack);
    th[12] = uint8_t((5 + optlen / 4) << 4);
    th[13] = TH_ACK;
    qv::store_be16(th + 14, uint16_t(tcp->local.last_window));
    return send_segment(c, uint32_t(info->dev_id), 1, info->link_hdr, info->link_hdr_len, th, 20 + optlen,
                        info->saved, info->saved_len, true);
}

enum { RESP_ROOM = 4096 };

// Builds and sends the block page or the redirect. With relock the entry's lock (held by the
// caller) is let go around the injection; false when the entry or its rating state went meanwhile.
bool inject_block(conntrack_conn* c, nvs_conn_info* info, bool relock)
{
    auto* resp = static_cast<char*>(gf_alloc(RESP_ROOM));
    if (!resp)
        return true;
    uint32_t n = info->link && info->link[0] == '!' ? nvs_fill_redirect(info, resp, RESP_ROOM)
                                                     : nvs_fill_template(info, resp, RESP_ROOM);
    bool alive = true;
    if (n) {
        conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
        uint8_t opt[12];
        uint32_t optlen = ts_option(c, false, opt);
        uint32_t ack = client_sent(c);
        if (relock) {
            tcp->flags |= TCP_CF_INJECTING;
            gf_spin_unlock(&c->lock);
        }
        int rc = inject_to_client(c, info, resp, n, opt, optlen, ack);
        if (rc)
            QVA_TRACE(1, AREA, "nvs - inject failed: %d", rc);
        if (relock) {
            gf_spin_lock(&c->lock);
            tcp->flags &= ~TCP_CF_INJECTING;
            alive = c->state_list != CONN_LIST_DEAD && tcp->nvs == info;
        }
    }
    gf_free(resp);
    return alive;
}

void release_held(conntrack_conn* c)
{
    if (slim* s = slim_of(c))
        qva_slim_unjam(s);
}

// Queues the rating request of a complete request line and Host.
void queue_request(core_pkt* cp, nvs_conn_info* info, uint32_t id)
{
    uint32_t body = info->uri_len + info->host_len + 30;
    uint32_t total = QVA_NVS_HEADER_SIZE + body;
    auto* e = static_cast<nvs_event*>(gf_alloc(sizeof(nvs_event) + total));
    if (!e)
        return; // stays pending; the hold limits release it
    e->next = nullptr;
    e->len = total;
    auto* f = reinterpret_cast<qva_nvs_event_s*>(e->bytes);
    f->type = QVA_NVS_EVENT_RATING;
    f->body_len = body;
    f->device_id = info->dev_id;
    f->id = id;
    f->server_port = qv_tcp_conn_tcpdata(cp->conn)->remote.port;
    const constate* cs = static_cast<const constate*>(qv_tcp_conn_tcpdata(cp->conn)->rule_state);
    f->ctype = cs ? cs->id.tags[0] : 0;
    f->host_len = info->host_len;
    f->uri_len = info->uri_len;
    uint32_t method = (info->flags >> NVS_F_METHOD_SHIFT) & 3;
    f->flags = uint32_t(method == 1 ? QVA_NVS_REQ_POST : QVA_NVS_REQ_NOT_POST) |
               ((info->flags & NVS_F_ABSOLUTE) ? uint32_t(QVA_NVS_REQ_ABSOLUTE) : 0u);
    uint8_t* p = e->bytes + QVA_NVS_FIXED_SIZE;
    gf_memmove(p, info->uri, info->uri_len);
    p[info->uri_len] = 0;
    gf_memmove(p + info->uri_len + 1, info->host, info->host_len);
    p[info->uri_len + 1 + info->host_len] = 0;

    gf_spin_lock(&g.evq_mx);
    map_slot& s = g.map[id & (QVA_NVS_MAP_SLOTS - 1)];
    if (s.flags & SLOT_IN_USE)
        QVA_TRACE(2, AREA, "nvs queue overflow entry %d reused", int(id & (QVA_NVS_MAP_SLOTS - 1)));
    s.owner = 1;
    s.id = id;
    s.dev_id = info->dev_id;
    conntrack_get_key(cp->conn, &s.key);
    s.flags = SLOT_IN_USE;
    bool was_empty = g.head == nullptr;
    (g.tail ? g.tail->next : g.head) = e;
    g.tail = e;
    ++g.queued;
    gf_spin_unlock(&g.evq_mx);
    if (was_empty)
        gf_event_wake_all(&g.dev_event);
}

// Keeps the request segment's payload for re-sending after an allowing answer.
int save_request(slim* s, core_pkt* cp)
{
    conn_tcpdata* tcp = s->conn ? qv_tcp_conn_tcpdata(s->conn) : nullptr;
    auto* info = tcp ? static_cast<nvs_conn_info*>(tcp->nvs) : nullptr;
    uint32_t n = cp->__parsed.payload_len;
    if (!info || !n)
        return 0;
    auto* p = static_cast<uint8_t*>(gf_alloc(n));
    if (p && slim_get_data(cp, p, n) == 0) {
        gf_free(info->saved);
        info->saved = p;
        info->saved_len = n;
    } else {
        gf_free(p);
    }
    return 0;
}

void start_rating(constate*, core_pkt* cp, nvs_conn_info* info)
{
    conntrack_conn* c = cp->conn;
    slim* s = slim_of(c);
    // Link headers for the answer towards the client, and the request's own.
    if (!info->inject_hdrs) {
        uint8_t* hdrs = nullptr;
        uint32_t n = 0;
        if (transition_create_link_headers(cp, nullptr, 1, &hdrs, &n) == 0) {
            info->inject_hdrs = hdrs;
            info->inject_hdrs_len = n;
        } else {
            QVA_TRACE(1, AREA, "transition failed to create eth hdr, can't inject");
        }
    }
    if (cp->__parsed.link_hdr_len < 15) {
        info->link_hdr_len = cp->__parsed.link_hdr_len;
        gf_memmove(info->link_hdr, cp->__cache.link, info->link_hdr_len);
    }
    info->dev_id = cp->gfdev ? int32_t(cp->gfdev->id) : -1;
    if (!s || !listening())
        return;
    uint32_t mode = g.block_mode.load();
    info->mode = mode;
    if (mode & NVS_MODE_TX_HOLD)
        qva_slim_jam_tx(s, nvs_jam_hook);
    else if (!(mode & NVS_MODE_NO_RX_HOLD))
        qva_slim_jam(s, tcp_ack(cp), nvs_jam_hook);
    gf_free(info->saved);
    info->saved = nullptr;
    info->saved_len = 0;
    if ((mode & (NVS_MODE_TX_HOLD | NVS_MODE_KEEP_REQUEST)) == (NVS_MODE_TX_HOLD | NVS_MODE_KEEP_REQUEST)) {
        QVA_TRACE(2, AREA, "%05d : tx jam mode dropping outgoing request", 0);
        s->after_engine = save_request; // the engine is still reading the segment
    }
    info->req_seq = tcp_seq(cp);
    info->req_ack = tcp_ack(cp);
    info->req_time_us = now_us();
    uint32_t id = g.req_id.fetch_add(1);
    info->flags = (info->flags & ~NVS_F_BLOCKED) | NVS_F_PENDING;
    queue_request(cp, info, id);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Plugs

static void set_method(core_pkt* cp, uint32_t m)
{
    if (nvs_conn_info* info = info_of(cp, true))
        info->flags = (info->flags & ~(3u << NVS_F_METHOD_SHIFT)) | (m << NVS_F_METHOD_SHIFT);
}

void nvs_plug_get(constate*, core_pkt* cp, const uint8_t*, uint32_t) { set_method(cp, 0); }
void nvs_plug_post(constate*, core_pkt* cp, const uint8_t*, uint32_t) { set_method(cp, 1); }
void nvs_plug_method(constate*, core_pkt* cp, const uint8_t*, uint32_t) { set_method(cp, 2); }

void nvs_plug_uri(constate*, core_pkt* cp, const uint8_t* text, uint32_t len)
{
    uint32_t mode = cp->conf ? core_setting(cp->conf, QVA_VAR_NVS_BLOCK_MODE) : 0;
    g.block_mode.store(mode == 1 ? 14 : mode);
    nvs_conn_info* info = info_of(cp, true);
    if (!info || !text)
        return;
    if (len > NVS_URI_MAX)
        len = NVS_URI_MAX;
    replace_text(&info->uri, &info->uri_len, text, len);
    info->flags &= ~NVS_F_ABSOLUTE;
}

void nvs_plug_http_header(constate*, core_pkt* cp, const uint8_t* text, uint32_t len)
{
    nvs_conn_info* info = info_of(cp, true);
    if (!info)
        return;
    info->flags &= ~(NVS_F_HOST | NVS_F_LANG);
    if (text && len >= 4 && gf_memcmp(text, "Host", 4) == 0)
        info->flags |= NVS_F_HOST;
    if (text && len >= 15 && gf_memcmp(text, "Accept-Language", 15) == 0)
        info->flags |= NVS_F_LANG;
}

void nvs_plug_http_value(constate* cs, core_pkt* cp, const uint8_t* text, uint32_t len)
{
    nvs_conn_info* info = info_of(cp, false);
    if (!info || !text || !(info->flags & (NVS_F_HOST | NVS_F_LANG)))
        return;
    char v[512];
    if (len >= sizeof v)
        len = sizeof v - 1;
    for (uint32_t i = 0; i < len; ++i) {
        char ch = char(text[i]);
        v[i] = ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch == '_' ? '-' : ch;
    }
    v[len] = 0;
    if (info->flags & NVS_F_LANG) {
        if (len <= 1)
            return;
        info->locale = g.default_locale;
        uint32_t at = 0;
        for (;;) {
            int m = nvs_match_locale(v + at, len - at);
            if (m >= 0) {
                info->locale = uint32_t(m);
                break;
            }
            while (at < len && v[at] != ',')
                ++at;
            if (at >= len)
                break;
            while (at < len && (v[at] == ',' || v[at] == ' ' || v[at] == '\t' || v[at] == '\r' || v[at] == '\n'))
                ++at;
        }
        return;
    }
    // Host.
    if (!info->uri) {
        QVA_TRACE(2, AREA, "host header but no uri parsed");
        return;
    }
    if (len > NVS_HOST_MAX)
        len = NVS_HOST_MAX;
    replace_text(&info->host, &info->host_len, reinterpret_cast<const uint8_t*>(v), len);
    if (!info->host)
        return;
    if (info->uri_len >= info->host_len + 8 && gf_memcmp(info->uri, "http://", 7) == 0 &&
        gf_memcmp(info->uri + 7, info->host, info->host_len) == 0) {
        uint32_t cut = 7 + info->host_len;
        gf_memmove(info->uri, info->uri + cut, info->uri_len - cut + 1);
        info->uri_len -= cut;
        info->flags |= NVS_F_ABSOLUTE;
    }
    gf_spin_lock(&g.evq_mx);
    uint32_t sl = uint32_t(gf_string_length(g.cfg_server, QVA_NVS_TEXT_SIZE));
    bool server = sl && info->host_len >= sl && gf_memcmp(info->host, g.cfg_server, sl) == 0;
    gf_spin_unlock(&g.evq_mx);
    if (server) {
        info->flags &= ~(NVS_F_PENDING | NVS_F_BLOCKED);
        QVA_TRACE(2, AREA, "nvs - skip rating server");
        return;
    }
    start_rating(cs, cp, info);
}

void nvs_plug_http_response(constate*, core_pkt* cp, const uint8_t*, uint32_t)
{
    nvs_conn_info* info = info_of(cp, false);
    if (!info)
        return;
    if (info->flags & NVS_F_PENDING) {
        if (!(info->mode & NVS_MODE_TX_HOLD) && (info->mode & NVS_MODE_RX_LIMIT) &&
            now_us() - info->req_time_us > NVS_RX_WAIT_MAX_US) {
            QVA_TRACE(2, AREA, "%05d : nvs - unjamming, no rating after .5s", 0);
            release_held(cp->conn);
        }
    } else if (info->flags & NVS_F_BLOCKED) {
        inject_block(cp->conn, info, false);
    }
}

int nvs_jam_hook(slim* s, core_pkt* cp)
{
    conntrack_conn* c = s->conn;
    conn_tcpdata* tcp = c ? qv_tcp_conn_tcpdata(c) : nullptr;
    auto* info = tcp ? static_cast<nvs_conn_info*>(tcp->nvs) : nullptr;
    if (!info) {
        qva_slim_unjam(s);
        return 1;
    }
    if (info->flags & NVS_F_PENDING) {
        uint64_t waited = now_us() - info->req_time_us;
        bool release = ((info->mode & NVS_MODE_TX_HOLD) && waited > NVS_TX_WAIT_MAX_US) ||
                       ((info->mode & NVS_MODE_RX_LIMIT) && waited > NVS_RX_WAIT_MAX_US) || waited > NVS_HOLD_MAX_US;
        if (!release)
            return 0;
        QVA_TRACE(2, AREA, "%05d : nvs - unjamming, no rating after %d ms", 0, int(waited / 1000));
    }
    if (info->flags & NVS_F_BLOCKED) {
        (void)cp;
        inject_block(c, info, false);
        return -1;
    }
    qva_slim_unjam(s);
    return 1;
}

// ---------------------------------------------------------------------------------------------------
// Answers to the client

uint32_t nvs_fill_template(const nvs_conn_info* info, char* out, uint32_t room)
{
    static const char kHeader[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: Close\r\nContent-Length: 0000\r\n\r\n";
    const uint32_t hl = sizeof kHeader - 1;
    out_buf o{out, room, 0};
    o.put(kHeader, hl);
    uint32_t loc = info->locale < NVS_LOCALES ? info->locale : 0;
    const char* t = nvs_locale_text(loc, 0);
    // The values of the five placeholders, in the template's order.
    char url[NVS_HOST_MAX + NVS_URI_SHOWN + 8];
    uint32_t ul = 0;
    uint32_t h = info->host ? (info->host_len < NVS_HOST_MAX ? info->host_len : NVS_HOST_MAX) : 0;
    if (h)
        gf_memmove(url, info->host, h);
    ul = h;
    const char* uri = info->uri ? info->uri : "";
    uint32_t n = info->uri ? info->uri_len : 0;
    if (n > NVS_URI_SHOWN) {
        gf_memmove(url + ul, uri, 128);
        gf_memmove(url + ul + 128, "...", 3);
        gf_memmove(url + ul + 131, uri + n - 128, 128);
        ul += 259;
    } else {
        gf_memmove(url + ul, uri, n);
        ul += n;
    }
    html_safe(url, ul);
    url[ul] = 0;
    const char* values[5] = {url, nvs_locale_text(loc, nvs_score_row(info->score)), info->link ? info->link : "",
                             nvs_locale_text(loc, 7), NVS_VERSION};
    int k = 0;
    for (const char* p = t; *p;) {
        if (*p == '@' && k < 5) {
            const char* end = p + 1;
            while (*end && *end != '@')
                ++end;
            if (*end == '@') {
                o.put(values[k++]);
                p = end + 1;
                continue;
            }
        }
        o.put(p, 1);
        ++p;
    }
    if (!o.ok)
        return 0;
    fix_length(out, hl, o.len - hl);
    return o.len;
}

uint32_t nvs_fill_redirect(const nvs_conn_info* info, char* out, uint32_t room)
{
    out_buf o{out, room, 0};
    o.put("HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\nLocation: ");
    const char* link = info->link ? info->link + 1 : "";
    o.put(link);
    char q[96];
    gf_snprintf(q, sizeof q, "?score=%d&risk=%s&lang=%s&version=%s\r\n", int(info->score), nvs_risk_word(info->score),
                nvs_locale_name(info->locale < NVS_LOCALES ? info->locale : 0), NVS_VERSION);
    o.put(q);
    o.put("Connection: Close\r\nContent-Length: 0000\r\n\r\n");
    uint32_t hl = o.len;
    o.put("NVS Redirect");
    if (!o.ok)
        return 0;
    fix_length(out, hl, o.len - hl);
    return o.len;
}

// ---------------------------------------------------------------------------------------------------
// Ioctls

int qva_nvs_get_event(void* out, uint32_t out_len, uint32_t dir, uint32_t* produced)
{
    if (dir > QVA_COPY_FROM_USER)
        return GF_ERR_INVAL;
    gf_spin_lock(&g.evq_mx);
    g.last_fetch = gf_system_uptime_sec();
    if (!g.last_fetch)
        g.last_fetch = 1;
    nvs_event* e = take_event();
    gf_spin_unlock(&g.evq_mx);
    if (!e) {
        gf_time wait;
        gf_time_from_sec(&wait, NVS_FETCH_WAIT_SEC);
        gf_event_wait_for(&g.dev_event, 0, &wait, queue_empty, nullptr);
        gf_spin_lock(&g.evq_mx);
        e = g.stop.load() ? nullptr : take_event();
        gf_spin_unlock(&g.evq_mx);
    }
    if (!e)
        return GF_ERR_TIMEOUT;
    int rc = 0;
    if (!out || out_len < e->len) {
        rc = GF_ERR_INVAL; // the event is gone all the same
    } else if (qva_copy_out(out, e->bytes, e->len, dir) != 0) {
        rc = GF_ERR_FAULT;
    } else if (produced) {
        *produced = e->len;
    }
    gf_free(e);
    return rc;
}

int qva_ioc_get_dev_event(const qva_ioctl_args* a)
{
    return qva_nvs_get_event(a->out, a->out_len, QVA_COPY_TO_USER, a->produced);
}

int nvs_set_default_locale(const char* name)
{
    uint32_t n = uint32_t(gf_string_length(name, 5));
    int m = n == 5 ? nvs_match_locale(name, 5) : -1;
    if (m >= 0) {
        g.default_locale = uint32_t(m);
        QVA_TRACE(2, AREA, "set nvs defaut locale %s -> %d", nvs_locale_name(uint32_t(m)), m);
    }
    return m;
}

namespace {

// The answer for one outstanding request, with the entry's reference held.
void apply_answer(conntrack_conn* c, const qva_nvs_rating_s& r)
{
    gf_spin_lock(&c->lock);
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    auto* info = tcp && tcp->rule_state ? static_cast<nvs_conn_info*>(tcp->nvs) : nullptr;
    if (!info || !(info->flags & NVS_F_PENDING)) {
        QVA_TRACE(2, AREA, "!connection not pending");
        gf_spin_unlock(&c->lock);
        return;
    }
    info->flags &= ~NVS_F_PENDING;
    info->score = int32_t(r.rating.get());
    QVA_TRACE(2, AREA, "nvs - answer after %u ms", uint32_t((now_us() - info->req_time_us) / 1000));
    if (r.flags & QVA_NVS_ANSWER_BLOCK) {
        if (!info->link)
            info->link = copy_text(reinterpret_cast<const uint8_t*>(r.text),
                                   uint32_t(gf_string_length(r.text, QVA_NVS_TEXT_SIZE)));
        info->flags |= NVS_F_BLOCKED;
        if (!inject_block(c, info, true)) {
            gf_spin_unlock(&c->lock);
            return; // the entry or its rating state went while the lock was let go
        }
    } else {
        if ((info->mode & (NVS_MODE_TX_HOLD | NVS_MODE_KEEP_REQUEST)) ==
                (NVS_MODE_TX_HOLD | NVS_MODE_KEEP_REQUEST) &&
            info->saved) {
            int rc = inject_out(c, info);
            if (rc)
                QVA_TRACE(1, AREA, "nvs - re-sending the request failed: %d", rc);
        }
        release_held(c);
    }
    gf_spin_unlock(&c->lock);
}

} // namespace

int qva_nvs_rate(core_dom* dom, const void* in, uint32_t in_len, uint32_t dir)
{
    if (!in || in_len < QVA_NVS_RATING_SIZE || dir > QVA_COPY_FROM_USER)
        return GF_ERR_INVAL;
    qva_nvs_rating_s r;
    if (qva_copy_in(&r, in, sizeof r, dir) != 0)
        return GF_ERR_FAULT;
    char text[QVA_NVS_TEXT_SIZE + 1];
    gf_memmove(text, r.text, QVA_NVS_TEXT_SIZE);
    text[QVA_NVS_TEXT_SIZE] = 0;
    if (r.rating.get() == 0 && !(r.flags & QVA_NVS_ANSWER_BLOCK)) {
        if (r.flags & QVA_NVS_ANSWER_LOCALE) {
            nvs_set_default_locale(text);
        } else {
            gf_spin_lock(&g.evq_mx);
            gf_memmove(g.cfg_server, text, sizeof g.cfg_server);
            gf_spin_unlock(&g.evq_mx);
        }
        return 0;
    }
    uint32_t id = r.id.get();
    conntrack_key key;
    gf_spin_lock(&g.evq_mx);
    map_slot& s = g.map[id & (QVA_NVS_MAP_SLOTS - 1)];
    bool ok = (s.flags & SLOT_IN_USE) && s.id == id;
    if (ok) {
        s.flags &= ~SLOT_IN_USE;
        key = s.key;
    }
    gf_spin_unlock(&g.evq_mx);
    if (!ok) {
        QVA_TRACE(2, AREA, "nvs request mismatch found id %d", int(id));
        return GF_ERR_INVAL;
    }
    conntrack_conn* c = lookup_conn_by_key(&key, dom ? dom : &core_dom_sdh_object);
    if (!c) {
        QVA_TRACE(2, AREA, "nvs - no connection for id %d", int(id));
        return 0;
    }
    apply_answer(c, r);
    conntrack_conn_put(c);
    return 0;
}

int qva_ioc_rate_nvs(const qva_ioctl_args* a)
{
    return qva_nvs_rate(a->dom, a->in, a->in_len, QVA_COPY_FROM_USER);
}

// ---------------------------------------------------------------------------------------------------
// Life

void qva_nvs_free(nvs_conn_info* info)
{
    if (!info)
        return;
    gf_free(info->uri);
    gf_free(info->saved);
    gf_free(info->host);
    gf_free(info->inject_hdrs);
    gf_free(info->link);
    gf_free(info);
}

namespace {

void tcp_release(conntrack_conn* c)
{
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    if (!tcp)
        return;
    qva_nvs_free(static_cast<nvs_conn_info*>(tcp->nvs));
    tcp->nvs = nullptr;
}

const struct {
    int plug;
    qvx_plug_fn fn;
} kPlugs[] = {
    {1, nvs_plug_uri},  {2, nvs_plug_http_response}, {3, nvs_plug_http_header}, {4, nvs_plug_http_value},
    {5, nvs_plug_post}, {6, nvs_plug_get},           {7, nvs_plug_method},
};

int config_update(qvx_config_header* cfg)
{
    return qva_nvs_config_update(cfg);
}

} // namespace

int qva_nvs_config_update(qvx_config_header*)
{
    return 0;
}

int qva_nvs_init()
{
    if (!g.ready) {
        gf_spinlock_init(&g.evq_mx, 0);
        gf_event_init(&g.dev_event);
        g.ready = true;
    }
    g.stop.store(0);
    for (const auto& p : kPlugs)
        qvx_plug_reg(p.plug, p.fn);
    if (!conn_seams_g.tcp_release)
        conn_seams_g.tcp_release = tcp_release;
    core_hooks_g.nvs_config_update = config_update;
    int rc = qva_ioctl_register(110, QVA_NEEDS_OUT, qva_ioc_get_dev_event);
    if (rc == 0)
        rc = qva_ioctl_register(111, QVA_NEEDS_IN, qva_ioc_rate_nvs);
    if (rc) {
        qva_nvs_exit();
        return rc;
    }
    return 0;
}

void qva_nvs_exit()
{
    qva_ioctl_unregister(110, qva_ioc_get_dev_event);
    qva_ioctl_unregister(111, qva_ioc_rate_nvs);
    if (core_hooks_g.nvs_config_update == config_update)
        core_hooks_g.nvs_config_update = nullptr;
    for (const auto& p : kPlugs)
        qvx_plug_reg(p.plug, nullptr);
    if (!g.ready)
        return;
    g.stop.store(1);
    gf_event_wake_all(&g.dev_event);
    gf_spin_lock(&g.evq_mx);
    while (nvs_event* e = take_event())
        gf_free(e);
    gf_spin_unlock(&g.evq_mx);
}

uint32_t nvs_queue_length()
{
    gf_spin_lock(&g.evq_mx);
    uint32_t n = g.queued;
    gf_spin_unlock(&g.evq_mx);
    return n;
}

void nvs_reset_for_tests(bool listening)
{
    gf_spin_lock(&g.evq_mx);
    while (nvs_event* e = take_event())
        gf_free(e);
    g.last_fetch = listening ? gf_system_uptime_sec() : 0;
    g.req_id.store(0);
    g.cfg_server[0] = 0;
    g.default_locale = 0;
    for (auto& s : g.map)
        s = {};
    gf_spin_unlock(&g.evq_mx);
}

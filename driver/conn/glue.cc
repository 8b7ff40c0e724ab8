// The rule-engine glue. TCP data arrives through the segment queues (once, in order), UDP datagrams
// one by one from the stateful filter; both become bags for qvx_process under the entry's lock.
#include "driver/conn/glue.h"

#include "common/qva_filter_vars.h"
#include "driver/conn/conn_internal.h"
#include "driver/conn/conn_seams.h"
#include "driver/conn/conntrack.h"
#include "driver/conn/ctypes.h"
#include "driver/conn/drule.h"
#include "driver/conn/slim.h"
#include "driver/core/core_config.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"
#include "driver/qvx/qvx.h"

using namespace conn_detail;

glue_engine_fn glue_engine_g = qvx_process;

namespace {

constexpr const char* AREA = "net.qvx";

enum : int { SSL_KEY_REQUESTED = 977, SSL_E_NOMEM = -305 };

const qvx_filter_set* filter_set(const core_pkt* cp)
{
    return cp->conf ? cp->conf->filter_set.get<const qvx_filter_set>() : nullptr;
}

uint32_t setting(const core_pkt* cp, unsigned slot)
{
    return cp->conf ? core_setting(cp->conf, slot) : 0;
}

// The engine is not asked: an empty payload, the engine switched off, or a connection already
// marked for dropping.
bool engine_skipped(const constate* cs, const core_pkt* cp, uint32_t size, const qvx_filter_set* fs)
{
    return size == 0 || !fs || core_setting(cp->conf, QVA_VAR_QVX_MODE) || (cs->flags & QVX_CS_DROPMARK);
}

bool engine_skipped(const constate* cs, const core_pkt* cp, uint32_t size)
{
    return engine_skipped(cs, cp, size, filter_set(cp));
}

void mark_failure(core_pkt* cp, int r)
{
    if (r == SSL_E_NOMEM || r == QVX_E_NOMEM) {
        cp->error_reason = uint16_t(CONN_SET_FAIL_HARD);
        cp->log_flags |= CORE_LOG_ERROR_SET;
    }
}

// What every caller does with a non-zero engine result: the failure mark, the drop mark, one record
// of a negative result.
void after_result(qvx_ctx* bag, core_pkt* cp, int r)
{
    mark_failure(cp, r);
    bag->cs->flags |= QVX_CS_DROPMARK;
    if (r < 0 && !(bag->cs->flags & QVX_CS_LOGGED))
        qvx_log_action(bag, r, 2, 0, bag->pos, 0, "generic", 0);
}

// A bag's end: the packet counted with the bytes it passed (one visit of the CPU's counters), and
// the engine's leftovers freed.
void end_bag(qvx_ctx* bag, uint64_t passed)
{
    core_stats_add2(CORE_STAT_PAYLOAD_PACKETS, 1, GLUE_STAT_BYTES_PASSED, passed);
    // Most bags leave nothing to clean: no dynamic rule, no engine block, no output piece beyond
    // the one the bag holds itself.
    if (bag->drule || bag->out_first.next || (bag->cs && bag->cs->blocks))
        qvx_docleanup(bag);
}

// The rule state's types again from the current configuration (after a new install).
void refresh_types(constate* cs, const qvx_filter_set* fs, int ifnum)
{
    ctype_query q{};
    q.proto = uint16_t(cs->id.proto);
    q.src_ip = cs->id.src_ip;
    q.dst_ip = cs->id.dst_ip;
    q.src_port = cs->id.src_port;
    q.dst_port = cs->id.dst_port;
    q.vport_id = cs->id.vport;
    q.incoming = cs->id.reversed;
    int n = ctypes_recompute(fs, ifnum, &q);
    for (int i = 0; i < int(QVX_MAX_TAGS); ++i)
        cs->id.tags[i] = i < n ? q.types[i] : 0;
}

// Seams of the stateful filter.
int seam_slim_init(conntrack_conn* c, const ctype_query* q, int n, core_pkt* cp, void** queues, void** rule_state)
{
    slim* s = qva_slim_init(c, q, n, cp);
    if (!s)
        return GF_ERR_NOMEM;
    *queues = s;
    *rule_state = s->cs;
    return 0;
}

int seam_slim_input(conntrack_conn* c, core_pkt* cp)
{
    auto* s = static_cast<slim*>(qv_tcp_conn_tcpdata(c)->queues);
    return s ? qva_slim_input(s, cp) : 0;
}

int seam_slim_output(conntrack_conn* c, core_pkt* cp)
{
    auto* s = static_cast<slim*>(qv_tcp_conn_tcpdata(c)->queues);
    return s ? qva_slim_output(s, cp) : 0;
}

int seam_slim_expected(conntrack_conn* c, uint32_t* to_local, uint32_t* to_remote)
{
    auto* s = static_cast<slim*>(qv_tcp_conn_tcpdata(c)->queues);
    return s ? qva_slim_expected(s, to_local, to_remote) : 0;
}

uint32_t seam_slim_ts_option(conntrack_conn* c, int local, uint8_t* opt)
{
    auto* s = static_cast<slim*>(qv_tcp_conn_tcpdata(c)->queues);
    return s ? qva_slim_ts_option(s, local != 0, opt) : 0;
}

void seam_slim_free(conntrack_conn*, void* queues)
{
    qva_slim_free(static_cast<slim*>(queues));
}

void* seam_udp_alloc(conntrack_conn* c, core_pkt* cp, const ctype_query* q, int n)
{
    return glue_constate_new(c, cp, q, n);
}

int seam_udp_process(conntrack_conn*, void* rs, core_pkt* cp)
{
    return qvx_process_payload_packet(static_cast<constate*>(rs), cp, 0);
}

void seam_constate_free(void* rs)
{
    glue_constate_free(static_cast<constate*>(rs));
}

void seam_set_vport(void* rs)
{
    static_cast<constate*>(rs)->flags |= QVX_CS_VPORT;
}

// The quote of an ICMP error: what a socket reads from its error queue, judged as a datagram of the
// flow it names going the error's way, on a stream of its own (a forged quote must not move
// the flow's own scan, nor its drop end the flow), and only judged: a forgery needs no admitted flow,
// so nothing of it stays (no dynamic rule, no table entry). The bytes pass as a UDP datagram's do:
// when the engine lets them go.
int seam_quote_scan(core_pkt* cp, const ctype_query* q, int n, const uint8_t* data, uint32_t len, int outgoing)
{
    ctype_query plain = *q;
    plain.ssl_id = 0;
    constate* cs = glue_constate_new(nullptr, cp, &plain, n);
    if (!cs)
        return GF_ERR_NOMEM;
    int answer = 0;
    if (!engine_skipped(cs, cp, len)) {
        qvx_ctx bag;
        qvx_setup_bag_for_packet(&bag, cs, cp);
        bag.fwd = (cs->id.reversed == 0) == (outgoing != 0);
        bag.stack = bag.fwd ? &cs->fwd : &cs->bwd;
        bag.data = data;
        bag.data_len = len;
        bag.log_seq = 0;
        bag.flags |= QVX_CF_JUDGE_ONLY;
        int r = glue_engine_g(&bag, data, len);
        QVA_TRACE(3, AREA, "quote of an ICMP error: %u bytes, engine status %d", unsigned(len), r);
        if (r != 0) {
            after_result(&bag, cp, r);
            answer = bag.passive ? 0 : 1;
        } else if (bag.out_total == 0 && !bag.passive) {
            answer = 1;
        }
        end_bag(&bag, 0);
    }
    glue_constate_free(cs);
    return answer;
}

} // namespace

constate* glue_constate_new(conntrack_conn* c, core_pkt* cp, const ctype_query* q, int n)
{
    qvx_identity id{};
    for (int i = 0; i < n && i < int(QVX_MAX_TAGS); ++i)
        id.tags[i] = q->types[i];
    // The query names the side that opened the connection as its source.
    id.src_ip = q->src_ip;
    id.dst_ip = q->dst_ip;
    id.src_port = q->src_port;
    id.dst_port = q->dst_port;
    id.proto = q->proto;
    id.vport = q->vport_id;
    id.reversed = q->incoming ? 1 : 0;
    constate* cs = qvx_constate_alloc(&id);
    if (!cs)
        return nullptr;
    cs->conn = c;
    if (cp->__parsed.net_hdr_type == 0x86DD)
        cs->flags |= QVX_CS_IPV6;
    if (cp->vport)
        cs->flags |= QVX_CS_VPORT;
    if (const qvx_filter_set* fs = filter_set(cp))
        cs->generation = fs->magic.get();
    if (q->ssl_id && conn_seams_g.ssl_init)
        cs->ssl = conn_seams_g.ssl_init(q->ssl_id, c, pkt_dom(cp));
    return cs;
}

void glue_constate_free(constate* cs)
{
    if (!cs)
        return;
    if (cs->ssl && conn_seams_g.ssl_exit)
        conn_seams_g.ssl_exit(cs->ssl);
    cs->ssl = nullptr;
    qvx_constate_free(cs);
}

namespace {

// The bag for one engine call over the packet's data; fs is the packet's filter set (or null).
inline void setup_bag(qvx_ctx* bag, constate* cs, core_pkt* cp, const qvx_filter_set* fs)
{
    gf_memset(bag, 0, sizeof *bag);
    cs->flags &= ~QVX_CS_LOGGED;
    bag->cs = cs;
    bag->pkt = cp;
    bag->cfg = cp->conf;
    bag->scan = qvx_pkt_scan(cp);
    bag->fs = fs;
    bag->fwd = (cs->id.reversed == 0) != !core_pkt_outgoing(cp);
    bag->stack = bag->fwd ? &cs->fwd : &cs->bwd;
    bag->time = cp->ts.sec;
    bag->ifnum = cp->gfdev ? int32_t(cp->gfdev->id) : -1;
    bag->tz = gf_tz_adjust();
    bag->passive = setting(cp, QVA_VAR_PASSIVE_MODE) ? 1 : 0;
    bag->detect_only = setting(cp, QVA_SET_TAPMODE) ? 1 : 0;
    bag->queue_fed = (cs->flags & QVX_CS_QUEUED) ? 1 : 0;
    set_flag(&cs->flags, QVX_CS_DEBUG, setting(cp, QVA_VAR_DEBUG_MODE) & 1);
    if (fs && cs->generation && cs->generation != fs->magic.get())
        refresh_types(cs, fs, bag->ifnum);
    if (cs->ssl && !setting(cp, QVA_VAR_LOG_SSL_DATA))
        bag->bag_flags |= QVX_BAG_NO_DATA_LOG;
}

} // namespace

void qvx_setup_bag_for_packet(qvx_ctx* bag, constate* cs, core_pkt* cp)
{
    setup_bag(bag, cs, cp, filter_set(cp));
}

namespace {

// Plain bytes to the engine, as they are.
int plain_qvx_process(qvx_ctx* bag, const uint8_t* data, uint32_t len)
{
    bag->data = data;
    bag->data_len = len;
    bag->log_seq = 0;
    return glue_engine_g(bag, data, len);
}

// Bytes of a TLS session the decoder follows: what it decoded to the engine.
int decoded_qvx_process(qvx_ctx* bag, const uint8_t* data, uint32_t len)
{
    constate* cs = bag->cs;
    ssl_block* blocks = nullptr;
    int r = conn_seams_g.ssl_recv(cs->ssl, bag->fwd, data, len, &blocks);
    if (r == SSL_KEY_REQUESTED) {
        if (conn_seams_g.ssl_set_busy && cs->conn)
            conn_seams_g.ssl_set_busy(static_cast<conntrack_conn*>(cs->conn));
        r = 0;
    } else if (r < 0) {
        // Decoding ends, the connection does not: a session the decoder cannot follow (a newer
        // version, ephemeral keys, an extension, no key) goes on inspected as it is, from this
        // segment on, so its record is "log only" (a drop record would keep the engine away).
        // Only memory shortage stays a failure of the segment.
        const char* text = conn_seams_g.ssl_error_text ? conn_seams_g.ssl_error_text(cs->ssl, r) : "ssl";
        qvx_log_action(bag, r, r == SSL_E_NOMEM ? 2 : 6, 0, bag->pos, 0, text, 0);
        if (conn_seams_g.ssl_exit)
            conn_seams_g.ssl_exit(cs->ssl);
        cs->ssl = nullptr;
        if (r != SSL_E_NOMEM) {
            cs->flags &= ~QVX_CS_LOGGED;
            if (blocks && conn_seams_g.ssl_free_blocks)
                conn_seams_g.ssl_free_blocks(blocks);
            return plain_qvx_process(bag, data, len);
        }
    } else {
        r = 0;
        for (ssl_block* b = blocks; b && r == 0; b = b->next) {
            // Client bytes a key answer decoded reach the engine in their own direction.
            int fwd = bag->fwd;
            if (b->other_side) {
                bag->fwd = fwd ? 0 : 1;
                bag->stack = bag->fwd ? &cs->fwd : &cs->bwd;
            }
            bag->data = b->data;
            bag->data_len = b->len;
            bag->log_seq = 0;
            r = glue_engine_g(bag, b->data, b->len);
            bag->fwd = fwd;
            bag->stack = bag->fwd ? &cs->fwd : &cs->bwd;
        }
    }
    if (blocks && conn_seams_g.ssl_free_blocks)
        conn_seams_g.ssl_free_blocks(blocks);
    return r;
}

} // namespace

int ssl_qvx_process(qvx_ctx* bag, const uint8_t* data, uint32_t len)
{
    if (bag->cs->ssl && conn_seams_g.ssl_recv)
        return decoded_qvx_process(bag, data, len);
    return plain_qvx_process(bag, data, len);
}

int qvx_process_payload_packet_gen(constate* cs, core_pkt* cp, int, uint32_t skip)
{
    uint32_t payload = cp->__parsed.payload_len;
    const qvx_filter_set* fs = filter_set(cp);
    if (engine_skipped(cs, cp, payload, fs))
        return int(payload);
    qvx_ctx bag;
    setup_bag(&bag, cs, cp, fs);
    int r = 0;
    const uint8_t* whole = nullptr;
    uint32_t whole_len = 0;
    int it = 0;
    if (core_pkt_payload_piece(cp, skip, &whole, &whole_len) == 0) {
        QVA_TRACE(3, AREA, "block { %u, %p, %u }", skip, static_cast<const void*>(whole), whole_len);
        r = cs->ssl ? ssl_qvx_process(&bag, whole, whole_len) : plain_qvx_process(&bag, whole, whole_len);
    } else if ((it = core_pkt_iterate_start(cp, CORE_ITER_PAYLOAD, skip)) == 0) {
        for (;;) {
            const uint8_t* piece = nullptr;
            uint32_t n = 0;
            it = core_pkt_iterate_read(cp, &piece, &n);
            if (it != 0)
                break;
            QVA_TRACE(3, AREA, "block { %u, %p, %u }", skip, static_cast<const void*>(piece), n);
            r = ssl_qvx_process(&bag, piece, n);
            if (r != 0)
                break;
        }
        core_pkt_iterate_end(cp);
    }
    if (it != 0 && it != GF_ERR_ITER_DONE && r == 0) {
        QVA_TRACE(1, AREA, "core_pkt_iterate_read() error packet ofs=%d size=%d: %u", int(skip), int(payload),
                  unsigned(-it));
        r = QVX_E_ITER;
    }
    int answer;
    uint64_t passed = 0;
    if (r != 0) {
        after_result(&bag, cp, r);
        answer = bag.passive ? int(payload) : -1;
    } else {
        passed = bag.out_total;
        if (!cs->ssl && !bag.queue_fed && !bag.passive) {
            if (bag.out_total != payload - (skip < payload ? skip : payload))
                core_stats_inc(GLUE_STAT_SHORT_PASS);
            answer = int(bag.out_total);
        } else {
            answer = int(payload);
        }
    }
    end_bag(&bag, passed);
    return answer;
}

int qvx_process_payload_buffer(constate* cs, const uint8_t** data, uint32_t size, core_pkt* cp)
{
    const qvx_filter_set* fs = filter_set(cp);
    if (engine_skipped(cs, cp, size, fs))
        return int(size);
    qvx_ctx bag;
    setup_bag(&bag, cs, cp, fs);
    int r = cs->ssl ? ssl_qvx_process(&bag, *data, size) : plain_qvx_process(&bag, *data, size);
    QVA_TRACE(3, AREA, "qvx_process %d bytes return status %d", int(size), r);
    int answer;
    uint64_t passed = 0;
    if (r != 0) {
        after_result(&bag, cp, r);
        answer = bag.passive ? int(size) : (r < 0 ? r : -1);
    } else {
        passed = bag.out_total;
        answer = (cs->ssl || bag.passive || bag.queue_fed) ? int(size) : int(bag.out_total);
    }
    end_bag(&bag, passed);
    return answer;
}

int qvx_log_action(qvx_ctx* bag, int status, int action, uint32_t filter_id, uint32_t event, int with_data,
                   const char* note, uint32_t note_len)
{
    return qvx_log_action_pkt(bag, status, action, filter_id, event, with_data, note, note_len);
}

// A rule program's dynamic rule goes to the domain of the packet being inspected.
namespace {
int glue_drule_add(qvx_ctx* ctx, void* body) { return drule_add(static_cast<const drule*>(body), ctx->pkt); }
} // namespace

int glue_init()
{
    // A probe may have put stand-ins in first; they stay.
    if (!conn_seams_g.slim_init) {
        conn_seams_g.slim_init = seam_slim_init;
        conn_seams_g.slim_input = seam_slim_input;
        conn_seams_g.slim_output = seam_slim_output;
        conn_seams_g.slim_free = seam_slim_free;
        conn_seams_g.slim_expected = seam_slim_expected;
        conn_seams_g.slim_ts_option = seam_slim_ts_option;
    }
    if (!conn_seams_g.udp_constate_alloc) {
        conn_seams_g.udp_constate_alloc = seam_udp_alloc;
        conn_seams_g.udp_process = seam_udp_process;
        conn_seams_g.constate_free = seam_constate_free;
        conn_seams_g.constate_set_vport = seam_set_vport;
    }
    if (!conn_seams_g.quote_scan)
        conn_seams_g.quote_scan = seam_quote_scan;
    if (!qvx_services_g.log_action)
        qvx_services_g.log_action = qvx_log_action;
    if (!qvx_services_g.drule_add)
        qvx_services_g.drule_add = glue_drule_add;
    return 0;
}

void glue_exit()
{
    // No new queues or rule states; entries freed later still release theirs.
    if (conn_seams_g.slim_init == seam_slim_init)
        conn_seams_g.slim_init = nullptr;
    if (conn_seams_g.udp_constate_alloc == seam_udp_alloc)
        conn_seams_g.udp_constate_alloc = nullptr;
    if (conn_seams_g.quote_scan == seam_quote_scan)
        conn_seams_g.quote_scan = nullptr;
    if (qvx_services_g.log_action == qvx_log_action)
        qvx_services_g.log_action = nullptr;
    if (qvx_services_g.drule_add == glue_drule_add)
        qvx_services_g.drule_add = nullptr;
}

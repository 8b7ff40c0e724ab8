// Segment queues of inspected TCP connections.
#include "driver/conn/slim.h"

#include "common/qva_filter_vars.h"
#include "driver/conn/conn_internal.h"
#include "driver/conn/conntrack.h"
#include "driver/conn/glue.h"
#include "driver/core/core_config.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"
#include "driver/qvx/qvx.h"

using namespace conn_detail;

std::atomic<uint32_t> slim_queued_bytes{0};

namespace {

constexpr const char* AREA = "net.slim";

inline bool seq_lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool seq_le(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
inline bool seq_gt(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

struct node : slim_seg {
    uint32_t size; // bytes of the copy, counted in slim_queued_bytes
};

void note(core_pkt* cp, uint16_t status, const char* text)
{
    packet_log_note(cp, 0, status, 1, text);
}

void count_bytes(slim_queue* q, uint32_t n, bool add)
{
    if (add) {
        slim_queued_bytes.fetch_add(n, std::memory_order_relaxed);
        q->bytes += n;
    } else {
        slim_queued_bytes.fetch_sub(n, std::memory_order_relaxed);
        q->bytes -= n;
    }
    core_stats_add(SLIM_STAT_QUEUED_BYTES, add ? uint64_t(n) : uint64_t(0) - n);
}

void release(slim_queue* q, node* n)
{
    if (n->data) {
        count_bytes(q, n->size, false);
        gf_free(n->data);
        n->data = nullptr;
    }
    gf_free(n);
}

void unlink(slim_queue* q, slim_seg* n)
{
    (n->prev ? n->prev->next : q->head) = n->next;
    (n->next ? n->next->prev : q->tail) = n->prev;
    n->next = n->prev = nullptr;
    --q->count;
}

void free_queue(slim_queue* q)
{
    while (slim_seg* n = q->head) {
        unlink(q, n);
        release(q, static_cast<node*>(n));
    }
}

// Room in queue q of the connection's queues s for one more out-of-order segment of n bytes.
bool has_room(const slim* s, const slim_queue* q, uint32_t n)
{
    if (q->count >= SLIM_MAX_SEGS)
        return false;
    uint64_t mine = uint64_t(s->rxq.bytes) + s->txq.bytes + n;
    if (mine > SLIM_CONN_SHARE) {
        core_stats_inc(SLIM_STAT_SHARE_REFUSED);
        return false;
    }
    uint64_t all = uint64_t(slim_queued_bytes.load(std::memory_order_relaxed)) + n;
    return all <= SLIM_BYTE_BUDGET || (mine <= SLIM_CONN_FLOOR && all <= uint64_t(SLIM_BYTE_BUDGET) + SLIM_FLOOR_RESERVE);
}

// Queues a copied segment (the data is the queue's from here on): 0 queued or discarded as a
// repeat, -1 refused.
int queueseg(slim_queue* q, core_pkt* cp, uint8_t* data, uint32_t s, uint32_t n)
{
    if (!data || n == 0) {
        gf_free(data);
        note(cp, 120, "queueseg-empty-data");
        return -1;
    }
    auto* nd = static_cast<node*>(gf_zalloc(sizeof(node)));
    if (!nd) {
        note(cp, 120, "queueseg-alloc");
        gf_free(data);
        return -1;
    }
    nd->data = data;
    nd->size = n;
    count_bytes(q, n, true);
    auto refuse = [&](const char* why) {
        note(cp, 139, why);
        release(q, nd);
        return -1;
    };
    // The last node that does not start beyond s.
    slim_seg* prev = q->tail;
    while (prev && seq_gt(prev->seq, s))
        prev = prev->prev;
    if (prev) {
        int32_t k = int32_t(prev->seq + prev->len - s);
        if (k > 0) {
            uint32_t ku = uint32_t(k);
            if (ku < n) {
                if (gf_memcmp(prev->data + (s - prev->seq), data, ku) != 0)
                    return refuse("prev-full");
                prev->len -= ku;
                if (prev->len == 0) {
                    slim_seg* before = prev->prev;
                    unlink(q, prev);
                    release(q, static_cast<node*>(prev));
                    prev = before;
                }
            } else {
                if (gf_memcmp(prev->data + (s - prev->seq), data, n) != 0)
                    return refuse("prev-full");
                release(q, nd);
                return 0;
            }
        }
    }
    slim_seg* next = prev ? prev->next : q->head;
    uint32_t len = n;
    while (next && next->data) {
        int32_t k = int32_t(s + len - next->seq);
        if (k <= 0)
            break;
        uint32_t ku = uint32_t(k);
        if (ku < next->len) {
            if (gf_memcmp(data + (next->seq - s), next->data, ku) != 0)
                return refuse("next-part");
            len -= ku;
            break;
        }
        if (gf_memcmp(data + (next->seq - s), next->data, next->len) != 0)
            return refuse("next-full");
        slim_seg* after = next->next;
        unlink(q, next);
        release(q, static_cast<node*>(next));
        next = after;
    }
    nd->seq = s;
    nd->len = len;
    nd->prev = prev;
    nd->next = prev ? prev->next : q->head;
    (nd->next ? nd->next->prev : q->tail) = nd;
    (prev ? prev->next : q->head) = nd;
    ++q->count;
    return 0;
}

// Hands every queued segment that has reached *next to the engine: 0, or -10020 when the engine
// refused data.
int deliver(slim* s, slim_queue* q, uint32_t* next, core_pkt* cp)
{
    int rc = 0;
    while (q->head && seq_le(q->head->seq, *next)) {
        slim_seg* h = q->head;
        uint32_t end = h->seq + h->len;
        if (seq_gt(end, *next)) {
            const uint8_t* p = h->data + (*next - h->seq);
            int r = qvx_process_payload_buffer(s->cs, &p, end - *next, cp);
            *next = end;
            if (r < 0)
                rc = GF_ERR_CONN_RESET;
        }
        unlink(q, h);
        release(q, static_cast<node*>(h));
        if (rc)
            break;
    }
    return rc;
}

// Copies the payload from `skip` on; null when it cannot be had.
uint8_t* copy_payload(core_pkt* cp, uint32_t n)
{
    auto* buf = static_cast<uint8_t*>(gf_alloc(n));
    if (buf && slim_get_data(cp, buf, n) != 0) {
        gf_free(buf);
        buf = nullptr;
    }
    return buf;
}

// A held side: the hook decides. true = still held (or the hook asks for a drop).
bool still_held(slim* s, core_pkt* cp, uint32_t flag)
{
    int h = s->hook ? s->hook(s, cp) : 0;
    return h < 0 || (s->flags & flag);
}

} // namespace

slim* qva_slim_init(conntrack_conn* c, const ctype_query* q, int n, core_pkt* cp)
{
    auto* s = static_cast<slim*>(gf_zalloc(sizeof(slim)));
    if (!s)
        return nullptr;
    s->cs = glue_constate_new(c, cp, q, n);
    if (!s->cs) {
        gf_free(s);
        return nullptr;
    }
    s->cs->flags |= QVX_CS_QUEUED;
    s->conn = c;
    uint32_t seq = tcp_seq(cp) + 1;
    if (core_pkt_outgoing(cp))
        s->snd_nxt = s->snd_una = s->snd_high = seq;
    else
        s->rcv_nxt = s->rcv_high = seq;
    return s;
}

void qva_slim_free(slim* s)
{
    if (!s)
        return;
    glue_constate_free(s->cs);
    free_queue(&s->rxq);
    free_queue(&s->txq);
    gf_free(s);
}

int slim_get_data(core_pkt* cp, uint8_t* buf, uint32_t len)
{
    uint32_t got = 0;
    return core_pkt_copy(cp, CORE_ITER_PAYLOAD, 0, buf, len, &got) == 0 && got == len ? 0 : -1;
}

int qva_slim_input(slim* s, core_pkt* cp)
{
    uint8_t fl = tcp_flags(cp);
    uint32_t seq = tcp_seq(cp);
    uint32_t n = cp->__parsed.payload_len;
    if (fl & TH_SYN) {
        s->rcv_nxt = s->rcv_high = seq + 1;
        return 0;
    }
    if (fl & TH_ACK) {
        uint32_t a = tcp_ack(cp);
        if (!seq_lt(a, s->snd_una) && seq_le(a, s->snd_high))
            s->snd_una = a;
    }
    if (n == 0)
        return 0;
    if (seq == s->rcv_nxt && s->rxq.count == 0) {
        if (qvx_process_payload_packet(s->cs, cp, 0) < 0)
            return GF_ERR_CONN_RESET;
        s->rcv_nxt += n;
        if (seq_gt(s->rcv_nxt, s->rcv_high))
            s->rcv_high = s->rcv_nxt;
        if (s->flags & SLIM_RX_HELD) {
            QVA_TRACE(2, AREA, "%05d : nvs - jammed seq %u", 0, seq);
            return -1;
        }
        return 0;
    }
    if ((s->flags & SLIM_RX_HELD) && still_held(s, cp, SLIM_RX_HELD)) {
        note(cp, 139, "rxjammed");
        return -1;
    }
    uint32_t end = seq + n;
    if (seq_gt(end, s->rcv_nxt)) {
        // A segment beyond the gap waits only while the queue has room; its sender repeats it.
        if (seq_gt(seq, s->rcv_nxt) && !has_room(s, &s->rxq, n)) {
            QVA_TRACE(2, AREA, "queue full [%d], dropping seq %u (rcv_nxt %u)", int(s->rxq.count), seq, s->rcv_nxt);
            return -1;
        }
        uint8_t* data = copy_payload(cp, n);
        if (!data)
            return 0;
        int r = queueseg(&s->rxq, cp, data, seq, n);
        if (seq_gt(end, s->rcv_high))
            s->rcv_high = end;
        if (deliver(s, &s->rxq, &s->rcv_nxt, cp) != 0)
            return GF_ERR_CONN_RESET;
        return r;
    }
    if (s->rx_hold_set && !seq_lt(seq, s->rx_hold_seq)) {
        QVA_TRACE(2, AREA, "jamL rcv_prior seq %u jam[%u-%u]\n", seq, s->rx_hold_seq, s->hold_end);
        return 0;
    }
    if (cp->conf && core_setting(cp->conf, QVA_VAR_DROP_EVASIVE_RETRANSMIT)) {
        note(cp, 139, "prev-retransmit");
        return -1;
    }
    return 0;
}

int qva_slim_output(slim* s, core_pkt* cp)
{
    uint8_t fl = tcp_flags(cp);
    uint32_t seq = tcp_seq(cp);
    uint32_t a = tcp_ack(cp);
    uint32_t n = cp->__parsed.payload_len;
    if (fl & TH_SYN) {
        s->snd_nxt = s->snd_una = s->snd_high = seq + 1;
        if (!(s->flags & SLIM_TX_INIT)) {
            s->ack_local = a;
            s->flags |= SLIM_TX_INIT;
        }
        return 0;
    }
    uint32_t span = n + ((fl & TH_FIN) ? 1 : 0);
    uint32_t end = seq + span;
    if (!(s->flags & SLIM_TX_INIT)) {
        s->ack_local = a;
        s->flags |= SLIM_TX_INIT;
    }
    if (seq_gt(end, s->snd_high))
        s->snd_high = end;
    if ((fl & TH_ACK) && seq_gt(a, s->ack_local))
        s->ack_local = a;
    if (span == 0)
        return 0;
    if (seq == s->snd_nxt) {
        int r = qvx_process_payload_packet(s->cs, cp, 0);
        if (slim_hook after = s->after_engine) {
            s->after_engine = nullptr;
            after(s, cp);
        }
        if (r < 0)
            return GF_ERR_CONN_RESET;
        s->snd_nxt = end;
        if (deliver(s, &s->txq, &s->snd_nxt, cp) != 0)
            return GF_ERR_CONN_RESET;
        return (s->flags & SLIM_TX_HELD) ? -1 : 0;
    }
    if ((s->flags & SLIM_TX_HELD) && still_held(s, cp, SLIM_TX_HELD))
        return -1;
    if (seq_lt(seq, s->snd_nxt)) {
        if (seq_gt(end, s->snd_nxt)) {
            uint32_t skip = s->snd_nxt - seq;
            if (skip < n && qvx_process_payload_packet_gen(s->cs, cp, 0, skip) < 0)
                return GF_ERR_CONN_RESET;
            s->snd_nxt = end;
        }
        return deliver(s, &s->txq, &s->snd_nxt, cp) != 0 ? GF_ERR_CONN_RESET : 0;
    }
    if (n == 0)
        return 0;
    if (!has_room(s, &s->txq, n)) {
        QVA_TRACE(2, AREA, "queue full [%d], dropping seq %u (snd_nxt %u)", int(s->txq.count), seq, s->snd_nxt);
        return -1;
    }
    uint8_t* data = copy_payload(cp, n);
    if (!data)
        return 0;
    int r = queueseg(&s->txq, cp, data, seq, n);
    if (deliver(s, &s->txq, &s->snd_nxt, cp) != 0)
        return GF_ERR_CONN_RESET;
    return r;
}

int qva_slim_jam(slim* s, uint32_t seq, slim_hook hook)
{
    s->rx_hold_seq = seq;
    s->rx_hold_set = 1;
    s->hook = hook;
    s->flags |= SLIM_RX_HELD;
    QVA_TRACE(2, AREA, "%05d : nvs - slim_jam being jamming >=%u", 0, seq);
    return 0;
}

int qva_slim_jam_tx(slim* s, slim_hook hook)
{
    s->tx_hold_seq = s->snd_nxt;
    s->hook = hook;
    s->flags |= SLIM_TX_HELD;
    QVA_TRACE(2, AREA, "%05d : nvs - slim_jam being jamming >=%u", 0, s->snd_nxt);
    return 0;
}

int qva_slim_unjam(slim* s)
{
    s->flags &= ~(SLIM_RX_HELD | SLIM_TX_HELD);
    s->hook = nullptr;
    QVA_TRACE(2, AREA, "%05d : nvs - slim_unjam stop jamming >= %u", 0, s->rx_hold_seq);
    return 0;
}

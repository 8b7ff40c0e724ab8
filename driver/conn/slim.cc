// Segment queues of inspected TCP connections.
#include "driver/conn/slim.h"

#include <new>

#include "common/qva_filter_vars.h"
#include "driver/conn/conn_internal.h"
#include "driver/conn/conn_seams.h"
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
    uint8_t* base; // the copy as allocated (data may point further into it)
};

// Kept segments beyond which a connection's stream waits for the local host's acknowledgements.
constexpr uint32_t SLIM_MAX_KEPT = 4096;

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
    if (n->base) {
        count_bytes(q, n->size, false);
        // A copy made together with its node lies right behind it.
        if (n->base != reinterpret_cast<uint8_t*>(n + 1))
            gf_free(n->base);
        n->base = n->data = nullptr;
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

// Room in queue q of the connection's queues s for one more segment of n bytes.
bool has_room(const slim* s, const slim_queue* q, uint32_t n)
{
    if (q->count >= (q == &s->rx_kept ? SLIM_MAX_KEPT : SLIM_MAX_SEGS))
        return false;
    uint64_t mine = uint64_t(s->rxq.bytes) + s->txq.bytes + s->rx_kept.bytes + n;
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
    nd->data = nd->base = data;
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
    // Every byte the segment shares with queued ones must be the same, checked before the queue
    // changes at all: a refusal after a neighbour was already cut would leave bytes the stack has
    // from that neighbour's own segment out of the stream the engine scans.
    uint32_t cut = 0; // bytes of prev's tail the segment covers
    if (prev) {
        int32_t k = int32_t(prev->seq + prev->len - s);
        if (k > 0) {
            uint32_t ku = uint32_t(k);
            if (gf_memcmp(prev->data + (s - prev->seq), data, ku < n ? ku : n) != 0)
                return refuse("prev-full");
            if (ku >= n) {
                release(q, nd);
                return 0;
            }
            cut = ku;
        }
    }
    slim_seg* first = prev ? prev->next : q->head;
    uint32_t len = n;
    for (slim_seg* next = first; next && next->data; next = next->next) {
        int32_t k = int32_t(s + len - next->seq);
        if (k <= 0)
            break;
        uint32_t ku = uint32_t(k);
        if (ku < next->len) {
            if (gf_memcmp(data + (next->seq - s), next->data, ku) != 0)
                return refuse("next-part");
            break;
        }
        if (gf_memcmp(data + (next->seq - s), next->data, next->len) != 0)
            return refuse("next-full");
    }
    // Agreed: prev gives up its covered tail, queued segments inside this one go, and this one ends
    // where a partly covered one begins.
    if (cut) {
        prev->len -= cut;
        if (prev->len == 0) {
            slim_seg* before = prev->prev;
            unlink(q, prev);
            release(q, static_cast<node*>(prev));
            prev = before;
        }
    }
    slim_seg* next = prev ? prev->next : q->head;
    while (next && next->data) {
        int32_t k = int32_t(s + len - next->seq);
        if (k <= 0)
            break;
        uint32_t ku = uint32_t(k);
        if (ku < next->len) {
            len -= ku;
            break;
        }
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

// Appends a node whose bytes the engine has just scanned to the kept bytes of the receive side.
void keep(slim* s, slim_queue* from, node* n)
{
    if (from) {
        unlink(from, n);
        count_bytes(from, n->size, false);
    }
    count_bytes(&s->rx_kept, n->size, true);
    n->next = nullptr;
    n->prev = s->rx_kept.tail;
    (n->prev ? n->prev->next : s->rx_kept.head) = n;
    s->rx_kept.tail = n;
    ++s->rx_kept.count;
}

// Hands every queued segment that has reached *next to the engine: 0, or -10020 when the engine
// refused data. The receive side keeps what was handed over (`kept`).
int deliver(slim* s, slim_queue* q, uint32_t* next, core_pkt* cp, bool kept)
{
    int rc = 0;
    while (q->head && seq_le(q->head->seq, *next)) {
        slim_seg* h = q->head;
        uint32_t end = h->seq + h->len;
        if (seq_gt(end, *next)) {
            const uint8_t* p = h->data + (*next - h->seq);
            int r = qvx_process_payload_buffer(s->cs, &p, end - *next, cp);
            if (kept) {
                // Only the bytes from *next on are new; those before were kept already.
                h->data += *next - h->seq;
                h->len = end - *next;
                h->seq = *next;
                *next = end;
                keep(s, q, static_cast<node*>(h));
                if (r < 0)
                    return GF_ERR_CONN_RESET;
                continue;
            }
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

// The local host acknowledged everything before `ack`: kept bytes wholly before it go (the stack
// has them and throws any later copy away).
void trim_kept(slim* s, uint32_t ack)
{
    if (seq_gt(ack, s->rcv_nxt))
        ack = s->rcv_nxt;
    while (slim_seg* h = s->rx_kept.head) {
        if (seq_gt(h->seq + h->len, ack))
            break;
        unlink(&s->rx_kept, h);
        release(&s->rx_kept, static_cast<node*>(h));
    }
}

// Whether the segment's bytes [from, to) (sequence numbers, before rcv_nxt) equal the kept bytes
// there. Bytes before the first kept one were acknowledged by the local host and pass as they are.
bool equals_kept(slim* s, core_pkt* cp, uint32_t seg_seq, uint32_t from, uint32_t to)
{
    uint32_t lo = s->rx_kept.head ? s->rx_kept.head->seq : s->rcv_nxt;
    if (seq_lt(from, lo))
        from = lo;
    if (!seq_lt(from, to))
        return true;
    uint32_t len = to - from;
    auto* buf = static_cast<uint8_t*>(gf_alloc(len));
    if (!buf)
        return false;
    uint32_t got = 0;
    bool same = core_pkt_copy(cp, CORE_ITER_PAYLOAD, from - seg_seq, buf, len, &got) == 0 && got == len;
    // The kept segments cover [lo, rcv_nxt) without a gap; walk back from the newest.
    slim_seg* k = s->rx_kept.tail;
    while (same && k && seq_gt(k->seq + k->len, from)) {
        uint32_t a = seq_lt(k->seq, from) ? from : k->seq;
        uint32_t b = seq_lt(to, k->seq + k->len) ? to : k->seq + k->len;
        if (seq_lt(a, b) && gf_memcmp(k->data + (a - k->seq), buf + (a - from), b - a) != 0)
            same = false;
        k = k->prev;
    }
    gf_free(buf);
    return same;
}

void init_rx(slim* s, uint32_t isn1)
{
    s->rcv_nxt = s->rcv_high = s->rcv_isn1 = isn1;
    s->flags |= SLIM_RX_INIT;
}

// The local host answered a SYN of another sequence number than the receive side's first with a
// SYN+ACK: it has forgotten the first attempt and reads the new one's stream. Nothing of the first
// may have reached the engine in either direction (its state would run on into the new stream):
// else the answer is refused, and the new attempt waits until this connection's entry is gone.
bool restart_rx(slim* s, uint32_t isn1)
{
    if (s->rcv_nxt != s->rcv_isn1 || s->rx_kept.head || s->rxq.head)
        return false;
    QVA_TRACE(2, AREA, "receive side restarted at %u (was %u)", isn1, s->rcv_isn1);
    init_rx(s, isn1);
    s->flags &= ~SLIM_TS_RECENT;
    return true;
}

// `ack` counts only when the segment carried one (a SYN's acknowledgement field is no number).
void init_tx(slim* s, uint32_t isn1, uint32_t ack, bool acked)
{
    s->snd_nxt = s->snd_una = s->snd_high = s->snd_isn1 = isn1;
    s->ack_local = ack;
    s->flags = (s->flags & ~SLIM_ACK_LOCAL) | SLIM_TX_INIT | (acked ? uint32_t(SLIM_ACK_LOCAL) : 0u);
}

// Why the host's stack would throw an incoming segment away unread, or null when it reads it.
const char* rx_discarded(slim* s, core_pkt* cp, uint8_t fl, bool* has_ts, uint32_t* tsval)
{
    if (!(fl & (TH_ACK | TH_SYN)))
        return "no-ack";
    // Before the remote's SYN the stack takes nothing else of it.
    if (!(fl & TH_SYN) && !(s->flags & SLIM_RX_INIT))
        return "no-syn";
    if (fl & TH_ACK) {
        uint32_t a = tcp_ack(cp);
        if (!(s->flags & SLIM_TX_INIT) || seq_gt(a, s->snd_high))
            return "ack-unsent";
        // An acknowledgement older than the stack's window of old ones (its largest send window,
        // at most the bytes acknowledged so far) is thrown away: below the smallest window the
        // remote ever offered or below everything acknowledged, whichever is less, is older still.
        uint32_t acked = s->snd_una - s->snd_isn1;
        uint32_t slack = acked < s->rwin_min ? acked : s->rwin_min;
        if (seq_lt(a, s->snd_una - slack))
            return "ack-old";
    }
    *has_ts = tcp_tsval(cp, tsval);
    // PAWS: a timestamp more than one tick older than the newest in-order one.
    if (*has_ts && (s->flags & SLIM_TS_RECENT) && !(fl & TH_SYN) && int32_t(s->ts_recent - *tsval) > 1)
        return "paws";
    return nullptr;
}

// Whether a segment of the remote could open the connection again in a host that has forgotten it:
// at the remote's first byte, acknowledging nothing of this host's but its SYN, once this host
// acknowledged what came from that byte on. A listener that answered the first SYN with a SYN cookie
// (as one does for two minutes once its backlog overflowed) takes such an ACK as the end of a
// handshake where no socket holds the ports any more (closed, reset, forgotten after its FIN), and
// reads the segment's bytes and those after it as a new stream, where this side has bytes scanned
// and acknowledged already and would pass them unscanned. A host that still holds the connection
// would take only the bytes beyond what it acknowledged and answer with its acknowledgement (the
// remote lost the host's and sends its first bytes again, joined with the next ones): the queues
// answer in its place (may_answer), and the remote sends those bytes again from there, where they
// pass as any others.
bool may_reopen(const slim* s, core_pkt* cp, uint8_t fl, uint32_t seq)
{
    constexpr uint32_t known = SLIM_RX_INIT | SLIM_TX_INIT | SLIM_ACK_LOCAL;
    return (fl & (TH_SYN | TH_ACK)) == TH_ACK && (s->flags & known) == known && seq == s->rcv_isn1 &&
           tcp_ack(cp) == s->snd_isn1 && seq_gt(s->ack_local, s->rcv_isn1);
}

// Numbers by which a SYN cookie's ACK may stand away from the SYN it answers. A listener that
// answered with a SYN cookie holds nothing, and checks an ACK of its SYN+ACK against the cookie with
// the segment's own sequence number less one as the SYN's: the cookie's low bits (an index into a
// table of four MSS values) take up a difference of up to three either way, and the stack's new
// connection reads from that segment's first byte.
constexpr uint32_t SLIM_COOKIE_SLACK = 3;

// Whether a segment of the remote that acknowledges nothing of this host's but its SYN+ACK (the host
// answered the remote's SYN) begins where such a listener would start a stream other than the one the receive side counts: before the
// remote's first byte with data, or beyond it while nothing is in order yet and no ACK at the first
// byte ended the handshake (a host that holds the connection would keep that segment unread until
// its gap closes; one that holds nothing reads it at once). No stack sends the first; the second only after a first segment of one to three bytes
// that went missing, which it sends again. A keep-alive before the first byte is empty and one
// number below it, and passes: the stream it could open holds only bytes refused here.
bool cookie_offset(const slim* s, core_pkt* cp, uint8_t fl, uint32_t seq, uint32_t n)
{
    if ((fl & (TH_SYN | TH_ACK)) != TH_ACK || (s->flags & SLIM_LOCAL_SYN) || tcp_ack(cp) != s->snd_isn1)
        return false;
    int32_t d = int32_t(seq - s->rcv_isn1);
    if (d < 0)
        return d >= -int32_t(SLIM_COOKIE_SLACK) && (n != 0 || d < -1);
    return d > 0 && d <= int32_t(SLIM_COOKIE_SLACK) && s->rcv_nxt == s->rcv_isn1 && !(s->flags & SLIM_RX_OPENED);
}

// Between two answers in the local host's place: the shortest retransmission time-out a stack uses,
// so that each time-out of a remote that sends its first bytes again is answered.
constexpr uint64_t SLIM_ANSWER_GAP_US = 200000;

// Whether the queues answer a refused segment of the remote that ends at `end` in the local host's
// place: only one within what the host's window lets the remote send (a stack sends nothing beyond
// it), and at most once per SLIM_ANSWER_GAP_US, so that segments made up to draw answers draw few.
// The remote that lost the host's acknowledgement needs one answer per time-out.
bool may_answer(slim* s, uint32_t end)
{
    const conn_tcpdata* tcp = s->conn ? qv_tcp_conn_tcpdata(s->conn) : nullptr;
    if (!tcp || !(s->flags & SLIM_ACK_LOCAL))
        return false;
    uint32_t shift = tcp->local.wscale == 0xFF ? 0 : tcp->local.wscale;
    if (seq_gt(end, s->ack_local + (tcp->local.last_window << shift)))
        return false;
    uint64_t now = gf_clock_uptime_usec();
    if ((s->flags & SLIM_ANSWERED) && now - s->answered_us < SLIM_ANSWER_GAP_US)
        return false;
    s->answered_us = now;
    s->flags |= SLIM_ANSWERED;
    return true;
}

// Urgent data on an inspected connection ends it, in either direction: which byte the receiving
// stack takes out of the stream depends on its socket (SO_OOBINLINE) and on when the application
// reads, so no one stream is the one it reads. Dropped alone, the segment came again for good and
// the connection stalled without a word; now both ends are reset, and the log says why.
int urgent(core_pkt* cp)
{
    note(cp, 139, "urgent");
    return GF_ERR_CONN_RESET;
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

// A segment the engine scanned in order, dropped for a hold from its first byte `seq` on.
void dropped_for_hold(slim* s, uint32_t flag, uint32_t* from, uint32_t seq)
{
    if (!(s->flags & flag)) {
        *from = seq;
        s->flags |= flag;
    }
}

// Bytes [seq, end) reached their receiver (they passed, or it acknowledged up to end): bytes a hold
// dropped are missing from end on, or no more once that is the count.
void reached(slim* s, uint32_t flag, uint32_t* from, uint32_t seq, uint32_t end, uint32_t count)
{
    if (!(s->flags & flag) || seq_gt(seq, *from) || !seq_gt(end, *from))
        return;
    *from = end;
    if (!seq_lt(end, count))
        s->flags &= ~flag;
}

// Where an end stands by the count `next`: not beyond bytes a hold dropped.
uint32_t stands(const slim* s, uint32_t flag, uint32_t from, uint32_t next)
{
    return (s->flags & flag) && seq_lt(from, next) ? from : next;
}

// Notes where both sides stand before a segment changes them (qva_slim_expected).
void note_before(slim* s)
{
    s->rcv_before = stands(s, SLIM_RX_DROPPED, s->rx_dropped_from, s->rcv_nxt);
    s->snd_before = stands(s, SLIM_TX_DROPPED, s->tx_dropped_from, s->snd_nxt);
    s->before_flags = s->flags & (SLIM_RX_INIT | SLIM_TX_INIT);
}

// A held side: the hook decides. true = still held (or the hook asks for a drop).
bool still_held(slim* s, core_pkt* cp, uint32_t flag)
{
    int h = s->hook ? s->hook(s, cp) : 0;
    return h < 0 || (s->flags & flag);
}

} // namespace

namespace {

// The local host's timestamps, from each segment of its but a reset (a stack sends none on one). Its
// clock runs on through a connection; a SYN starts a connection's, which may stand anywhere (a
// per-connection offset). A segment without the option says the connection does not use them.
void note_local_ts(slim* s, core_pkt* cp)
{
    uint8_t fl = tcp_flags(cp);
    if (fl & TH_RST)
        return;
    uint32_t tsval = 0, tsecr = 0;
    if (!tcp_timestamps(cp, &tsval, &tsecr)) {
        s->flags &= ~SLIM_TS_LOCAL;
        return;
    }
    if ((fl & TH_SYN) || !(s->flags & SLIM_TS_LOCAL) || !seq_lt(tsval, s->ts_local)) {
        s->ts_local = tsval;
        s->ts_local_ecr = tsecr;
    }
    s->flags |= SLIM_TS_LOCAL;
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
    s->rwin_min = 0xFFFF;
    uint32_t seq = tcp_seq(cp) + 1;
    bool ack = tcp_flags(cp) & TH_ACK;
    // A SYN+ACK tells the other side's next sequence number too.
    if (core_pkt_outgoing(cp)) {
        init_tx(s, seq, tcp_ack(cp), ack);
        if (ack)
            init_rx(s, tcp_ack(cp));
        else
            s->flags |= SLIM_LOCAL_SYN;
        note_local_ts(s, cp);
    } else {
        init_rx(s, seq);
        if (ack)
            init_tx(s, tcp_ack(cp), seq, true);
    }
    return s;
}

void qva_slim_free(slim* s)
{
    if (!s)
        return;
    glue_constate_free(s->cs);
    free_queue(&s->rxq);
    free_queue(&s->txq);
    free_queue(&s->rx_kept);
    gf_free(s);
}

int slim_get_data(core_pkt* cp, uint8_t* buf, uint32_t len)
{
    uint32_t got = 0;
    return core_pkt_copy(cp, CORE_ITER_PAYLOAD, 0, buf, len, &got) == 0 && got == len ? 0 : -1;
}

namespace {

int input(slim* s, core_pkt* cp)
{
    uint8_t fl = tcp_flags(cp);
    uint32_t seq = tcp_seq(cp);
    uint32_t n = cp->__parsed.payload_len;
    note_before(s);
    // The stack reads no data of a reset, in or out of its window.
    if (fl & TH_RST)
        return 0;
    bool has_ts = false;
    uint32_t tsval = 0;
    if (const char* why = rx_discarded(s, cp, fl, &has_ts, &tsval)) {
        QVA_TRACE(2, AREA, "discarded by the stack (%s): seq %u ack %u", why, seq, tcp_ack(cp));
        note(cp, 139, why);
        return -1;
    }
    if (may_reopen(s, cp, fl, seq)) {
        note(cp, 139, "cookie-reopen");
        return may_answer(s, seq + n) ? CONN_SLIM_ANSWER : -1;
    }
    if (cookie_offset(s, cp, fl, seq, n)) {
        note(cp, 139, "cookie-offset");
        return -1;
    }
    if (fl & TH_URG)
        return urgent(cp);
    if (fl & TH_SYN) {
        // The first SYN sets the receive side; data on it (Fast Open) is stream data from the next
        // sequence number on. A SYN of another sequence number never moves the stream the host
        // reads: the stack answers it with an ACK or a challenge ACK, or resets a connection not
        // yet open, and keeps the first. Only a host that has forgotten the first answers with a
        // SYN+ACK of its own, which restarts the receive side (qva_slim_output). Until then such a
        // SYN passes as the stack's to judge, without anything of it taken. One is refused that
        // brings data, or acknowledges (a SYN+ACK the local host may take in place of the first),
        // or meets a local host that sent a SYN of its own: that host takes the SYN at once as a
        // simultaneous open, and the peer, who knows its sequence numbers, need not wait for its
        // answer before sending data.
        if (!(s->flags & SLIM_RX_INIT)) {
            init_rx(s, seq + 1);
        } else if (seq + 1 != s->rcv_isn1) {
            if (n != 0 || (fl & TH_ACK) || (s->flags & SLIM_LOCAL_SYN)) {
                note(cp, 139, "syn-other");
                return -1;
            }
            QVA_TRACE(2, AREA, "SYN of another sequence number %u (first %u) left to the stack", seq, s->rcv_isn1 - 1);
            return 0;
        } else if (n != 0 && (s->flags & SLIM_ACK_LOCAL)) {
            // A SYN with data once the local host answered or acknowledged anything: a host that
            // holds the connection ignores its data (it has the first SYN's), and one that has
            // forgotten it takes the data as a new connection's first bytes, in a range already
            // acknowledged, or scanned in this connection's engine state while the new connection's
            // entry starts from the host's answer with a state of its own.
            note(cp, 139, "syn-data-reopen");
            return -1;
        }
        seq += 1;
    }
    if (tcp_win(cp) < s->rwin_min)
        s->rwin_min = tcp_win(cp);
    if (fl & TH_ACK) {
        uint32_t a = tcp_ack(cp);
        if (!seq_lt(a, s->snd_una) && seq_le(a, s->snd_high))
            s->snd_una = a;
        reached(s, SLIM_TX_DROPPED, &s->tx_dropped_from, s->tx_dropped_from, s->snd_una, s->snd_nxt);
    }
    // The stack takes the timestamp of a segment that is not beyond what it has in order; so does
    // the receive side (its rcv_nxt is never behind the stack's).
    if (has_ts && !seq_gt(seq, s->rcv_nxt) &&
        (!(s->flags & SLIM_TS_RECENT) || int32_t(tsval - s->ts_recent) > 0)) {
        s->ts_recent = tsval;
        s->flags |= SLIM_TS_RECENT;
    }
    if (n == 0)
        return 0;
    uint32_t end = seq + n;
    if (seq == s->rcv_nxt && s->rxq.count == 0) {
        // Kept until the local host acknowledges it; without room the segment waits for its
        // sender to repeat it.
        if (!has_room(s, &s->rx_kept, n)) {
            QVA_TRACE(2, AREA, "kept bytes full [%d], dropping seq %u", int(s->rx_kept.count), seq);
            return -1;
        }
        void* mem = gf_alloc(sizeof(node) + n);
        if (!mem) {
            note(cp, 120, "queueseg-alloc");
            return -1;
        }
        auto* nd = new (mem) node{};
        nd->data = nd->base = reinterpret_cast<uint8_t*>(nd + 1);
        if (slim_get_data(cp, nd->data, n) != 0) {
            gf_free(nd);
            note(cp, 120, "queueseg-alloc");
            return -1;
        }
        nd->size = nd->len = n;
        nd->seq = seq;
        int r = qvx_process_payload_packet(s->cs, cp, 0);
        keep(s, nullptr, nd);
        if (r < 0)
            return GF_ERR_CONN_RESET;
        s->rcv_nxt += n;
        if (seq_gt(s->rcv_nxt, s->rcv_high))
            s->rcv_high = s->rcv_nxt;
        if (s->flags & SLIM_RX_HELD) {
            QVA_TRACE(2, AREA, "%05d : nvs - jammed seq %u", 0, seq);
            dropped_for_hold(s, SLIM_RX_DROPPED, &s->rx_dropped_from, seq);
            return -1;
        }
        return 0;
    }
    if ((s->flags & SLIM_RX_HELD) && still_held(s, cp, SLIM_RX_HELD)) {
        note(cp, 139, "rxjammed");
        return -1;
    }
    // Bytes the engine has scanned already must come again unchanged.
    if (seq_lt(seq, s->rcv_nxt) && !equals_kept(s, cp, seq, seq, seq_lt(end, s->rcv_nxt) ? end : s->rcv_nxt)) {
        note(cp, 139, "retransmit-diff");
        return -1;
    }
    if (seq_gt(end, s->rcv_nxt)) {
        // A segment beyond the gap waits only while the queue has room; its sender repeats it.
        if (seq_gt(seq, s->rcv_nxt) && !has_room(s, &s->rxq, n)) {
            QVA_TRACE(2, AREA, "queue full [%d], dropping seq %u (rcv_nxt %u)", int(s->rxq.count), seq, s->rcv_nxt);
            return -1;
        }
        // Bytes delivered from here are kept too.
        if (!has_room(s, &s->rx_kept, n)) {
            QVA_TRACE(2, AREA, "kept bytes full [%d], dropping seq %u", int(s->rx_kept.count), seq);
            return -1;
        }
        uint8_t* data = copy_payload(cp, n);
        if (!data) {
            note(cp, 120, "queueseg-alloc");
            return -1;
        }
        int r = queueseg(&s->rxq, cp, data, seq, n);
        if (seq_gt(end, s->rcv_high))
            s->rcv_high = end;
        if (deliver(s, &s->rxq, &s->rcv_nxt, cp, true) != 0)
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

int output(slim* s, core_pkt* cp)
{
    uint8_t fl = tcp_flags(cp);
    uint32_t seq = tcp_seq(cp);
    uint32_t a = tcp_ack(cp);
    uint32_t n = cp->__parsed.payload_len;
    note_before(s);
    note_local_ts(s, cp);
    if (fl & TH_URG)
        return urgent(cp);
    if (fl & TH_SYN) {
        // The first SYN (or the same one again before any data) sets the transmit side; data on it
        // (Fast Open) is stream data from the next sequence number on.
        bool tx_fresh = !(s->flags & SLIM_TX_INIT) || (s->snd_nxt == s->snd_isn1 && !s->txq.head);
        if (tx_fresh)
            init_tx(s, seq + 1, a, fl & TH_ACK);
        if (!(fl & TH_ACK))
            s->flags |= SLIM_LOCAL_SYN;
        seq += 1;
        // A SYN+ACK acknowledges the remote SYN the host took: one outside what the receive side
        // has from its first SYN on is another attempt's, whose transmit side starts here too.
        if ((fl & TH_ACK) && (s->flags & SLIM_RX_INIT) && (seq_lt(a, s->rcv_isn1) || seq_gt(a, s->rcv_nxt)) &&
            (!tx_fresh || !restart_rx(s, a))) {
            note(cp, 139, "syn-other");
            return -1;
        }
    }
    uint32_t span = n + ((fl & TH_FIN) ? 1 : 0);
    uint32_t end = seq + span;
    if (!(s->flags & SLIM_TX_INIT))
        init_tx(s, seq, a, fl & TH_ACK);
    if (seq_gt(end, s->snd_high))
        s->snd_high = end;
    if ((fl & TH_ACK) && (!(s->flags & SLIM_ACK_LOCAL) || seq_gt(a, s->ack_local))) {
        s->ack_local = a;
        s->flags |= SLIM_ACK_LOCAL;
    }
    if (fl & TH_ACK) {
        trim_kept(s, s->ack_local);
        reached(s, SLIM_RX_DROPPED, &s->rx_dropped_from, s->rx_dropped_from, s->ack_local, s->rcv_nxt);
    }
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
        if (s->txq.head && deliver(s, &s->txq, &s->snd_nxt, cp, false) != 0)
            return GF_ERR_CONN_RESET;
        if (s->flags & SLIM_TX_HELD) {
            dropped_for_hold(s, SLIM_TX_DROPPED, &s->tx_dropped_from, seq);
            return -1;
        }
        return 0;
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
        return deliver(s, &s->txq, &s->snd_nxt, cp, false) != 0 ? GF_ERR_CONN_RESET : 0;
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
    if (deliver(s, &s->txq, &s->snd_nxt, cp, false) != 0)
        return GF_ERR_CONN_RESET;
    return r;
}

} // namespace

// A segment that passes brings its bytes to their receiver, those a hold dropped too.
// An ACK at the remote's first byte that passes ends the handshake where the receive side counts
// from: the host holds the connection there (a SYN cookie's listener too).
int qva_slim_input(slim* s, core_pkt* cp)
{
    // A refused segment reaches no stack: the local host never takes its timestamp.
    const uint32_t ts_recent = s->ts_recent, ts_known = s->flags & SLIM_TS_RECENT;
    int r = input(s, cp);
    if (r < 0) {
        s->ts_recent = ts_recent;
        s->flags = (s->flags & ~SLIM_TS_RECENT) | ts_known;
    }
    if (r == 0) {
        reached(s, SLIM_RX_DROPPED, &s->rx_dropped_from, tcp_seq(cp), tcp_seq(cp) + cp->__parsed.payload_len,
                s->rcv_nxt);
        if ((tcp_flags(cp) & (TH_SYN | TH_ACK | TH_RST)) == TH_ACK && (s->flags & SLIM_RX_INIT) &&
            tcp_seq(cp) == s->rcv_isn1)
            s->flags |= SLIM_RX_OPENED;
    }
    return r;
}

int qva_slim_output(slim* s, core_pkt* cp)
{
    int r = output(s, cp);
    if (r == 0)
        reached(s, SLIM_TX_DROPPED, &s->tx_dropped_from, tcp_seq(cp), tcp_seq(cp) + cp->__parsed.payload_len,
                s->snd_nxt);
    return r;
}

int qva_slim_expected(const slim* s, uint32_t* to_local, uint32_t* to_remote)
{
    int known = 0;
    if (s->before_flags & SLIM_RX_INIT) {
        *to_local = s->rcv_before;
        known |= 1;
    }
    if (s->before_flags & SLIM_TX_INIT) {
        *to_remote = s->snd_before;
        known |= 2;
    }
    return known;
}

uint32_t qva_slim_ts_option(const slim* s, bool local, uint8_t* opt)
{
    if (!(s->flags & SLIM_TS_LOCAL))
        return 0;
    uint32_t tsval = s->ts_local;
    uint32_t tsecr = (s->flags & SLIM_TS_RECENT) ? s->ts_recent : s->ts_local_ecr;
    if (!local) {
        // The remote's value: one the local host took, or none to give.
        if (!(s->flags & SLIM_TS_RECENT))
            return 0;
        tsval = s->ts_recent;
        tsecr = s->ts_local;
    }
    opt[0] = opt[1] = 1;
    opt[2] = 8;
    opt[3] = 10;
    qv::store_be32(opt + 4, tsval);
    qv::store_be32(opt + 8, tsecr);
    return 12;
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

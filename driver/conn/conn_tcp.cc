// TCP connection state: the handshake, the close and the per-endpoint sequence record of each
// tracked TCP connection, its idle time-out and the resets sent to both ends.
#include "common/byteorder.h"
#include "driver/conn/conn_internal.h"
#include "driver/conn/conn_seams.h"
#include "driver/conn/conntrack.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_inject.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

using namespace conn_detail;

bool conn_detail::tcp_timestamps(core_pkt* cp, uint32_t* tsval, uint32_t* tsecr)
{
    uint32_t hl = cp->__parsed.trans_hdr_len;
    if (hl <= 20 || hl > 60)
        return false;
    // The header as parsing read it when its first piece holds it (every segment of a frame in one
    // block), else a copy.
    uint8_t copy[60];
    const uint8_t* h = copy;
    const uint32_t off = cp->__parsed.trans_hdr_off;
    if (cp->head && off + hl <= cp->head_len) {
        h = cp->head + off;
    } else {
        uint32_t got = 0;
        if (core_pkt_copy(cp, CORE_ITER_TRANSPORT, 0, copy, hl, &got) != 0 || got != hl)
            return false;
    }
    bool seen = false;
    for (uint32_t i = 20; i < hl;) {
        uint8_t kind = h[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= hl || h[i + 1] < 2 || h[i + 1] > hl - i)
            break;
        if (kind == 8 && h[i + 1] == 10) {
            *tsval = qv::load_be32(h + i + 2);
            *tsecr = qv::load_be32(h + i + 6);
            seen = true;
        }
        i += h[i + 1];
    }
    return seen;
}

namespace {

const char* const kStateNames[8] = {"NO-INIT", "ESTBLING_1", "ESTBLING_2", "ESTD",
                                    "FWAIT",   "LAST_ACK",   "CWAIT",      "CLSD"};

bool seq_ge(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }
bool seq_gt(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
bool seq_lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

// The largest window a TCP end can offer (65,535 scaled by 14).
constexpr uint32_t kMaxWindow = 65535u << 14;

uint8_t window_scale(core_pkt* cp)
{
    uint8_t v = 0;
    if (core_tcp_option_parse(cp, 3, &v, 1) < 1)
        return 0xFF;
    return v > 14 ? 14 : v;
}

uint16_t max_segment(core_pkt* cp)
{
    uint8_t v[2];
    if (core_tcp_option_parse(cp, 2, v, 2) < 2)
        return 0;
    return uint16_t(v[0] << 8 | v[1]);
}

// The sequence number after a segment: its data, and one each for a SYN and a FIN.
uint32_t seg_end(core_pkt* cp)
{
    uint8_t fl = tcp_flags(cp);
    return tcp_seq(cp) + cp->__parsed.payload_len + ((fl & TH_SYN) ? 1 : 0) + ((fl & TH_FIN) ? 1 : 0);
}

// An endpoint from a segment it sent: its next number is the one its receiver expects after it
// (after a SYN without data, ISN + 1).
void ep_from_pkt(conn_tcp_endpoint* ep, core_pkt* cp)
{
    uint8_t fl = tcp_flags(cp);
    uint32_t seq = tcp_seq(cp);
    ep->last_window = tcp_win(cp);
    ep->wscale = window_scale(cp);
    ep->mss = (fl & TH_SYN) ? max_segment(cp) : 0;
    if (fl & TH_ACK) {
        ep->last_ack_sent = ep->highest_ack_sent = tcp_ack(cp);
        ep->flags |= TCP_EP_ACKED;
    }
    ep->start_seq = ep->last_seq_sent = ep->highest_seq_sent = seq;
    ep->seq_data_sent = ep->in_order = seg_end(cp);
    if (fl & TH_SYN) {
        ep->flags &= ~TCP_EP_SACK_OK;
        if (core_tcp_option_parse(cp, 4, nullptr, 0) >= 0)
            ep->flags |= TCP_EP_SACK_OK;
    }
}

// The receiver of a segment, from the acknowledgement it carries (creation only): it sent at least
// up to what the sender acknowledges; the length of the sender's own segment says nothing of it.
void ep_from_ack(conn_tcp_endpoint* ep, core_pkt* cp)
{
    uint32_t ack = tcp_ack(cp);
    ep->start_seq = ep->last_seq_sent = ep->highest_seq_sent = ack - 1;
    ep->last_window = 65535;
    ep->seq_data_sent = ep->in_order = ack;
}

// Recording a segment on its sender: the highest end it sent, and the end of what it sent without a
// gap, which a segment beyond a gap leaves where it is: its receiver expects the gap's first byte
// still. Where the entry did not see the connection from its SYNs, bytes in flight may have passed
// unseen, and the highest end stands for both.
void record_seq_ack(const conn_tcpdata* tcp, conn_tcp_endpoint* ep, core_pkt* cp)
{
    uint8_t fl = tcp_flags(cp);
    uint32_t seq = tcp_seq(cp);
    if (fl & TH_ACK) {
        uint32_t ack = tcp_ack(cp);
        ep->last_ack_sent = ack;
        // The first acknowledgement is taken as it is: the zero before it is no number (an ack in
        // the upper half of the space from zero never passed it).
        if (!(ep->flags & TCP_EP_ACKED) || seq_gt(ack, ep->highest_ack_sent))
            ep->highest_ack_sent = ack;
        ep->flags |= TCP_EP_ACKED;
    }
    ep->last_seq_sent = seq;
    uint32_t end = seg_end(cp);
    if (seq_lt(ep->seq_data_sent, end))
        ep->seq_data_sent = end;
    if (!(tcp->flags & TCP_CF_HANDSHAKE))
        ep->in_order = ep->seq_data_sent;
    else if (!seq_gt(seq, ep->in_order) && seq_lt(ep->in_order, end))
        ep->in_order = end;
    ep->last_window = tcp_win(cp);
}

void set_state(conn_tcpdata* tcp, uint32_t state)
{
    QVA_TRACE(3, "net.tcp", "tcp state %s -> %s", kStateNames[tcp->state & 7], kStateNames[state & 7]);
    conn_tcp_set_state(tcp, state);
}

// A FIN of the sender. Of several at different places (beyond a gap, on a segment the stack throws
// away), the lowest is kept: the receiver's acknowledgement past it shows that it took a FIN.
void note_fin(conn_tcp_endpoint* snd, core_pkt* cp)
{
    uint32_t at = tcp_seq(cp) + cp->__parsed.payload_len + ((tcp_flags(cp) & TH_SYN) ? 1 : 0);
    if (!(snd->flags & TCP_EP_FIN) || int32_t(at - snd->fin_seq) < 0)
        snd->fin_seq = at;
    snd->flags |= TCP_EP_FIN;
}

void finwait_step(conn_tcpdata* tcp, conn_tcp_endpoint* snd, conn_tcp_endpoint* rcv, core_pkt* cp)
{
    if (tcp_flags(cp) & TH_FIN) {
        note_fin(snd, cp);
        if (rcv->flags & TCP_EP_FIN)
            set_state(tcp, TCP_LAST_ACK);
    }
    record_seq_ack(tcp, snd, cp);
}

void established(conn_tcpdata* tcp)
{
    set_state(tcp, TCP_ESTD);
    if (tcp->local.wscale == 0xFF || tcp->remote.wscale == 0xFF)
        tcp->local.wscale = tcp->remote.wscale = 0;
}

// A reset the receiver takes: one at the sequence number it expects next (RFC 5961); before the
// receiver acknowledged anything, also one that acknowledges its SYN. The receiver's next expected
// number lies between what it acknowledged last and the end of what the sender sent without a gap.
// Where both SYNs allowed selective acknowledgements, the receiver also takes one at the end of the
// highest bytes it holds beyond a gap (the end of its last SACK block). A receiver that took the
// sender's FIN also takes a reset at the FIN's own number (one before the next it expects). A reset
// elsewhere in the window only draws a challenge ACK, and the connection goes on.
bool rst_acceptable(const conn_tcpdata* tcp, const conn_tcp_endpoint* snd, const conn_tcp_endpoint* rcv, core_pkt* cp)
{
    uint32_t seq = tcp_seq(cp);
    if (tcp->state == TCP_ESTBLING_1 || !(rcv->flags & TCP_EP_ACKED)) {
        if ((tcp_flags(cp) & TH_ACK) && tcp_ack(cp) == rcv->start_seq + 1)
            return true;
        if (tcp->state == TCP_ESTBLING_1)
            return false;
    }
    if ((snd->flags & TCP_EP_FIN) && seq == snd->fin_seq && seq_gt(rcv->highest_ack_sent, snd->fin_seq))
        return true;
    if (seq == rcv->highest_ack_sent || seq == snd->in_order)
        return true;
    return (snd->flags & rcv->flags & TCP_EP_SACK_OK) && seq == snd->seq_data_sent;
}

// The largest window an endpoint can offer: 65,535 shifted by its window scale once the entry saw
// both SYNs (the scale is settled then), by the largest scale while it did not (taken up in the
// middle of the stream, or from one side's SYN).
uint32_t max_window(const conn_tcpdata* tcp, const conn_tcp_endpoint* ep)
{
    bool known = (tcp->local.flags & tcp->remote.flags & TCP_EP_SYN) && ep->wscale <= 14;
    return 65535u << (known ? ep->wscale : 14);
}

// Whether this host's stack takes an incoming segment without SYN or RST of a connection whose SYN
// it answered, as Linux checks one (tcp_validate_incoming, tcp_sequence, tcp_ack), from what the
// entry saw; what the entry does not know, it does not check. The stack throws away a segment
// without ACK; one that lies wholly before what it acknowledged last, or begins beyond the window
// it offered (at most the largest one it can offer past its highest acknowledgement); one that
// acknowledges bytes it never sent (known where the entry saw the connection from its SYNs: one
// taken up in the middle may have had bytes in flight beyond the segment it was taken up from);
// and one whose acknowledgement lies further below the peer's highest one than the peer's largest
// window; and data or a FIN whose timestamp is more than one tick older than the newest the host
// took in order (PAWS; a reset is exempt, and a bare ACK may be taken out of order). Such a segment (a forged one: a blind sender does not know the numbers) moves nothing
// here either; else a FIN put the entry in its closing time-out, and data moved the peer's numbers
// to where a reset as forged ended the entry of a live connection.
bool host_takes(const conn_tcpdata* tcp, core_pkt* cp)
{
    uint8_t fl = tcp_flags(cp);
    if (!(fl & TH_ACK))
        return false;
    const conn_tcp_endpoint& host = tcp->local;
    const conn_tcp_endpoint& peer = tcp->remote;
    uint32_t seq = tcp_seq(cp);
    uint32_t end = seq + cp->__parsed.payload_len + ((fl & TH_FIN) ? 1 : 0);
    if ((host.flags & TCP_EP_ACKED) &&
        (seq_lt(end, host.highest_ack_sent) || seq_gt(seq, host.highest_ack_sent + max_window(tcp, &host))))
        return false;
    uint32_t ack = tcp_ack(cp);
    if ((tcp->flags & TCP_CF_HANDSHAKE) && seq_gt(ack, host.seq_data_sent))
        return false;
    uint32_t tsval;
    if ((peer.flags & TCP_EP_TS) && end != seq && tcp_tsval(cp, &tsval) && int32_t(tcp->peer_ts - tsval) > 1)
        return false;
    return !(peer.flags & TCP_EP_ACKED) || !seq_lt(ack, peer.highest_ack_sent - max_window(tcp, &peer));
}

// The peer's newest timestamp the host took: from a segment it takes at or before the number it
// acknowledged last (in order), as the stack keeps its ts_recent.
void note_peer_ts(conn_tcpdata* tcp, core_pkt* cp)
{
    uint32_t tsval;
    if (!(tcp->local.flags & TCP_EP_ACKED) || seq_gt(tcp_seq(cp), tcp->local.highest_ack_sent) ||
        !tcp_tsval(cp, &tsval))
        return;
    if (!(tcp->remote.flags & TCP_EP_TS) || seq_gt(tsval, tcp->peer_ts)) {
        tcp->peer_ts = tsval;
        tcp->remote.flags |= TCP_EP_TS;
    }
}

bool awaits_answer(const conn_tcpdata* tcp)
{
    return std::atomic_ref<uint16_t>(const_cast<uint16_t&>(tcp->unanswered)).load(std::memory_order_relaxed) != 0;
}

// This host's answer to an entry taken up from the peer's segment (`unanswered`): its reset where
// the peer takes one, or a segment that acknowledges bytes of the peer's: no more than the peer
// sent, and not further below it than the largest window (a host without the connection answers
// with a reset, or not at all; one with it acknowledges at most what came, and the peer sends no
// more than a window beyond what was acknowledged).
bool host_answers(const conn_tcpdata* tcp, core_pkt* cp)
{
    if (!core_pkt_outgoing(cp) || cp->__parsed.trans_hdr_len < 20)
        return false;
    uint8_t fl = tcp_flags(cp);
    if (fl & TH_SYN)
        return false;
    if (fl & TH_RST)
        return rst_acceptable(tcp, &tcp->local, &tcp->remote, cp);
    uint32_t behind = tcp->remote.seq_data_sent - tcp_ack(cp);
    return (fl & TH_ACK) && behind <= kMaxWindow;
}

void estbling_1(conntrack_conn* c, conn_tcpdata* tcp, conn_tcp_endpoint* snd, core_pkt* cp)
{
    uint8_t fl = tcp_flags(cp);
    uint32_t seq = tcp_seq(cp);
    bool out = core_pkt_outgoing(cp);
    bool local_open = tcp->flags & TCP_CF_LOCAL_OPEN;
    if (out && local_open) {
        if (fl == TH_SYN) {
            if (!(tcp->local.flags & TCP_EP_SYN) || tcp->local.start_seq != seq)
                QVA_TRACE(2, "net.tcp", "SYN mismatch retransmit out(local set=%d) ; local.start_seq %u != tcph seq %u",
                          int(tcp->local.flags & TCP_EP_SYN), tcp->local.start_seq, seq);
            ep_from_pkt(&tcp->local, cp);
            tcp->local.flags |= TCP_EP_SYN;
        } else if ((fl & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK) && (tcp->flags & TCP_CF_SIM_OPEN)) {
            // This host answered the peer's crossing SYN: the peer's ACK alone completes the open,
            // and whatever follows is this connection's, no longer a first attempt's. Its first
            // acknowledgement is set, not compared with the none before it.
            tcp->local.highest_ack_sent = tcp_ack(cp);
            record_seq_ack(tcp, &tcp->local, cp);
            set_state(tcp, TCP_ESTBLING_2);
        } else {
            QVA_TRACE(2, "net.tcp",
                      "Unexpected pkt out in establising_1 out(local set=%d) ; local.start_seq %u != tcph seq %u",
                      int(tcp->local.flags & TCP_EP_SYN), tcp->local.start_seq, seq);
        }
        return;
    }
    if (out) {
        if (fl == TH_SYN) {
            QVA_TRACE(2, "net.tcp",
                      "SYN simultaneous unexpected(remote SYN=%d, local SYN=%d) ; local.start_seq %u remote.start_seq "
                      "%u != tcph seq %u",
                      int(tcp->remote.flags & TCP_EP_SYN), int(tcp->local.flags & TCP_EP_SYN), tcp->local.start_seq,
                      tcp->remote.start_seq, seq);
            tcp->flags |= TCP_CF_SIM_OPEN;
            ep_from_pkt(&tcp->local, cp);
        } else if ((fl & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK)) {
            ep_from_pkt(&tcp->local, cp);
            set_state(tcp, TCP_ESTBLING_2);
        }
        return;
    }
    if (local_open) {
        if (cp->__parsed.link_hdr_len >= 14) {
            gf_memmove(c->remote_mac, cp->__cache.link + 6, 6);
            c->remote_mac_len = 6;
        }
        if ((fl & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK)) {
            ep_from_pkt(&tcp->remote, cp);
            tcp->remote.flags |= TCP_EP_SYN;
            set_state(tcp, TCP_ESTBLING_2);
        } else if (fl & TH_SYN) {
            QVA_TRACE(2, "net.tcp",
                      "SYN simultaneous unexpected(remote SYN=%d, local SYN=%d) ; local.start_seq %u remote.start_seq "
                      "%u != tcph seq %u",
                      int(tcp->remote.flags & TCP_EP_SYN), int(tcp->local.flags & TCP_EP_SYN), tcp->local.start_seq,
                      tcp->remote.start_seq, seq);
            tcp->flags |= TCP_CF_SIM_OPEN;
            ep_from_pkt(&tcp->remote, cp);
        }
        return;
    }
    (void)snd;
    if (fl == TH_SYN) {
        if ((tcp->remote.flags & TCP_EP_SYN) && tcp->remote.start_seq == seq)
            return;
        QVA_TRACE(2, "net.tcp", "SYN invalid retransmit in(remote set=%d) ; remote.start_seq %u != tcph seq %u",
                  int(tcp->remote.flags & TCP_EP_SYN), tcp->remote.start_seq, seq);
        ep_from_pkt(&tcp->remote, cp);
        return;
    }
    // The peer answers the SYN this host sent over the peer's own unanswered one (a forged SYN came
    // first, or the two crossed): the host takes it as the answer to its SYN, so the connection is the
    // host's, opened from its SYN, and completes as one it opened.
    if ((fl & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK) && (tcp->flags & TCP_CF_SIM_OPEN) &&
        tcp_ack(cp) == tcp->local.start_seq + 1) {
        QVA_TRACE(2, "net.tcp", "SYN/ACK of this host's SYN over the peer's: the host's connection");
        ep_from_pkt(&tcp->remote, cp);
        tcp->remote.flags |= TCP_EP_SYN;
        tcp->local.flags |= TCP_EP_SYN;
        tcp->flags |= TCP_CF_LOCAL_OPEN;
        set_state(tcp, TCP_ESTBLING_2);
        return;
    }
    if ((fl & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK)) {
        QVA_TRACE(2, "net.tcp", "SYN/ACK invalid in EST_1(local set=%d) ; local.start_seq %u != tcph seq %u",
                  int(tcp->local.flags & TCP_EP_SYN), tcp->local.start_seq, seq);
        return;
    }
    log_request(cp, 101, true);
    tcp->status = TCP_STATUS_INVALID;
}

// The handshake completed. The remote end proved its address when it answered there: its ACK
// acknowledges our SYN+ACK and nothing this host never sent (`proves`), or this host acknowledged its
// SYN+ACK (the host's stack took it as the answer to its SYN). Any ACK at or past our ISN ends the
// handshake here, and a forger who never saw our SYN+ACK guesses one of those one time in two; the
// host's stack throws such an ACK away and resets, so it proves nothing. Both take effect once the
// segment passes (conn_tcp_passed).
void handshake_done(conn_tcp_record_s* rec, bool proves)
{
    rec->establ = true;
    rec->proves = proves;
}

void estbling_2(conn_tcp_record_s* rec, conn_tcpdata* tcp, core_pkt* cp)
{
    uint8_t fl = tcp_flags(cp);
    if ((fl & TH_SYN) || !(fl & TH_ACK))
        return;
    bool out = core_pkt_outgoing(cp);
    bool local_open = tcp->flags & TCP_CF_LOCAL_OPEN;
    uint32_t ack = tcp_ack(cp);
    if (!out && local_open) {
        record_seq_ack(tcp, &tcp->remote, cp);
    } else if (!out) {
        if (ack != 0 && seq_ge(ack, tcp->local.start_seq)) {
            established(tcp);
            tcp->remote.last_ack_sent = tcp->remote.highest_ack_sent = ack;
            record_seq_ack(tcp, &tcp->remote, cp);
            handshake_done(rec, seq_gt(ack, tcp->local.start_seq) && seq_ge(tcp->local.seq_data_sent, ack));
        } else {
            QVA_TRACE(3, "net.tcp", "Handshake out ACK oob: ack: %u local_start: %u", ack, tcp->local.start_seq);
        }
    } else if (!local_open) {
        record_seq_ack(tcp, &tcp->local, cp);
    } else if (ack != 0 && seq_ge(ack, tcp->remote.start_seq)) {
        established(tcp);
        tcp->local.last_ack_sent = tcp->local.highest_ack_sent = ack;
        record_seq_ack(tcp, &tcp->local, cp);
        handshake_done(rec, true);
    } else {
        QVA_TRACE(1, "net.tcp", "Handshake out ACK oob: ack: %u remote_start: %u", ack, tcp->remote.start_seq);
    }
}

} // namespace

bool conntrack_tcp_awaits_answer(core_pkt* cp)
{
    conntrack_conn* c = cp->conn;
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    // Read first without the lock: every packet of an entry asks, and nearly all entries are answered.
    if (!tcp || !awaits_answer(tcp))
        return false;
    gf_spin_lock(&c->lock);
    bool awaits = awaits_answer(tcp) && !host_answers(tcp, cp);
    gf_spin_unlock(&c->lock);
    return awaits;
}

bool are_tcp_flags_valid(uint8_t flags)
{
    flags &= 0x3F;
    if (flags == 0)
        return false;
    return (flags & (TH_SYN | TH_FIN)) != (TH_SYN | TH_FIN);
}

int conn_init_tcp(conntrack_conn* c, core_pkt* cp, conntrack_table*)
{
    if (!c || !cp) {
        gf_warn("%s:%d: assertion condition met\n", "conn_init_tcp", __LINE__);
        return GF_ERR_INVAL;
    }
    uint16_t et = cp->__parsed.net_hdr_type == 0x86DD ? 0x86DD : 0x0800;
    int rc = conntrack_conn_common_init(c, cp, et, 6);
    if (rc != 0) {
        QVA_TRACE(1, "net.tcp", "conn common init failed: %d", rc);
        return rc;
    }
    c->protocol = 6;
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    bool out = core_pkt_outgoing(cp);
    tcp->local.port = out ? src_port(cp) : dst_port(cp);
    tcp->remote.port = out ? dst_port(cp) : src_port(cp);
    tcp->local.wscale = tcp->remote.wscale = 0xFF;
    tcp->generation = cp->conf ? cp->conf->generation.get() : 0;
    conn_tcp_endpoint* snd = out ? &tcp->local : &tcp->remote;
    conn_tcp_endpoint* rcv = out ? &tcp->remote : &tcp->local;
    uint8_t fl = tcp_flags(cp);
    if ((fl & TH_SYN) && !(fl & TH_ACK)) {
        conn_tcp_set_state(tcp, TCP_ESTBLING_1);
        tcp->flags |= TCP_CF_HANDSHAKE | (out ? TCP_CF_LOCAL_OPEN : 0);
        ep_from_pkt(snd, cp);
        snd->flags |= TCP_EP_SYN;
    } else if (fl & TH_SYN) {
        conn_tcp_set_state(tcp, TCP_ESTBLING_2);
        tcp->flags |= TCP_CF_HANDSHAKE | (out ? 0 : TCP_CF_LOCAL_OPEN);
        ep_from_pkt(snd, cp);
        snd->flags |= TCP_EP_SYN;
        ep_from_ack(rcv, cp);
    } else {
        conn_tcp_set_state(tcp, TCP_ESTD);
        ep_from_pkt(snd, cp);
        ep_from_ack(rcv, cp);
        tcp->local.wscale = tcp->remote.wscale = 0;
        if (!out)
            std::atomic_ref<uint16_t>(tcp->unanswered).store(1, std::memory_order_relaxed);
    }
    if (fl & TH_SYN) {
        uint8_t waas[16];
        int n = core_tcp_option_parse(cp, 33, waas, sizeof waas);
        if (n == 12) {
            tcp->local.flags |= TCP_EP_WAAS;
            tcp->remote.flags |= TCP_EP_WAAS;
            QVA_TRACE(3, "net", "WAAS option found in SYN packet: %u", unsigned(n));
        }
    }
    return 0;
}

int stateful_tcp_conn_update(core_pkt* cp, conn_tcp_record_s* rec)
{
    conntrack_conn* c = cp ? cp->conn : nullptr;
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    if (!tcp) {
        gf_warn("%s:%d: assertion condition met\n", "stateful_tcp_conn_update", __LINE__);
        return GF_ERR_INVAL;
    }
    if (c->state_list == CONN_LIST_DEAD)
        return GF_ERR_INVAL;
    *rec = {};
    rec->taken = true;
    rec->local = tcp->local;
    rec->remote = tcp->remote;
    rec->state = tcp->state;
    rec->peer_ts = tcp->peer_ts;
    rec->flags = tcp->flags & (TCP_CF_LOCAL_OPEN | TCP_CF_SIM_OPEN);
    rec->unanswered = tcp->unanswered;
    gf_memmove(rec->remote_mac, c->remote_mac, sizeof rec->remote_mac);
    rec->remote_mac_len = c->remote_mac_len;
    if (tcp->state == TCP_CLSD) {
        bool reset = (tcp->local.flags | tcp->remote.flags) & TCP_EP_RST_SENT;
        tcp->status = reset ? TCP_STATUS_RESET : TCP_STATUS_CLOSED;
        return 0;
    }
    tcp->status = TCP_STATUS_OK;
    uint8_t fl = tcp_flags(cp);
    if (!are_tcp_flags_valid(fl)) {
        log_request(cp, 101, true);
        tcp->status = TCP_STATUS_INVALID;
        return 0;
    }
    bool out = core_pkt_outgoing(cp);
    conn_tcp_endpoint* snd = out ? &tcp->local : &tcp->remote;
    conn_tcp_endpoint* rcv = out ? &tcp->remote : &tcp->local;
    if (awaits_answer(tcp) && !(fl & TH_RST) && host_answers(tcp, cp)) {
        QVA_TRACE(3, "net.tcp", "this host answered the segment the entry was taken up from");
        std::atomic_ref<uint16_t>(tcp->unanswered).store(0, std::memory_order_relaxed);
    }
    // A reset the receiver accepts ends the connection here; left alone, the entry would wait out the
    // established time-out. Any other reset changes nothing: the receiver keeps the connection, and
    // so does its one entry.
    if (fl & TH_RST) {
        if (rst_acceptable(tcp, snd, rcv, cp)) {
            record_seq_ack(tcp, snd, cp);
            set_state(tcp, TCP_CLSD);
            rec->list = CONN_LIST_DEAD;
        }
        return 0;
    }
    // A SYN without ACK past the handshake is no segment of this connection: a stack that holds the
    // connection answers it with a challenge ACK and takes nothing of it, and one that forgot it
    // answers with a SYN+ACK of a new ISN, which opens an entry of its own. Its numbers must not
    // become the sender's (a reset at a forged SYN's end would close the entry of a live connection).
    if ((fl & (TH_SYN | TH_ACK)) == TH_SYN && tcp->state > TCP_ESTBLING_2)
        return 0;
    // The peer's segment its host throws away once its SYN was answered passes (the stack answers
    // it, if at all, with an ACK of where it stands) and changes nothing.
    if (!out && !(fl & TH_SYN) && tcp->state >= TCP_ESTBLING_2) {
        if (!host_takes(tcp, cp)) {
            QVA_TRACE(3, "net.tcp", "a segment outside what this host takes: seq %u ack %u", tcp_seq(cp), tcp_ack(cp));
            return 0;
        }
        note_peer_ts(tcp, cp);
    }
    // A FIN before this host answered the SYN closes nothing: a stack in SYN-SENT or one that has not
    // answered a SYN takes no segment without SYN (a FIN+ACK it may answer with a reset), and the
    // handshake goes on. It is judged as any other segment of that state is.
    // The peer's FIN+ACK that acknowledges this host's SYN+ACK completes the handshake as it closes
    // (Linux makes the connection of it, then takes the FIN); one that does not is no segment of the
    // connection yet (it draws a reset) and closes nothing.
    if ((fl & TH_FIN) && tcp->state == TCP_ESTBLING_2 && !out && !(tcp->flags & TCP_CF_LOCAL_OPEN)) {
        estbling_2(rec, tcp, cp);
        if (tcp->state != TCP_ESTD)
            return 0;
    }
    if ((fl & TH_FIN) && tcp->state != TCP_ESTBLING_1) {
        if (tcp->state == TCP_FWAIT) {
            finwait_step(tcp, snd, rcv, cp);
        } else {
            set_state(tcp, TCP_FWAIT);
            note_fin(snd, cp);
            record_seq_ack(tcp, snd, cp);
        }
        rec->list = CONN_LIST_OTHER;
        return 0;
    }
    switch (tcp->state) {
    case TCP_ESTBLING_1:
        estbling_1(c, tcp, snd, cp);
        break;
    case TCP_ESTBLING_2:
        estbling_2(rec, tcp, cp);
        break;
    case TCP_ESTD:
        record_seq_ack(tcp, snd, cp);
        break;
    case TCP_FWAIT:
        finwait_step(tcp, snd, rcv, cp);
        break;
    case TCP_LAST_ACK:
        // Closed once each side acknowledged the other's FIN: what the host took, not the highest
        // sequence number the peer sent (a segment beyond a gap that the stack purges at the FIN,
        // or one the stack or this filter throws away, must not hold the entry open while the host
        // has forgotten the connection).
        if ((fl & TH_ACK) && seq_gt(tcp_ack(cp), rcv->fin_seq) && seq_gt(rcv->highest_ack_sent, snd->fin_seq)) {
            set_state(tcp, TCP_CLSD);
            rec->list = CONN_LIST_DEAD;
        } else {
            // Recorded all the same: after a simultaneous close the acknowledgement of the first FIN
            // is what lets the last one close the connection.
            record_seq_ack(tcp, snd, cp);
        }
        break;
    default:
        break;
    }
    return 0;
}

void conn_tcp_undo(conntrack_conn* c, const conn_tcp_record_s* rec)
{
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    if (!tcp || !rec->taken)
        return;
    if (tcp->state != rec->state)
        set_state(tcp, rec->state);
    tcp->local = rec->local;
    tcp->remote = rec->remote;
    tcp->peer_ts = rec->peer_ts;
    tcp->flags = uint16_t((tcp->flags & ~(TCP_CF_LOCAL_OPEN | TCP_CF_SIM_OPEN)) | rec->flags);
    std::atomic_ref<uint16_t>(tcp->unanswered).store(rec->unanswered, std::memory_order_relaxed);
    gf_memmove(c->remote_mac, rec->remote_mac, sizeof c->remote_mac);
    c->remote_mac_len = rec->remote_mac_len;
}

void conn_tcp_passed(core_dom* dom, conntrack_conn* c, const conn_tcp_record_s* rec)
{
    if (!rec->establ)
        return;
    conntrack_mark_establ(dom, c);
    if (rec->proves)
        core_log_peer_proven(&dom->log, c->ethertype == 0x86DD, c->remote);
}

void qv_tcp_connection_close(conntrack_table*, conntrack_conn* c)
{
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    if (!tcp)
        return;
    gf_spin_lock(&c->lock);
    set_state(tcp, TCP_CLSD);
    gf_spin_unlock(&c->lock);
    if (c->table)
        conntrack_mark_state(&core_dom_sdh_object, c, CONN_LIST_DEAD);
}

int reset_tcp_conn(conntrack_conn* c, core_pkt* cp)
{
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    if (!tcp || !cp) {
        gf_warn("%s:%d: assertion condition met\n", "reset_tcp_conn", __LINE__);
        return GF_ERR_INVAL;
    }
    bool out = core_pkt_outgoing(cp);
    // An end takes a reset only at the number it expects next; any other in its window draws a
    // challenge ACK and leaves the connection open. That number is what it last acknowledged,
    // unless bytes that passed here toward it are not acknowledged yet (a delayed ACK, bytes sent
    // back to back): then it is the end of what passed in order, which the queues count, and which
    // the refused segment does not move (it may lie beyond a gap, or begin before that end, as a
    // retransmission that adds bytes does). A second reset goes at that number where it differs:
    // the one that misses is only answered. Without the queues' count, the refused segment's first
    // byte stands for it toward its receiver.
    uint32_t seq = tcp_seq(cp);
    uint32_t next_local = out ? 0 : seq, next_remote = out ? seq : 0;
    gf_spin_lock(&c->lock);
    uint32_t seq_local = tcp->local.highest_ack_sent, ack_local = tcp->local.last_ack_sent;
    uint32_t seq_remote = tcp->remote.highest_ack_sent, ack_remote = tcp->remote.last_ack_sent;
    int known = tcp->queues && conn_seams_g.slim_expected ? conn_seams_g.slim_expected(c, &next_local, &next_remote) : 0;
    gf_spin_unlock(&c->lock);
    if (!(known & 1) && out)
        next_local = seq_local;
    if (!(known & 2) && !out)
        next_remote = seq_remote;
    QVA_TRACE(2, "net.tcp", "TCP RST seq_local:%u/%u ack_local:%u seq_remote:%u/%u ack_remote: %u", seq_local,
              next_local, ack_local, seq_remote, next_remote, ack_remote);
    bool silent = cp->conf && core_setting(cp->conf, CONN_SET_SILENT_RST);
    // Each end is reset on its own: one that cannot be reached (no route back to the peer) leaves
    // the other's socket to be reset all the same, not to hang until its own time-outs.
    int first = 0;
    if (!silent) {
        int rc = gf_pkt_send_tcp_ctl(cp, c, seq_remote, ack_local, 0, TH_RST, nullptr, 0, out ? 0 : 1);
        if (rc == 0 && next_remote != seq_remote)
            rc = gf_pkt_send_tcp_ctl(cp, c, next_remote, ack_local, 0, TH_RST, nullptr, 0, out ? 0 : 1);
        if (rc != 0) {
            QVA_TRACE(1, "net.tcp", "TCP RST remote host error: %d", rc);
            first = rc;
        } else {
            gf_spin_lock(&c->lock);
            tcp->remote.flags |= TCP_EP_RST_SENT;
            gf_spin_unlock(&c->lock);
        }
    }
    int rc = gf_pkt_send_tcp_ctl(cp, c, seq_local, ack_remote, 0, TH_RST, nullptr, 0, out ? 1 : 0);
    if (rc == 0 && next_local != seq_local)
        rc = gf_pkt_send_tcp_ctl(cp, c, next_local, ack_remote, 0, TH_RST, nullptr, 0, out ? 1 : 0);
    if (rc != 0) {
        QVA_TRACE(1, "net.tcp", "TCP RST local host error: %d", rc);
        return first ? first : rc;
    }
    gf_spin_lock(&c->lock);
    tcp->local.flags |= TCP_EP_RST_SENT;
    gf_spin_unlock(&c->lock);
    QVA_TRACE(2, "net.tcp", "TCPv6 RST sent");
    return first;
}

int answer_for_local(conntrack_conn* c, core_pkt* cp)
{
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    if (!tcp || !cp || core_pkt_outgoing(cp))
        return GF_ERR_INVAL;
    // At what passed toward the remote in order, by the queues' count (the remote takes an ACK at
    // any number from what it has in order to the end of its window).
    uint32_t to_local = 0, seq = 0;
    gf_spin_lock(&c->lock);
    int known = tcp->queues && conn_seams_g.slim_expected ? conn_seams_g.slim_expected(c, &to_local, &seq) : 0;
    uint32_t ack = tcp->local.highest_ack_sent;
    uint16_t win = uint16_t(tcp->local.last_window);
    // On a connection that uses timestamps the answer carries them as the host's would: a peer drops
    // a segment without them, or with a value older than the newest of the host's it took.
    uint8_t opt[12];
    uint32_t optlen = tcp->queues && conn_seams_g.slim_ts_option ? conn_seams_g.slim_ts_option(c, 1, opt) : 0;
    gf_spin_unlock(&c->lock);
    if (!(known & 2))
        return GF_ERR_UNAVAIL;
    int rc = gf_pkt_send_tcp_ctl(cp, c, seq, ack, win, TH_ACK, optlen ? opt : nullptr, optlen, 1);
    QVA_TRACE(2, "net.tcp", "TCP ACK for the host: seq %u ack %u win %u options %u: %d", seq, ack, unsigned(win),
              optlen, rc);
    return rc;
}

uint32_t get_tcp_conn_timeout(conntrack_conn* c, const qvx_config_header* cfg)
{
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    if (!tcp || !cfg)
        return 0;
    uint32_t state = conn_tcp_state(tcp);
    if (state == TCP_CLSD)
        return 1;
    // A connection this filter reset is over, whatever state it was in. The clean-up holds only table
    // locks: it reads the reset mark, not the flags the entry's lock guards.
    const bool reset = std::atomic_ref<uint16_t>(tcp->reset).load(std::memory_order_relaxed) != 0;
    const bool open = state == TCP_ESTD && !reset;
    uint32_t base = core_setting(cfg, open ? CONN_SET_TIMEOUT_ESTAB : CONN_SET_TIMEOUT_LAST_ACK) / 1000;
    uint32_t n = c->table ? c->table->tcp_count.load() : 0;
    uint32_t r = conntrack_throttle(base, n, core_setting(cfg, CONN_SET_TCP_LOW), core_setting(cfg, CONN_SET_TCP_HIGH));
    QVA_TRACE(3, "net.tcp", "TCP(%p) idle time: %d, timeout: %d state: %s dead: %d thresh=%d%% total_connections: %d",
              static_cast<void*>(c), int(gf_system_uptime_sec() - c->touch.load()), int(r),
              kStateNames[state & 7], int(c->state_list == CONN_LIST_DEAD), int(base ? 100 - r * 100 / base : 0),
              int(n));
    return r;
}

void connection_cleanup_tcp(conntrack_conn* c)
{
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    if (!tcp)
        return;
    if (conn_seams_g.tcp_release)
        conn_seams_g.tcp_release(c);
    if (tcp->queues && conn_seams_g.slim_free)
        conn_seams_g.slim_free(c, tcp->queues);
    tcp->queues = nullptr;
    tcp->flags &= ~TCP_CF_QUEUES;
    tcp->rule_state = nullptr;
}

bool is_tcp_conn_pkt(const conntrack_conn* c, const core_pkt* cp)
{
    if (c->protocol != 6)
        return false;
    const conn_tcpdata* tcp = reinterpret_cast<const conn_tcpdata*>(c + 1);
    return conntrack_pkt_matches(c, cp, tcp->local.port, tcp->remote.port);
}

bool is_tcp_conn_key(const conntrack_conn* c, const conntrack_key* k)
{
    if (c->protocol != 6 || k->protocol != 6 || (k->ipv6 != 0) != (c->ethertype == 0x86DD))
        return false;
    const conn_tcpdata* tcp = reinterpret_cast<const conn_tcpdata*>(c + 1);
    if (tcp->local.port != qv::load_be16(&k->local_port) || tcp->remote.port != qv::load_be16(&k->remote_port))
        return false;
    return gf_memcmp(c->local, k->local_addr(), k->addr_len()) == 0 &&
           gf_memcmp(c->remote, k->remote_addr(), k->addr_len()) == 0;
}

// The stateful stage: TCP and UDP packets must belong to a connection the table knows or may open
// one; everything else is refused with a drop and, where the interface asks for it, a log record.
#include "common/byteorder.h"
#include "driver/conn/conn_internal.h"
#include "driver/conn/conn_seams.h"
#include "driver/conn/conntrack.h"
#include "driver/conn/ctypes.h"
#include "driver/core/core_config.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_inject.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

using namespace conn_detail;

conn_seams conn_seams_g;

namespace {

#define DROP_TRACE(status) QVA_TRACE(2, "net.tcp", "dropping status %d in %s:%d", int(status), __func__, __LINE__)

const qvx_filter_set* filter_set(const core_pkt* cp)
{
    return cp->conf ? cp->conf->filter_set.get<const qvx_filter_set>() : nullptr;
}

// What the segment queues answer when they refuse a segment (as against a failure of theirs).
bool queues_refused(int r)
{
    return r == -1 || r == CONN_SLIM_ANSWER || r == GF_ERR_CONN_RESET;
}

// With a failure pending on the packet, its setting says what to do: bit 1 clear drops the log
// request, bit 0 clear lets the packet pass. true = pass.
bool failure_passes(core_pkt* cp)
{
    if (!(cp->log_flags & CORE_LOG_ERROR_SET) || !cp->conf)
        return false;
    uint32_t slot = cp->error_reason;
    uint32_t v = slot < QVX_NSETTINGS ? core_setting(cp->conf, slot) : 3;
    QVA_TRACE(2, "net.tcp", "var=%d check= %d", int(slot), int(v));
    if (!(v & 2))
        clear_log(cp);
    return !(v & 1);
}

bool in_coldstart(core_pkt* cp)
{
    core_dom* dom = pkt_dom(cp);
    auto cold = core_pkt_services_g.in_coldstart;
    return cold ? cold(dom) != 0 : qva_is_in_coldstart(&dom->config);
}

// TCP checksum of an incoming segment; false when it is wrong.
bool tcp_checksum_ok(core_pkt* cp)
{
    gf_pkt* raw = cp->raw_pkt;
    if (raw && raw->ops.is_checksum_verified) {
        int v = raw->ops.is_checksum_verified(raw);
        QVA_TRACE(3, "net.tcp", v ? "hw cksum verified\n" : "hw cksum can't verify\n");
        if (v)
            return true;
    }
    uint16_t got = qv::load_be16(tcph(cp) + 16);
    uint16_t want = raw && raw->ops.get_valid_checksum ? raw->ops.get_valid_checksum(raw, 6) : 0xFFFF;
    if (want == 0xFFFF) {
        want = core_pkt_tcp_swcksum(cp);
        QVA_TRACE(3, "net.tcp", "do s/w cksum %x == %x", unsigned(want), unsigned(got));
    } else {
        QVA_TRACE(3, "net.tcp", "hw cksum verify %x == %x", unsigned(want), unsigned(got));
    }
    return want == got;
}

// Whether this incoming segment's checksum is checked: always where the stream is inspected (a
// segment the stack throws away must not become the stream the engine scans; a SYN with data may
// open inspection), and on every reset, FIN or SYN of a known connection (one the stack throws away
// must not end or restart the entry while the host's connection goes on), else as the setting says.
bool tcp_checksum_wanted(core_pkt* cp)
{
    if (core_pkt_outgoing(cp) || !cp->conf)
        return false;
    if (core_setting(cp->conf, CONN_SET_VERIFY_TCP_CKSUM))
        return true;
    conntrack_conn* c = cp->conn;
    if (!c)
        return (tcp_flags(cp) & TH_SYN) && cp->__parsed.payload_len;
    if (tcp_flags(cp) & (TH_RST | TH_FIN | TH_SYN))
        return true;
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    if (!tcp)
        return false;
    gf_spin_lock(&c->lock);
    bool inspected = tcp->flags & TCP_CF_QUEUES;
    gf_spin_unlock(&c->lock);
    return inspected;
}

// Whether a FIN or RST without an entry closes a connection the host holds and the filter forgot (an
// install drops the table; a restart or a time-out forgets too): this host's own, whenever it comes
// (the host closes or aborts what it holds; the filter cannot hold its peer to a connection the host
// ended), and the peer's in the cold start that takes up connections met in the middle, as the
// peer's data is taken up then. One with SYN closes nothing: a probe.
bool closes_forgotten_conn(core_pkt* cp, uint8_t fl)
{
    if (fl & TH_SYN)
        return false;
    return core_pkt_outgoing(cp) || in_coldstart(cp);
}

int stateful_tcp_without_conn(core_pkt* cp)
{
    uint8_t fl = tcp_flags(cp);
    uint32_t inspect = if_tcp_inspect(cp);
    if (fl & (TH_FIN | TH_RST)) {
        if (closes_forgotten_conn(cp, fl))
            return 0;
        log_request(cp, 101, true);
        return GF_ERR_INIT;
    }
    if (fl == 0) {
        if (inspect)
            log_request(cp, 101, true);
        return GF_ERR_INIT;
    }
    if (fl == TH_SYN || !inspect)
        return 0;
    if (core_pkt_outgoing(cp))
        return 0;
    if (in_coldstart(cp) && fl != TH_ACK && fl != (TH_SYN | TH_ACK))
        return 0;
    core_stats_inc(CONN_STAT_TCP_NO_CONN);
    log_request(cp, 100, true);
    return GF_ERR_INIT;
}

// The connection types of the packet's connection with its sender as the opener, else with its
// receiver as the opener: for a segment or datagram that does not tell which side opened it.
int ctypes_find_either(core_pkt* cp, ctype_query* q)
{
    int n = ctypes_find(filter_set(cp), cp, cp->vport, q, 0);
    if (n == 0)
        n = ctypes_find(filter_set(cp), cp, cp->vport, q, 1);
    QVA_TRACE(3, "net.qvx", "lookup ctypes for sport=%d dport=%d vport=%d, either side the opener -> %d ctypes",
              int(src_port(cp)), int(dst_port(cp)), int(cp->vport), n);
    return n;
}

// Whether a TCP connection met in the middle of its stream (a segment without SYN and without an
// entry) is one the stream inspection would have taken from its handshake. Such a connection cannot
// be inspected from here on: the engine would start inside a request or record, a pattern cut by
// the install would pass in two halves, and a TLS session has no handshake left to take its keys
// from. So it is not taken up.
bool tcp_midstream_inspected(core_pkt* cp)
{
    if (!filter_set(cp) || !conn_seams_g.slim_init)
        return false;
    ctype_query q{};
    return ctypes_find_either(cp, &q) > 0;
}

int setup_new_tcp_conn(core_pkt* cp, const ctype_query* q, int n)
{
    conntrack_conn* c = conntrack_new_connection(cp);
    if (!c)
        return GF_ERR_UNAVAIL;
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    gf_spin_lock(&c->lock);
    if ((tcp->flags & TCP_CF_HANDSHAKE) && n > 0 && !(tcp->flags & TCP_CF_QUEUES) && !tcp->queues &&
        conn_seams_g.slim_init) {
        void* queues = nullptr;
        void* rs = nullptr;
        int rc = conn_seams_g.slim_init(c, q, n, cp, &queues, &rs);
        if (rc != 0) {
            uint32_t v = cp->conf ? core_setting(cp->conf, CONN_SET_FAIL_HARD) : 3;
            QVA_TRACE(2, "net.tcp", "var=%d check= %d", int(CONN_SET_FAIL_HARD), int(v));
            if (!(v & 2))
                clear_log(cp);
            gf_spin_unlock(&c->lock);
            if (v & 1)
                return GF_ERR_NOMEM;
            cp->conn = c;
            return 0;
        }
        tcp->queues = queues;
        tcp->rule_state = rs;
        tcp->flags |= TCP_CF_QUEUES;
        std::atomic_ref<uint16_t>(tcp->inspected).store(1, std::memory_order_relaxed);
    }
    if (cp->vport)
        tcp->flags |= TCP_CF_DRULE;
    gf_spin_unlock(&c->lock);
    cp->conn = c;
    return 0;
}

// A SYN that a stack may take as a connection's opening: without ACK, RST and FIN (a listener
// throws a SYN with FIN away, and one on a connection is the connection's to refuse).
bool opening_syn(const core_pkt* cp)
{
    return (tcp_flags(cp) & (TH_SYN | TH_ACK | TH_RST | TH_FIN)) == TH_SYN;
}

// Whether the packet is the peer's SYN without ACK on an entry whose connection the peer cannot be
// continuing: one that is only the filter's guess from the peer's SYN+ACK (this host's SYN was not
// seen, and this host has not answered; the stack may have thrown that SYN+ACK away: a wrong
// checksum, an option, no socket), or one this filter reset (both ends were told to forget it; the
// entry stays only to refuse the old connection's stray segments). The peer's SYN opens a
// connection of its own, to be judged from its start as the peer's.
bool peer_syn_replaces(const core_pkt* cp)
{
    conntrack_conn* c = cp->conn;
    conn_tcpdata* tcp = c ? qv_tcp_conn_tcpdata(c) : nullptr;
    if (!tcp || core_pkt_outgoing(cp) || !opening_syn(cp))
        return false;
    gf_spin_lock(&c->lock);
    bool guess = tcp->state == TCP_ESTBLING_2 && (tcp->flags & TCP_CF_LOCAL_OPEN) && !(tcp->local.flags & TCP_EP_SYN);
    bool reset = tcp->flags & TCP_CF_RESET;
    gf_spin_unlock(&c->lock);
    return guess || reset;
}

// Whether the packet is the peer's SYN without ACK, in the handshake, of a number other than the
// peer's SYN the handshake is about: the one the entry saw, or the one this host's SYN+ACK
// acknowledges where the filter met the handshake at that answer (it started meanwhile, the rules
// dropped the SYN under an older policy, or an install ended the entry before). Such a SYN is another
// attempt of the peer's, which the host takes as a connection of its own once the one it answered is
// gone (an in-window SYN resets it), so the rules judge it as they judge a new connection's SYN; one
// they pass goes on on the entry, whose state takes it. Before the peer's SYN is known, one crossing
// this host's SYN is the simultaneous open and rides.
bool peer_syn_other(const core_pkt* cp)
{
    conntrack_conn* c = cp->conn;
    conn_tcpdata* tcp = c ? qv_tcp_conn_tcpdata(c) : nullptr;
    if (!tcp || core_pkt_outgoing(cp) || !opening_syn(cp))
        return false;
    gf_spin_lock(&c->lock);
    bool handshake = tcp->state == TCP_ESTBLING_1 || tcp->state == TCP_ESTBLING_2;
    bool known = (tcp->remote.flags & TCP_EP_SYN) || (tcp->flags & TCP_CF_SIM_OPEN) ||
                 !(tcp->flags & TCP_CF_LOCAL_OPEN);
    bool other = handshake && known && tcp->remote.start_seq != tcp_seq(cp);
    gf_spin_unlock(&c->lock);
    return other;
}

// Whether the packet is this host's SYN (or SYN+ACK) of a sequence number other than the one its
// entry knows for this host, on an entry past its first SYN: the host has forgotten the connection
// (closed, timed out, reset) and opens a new one on the same ports. Nothing of the old one may run
// on into it (its scanned ranges, its rule state, a reset or a close), so the entry goes and the
// SYN opens a new one, whose connection types are looked up again. A new SYN of this host while
// only its first SYN was seen is a retry of the same attempt, and one answering a peer's SYN in the
// same state a simultaneous open: the TCP state takes both. Once a peer's SYN crossed this host's,
// a SYN of a new number is a new connection again.
// The number alone does not tell every new connection: a SYN cookie is the same number for the same
// SYN within the same minute. So a SYN+ACK of this host that takes nothing but the peer's SYN, on a
// connection the peer opened and whose handshake the entry saw end, is a new connection too: a host
// that took the handshake's last ACK never answers with a SYN+ACK again, and one that did not has
// nothing of the stream but the SYN, which is where the new entry starts. One that acknowledges
// Fast Open data is the first answer again (the data was scanned on this entry), and stays.
bool host_new_isn(const core_pkt* cp)
{
    conntrack_conn* c = cp->conn;
    conn_tcpdata* tcp = c ? qv_tcp_conn_tcpdata(c) : nullptr;
    uint8_t fl = tcp_flags(cp);
    if (!tcp || !core_pkt_outgoing(cp) || (fl & (TH_SYN | TH_RST)) != TH_SYN)
        return false;
    gf_spin_lock(&c->lock);
    bool other = (tcp->state != TCP_ESTBLING_1 || (tcp->flags & TCP_CF_SIM_OPEN)) &&
                 (tcp->local.start_seq != tcp_seq(cp) ||
                  ((fl & TH_ACK) && tcp->state != TCP_ESTBLING_1 && tcp->state != TCP_ESTBLING_2 &&
                   !(tcp->flags & TCP_CF_LOCAL_OPEN) &&
                   tcp_ack(cp) == tcp->remote.start_seq + 1));
    gf_spin_unlock(&c->lock);
    return other;
}

// Whether the packet is this host's first SYN on an entry the peer's SYN opened and this host never
// answered (a SYN forged from the port this host now connects to, or one that came before its own):
// the TCP state would take it as a simultaneous open, and the peer's answer to it as the host's
// connection, opened from its SYN, with the types the entry got as the peer's. Where the host's SYN
// names a connection type the entry does not inspect, the entry goes and the SYN opens a new one,
// inspected as the host's connection from its start.
bool host_syn_retypes(const core_pkt* cp)
{
    conntrack_conn* c = cp->conn;
    conn_tcpdata* tcp = c ? qv_tcp_conn_tcpdata(c) : nullptr;
    if (!tcp || !core_pkt_outgoing(cp) || !opening_syn(cp) ||
        !filter_set(cp) || !conn_seams_g.slim_init)
        return false;
    gf_spin_lock(&c->lock);
    bool peers = tcp->state == TCP_ESTBLING_1 && !(tcp->flags & (TCP_CF_LOCAL_OPEN | TCP_CF_SIM_OPEN | TCP_CF_QUEUES));
    gf_spin_unlock(&c->lock);
    if (!peers)
        return false;
    ctype_query q{};
    return ctypes_find(filter_set(cp), const_cast<core_pkt*>(cp), cp->vport, &q, 0) > 0;
}

// Whether the packet's entry, made under an older configuration, cannot go on under the packet's:
// its stream was inspected (its queues and rule state belong to the configuration replaced; the
// install left it only when a packet that held the old one made it meanwhile), or its ports name a
// connection type now, whose inspection cannot start in the middle of the stream. Such an entry
// ends, and the packet goes on as one met without an entry. The others (an install keeps them, so
// that the close of a connection idle across it still finds its entry) are judged by the new
// connection types once, at their first packet under it.
bool tcp_retyped_away(core_pkt* cp)
{
    conntrack_conn* c = cp->conn;
    conn_tcpdata* tcp = c ? qv_tcp_conn_tcpdata(c) : nullptr;
    uint32_t gen = cp->conf ? cp->conf->generation.get() : 0;
    if (!tcp || gen == 0)
        return false;
    gf_spin_lock(&c->lock);
    bool stale = tcp->generation != gen;
    bool inspected = conn_tcp_inspected(tcp);
    gf_spin_unlock(&c->lock);
    if (!stale)
        return false;
    ctype_query q{};
    if (inspected || ctypes_find_either(cp, &q) > 0)
        return true;
    gf_spin_lock(&c->lock);
    tcp->generation = gen;
    gf_spin_unlock(&c->lock);
    return false;
}

// MPTCP on an inspected connection. The host merges a multipath connection's stream from all of its
// subflows, while each subflow is scanned apart: a word cut between two subflows would pass. So an
// inspected connection stays on one path. MP_CAPABLE on its SYN or SYN+ACK (on either, whichever
// way: the other end takes a handshake without it as plain TCP) becomes no-operation options, and
// both ends fall back to TCP; a SYN that joins a subflow (MP_JOIN) to a connection is refused, as
// is one whose options cannot be changed. Segments past the handshake keep their options: a stack
// that fell back reads none of them. true: refuse the segment.
bool mptcp_refused(core_pkt* cp)
{
    constexpr uint8_t kMptcp = 30;
    constexpr uint32_t kJoin = 1u << 1;
    if (!(tcp_flags(cp) & TH_SYN) || cp->__parsed.trans_hdr_len <= 20)
        return false;
    uint32_t seen = core_tcp_option_subtypes(cp, kMptcp);
    if (!seen)
        return false;
    if (!(seen & kJoin)) {
        int n = core_tcp_option_blank(cp, kMptcp);
        if (n > 0) {
            QVA_TRACE(3, "net.tcp", "MPTCP taken off an inspected connection's handshake (%d options)", n);
            core_stats_inc(CONN_STAT_MPTCP_STRIPPED);
            return false;
        }
    }
    QVA_TRACE(2, "net.tcp", "MPTCP SYN refused on an inspected connection (%s)",
              (seen & kJoin) ? "a subflow's join" : "options that cannot be changed");
    core_stats_inc(CONN_STAT_MPTCP_REFUSED);
    log_request(cp, 101, true);
    return true;
}

int stateful_tcp_filter(core_pkt* cp)
{
    const auto& ps = cp->__parsed;
    if (ps.trans_hdr_len < 20)
        return CORE_PASS;
    core_dom* dom = pkt_dom(cp);
    // The peer's segment of a known connection is checked whatever the setting says: one the host's
    // stack throws away must not move the entry. Where the setting does not ask for the check, it
    // passes as it is, recorded nowhere.
    bool wanted = tcp_checksum_wanted(cp);
    if ((wanted || (cp->conn && !core_pkt_outgoing(cp))) && !tcp_checksum_ok(cp)) {
        if (!wanted) {
            QVA_TRACE(2, "net.tcp", "a segment of a wrong checksum passes unrecorded");
            return CORE_PASS;
        }
        log_request(cp, 143, true);
        core_stats_inc(CONN_STAT_TCP_CKSUM);
        DROP_TRACE(143);
        return CORE_DROP;
    }
    if (peer_syn_replaces(cp)) {
        QVA_TRACE(2, "net.tcp", "peer's SYN replaces an entry guessed from its SYN+ACK or reset here");
        conntrack_mark_state(dom, cp->conn, CONN_LIST_DEAD);
        conntrack_pkt_release(cp);
    } else if (host_new_isn(cp) || host_syn_retypes(cp)) {
        QVA_TRACE(2, "net.tcp", "this host's SYN %u ends the entry", tcp_seq(cp));
        conntrack_mark_state(dom, cp->conn, CONN_LIST_DEAD);
        conntrack_pkt_release(cp);
    } else if (conntrack_tcp_awaits_answer(cp)) {
        // An entry taken up from a segment this host never answered stands for nothing: the packet
        // met the rules, and goes on as one without an entry.
        QVA_TRACE(2, "net.tcp", "entry taken up without an answer of this host: judged as without one");
        conntrack_mark_state(dom, cp->conn, CONN_LIST_DEAD);
        conntrack_pkt_release(cp);
    } else if (tcp_retyped_away(cp)) {
        QVA_TRACE(2, "net.tcp", "entry from before the install cannot go on under it: judged as without one");
        conntrack_mark_state(dom, cp->conn, CONN_LIST_DEAD);
        conntrack_pkt_release(cp);
    }
    // The segment is recorded in its entry below, under the lock the queues' verdict is given
    // under too: a known connection's every segment, and the FIN that took one up.
    bool record = true;
    if (!cp->conn) {
        ctype_query q{};
        int n = 0;
        uint8_t fl = tcp_flags(cp);
        // A SYN (SYN+ACK) names its connection's opener (the other side) whatever other flags it
        // carries, and a stack takes it as one: each connection opened so is judged by its types.
        if (fl & TH_SYN) {
            n = ctypes_find(filter_set(cp), cp, cp->vport, &q, (fl & TH_ACK) ? 1 : 0);
            QVA_TRACE(3, "net.qvx", "lookup ctypes for dport=%d vport=%d -> %d ctypes", int(dst_port(cp)),
                      int(cp->vport), n);
        }
        // Whether a segment without SYN, met in the middle of its stream, belongs to a connection
        // whose ports call for inspection: looked up once, and only where the answer counts, so the
        // lone segments of a scan or a flood are refused without it.
        int mid = (fl & TH_SYN) ? 0 : -1;
        auto midstream = [&] {
            if (mid < 0)
                mid = tcp_midstream_inspected(cp) ? 1 : 0;
            return mid == 1;
        };
        // Without stateful inspection a segment without entry passes, unless it brings payload of a
        // connection whose ports call for inspection.
        if (!if_tcp_inspect(cp) && n == 0 && !(ps.payload_len && midstream()))
            return CORE_PASS;
        if (stateful_tcp_without_conn(cp) != 0) {
            DROP_TRACE(cp->decision_id);
            return CORE_DROP;
        }
        if (n > 0 && mptcp_refused(cp)) {
            DROP_TRACE(cp->decision_id);
            return CORE_DROP;
        }
        // A reset of a connection the filter forgot ends whatever the host holds of it; nothing of
        // that connection follows for an entry to judge.
        if (fl & TH_RST)
            return CORE_PASS;
        // A take-up in mid-stream (in cold start, or by a segment of this host's) of a connection
        // whose ports call for inspection is refused as one outside cold start is.
        if (midstream()) {
            core_stats_inc(CONN_STAT_TCP_NO_CONN);
            log_request(cp, 100, true);
            DROP_TRACE(100);
            return CORE_DROP;
        }
        if (setup_new_tcp_conn(cp, &q, n) != 0) {
            if (failure_passes(cp))
                return CORE_PASS;
            DROP_TRACE(cp->decision_id);
            return CORE_DROP;
        }
        // A FIN that took the connection up is the close it is: the entry waits for its
        // acknowledgement and the other side's FIN as for any close.
        record = fl & TH_FIN;
    }
    conntrack_conn* c = cp->conn;
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    if (!tcp) {
        if (!record)
            return CORE_PASS;
        gf_warn("%s:%d: assertion condition met\n", "stateful_tcp_conn_update", __LINE__);
        DROP_TRACE(-10003);
        return CORE_DROP;
    }
    // Nothing a refused segment carries stays in the entry (conn_tcp_record_s): each drop below
    // but the entry's own verdict undoes the record under the same lock, before any other packet
    // of the connection is recorded.
    gf_spin_lock(&c->lock);
    conn_tcp_record_s rec{};
    if (record && stateful_tcp_conn_update(cp, &rec) != 0) {
        gf_spin_unlock(&c->lock);
        DROP_TRACE(-10003);
        return CORE_DROP;
    }
    if (conn_seams_g.ssl_is_busy && conn_seams_g.ssl_is_busy(c)) {
        // Held, the segment goes through the packet path again once the key came, and is recorded
        // then.
        conn_tcp_undo(c, &rec);
        gf_spin_unlock(&c->lock);
        QVA_TRACE(3, "net.ssl", "SSL    conn=%p is busy, dropping packet", static_cast<void*>(c));
        if (conn_seams_g.ssl_packet_on_busy)
            conn_seams_g.ssl_packet_on_busy(c, cp);
        core_stats_inc(CONN_STAT_SSL_BUSY);
        return CORE_DROP;
    }
    uint32_t status = (tcp->flags & TCP_CF_RESET) ? TCP_STATUS_RESET : tcp->status;
    if (status != 0) {
        gf_spin_unlock(&c->lock);
        if (status == TCP_STATUS_INVALID)
            log_request(cp, 101, true);
        else if (status == TCP_STATUS_RESET)
            log_request(cp, 138, true);
        DROP_TRACE(status == TCP_STATUS_INVALID ? 101 : status == TCP_STATUS_RESET ? 138 : status);
        return CORE_DROP;
    }
    int r = 0;
    if ((tcp->flags & TCP_CF_QUEUES) && mptcp_refused(cp)) {
        conn_tcp_undo(c, &rec);
        gf_spin_unlock(&c->lock);
        DROP_TRACE(cp->decision_id);
        return CORE_DROP;
    }
    if (tcp->flags & TCP_CF_QUEUES) {
        if (tcp->flags & TCP_CF_INJECTING) {
            conn_tcp_undo(c, &rec);
            gf_spin_unlock(&c->lock);
            return CORE_DROP;
        }
        auto feed = core_pkt_outgoing(cp) ? conn_seams_g.slim_output : conn_seams_g.slim_input;
        r = feed ? feed(c, cp) : 0;
        if (r < 0 && !queues_refused(r) && (cp->log_flags & CORE_LOG_ERROR_SET)) {
            uint32_t slot = cp->error_reason;
            uint32_t v = cp->conf && slot < QVX_NSETTINGS ? core_setting(cp->conf, slot) : 3;
            if (!(v & 1)) {
                QVA_TRACE(2, "net.tcp", "failing open for status %d", r);
                tcp->flags &= ~TCP_CF_QUEUES;
            }
        }
    }
    // A segment the connection's reset ends keeps what it recorded: the resets go at the numbers
    // each end said it stands at, and the entry refuses all that follows.
    bool passes = r >= 0 || (!queues_refused(r) && failure_passes(cp));
    if (passes || r == GF_ERR_CONN_RESET)
        conn_tcp_passed(dom, c, &rec);
    else
        conn_tcp_undo(c, &rec);
    gf_spin_unlock(&c->lock);
    if ((passes || r == GF_ERR_CONN_RESET) && rec.list)
        conntrack_mark_state(dom, c, rec.list);
    if (passes) {
        // An entry admitted under an older configuration: this segment passed the rules of the
        // packet's own and the entry's state, which admits it again when it goes the way the opening
        // one went. A segment refused here admits nothing.
        conntrack_readmit(cp);
        if (r < 0)
            QVA_TRACE(2, "net.tcp", "setting QVA_PASS for status %d", r);
        return CORE_PASS;
    }
    if (r == CONN_SLIM_ANSWER)
        answer_for_local(c, cp);
    if (r == -1 || r == CONN_SLIM_ANSWER) {
        DROP_TRACE(r);
        return CORE_DROP;
    }
    if (r == GF_ERR_CONN_RESET) {
        reset_tcp_conn(c, cp);
        core_stats_inc(CONN_STAT_RESET);
        gf_spin_lock(&c->lock);
        tcp->status = TCP_STATUS_RESET;
        tcp->flags |= TCP_CF_RESET;
        std::atomic_ref<uint16_t>(tcp->reset).store(1, std::memory_order_relaxed);
        gf_spin_unlock(&c->lock);
        // Both ends were reset and this filter never sees its own resets: the entry lives on only to
        // refuse stray packets, with the closing time-out of the other list (left on the
        // established list, each reset connection stayed for the established time-out, hours).
        conntrack_mark_otherl(pkt_dom(cp), c);
        log_request(cp, 138, true);
        DROP_TRACE(138);
        return CORE_DROP;
    }
    return CORE_PASS;
}

int stateful_udp_conn_update(core_pkt* cp)
{
    conntrack_conn* c = cp->conn;
    conn_udpdata* udp = qv_udp_conn_udpdata(c);
    if (!udp)
        return 0;
    if (c->state_list == CONN_LIST_DEAD)
        return GF_ERR_INVAL;
    // The engine runs on across an inspected flow's datagrams: one the host's stack may throw away
    // unread or read short (a wrong checksum or UDP length, an IP option or header it discards on)
    // must not come between those the application reads. It is dropped, and the flow goes on.
    if (!core_pkt_outgoing(cp)) {
        gf_spin_lock(&c->lock);
        bool inspected = udp->status == 0 && udp->rule_state;
        gf_spin_unlock(&c->lock);
        if (inspected && (core_pkt_udp_unread(cp) || core_pkt_stack_may_discard(cp))) {
            QVA_TRACE(2, "net.udp", "datagram the stack may throw away: dropped before the engine");
            return 1;
        }
    }
    gf_spin_lock(&c->lock);
    if (udp->status == 0 && udp->rule_state && conn_seams_g.udp_process) {
        int r = conn_seams_g.udp_process(c, udp->rule_state, cp);
        if (r < 0) {
            QVA_TRACE(3, "net.udp", "qvx_process_payload_packet() returned %d", r);
            if (failure_passes(cp)) {
                QVA_TRACE(2, "net.udp", "freeing and removing the constate %p due to failopen from error: %d",
                          udp->rule_state, r);
                void* rs = udp->rule_state;
                udp->rule_state = nullptr;
                udp->flags &= ~UDP_CF_CLAIMED;
                gf_spin_unlock(&c->lock);
                if (conn_seams_g.constate_free)
                    conn_seams_g.constate_free(rs);
                return 0;
            }
            QVA_TRACE(2, "net.udp", "failing as normal with conn reset for constate %p error: %d", udp->rule_state, r);
            udp->status = GF_ERR_UNKNOWN;
            core_stats_inc(CONN_STAT_UDP_RULE_FAIL);
        } else if (r == 0 && cp->__parsed.payload_len != 0) {
            // No byte of a datagram passed; an empty datagram (a keep-alive) says nothing.
            udp->status = GF_ERR_UNKNOWN;
        }
    }
    if (udp->status == 0 && cp->__parsed.payload_len != 0)
        udp->flags |= UDP_CF_DATA;
    int status = udp->status;
    gf_spin_unlock(&c->lock);
    return status;
}

uint32_t filter_generation(const core_pkt* cp)
{
    const qvx_filter_set* fs = filter_set(cp);
    return fs ? fs->magic.get() : 0;
}

// Gives a UDP entry the rule state of its n connection types, unless it has one or one is being made.
void udp_attach_rule_state(conntrack_conn* c, core_pkt* cp, const ctype_query* q, int n)
{
    conn_udpdata* udp = qv_udp_conn_udpdata(c);
    bool alloc = false;
    gf_spin_lock(&c->lock);
    udp->generation = filter_generation(cp);
    if (q && n > 0 && !(udp->flags & UDP_CF_CLAIMED) && conn_seams_g.udp_constate_alloc) {
        udp->flags |= UDP_CF_CLAIMED;
        alloc = true;
    }
    gf_spin_unlock(&c->lock);
    if (!alloc)
        return;
    void* rs = conn_seams_g.udp_constate_alloc(c, cp, q, n);
    if (!rs) {
        QVA_TRACE(1, "net.module", "udp constate alloc failed");
        return;
    }
    if (cp->vport && conn_seams_g.constate_set_vport)
        conn_seams_g.constate_set_vport(rs);
    gf_spin_lock(&c->lock);
    udp->rule_state = rs;
    gf_spin_unlock(&c->lock);
}

int stateful_udp_open(core_pkt* cp, const ctype_query* q, int n)
{
    conntrack_conn* c = conntrack_new_connection(cp);
    if (!c)
        return GF_ERR_NOMEM;
    if (cp->vport) {
        gf_spin_lock(&c->lock);
        qv_udp_conn_udpdata(c)->flags |= UDP_CF_DRULE;
        gf_spin_unlock(&c->lock);
    }
    udp_attach_rule_state(c, cp, q, n);
    cp->conn = c;
    return 0;
}

// UDP entries outlive an install; the engine's scan of a flow does not (the new rules start their
// stream afresh), and state of the old rules means nothing to the new ones. So a flow that carried
// payload before the configuration it meets now, and that this configuration inspects, is cut rather
// than scanned from its middle, where the half of a word the old scan saw would pass with the other
// half after the install: both ways its datagrams are refused for the UDP time-out, as long as an idle
// flow's entry lives, and then the flow starts again, scanned from its next datagram on, as one whose
// entry timed out. A flow that carried nothing goes on, given the new configuration's types at its
// first datagram under it (one with rule state has its types refreshed by the glue). 1 = refused.
int stateful_udp_retype(core_pkt* cp)
{
    conntrack_conn* c = cp->conn;
    conn_udpdata* udp = qv_udp_conn_udpdata(c);
    uint32_t gen = filter_generation(cp);
    if (!udp || gen == 0)
        return 0;
    uint32_t now = gf_system_uptime_sec();
    void* old = nullptr;
    gf_spin_lock(&c->lock);
    if (udp->cut_until != 0) {
        if (int32_t(now - udp->cut_until) < 0) {
            gf_spin_unlock(&c->lock);
            return 1;
        }
        // The cut is over: what follows is a flow of its own.
        udp->cut_until = 0;
        udp->status = 0;
        udp->flags &= ~(UDP_CF_CLAIMED | UDP_CF_DATA);
        udp->generation = 0;
        old = udp->rule_state;
        udp->rule_state = nullptr;
    }
    bool stale = udp->generation != gen && udp->status == 0;
    if (!stale)
        udp->generation = gen;
    gf_spin_unlock(&c->lock);
    if (old && conn_seams_g.constate_free)
        conn_seams_g.constate_free(old);
    if (!stale)
        return 0;
    ctype_query q{};
    int n = ctypes_find_either(cp, &q);
    const conntrack_table* t = conntrack_table_of(pkt_dom(cp));
    uint32_t timeout = t ? get_udp_conn_timeout(t, cp->conf) : 0;
    // Decided once per configuration, under the lock: a datagram that came meanwhile finds the
    // flow judged (cut, or going on) and does not pass on the old scan.
    gf_spin_lock(&c->lock);
    if (udp->cut_until != 0 || udp->generation == gen) {
        int refused = udp->cut_until != 0;
        gf_spin_unlock(&c->lock);
        return refused;
    }
    udp->generation = gen;
    if (n > 0 && (udp->flags & UDP_CF_DATA)) {
        udp->cut_until = (now + (timeout ? timeout : 1)) | 1;
        udp->flags &= ~(UDP_CF_CLAIMED | UDP_CF_DATA);
        old = udp->rule_state;
        udp->rule_state = nullptr;
        gf_spin_unlock(&c->lock);
        if (old && conn_seams_g.constate_free)
            conn_seams_g.constate_free(old);
        QVA_TRACE(2, "net.udp", "UDP flow with payload met by a configuration that inspects it: cut for %u s",
                  unsigned(timeout));
        return 1;
    }
    bool bare = !udp->rule_state && !(udp->flags & UDP_CF_CLAIMED);
    gf_spin_unlock(&c->lock);
    if (n > 0 && bare)
        udp_attach_rule_state(c, cp, &q, n);
    return 0;
}

// Whether an incoming datagram may open a flow: a force allow let it in, or a dynamic rule, or it is
// a DHCP answer, or UDP is not inspected on its interface.
bool udp_incoming_admitted(core_pkt* cp)
{
    return (cp->log_flags & CORE_LOG_FORCE_ALLOW) || !if_udp_inspect(cp) || cp->vport ||
           (src_port(cp) == 67 && dst_port(cp) == 68);
}

int stateful_udp_new(core_pkt* cp)
{
    // A datagram of the answering side may be the first the filter meets of a flow (its entry timed
    // out, or the filter started in between): the flow is judged by the types of its opener then.
    ctype_query q{};
    int n = ctypes_find_either(cp, &q);
    if (n == 0 && !if_udp_inspect(cp))
        return 0;
    if (core_pkt_outgoing(cp)) {
        int rc = stateful_udp_open(cp, n ? &q : nullptr, n);
        if (rc == 0)
            core_stats_inc(CONN_STAT_UDP_OUT_NEW);
        return rc;
    }
    if (!udp_incoming_admitted(cp)) {
        log_request(cp, 121, false);
        QVA_TRACE(3, "net.udp", "Drop Unsolicited UDP");
        return 1;
    }
    return stateful_udp_open(cp, n ? &q : nullptr, n);
}

// A flow admitted under an older configuration: its datagrams met the packet rules of this one
// before they came here. Its opener's next datagram that passed them admits it again, once it
// would open the flow afresh (an incoming one needs what a new incoming flow needs, or the dynamic
// rule that opened it, which the rules' walk asked again) and the flow passes it on (see
// stateful_udp_filter); a datagram of the opener that would not open it is refused as
// unsolicited. Answers that passed the rules go on without admitting anything.
int stateful_udp_readmit(core_pkt* cp)
{
    conntrack_conn* c = cp->conn;
    if (conntrack_admitted(cp) || (c->opened_out != 0) != core_pkt_outgoing(cp))
        return 0;
    bool drule = false;
    if (conn_udpdata* udp = qv_udp_conn_udpdata(c)) {
        gf_spin_lock(&c->lock);
        drule = udp->flags & UDP_CF_DRULE;
        gf_spin_unlock(&c->lock);
    }
    if (!core_pkt_outgoing(cp) && !drule && !udp_incoming_admitted(cp)) {
        log_request(cp, 121, false);
        QVA_TRACE(3, "net.udp", "Drop Unsolicited UDP of a flow admitted under an older configuration");
        return 1;
    }
    return 0;
}

int stateful_udp_filter(core_pkt* cp)
{
    if (cp->__parsed.trans_hdr_len < 8)
        return CORE_PASS;
    int r;
    const bool kept = cp->conn != nullptr;
    if (kept) {
        if (stateful_udp_readmit(cp) != 0) {
            DROP_TRACE(121);
            return CORE_DROP;
        }
        if (stateful_udp_retype(cp) != 0) {
            log_request(cp, 121, false);
            DROP_TRACE(121);
            return CORE_DROP;
        }
        r = stateful_udp_conn_update(cp);
    } else {
        r = stateful_udp_new(cp);
        if (r == 0 && cp->conn)
            r = stateful_udp_conn_update(cp);
    }
    // Only a datagram that goes on to the host admits its flow again; one the flow refuses admits
    // nothing.
    if (r == 0 || failure_passes(cp)) {
        if (r != 0)
            QVA_TRACE(3, "net.udp", "UDP: failopening packet with status= %d", r);
        if (kept)
            conntrack_readmit(cp);
        return CORE_PASS;
    }
    DROP_TRACE(r);
    return CORE_DROP;
}

// ICMP errors are judged by what they quote. A host's stack hands an error to the socket of the
// datagram it quotes, and a socket that asks for its errors (IP_RECVERR, IPV6_RECVERR) reads the quoted
// bytes from its error queue: bytes that come from the error's sender, whatever the quote claims. So
// the quote of a TCP or UDP datagram of a flow with connection types is scanned by those types' rules
// as that flow's data in the direction the error goes (toward the socket that reads it), on a stream
// of its own, and the error is dropped when the engine drops the quote. The quote is taken apart as
// the stack does: an IPv4 header of at least 20 bytes (its version and fragment fields unread), IPv6
// extension headers skipped, eight bytes of the transport header needed. What the socket reads: UDP,
// the bytes after its header; TCP, the segment from its header on, only where the quote is of a SYN
// (a socket takes an error into its queue only while its handshake runs), scanned from the data on.
bool icmp_error_type(uint8_t proto, uint8_t type)
{
    if (proto == 1)
        return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
    // An ICMPv6 error of a type the stack does not know goes up to the socket as the others do.
    return type < 128;
}

// The transport header's offset in an IPv6 quote and its protocol; -1 where the stack delivers the
// error to no TCP or UDP socket (a chain it cannot walk, a later fragment, no next header).
int quote6_transport(const uint8_t* b, uint32_t len, uint8_t* proto)
{
    uint8_t nh = b[6];
    uint32_t off = 40;
    for (int guard = 0; guard < 64; ++guard) {
        if (nh != 0 && nh != 43 && nh != 44 && nh != 50 && nh != 51 && nh != 60) {
            *proto = nh;
            return int(off);
        }
        if (off + 2 > len)
            return -1;
        uint32_t hl;
        if (nh == 44) {
            if (off + 4 > len || (qv::load_be16(b + off + 2) & ~0x7u))
                return -1;
            hl = 8;
        } else if (nh == 51) {
            hl = (uint32_t(b[off + 1]) + 2) * 4;
        } else {
            hl = (uint32_t(b[off + 1]) + 1) * 8;
        }
        nh = b[off];
        off += hl;
    }
    return -1;
}

int stateful_icmp_error(core_pkt* cp)
{
    const auto& ps = cp->__parsed;
    const uint8_t* ih = cp->__cache.trans.ip_transport;
    bool v6 = ps.trans_hdr_type == 58;
    if (ps.trans_hdr_len < 8 || !icmp_error_type(uint8_t(ps.trans_hdr_type), ih[0]) || !conn_seams_g.quote_scan ||
        !filter_set(cp))
        return CORE_PASS;
    uint32_t len = ps.payload_len;
    if (len < (v6 ? 48u : 28u))
        return CORE_PASS;
    auto* b = static_cast<uint8_t*>(gf_alloc(len));
    if (!b)
        return CORE_DROP;
    uint32_t got = 0;
    int verdict = CORE_PASS;
    if (core_pkt_copy(cp, CORE_ITER_PAYLOAD, 0, b, len, &got) != 0 || got != len) {
        verdict = CORE_DROP;
    } else {
        uint8_t proto = 0;
        int off;
        if (v6) {
            off = quote6_transport(b, len, &proto);
        } else {
            off = b[0] & 0x0F;
            off = off < 5 ? -1 : off * 4;
            proto = b[9];
        }
        const uint8_t* th = off >= 0 && uint32_t(off) + 8 <= len ? b + off : nullptr;
        uint32_t data = 0;
        if (th && proto == 17)
            data = uint32_t(off) + 8;
        else if (th && proto == 6 && uint32_t(off) + 20 <= len && (th[13] & 0x02)) {
            uint32_t hl = uint32_t(th[12] >> 4) * 4;
            data = uint32_t(off) + (hl < 20 ? 20 : hl);
        }
        if (data != 0 && data < len) {
            // The flow of the quoted datagram, which went the error's opposite way, with either end as
            // the opener.
            bool out = !core_pkt_outgoing(cp);
            ctype_query q{};
            q.proto = proto;
            uint32_t src = v6 ? 0 : qv::load_be32(b + 12), dst = v6 ? 0 : qv::load_be32(b + 16);
            uint32_t sp = qv::load_be16(th), dp = qv::load_be16(th + 2);
            int ifnum = cp->gfdev ? int(cp->gfdev->id) : -1;
            q.incoming = !out;
            q.src_ip = src, q.dst_ip = dst, q.src_port = sp, q.dst_port = dp;
            int n = ctypes_recompute(filter_set(cp), ifnum, &q);
            if (n == 0) {
                q = ctype_query{};
                q.proto = proto;
                q.incoming = out;
                q.src_ip = dst, q.dst_ip = src, q.src_port = dp, q.dst_port = sp;
                n = ctypes_recompute(filter_set(cp), ifnum, &q);
            }
            QVA_TRACE(3, "net.icmp", "ICMP error type %d quoting protocol %d ports %u -> %u: %d ctypes",
                      int(ih[0]), int(proto), unsigned(sp), unsigned(dp), n);
            if (n > 0 && conn_seams_g.quote_scan(cp, &q, n, b + data, len - data, !out) != 0)
                verdict = CORE_DROP;
        }
    }
    gf_free(b);
    return verdict;
}

} // namespace

bool conntrack_syn_opens(const core_pkt* cp)
{
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(cp->conn);
    if (!tcp || cp->__parsed.trans_hdr_type != 6 || cp->__parsed.trans_hdr_len < 20 || !opening_syn(cp))
        return false;
    // Repeats of the handshake's own SYN and a simultaneous open ride: the rules judged the
    // connection's first SYN.
    return conn_tcp_state(tcp) > TCP_ESTBLING_2 || peer_syn_replaces(cp) || peer_syn_other(cp) ||
           host_new_isn(cp) || host_syn_retypes(cp);
}

int conn_init_udp(conntrack_conn* c, core_pkt* cp)
{
    uint16_t et = cp->__parsed.net_hdr_type == 0x86DD ? 0x86DD : 0x0800;
    int rc = conntrack_conn_common_init(c, cp, et, 17);
    if (rc != 0) {
        QVA_TRACE(1, "net.udp", "udp conn common init failed: %d", rc);
        return rc;
    }
    conn_udpdata* udp = qv_udp_conn_udpdata(c);
    bool out = core_pkt_outgoing(cp);
    udp->local_port = out ? src_port(cp) : dst_port(cp);
    udp->remote_port = out ? dst_port(cp) : src_port(cp);
    udp->status = 0;
    return 0;
}

bool is_udp_conn_pkt(const conntrack_conn* c, const core_pkt* cp)
{
    if (c->protocol != 17)
        return false;
    const conn_udpdata* udp = reinterpret_cast<const conn_udpdata*>(c + 1);
    return conntrack_pkt_matches(c, cp, udp->local_port, udp->remote_port);
}

bool is_udp_conn_key(const conntrack_conn* c, const conntrack_key* k)
{
    if (c->protocol != 17 || k->protocol != 17 || (k->ipv6 != 0) != (c->ethertype == 0x86DD))
        return false;
    const conn_udpdata* udp = reinterpret_cast<const conn_udpdata*>(c + 1);
    if (udp->local_port != qv::load_be16(&k->local_port) || udp->remote_port != qv::load_be16(&k->remote_port))
        return false;
    return gf_memcmp(c->local, k->local_addr(), k->addr_len()) == 0 &&
           gf_memcmp(c->remote, k->remote_addr(), k->addr_len()) == 0;
}

uint32_t get_udp_conn_timeout(const conntrack_table* t, const qvx_config_header* cfg)
{
    if (!cfg)
        return 0;
    uint32_t base = core_setting(cfg, CONN_SET_TIMEOUT_UDP) / 1000;
    return conntrack_throttle(base, t->udp_count.load(), core_setting(cfg, CONN_SET_UDP_LOW),
                              core_setting(cfg, CONN_SET_UDP_HIGH));
}

void connection_cleanup_udp(conntrack_conn* c)
{
    conn_udpdata* udp = qv_udp_conn_udpdata(c);
    if (!udp)
        return;
    if (udp->rule_state && conn_seams_g.constate_free)
        conn_seams_g.constate_free(udp->rule_state);
    udp->rule_state = nullptr;
    udp->flags &= ~UDP_CF_CLAIMED;
}

int stateful_process(core_pkt* cp)
{
    if (!cp->__parsed.trans_hdr_len)
        return CORE_PASS;
    switch (cp->__parsed.trans_hdr_type) {
    case 6:
        if (stateful_tcp_filter(cp) == CORE_DROP) {
            core_stats_inc(CONN_STAT_TCP_DROP);
            return CORE_DROP;
        }
        return CORE_PASS;
    case 17:
        if (stateful_udp_filter(cp) == CORE_DROP) {
            core_stats_inc(CONN_STAT_UDP_DROP);
            return CORE_DROP;
        }
        return CORE_PASS;
    case 1:
    case 58:
        if (stateful_icmp_error(cp) == CORE_DROP) {
            DROP_TRACE(0);
            return CORE_DROP;
        }
        return CORE_PASS;
    default:
        return CORE_PASS;
    }
}

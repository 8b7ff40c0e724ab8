// qvx_replay: runs compiled rule programs over recorded traffic without privileges. The image is
// installed through the module's own install (reader, image check, rebuild); pcap and pcapng frames
// (Ethernet, cooked, raw IP or netfilter's log) become parsed packets, TCP payload per direction in
// sequence order (a gap is an error), a UDP datagram one chunk; stream files are one forward chunk
// each. Prints each chunk's result and each log record the engine writes.
#include <pcap/pcap.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/qva_log.h"
#include "driver/core/core_hooks.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_common.h"
#include "driver/core/core_stats.h"
#include "driver/platform/gf_platform.h"
#include "driver/qvx/qvx.h"
#include "driver/qvx/tools/replay_install.h"

namespace {

struct options {
    std::string image;
    std::vector<std::string> pcaps, streams;
    int ctype = -1;
    uint32_t split = 0;
    bool split_random = false;
    uint32_t seed = 0;
    int64_t now = -1;
    bool detect_only = false;
    bool frames = false; // prints "frame N" (the capture's frame number) before each frame's lines
    uint32_t splits_from = 0, splits_to = 0; // --splits A-B: the captures once per piece size, fresh
    bool bench = false;
    bool plugs = false; // prints each plug call and, after each chunk, the connection registers
};

// The chunk being handed to the engine, for the plug handlers' lines.
uint32_t g_plug_flow;
const char* g_plug_dir = "fwd";

template <int N>
void print_plug(constate*, core_pkt*, const uint8_t* token, uint32_t len)
{
    printf("plug flow=%u dir=%s %d", g_plug_flow, g_plug_dir, N);
    if (!token) {
        printf(" null\n");
        return;
    }
    printf(" [");
    for (uint32_t i = 0; i < len; ++i)
        if (token[i] >= 32 && token[i] < 127 && token[i] != '\\')
            putchar(token[i]);
        else
            printf("\\x%02x", token[i]);
    printf("]\n");
}

void usage()
{
    fprintf(stderr,
            "usage: qvx_replay [--ctype N] [--split N|random:SEED|--splits A-B] [--now SECS] [--detect-only] [--frames]"
            " [--plugs]"
            " IMAGE CAPTURE...\n"
            "       qvx_replay ... IMAGE --stream FILE...\n"
            "       qvx_replay --bench\n"
            "  --ctype N: the image's number of a connection type (qvc numbers the document's types from 1\n"
            "             in the order it reads them; a number no type of the image has is refused)\n");
}

// Records as the log path receives them.
void print_record(core_dom*, const uint8_t* raw, const void* data, uint32_t len)
{
    qva_log_entry_s r;
    std::memcpy(&r, raw, sizeof r);
    char note[QVA_LOG_NOTE_SIZE + 1] = {};
    std::memcpy(note, r.note, std::min<uint32_t>(r.note_len.get(), QVA_LOG_NOTE_SIZE));
    printf("record action=%u status=%d filter=%u note=\"%s\" pos=%u flags=0x%04x", r.action.get(),
           int(int16_t(r.status.get())), r.event_id.get(), note, r.word32.get(), r.flags.get());
    if (r.flags.get() & QVA_LF_IPV4)
        printf(" ip=%u.%u.%u.%u>%u.%u.%u.%u", r.ip[12], r.ip[13], r.ip[14], r.ip[15], r.ip[16], r.ip[17], r.ip[18],
               r.ip[19]);
    if (r.flags.get() & QVA_LF_TRANSPORT)
        printf(" ports=%u>%u", qv::load_be16(r.l4), qv::load_be16(r.l4 + 2));
    if (data && len) {
        printf(" data=%u:\"", len);
        const auto* d = static_cast<const uint8_t*>(data);
        for (uint32_t i = 0; i < len && i < 96; ++i)
            putchar(d[i] >= 32 && d[i] < 127 && d[i] != '"' ? d[i] : '.');
        printf("%s\"", len > 96 ? "..." : "");
    }
    printf("\n");
}

// One direction of a flow: the bytes of the next chunk in sequence order.
struct direction {
    bool have_seq = false;
    bool fin = false; // a FIN was seen
    uint32_t next = 0;
    std::map<uint32_t, std::vector<uint8_t>> held; // by sequence number, waiting for a gap to close
};

struct flow {
    uint32_t id;
    uint8_t proto;
    uint32_t ip[2];
    uint16_t port[2]; // [0] the initiator
    constate* cs = nullptr;
    direction dir[2];
    bool dropped = false;
    bool ended = false; // its state freed; later segments but a new SYN are passed over
};

struct replay {
    options opt;
    const qvx_config_header* cfg = nullptr;
    const qvx_filter_set* fs = nullptr;
    std::map<std::tuple<uint8_t, uint32_t, uint16_t, uint32_t, uint16_t>, flow> flows;
    uint32_t next_flow = 1;
    std::mt19937 rng;
    int errors = 0;

    // Connection types of a new connection: --ctype, or every type whose rule names the protocol and
    // the server port, in rule order.
    void ctypes(flow& f, uint8_t* tags)
    {
        if (opt.ctype >= 0) {
            tags[0] = uint8_t(opt.ctype);
            return;
        }
        const auto* r = fs->ctype_rules.get<const qvx_ctype_rule>();
        unsigned n = 0;
        for (uint32_t i = 0; i < fs->n_ctype_rules.get() && n < QVX_MAX_TAGS; ++i) {
            uint16_t fl = r[i].flags.get();
            bool proto = (f.proto == 6 && (fl & QVX_CT_TCP)) || (f.proto == 17 && (fl & QVX_CT_UDP));
            uint32_t port = f.port[1];
            if (!proto || port < r[i].port_lo.get() || port > r[i].port_hi.get())
                continue;
            if (r[i].ip.get() && r[i].ip.get() != f.ip[1])
                continue;
            uint8_t t = uint8_t(r[i].ctype.get());
            if (t == 0 || std::memchr(tags, t, n))
                continue;
            tags[n++] = t;
        }
    }

    bool has_ctype(int t) const
    {
        const auto* r = fs ? fs->ctype_rules.get<const qvx_ctype_rule>() : nullptr;
        for (uint32_t i = 0; r && i < fs->n_ctype_rules.get(); ++i)
            if (t > 0 && r[i].ctype.get() == t)
                return true;
        return false;
    }

    // " N (tcp|udp|icmp port LO[-HI])" for each rule of the image's connection types.
    std::string ctype_list() const
    {
        std::string out;
        const auto* r = fs ? fs->ctype_rules.get<const qvx_ctype_rule>() : nullptr;
        for (uint32_t i = 0; r && i < fs->n_ctype_rules.get(); ++i) {
            uint16_t fl = r[i].flags.get();
            char b[96];
            const char* proto = (fl & QVX_CT_TCP) ? "tcp" : (fl & QVX_CT_UDP) ? "udp" : "icmp";
            uint32_t lo = r[i].port_lo.get(), hi = r[i].port_hi.get();
            if (lo == hi)
                snprintf(b, sizeof b, " %u (%s %u)", unsigned(r[i].ctype.get()), proto, unsigned(lo));
            else
                snprintf(b, sizeof b, " %u (%s %u-%u)", unsigned(r[i].ctype.get()), proto, unsigned(lo), unsigned(hi));
            out += b;
        }
        return out.empty() ? " none" : out;
    }

    constate* state(flow& f)
    {
        if (!f.cs) {
            qvx_identity id{};
            ctypes(f, id.tags);
            id.src_ip = f.ip[0];
            id.dst_ip = f.ip[1];
            id.src_port = f.port[0];
            id.dst_port = f.port[1];
            id.proto = f.proto;
            f.cs = qvx_constate_alloc(&id);
        }
        return f.cs;
    }

    // Hands one chunk to the engine in pieces as --split says; the first non-zero result counts.
    void chunk(flow& f, int d, core_pkt* cp, const uint8_t* data, uint32_t len)
    {
        chunk_from(f, d, cp, len, [data](uint32_t at, uint32_t) { return data + at; });
    }

    // A chunk of `len` bytes whose pieces bytes(at, n) gives as the engine takes them (null when they
    // cannot be read: the chunk ends there and false is returned).
    template <class Bytes>
    bool chunk_from(flow& f, int d, core_pkt* cp, uint32_t len, Bytes&& bytes)
    {
        if (f.dropped) {
            printf("chunk flow=%u dir=%s len=%u skipped\n", f.id, d ? "bwd" : "fwd", len);
            return true;
        }
        constate* cs = state(f);
        g_plug_flow = f.id;
        g_plug_dir = d ? "bwd" : "fwd";
        int rc = 0;
        uint32_t at = 0;
        do {
            uint32_t n = len - at;
            if (opt.split && n > opt.split)
                n = opt.split;
            if (opt.split_random && n > 1)
                n = 1 + rng() % n;
            const uint8_t* data = bytes(at, n);
            if (!data)
                return false;
            qvx_ctx ctx{};
            ctx.fs = fs;
            ctx.cfg = cfg;
            ctx.cs = cs;
            ctx.fwd = d == 0;
            ctx.stack = d == 0 ? &cs->fwd : &cs->bwd;
            ctx.time = opt.now >= 0 ? uint32_t(opt.now) : cp->ts.sec;
            ctx.ifnum = -1;
            ctx.detect_only = opt.detect_only;
            ctx.pkt = cp;
            ctx.scan = qvx_pkt_scan(cp); // the prefilters built beside the configuration held
            ctx.data = data;
            ctx.data_len = n;
            rc = qvx_process(&ctx, data, n);
            qvx_docleanup(&ctx);
            at += n;
        } while (rc == 0 && at < len);
        printf("chunk flow=%u dir=%s len=%u result=%d\n", f.id, d ? "bwd" : "fwd", len, rc);
        if (opt.plugs)
            printf("regs flow=%u dir=%s c0=%u c1=%u c2=%u c3=%u c4=%u c5=%u c6=%u c7=%u\n", f.id, d ? "bwd" : "fwd",
                   cs->regs[0], cs->regs[1], cs->regs[2], cs->regs[3], cs->regs[4], cs->regs[5], cs->regs[6],
                   cs->regs[7]);
        if (rc)
            f.dropped = true;
        return true;
    }

    void tcp(flow& f, int d, core_pkt* cp, uint32_t seq, uint8_t flags, const uint8_t* payload, uint32_t len)
    {
        direction& dir = f.dir[d];
        if (flags & 0x02) { // SYN
            dir.have_seq = true;
            dir.next = seq + 1;
            seq += 1;
        }
        if (!len)
            return;
        if (!dir.have_seq) {
            dir.have_seq = true; // a capture that starts mid-stream
            dir.next = seq;
        }
        dir.held[seq].assign(payload, payload + len);
        for (;;) {
            bool progressed = false;
            for (auto it = dir.held.begin(); it != dir.held.end();) {
                int32_t ahead = int32_t(it->first - dir.next);
                uint32_t n = uint32_t(it->second.size());
                if (ahead > 0) {
                    ++it;
                    continue;
                }
                uint32_t skip = uint32_t(-ahead);
                if (skip < n) {
                    std::vector<uint8_t> bytes(it->second.begin() + skip, it->second.end());
                    dir.next += n - skip;
                    dir.held.erase(it);
                    chunk(f, d, cp, bytes.data(), uint32_t(bytes.size()));
                    progressed = true;
                    break;
                }
                it = dir.held.erase(it); // already seen
            }
            if (!progressed)
                break;
        }
    }

    void frame(const pcap_pkthdr* h, const uint8_t* p, int link)
    {
        uint32_t caplen = h->caplen, off;
        if (link == DLT_EN10MB) {
            if (caplen < 14 || qv::load_be16(p + 12) != 0x0800)
                return;
            off = 14;
        } else if (link == DLT_LINUX_SLL) {
            if (caplen < 16 || qv::load_be16(p + 14) != 0x0800)
                return;
            off = 16;
        } else if (link == DLT_RAW) {
            off = 0;
        } else if (link == DLT_NFLOG) {
            // Netfilter's log: a 4-byte header (family 2 for IPv4), then attributes (length with
            // its 4-byte head and type, host order, padded to 4); the packet is attribute 9.
            if (caplen < 4 || p[0] != 2)
                return;
            off = 4;
            for (;;) {
                if (caplen - off < 4)
                    return;
                uint16_t alen, type;
                std::memcpy(&alen, p + off, 2);
                std::memcpy(&type, p + off + 2, 2);
                if (alen < 4 || alen > caplen - off)
                    return;
                if (type == 9) {
                    caplen = off + alen;
                    off += 4;
                    break;
                }
                off += (alen + 3u) & ~3u;
                if (off >= caplen)
                    return;
            }
        } else {
            return;
        }
        const uint8_t* ip = p + off;
        uint32_t avail = caplen - off;
        if (avail < 20 || (ip[0] >> 4) != 4)
            return;
        uint32_t ihl = (ip[0] & 15) * 4u, tot = qv::load_be16(ip + 2);
        if (ihl < 20 || tot < ihl || tot > avail || (qv::load_be16(ip + 6) & 0x3FFF))
            return;
        uint8_t proto = ip[9];
        const uint8_t* l4 = ip + ihl;
        uint32_t l4len = tot - ihl, thl;
        if (proto == 6) {
            if (l4len < 20 || (thl = (l4[12] >> 4) * 4u) < 20 || thl > l4len)
                return;
        } else if (proto == 17) {
            if (l4len < 8)
                return;
            thl = 8;
        } else {
            return;
        }
        uint32_t sip = qv::load_be32(ip + 12), dip = qv::load_be32(ip + 16);
        uint16_t sp = qv::load_be16(l4), dp = qv::load_be16(l4 + 2);
        auto key = std::make_tuple(proto, sip, sp, dip, dp);
        auto rkey = std::make_tuple(proto, dip, dp, sip, sp);
        int d = 0;
        auto it = flows.find(key);
        if (it == flows.end()) {
            it = flows.find(rkey);
            d = 1;
        }
        if (it != flows.end() && it->second.ended) {
            // The last segments of a closed connection; a SYN opens a new one on the same ports.
            if (proto != 6 || (l4[13] & 0x12) != 0x02)
                return;
            flows.erase(it);
            it = flows.end();
        }
        if (it == flows.end()) {
            // The first packet names the initiator; for TCP a SYN+ACK names the server.
            bool reply = proto == 6 && (l4[13] & 0x12) == 0x12;
            flow f{};
            f.id = next_flow++;
            f.proto = proto;
            f.ip[0] = reply ? dip : sip, f.ip[1] = reply ? sip : dip;
            f.port[0] = reply ? dp : sp, f.port[1] = reply ? sp : dp;
            it = flows.emplace(reply ? rkey : key, f).first;
            d = reply ? 1 : 0;
        }
        // The parsed packet the records copy their headers from.
        core_pkt cp{};
        cp.flags = d ? CORE_PKT_IS_INCOMING : CORE_PKT_IS_OUTGOING;
        cp.ts.sec = uint32_t(h->ts.tv_sec);
        cp.ts.usec = uint32_t(h->ts.tv_usec);
        cp.__parsed.link_hdr_len = uint16_t(off);
        cp.__parsed.frame_payload_len = tot;
        cp.__parsed.net_hdr_type = 0x0800;
        cp.__parsed.net_hdr_len = uint16_t(ihl);
        cp.__parsed.trans_hdr_type = proto;
        cp.__parsed.ip_proto = proto;
        cp.__parsed.trans_hdr_off = uint16_t(ihl);
        cp.__parsed.trans_hdr_len = uint16_t(thl);
        cp.__parsed.payload_off = uint16_t(ihl + thl);
        cp.__parsed.payload_len = l4len - thl;
        if (link == DLT_EN10MB)
            std::memcpy(cp.__cache.link, p, 14);
        std::memcpy(cp.__cache.net.bytes, ip, std::min<uint32_t>(ihl, sizeof cp.__cache.net.bytes));
        std::memcpy(cp.__cache.trans.ip_transport, l4, std::min<uint32_t>(thl, sizeof cp.__cache.trans.ip_transport));
        cp.conf = cfg;
        cp.conf_data = replay_config_data();
        const uint8_t* payload = l4 + thl;
        uint32_t plen = l4len - thl;
        if (proto == 6) {
            flow& f = it->second;
            tcp(f, d, &cp, qv::load_be32(l4 + 4), l4[13], payload, plen);
            // A TCP flow ends with a reset, or with a FIN each way once nothing is held back; a later
            // connection on the same addresses and ports is a new flow.
            if (l4[13] & 0x01)
                f.dir[d].fin = true;
            bool done = (l4[13] & 0x04) ||
                        (f.dir[0].fin && f.dir[1].fin && f.dir[0].held.empty() && f.dir[1].held.empty());
            if (done)
                end_flow(f);
        } else if (plen)
            chunk(it->second, d, &cp, payload, plen);
    }

    int capture(const std::string& path)
    {
        char err[PCAP_ERRBUF_SIZE];
        pcap_t* pc = pcap_open_offline(path.c_str(), err);
        if (!pc) {
            fprintf(stderr, "qvx_replay: %s: %s\n", path.c_str(), err);
            return 1;
        }
        int link = pcap_datalink(pc);
        pcap_pkthdr* h;
        const uint8_t* data;
        int rc;
        for (uint64_t number = 1; (rc = pcap_next_ex(pc, &h, &data)) == 1; ++number) {
            if (opt.frames)
                printf("frame %" PRIu64 "\n", number);
            frame(h, data, link);
        }
        pcap_close(pc);
        return 0;
    }

    // The end of a flow: bytes still held behind a gap are reported, its state is freed.
    void end_flow(flow& f)
    {
        for (int d = 0; d < 2; ++d)
            if (!f.dir[d].held.empty()) {
                fprintf(stderr, "qvx_replay: flow %u %s: gap before sequence %u (next expected %u)\n", f.id,
                        d ? "bwd" : "fwd", f.dir[d].held.begin()->first, f.dir[d].next);
                ++errors;
            }
        qvx_constate_free(f.cs);
        f.cs = nullptr;
        f.dir[0].held.clear();
        f.dir[1].held.clear();
        f.ended = true;
    }

    int finish()
    {
        for (auto& [k, f] : flows)
            end_flow(f);
        flows.clear();
        return errors ? 1 : 0;
    }
};

// A file's bytes in bulk: a regular file mapped whole (its pages mapped at once), anything else read
// in blocks.
struct file_bytes {
    std::unique_ptr<uint8_t[]> buf; // read, when not mapped
    void* map = nullptr;
    size_t len = 0;

    file_bytes() = default;
    file_bytes(const file_bytes&) = delete;
    file_bytes& operator=(const file_bytes&) = delete;
    file_bytes(file_bytes&& o) noexcept : buf(std::move(o.buf)), map(std::exchange(o.map, nullptr)), len(o.len) {}
    ~file_bytes()
    {
        if (map)
            munmap(map, len);
    }
    const uint8_t* data() const { return map ? static_cast<const uint8_t*>(map) : buf.get(); }
    size_t size() const { return len; }
};

file_bytes slurp(const std::string& path, bool* ok)
{
    file_bytes out;
    *ok = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        void* m = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (m != MAP_FAILED) {
            out.map = m;
            out.len = size_t(st.st_size);
            *ok = true;
            close(fd);
            return out;
        }
    }
    size_t cap = size_t(1) << 20;
    out.buf.reset(new uint8_t[cap]);
    for (;;) {
        ssize_t n = read(fd, out.buf.get() + out.len, cap - out.len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *ok = n == 0;
            break;
        }
        out.len += size_t(n);
        if (out.len == cap) {
            std::unique_ptr<uint8_t[]> more(new uint8_t[cap * 2]);
            std::memcpy(more.get(), out.buf.get(), out.len);
            out.buf = std::move(more);
            cap *= 2;
        }
    }
    close(fd);
    return out;
}

// A stream file read through one buffer that every file reuses, a window of the file at a time: the
// buffer's pages are mapped once for the whole run and stay in the cache, and each file costs the
// copy of its bytes. A file mapped whole, afresh for each file, cost more than the engine's scan of
// it. The window grows to the longest piece the engine takes at once (the whole chunk without
// --split). Input that is no regular file (a pipe) is read whole first.
class stream_input {
public:
    stream_input() = default;
    stream_input(const stream_input&) = delete;
    stream_input& operator=(const stream_input&) = delete;
    ~stream_input()
    {
        close_file();
        free(buf_);
    }

    // Opens a file; its length (what it held when opened) in *len. False when it cannot be read.
    bool open_file(const std::string& path, uint64_t* len)
    {
        close_file();
        base_ = held_ = 0;
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        struct stat st {};
        if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
            *len = uint64_t(st.st_size);
            return true;
        }
        // Read whole: the window then never moves.
        for (;;) {
            if (held_ == cap_ && !grow(cap_ ? 2 * cap_ : WINDOW))
                return false;
            ssize_t n = read(fd_, buf_ + held_, cap_ - held_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break;
            held_ += size_t(n);
        }
        *len = held_;
        return true;
    }

    // The file's bytes [at, at + n), at at or past the last call's; null when the file ended before
    // them (it shrank while read) or they cannot be read.
    const uint8_t* bytes(uint64_t at, size_t n)
    {
        static const uint8_t none[1] = {};
        if (n == 0)
            return none;
        if (at < base_)
            return nullptr;
        if (at + n <= base_ + held_)
            return buf_ + (at - base_);
        // The bytes still wanted go to the buffer's start, and the rest of it is filled.
        const size_t keep = at < base_ + held_ ? size_t(base_ + held_ - at) : 0;
        if (keep)
            memmove(buf_, buf_ + (at - base_), keep);
        else if (at > base_ + held_ && lseek(fd_, off_t(at), SEEK_SET) < 0)
            return nullptr;
        base_ = at;
        held_ = keep;
        if (n > cap_ && !grow(n > 2 * cap_ ? n : 2 * cap_))
            return nullptr;
        while (held_ < n) {
            ssize_t r = read(fd_, buf_ + held_, cap_ - held_);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return nullptr;
            held_ += size_t(r);
        }
        return buf_;
    }

    void close_file()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    static constexpr size_t WINDOW = size_t(1) << 18;

    bool grow(size_t cap)
    {
        if (cap < WINDOW)
            cap = WINDOW;
        auto* b = static_cast<uint8_t*>(realloc(buf_, cap));
        if (!b)
            return false;
        buf_ = b;
        cap_ = cap;
        return true;
    }

    uint8_t* buf_ = nullptr;
    size_t cap_ = 0;
    uint64_t base_ = 0; // the file offset of buf_[0]
    size_t held_ = 0;   // bytes held from there
    int fd_ = -1;
};

// Nanoseconds per engine instruction over a straight program of arithmetic, against an indirect
// call through a table of functions doing the same work.
int bench()
{
    constexpr uint32_t N = 4096, RUNS = 2000;
    std::vector<qvx_insn> code(N + 1);
    for (uint32_t i = 0; i < N; ++i) {
        code[i].op = uint16_t(i % 3 == 0 ? QVX_OP_ADD : i % 3 == 1 ? QVX_OP_XOR : QVX_OP_SUB);
        code[i].mode = uint16_t((1 + i % 4) << QVX_MODE_DST_SHIFT);
        code[i].operand = i;
    }
    code[N].op = uint16_t(QVX_OP_BREAK);
    qvx_filter_set fs{};
    qvx_filter_rec filters[2]{};
    fs.insns.set(code.data());
    fs.n_insns = N + 1;
    fs.filters.set(filters);
    fs.n_filters = 1;
    constate* cs = qvx_constate_alloc(nullptr);
    uint32_t area[QVX_AREA_WORDS] = {};
    qvx_ctx ctx{};
    ctx.fs = &fs;
    ctx.cs = cs;
    ctx.area = area;
    ctx.filter = filters;
    using clock = std::chrono::steady_clock;
    double best_vm = 1e30, best_base = 1e30;
    static uint32_t regs[8];
    using fn = void (*)(uint32_t*, uint32_t);
    static const fn table[3] = {[](uint32_t* r, uint32_t v) { *r += v; }, [](uint32_t* r, uint32_t v) { *r ^= v; },
                                [](uint32_t* r, uint32_t v) { *r -= v; }};
    std::vector<uint8_t> ops(N);
    for (uint32_t i = 0; i < N; ++i)
        ops[i] = uint8_t(i % 3);
    for (int round = 0; round < 5; ++round) {
        auto t0 = clock::now();
        for (uint32_t r = 0; r < RUNS; ++r) {
            qvx_budget_reset(&ctx);
            qvx_exec_loop(&ctx, 0);
        }
        auto t1 = clock::now();
        for (uint32_t r = 0; r < RUNS; ++r)
            for (uint32_t i = 0; i < N; ++i)
                table[ops[i]](&regs[1 + i % 4], i);
        auto t2 = clock::now();
        best_vm = std::min(best_vm, std::chrono::duration<double, std::nano>(t1 - t0).count() / (double(RUNS) * (N + 1)));
        best_base = std::min(best_base, std::chrono::duration<double, std::nano>(t2 - t1).count() / (double(RUNS) * N));
    }
    qvx_constate_free(cs);
    printf("vm_ns_per_insn=%.3f indirect_call_ns=%.3f ratio=%.2f (goal <= 3) r=%u\n", best_vm, best_base,
           best_vm / best_base, area[QVX_AW_R0 + 1] + regs[1]);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    replay r;
    options& o = r.opt;
    bool stream_mode = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--ctype") {
            std::string v = value();
            char* end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || n < 1 || n > 255) {
                fprintf(stderr, "qvx_replay: --ctype wants a connection type number 1-255, not \"%s\"\n", v.c_str());
                return 2;
            }
            o.ctype = int(n);
        } else if (a == "--split") {
            std::string v = value();
            if (v.rfind("random:", 0) == 0) {
                o.split_random = true;
                o.seed = uint32_t(strtoul(v.c_str() + 7, nullptr, 10));
            } else {
                o.split = uint32_t(strtoul(v.c_str(), nullptr, 10));
            }
        } else if (a == "--splits") {
            std::string v = value();
            char* end = nullptr;
            o.splits_from = uint32_t(strtoul(v.c_str(), &end, 10));
            o.splits_to = *end == '-' ? uint32_t(strtoul(end + 1, nullptr, 10)) : o.splits_from;
            if (o.splits_from == 0 || o.splits_to < o.splits_from) {
                usage();
                return 2;
            }
        } else if (a == "--now")
            o.now = strtoll(value().c_str(), nullptr, 10);
        else if (a == "--detect-only")
            o.detect_only = true;
        else if (a == "--frames")
            o.frames = true;
        else if (a == "--bench")
            o.bench = true;
        else if (a == "--plugs")
            o.plugs = true;
        else if (a == "--stream")
            stream_mode = true;
        else if (a.rfind("--", 0) == 0 || a == "-h") {
            usage();
            return 2;
        } else if (o.image.empty() && !o.bench)
            o.image = a;
        else
            (stream_mode ? o.streams : o.pcaps).push_back(a);
    }
    if (gf_common_init()) {
        fprintf(stderr, "qvx_replay: the module did not come up\n");
        return 1;
    }
    if (o.bench)
        return bench(); // the matcher against Hyperscan is scan_bench's
    if (o.image.empty() || (o.pcaps.empty() && o.streams.empty())) {
        usage();
        return 2;
    }
    r.rng.seed(o.seed);
    bool ok;
    file_bytes image = slurp(o.image, &ok);
    if (!ok) {
        fprintf(stderr, "qvx_replay: cannot read %s\n", o.image.c_str());
        return 1;
    }
    core_pkt_services_g.log = print_record;
    qvx_services_g.log_action = qvx_log_action_pkt;
    int irc = 0;
    r.cfg = replay_install(image.data(), image.size(), &irc);
    if (!r.cfg) {
        fprintf(stderr, "qvx_replay: %s: install refused (%d)\n", o.image.c_str(), irc);
        return 1;
    }
    r.fs = r.cfg->filter_set.get<const qvx_filter_set>();
    if (o.ctype >= 0 && !r.has_ctype(o.ctype)) {
        fprintf(stderr, "qvx_replay: %s: no connection type %d; the image has:%s\n", o.image.c_str(), o.ctype,
                r.ctype_list().c_str());
        return 2;
    }
    if (o.plugs) {
        qvx_plug_reg(1, print_plug<1>);
        qvx_plug_reg(2, print_plug<2>);
        qvx_plug_reg(3, print_plug<3>);
        qvx_plug_reg(4, print_plug<4>);
        qvx_plug_reg(5, print_plug<5>);
        qvx_plug_reg(6, print_plug<6>);
        qvx_plug_reg(7, print_plug<7>);
    }
    // With --splits, each piece size replays the captures from the start, after a "split N" line.
    for (uint32_t k = o.splits_from; k <= o.splits_to && o.splits_from; ++k) {
        printf("split %u\n", k);
        r.opt.split = k;
        for (const std::string& p : o.pcaps)
            if (r.capture(p))
                return 1;
        if (r.finish())
            return 1;
        r.flows.clear();
        r.next_flow = 1;
    }
    for (const std::string& p : o.splits_from ? std::vector<std::string>{} : o.pcaps)
        if (r.capture(p))
            return 1;
    stream_input in; // every stream file's bytes, in turn
    for (const std::string& s : o.streams) {
        uint64_t len = 0;
        if (!in.open_file(s, &len)) {
            fprintf(stderr, "qvx_replay: cannot read %s\n", s.c_str());
            return 1;
        }
        flow f{};
        f.id = r.next_flow++;
        f.proto = 6;
        core_pkt cp{};
        cp.ts.sec = o.now >= 0 ? uint32_t(o.now) : 0;
        cp.conf = r.cfg;
        cp.conf_data = replay_config_data();
        // A file past what a chunk length holds goes in pieces of 1 GiB, not cut to its length
        // modulo 2^32; an empty file is one empty chunk.
        constexpr uint64_t PIECE = uint64_t(1) << 30;
        uint64_t at = 0;
        do {
            const uint64_t piece = at;
            const uint32_t n = uint32_t(len - at < PIECE ? len - at : PIECE);
            if (!r.chunk_from(f, 0, &cp, n, [&](uint32_t k, uint32_t m) { return in.bytes(piece + k, m); })) {
                fprintf(stderr, "qvx_replay: %s: could not read all of its %llu bytes\n", s.c_str(),
                        (unsigned long long)len);
                return 1;
            }
            at += n;
        } while (at < len && !f.dropped);
        in.close_file();
        qvx_constate_free(f.cs);
    }
    int rc = r.finish();
    replay_release();
    gf_common_exit();
    return rc;
}

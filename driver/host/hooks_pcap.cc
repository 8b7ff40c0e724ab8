#include "driver/host/hooks_pcap.h"

#include <pcap/pcap.h>
#include <sys/time.h>

#include <cstring>
#include <mutex>

#include "driver/core/core_neti.h"
#include "driver/host/hooks_linux.h"

namespace qvahost {

namespace {

void put32(std::vector<uint8_t>& b, uint32_t v) { b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); }
void put16(std::vector<uint8_t>& b, uint16_t v) { b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 2); }
void pad4(std::vector<uint8_t>& b)
{
    while (b.size() % 4)
        b.push_back(0);
}

void option(std::vector<uint8_t>& b, uint16_t code, const void* v, uint16_t len)
{
    put16(b, code);
    put16(b, len);
    const auto* p = static_cast<const uint8_t*>(v);
    b.insert(b.end(), p, p + len);
    pad4(b);
}

// Wraps a block body with its type and both length words.
void block(FILE* f, uint32_t type, const std::vector<uint8_t>& body)
{
    uint32_t total = uint32_t(body.size()) + 12;
    std::fwrite(&type, 4, 1, f);
    std::fwrite(&total, 4, 1, f);
    std::fwrite(body.data(), 1, body.size(), f);
    std::fwrite(&total, 4, 1, f);
}

PcapHooks* g_active;
std::mutex g_mu;
int (*g_hook[2])(gf_hook_data*);

} // namespace

PcapngWriter::~PcapngWriter() { Close(); }

bool PcapngWriter::Open(const std::string& path)
{
    Close();
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_)
        return false;
    std::vector<uint8_t> b;
    put32(b, 0x1A2B3C4D);
    put16(b, 1);
    put16(b, 0);
    put32(b, 0xFFFFFFFF); // section length unknown
    put32(b, 0xFFFFFFFF);
    const char app[] = "qva_filter";
    option(b, 4, app, sizeof app - 1); // shb_userappl
    option(b, 0, nullptr, 0);
    block(f_, 0x0A0D0D0A, b);
    return true;
}

void PcapngWriter::Close()
{
    if (f_)
        std::fclose(f_);
    f_ = nullptr;
    ifs_.clear();
}

uint32_t PcapngWriter::InterfaceId(const std::string& ifname)
{
    for (size_t i = 0; i < ifs_.size(); i++)
        if (ifs_[i] == ifname)
            return uint32_t(i);
    std::vector<uint8_t> b;
    put16(b, 1); // Ethernet
    put16(b, 0);
    put32(b, 0); // no snap length
    option(b, 2, ifname.data(), uint16_t(ifname.size())); // if_name
    option(b, 0, nullptr, 0);
    block(f_, 1, b);
    ifs_.push_back(ifname);
    return uint32_t(ifs_.size() - 1);
}

void PcapngWriter::Write(const std::string& ifname, const uint8_t* frame, uint32_t len, int direction,
                         const std::string& comment)
{
    if (!f_)
        return;
    uint32_t id = InterfaceId(ifname);
    timeval tv;
    gettimeofday(&tv, nullptr);
    uint64_t us = uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec);
    std::vector<uint8_t> b;
    put32(b, id);
    put32(b, uint32_t(us >> 32));
    put32(b, uint32_t(us));
    put32(b, len);
    put32(b, len);
    b.insert(b.end(), frame, frame + len);
    pad4(b);
    option(b, 1, comment.data(), uint16_t(comment.size())); // opt_comment
    uint32_t flags = direction ? 2 : 1;                     // epb_flags: inbound 1, outbound 2
    option(b, 2, &flags, 4);
    option(b, 0, nullptr, 0);
    block(f_, 6, b);
    std::fflush(f_);
}

// The module's view of this stack. Interface ids are list positions + 1.
struct PcapStackGlue {
    static int hook_register(int dir, int (*fn)(gf_hook_data*))
    {
        g_hook[dir ? 1 : 0] = fn;
        return 0;
    }
    static int hook_unregister(int dir)
    {
        g_hook[dir ? 1 : 0] = nullptr;
        return 0;
    }
    static uint64_t phy_next(uint64_t prev)
    {
        return g_active && prev < g_active->ifs_.size() ? prev + 1 : 0;
    }
    static const PcapInterface* get(uint64_t phy)
    {
        if (!g_active || phy == 0 || phy > g_active->ifs_.size())
            return nullptr;
        return &g_active->ifs_[phy - 1];
    }
    static int get_ifname(uint64_t phy, char* name, uint32_t size)
    {
        const PcapInterface* i = get(phy);
        if (!i)
            return -1;
        std::snprintf(name, size, "%s", i->name.c_str());
        return 0;
    }
    static int get_mtu(uint64_t phy, uint32_t* mtu)
    {
        const PcapInterface* i = get(phy);
        if (!i)
            return -1;
        *mtu = i->mtu;
        return 0;
    }
    static int get_linkaddr(uint64_t phy, uint8_t* addr, uint32_t* len)
    {
        const PcapInterface* i = get(phy);
        if (!i || !i->mac_len)
            return -1;
        std::memcpy(addr, i->mac, i->mac_len);
        *len = i->mac_len;
        return 0;
    }
    static int inject(uint64_t phy, int, const uint8_t* frame, uint32_t link_len, uint32_t len, uint32_t)
    {
        const PcapInterface* i = get(phy);
        if (!i)
            return -1;
        g_active->injected.emplace_back(frame, frame + link_len + len);
        g_active->out_.Write(i->name, frame, link_len + len, 1, "injected");
        return 0;
    }
};

PcapHooks::PcapHooks() = default;

PcapHooks::~PcapHooks() { Uninstall(); }

void PcapHooks::AddInterface(const PcapInterface& i) { ifs_.push_back(i); }

void PcapHooks::Install()
{
    std::lock_guard lk(g_mu);
    g_active = this;
    gf_neti_stack_g = gf_neti_stack{PcapStackGlue::hook_register, PcapStackGlue::hook_unregister,
                                    PcapStackGlue::phy_next,      PcapStackGlue::get_ifname,
                                    PcapStackGlue::get_mtu,       PcapStackGlue::get_linkaddr,
                                    PcapStackGlue::inject};
}

void PcapHooks::Uninstall()
{
    std::lock_guard lk(g_mu);
    if (g_active == this) {
        g_active = nullptr;
        gf_neti_stack_g = gf_neti_stack{};
    }
}

int PcapHooks::Feed(const std::string& ifname, int direction, const uint8_t* frame, uint32_t len,
                    const std::vector<uint32_t>& splits, uint32_t mark)
{
    uint64_t phy = 0;
    for (size_t i = 0; i < ifs_.size(); i++)
        if (ifs_[i].name == ifname)
            phy = i + 1;
    auto fn = g_hook[direction ? 1 : 0];
    if (!phy || !fn)
        return -2;
    // One owned copy; message blocks cut it at the split offsets. The network header follows a
    // 14-byte link header when the frame has one.
    std::vector<uint8_t> bytes(frame, frame + len);
    std::vector<uint32_t> cuts;
    for (uint32_t s : splits)
        if (s > 0 && s < len && (cuts.empty() || s > cuts.back()))
            cuts.push_back(s);
    std::vector<gf_mblk> blocks(cuts.size() + 1);
    for (size_t i = 0; i < blocks.size(); i++) {
        uint32_t from = i ? cuts[i - 1] : 0;
        uint32_t to = i < cuts.size() ? cuts[i] : len;
        gf_mblk& b = blocks[i];
        b.base = bytes.data(); // the blocks share one buffer: headroom is the frame before them
        b.rptr = bytes.data() + from;
        b.wptr = bytes.data() + to;
        b.lim = b.wptr;
        b.type = GF_M_DATA;
        b.cont = i + 1 < blocks.size() ? &blocks[i + 1] : nullptr;
    }
    uint32_t net = len >= 14 ? 14 : 0;
    gf_hook_data hd{};
    hd.in_phy = direction ? 0 : phy;
    hd.out_phy = direction ? phy : 0;
    hd.mp = &blocks[0];
    hd.net_hdr = bytes.data() + net;
    hd.mark = mark;
    // The hook sees the chain from the block that holds the network header.
    gf_mblk* m = &blocks[0];
    while (m->cont && !(hd.net_hdr >= m->rptr && hd.net_hdr < m->wptr))
        m = m->cont;
    hd.mp = m;
    int rc = HookJudge(fn, &hd);
    // A packet the module changed goes on as changed.
    out_.Write(ifname, rc == 0 && hd.rewritten ? bytes.data() : frame, len, direction,
               rc == 0 ? "verdict=pass" : "verdict=drop");
    return rc;
}

int PcapHooks::Replay(const std::string& path, const std::string& ifname, int direction, uint64_t* passed,
                      uint64_t* dropped, std::string* err)
{
    char ebuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(path.c_str(), ebuf);
    if (!p) {
        if (err)
            *err = ebuf;
        return -1;
    }
    pcap_pkthdr* h;
    const u_char* data;
    int rc;
    while ((rc = pcap_next_ex(p, &h, &data)) == 1) {
        int v = Feed(ifname, direction, data, h->caplen);
        if (v == -1)
            ++*dropped;
        else
            ++*passed;
    }
    if (rc == PCAP_ERROR && err)
        *err = pcap_geterr(p);
    pcap_close(p);
    return rc == PCAP_ERROR ? -1 : 0;
}

} // namespace qvahost

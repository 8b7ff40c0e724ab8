#include "driver/host/hooks_nfqueue.h"

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/core/core_neti.h"
#include "driver/host/hooks_linux.h"

namespace qvahost {

namespace {

const char* kChainIn = "QVA_FILTER_IN";
const char* kChainOut = "QVA_FILTER_OUT";

std::atomic<bool> g_stop;
std::vector<std::thread> g_threads;
NfqueueOptions g_opt;
int g_raw = -1;
std::mutex g_raw_mu;
bool g_chains;

int Sh(const std::string& cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

void RemoveChains()
{
    Sh(std::string("iptables -w -t mangle -D PREROUTING ! -i lo -j ") + kChainIn);
    Sh(std::string("iptables -w -t mangle -D POSTROUTING ! -o lo -j ") + kChainOut);
    for (const char* c : {kChainIn, kChainOut}) {
        Sh(std::string("iptables -w -t mangle -F ") + c);
        Sh(std::string("iptables -w -t mangle -X ") + c);
    }
}

bool AddChains(std::string* err)
{
    RemoveChains();
    char mark[32];
    std::snprintf(mark, sizeof mark, "0x%x", unsigned(GF_INJECT_MARK));
    const int n = g_opt.queues;
    for (int dir = 0; dir < 2; dir++) {
        const char* chain = dir ? kChainOut : kChainIn;
        int first = g_opt.queue_base + dir * n;
        std::string q = n > 1 ? "--queue-balance " + std::to_string(first) + ":" + std::to_string(first + n - 1)
                              : "--queue-num " + std::to_string(first);
        std::string cmds[] = {
            std::string("iptables -w -t mangle -N ") + chain,
            std::string("iptables -w -t mangle -A ") + chain + " -m mark --mark " + mark + " -j RETURN",
            std::string("iptables -w -t mangle -A ") + chain + " -j NFQUEUE " + q + " --queue-bypass",
            dir ? std::string("iptables -w -t mangle -A POSTROUTING ! -o lo -j ") + chain
                : std::string("iptables -w -t mangle -A PREROUTING ! -i lo -j ") + chain,
        };
        for (const std::string& c : cmds) {
            if (Sh(c) != 0) {
                *err = "failed: " + c;
                RemoveChains();
                return false;
            }
        }
    }
    g_chains = true;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Interfaces of this namespace

uint64_t PhyNext(uint64_t prev)
{
    uint64_t best = 0;
    struct if_nameindex* list = if_nameindex();
    if (!list)
        return 0;
    for (struct if_nameindex* i = list; i->if_index; i++)
        if (i->if_index > prev && (!best || i->if_index < best) && std::strcmp(i->if_name, "lo") != 0)
            best = i->if_index;
    if_freenameindex(list);
    return best;
}

int Inject(uint64_t phy, int, const uint8_t* frame, uint32_t link_len, uint32_t len, uint32_t next_hop)
{
    std::lock_guard lk(g_raw_mu);
    if (g_raw < 0)
        return -1;
    char name[IF_NAMESIZE];
    if (!if_indextoname(unsigned(phy), name))
        return -1;
    setsockopt(g_raw, SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(std::strlen(name)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(next_hop);
    ssize_t n = sendto(g_raw, frame + link_len, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n == ssize_t(len) ? 0 : -errno;
}

// ---------------------------------------------------------------------------------------------------
// Queues

struct QueueCtx {
    int dir;
};

int OnPacket(nfq_q_handle* qh, nfgenmsg*, nfq_data* nfa, void* data)
{
    auto* ctx = static_cast<QueueCtx*>(data);
    nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph)
        return 0;
    uint32_t id = ntohl(ph->packet_id);
    unsigned char* payload = nullptr;
    int len = nfq_get_payload(nfa, &payload);
    auto fn = RegisteredHook(ctx->dir);
    if (len <= 0 || !fn)
        return nfq_set_verdict(qh, id, NF_ACCEPT, 0, nullptr);
    uint32_t ifindex = ctx->dir ? nfq_get_outdev(nfa) : nfq_get_indev(nfa);

    // A frame header only where both addresses are known: inbound with the sender's hardware
    // address; otherwise the packet has no headroom and the module sees no link header.
    std::vector<uint8_t> buf(14 + size_t(len));
    uint32_t head = 0;
    nfqnl_msg_packet_hw* hw = ctx->dir ? nullptr : nfq_get_packet_hw(nfa);
    uint8_t own[8];
    uint32_t own_len = 0;
    if (hw && ntohs(hw->hw_addrlen) == 6 && LinuxLinkaddr(ifindex, own, &own_len) == 0) {
        std::memcpy(buf.data(), own, 6);
        std::memcpy(buf.data() + 6, hw->hw_addr, 6);
        uint16_t type = (payload[0] >> 4) == 6 ? 0x86DD : 0x0800;
        buf[12] = uint8_t(type >> 8);
        buf[13] = uint8_t(type);
        head = 14;
    }
    std::memcpy(buf.data() + head, payload, size_t(len));
    gf_mblk mb{nullptr, buf.data(), buf.data() + head + len, buf.data(), buf.data() + head + len, GF_M_DATA};
    gf_hook_data hd{};
    hd.in_phy = ctx->dir ? 0 : ifindex;
    hd.out_phy = ctx->dir ? ifindex : 0;
    hd.mp = &mb;
    hd.net_hdr = buf.data() + head;
    hd.mark = nfq_get_nfmark(nfa);
    int rc = fn(&hd);
    return nfq_set_verdict(qh, id, rc == 0 ? NF_ACCEPT : NF_DROP, 0, nullptr);
}

void QueueThread(int num, int dir)
{
    QueueCtx ctx{dir};
    nfq_handle* h = nfq_open();
    if (!h)
        return;
    nfq_q_handle* qh = nfq_create_queue(h, uint16_t(num), OnPacket, &ctx);
    if (!qh) {
        nfq_close(h);
        return;
    }
    nfq_set_mode(qh, NFQNL_COPY_PACKET, 0xFFFF);
    nfq_set_queue_flags(qh, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN);
    nfq_set_queue_maxlen(qh, 4096);
    int fd = nfq_fd(h);
    int one = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    int rcvbuf = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    std::vector<char> buf(0x10000 + 4096);
    while (!g_stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == ENOBUFS || errno == EINTR || errno == EAGAIN)
                continue; // a lost message passes by itself (fail-open)
            break;
        }
        nfq_handle_packet(h, buf.data(), int(n));
    }
    nfq_destroy_queue(qh);
    nfq_close(h);
}

// Link changes: a vanished or renamed interface gives up its row; a present one is read again.
void LinkThread()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return;
    }
    std::vector<char> buf(16384);
    while (!g_stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            continue;
        for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK)
                continue;
            auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
            gf_dev_forget(uint64_t(ifi->ifi_index));
            if (h->nlmsg_type == RTM_NEWLINK)
                gf_dev_find_or_add(uint64_t(ifi->ifi_index));
        }
    }
    close(fd);
}

} // namespace

bool NfqueueStart(const NfqueueOptions& o, std::string* err)
{
    g_opt = o;
    if (g_opt.queues < 1)
        g_opt.queues = 1;
    g_raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (g_raw < 0) {
        *err = std::string("raw socket: ") + std::strerror(errno);
        return false;
    }
    uint32_t mark = GF_INJECT_MARK;
    setsockopt(g_raw, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    g_stop = false;
    for (int dir = 0; dir < 2; dir++)
        for (int i = 0; i < g_opt.queues; i++)
            g_threads.emplace_back(QueueThread, g_opt.queue_base + dir * g_opt.queues + i, dir);
    g_threads.emplace_back(LinkThread);
    // The queues are bound before the rules send anything to them.
    usleep(100000);
    if (!AddChains(err)) {
        NfqueueStop();
        return false;
    }
    gf_neti_stack_g = gf_neti_stack{HookRegister, HookUnregister, PhyNext, LinuxIfname, LinuxMtu, LinuxLinkaddr, Inject};
    return true;
}

void NfqueueStop()
{
    if (g_chains)
        RemoveChains();
    g_chains = false;
    g_stop = true;
    for (auto& t : g_threads)
        t.join();
    g_threads.clear();
    std::lock_guard lk(g_raw_mu);
    if (g_raw >= 0)
        close(g_raw);
    g_raw = -1;
    gf_neti_stack_g = gf_neti_stack{};
}

} // namespace qvahost

#include "driver/host/hooks_wire.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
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

int g_fd[2] = {-1, -1}; // 0 outside, 1 inside
unsigned g_index[2];
std::atomic<bool> g_stop;
std::vector<std::thread> g_threads;
std::mutex g_send_mu;

int OpenPort(const std::string& name, unsigned* index, std::string* err)
{
    *index = if_nametoindex(name.c_str());
    if (!*index) {
        *err = "no interface " + name;
        return -1;
    }
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        *err = std::string("packet socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = int(*index);
    int one = 1;
    packet_mreq mr{};
    mr.mr_ifindex = int(*index);
    mr.mr_type = PACKET_MR_PROMISC;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) != 0) {
        *err = name + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// A frame of a local sender may still carry only the partial checksum its stack left for the
// hardware; the wire has no such hardware, so the bridge completes TCP and UDP checksums.
void CompleteChecksum(uint8_t* f, size_t len)
{
    if (len < 14 + 20)
        return;
    uint16_t type = uint16_t(f[12] << 8 | f[13]);
    uint8_t* ip = f + 14;
    if (type == 0x0800 && (ip[0] >> 4) == 4) {
        uint32_t hl = (ip[0] & 15) * 4u;
        uint32_t total = uint32_t(ip[2] << 8 | ip[3]);
        if (total > len - 14 || hl < 20 || total < hl + 8 || (ip[6] & 0x3F) || ip[7])
            return;
        uint8_t* t = ip + hl;
        if (ip[9] == 6 && total >= hl + 20)
            gf_set_tcp_full_xsum(ip, t, t + (t[12] >> 4) * 4, total - hl - (t[12] >> 4) * 4u);
        else if (ip[9] == 17)
            gf_set_udp_full_xsum(ip, t, t + 8, total - hl - 8);
    } else if (type == 0x86DD && len >= 14 + 40 + 8) {
        uint32_t plen = uint32_t(ip[4] << 8 | ip[5]);
        if (plen + 40 > len - 14)
            return;
        uint8_t* t = ip + 40;
        if (ip[6] == 6 && plen >= 20)
            gf_set_tcp6_full_xsum(ip, t, t + (t[12] >> 4) * 4, plen - (t[12] >> 4) * 4u);
        else if (ip[6] == 17)
            gf_set_udp6_full_xsum(ip, t, t + 8, plen - 8);
    }
}

// Where each IPv4 source was last seen: the port its frames came in on and its hardware address, so
// that a frame the module builds leaves on the port that leads to its destination and reaches that
// host's address. Slots are overwritten by other addresses that hash alike; a lookup that misses
// falls back on the injection's own direction.
struct SeenHost {
    std::atomic<uint32_t> ip{0};
    std::atomic<uint64_t> where{0}; // bit 63 valid, bit 48 the port, bits 0-47 the address
};
constexpr size_t kSeenSlots = 1024;
SeenHost g_seen[kSeenSlots];

size_t SeenSlot(uint32_t ip) { return (ip * 2654435761u) >> 22; }

void Learn(int port, const uint8_t* f, size_t len)
{
    if (len < 14 + 20 || f[12] != 0x08 || f[13] != 0x00)
        return;
    uint32_t ip = uint32_t(f[26]) << 24 | uint32_t(f[27]) << 16 | uint32_t(f[28]) << 8 | f[29];
    uint64_t where = 1ull << 63 | uint64_t(port) << 48;
    for (int i = 0; i < 6; i++)
        where |= uint64_t(f[6 + i]) << (8 * (5 - i));
    SeenHost& s = g_seen[SeenSlot(ip)];
    if (s.ip.load(std::memory_order_relaxed) != ip || s.where.load(std::memory_order_relaxed) != where) {
        s.where.store(0, std::memory_order_relaxed);
        s.ip.store(ip, std::memory_order_relaxed);
        s.where.store(where, std::memory_order_release);
    }
}

uint64_t Seen(uint32_t ip)
{
    const SeenHost& s = g_seen[SeenSlot(ip)];
    uint64_t where = s.where.load(std::memory_order_acquire);
    return s.ip.load(std::memory_order_relaxed) == ip ? where : 0;
}

void Send(int port, const uint8_t* frame, size_t len)
{
    std::lock_guard lk(g_send_mu);
    if (g_fd[port] >= 0)
        send(g_fd[port], frame, len, 0);
}

// Frames arriving on `port` go through the hook of that side and on to the other port.
void PortThread(int port)
{
    std::vector<uint8_t> buf(65536 + 64);
    while (!g_stop.load()) {
        pollfd p{g_fd[port], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        sockaddr_ll from{};
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(tpacket_auxdata))];
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = cbuf;
        msg.msg_controllen = sizeof cbuf;
        ssize_t n = recvmsg(g_fd[port], &msg, 0);
        if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING)
            continue;
        Learn(port, buf.data(), size_t(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA)
                continue;
            tpacket_auxdata aux;
            std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
            if (aux.tp_status & TP_STATUS_CSUMNOTREADY)
                CompleteChecksum(buf.data(), size_t(n));
        }
        int dir = port == 0 ? GF_HOOK_IN : GF_HOOK_OUT;
        int rc = 0;
        if (n >= 14) {
            gf_mblk mb{nullptr, buf.data(), buf.data() + n, buf.data(), buf.data() + n, GF_M_DATA};
            gf_hook_data hd{};
            hd.in_phy = dir == GF_HOOK_IN ? g_index[0] : 0;
            hd.out_phy = dir == GF_HOOK_OUT ? g_index[0] : 0;
            hd.mp = &mb;
            hd.net_hdr = buf.data() + 14;
            // Once the module had its hook, a frame that finds none (an unload under way) is not
            // bridged unjudged.
            if (!HookCall(dir, &hd, &rc) && HookWasRegistered(dir))
                rc = 1;
        }
        if (rc == 0)
            Send(1 - port, buf.data(), size_t(n));
    }
}

uint64_t PhyNext(uint64_t prev)
{
    return prev == 0 ? g_index[0] : 0;
}

// Frames the module builds leave on the port that leads to their destination, addressed to the
// destination's hardware address, when the bridge has seen that host; else by their direction: out
// of the host (mode 3) on the outside port, towards the host (mode 1) on the inside one.
int Inject(uint64_t, int mode, const uint8_t* frame, uint32_t link_len, uint32_t len, uint32_t next_hop)
{
    if (link_len != 14)
        return -1;
    std::vector<uint8_t> f(frame, frame + link_len + len);
    int port = mode == 3 ? 0 : 1;
    if (uint64_t where = Seen(next_hop)) {
        port = int(where >> 48 & 1);
        for (int i = 0; i < 6; i++)
            f[size_t(i)] = uint8_t(where >> (8 * (5 - i)));
    }
    Send(port, f.data(), f.size());
    return 0;
}

} // namespace

bool WireStart(const std::string& outside, const std::string& inside, std::string* err)
{
    if (outside.empty() || inside.empty()) {
        *err = "--outside and --inside are needed";
        return false;
    }
    g_fd[0] = OpenPort(outside, &g_index[0], err);
    if (g_fd[0] < 0)
        return false;
    g_fd[1] = OpenPort(inside, &g_index[1], err);
    if (g_fd[1] < 0) {
        WireStop();
        return false;
    }
    g_stop = false;
    gf_neti_stack_g = gf_neti_stack{HookRegister, HookUnregister, PhyNext, LinuxIfname, LinuxMtu, LinuxLinkaddr, Inject};
    g_threads.emplace_back(PortThread, 0);
    g_threads.emplace_back(PortThread, 1);
    return true;
}

void WireStop()
{
    g_stop = true;
    for (auto& t : g_threads)
        t.join();
    g_threads.clear();
    std::lock_guard lk(g_send_mu);
    for (int& fd : g_fd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (g_index[0])
        gf_neti_stack_g = gf_neti_stack{};
    g_index[0] = g_index[1] = 0;
}

} // namespace qvahost

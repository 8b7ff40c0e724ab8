#include "driver/host/hooks_nfqueue.h"

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "driver/core/core_dom.h"
#include "driver/core/core_ipreasm.h"
#include "driver/core/core_log.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/host/hooks_linux.h"
#include "driver/host/nft_tables.h"
#include "driver/host/xtables_image.h"
#include "driver/platform/gf_console.h"

namespace qvahost {

namespace {

// The chains carry the instance's pid, so that whatever another program does with chains of the same
// prefix never touches this instance's (and this one never removes another's).
const char* kChainPrefix = "QVA_FILTER_";
std::string g_chain_in, g_chain_out;

std::atomic<bool> g_stop;
bool g_serving; // the queue threads were started; under g_serve_mu
std::mutex g_serve_mu;
std::vector<std::thread> g_threads;
NfqueueOptions g_opt;
int g_raw = -1;  // IPv4, headers included
int g_raw6 = -1; // IPv6, headers included; -1 where the kernel has no IPv6
std::mutex g_raw_mu;
bool g_chains;
int g_lock = -1; // the instance lock of this network namespace

// Every call of the tools waits for the xtables lock (legacy iptables; the nf_tables kind has none) up to
// 10 s, and then fails: a holder that never lets go (a stuck ruleset tool) neither hangs a start, a
// stop or the watch of the hooks, which tries again at its next check.
int Sh(const std::string& cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// IPv4 and IPv6 go through chains of the same names in each family's mangle table, to the same
// queues. IPv6 is left out (with a trace) only where the kernel has no IPv6 at all.
const char* const kTools[] = {"iptables", "ip6tables"};
bool g_ipv6;

bool HaveIpv6()
{
    return access("/proc/net/if_inet6", F_OK) == 0;
}

void RemoveChain(const char* tool, const std::string& chain, const char* from, const char* iface)
{
    Sh(std::string(tool) + " -w 10 -t mangle -D " + from + " ! " + iface + " lo -j " + chain);
    Sh(std::string(tool) + " -w 10 -t mangle -F " + chain);
    Sh(std::string(tool) + " -w 10 -t mangle -X " + chain);
}

void RemoveChains()
{
    for (const char* tool : kTools) {
        RemoveChain(tool, g_chain_in, "PREROUTING", "-i");
        RemoveChain(tool, g_chain_out, "POSTROUTING", "-o");
    }
}

// The mangle table's rules as `TOOL -S` lists them, one per entry, or false when it cannot be read.
// Started and finished apart, so that both families' tools run at once.
FILE* StartList(const char* tool)
{
    return popen((std::string(tool) + " -w 10 -t mangle -S 2>/dev/null").c_str(), "r");
}

bool FinishList(FILE* f, std::vector<std::string>* lines)
{
    lines->clear();
    if (!f)
        return false;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        lines->push_back(l);
    }
    return pclose(f) == 0;
}

bool ListMangle(const char* tool, std::vector<std::string>* lines)
{
    return FinishList(StartList(tool), lines);
}

// Chains that an instance which ended without cleaning up left behind (their queues have nobody to
// serve them, so the namespace's traffic stops there), and their jumps. Only called with the
// instance lock held (no other filter runs here) and once this instance's own chains stand first
// in their hooks, so that no packet goes by in between.
void RemoveStaleChains(const char* tool)
{
    std::vector<std::string> lines, jumps, chains;
    ListMangle(tool, &lines);
    const std::string jump = std::string(" -j ") + kChainPrefix, create = std::string("-N ") + kChainPrefix;
    auto ours = [](const std::string& l) {
        for (const std::string* c : {&g_chain_in, &g_chain_out}) {
            const std::string tail = " -j " + *c;
            if (l == "-N " + *c || (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0))
                return true;
        }
        return false;
    };
    for (const std::string& l : lines) {
        if (ours(l))
            continue;
        if (l.rfind("-A ", 0) == 0 && l.find(jump) != std::string::npos &&
            (l.rfind("-A PREROUTING ", 0) == 0 || l.rfind("-A POSTROUTING ", 0) == 0))
            jumps.push_back(l.substr(3));
        else if (l.rfind(create, 0) == 0 && l.find_first_of(" '\"", 3) == std::string::npos)
            chains.push_back(l.substr(3));
    }
    if (jumps.empty() && chains.empty())
        return;
    // All at once, in one transaction (one run of the tools, not three per chain); taken apart
    // only when the kernel refuses it, say because a rule went meanwhile.
    std::string text = "*mangle\n";
    for (const std::string& j : jumps)
        text += "-D " + j + "\n";
    for (const std::string& c : chains)
        text += "-F " + c + "\n-X " + c + "\n";
    text += "COMMIT\n";
    FILE* f = popen((std::string(tool) + "-restore -w 10 -n >/dev/null 2>&1").c_str(), "w");
    if (f)
        std::fputs(text.c_str(), f);
    if (!f || pclose(f) != 0) {
        for (const std::string& j : jumps)
            if (j.find_first_of("'\"`$;&|") == std::string::npos)
                Sh(std::string(tool) + " -w 10 -t mangle -D " + j);
        for (const std::string& c : chains) {
            Sh(std::string(tool) + " -w 10 -t mangle -F " + c);
            Sh(std::string(tool) + " -w 10 -t mangle -X " + c);
        }
    }
    for (const std::string& c : chains)
        QVA_TRACE(1, "net.module", "removed %s chain %s left by an earlier filter", tool, c.c_str());
}

// The tools of the other kind of tables than the ones this instance runs on (legacy where its tools
// write nf_tables, and the other way round), where the machine has them and the namespace has their
// mangle table (listing an nf_tables table makes nothing; a legacy one is not looked at unless the
// kernel lists it). A filter that ran on that kind (the system's choice of tools changed since it was
// killed, say) left its chains there, first in their hooks: they send to the queue numbers of its
// own layout, which nobody may serve now, and the namespace's traffic of that family stops there.
std::vector<std::string> OtherKindTools(bool tools_nft)
{
    std::vector<std::string> tools;
    for (int family = 0; family < 2; family++) {
        if (family == 1 && !HaveIpv6())
            continue;
        const std::string tool = std::string(kTools[family]) + (tools_nft ? "-legacy" : "-nft");
        if (Sh(tool + " -V") != 0)
            continue;
        if (tools_nft) {
            bool present = false;
            if (FILE* f = std::fopen(family ? "/proc/net/ip6_tables_names" : "/proc/net/ip_tables_names", "r")) {
                char name[64];
                while (!present && std::fgets(name, sizeof name, f))
                    present = std::strcmp(name, "mangle\n") == 0;
                std::fclose(f);
            }
            if (!present)
                continue;
        }
        tools.push_back(tool);
    }
    return tools;
}

// What this instance owns in a family's mangle table: its two chains with their rules, and one jump
// to each as the first rule of PREROUTING and POSTROUTING, so that no rule put ahead of it can let a
// packet by unjudged. Written as one transaction of TOOL-restore, which the kernel applies whole or
// not at all: a restore never leaves a moment without the jump.
struct Owned {
    std::vector<std::string> rules[2]; // of the in and out chains, as given to -A
    std::vector<std::string> seen[2];  // the same as -S lists them, read back after the install
};
Owned g_owned[2]; // by family: iptables, ip6tables
bool g_family_on[2];

const char* const kHookChain[2] = {"PREROUTING", "POSTROUTING"};

std::string JumpSpec(int dir)
{
    return dir ? "! -o lo -j " + g_chain_out : "! -i lo -j " + g_chain_in;
}

const std::string& ChainName(int dir)
{
    return dir ? g_chain_out : g_chain_in;
}

// The transaction that puts this instance's part of one family's table in place, whatever is there:
// each chain created or emptied and filled, each of `jumps[dir]` copies of its jump deleted and one
// inserted first. Started and finished apart, so that both families' tools run at once (the text is
// far smaller than a pipe holds, so writing it never waits for the tool).
struct Restore {
    FILE* f = nullptr;
    std::string text;
};

Restore StartRestore(int family, const int jumps[2])
{
    std::string text = "*mangle\n";
    for (int dir = 0; dir < 2; dir++) {
        text += ":" + ChainName(dir) + " - [0:0]\n";
        for (const std::string& r : g_owned[family].rules[dir])
            text += "-A " + ChainName(dir) + " " + r + "\n";
    }
    for (int dir = 0; dir < 2; dir++) {
        for (int i = 0; i < jumps[dir]; i++)
            text += std::string("-D ") + kHookChain[dir] + " " + JumpSpec(dir) + "\n";
        text += std::string("-I ") + kHookChain[dir] + " 1 " + JumpSpec(dir) + "\n";
    }
    text += "COMMIT\n";
    const std::string cmd = std::string(kTools[family]) + "-restore -w 10 -n >/dev/null 2>&1";
    Restore r{popen(cmd.c_str(), "w"), text};
    if (r.f)
        std::fputs(text.c_str(), r.f);
    return r;
}

bool FinishRestore(const Restore& r, int family, std::string* err)
{
    if (!r.f) {
        *err = "cannot run " + std::string(kTools[family]) + "-restore";
        return false;
    }
    if (pclose(r.f) != 0) {
        *err = std::string(kTools[family]) + "-restore refused the filter's chains:\n" + r.text;
        return false;
    }
    return true;
}

bool RestoreOwned(int family, const int jumps[2], std::string* err)
{
    return FinishRestore(StartRestore(family, jumps), family, err);
}

// How this instance's part of a family's table stands now. Empty when all is as installed, else
// what is wrong, and the copies of each jump that a restore must delete.
std::string CheckOwned(int family, const std::vector<std::string>& lines, int jumps[2])
{
    std::string wrong;
    for (int dir = 0; dir < 2; dir++) {
        const std::string jump = std::string("-A ") + kHookChain[dir] + " " + JumpSpec(dir);
        const std::string prefix = std::string("-A ") + kHookChain[dir] + " ";
        const std::string own = "-A " + ChainName(dir) + " ";
        bool first_seen = false, first_ours = false, chain = false;
        std::vector<std::string> rules;
        jumps[dir] = 0;
        for (const std::string& l : lines) {
            if (l.rfind(prefix, 0) == 0) {
                if (!first_seen)
                    first_ours = l == jump;
                first_seen = true;
                if (l == jump)
                    jumps[dir]++;
            } else if (l.rfind(own, 0) == 0) {
                rules.push_back(l);
            } else if (l == "-N " + ChainName(dir)) {
                chain = true;
            }
        }
        const std::string where = std::string(kTools[family]) + " mangle " + kHookChain[dir];
        if (!chain)
            wrong += "; chain " + ChainName(dir) + " was removed";
        else if (rules != g_owned[family].seen[dir])
            wrong += "; the rules of chain " + ChainName(dir) + " were changed";
        if (!jumps[dir])
            wrong += "; the jump to " + ChainName(dir) + " in " + where + " was removed";
        else if (!first_ours)
            wrong += "; a rule was put ahead of the jump to " + ChainName(dir) + " in " + where;
        else if (jumps[dir] > 1)
            wrong += "; the jump to " + ChainName(dir) + " in " + where + " stands more than once";
    }
    return wrong.empty() ? wrong : wrong.substr(2);
}

// The kernel's own defragmentation, turned on for this namespace and both families by a rule that
// needs it: the socket match (defragmentation alone), else the conntrack match (connection tracking
// with it). It runs before the mangle table, so the queues get whole datagrams, exactly the ones the
// stack goes on to deliver, whatever their fragments did; a fragment it holds is never queued. The
// rule stands behind the NFQUEUE rule, where no packet reaches it.
bool DefragMatch(const char* tool, std::string* match, std::string* err)
{
    const std::string t = std::string(tool) + " -w 10 -t mangle ";
    const std::string probe = kChainPrefix + std::string("PROBE_") + std::to_string(getpid());
    if (Sh(t + "-N " + probe) != 0) {
        // Not a missing match: the tools could not change the table at all (the legacy xtables
        // lock held by another process past their 10 s wait, say).
        *err = std::string(tool) + " cannot change the mangle table (is the xtables lock held?)";
        return false;
    }
    bool found = false;
    for (const char* m : {"-m socket", "-m conntrack --ctstate INVALID"})
        if (Sh(t + "-A " + probe + " " + m + " -j RETURN") == 0) {
            *match = m;
            found = true;
            break;
        }
    Sh(t + "-F " + probe);
    Sh(t + "-X " + probe);
    if (!found)
        *err = "cannot turn on the kernel's defragmentation (neither the socket nor the conntrack match is available)";
    return found;
}

bool AddChains(std::string* err)
{
    g_ipv6 = HaveIpv6();
    if (!g_ipv6)
        QVA_TRACE(1, "net.module", "the kernel has no IPv6: only IPv4 is queued");
    const int n = g_opt.queues;
    for (int family = 0; family < 2; family++) {
        const char* tool = kTools[family];
        if (family == 1 && !g_ipv6)
            continue;
        Owned& o = g_owned[family];
        for (int dir = 0; dir < 2; dir++) {
            int first = g_opt.queue_base + dir * n;
            std::string q = n > 1 ? "--queue-balance " + std::to_string(first) + ":" + std::to_string(first + n - 1)
                                  : "--queue-num " + std::to_string(first);
            // No --queue-bypass: while the filter is expected, a queue nobody serves (a filter that
            // crashed or was killed, or one that is starting) drops its packets. Every packet goes
            // to the queues, the filter's own injected ones too: a mark is no proof (any rule can
            // set it), so those are told by what was sent (see Injected).
            o.rules[dir] = {"-j NFQUEUE " + q};
            std::string match;
            if (dir == 0 && g_opt.kernel_defrag) {
                if (!DefragMatch(tool, &match, err)) {
                    RemoveChains();
                    return false;
                }
                o.rules[dir].push_back(match + " -j RETURN");
            }
        }
        const int none[2] = {0, 0};
        if (!RestoreOwned(family, none, err)) {
            RemoveChains();
            return false;
        }
        g_family_on[family] = true;
        g_chains = true;
        // What -S shows of the chains now is what the watch compares with from here on.
        std::vector<std::string> lines;
        ListMangle(tool, &lines);
        for (int dir = 0; dir < 2; dir++) {
            o.seen[dir].clear();
            for (const std::string& l : lines)
                if (l.rfind("-A " + ChainName(dir) + " ", 0) == 0)
                    o.seen[dir].push_back(l);
        }
    }
    return true;
}

// One filter per network namespace: a record lock on a file named for the namespace, in a folder
// that only root can write to, so that no other user can hold it; the kernel releases it with the
// process, however that ends. A refused start names the holder.
const char kLockDir[] = "/run/qva_filter";

bool TakeInstanceLock(std::string* err)
{
    struct stat ns;
    if (stat("/proc/self/ns/net", &ns) != 0) {
        *err = std::string("instance lock: cannot identify the network namespace: ") + std::strerror(errno);
        return false;
    }
    if (mkdir(kLockDir, 0700) != 0 && errno != EEXIST) {
        *err = std::string("instance lock: cannot create ") + kLockDir + ": " + std::strerror(errno);
        return false;
    }
    int dir = open(kLockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (dir < 0 || fstat(dir, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022)) {
        if (dir >= 0)
            close(dir);
        *err = std::string("instance lock: ") + kLockDir + " must be a folder of root's that no one else can write to";
        return false;
    }
    char name[64];
    std::snprintf(name, sizeof name, "netns-%llx-%llu.lock", (unsigned long long)ns.st_dev,
                  (unsigned long long)ns.st_ino);
    const std::string path = std::string(kLockDir) + "/" + name;
    int fd = openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(dir);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        *err = "instance lock: cannot use " + path + (fd < 0 ? std::string(": ") + std::strerror(e) : std::string());
        return false;
    }
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        int e = errno;
        struct flock who{};
        who.l_type = F_WRLCK;
        who.l_whence = SEEK_SET;
        std::string holder;
        if ((e == EAGAIN || e == EACCES) && fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK)
            holder = who.l_pid > 0 ? " (pid " + std::to_string(who.l_pid) + " holds " + path + ")"
                                   : " (a process of another pid namespace holds " + path + ")";
        close(fd);
        *err = e == EAGAIN || e == EACCES ? "another qva_filter is running in this network namespace" + holder
                                          : "instance lock: " + path + ": " + std::strerror(e);
        return false;
    }
    // The holder's pid, for whoever looks at the file.
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) < 0)
        QVA_TRACE(2, "net.module", "instance lock: cannot write the pid to %s", path.c_str());
    g_lock = fd;
    return true;
}

void DropInstanceLock()
{
    if (g_lock >= 0)
        close(g_lock);
    g_lock = -1;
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

// What the filter injected and has not yet seen come back through its outgoing queue: a packet
// carrying the injection mark passes unjudged only when it is one of these (each taken once, for
// up to 2 s). The kernel fills in the IPv4 identification, checksum and length of what a raw socket
// sends, and may fill in the source, so the fingerprint leaves them out. Under g_raw_mu.
struct InjectedEntry {
    uint64_t print = 0;
    std::chrono::steady_clock::time_point until;
};
InjectedEntry g_injected[64];
unsigned g_injected_next;

uint64_t InjectedPrint(const uint8_t* ip, uint32_t len)
{
    uint64_t h = 1469598103934665603ull; // FNV-1a
    auto mix = [&h](const uint8_t* p, uint32_t n) {
        for (uint32_t i = 0; i < n; i++)
            h = (h ^ p[i]) * 1099511628211ull;
    };
    if (len >= 40 && (ip[0] >> 4) == 6) {
        mix(ip + 6, 1);   // next header
        mix(ip + 24, 16); // destination
        mix(ip + 40, len - 40);
        return h | 1;
    }
    if (len < 20 || (ip[0] >> 4) != 4)
        return 0;
    const uint32_t ihl = (ip[0] & 0x0F) * 4u;
    if (ihl < 20 || ihl > len)
        return 0;
    mix(ip + 9, 1);   // protocol
    mix(ip + 16, 4);  // destination
    mix(ip + ihl, len - ihl);
    return h | 1; // never 0, the mark of a free entry
}

// Whether an outgoing packet with the injection mark is one the filter sent; it is then forgotten.
bool Injected(const uint8_t* ip, uint32_t len)
{
    const uint64_t print = InjectedPrint(ip, len);
    if (!print)
        return false;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(g_raw_mu);
    for (InjectedEntry& e : g_injected)
        if (e.print == print && now <= e.until) {
            e.print = 0;
            return true;
        }
    return false;
}

// The queue whose thread runs here (none on other threads); see the queues below.
struct QueueCtx;
thread_local QueueCtx* t_queue;
void FlushRun(QueueCtx* ctx);

// A packet out of the host (mode 3) leaves by the interface its connection uses. One towards the host
// (mode 1) is routed by its destination alone: bound to the interface it came in by, an address of
// another interface (or of lo) is not local on that interface, and the kernel sends the packet out
// of it to a neighbour that never answers, so the host's socket was never reset.
//
// Sent from a queue's thread (a reset for the segment being judged, say), a frame goes after the
// verdicts on the packets judged before: those it holds back in its run are given first. A reset
// that overtook the word accepted before the denied one closed the receiver's socket before the
// word reached it, and the stack threw the word away.
int Inject(uint64_t phy, int mode, const uint8_t* frame, uint32_t link_len, uint32_t len, uint32_t next_hop)
{
    if (t_queue)
        FlushRun(t_queue);
    const uint8_t* ip = frame + link_len;
    const bool v6 = len >= 40 && (ip[0] >> 4) == 6;
    std::lock_guard lk(g_raw_mu);
    const int fd = v6 ? g_raw6 : g_raw;
    if (fd < 0)
        return v6 ? -EAFNOSUPPORT : -EBADF;
    char name[IF_NAMESIZE];
    if (!if_indextoname(unsigned(phy), name))
        return -ENODEV;
    // Known before it is sent: the queue may see it before sendto returns.
    InjectedEntry& slot = g_injected[g_injected_next++ % (sizeof g_injected / sizeof g_injected[0])];
    slot.print = InjectedPrint(ip, len);
    slot.until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (mode == 3)
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(std::strlen(name)));
    else
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "", 0);
    sockaddr_storage to{};
    socklen_t to_len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        std::memcpy(&a->sin6_addr, ip + 24, 16);
        // A link-local destination is on the interface the connection uses.
        a->sin6_scope_id = unsigned(phy);
        to_len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(next_hop);
        to_len = sizeof *a;
    }
    ssize_t n = sendto(fd, ip, len, 0, reinterpret_cast<sockaddr*>(&to), to_len);
    int rc = n == ssize_t(len) ? 0 : -errno;
    if (rc != 0)
        slot.print = 0;
    return rc;
}

// ---------------------------------------------------------------------------------------------------
// Hardware addresses of this namespace's interfaces, so that an inbound packet needs no system call
// for its frame header: bit 63 marks a known entry, bits 0-47 hold the address. Filled on first use,
// forgotten by the link thread when an interface changes.

constexpr size_t kMacSlots = 1024;
std::atomic<uint64_t> g_mac[kMacSlots];
constexpr uint64_t kMacKnown = 1ull << 63;

bool OwnMac(uint32_t ifindex, uint8_t mac[6])
{
    uint64_t v = ifindex < kMacSlots ? g_mac[ifindex].load(std::memory_order_relaxed) : 0;
    if (!(v & kMacKnown)) {
        uint8_t addr[8];
        uint32_t len = 0;
        if (LinuxLinkaddr(ifindex, addr, &len) != 0 || len != 6)
            return false;
        v = kMacKnown;
        for (int i = 0; i < 6; i++)
            v |= uint64_t(addr[i]) << (8 * (5 - i));
        if (ifindex < kMacSlots)
            g_mac[ifindex].store(v, std::memory_order_relaxed);
    }
    for (int i = 0; i < 6; i++)
        mac[i] = uint8_t(v >> (8 * (5 - i)));
    return true;
}

void ForgetMac(uint32_t ifindex)
{
    if (ifindex < kMacSlots)
        g_mac[ifindex].store(0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------------
// Queues. Each thread drains its socket without a poll between messages and answers in batches: a
// run of packets with the same verdict gets one batch verdict for the last of them (the kernel
// applies it to every packet of the queue up to that id, and all of those have been judged here,
// in id order). A run ends when the verdict changes, after kMaxRun packets, when the socket is
// empty, or before the thread sends a frame of its own (see Inject).

constexpr int kMaxRun = 64;

struct QueueCtx {
    int dir; // the direction the queue was bound for; each packet is judged by its own hook
    int num = 0;
    nfq_q_handle* qh = nullptr;
    bool serving = false; // its thread reads the queue (set by that thread, before its first read)
    // The packets that waited in the queue for its first service (the kept configuration's install),
    // counted as they are judged: how many of them passed is told once the last is judged.
    uint32_t waited = 0, waited_left = 0, waited_passed = 0;
    // Packets that came through the other direction's hook (judged as that direction), and packets
    // of another hook or family (dropped).
    uint32_t other_hook = 0, foreign = 0;
    int run_verdict = -1; // none pending
    uint32_t run_id = 0;
    int run_len = 0;
    // The packet of the last Judge when the module changed it: it leaves as changed.
    uint32_t changed_off = 0, changed_len = 0;
    uint8_t frame[14 + 0x10000]; // the packet as the module sees it; reused for every packet
};

void FlushRun(QueueCtx* ctx)
{
    if (ctx->run_verdict < 0)
        return;
    if (ctx->run_len == 1)
        nfq_set_verdict(ctx->qh, ctx->run_id, uint32_t(ctx->run_verdict), 0, nullptr);
    else
        nfq_set_verdict_batch(ctx->qh, ctx->run_id, uint32_t(ctx->run_verdict));
    ctx->run_verdict = -1;
    ctx->run_len = 0;
}

void AddToRun(QueueCtx* ctx, uint32_t id, int verdict)
{
    if (ctx->run_verdict >= 0 && ctx->run_verdict != verdict)
        FlushRun(ctx);
    ctx->run_verdict = verdict;
    ctx->run_id = id;
    if (++ctx->run_len >= kMaxRun)
        FlushRun(ctx);
}

// The length the packet's IP header gives it (0 when it gives none: an IPv6 jumbogram, another
// version).
uint32_t WholeLength(const unsigned char* ip, uint32_t len)
{
    if (len >= 20 && (ip[0] >> 4) == 4)
        return uint32_t(ip[2]) << 8 | ip[3];
    if (len >= 40 && (ip[0] >> 4) == 6) {
        uint32_t pl = uint32_t(ip[4]) << 8 | ip[5];
        return pl ? 40 + pl : 0;
    }
    return 0;
}

const char* DirectionName(int dir)
{
    return dir ? "outgoing" : "incoming";
}

// A queued packet's direction is that of the hook it came through, as the kernel tells with each
// packet, never the queue's number: the chains a stopped filter kept send to the numbers of its own
// layout, and the next filter may serve such a number for the other direction (another --queues, or
// a base moved past a number another program holds), so what waited there came through the other
// hook. Only this filter's chains send here, from the IPv4 and IPv6 mangle PREROUTING (incoming) and
// POSTROUTING (outgoing); a packet of another hook or family (a rule of someone else's that sends to
// one of these numbers) is neither direction, or not the packet it seems, and gets -1.
int PacketDirection(QueueCtx* ctx, const nfgenmsg* msg, const nfqnl_msg_packet_hdr* ph, nfq_data* nfa)
{
    int dir = ph->hook == NF_INET_PRE_ROUTING ? 0 : ph->hook == NF_INET_POST_ROUTING ? 1 : -1;
    unsigned char* payload = nullptr;
    const int len = nfq_get_payload(nfa, &payload);
    const int family = msg ? msg->nfgen_family : -1;
    if (len > 0 && !((family == NFPROTO_IPV4 && payload[0] >> 4 == 4) || (family == NFPROTO_IPV6 && payload[0] >> 4 == 6)))
        dir = -1;
    if (dir < 0) {
        core_stats_inc(HOST_STAT_QUEUE_FOREIGN_DROPS);
        if (ctx->foreign++ == 0)
            QVA_TRACE(1, "net.module", "queue %d: a packet of hook %u, family %d, came through no chain of the filter: "
                      "dropped (and every such one after it, counted)", ctx->num, unsigned(ph->hook), family);
    } else if (dir != ctx->dir && ctx->other_hook++ == 0) {
        QVA_TRACE(1, "net.module", "queue %d (%s): packets of the %s hook wait here (chains of another queue layout "
                  "send here): each is judged as %s", ctx->num, DirectionName(ctx->dir), DirectionName(dir),
                  DirectionName(dir));
    }
    return dir;
}

int Judge(QueueCtx* ctx, nfq_data* nfa, int dir)
{
    ctx->changed_len = 0;
    unsigned char* payload = nullptr;
    int len = nfq_get_payload(nfa, &payload);
    if (len <= 0 || len > 0xFFFF)
        return NF_DROP;
    // The queue copies at most 65,531 bytes: a longer datagram (an IPv6 one reassembled to its
    // greatest size) would be judged without its end, so it is dropped instead.
    if (WholeLength(payload, uint32_t(len)) > uint32_t(len)) {
        QVA_TRACE(2, "net.module", "a datagram longer than the queue copies is dropped");
        return NF_DROP;
    }
    uint32_t ifindex = dir ? nfq_get_outdev(nfa) : nfq_get_indev(nfa);

    // A frame header only where both addresses are known: inbound with the sender's hardware
    // address; otherwise the packet has no headroom and the module sees no link header.
    uint8_t* buf = ctx->frame;
    uint32_t head = 0;
    nfqnl_msg_packet_hw* hw = dir ? nullptr : nfq_get_packet_hw(nfa);
    if (hw && ntohs(hw->hw_addrlen) == 6 && OwnMac(ifindex, buf)) {
        std::memcpy(buf + 6, hw->hw_addr, 6);
        uint16_t type = (payload[0] >> 4) == 6 ? 0x86DD : 0x0800;
        buf[12] = uint8_t(type >> 8);
        buf[13] = uint8_t(type);
        head = 14;
    } else if ((payload[0] >> 4) == 6) {
        // Without a link header the module takes the packet for IPv4: IPv6 gets one with no
        // addresses that carries its type.
        std::memset(buf, 0, 12);
        buf[12] = 0x86;
        buf[13] = 0xDD;
        head = 14;
    }
    std::memcpy(buf + head, payload, size_t(len));
    gf_mblk mb{nullptr, buf, buf + head + len, buf, buf + head + len, GF_M_DATA};
    gf_hook_data hd{};
    hd.in_phy = dir ? 0 : ifindex;
    hd.out_phy = dir ? ifindex : 0;
    hd.mp = &mb;
    hd.net_hdr = buf + head;
    // Only an outgoing packet can be one the filter injected, and only one it sent counts as such,
    // whatever mark a rule gave it.
    hd.mark = dir ? nfq_get_nfmark(nfa) : 0;
    if (hd.mark == GF_INJECT_MARK && !Injected(payload, uint32_t(len)))
        hd.mark = 0;
    hd.csum_partial = (nfq_get_skbinfo(nfa) & NFQA_SKB_CSUMNOTREADY) != 0;
    // Before the module's load the packet goes on, as it would without a configuration. Once the
    // hook was there, a packet that finds none meets a module being taken away (its chains go next)
    // and is dropped: no packet passes unjudged while the filter stops.
    int rc = 0;
    if (!HookCall(dir, &hd, &rc))
        return HookWasRegistered(dir) ? NF_DROP : NF_ACCEPT;
    if (rc == 0 && hd.rewritten) {
        ctx->changed_off = head;
        ctx->changed_len = uint32_t(len);
    }
    return rc != 0 ? NF_DROP : NF_ACCEPT;
}

int OnPacket(nfq_q_handle* qh, nfgenmsg* msg, nfq_data* nfa, void* data)
{
    auto* ctx = static_cast<QueueCtx*>(data);
    nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph)
        return 0;
    uint32_t id = ntohl(ph->packet_id);
    // While a queue is being set up, the library reads its socket for the kernel's answers and hands
    // on any packet it meets there: that packet came before the filter could judge it (no module,
    // no configuration yet) and is dropped, never passed as one from before the module's load (a
    // restart let the first held datagram through that way).
    if (!ctx->serving) {
        nfq_set_verdict(qh, id, NF_DROP, 0, nullptr);
        return 0;
    }
    const int dir = PacketDirection(ctx, msg, ph, nfa);
    const int verdict = dir < 0 ? NF_DROP : Judge(ctx, nfa, dir);
    if (ctx->waited_left) {
        ctx->waited_passed += verdict == NF_ACCEPT;
        if (--ctx->waited_left == 0)
            QVA_TRACE(1, "net.module", "queue %d: %u of the %u packets that waited for the first service passed; "
                      "%u came through the %s hook", ctx->num, ctx->waited_passed, ctx->waited, ctx->other_hook,
                      DirectionName(!ctx->dir));
    }
    if (verdict == NF_ACCEPT && ctx->changed_len) {
        // A changed packet takes a verdict of its own that carries its bytes; the run before it
        // goes first, so that verdicts stay in id order.
        FlushRun(ctx);
        nfq_set_verdict(qh, id, NF_ACCEPT, ctx->changed_len, ctx->frame + ctx->changed_off);
        return 0;
    }
    AddToRun(ctx, id, verdict);
    return 0;
}

// A queue bound before any rule sends packets to it; the thread that serves it takes it over.
struct QueueBind {
    int num = 0;
    nfq_handle* h = nullptr;
    nfq_q_handle* qh = nullptr;
    std::unique_ptr<QueueCtx> ctx;
};
std::vector<std::unique_ptr<QueueBind>> g_binds;

void CloseQueue(QueueBind* b)
{
    if (b->qh) {
        // The library frees the queue only when it reads the kernel's answer to the unbind; an error
        // the socket still holds (an overflow from before its options were set) would be read in its
        // place, and the queue kept for good. Reading it here clears it.
        int pending = 0;
        socklen_t len = sizeof pending;
        getsockopt(nfq_fd(b->h), SOL_SOCKET, SO_ERROR, &pending, &len);
        nfq_destroy_queue(b->qh);
    }
    if (b->h)
        nfq_close(b->h);
    b->qh = nullptr;
    b->h = nullptr;
}

bool OpenQueue(QueueBind* b, int num, int dir, std::string* err)
{
    b->num = num;
    b->ctx = std::make_unique<QueueCtx>();
    b->ctx->dir = dir;
    b->ctx->num = num;
    b->h = nfq_open();
    if (!b->h) {
        *err = std::string("cannot open netfilter queue: ") + std::strerror(errno);
        return false;
    }
    // The library's socket is inheritable: the tables' tools this program runs would hold it, could
    // give verdicts for the queue, and keep it bound while they run on after the filter ended.
    int fd = nfq_fd(b->h);
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        *err = std::string("netfilter queue socket: ") + std::strerror(errno);
        CloseQueue(b);
        return false;
    }
    // Before the bind: packets come from its first moment on (the chains of a filter that died send
    // there), and what the socket cannot take is dropped and counted by the kernel (QueueDrops), never
    // reported as an error on the socket that a later call of the library would read as its answer.
    int one = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    int rcvbuf = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    b->qh = nfq_create_queue(b->h, uint16_t(num), OnPacket, b->ctx.get());
    if (!b->qh) {
        *err = "cannot bind netfilter queue " + std::to_string(num) + " (" + std::strerror(errno) +
               "): another program serves it in this network namespace";
        CloseQueue(b);
        return false;
    }
    b->ctx->qh = b->qh;
    nfq_set_mode(b->qh, NFQNL_COPY_PACKET, 0xFFFF);
    // Fail closed: what the full queue (or a full socket) cannot take is dropped by the kernel and
    // counted there (QueueDrops), never accepted unjudged.
    nfq_set_queue_flags(b->qh, NFQA_CFG_F_FAIL_OPEN, 0);
    nfq_set_queue_maxlen(b->qh, uint32_t(g_opt.queue_len));
    return true;
}

// The queues bound in this namespace now (the kernel lists every one), with the packets each holds
// that wait for a verdict.
struct BoundQueue {
    int num;
    unsigned waiting;
};
std::vector<BoundQueue> QueuesBound()
{
    std::vector<BoundQueue> bound;
    FILE* f = std::fopen("/proc/net/netfilter/nfnetlink_queue", "r");
    if (!f)
        return bound;
    char line[256];
    unsigned num, portid, waiting;
    while (std::fgets(line, sizeof line, f)) {
        const int got = std::sscanf(line, "%u %u %u", &num, &portid, &waiting);
        if (got >= 1)
            bound.push_back(BoundQueue{int(num), got == 3 ? waiting : 0});
    }
    std::fclose(f);
    return bound;
}

// The queue numbers other programs of this namespace hold now.
std::vector<int> QueuesHeld()
{
    std::vector<int> held;
    for (const BoundQueue& q : QueuesBound())
        held.push_back(q.num);
    return held;
}

// Binds the instance's 2 x queues queues. Numbers another program holds (one that took them while no
// filter ran, to accept what the chains a dead filter left send there) are passed over: the first
// run of free numbers from the configured base on is taken instead, and said, so that no program
// that got there first keeps the filter from starting; its queues get nothing once this instance's
// jumps stand first and the dead one's chains are gone. A number taken between the look and the
// bind costs one more look.
bool BindQueues(std::string* err)
{
    const int want = 2 * g_opt.queues, configured = g_opt.queue_base;
    nfq_handle* probe = nfq_open(); // the kernel lists queues once its queue module is there
    if (probe)
        nfq_close(probe);
    for (int tries = 0; tries < 8; tries++) {
        std::vector<int> held = QueuesHeld();
        int base = configured;
        for (bool clash = true; clash && base + want <= 65536;) {
            clash = false;
            for (int q : held)
                if (q >= base && q < base + want) {
                    clash = true;
                    base = q + 1;
                }
        }
        if (base + want > 65536) {
            *err = "cannot bind netfilter queues: other programs serve every free run of " + std::to_string(want) +
                   " from " + std::to_string(configured) + " on in this network namespace";
            return false;
        }
        g_opt.queue_base = base;
        bool bound = true;
        for (int dir = 0; dir < 2 && bound; dir++)
            for (int i = 0; i < g_opt.queues && bound; i++) {
                g_binds.push_back(std::make_unique<QueueBind>());
                bound = OpenQueue(g_binds.back().get(), base + dir * g_opt.queues + i, dir, err);
            }
        if (bound) {
            QVA_TRACE(1, "net.module", "netfilter queues %d-%d bound; what comes waits there until they are served",
                      base, base + want - 1);
            if (base != configured)
                std::fprintf(stderr,
                             "qva_filter: netfilter queues %d-%d are served by another program in this network "
                             "namespace; queues %d-%d are used instead\n",
                             configured, configured + want - 1, base, base + want - 1);
            return true;
        }
        for (auto& b : g_binds)
            CloseQueue(b.get());
        g_binds.clear();
    }
    return false;
}

// A thread that cannot go on ends the filter, loudly: its queue, served by nobody, then drops what
// comes (the chains have no bypass) until the filter is started again or the chains are removed.
[[noreturn]] void QueueFailed(int num, int e)
{
    QVA_TRACE(1, "net.module", "queue %d: receive failed: %s; the filter ends", num, std::strerror(e));
    std::fprintf(stderr, "qva_filter: netfilter queue %d: receive failed: %s; the filter ends\n", num,
                 std::strerror(e));
    std::fflush(stderr);
    std::_Exit(70);
}

// Messages taken from the queue's socket by one system call: under a flood a receive per packet
// cost as much as the judgement of a small one. Each has room for the largest packet the queue copies.
constexpr int kRecvBatch = 16;
constexpr size_t kMessageRoom = 0x10000 + 4096;

void QueueThread(QueueBind* b)
{
    QueueCtx* ctx = b->ctx.get();
    ctx->serving = true;
    t_queue = ctx;
    int fd = nfq_fd(b->h);
    std::vector<char> buf(kRecvBatch * kMessageRoom);
    mmsghdr msgs[kRecvBatch];
    iovec iov[kRecvBatch];
    while (!g_stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < kRecvBatch; i++) {
            iov[i] = {buf.data() + size_t(i) * kMessageRoom, kMessageRoom};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(fd, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == ENOBUFS || errno == EINTR)
                continue; // the kernel dropped what did not fit; QueueDrops counts it
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                QueueFailed(b->num, errno);
            n = 0;
        }
        // Every message taken is judged, a stop or not: none is left unanswered in this process.
        for (int i = 0; i < n; i++) {
            if (msgs[i].msg_len == 0)
                QueueFailed(b->num, EPIPE);
            nfq_handle_packet(b->h, static_cast<char*>(iov[i].iov_base), int(msgs[i].msg_len));
        }
        if (n < kRecvBatch) {
            // The socket was empty (a receive that stops on an error says so at the next one): answer
            // what was judged, then sleep until more comes.
            FlushRun(ctx);
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 200);
        }
    }
    FlushRun(ctx);
    CloseQueue(b);
}

// The kernel's counters of our queues (/proc/net/netfilter/nfnetlink_queue, this namespace): packets
// dropped because the queue was full, and because our socket was. Their growth since the last call
// goes into the filter's statistics and the trace.
void QueueDrops(uint64_t* seen_full, uint64_t* seen_sock)
{
    FILE* f = std::fopen("/proc/net/netfilter/nfnetlink_queue", "r");
    if (!f)
        return;
    const int first = g_opt.queue_base, end = g_opt.queue_base + 2 * g_opt.queues;
    unsigned num, portid, total, mode, range, full, sock, idseq, one;
    uint64_t sum_full = 0, sum_sock = 0;
    while (std::fscanf(f, "%u %u %u %u %u %u %u %u %u", &num, &portid, &total, &mode, &range, &full, &sock, &idseq,
                       &one) == 9)
        if (int(num) >= first && int(num) < end) {
            sum_full += full;
            sum_sock += sock;
        }
    std::fclose(f);
    // The kernel's words are 32 bits; a wrap shows as a smaller sum.
    uint64_t d_full = sum_full >= *seen_full ? sum_full - *seen_full : sum_full;
    uint64_t d_sock = sum_sock >= *seen_sock ? sum_sock - *seen_sock : sum_sock;
    *seen_full = sum_full;
    *seen_sock = sum_sock;
    if (!d_full && !d_sock)
        return;
    core_stats_add(CORE_STAT_QUEUE_FULL_DROPS, d_full);
    core_stats_add(CORE_STAT_QUEUE_SOCKET_DROPS, d_sock);
    QVA_TRACE(1, "net.module", "overload: %llu packets dropped unjudged (queue full), %llu (socket full)",
              static_cast<unsigned long long>(d_full), static_cast<unsigned long long>(d_sock));
}

// The stack's bound on the memory its unfinished datagrams hold, by family (-1: not known), and the
// files where it says how much they hold now, as it counts it itself.
std::atomic<long> g_frag_high[2] = {-1, -1};
int g_sockstat[2] = {-1, -1};

// Memory held now by the stack's unfinished datagrams of family index i, or -1.
long FragMemory(int i)
{
    char buf[1024];
    ssize_t n = g_sockstat[i] < 0 ? -1 : pread(g_sockstat[i], buf, sizeof buf - 1, 0);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    const char* key = i == 0 ? "\nFRAG: " : "\nFRAG6: ";
    const char* at = std::strstr(buf, key);
    long inuse = 0, mem = -1;
    if (!at || std::sscanf(at + std::strlen(key), "inuse %ld memory %ld", &inuse, &mem) != 2)
        return -1;
    return mem;
}

// The stack takes no fragment while that memory is over its bound. A piece goes on only with room
// to spare below it: pieces judged beside it on other queues, and the stack's accounting of each
// (more than its bytes), take some of what is left before it gets there.
bool StackHasRoom(uint8_t family, uint32_t len)
{
    int i = family == 4 ? 0 : 1;
    long high = g_frag_high[i].load(std::memory_order_relaxed);
    if (high < 0)
        return true;
    long mem = FragMemory(i);
    if (mem < 0)
        return true;
    return mem + high / 8 + 16384 + 4L * len <= high;
}

// How long this namespace's stack keeps the fragments of an unfinished datagram, by family: the
// reassembly's datagrams live as long, and a datagram the filter denied is remembered at least as
// long as the longer of the two. Also how far apart it lets the pieces of one datagram come.
void ReadFragmentTimes()
{
    uint32_t ms[2] = {0, 0};
    const char* paths[2] = {"/proc/sys/net/ipv4/ipfrag_time", "/proc/sys/net/ipv6/ip6frag_time"};
    for (int i = 0; i < 2; i++) {
        FILE* f = std::fopen(paths[i], "r");
        if (!f)
            continue;
        unsigned sec = 0;
        if (std::fscanf(f, "%u", &sec) == 1 && sec)
            ms[i] = sec > 4000000 ? 4000000000u : sec * 1000;
        std::fclose(f);
    }
    uint32_t most = ir_stack_latest_ms(ms[0] > ms[1] ? ms[0] : ms[1]);
    if (most)
        ir_set_stack_hold_ms(most > 4000000000u - 1000 ? most : most + 1000);
    ir_set_stack_times_ms(ms[0] ? ms[0] : 60000, ms[1] ? ms[1] : 60000);
    const char* highs[2] = {"/proc/sys/net/ipv4/ipfrag_high_thresh", "/proc/sys/net/ipv6/ip6frag_high_thresh"};
    for (int i = 0; i < 2; i++) {
        long high = -1;
        if (FILE* f = std::fopen(highs[i], "r")) {
            if (std::fscanf(f, "%ld", &high) != 1)
                high = -1;
            std::fclose(f);
        }
        g_frag_high[i].store(high, std::memory_order_relaxed);
    }
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ipfrag_max_dist", "r")) {
        unsigned dist = 0;
        if (std::fscanf(f, "%u", &dist) == 1)
            ir_set_stack_max_dist(dist);
        std::fclose(f);
    }
}

// Every interface of the namespace read again (after lost link messages).
void RefreshAll()
{
    for (uint64_t phy = PhyNext(0); phy; phy = PhyNext(phy)) {
        ForgetMac(uint32_t(phy));
        gf_dev_refresh(phy);
    }
}

// Link changes: a changed interface is read again in its row (name, address, MTU), keeping its
// device id; a vanished one gives up its row.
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
    uint64_t seen_full = 0, seen_sock = 0;
    auto last = std::chrono::steady_clock::now();
    ReadFragmentTimes();
    while (!g_stop.load()) {
        if (auto now = std::chrono::steady_clock::now(); now - last >= std::chrono::milliseconds(500)) {
            last = now;
            StackNotice([&] { QueueDrops(&seen_full, &seen_sock); });
            ReadFragmentTimes();
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == ENOBUFS) {
            StackNotice([] { RefreshAll(); });
            continue;
        }
        if (n <= 0)
            continue;
        for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK)
                continue;
            auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
            ForgetMac(uint32_t(ifi->ifi_index));
            StackNotice([&] {
                if (h->nlmsg_type == RTM_NEWLINK)
                    gf_dev_refresh(uint64_t(ifi->ifi_index));
                else
                    gf_dev_forget(uint64_t(ifi->ifi_index));
            });
        }
    }
    close(fd);
}

// The hooks this instance owns, checked four times a second: a chain removed or changed, a jump
// removed (a ruleset tool's restore of the table, a flush) or no longer first (a rule inserted ahead
// of it) is put back at once, in one transaction, and reported on the console, in the trace and to
// the agent as a log event.
std::atomic<bool> g_watch_stop;
std::thread g_watch;
constexpr int kWatchMs = 250;

// Events told to the agent that the log has not taken yet: a log full of records (a flood's, say)
// refuses one, and it is offered again at every check until it is taken.
int g_events_pending;

void OfferEvents()
{
    while (g_events_pending > 0) {
        int rc = -1;
        if (!StackNotice([&] { rc = core_log_event(&core_dom_sdh_object.log, CORE_EVENT_HOOKS_RESTORED); }) ||
            rc != 0)
            return;
        g_events_pending--;
    }
}

// A restoration is told with the time since the check that found the change began to list the
// tables: a change made while a check was under way may be put right only by the next one.
void ReportRestored(const std::string& wrong, bool restored, const std::string& err,
                    std::chrono::steady_clock::time_point began)
{
    if (restored) {
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        gf_console(GF_CE_WARN, "qva_filter: %s; restored %.3f s after the check began\n", wrong.c_str(), took);
        QVA_TRACE(1, "net.module", "hooks: %s; restored %.3f s after the check began", wrong.c_str(), took);
    } else {
        gf_console(GF_CE_WARN, "qva_filter: %s; restoring failed: %s\n", wrong.c_str(), err.c_str());
        QVA_TRACE(1, "net.module", "hooks: %s; restoring failed: %s", wrong.c_str(), err.c_str());
    }
    g_events_pending++;
    OfferEvents();
}

// Whether the iptables tools write nf_tables (then the generation tells every change of theirs).
bool ToolsUseNftables()
{
    FILE* f = popen("iptables -V 2>/dev/null", "r");
    if (!f)
        return false;
    char line[256] = {};
    bool nft = std::fgets(line, sizeof line, f) && std::strstr(line, "nf_tables");
    pclose(f);
    return nft;
}

// What tells, without a listing (each costs two processes), that the tables the watch guards may
// have changed: the nf_tables ruleset generation where the tools write nf_tables; else the legacy
// mangle tables of the families in use, as the kernel hands them to the tools, counters left out.
// Empty when it cannot be had: the tables are then listed at every check.
std::string TablesState(NftLink& link, bool nft)
{
    if (nft) {
        int64_t gen = link.Generation();
        return gen < 0 ? std::string() : std::to_string(gen);
    }
    std::string state, image;
    for (int family = 0; family < 2; family++) {
        if (!g_family_on[family])
            continue;
        if (!XtablesImage(family ? AF_INET6 : AF_INET, "mangle", &image))
            return std::string();
        state += image;
    }
    return state;
}

// One look at each family's part of the tables, put right in one transaction where it is wrong.
// A family whose table the tools cannot list at all (a rule written with nft that the iptables
// tools cannot read makes them fail, and that rule may stand ahead of the jump) is put right
// blindly: its chains are declared again and a jump inserted first (copies it cannot see are
// deleted once the table can be read again). `blind` counts those. True when every family was
// found whole or was put right blindly; false when one was put right after a listing (to be read
// again) or could not be put right (to be tried again). `commits` counts the restores that went in.
bool LookAtHooks(std::string failed[2], int* blind, int* commits)
{
    // Both families are listed at once, and put right at once: a repair costs the time of two runs
    // of the tools, not four or more, which counts on a loaded host.
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::string> lines[2];
    FILE* pipe[2] = {nullptr, nullptr};
    Restore restore[2];
    for (int family = 0; family < 2; family++)
        if (g_family_on[family])
            pipe[family] = StartList(kTools[family]);
    bool listed[2] = {false, false}, repair[2] = {false, false};
    int jumps[2][2] = {};
    std::string wrong[2];
    for (int family = 0; family < 2; family++) {
        if (!g_family_on[family])
            continue;
        listed[family] = FinishList(pipe[family], &lines[family]);
        if (listed[family])
            wrong[family] = CheckOwned(family, lines[family], jumps[family]);
        else
            wrong[family] = std::string(kTools[family]) + " cannot list the mangle table (a rule it cannot read, or the "
                                                          "xtables lock held): its jumps put first blindly";
        repair[family] = !wrong[family].empty();
        if (repair[family])
            restore[family] = StartRestore(family, jumps[family]);
    }
    bool whole = true;
    for (int family = 0; family < 2; family++) {
        if (!repair[family])
            continue;
        std::string err;
        // The chains are compared with what the install listed from here on too, never with a
        // listing taken after a repair: whoever changed them again between the repair and that
        // listing (a queue rule given the bypass flag) had his rules taken for the filter's own.
        const bool ok = FinishRestore(restore[family], family, &err);
        if (ok)
            (*commits)++;
        // A failure that repeats itself is reported once.
        if (ok || wrong[family] + err != failed[family])
            ReportRestored(wrong[family], ok, err, began);
        failed[family] = ok ? std::string() : wrong[family] + err;
        if (ok && !listed[family])
            (*blind)++;
        else
            whole = false;
    }
    return whole;
}

// One look at a time: the watch's, and the one a stop asks for.
std::mutex g_look_mu;

// Where the tools write nf_tables, the watch reads and repairs the tables in-process: a repair is a
// few messages to the kernel, not runs of the tools (each takes seconds on a loaded host). It holds
// each family's part as the kernel held it once installed: the bodies of the rules of its chains and
// of its jumps, and the hook chains' own hook, priority, type and policy (to make them again when the
// table went whole, or when a chain of the same name stands elsewhere). The tools stay for whatever this cannot do: a table that cannot be read or a change
// the kernel refuses is put right by them, as on legacy tables.
struct NftPicture {
    std::vector<std::string> rules[2];
    std::string jump[2];
    NftChain hook[2]; // the hook chains as installed, their rules left out
};
NftPicture g_nft_picture[2];
bool g_nft_inproc; // the picture was taken; under g_look_mu
bool g_tools_nft;  // the tools write nf_tables; under g_look_mu
const char kMangle[] = "mangle";

int NfProto(int family)
{
    return family ? NFPROTO_IPV6 : NFPROTO_IPV4;
}

std::vector<NftTable> NftTables()
{
    std::vector<NftTable> tables;
    for (int family = 0; family < 2; family++)
        if (g_family_on[family]) {
            tables.emplace_back();
            tables.back().family = NfProto(family);
        }
    return tables;
}

const NftTable* TableOf(const std::vector<NftTable>& tables, int family)
{
    for (const NftTable& t : tables)
        if (t.family == NfProto(family))
            return &t;
    return nullptr;
}

// A hook chain as the tools make it: at its hook, at the mangle priority, of type filter.
NftChain ToolsHookChain(int family, int dir)
{
    NftChain c;
    c.hooknum = dir ? NF_INET_POST_ROUTING : NF_INET_PRE_ROUTING;
    c.priority = family ? int32_t(NF_IP6_PRI_MANGLE) : int32_t(NF_IP_PRI_MANGLE);
    c.type = "filter";
    return c;
}

// The picture is taken only of the install as the tools list it, all within one generation of the
// ruleset: the tools find each family whole and the kernel holds one jump first in each hook and as
// many rules in each chain as they list. Else the watch keeps to the tools.
bool TakeNftPicture(NftLink& link, std::string* why)
{
    const int64_t before = link.Generation();
    FILE* pipe[2] = {nullptr, nullptr};
    std::vector<std::string> lines[2];
    for (int family = 0; family < 2; family++)
        if (g_family_on[family])
            pipe[family] = StartList(kTools[family]);
    bool listed = true;
    for (int family = 0; family < 2; family++)
        if (g_family_on[family])
            listed = FinishList(pipe[family], &lines[family]) && listed;
    std::vector<NftTable> tables = NftTables();
    if (!listed || before < 0 || !link.Read(kMangle, &tables, why) || link.Generation() != before) {
        if (why->empty())
            *why = "the tables changed while they were read";
        return false;
    }
    NftPicture picture[2];
    for (int family = 0; family < 2; family++) {
        if (!g_family_on[family])
            continue;
        int jumps[2];
        const NftTable* t = TableOf(tables, family);
        if (!CheckOwned(family, lines[family], jumps).empty() || !t) {
            *why = "the install did not stand as written";
            return false;
        }
        for (int dir = 0; dir < 2; dir++) {
            const NftChain* own = t->Find(ChainName(dir));
            const NftChain* hook = t->Find(kHookChain[dir]);
            if (!own || !hook || hook->rules.empty() || !hook->SameHook(ToolsHookChain(family, dir)) ||
                own->rules.size() != g_owned[family].seen[dir].size()) {
                *why = "the kernel's table is not the one the tools list";
                return false;
            }
            for (const NftRule& r : own->rules)
                picture[family].rules[dir].push_back(r.body);
            picture[family].jump[dir] = hook->rules[0].body;
            picture[family].hook[dir] = *hook;
            picture[family].hook[dir].rules.clear();
        }
    }
    for (int family = 0; family < 2; family++)
        g_nft_picture[family] = picture[family];
    return true;
}

// What is wrong with a family's part of the table, in the words CheckOwned uses, and the messages
// of the transaction that puts it right (the one the tools' restore would make): the chains made
// or emptied and filled, every copy of each jump deleted and one put first. A hook chain that stands
// under its name but not where it was installed (no hook, another hook, priority or type: a jump
// there sees other packets, or none, or sees them after other tables) is made again where it was.
std::string CheckPicture(int family, const NftTable& t, std::vector<std::string>* msgs)
{
    const NftPicture& pic = g_nft_picture[family];
    const int proto = NfProto(family);
    std::string wrong;
    const NftChain* own[2];
    const NftChain* hook[2];
    bool moved[2];
    for (int dir = 0; dir < 2; dir++) {
        own[dir] = t.Find(ChainName(dir));
        hook[dir] = t.Find(kHookChain[dir]);
        moved[dir] = hook[dir] && !hook[dir]->SameHook(pic.hook[dir]);
        if (moved[dir])
            wrong += std::string("; chain ") + kHookChain[dir] + " of the " + kTools[family] + " mangle table was made " +
                     (hook[dir]->hooknum == -1 ? "again without a hook" : "again at another hook, priority or type") +
                     " (no packet of its hook met the jump)";
        int jumps = 0;
        for (size_t i = 0; hook[dir] && i < hook[dir]->rules.size(); i++)
            jumps += hook[dir]->rules[i].body == pic.jump[dir];
        const bool first_ours = hook[dir] && !hook[dir]->rules.empty() && hook[dir]->rules[0].body == pic.jump[dir];
        bool same = own[dir] && own[dir]->rules.size() == pic.rules[dir].size();
        for (size_t i = 0; same && i < pic.rules[dir].size(); i++)
            same = own[dir]->rules[i].body == pic.rules[dir][i];
        const std::string where = std::string(kTools[family]) + " mangle " + kHookChain[dir];
        if (!own[dir])
            wrong += "; chain " + ChainName(dir) + " was removed";
        else if (!same)
            wrong += "; the rules of chain " + ChainName(dir) + " were changed";
        if (!jumps)
            wrong += "; the jump to " + ChainName(dir) + " in " + where + " was removed";
        else if (!first_ours)
            wrong += "; a rule was put ahead of the jump to " + ChainName(dir) + " in " + where;
        else if (jumps > 1)
            wrong += "; the jump to " + ChainName(dir) + " in " + where + " stands more than once";
    }
    // A copy of a jump in another chain (a hook chain renamed keeps its hook and its jump, and a new
    // one is made under the name): the packets that reach it are queued and judged twice.
    std::vector<std::pair<const NftChain*, uint64_t>> strays;
    for (const NftChain& c : t.chains)
        for (int dir = 0; dir < 2; dir++) {
            if (c.name == kHookChain[dir] || (c.name == kHookChain[1 - dir] && moved[1 - dir]))
                continue;
            for (const NftRule& r : c.rules)
                if (r.body == pic.jump[dir]) {
                    wrong += "; a copy of the jump to " + ChainName(dir) + " stands in chain " + c.name;
                    strays.emplace_back(&c, r.handle);
                }
        }
    // A dormant table keeps its rules, and the tools list them as ever, but its chains are off
    // their hooks: nothing of it sees a packet.
    const bool dormant = t.present && (t.flags & NFT_TABLE_F_DORMANT);
    if (dormant)
        wrong += std::string("; the ") + kTools[family] + " mangle table was made dormant (its hooks taken away)";
    if (wrong.empty())
        return wrong;
    msgs->push_back(NftNewTable(proto, kMangle, t.flags & ~uint32_t(NFT_TABLE_F_DORMANT)));
    for (int dir = 0; dir < 2; dir++) {
        // A base chain's hook cannot be changed in place; a chain deleted goes with its rules.
        if (moved[dir])
            msgs->push_back(NftDelChain(proto, kMangle, kHookChain[dir]));
        if (!hook[dir] || moved[dir])
            msgs->push_back(NftNewChain(proto, kMangle, kHookChain[dir], pic.hook[dir].hook));
    }
    for (int dir = 0; dir < 2; dir++) {
        msgs->push_back(own[dir] ? NftFlushChain(proto, kMangle, ChainName(dir))
                                 : NftNewChain(proto, kMangle, ChainName(dir), std::string()));
        for (const std::string& body : pic.rules[dir])
            msgs->push_back(NftNewRule(proto, kMangle, ChainName(dir), body, false));
    }
    for (const auto& [c, handle] : strays)
        msgs->push_back(NftDelRule(proto, kMangle, c->name, handle));
    for (int dir = 0; dir < 2; dir++) {
        for (size_t i = 0; hook[dir] && !moved[dir] && i < hook[dir]->rules.size(); i++)
            if (hook[dir]->rules[i].body == pic.jump[dir])
                msgs->push_back(NftDelRule(proto, kMangle, kHookChain[dir], hook[dir]->rules[i].handle));
        msgs->push_back(NftNewRule(proto, kMangle, kHookChain[dir], pic.jump[dir], true));
    }
    return wrong.substr(2);
}

// One look in-process: 1 when every family is whole, 0 when it was put right (to be read again),
// -1 when it could not be read or the kernel refused the repair: the tools then look.
int LookInProcess(NftLink& link, int* commits)
{
    const auto began = std::chrono::steady_clock::now();
    std::vector<NftTable> tables = NftTables();
    std::string err;
    if (!link.Read(kMangle, &tables, &err)) {
        QVA_TRACE(1, "net.module", "hooks: %s; the tools look instead", err.c_str());
        return -1;
    }
    std::vector<std::string> msgs;
    std::string wrong[2];
    for (int family = 0; family < 2; family++)
        if (const NftTable* t = g_family_on[family] ? TableOf(tables, family) : nullptr)
            wrong[family] = CheckPicture(family, *t, &msgs);
    if (msgs.empty())
        return 1;
    if (!link.Commit(msgs, &err)) {
        QVA_TRACE(1, "net.module", "hooks: %s%s%s; the tools look instead", wrong[0].c_str(),
                  wrong[0].empty() || wrong[1].empty() ? "" : "; ", wrong[1].c_str());
        QVA_TRACE(1, "net.module", "hooks: the repair in-process failed: %s", err.c_str());
        return -1;
    }
    (*commits)++;
    for (int family = 0; family < 2; family++)
        if (!wrong[family].empty())
            ReportRestored(wrong[family], true, std::string(), began);
    return 0;
}

// Where the tools look at nf_tables, what they cannot see or cannot put right is put right first: a
// table made dormant is woken (they list its rules as ever and would find nothing wrong), and a hook
// chain made with nft under the name of one of theirs but not where they make it (no hook, another
// hook, priority or type) is deleted with its rules (the kernel cannot move a base chain, so every
// restore of theirs failed: the jumps could neither be installed nor put back). Of the families in
// `on`; false when something was put right (to be read again).
bool ReadyForTools(NftLink& link, const bool on[2], int* commits)
{
    const auto began = std::chrono::steady_clock::now();
    std::vector<NftTable> tables;
    for (int family = 0; family < 2; family++)
        if (on[family]) {
            tables.emplace_back();
            tables.back().family = NfProto(family);
        }
    std::string err;
    if (!link.Read(kMangle, &tables, &err))
        return true;
    std::vector<std::string> msgs;
    std::string wrong[2];
    for (int family = 0; family < 2; family++) {
        const NftTable* t = on[family] ? TableOf(tables, family) : nullptr;
        if (!t || !t->present)
            continue;
        if (t->flags & NFT_TABLE_F_DORMANT) {
            wrong[family] = std::string("; the ") + kTools[family] + " mangle table was made dormant (its hooks taken away)";
            msgs.push_back(NftNewTable(NfProto(family), kMangle, t->flags & ~uint32_t(NFT_TABLE_F_DORMANT)));
        }
        for (int dir = 0; dir < 2; dir++) {
            const NftChain* c = t->Find(kHookChain[dir]);
            if (!c || c->SameHook(ToolsHookChain(family, dir)))
                continue;
            wrong[family] += std::string("; chain ") + kHookChain[dir] + " of the " + kTools[family] +
                             " mangle table was made again where the tools do not make it";
            msgs.push_back(NftDelChain(NfProto(family), kMangle, kHookChain[dir]));
        }
    }
    if (msgs.empty())
        return true;
    const bool ok = link.Commit(msgs, &err);
    if (ok)
        (*commits)++;
    for (int family = 0; family < 2; family++)
        if (!wrong[family].empty())
            ReportRestored(wrong[family].substr(2), ok, err, began);
    return false;
}

// One look at the hooks, in-process where it can be, else by the tools; as LookAtHooks.
bool LookAndRepair(NftLink* link, std::string failed[2], int* blind, int* commits)
{
    if (link && g_nft_inproc) {
        const int r = LookInProcess(*link, commits);
        if (r >= 0) {
            failed[0].clear();
            failed[1].clear();
            return r == 1;
        }
    }
    const bool awake = !link || !g_tools_nft || ReadyForTools(*link, g_family_on, commits);
    return LookAtHooks(failed, blind, commits) && awake;
}


// The state a repair left the tables in, when it can be told that nobody else changed them since
// `before` was read: the nf_tables generation moved on by this look's own restores alone (each one
// transaction). Else empty, and the next check looks again: a state read after the repair took in
// whatever came between (a flush just after a blind repair went unseen until the next change).
std::string StateAfterRepair(NftLink& link, bool nft, const std::string& before, int commits)
{
    if (!nft || before.empty())
        return std::string();
    const int64_t after = link.Generation();
    if (after < 0 || after != (std::strtoll(before.c_str(), nullptr, 10) + commits) % (int64_t(1) << 32))
        return std::string();
    return std::to_string(after);
}

void WatchThread()
{
    // The watch, and the tools it runs (they inherit it), go before ordinary work: a repair within
    // a second must hold on a busy host too.
    if (setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -10) != 0)
        QVA_TRACE(2, "net.module", "hooks: cannot raise the watch's priority: %s", std::strerror(errno));
    bool nft;
    {
        std::lock_guard lk(g_look_mu);
        nft = g_tools_nft;
    }
    NftLink link;
    if (nft) {
        std::lock_guard lk(g_look_mu);
        std::string why;
        g_nft_inproc = TakeNftPicture(link, &why);
        if (!g_nft_inproc)
            QVA_TRACE(1, "net.module", "hooks: watched by the tools alone: %s", why.c_str());
        else
            QVA_TRACE(1, "net.module", "hooks: watched in-process from the start");
    }
    std::string seen, failed[2];
    while (!g_watch_stop.load()) {
        for (int waited = 0; waited < kWatchMs && !g_watch_stop.load(); waited += 25)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        OfferEvents();
        // Unchanged tables need no listing.
        std::string state = TablesState(link, nft);
        if (!state.empty() && state == seen)
            continue;
        // Tables are taken as seen only once every family was read and found whole: a listing or a
        // restore that failed is tried again at the next check, whatever the state says. After a
        // blind repair the tables are taken as that repair left them, so that it is done again at
        // the next change, not at every check.
        int blind = 0, commits = 0;
        bool whole;
        {
            std::lock_guard lk(g_look_mu);
            whole = LookAndRepair(&link, failed, &blind, &commits);
            // A picture not taken at the start (the tables changed while it was read) is taken at
            // the first look of the tools that finds the install whole: else that instance's
            // repairs would run the tools, seconds each on a loaded host, for its whole life.
            if (nft && !g_nft_inproc && whole && !blind) {
                std::string why;
                g_nft_inproc = TakeNftPicture(link, &why);
                if (g_nft_inproc)
                    QVA_TRACE(1, "net.module", "hooks: watched in-process from now on");
            }
        }
        seen = !whole ? std::string() : blind ? StateAfterRepair(link, nft, state, commits) : std::move(state);
    }
}

} // namespace

bool NfqueueStart(const NfqueueOptions& o, std::string* err)
{
    g_opt = o;
    if (g_opt.queues < 1)
        g_opt.queues = 1;
    if (g_opt.queue_len < 64)
        g_opt.queue_len = 64;
    // Nothing of a running filter is touched before this instance holds the namespace's lock and
    // has bound every queue.
    if (!TakeInstanceLock(err))
        return false;
    g_chain_in = kChainPrefix + std::string("IN_") + std::to_string(getpid());
    g_chain_out = kChainPrefix + std::string("OUT_") + std::to_string(getpid());
    if (!BindQueues(err)) {
        NfqueueStop();
        return false;
    }
    g_raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (g_raw < 0) {
        *err = std::string("raw socket: ") + std::strerror(errno);
        NfqueueStop();
        return false;
    }
    uint32_t mark = GF_INJECT_MARK;
    setsockopt(g_raw, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    // An IPv6 raw socket of protocol IPPROTO_RAW takes the whole header as given.
    g_raw6 = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (g_raw6 >= 0)
        setsockopt(g_raw6, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    else
        QVA_TRACE(1, "net.module", "no IPv6 raw socket (%s): resets of IPv6 connections cannot be sent",
                  std::strerror(errno));
    g_stop = false;
    g_serving = false;
    g_sockstat[0] = open("/proc/net/sockstat", O_RDONLY | O_CLOEXEC);
    g_sockstat[1] = open("/proc/net/sockstat6", O_RDONLY | O_CLOEXEC);
    ir_set_stack_room(StackHasRoom);
    ReadFragmentTimes(); // before any packet: every datagram is born with the stack's own times
    g_threads.emplace_back(LinkThread);
    if (!g_opt.serve_later)
        NfqueueServe();
    bool tools_nft = false;
    // Hook chains left where the tools do not make them (by whoever, before this start) would make
    // the install fail; a table left dormant would hold the chains installed off their hooks. Both
    // are put right before the install, and the table woken again after it, before anything else.
    {
        std::lock_guard lk(g_look_mu);
        g_tools_nft = tools_nft = ToolsUseNftables();
        if (g_tools_nft) {
            NftLink link;
            int commits = 0;
            const bool families[2] = {true, HaveIpv6()};
            ReadyForTools(link, families, &commits);
        }
    }
    if (!AddChains(err)) {
        NfqueueStop();
        return false;
    }
    {
        std::lock_guard lk(g_look_mu);
        if (g_tools_nft) {
            NftLink link;
            int commits = 0;
            ReadyForTools(link, g_family_on, &commits);
        }
    }
    // The hooks are watched from the moment they stand; chains an earlier filter left are removed
    // after that (their jumps stand behind this one's), however long that takes on a busy host.
    g_watch_stop = false;
    g_watch = std::thread(WatchThread);
    for (int family = 0; family < 2; family++)
        if (g_family_on[family])
            RemoveStaleChains(kTools[family]);
    for (const std::string& tool : OtherKindTools(tools_nft))
        RemoveStaleChains(tool.c_str());
    gf_neti_stack_g = gf_neti_stack{HookRegister, HookUnregister, PhyNext, LinuxIfname, LinuxMtu, LinuxLinkaddr, Inject};
    gf_neti_ip_only_g = true; // the queues carry IPv4 and IPv6 only
    if (!g_opt.kernel_defrag)
        std::fprintf(stderr, "qva_filter: fragments reach the filter one by one (--queue-fragments): the stack "
                             "behind the queues completes datagrams by its own rules\n");
    return true;
}

bool NfqueueOpenHost(std::string* err)
{
    if (!TakeInstanceLock(err))
        return false;
    // No chains of this instance: every filter chain of the namespace counts as stale.
    g_chain_in = g_chain_out = "";
    for (int family = 0; family < 2; family++)
        if (family == 0 || HaveIpv6())
            RemoveStaleChains(kTools[family]);
    for (const std::string& tool : OtherKindTools(ToolsUseNftables()))
        RemoveStaleChains(tool.c_str());
    DropInstanceLock();
    return true;
}

void NfqueueServe()
{
    std::lock_guard lk(g_serve_mu);
    if (g_serving || g_stop.load())
        return;
    g_serving = true;
    // What waits now is judged first (a queue is served in order): how much, and later how much of
    // it passed, goes to the trace, so that a restart tells what it let by.
    const std::vector<BoundQueue> bound = QueuesBound();
    std::string waits;
    for (auto& b : g_binds)
        for (const BoundQueue& q : bound)
            if (q.num == b->num && q.waiting) {
                b->ctx->waited = b->ctx->waited_left = q.waiting;
                waits += (waits.empty() ? "" : ", ") + std::to_string(q.num) + ": " + std::to_string(q.waiting);
            }
    QVA_TRACE(1, "net.module", "netfilter queues served; packets that waited: %s", waits.empty() ? "none" : waits.c_str());
    for (auto& b : g_binds)
        g_threads.emplace_back(QueueThread, b.get());
}

void NfqueueCheckHooks()
{
    std::lock_guard lk(g_look_mu);
    if (!g_chains)
        return;
    std::string failed[2];
    int blind = 0, commits = 0;
    NftLink link;
    LookAndRepair(&link, failed, &blind, &commits);
}

void NfqueueStop(bool keep_chains)
{
    g_watch_stop = true;
    if (g_watch.joinable())
        g_watch.join();
    // Chains kept to hold the host closed are of use only with their jumps first: a change the
    // watch had not yet put right when it stopped is put right now.
    if (keep_chains)
        NfqueueCheckHooks();
    if (g_chains && !keep_chains)
        RemoveChains();
    g_chains = false;
    g_nft_inproc = false;
    g_tools_nft = false;
    for (bool& on : g_family_on)
        on = false;
    {
        std::lock_guard lk(g_serve_mu);
        g_stop = true;
    }
    for (auto& t : g_threads)
        t.join();
    g_threads.clear();
    ir_set_stack_room(nullptr);
    for (int& fd : g_sockstat) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    for (auto& b : g_binds) {
        // Packets the kernel held for a queue at its first service that were not judged by the stop:
        // the stop came first, or no message of theirs was read here (and a batch verdict for a later
        // packet answered them unjudged).
        if (b->ctx->waited_left)
            QVA_TRACE(1, "net.module", "queue %d: %u of the %u packets that waited for the first service were never judged",
                      b->num, b->ctx->waited_left, b->ctx->waited);
        if (b->ctx->other_hook || b->ctx->foreign)
            QVA_TRACE(1, "net.module", "queue %d (%s): %u packets came through the %s hook, %u through no chain of the filter",
                      b->num, DirectionName(b->ctx->dir), b->ctx->other_hook, DirectionName(!b->ctx->dir),
                      b->ctx->foreign);
        CloseQueue(b.get());
    }
    if (!g_binds.empty())
        QVA_TRACE(1, "net.module", "netfilter queues %d-%d closed%s", g_binds.front()->num, g_binds.back()->num,
                  keep_chains ? "; the chains stay and drop what comes" : "");
    g_binds.clear();
    {
        std::lock_guard lk(g_raw_mu);
        if (g_raw >= 0)
            close(g_raw);
        if (g_raw6 >= 0)
            close(g_raw6);
        g_raw = g_raw6 = -1;
    }
    gf_neti_stack_g = gf_neti_stack{};
    gf_neti_ip_only_g = false;
    DropInstanceLock();
}

} // namespace qvahost

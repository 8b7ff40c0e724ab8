// Packets judged per second through the nfqueue back-end, against a minimal accept-all
// libnetfilter_queue loop with the same queue options on the same flood. Two namespaces over a veth
// pair (198.19.24.0/24); the peer floods 64-byte UDP datagrams (sendmmsg, e2e_probe) at the
// filter host, whose inbound packets go to one queue. Judged = queue ids handed out less the packets the socket could
// not take, from the kernel's counters (/proc/net/netfilter/nfnetlink_queue), over each flood.
//   baseline: the accept-all loop (recv, parse, one verdict per packet)
//   qva_filter --hooks nfqueue --queues 1 with an allow-all configuration, then with the 1,000-rule
//   policy of bench_policy.h (the flood's datagrams meet its final deny)
// Needs root, ip and iptables; says so and skips otherwise. The baseline is measured before and
// after the filter runs and averaged.
// usage: nfqueue_bench [SECONDS]            (default 3 per flood)
//        nfqueue_bench --accept-loop QUEUE  (inside the filter namespace; until SIGTERM)
#include <arpa/inet.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/host/bench/bench_policy.h"
#include "common/bench_goal.h"

namespace {

constexpr int kQueue = 4200;
constexpr int kQueueLen = 16384; // the back-end's default
constexpr int kPort = 9;

volatile sig_atomic_t g_term;

int AcceptLoop(int queue)
{
    signal(SIGTERM, [](int) { g_term = 1; });
    nfq_handle* h = nfq_open();
    if (!h)
        return 1;
    nfq_q_handle* qh = nfq_create_queue(
        h, uint16_t(queue),
        [](nfq_q_handle* q, nfgenmsg*, nfq_data* nfa, void*) {
            nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
            return ph ? nfq_set_verdict(q, ntohl(ph->packet_id), NF_ACCEPT, 0, nullptr) : 0;
        },
        nullptr);
    if (!qh)
        return 1;
    nfq_set_mode(qh, NFQNL_COPY_PACKET, 0xFFFF);
    nfq_set_queue_flags(qh, NFQA_CFG_F_FAIL_OPEN, 0);
    nfq_set_queue_maxlen(qh, kQueueLen);
    int fd = nfq_fd(h);
    int one = 1, rcvbuf = 8 << 20;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<char> buf(0x10000 + 4096);
    while (!g_term) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n > 0)
            nfq_handle_packet(h, buf.data(), int(n));
    }
    nfq_destroy_queue(qh);
    nfq_close(h);
    return 0;
}

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string g_nf, g_np, g_tmp, g_self;

// Queue counters in the filter namespace: ids handed out, packets the socket could not take.
bool Counters(uint64_t* ids, uint64_t* sock_drops)
{
    FILE* p = popen(("ip netns exec " + g_nf + " cat /proc/net/netfilter/nfnetlink_queue").c_str(), "r");
    if (!p)
        return false;
    unsigned num, portid, total, mode, range, full, sock, idseq, one;
    bool found = false;
    while (std::fscanf(p, "%u %u %u %u %u %u %u %u %u", &num, &portid, &total, &mode, &range, &full, &sock, &idseq,
                       &one) == 9)
        if (num == kQueue) {
            *ids = idseq;
            *sock_drops = sock;
            found = true;
        }
    pclose(p);
    return found;
}

pid_t Spawn(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> v;
        for (const std::string& a : args)
            v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(v[0], v.data());
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

template <typename F>
bool WaitFor(F f, int tenths)
{
    for (int i = 0; i < tenths; i++) {
        if (f())
            return true;
        usleep(100000);
    }
    return false;
}

// Judged packets per second over one flood; 0 when the queue never showed.
double Measure(int seconds)
{
    uint64_t ids0 = 0, sd0 = 0, ids1 = 0, sd1 = 0;
    if (!WaitFor([&] { return Counters(&ids0, &sd0); }, 100))
        return 0;
    auto t0 = std::chrono::steady_clock::now();
    pid_t f = Spawn({"ip", "netns", "exec", g_np, E2E_PROBE_PROGRAM, "flood", "198.19.24.1", std::to_string(kPort),
                     "100000000", std::to_string(seconds)});
    waitpid(f, nullptr, 0);
    // What is still queued gets judged within a moment.
    usleep(300000);
    Counters(&ids1, &sd1);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double((ids1 - ids0) - (sd1 - sd0)) / s;
}

double Baseline(int seconds)
{
    std::string chain = "iptables -w -t mangle ";
    Sh("ip netns exec " + g_nf + " " + chain + "-A PREROUTING ! -i lo -j NFQUEUE --queue-num " +
       std::to_string(kQueue) + " --queue-bypass");
    pid_t loop = Spawn({"ip", "netns", "exec", g_nf, g_self, "--accept-loop", std::to_string(kQueue)});
    double r = Measure(seconds);
    Stop(loop);
    Sh("ip netns exec " + g_nf + " " + chain + "-F PREROUTING");
    return r;
}

bool Install(const std::string& xml)
{
    std::ofstream(g_tmp + "/cfg.xml") << xml;
    if (Sh(std::string(QVC_PROGRAM) + " -r -c " + g_tmp + "/cfg.xml -o " + g_tmp + "/cfg.bin") != 0)
        return false;
    for (int i = 0; i < 30; i++) {
        if (Sh("QVA_DEVDIR=" + g_tmp + " " + QVFC_PROGRAM + " -l " + g_tmp + "/cfg.bin") == 0)
            return true;
        usleep(200000);
    }
    return false;
}

double Filter(const std::string& xml, int seconds)
{
    pid_t f = Spawn({"ip", "netns", "exec", g_nf, "env", "QVA_DEVDIR=" + g_tmp, QVA_FILTER_PROGRAM, "--hooks",
                     "nfqueue", "--queues", "1", "--queue-len", std::to_string(kQueueLen)});
    double r = 0;
    if (WaitFor([] { return access((g_tmp + "/qva").c_str(), F_OK) == 0; }, 100) && Install(xml))
        r = Measure(seconds);
    Stop(f);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && !std::strcmp(argv[1], "--accept-loop"))
        return AcceptLoop(std::atoi(argv[2]));
    int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    qv::BenchGoals goals;
    if (geteuid() != 0 || Sh("command -v ip") != 0 || Sh("command -v iptables") != 0) {
        goals.Skip("qva_filter allow-all vs accept-all loop", "needs root, ip and iptables");
        goals.Skip("qva_filter 1,000-rule policy vs accept-all loop", "needs root, ip and iptables");
        return 0;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    g_self = self;
    char tmpl[] = "/tmp/nfqueue-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("nfqueue_bench: mkdtemp");
        return 1;
    }
    g_tmp = tmpl;
    g_nf = "qvbf-" + std::to_string(getpid());
    g_np = "qvbp-" + std::to_string(getpid());
    Sh("ip netns add " + g_nf);
    Sh("ip netns add " + g_np);
    Sh("ip link add qvbf0 netns " + g_nf + " type veth peer name qvbp0 netns " + g_np);
    Sh("ip netns exec " + g_nf + " ip addr add 198.19.24.1/24 dev qvbf0");
    Sh("ip netns exec " + g_np + " ip addr add 198.19.24.2/24 dev qvbp0");
    for (const std::string& ns : {g_nf, g_np}) {
        Sh("ip netns exec " + ns + " ip link set lo up");
        Sh("ip netns exec " + ns + " ip link set " + (ns == g_nf ? "qvbf0" : "qvbp0") + " up");
    }
    // No port-unreachable answers: the datagrams end after the queue.
    Sh("ip netns exec " + g_nf + " iptables -w -A INPUT -p udp --dport " + std::to_string(kPort) + " -j DROP");

    const std::string allow_all = "<?xml version=\"1.0\"?>\n<fset>\n <SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                                  " <InterfaceConfig interface=\"0\"/>\n</fset>\n";
    double b1 = Baseline(seconds);
    double all = Filter(allow_all, seconds);
    double pol = Filter(PolicyXml(1000), seconds);
    double b2 = Baseline(seconds);
    double base = (b1 + b2) / 2;
    std::printf("accept-all libnetfilter_queue loop: %10.0f packets/s judged (%.0f before, %.0f after)\n", base, b1,
                b2);
    if (base > 0) {
        std::printf("qva_filter, allow-all:             %10.0f packets/s judged, ratio %.3f\n", all, all / base);
        std::printf("qva_filter, 1,000-rule policy:     %10.0f packets/s judged, ratio %.3f\n", pol, pol / base);
        goals.Check("qva_filter allow-all vs accept-all loop", all / base, ">=", 0.9, 3);
        goals.Check("qva_filter 1,000-rule policy vs accept-all loop", pol / base, ">=", 0.8, 3);
    } else {
        std::printf("nfqueue_bench: the baseline judged nothing\n");
        goals.Require("qva_filter allow-all vs accept-all loop", false, "no baseline", "a baseline");
    }
    for (const std::string& ns : {g_nf, g_np})
        Sh("ip netns del " + ns);
    Sh("rm -rf " + g_tmp);
    return goals.ExitCode();
}

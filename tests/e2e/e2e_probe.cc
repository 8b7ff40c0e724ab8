// Talks to a running filter over its main device for the end-to-end scripts:
//   e2e_probe log                 print each log record read from the device, one line each, until
//                                 killed; asks for a flush every 200 ms so merged records come too
//   e2e_probe bl add ADDR [MS [COUNT [list]]]  blacklist an IPv4 or IPv6 address (ioctl 8), lifetime
//                                 in ms (0 = never), or COUNT addresses from it; a refusal is printed
//                                 with its code, exit 1. With "list", then the list as `bl list` prints
//                                 it, read at once on the same descriptor, and "ms=N": the milliseconds
//                                 from the first add to the list's answer
//   e2e_probe bl del ADDR [COUNT] take them out again (ioctl 8 with the remove bit)
//   e2e_probe bl list             print the listed addresses (ioctl 9), IPv4 then IPv6, one a line
//   e2e_probe stat N...           print statistics counters N... (ioctl 6), "N=value" each
//   e2e_probe flood ADDR PORT COUNT SECONDS [RATE]
//                                 send COUNT 64-byte UDP datagrams to ADDR:PORT in batches
//                                 (sendmmsg), stopping early after SECONDS; with RATE at most that
//                                 many a second (as fast as the socket takes them without); prints
//                                 the number sent, also when ended by SIGTERM
//   e2e_probe count PORT          count the UDP datagrams arriving on PORT until SIGTERM; then
//                                 prints the count (those waiting in the socket included)
//   e2e_probe conns [MAX [PROTO]] print the connection list (ioctl 51), one entry a line; MAX 0
//                                 prints only the count
//   e2e_probe ioctls SECONDS [WAIT]
//                                 opens the device as soon as it appears (and again whenever it
//                                 goes) and asks for the interface table (ioctl 4) and the
//                                 statistics (ioctl 6) without a pause, for SECONDS from its first
//                                 open (waited for WAIT seconds at most, 60 unless given); prints the
//                                 opens, the ioctls answered and each kind of failure, as
//                                 "name=count" words
// Records are decoded by their byte offsets, not through the module's own record type.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/byteorder.h"
#include "common/qva_config.h"
#include "common/qva_ioctl.h"
#include "qvadev/qvadev.h"

namespace {

using qv::load_be16;
using qv::load_be32;
using qv::store_be32;

constexpr uint32_t kFlush = 0x11000000;
constexpr uint32_t kBlacklistSet = 0x08001800;
constexpr uint32_t kBlacklistGet = 0x09002C2C;
constexpr uint32_t kGetStats = 0x06008080;
constexpr size_t kRecord = 176;

struct block {
    uint64_t in, out;
    uint32_t in_len, out_len;
};

int open_dev()
{
    int fd = qvadev_open("/dev/qva", O_RDWR);
    if (fd < 0) {
        std::perror("e2e_probe: open /dev/qva");
        std::exit(1);
    }
    return fd;
}

std::string ipv4(const uint8_t* p)
{
    char s[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, p, s, sizeof s);
    return s;
}

std::string mac(const uint8_t* p)
{
    char s[18];
    std::snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
    return s;
}

// The transport fields of protocol proto at l4 (avail bytes there), each key with the prefix.
void print_l4(const char* prefix, unsigned proto, const uint8_t* l4, size_t avail)
{
    if ((proto == 6 || proto == 17) && avail >= 4)
        std::printf(" %ssport=%u %sdport=%u", prefix, load_be16(l4), prefix, load_be16(l4 + 2));
    if (proto == 6 && avail >= 14)
        std::printf(" %stcpflags=0x%02x", prefix, l4[13]);
    if (proto == 1 && avail >= 2)
        std::printf(" %sicmptype=%u %sicmpcode=%u", prefix, l4[0], prefix, l4[1]);
}

// One line per record: the decision fields and the packet it names, then what the attached data
// (n bytes of the frame) shows, its keys prefixed "pkt_".
void print_record(const uint8_t* r, size_t n)
{
    uint32_t flags = load_be32(r + 36);
    std::printf("action=%u status=%d event=%u dir=%s count=%u", load_be16(r + 20), int16_t(load_be16(r + 22)),
                load_be32(r + 24), flags & 0x8000 ? "out" : "in", load_be32(r + 96));
    std::printf(" sec=%u size=%u len=%u caplen=%u frame=%u flags=0x%x", load_be32(r), load_be32(r + 16),
                load_be32(r + 8), load_be32(r + 12), load_be32(r + 52), flags);
    if (flags & 0x2000)
        std::printf(" ifmac=%s", mac(r + 44).c_str());
    if (flags & 0x1000)
        std::printf(" ethdst=%s ethsrc=%s", mac(r + 102).c_str(), mac(r + 108).c_str());
    if (flags & 0x800) {
        const uint8_t* ip = r + 116;
        unsigned proto = ip[9];
        std::printf(" proto=%u src=%s dst=%s iplen=%u", proto, ipv4(ip + 12).c_str(), ipv4(ip + 16).c_str(),
                    load_be16(ip + 2));
        if (flags & 0x200)
            print_l4("", proto, r + 156, 20);
    }
    const uint8_t* d = r + kRecord;
    if (n >= 14 + 20 && load_be16(d + 12) == 0x0800 && d[14] >> 4 == 4) {
        const uint8_t* ip = d + 14;
        size_t ihl = (ip[0] & 15) * 4u;
        std::printf(" pkt_proto=%u pkt_src=%s pkt_dst=%s", ip[9], ipv4(ip + 12).c_str(), ipv4(ip + 16).c_str());
        if (n > 14 + ihl)
            print_l4("pkt_", ip[9], ip + ihl, n - 14 - ihl);
    }
    // The word at 32 (a rule's stream position) and the note, last so that patterns above still hold.
    unsigned note_len = load_be16(r + 56) < 16 ? load_be16(r + 56) : 16;
    std::printf(" word32=%u note=\"%.*s\"", load_be32(r + 32), int(note_len), reinterpret_cast<const char*>(r + 60));
    std::printf("\n");
    std::fflush(stdout);
}

int log_main()
{
    int rd = open_dev(), ctl = open_dev();
    std::thread([ctl] {
        for (;;) {
            block b{};
            qvadev_ioctl(ctl, kFlush, &b);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }).detach();
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        ssize_t n = qvadev_read(rd, buf.data(), buf.size());
        if (n < 0) {
            std::perror("e2e_probe: read");
            return 1;
        }
        // Records follow one another, each 176 bytes plus the data its length word at byte 8 names.
        for (size_t off = 0; off + kRecord <= size_t(n);) {
            const uint8_t* r = buf.data() + off;
            uint32_t len = load_be32(r + 8);
            size_t data = len > 160 ? len - 160 : 0;
            if (off + kRecord + data > size_t(n))
                data = size_t(n) - off - kRecord;
            print_record(r, data);
            off += kRecord + data;
        }
    }
}

// The blacklist (ioctl 9), IPv4 then IPv6, one address a line; 1 when refused.
int print_blacklist(int fd)
{
    std::vector<uint8_t> out(44 + 4096 * 20);
    block b{0, reinterpret_cast<uint64_t>(out.data()), 0, uint32_t(out.size())};
    int rc = qvadev_ioctl(fd, kBlacklistGet, &b);
    if (rc != 0) {
        std::fprintf(stderr, "e2e_probe: ioctl 9: %d\n", rc);
        return 1;
    }
    uint32_t v4_off = load_be32(&out[0]), n4 = load_be32(&out[12]);
    uint32_t v6_off = load_be32(&out[4]), n6 = load_be32(&out[16]);
    for (uint32_t i = 0; i < n4; i++)
        std::printf("%s\n", ipv4(&out[40 + v4_off + 4 * i]).c_str());
    for (uint32_t i = 0; i < n6; i++) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &out[40 + v6_off + 16 * i], text, sizeof text);
        std::printf("%s\n", text);
    }
    return 0;
}

int blacklist_main(int argc, char** argv)
{
    std::string op = argc > 2 ? argv[2] : "";
    int fd = open_dev();
    if (op == "list")
        return print_blacklist(fd);
    // An add followed by the list in one process: a second process's start may take longer, on a
    // loaded machine, than a short lifetime lasts.
    bool then_list = op == "add" && argc == 7 && std::strcmp(argv[6], "list") == 0;
    if (then_list)
        argc--;
    if ((op != "add" && op != "del") || argc < 4) {
        std::fprintf(stderr, "usage: e2e_probe bl add ADDR [MS [COUNT [list]]] | bl del ADDR [COUNT] | bl list\n");
        return 2;
    }
    uint8_t rec[24] = {};
    bool six = std::strchr(argv[3], ':') != nullptr;
    rec[0] = uint8_t((op == "del" ? 0x80 : 0) | (six ? 1 : 0)); // remove bit, family
    rec[1] = six ? 16 : 4;
    store_be32(rec + 4, op == "add" && argc > 4 ? uint32_t(std::strtoul(argv[4], nullptr, 0)) : 0);
    if (inet_pton(six ? AF_INET6 : AF_INET, argv[3], rec + 8) != 1) {
        std::fprintf(stderr, "e2e_probe: bad address %s\n", argv[3]);
        return 2;
    }
    // COUNT addresses from ADDR on (the last 32 bits counting up).
    int at = op == "add" ? 5 : 4;
    uint32_t count = argc > at ? uint32_t(std::strtoul(argv[at], nullptr, 0)) : 1;
    uint8_t* low = rec + 8 + (six ? 12 : 0);
    uint32_t first = load_be32(low), refused = 0;
    int last = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < count; i++) {
        store_be32(low, first + i);
        block b{reinterpret_cast<uint64_t>(rec), 0, sizeof rec, 0};
        if (int rc = qvadev_ioctl(fd, kBlacklistSet, &b); rc != 0)
            refused++, last = rc;
    }
    if (refused) {
        std::fprintf(stderr, "e2e_probe: ioctl 8: %d (%u of %u refused)\n", last, refused, count);
        return 1;
    }
    if (!then_list)
        return 0;
    if (print_blacklist(fd) != 0)
        return 1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("ms=%lld\n", static_cast<long long>(ms.count()));
    return 0;
}

int stat_main(int argc, char** argv)
{
    // Request: the 128-byte header announcing 166 counters, 11 pools and one CPU block.
    uint8_t req[128] = {};
    qv::store_be16(req + 112, 166);
    qv::store_be16(req + 114, 11);
    qv::store_be16(req + 116, 1);
    std::vector<uint8_t> out(1720);
    block b{reinterpret_cast<uint64_t>(req), reinterpret_cast<uint64_t>(out.data()), sizeof req,
            uint32_t(out.size())};
    int fd = open_dev();
    if (int rc = qvadev_ioctl(fd, kGetStats, &b); rc != 0) {
        std::fprintf(stderr, "e2e_probe: ioctl 6: %d\n", rc);
        return 1;
    }
    for (int i = 2; i < argc; i++) {
        unsigned n = unsigned(std::strtoul(argv[i], nullptr, 0));
        if (n >= 166)
            return 2;
        std::printf("%u=%llu\n", n, static_cast<unsigned long long>(qv::load_be64(&out[128 + 8 * n])));
    }
    return 0;
}

int ioctls_main(int argc, char** argv)
{
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10, appear = argc > 3 ? std::atof(argv[3]) : 60;
    auto after = [](double s) {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(s * 1000));
    };
    // The time is counted from the first open: a filter that takes long to start on a loaded machine
    // (its device comes after its hooks) leaves the client its whole time all the same.
    auto end = after(appear);
    bool opened = false;
    uint8_t req[128] = {};
    qv::store_be16(req + 112, 166);
    qv::store_be16(req + 114, 11);
    qv::store_be16(req + 116, 1);
    std::vector<uint8_t> stats(1720), table(4 + 148 * 32);
    unsigned long opens = 0, answered = 0, no_such = 0, other = 0;
    int last_other = 0;
    while (std::chrono::steady_clock::now() < end) {
        int fd = qvadev_open("/dev/qva", O_RDWR);
        if (fd < 0)
            continue; // not there (yet, or any more)
        if (!opened) {
            opened = true;
            end = after(seconds);
        }
        opens++;
        while (std::chrono::steady_clock::now() < end) {
            block t{0, reinterpret_cast<uint64_t>(table.data()), 0, uint32_t(table.size())};
            block st{reinterpret_cast<uint64_t>(req), reinterpret_cast<uint64_t>(stats.data()), sizeof req,
                     uint32_t(stats.size())};
            int rc = qvadev_ioctl(fd, QVA_IOCTL_GET_INTERFACES, &t);
            if (rc == 0)
                rc = qvadev_ioctl(fd, kGetStats, &st);
            if (rc == 0) {
                answered += 2;
                continue;
            }
            if (rc == -10003)
                no_such++;
            else
                other++, last_other = rc;
            break;
        }
        qvadev_close(fd);
    }
    std::printf("opens=%lu answered=%lu no_such_ioctl=%lu other_failures=%lu last_failure=%d\n", opens, answered,
                no_such, other, last_other);
    return 0;
}

std::atomic<bool> g_term;

void on_term(int)
{
    g_term = true;
}

int flood_main(int argc, char** argv)
{
    if (argc < 6)
        return 2;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(std::atoi(argv[3])));
    if (inet_pton(AF_INET, argv[2], &to.sin_addr) != 1)
        return 2;
    uint64_t count = std::strtoull(argv[4], nullptr, 0);
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::seconds(std::atoi(argv[5]));
    uint64_t rate = argc > 6 ? std::strtoull(argv[6], nullptr, 0) : 0;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("e2e_probe: flood socket");
        return 1;
    }
    constexpr int kBatch = 64;
    static uint8_t payload[kBatch][36]; // 20 + 8 + 36 = 64 bytes
    iovec iov[kBatch];
    mmsghdr msgs[kBatch] = {};
    for (int i = 0; i < kBatch; i++) {
        iov[i] = {payload[i], sizeof payload[i]};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    uint64_t sent = 0;
    while (!g_term && sent < count && std::chrono::steady_clock::now() < until) {
        if (rate) {
            // The next batch leaves when the datagrams sent so far are due at RATE.
            auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
            if (due > std::chrono::steady_clock::now())
                std::this_thread::sleep_until(due);
        }
        unsigned n = unsigned(count - sent < kBatch ? count - sent : kBatch);
        int k = sendmmsg(fd, msgs, n, 0);
        if (k > 0)
            sent += unsigned(k);
        else if (errno != ENOBUFS && errno != EAGAIN && errno != ECONNREFUSED)
            break;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(sent));
    return 0;
}

int count_main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_term = true; };
    sigaction(SIGTERM, &sa, nullptr);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::atoi(argv[2])));
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("e2e_probe: count socket");
        return 1;
    }
    // Ready once bound: the script waits for this line.
    std::fprintf(stderr, "listening\n");
    uint64_t got = 0;
    char buf[2048];
    while (!g_term) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
            got++;
    }
    // What arrived between the last read and the signal counts too.
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
        got++;
    std::printf("%llu\n", static_cast<unsigned long long>(got));
    return 0;
}

} // namespace

// Ioctl 51 decoded by its byte offsets: a 16-byte header, then 56-byte entries.
int conns_main(int argc, char** argv)
{
    unsigned max = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 0)) : 1000;
    unsigned proto = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 0)) : 0;
    uint8_t req[16] = {};
    qv::store_be16(req, 3);
    qv::store_be16(req + 4, uint16_t(max));
    req[12] = uint8_t(proto);
    std::vector<uint8_t> out(16 + 56 * size_t(max) + 16);
    block b{reinterpret_cast<uintptr_t>(req), reinterpret_cast<uintptr_t>(out.data()), sizeof req,
            uint32_t(out.size())};
    int fd = open_dev();
    int rc = qvadev_ioctl(fd, 0x33001010, &b);
    if (rc != 0) {
        std::fprintf(stderr, "e2e_probe: ioctl 51: %d\n", rc);
        return 1;
    }
    unsigned n = load_be16(out.data() + 4);
    if (max == 0) {
        std::printf("count=%u len=%u\n", n, b.out_len);
        return 0;
    }
    for (unsigned i = 0; i < n; i++) {
        const uint8_t* e = out.data() + 16 + 56 * i;
        std::printf("proto=%u local=%s:%u remote=%s:%u state=%u list=%u idle=%u\n", e[52], ipv4(e).c_str(),
                    load_be16(e + 48), ipv4(e + 16).c_str(), load_be16(e + 50), load_be32(e + 40), load_be32(e + 44),
                    load_be32(e + 32));
    }
    return 0;
}

// Ioctls 46-48 over the named tables: get PATH KEY, set PATH KEY VALUE, walk PATH [KEY].
int table_main(int argc, char** argv)
{
    std::string op = argc > 2 ? argv[2] : "";
    if (argc < 4 || (op != "get" && op != "set" && op != "walk") || (op != "walk" && argc < 5) ||
        (op == "set" && argc < 6)) {
        std::fprintf(stderr, "usage: e2e_probe table get PATH KEY | set PATH KEY VALUE | walk PATH [KEY]\n");
        return 2;
    }
    qva_table_entry_s e{};
    std::snprintf(e.path, sizeof e.path, "%s", argv[3]);
    if (argc > 4)
        std::memcpy(e.key, argv[4], strnlen(argv[4], sizeof e.key));  // a full-size key stays unterminated
    if (op == "set")
        e.value = uint32_t(std::strtoul(argv[5], nullptr, 0));
    if (op == "walk" && argc < 5)
        e.flags = QVA_TABLE_WALK_FIRST;
    e.check = qva_table_entry_sum(&e);
    qva_table_entry_s out{};
    uint32_t fn = op == "get" ? 46 : op == "set" ? 47 : 48;
    block b{reinterpret_cast<uintptr_t>(&e), reinterpret_cast<uintptr_t>(&out), sizeof e, sizeof out};
    int fd = open_dev();
    int rc = qvadev_ioctl(fd, qva_ioctl_cmd(fn, 0, 0), &b);
    if (rc != 0) {
        std::fprintf(stderr, "e2e_probe: ioctl %u: %d\n", unsigned(fn), rc);
        return 1;
    }
    if (op == "get")
        std::printf("%u\n", unsigned(out.value));
    else if (op == "walk")
        std::printf("%.32s %u%s\n", out.key, unsigned(out.value), out.flags & QVA_TABLE_IS_TABLE ? " table" : "");
    return 0;
}

int main(int argc, char** argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "log")
        return log_main();
    if (cmd == "bl")
        return blacklist_main(argc, argv);
    if (cmd == "stat")
        return stat_main(argc, argv);
    if (cmd == "flood")
        return flood_main(argc, argv);
    if (cmd == "count")
        return count_main(argc, argv);
    if (cmd == "conns")
        return conns_main(argc, argv);
    if (cmd == "table")
        return table_main(argc, argv);
    if (cmd == "ioctls")
        return ioctls_main(argc, argv);
    std::fprintf(stderr, "usage: e2e_probe log | bl add ADDR [MS] | bl del ADDR | bl list | stat N... |\n"
                         "       flood ADDR PORT COUNT SECONDS | count PORT | conns [MAX [PROTO]] |\n"
                         "       table get PATH KEY | table set PATH KEY VALUE | table walk PATH [KEY] |\n"
                         "       ioctls SECONDS [WAIT]\n");
    return 2;
}

// Drives the configuration thread's module operations against a running filter for the end-to-end
// scripts (devices through QVA_DEVDIR). One operation per run; results on standard output, the
// agent's events (1000, 1001, ...) on standard error.
//   qvi_probe open                      open the module and report
//   qvi_probe blacklist ADDR SECONDS    BlacklistIp: "added", "skipped" or "failed"
//   qvi_probe bl-list                   the listed IPv4 addresses, one a line
//   qvi_probe bl-clear                  BlacklistClear of IPv4 with report
//   qvi_probe var-set ID VALUE | var-get ID
//   qvi_probe standby ADDR              SetStandbyIp, then variable 60 in hexadecimal
//   qvi_probe ifmap                     "MAC INDEX" per interface of the module
//   qvi_probe version                   "major minor release build"
//   qvi_probe load FILE | clear         install or clear a compiled configuration
//   qvi_probe log N SECONDS             N records through GetDriverLog: "size=176 dlen=D data=L"
//   qvi_probe conntrack | conn-states | ssl-response
//   qvi_probe stats-dump | vars-dump | bl-dump
//   qvi_probe bench N                   records per second of GetDriverLog against a plain read loop
//   qvi_probe flood SRC DST PORT SECONDS [RATE]  UDP datagrams from SRC to DST:PORT, each from the next source
//                                       port, so that the filter logs every one of them apart
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/comm/DriverDumps.h"
#include "agent/comm/gf_dump.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/app/AgentApp.h"
#include "common/byteorder.h"
#include "common/qva_filter_vars.h"
#include "qvadev/qvadev.h"

using GFAgent::CConfigUpdateThread;

namespace {

int Usage()
{
    fprintf(stderr, "usage: qvi_probe OPERATION [ARGS]\n");
    return 2;
}

int PrintText(const std::optional<std::string>& text)
{
    if (!text)
        return 1;
    fputs(text->c_str(), stdout);
    return 0;
}

void OnTick(int) {}

// Records per second over n records: the plain device read loop, then GetDriverLog. Each reader stops
// after at most kReaderLimit: a read that waits for records that never come would wait for ever, so
// one signal (installed without SA_RESTART) at the limit interrupts a blocked read. The flood must
// outrun both readers for their rates to mean anything: a reader that got fewer records than asked
// fails the bench.
int Bench(CConfigUpdateThread& t, long n)
{
    using clock = std::chrono::steady_clock;
    constexpr long kReaderLimit = 50;
    struct sigaction tick {};
    tick.sa_handler = OnTick;
    sigemptyset(&tick.sa_mask);
    sigaction(SIGALRM, &tick, nullptr);
    const itimerval at_limit{{0, 0}, {kReaderLimit, 0}};
    const itimerval off{};

    int fd = qvadev_open(qvi_default_device(), O_RDWR);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    std::vector<uint8_t> buf(QVI_STREAM_BUFFER);
    long got = 0;
    auto start = clock::now();
    auto deadline = start + std::chrono::seconds(kReaderLimit);
    setitimer(ITIMER_REAL, &at_limit, nullptr);
    while (got < n && clock::now() < deadline) {
        ssize_t r = qvadev_read(fd, buf.data(), buf.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            perror("read");
            return 1;
        }
        // Whole records: a header, then its data when the flag says so.
        for (size_t at = 0; at + QVA_LOG_ENTRY_SIZE <= size_t(r); got++) {
            const uint8_t* h = buf.data() + at;
            at += QVA_LOG_ENTRY_SIZE;
            if (qv::load_be32(h + 84) & QVA_LD_DATA_FOLLOWS)
                at += qv::load_be16(h + 76);
        }
    }
    setitimer(ITIMER_REAL, &off, nullptr);
    double plain = got / std::chrono::duration<double>(clock::now() - start).count();
    qvadev_close(fd);
    long records = 0;
    start = clock::now();
    deadline = start + std::chrono::seconds(kReaderLimit);
    qva_log_entry_s header;
    std::vector<uint8_t> data;
    setitimer(ITIMER_REAL, &at_limit, nullptr);
    while (records < n && clock::now() < deadline)
        if (t.GetDriverLog(header, data))
            records++;
    setitimer(ITIMER_REAL, &off, nullptr);
    double agent = records / std::chrono::duration<double>(clock::now() - start).count();
    printf("plain read: %.0f records/s\nGetDriverLog: %.0f records/s\nratio: %.3f\n", plain, agent,
           plain > 0 ? agent / plain : 0.0);
    if (got < n || records < n) {
        fprintf(stderr,
                "qvi_probe bench: within %ld s the plain read got %ld of %ld records and GetDriverLog %ld of %ld: "
                "the flood was slower than the readers, so the rates measure the flood\n",
                kReaderLimit, got, n, records, n);
        return 1;
    }
    return 0;
}

// Raw IPv4/UDP datagrams with a new source port each; the module merges records of one flow.
int Flood(const char* src, const char* dst, int port, int seconds, long rate)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    in_addr from{};
    if (inet_pton(AF_INET, dst, &to.sin_addr) != 1 || inet_pton(AF_INET, src, &from) != 1)
        return Usage();
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) {
        perror("raw socket");
        return 1;
    }
    uint8_t pkt[20 + 8 + 16] = {};
    pkt[0] = 0x45;
    qv::store_be16(pkt + 2, sizeof pkt);
    pkt[8] = 64;
    pkt[9] = IPPROTO_UDP;
    std::memcpy(pkt + 12, &from, 4);
    std::memcpy(pkt + 16, &to.sin_addr, 4);
    qv::store_be16(pkt + 22, uint16_t(port));
    qv::store_be16(pkt + 24, 8 + 16);
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::seconds(seconds);
    unsigned long sent = 0;
    for (uint32_t sport = 1024; std::chrono::steady_clock::now() < until; sport = sport == 65535 ? 1024 : sport + 1) {
        // At most `rate` datagrams a second (0: as fast as the socket takes them).
        if (rate > 0 && sent % 64 == 0)
            std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / rate));
        qv::store_be16(pkt + 20, uint16_t(sport));
        if (sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(sizeof pkt))
            sent++;
    }
    printf("%lu\n", sent);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    std::string op = argv[1];
    if (op == "flood" && (argc == 6 || argc == 7))
        return Flood(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]), argc == 7 ? atol(argv[6]) : 0);
    CAgentApp app; // the host's own addresses for the blacklist
    CConfigUpdateThread t(qvi_default_device(), false);
    if (!t.OpenDriver(true)) {
        printf("not open: %d\n", int(t.GetLastDriverError()));
        return 1;
    }
    if (op == "open") {
        printf("open\n");
    } else if (op == "blacklist" && argc == 4) {
        in_addr a{};
        if (inet_pton(AF_INET, argv[2], &a) != 1)
            return Usage();
        bool skipped = false;
        bool ok = t.BlacklistIp(ntohl(a.s_addr), argv[2], uint32_t(atol(argv[3])), skipped);
        printf("%s\n", ok ? "added" : skipped ? "skipped" : "failed");
    } else if (op == "bl-list") {
        std::vector<uint8_t> r;
        if (!t.getDriverBlacklist(r))
            return 1;
        uint32_t off = qv::load_be32(r.data()), count = qv::load_be32(r.data() + 12);
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t* e = r.data() + 40 + off + 4 * i;
            printf("%d.%d.%d.%d\n", e[0], e[1], e[2], e[3]);
        }
    } else if (op == "bl-clear") {
        return t.BlacklistClear(0, true) ? 0 : 1;
    } else if (op == "var-set" && argc == 4) {
        return t.SetDriverVariable(uint32_t(strtoul(argv[2], nullptr, 0)), uint32_t(strtoul(argv[3], nullptr, 0)))
                   ? 0
                   : 1;
    } else if (op == "var-get" && argc == 3) {
        uint32_t id = uint32_t(strtoul(argv[2], nullptr, 0)), value = 0;
        qva_filter_variable_s var{id, 0};
        // Through the reporting path, so that a refused id shows its event and code.
        if (!t.getDriverVariables(&var, 1))
            return 1;
        printf("%u\n", var.value);
        return t.GetDriverVariable(id, value) && value == var.value ? 0 : 1;
    } else if (op == "standby" && argc == 3) {
        addrinfo hints{}, *res = nullptr;
        hints.ai_flags = AI_NUMERICHOST;
        if (getaddrinfo(argv[2], nullptr, &hints, &res) != 0)
            return Usage();
        bool ok = t.SetStandbyIp(res->ai_addr);
        freeaddrinfo(res);
        uint32_t value = 0;
        t.GetDriverVariable(QVA_VAR_STANDBY_DEST_IP, value);
        printf("%s 0x%08X\n", ok ? "set" : "refused", value);
    } else if (op == "ifmap") {
        std::map<std::string, int> map;
        if (!t.GetDriverInterfaceList(map))
            return 1;
        for (const auto& [mac, index] : map)
            printf("%s %d\n", mac.c_str(), index);
    } else if (op == "version") {
        uint16_t v[4];
        if (!t.getDriverVersion(v[0], v[1], v[2], v[3]))
            return 1;
        printf("%u %u %u %u\n", v[0], v[1], v[2], v[3]);
    } else if (op == "load" && argc == 3) {
        std::ifstream in(argv[2], std::ios::binary);
        std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return t.LoadDriverConfiguration(image.data(), uint32_t(image.size())) ? 0 : 1;
    } else if (op == "clear") {
        return t.ClearDriverConfiguration() ? 0 : 1;
    } else if (op == "log" && argc == 4) {
        long want = atol(argv[2]);
        std::atomic<bool> done{false};
        // A flush now and then delivers records the module still holds back for merging.
        std::thread flusher([&] {
            for (int i = 0; i < atoi(argv[3]) * 5 && !done; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                t.FlushDriverLogs();
            }
            if (!done) {
                fprintf(stderr, "timeout\n");
                fflush(stdout);
                _exit(1);
            }
        });
        for (long n = 0; n < want;) {
            qva_log_entry_s h;
            std::vector<uint8_t> data;
            if (!t.GetDriverLog(h, data))
                continue;
            uint32_t len = uint32_t(data.size());
            n++;
            printf("size=%u dlen=%u data=%u action=%u src=%d.%d.%d.%d proto=%u\n", h.size.get(), h.data_len.get(), len,
                   h.action.get(), h.ip[12], h.ip[13], h.ip[14], h.ip[15], h.ip[9]);
            fflush(stdout);
        }
        done = true;
        flusher.join();
    } else if (op == "conntrack") {
        std::vector<uint8_t> list;
        printf("%s\n", t.getDriverConnTrack(list) ? "table" : "no table");
    } else if (op == "conn-states") {
        qva_get_conn_states_s s{};
        printf("%s\n", t.getDriverConnStates(s) ? "states" : "no states");
    } else if (op == "ssl-response") {
        uint8_t response[8] = {};
        printf("%s\n", t.SSLResponse(response, sizeof response) ? "accepted" : "refused");
    } else if (op == "stats-dump") {
        return PrintText(GFAgent::AddDriverStatistics(t));
    } else if (op == "vars-dump") {
        return PrintText(GFAgent::AddDriverVariables(t));
    } else if (op == "bl-dump") {
        return PrintText(GFAgent::AddDriverBlacklist(t));
    } else if (op == "bench" && argc == 3) {
        return Bench(t, atol(argv[2]));
    } else {
        return Usage();
    }
    return 0;
}

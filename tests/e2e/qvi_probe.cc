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
//   qvi_probe bench SECONDS ROUNDS GOAL CPU per record of a plain read loop and of GetDriverLog, in
//                                       alternating rounds of SECONDS each, and their ratio against GOAL
//   qvi_probe flood SRC DST PORT SECONDS [RATE]  UDP datagrams from SRC to DST:PORT, each from the next source
//                                       port, so that the filter logs every one of them apart
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/comm/DriverDumps.h"
#include "agent/comm/gf_dump.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/app/AgentApp.h"
#include "common/bench_goal.h"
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

// What one reader got over its rounds.
struct ReaderTally {
    long records = 0;
    long lost = 0;          // sequence numbers skipped inside a round: records the ring took but the reader never got
    long whole_seconds = 0; // seconds of record time wholly inside a round
    long in_whole = 0;      // records (got or lost) stamped with those seconds
    double cpu = 0;         // this thread's CPU seconds while reading
    double wall = 0;
};

// One round's bookkeeping per record: its sequence number (records with data are numbered 1..65535 by the
// ring as it takes them, 0 never used) and how many records each second of record time held.
struct RoundTally {
    explicit RoundTally(uint32_t now) : base(now - 16) {}
    uint32_t base;
    long per_second[64] = {};
    uint32_t first = 0, last = 0;
    unsigned prev_seq = 0;
    long records = 0, lost = 0;

    void Add(uint32_t sec, unsigned seq)
    {
        long missed = 0;
        if (seq != 0 && prev_seq != 0)
            missed = long((seq + 65535 - prev_seq) % 65535) - 1;
        if (seq != 0)
            prev_seq = seq;
        if (missed > 0)
            lost += missed;
        if (records == 0 || sec < first)
            first = sec;
        if (sec > last)
            last = sec;
        records++;
        if (sec >= base && sec - base < 64)
            per_second[sec - base] += 1 + (missed > 0 ? missed : 0);
    }

    void Into(ReaderTally& r, double cpu, double wall) const
    {
        r.records += records;
        r.lost += lost;
        r.cpu += cpu;
        r.wall += wall;
        // The first and the last second are partly outside the round; those between lie wholly in it.
        for (uint32_t s = first + 1; records > 0 && s < last; s++)
            if (s >= base && s - base < 64) {
                r.whole_seconds++;
                r.in_whole += per_second[s - base];
            }
    }
};

double ThreadCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The CPU each log reader spends per record: the plain device read loop against GetDriverLog, in
// alternating rounds of round_s seconds each on the same filter, while the peer floods.
//
// Neither reader can be outrun: the filter's log ring admits records through a token bucket that holds
// at most 256 tokens and is refilled once per whole second of record time, so whatever the flood's rate,
// at most 256 records a second reach the ring, and both readers drain that easily. Their records per
// second are therefore the ring's rate, not theirs; what differs is the CPU this thread spends on each
// record it gets (thread CPU time over the records of each round). Ratio: plain read CPU per record over
// GetDriverLog's, the median of the rounds' ratios, so 1.0 means the agent's reader costs no more than a
// bare read loop.
//
// Faults: a reader that got nothing; a gap in the sequence numbers within a round (the ring took the
// record and the reader never delivered it); a reader whose whole seconds held under 90% of what the
// other reader's held (it let the ring stay full, so the ring refused records it would have taken); a
// ratio below the goal. Each round stops at its deadline; a timer a little later interrupts a read that
// waits for records that never come.
int Bench(long round_s, int rounds, double goal)
{
    using clock = std::chrono::steady_clock;
    // A round's seconds of record time must fit its tally; a round needs whole seconds inside it.
    if (round_s < 3 || round_s > 20 || rounds < 1)
        return Usage();
    struct sigaction tick {};
    tick.sa_handler = OnTick;
    sigemptyset(&tick.sa_mask);
    sigaction(SIGALRM, &tick, nullptr);
    const itimerval at_limit{{0, 0}, {round_s + 3, 0}};
    const itimerval off{};
    ReaderTally plain, agent;
    std::vector<double> round_ratios;
    std::vector<uint8_t> buf(QVI_STREAM_BUFFER);

    // The plain read loop: whole records out of each read, a header then its data when flagged.
    auto read_plain = [&](RoundTally& tally, double& cpu) {
        int fd = qvadev_open(qvi_default_device(), O_RDWR);
        if (fd < 0) {
            perror("open");
            return false;
        }
        auto start = clock::now();
        auto deadline = start + std::chrono::seconds(round_s);
        setitimer(ITIMER_REAL, &at_limit, nullptr);
        double cpu0 = ThreadCpu();
        bool ok = true;
        while (clock::now() < deadline) {
            ssize_t r = qvadev_read(fd, buf.data(), buf.size());
            if (r < 0 && errno == EINTR)
                break;
            if (r < 0) {
                perror("read");
                ok = false;
                break;
            }
            for (size_t at = 0; at + QVA_LOG_ENTRY_SIZE <= size_t(r);) {
                const uint8_t* h = buf.data() + at;
                at += QVA_LOG_ENTRY_SIZE;
                if (qv::load_be32(h + 84) & QVA_LD_DATA_FOLLOWS)
                    at += qv::load_be16(h + 76);
                tally.Add(qv::load_be32(h), qv::load_be16(h + 78));
            }
        }
        cpu = ThreadCpu() - cpu0;
        setitimer(ITIMER_REAL, &off, nullptr);
        tally.Into(plain, cpu, std::chrono::duration<double>(clock::now() - start).count());
        qvadev_close(fd);
        return ok;
    };
    // GetDriverLog on a handle of its own for the round: records it read ahead and had not handed out
    // when the round ended go with the handle instead of showing up as a gap in its next round.
    auto read_agent = [&](RoundTally& tally, double& cpu) {
        CConfigUpdateThread t(qvi_default_device(), false);
        if (!t.OpenDriver(true)) {
            printf("not open: %d\n", int(t.GetLastDriverError()));
            return false;
        }
        qva_log_entry_s header;
        std::vector<uint8_t> data;
        auto start = clock::now();
        auto deadline = start + std::chrono::seconds(round_s);
        setitimer(ITIMER_REAL, &at_limit, nullptr);
        double cpu0 = ThreadCpu();
        while (clock::now() < deadline)
            if (t.GetDriverLog(header, data))
                tally.Add(header.sec.get(), header.seq.get());
        cpu = ThreadCpu() - cpu0;
        setitimer(ITIMER_REAL, &off, nullptr);
        tally.Into(agent, cpu, std::chrono::duration<double>(clock::now() - start).count());
        return true;
    };

    for (int round = 0; round < rounds; round++) {
        // The reader that starts a round finds what the ring took while neither read, in one read: the
        // two take turns at it.
        RoundTally pr(uint32_t(time(nullptr))), ar(uint32_t(time(nullptr)));
        double plain_cpu = 0, agent_cpu = 0;
        bool ok = round % 2 ? read_agent(ar, agent_cpu) && read_plain(pr, plain_cpu)
                            : read_plain(pr, plain_cpu) && read_agent(ar, agent_cpu);
        if (!ok)
            return 1;
        double p_each = pr.records ? plain_cpu / double(pr.records) : 0.0;
        double a_each = ar.records ? agent_cpu / double(ar.records) : 0.0;
        round_ratios.push_back(a_each > 0 ? p_each / a_each : 0.0);
        printf("round %d (%s first): plain read %ld records, %.2f us CPU each; GetDriverLog %ld records, "
               "%.2f us CPU each; ratio %.3f\n",
               round + 1, round % 2 ? "GetDriverLog" : "plain read", pr.records, 1e6 * p_each, ar.records,
               1e6 * a_each, round_ratios.back());
    }

    auto per_record = [](const ReaderTally& r) { return r.records ? r.cpu / double(r.records) : 0.0; };
    auto admitted = [](const ReaderTally& r) { return r.whole_seconds ? double(r.in_whole) / double(r.whole_seconds) : 0.0; };
    // The median of the rounds' ratios: a round that another process's burst slowed tells little.
    std::sort(round_ratios.begin(), round_ratios.end());
    size_t mid = round_ratios.size() / 2;
    double ratio = round_ratios.empty() ? 0.0
                   : round_ratios.size() % 2 ? round_ratios[mid]
                                              : (round_ratios[mid - 1] + round_ratios[mid]) / 2;
    double pooled = per_record(agent) > 0 ? per_record(plain) / per_record(agent) : 0.0;
    const struct {
        const char* name;
        const ReaderTally& r;
    } readers[] = {{"plain read", plain}, {"GetDriverLog", agent}};
    for (const auto& [name, r] : readers)
        printf("%-13s %ld records in %.1f s: %.0f records/s, %.2f us CPU per record, %ld lost\n", name, r.records,
               r.wall, r.wall > 0 ? double(r.records) / r.wall : 0.0, 1e6 * per_record(r), r.lost);
    long seconds = plain.whole_seconds + agent.whole_seconds;
    printf("ring admitted %.1f records/s over %ld whole seconds (%.1f while the plain read ran, %.1f while "
           "GetDriverLog ran; its token bucket caps it at 256)\n",
           seconds ? double(plain.in_whole + agent.in_whole) / double(seconds) : 0.0, seconds, admitted(plain),
           admitted(agent));
    printf("ratio (CPU per record, plain read / GetDriverLog): %.3f, the median of %zu rounds (all records "
           "together: %.3f), goal %.2f\n",
           ratio, round_ratios.size(), pooled, goal);

    int faults = 0;
    for (const auto& [name, r] : readers) {
        if (r.records == 0) {
            fprintf(stderr, "qvi_probe bench: %s got no records\n", name);
            faults++;
        } else if (r.lost > 0) {
            fprintf(stderr, "qvi_probe bench: %s lost %ld records the ring had taken (gaps in their sequence numbers)\n",
                    name, r.lost);
            faults++;
        }
    }
    if (admitted(plain) < 0.9 * admitted(agent) || admitted(agent) < 0.9 * admitted(plain)) {
        fprintf(stderr,
                "qvi_probe bench: the ring took %.1f records/s while the plain read ran and %.1f while GetDriverLog "
                "ran: the slower one left it full\n",
                admitted(plain), admitted(agent));
        faults++;
    }
    qv::BenchGoals goals;
    if (!goals.Check("qvi_log_cpu_per_record", ratio, ">=", goal))
        fprintf(stderr, "qvi_probe bench: GetDriverLog costs %.2f us CPU per record against the plain read's %.2f: "
                        "median ratio %.3f under the goal %.2f\n",
                1e6 * per_record(agent), 1e6 * per_record(plain), ratio, goal);
    return faults || goals.Missed() ? 1 : 0;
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
            // Only IPv4 records count: the links' own IPv6 traffic (solicitations, listener reports)
            // may be logged by the same policy at any moment, and is shown apart.
            if (h.ip[0] >> 4 != 4) {
                printf("not IPv4: size=%u dlen=%u\n", h.size.get(), h.data_len.get());
                fflush(stdout);
                continue;
            }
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
    } else if (op == "bench" && argc == 5) {
        return Bench(atol(argv[2]), atoi(argv[3]), atof(argv[4]));
    } else {
        return Usage();
    }
    return 0;
}

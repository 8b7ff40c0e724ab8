// make bench: module log records per second from the device into qva_mpnp, against a plain device
// read-and-discard loop over the same producer in the same run.
//
// The module runs in this process, its devices served by the module host in a scratch directory. A
// producer thread writes records into the module's log ring, stamping their seconds so that the rate
// bucket (100 records per record-second, under a lone peer's share of 256) is never the limit, and holding
// back while 150 records wait (the ring's last quarter is kept for proven peers),
// so that no record is refused (counter 70 stays 0). Each phase drains N records: the plain loop with
// qvadev_read, the agent through the configuration thread's GetDriverLog, the log reader and the
// firewall logger, ending when the logger has written every record. The counts in qva_mpnp must sum
// to the records produced.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/app/AgentApp.h"
#include "agent/events/LogReaderThread.h"
#include "common/byteorder.h"
#include "common/qva_log.h"
#include "common/qva_stats.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_log.h"
#include "driver/core/core_stats.h"
#include "driver/host/host_device.h"
#include "qvadev/qvadev.h"
#include "common/bench_goal.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes `count` records into the ring; distinct records differ in their source port.
void Produce(core_log_state* log, uint64_t count, bool distinct, std::atomic<bool>& stop)
{
    uint32_t sec = 1700000000;
    uint8_t data[64];
    for (int i = 0; i < 64; ++i)
        data[i] = uint8_t(i);
    for (uint64_t i = 0; i < count && !stop; ++i) {
        while (((__atomic_load_n(&log->wr, __ATOMIC_ACQUIRE) - __atomic_load_n(&log->rd, __ATOMIC_ACQUIRE)) %
                CORE_LOG_SLOTS) >= 150) {
            if (stop)
                return;
            std::this_thread::yield();
        }
        if (i % 100 == 0)
            ++sec;
        qva_log_entry_s rec{};
        rec.sec = sec;
        rec.usec = uint32_t(i % 1000000);
        rec.size = QVA_LOG_ENTRY_SIZE;
        rec.action = 1;
        rec.event_id = 7;
        rec.flags = QVA_LF_ETH | QVA_LF_IPV4 | QVA_LF_TRANSPORT;
        rec.frame_len = 118;
        uint8_t* b = qva_log_bytes(&rec);
        b[114] = 0x08;
        b[116] = 0x45;
        b[125] = 17;
        qv::store_be32(b + 128, 0xC6120002);
        qv::store_be32(b + 132, 0xC6120001);
        qv::store_be16(b + 156, uint16_t(distinct ? 1024 + i % 60000 : 40000));
        qv::store_be16(b + 158, 7300);
        if (distinct)
            qv::store_be32(b + 128, 0xC6120002 + uint32_t(i / 60000));
        // A repeated record carries the same seconds as its run, so that its line stays the same.
        if (!distinct)
            rec.usec = 0;
        while (gf_log_to_ring_buffer(log, &rec, data, sizeof data, 256, CORE_LOG_SLOTS) < 0 && !stop)
            std::this_thread::yield();
    }
}

double Seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

double PlainLoop(const std::string& node, core_log_state* log, uint64_t n, bool distinct)
{
    int fd = qvadev_open(node.c_str(), O_RDWR);
    if (fd < 0) {
        std::perror("qvadev_open");
        std::exit(1);
    }
    std::vector<uint8_t> buf(65536);
    std::atomic<bool> stop{false};
    auto start = Clock::now();
    std::thread producer(Produce, log, n, distinct, std::ref(stop));
    uint64_t got = 0;
    while (got < n) {
        ssize_t r = qvadev_read(fd, buf.data(), buf.size());
        if (r <= 0)
            continue;
        for (size_t at = 0; at + QVA_LOG_ENTRY_SIZE <= size_t(r);) {
            const auto* e = reinterpret_cast<const qva_log_entry_s*>(buf.data() + at);
            at += QVA_LOG_ENTRY_SIZE + ((e->dflags.get() & QVA_LD_DATA_FOLLOWS) ? e->data_len.get() : 0);
            ++got;
        }
    }
    double t = Seconds(start);
    producer.join();
    qvadev_close(fd);
    return n / t;
}

// Sums the repeat counts of the lines (the third field from the end).
uint64_t CountsInLog(const std::string& dir)
{
    uint64_t sum = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("qva_mpnp", 0) != 0)
            continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            size_t c1 = line.rfind(',');
            size_t c2 = c1 == std::string::npos ? c1 : line.rfind(',', c1 - 1);
            size_t c3 = c2 == std::string::npos ? c2 : line.rfind(',', c2 - 1);
            if (c3 != std::string::npos)
                sum += std::strtoull(line.c_str() + c3 + 1, nullptr, 10);
        }
    }
    return sum;
}

// Issue-18 form: the configuration thread's GetDriverLog in a read-and-discard loop.
double GetDriverLogLoop(const std::string& node, core_log_state* log, uint64_t n, bool distinct)
{
    GFAgent::CConfigUpdateThread config(node, false);
    if (!config.OpenDriver())
        std::exit(1);
    std::atomic<bool> stop{false};
    auto start = Clock::now();
    std::thread producer(Produce, log, n, distinct, std::ref(stop));
    uint64_t got = 0;
    std::vector<uint8_t> data;
    while (got < n) {
        qva_log_entry_s entry;
        if (config.GetDriverLog(entry, data))
            ++got;
    }
    double t = Seconds(start);
    producer.join();
    config.CloseDriver();
    return n / t;
}

double AgentPath(CAgentApp& app, const std::string& node, core_log_state* log, uint64_t n, bool distinct,
                 uint64_t& logged)
{
    char tmpl[] = "/tmp/qva-logbench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    auto config = std::make_shared<GFAgent::CConfigUpdateThread>(node, false);
    if (!config->OpenDriver()) {
        std::fprintf(stderr, "log_reader_bench: the agent could not open %s\n", node.c_str());
        std::exit(1);
    }
    app.SetConfigUpdateThread(config);
    auto reader = std::make_shared<GFAgent::CLogReaderThread>(dir);
    std::atomic<bool> stop{false};
    auto start = Clock::now();
    reader->start(80, true);
    // Every line stays on disk: the size limit is raised past what the run writes.
    while (!reader->Logger(GFAgent::DRIVER_FIREWALL))
        std::this_thread::yield();
    reader->Logger(GFAgent::DRIVER_FIREWALL)->SetMaxFileSizeKiB(int64_t(1) << 30);
    std::thread producer(Produce, log, n, distinct, std::ref(stop));
    // Done when the logger has handled every record.
    while (true) {
        auto* logger = reader->Logger(GFAgent::DRIVER_FIREWALL);
        if (logger && logger->ProcessedRecords() >= n)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double t = Seconds(start);
    producer.join();
    reader->requestExit();
    reader->interrupt();
    while (reader->isRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reader->join();
    logged = CountsInLog(dir);
    if (getenv("QVA_BENCH_KEEP"))
        std::printf("kept %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir);
    app.SetConfigUpdateThread(nullptr);
    config->CloseDriver();
    return n / t;
}

} // namespace

int main(int argc, char** argv)
{
    uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    char tmpl[] = "/tmp/qva-logbench-dev-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("log_reader_bench: mkdtemp");
        return 1;
    }
    std::string devdir = tmpl;
    qvahost::SetDeviceDir(devdir);
    if (qvahost::Load() != 0) {
        std::fprintf(stderr, "log_reader_bench: the module did not load\n");
        std::filesystem::remove_all(devdir);
        return 1;
    }
    qv::BenchGoals goals;
    CAgentApp app;  // the loggers' syslog sender and the reader's flags read the application object
    core_log_state* log = &core_dom_alloc()->log;
    std::string node = devdir + "/qva";
    std::printf("records per phase: %llu\n", (unsigned long long)n);
    for (bool distinct : {true, false}) {
        // The best of three: other work on the machine only ever slows a run down.
        double plain = 0, getlog = 0, agent = 0;
        uint64_t logged = n;
        for (int run = 0; run < 3; ++run) {
            plain = std::max(plain, PlainLoop(node, log, n, distinct));
            getlog = std::max(getlog, GetDriverLogLoop(node, log, n, distinct));
            uint64_t got = 0;
            agent = std::max(agent, AgentPath(app, node, log, n, distinct, got));
            if (got != n)
                logged = got;
        }
        auto stats = std::make_unique<qva_stats_s>();
        qva_accum_cpu_stats(core_dom_alloc(), stats.get());
        uint64_t refused = stats->sum[CORE_STAT_LOG_REFUSED].get();
        std::printf("%-9s plain qvadev_read loop %9.0f records/s; GetDriverLog loop %9.0f records/s, ratio %.3f; "
                    "into qva_mpnp %9.0f records/s, ratio %.3f; logged %llu of %llu, refused by the ring %llu\n",
                    distinct ? "distinct" : "repeated", plain, getlog, getlog / plain, agent, agent / plain,
                    (unsigned long long)logged, (unsigned long long)n, (unsigned long long)refused);
        const std::string phase = distinct ? "distinct" : "repeated";
        goals.Check((phase + " records into qva_mpnp per second").c_str(), agent, ">=", 20000, 0);
        const std::string lost = std::to_string(n - std::min(n, logged) + refused);
        goals.Require((phase + " records lost").c_str(), logged == n && refused == 0, lost.c_str(), "== 0");
    }
    qvahost::Unload();
    std::filesystem::remove_all(devdir);
    return goals.ExitCode();
}

// The cost of the file change monitor to the rest of the host: unpacking a copy of a tree (default
// /usr/share/doc) outside every integrity rule without the monitor and with it (goal: at most 1.03 times
// as long with it), into a watched directory with it, and outside beside a bare reader of a whole file
// system's mark (what such a mark costs by the kernel's event generation alone), rounds alternating in
// one run; then how fast the monitor works through a full queue of events in a watched directory
// against a bare fanotify read loop of the same directory. integrity_realtime_bench [tree [rounds]]
#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/app/AgentApp.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/integrity/FanotifyEvents.h"
#include "agent/integrity/OnChangeThread.h"
#include "agent/integrity/SystemIntegrityThread.h"
#include "agent/integrity/bench/BenchTiming.h"
#include "qvacore/Log.h"
#include "common/bench_goal.h"

using namespace GFAgent;
using namespace integritybench;

namespace {
// Unpacks the archive into a fresh directory and removes it again (the removal is not timed). The
// write-back of earlier rounds is done before the clock starts, so that no round pays for another's.
double Unpack(const std::string& archive, const std::string& target)
{
    std::system(("rm -rf " + target + " && mkdir -p " + target + " && sync").c_str());
    double t = Run("tar -xf " + archive + " -C " + target);
    std::system(("rm -rf " + target).c_str());
    return t;
}

// Counts the records in what one read returned (records with names are not 8-byte aligned: each header
// is read by copy).
uint64_t CountRecords(const std::vector<char>& buffer, size_t length)
{
    uint64_t n = 0;
    for (size_t at = 0; at + sizeof(fanotify_event_metadata) <= length;) {
        fanotify_event_metadata m;
        std::memcpy(&m, buffer.data() + at, sizeof m);
        if (m.event_len < sizeof m)
            break;
        ++n;
        at += m.event_len;
    }
    return n;
}

// A descriptor with the monitor's flags and a mark on the file system of `path` or on the directory
// `path` with its entries; -1 when refused.
int BareMark(const std::string& path, bool fileSystem)
{
    int fd = fanotify_init(kFanotifyInitFlags, O_RDONLY | O_LARGEFILE);
    if (fd >= 0 && fanotify_mark(fd, FAN_MARK_ADD | (fileSystem ? FAN_MARK_FILESYSTEM : 0),
                                 fileSystem ? kFanotifyMask : kFanotifyDirectoryMask, AT_FDCWD, path.c_str()) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The order statistics that hold the true median of the rounds' distribution with 95% confidence (by
// the binomial distribution of the count of rounds below it, normal approximation): how far the median
// of this run may lie from that of another run on the same machine.
std::pair<double, double> MedianInterval(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const double n = static_cast<double>(values.size()), half = 0.98 * std::sqrt(n);
    const long low = std::max(1L, static_cast<long>(std::floor(n / 2 - half)));
    const long high = std::min(static_cast<long>(n), static_cast<long>(std::ceil(1 + n / 2 + half)));
    return {values[static_cast<size_t>(low - 1)], values[static_cast<size_t>(high - 1)]};
}

// The CPU time in seconds the thread has run so far (the kernel's scheduler account of it, in
// nanoseconds, not the ticks of its stat); -1 when it cannot be read.
double ThreadCpuSeconds(uint64_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long ns = 0;
    return in >> ns ? ns / 1e9 : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string source = argc > 1 ? argv[1] : "/usr/share/doc";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 31;
    char pattern[] = "/var/tmp/qv_realtime_bench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern, archive = dir + "/tree.tar", watched = dir + "/watched";
    const qv::BenchTreeRemover remove(dir);
    QvaCore::EnableLogging(false);
    if (Run("tar -cf " + archive + " -C " + source + " . 2>/dev/null") < 0 ||
        Run("mkdir -p " + watched + " && echo x > " + watched + "/file") < 0)
        return 1;
    Unpack(archive, dir + "/warm");  // warm the cache

    static const char* const files[] = {"qv_agent.db", "lca.db", "si.db", "am.db", "nvs.db"};
    CSqliteDatabase::InitializeSQLite();
    for (int id = 0; id < 5; ++id)
        CSqliteDatabase::SetDatabaseFilename(id, dir + "/" + files[id]);
    CSqliteDatabase::SetDatabaseKey(std::string("bench-key"));
    SDatabaseSchema schema = GetDatabaseSchema(DB_INTEGRITY);
    if (!DoDatabase(DB_INTEGRITY, schema.targetVersion, schema.scripts))
        return 1;
    CAgentApp app;
    const CSystemIntegrityThread::ConfigSource config =
        [watched](CSystemIntegrityThread::SSettings& s, std::vector<std::unique_ptr<GFRpc::CIntegrityRule>>* rules) {
        s.realtime = true;
        s.hashNames = "sha1";
        if (rules) {
            rules->clear();
            auto rule = std::make_unique<GFRpc::CIntegrityRule>();
            rule->id = 1;
            rule->name = "watched";
            rule->hash = "1";
            rule->allowOnChange = true;
            auto set = std::make_unique<GFRpc::CEntitySet>();
            set->directory = watched;
            set->onChange = true;
            auto item = std::make_unique<GFRpc::CNameItem>();
            item->value = "contents";
            set->attributes.push_back(std::move(item));
            rule->fileSets.push_back(std::move(set));
            rules->push_back(std::move(rule));
        }
        return true;
    };
    // The integrity thread with its monitor, once it has read its queue empty twice (its start, the catch-up
    // scan of the watched directory, is not what a running monitor costs); null when it did not start.
    auto startMonitor = [&config] {
        auto thread = std::make_unique<CSystemIntegrityThread>();
        thread->SetConfigSource(config);
        const int started = CSystemIntegrityOnChangeThread::s_Started.load();
        thread->start(50, true);
        for (int i = 0; i < 600 && CSystemIntegrityOnChangeThread::s_Started.load() == started; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (CSystemIntegrityOnChangeThread::s_Started.load() == started)
            thread.reset();
        const uint64_t emptied = CSystemIntegrityOnChangeThread::s_QueueEmptied.load();
        for (int i = 0; thread && i < 200 && CSystemIntegrityOnChangeThread::s_QueueEmptied.load() < emptied + 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return thread;
    };
    auto stopMonitor = [](std::unique_ptr<CSystemIntegrityThread>& thread) {
        thread->requestExit();
        thread->interrupt();
        thread->join();
        thread.reset();
    };
    // An unpack beside a bare reader of a whole file system's mark; -1 when the mark was refused.
    auto unpackBesideBareReader = [&archive, &dir] {
        const int fd = BareMark(dir, true);
        if (fd < 0)
            return -1.0;
        std::atomic<bool> done{false};
        std::thread reader([fd, &done] {
            std::vector<char> buffer(64 * 1024);
            while (!done.load()) {
                while (read(fd, buffer.data(), buffer.size()) > 0) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(kFanotifyReadIntervalMs));
            }
        });
        const double t = Unpack(archive, dir + "/out");
        done = true;
        reader.join();
        close(fd);
        return t;
    };

    // Each round times the unpack without the monitor, beside the bare reader and with the monitor, in
    // turned order every other round (an unpack runs slower or faster by its place in a round alone), and
    // each figure is the median of the rounds' own ratios, so that the other work of the machine, which
    // changes between rounds, falls on both sides of a ratio alike.
    std::vector<double> without, with, inside, bare, withRatio, insideRatio, bareRatio;
    std::unique_ptr<CSystemIntegrityThread> thread;
    for (int i = 0; i < rounds; ++i) {
        const bool monitorFirst = i % 2 == 1;
        double off = 0, beside = -1;
        if (!monitorFirst) {
            off = Unpack(archive, dir + "/out");
            beside = unpackBesideBareReader();
        }
        thread = startMonitor();
        if (!thread) {
            std::printf("the monitor did not start\n");
            return 1;
        }
        const double on = Unpack(archive, dir + "/out");
        const double in = Unpack(archive, watched + "/in");
        if (i + 1 < rounds || monitorFirst)
            stopMonitor(thread);
        if (monitorFirst) {
            beside = unpackBesideBareReader();
            off = Unpack(archive, dir + "/out");
        }
        without.push_back(off);
        with.push_back(on);
        inside.push_back(in);
        withRatio.push_back(on / off);
        insideRatio.push_back(in / off);
        if (beside >= 0) {
            bare.push_back(beside);
            bareRatio.push_back(beside / off);
        }
    }
    if (!thread && !(thread = startMonitor())) {
        std::printf("the monitor did not start\n");
        return 1;
    }

    // A queue filled while the monitor is held (6,000 new files in the watched directory: 12,000
    // events, below the kernel's queue limit), then released: the time until its reading first finds
    // the queue empty.
    const std::string burst = "cd " + watched + " && rm -f burst* && seq -f burst%g 6000 | xargs touch";
    CSystemIntegrityOnChangeThread::s_HoldMonitor = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::system(burst.c_str());
    const uint64_t readBefore = CSystemIntegrityOnChangeThread::s_EventsRead.load();
    const uint64_t emptiedBefore = CSystemIntegrityOnChangeThread::s_QueueEmptied.load();
    const uint64_t monitorTid = CSystemIntegrityOnChangeThread::s_ThreadId.load();
    const double cpuBefore = ThreadCpuSeconds(monitorTid);
    auto start = Clock::now();
    CSystemIntegrityOnChangeThread::s_HoldMonitor = false;
    while (CSystemIntegrityOnChangeThread::s_QueueEmptied.load() == emptiedBefore && Seconds(start) < 60)
        std::this_thread::yield();
    const double monitorSeconds = Seconds(start);
    const double cpuAfter = ThreadCpuSeconds(monitorTid);
    const uint64_t monitorEvents = CSystemIntegrityOnChangeThread::s_EventsRead.load() - readBefore;
    const double monitorRate = monitorEvents / std::max(monitorSeconds, 1e-6);
    stopMonitor(thread);
    const double withoutMedian = Median(without), withMedian = Median(with), ratio = Median(withRatio);
    const auto [ratioLow, ratioHigh] = MedianInterval(withRatio);
    std::printf("unpack outside every watched directory (%zu rounds): %.3f s without the monitor, %.3f s with it "
                "(medians); median of the rounds' ratios %.3f (95%% interval of the median %.3f to %.3f)\n",
                without.size(), withoutMedian, withMedian, ratio, ratioLow, ratioHigh);
    qv::BenchGoals goals;
    goals.Check("unpack outside watched directories with the monitor vs without (time)", ratio, "<=", 1.03, 3);
    std::printf("unpack into a watched directory with the monitor (%zu rounds): %.3f s (median); median of the rounds' "
                "ratios to without the monitor %.3f\n",
                inside.size(), Median(inside), Median(insideRatio));
    if (bare.empty()) {
        std::printf("the bare reader's file system mark was refused: no figure for such a mark's share\n");
    } else {
        std::printf("unpack outside beside a bare reader of a whole file system's mark (%zu rounds): %.3f s (median); "
                    "median of the rounds' ratios to without %.3f\n",
                    bare.size(), Median(bare), Median(bareRatio));
    }

    // The same burst through a bare read loop that only walks the records.
    std::system(("rm -f " + watched + "/burst*").c_str());
    int fd = BareMark(watched, false);
    double bareRate = 0;
    uint64_t bareEvents = 0;
    if (fd >= 0) {
        std::system(burst.c_str());
        std::vector<char> buffer(64 * 1024);
        auto bareStart = Clock::now();
        for (;;) {
            ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            bareEvents += CountRecords(buffer, static_cast<size_t>(n));
        }
        bareRate = bareEvents / std::max(Seconds(bareStart), 1e-6);
        close(fd);
    }
    std::printf("events worked through per second from a full queue: monitor %.0f (%llu events in %.3f s; %llu read, "
                "%llu dismissed in all), bare read loop %.0f (%llu events): ratio %.3f\n",
                monitorRate, static_cast<unsigned long long>(monitorEvents), monitorSeconds,
                static_cast<unsigned long long>(CSystemIntegrityOnChangeThread::s_EventsRead.load()),
                static_cast<unsigned long long>(CSystemIntegrityOnChangeThread::s_EventsDismissed.load()), bareRate,
                static_cast<unsigned long long>(bareEvents), bareRate > 0 ? monitorRate / bareRate : 0);
    // Its CPU time is what the events cost the host, whatever else the machine ran meanwhile (the time
    // above is shared with that).
    if (cpuBefore >= 0 && cpuAfter >= cpuBefore && monitorEvents > 0)
        std::printf("the monitor's CPU time per event from a full queue: %.1f us (%.3f s for %llu events)\n",
                    (cpuAfter - cpuBefore) * 1e6 / monitorEvents, cpuAfter - cpuBefore,
                    static_cast<unsigned long long>(monitorEvents));
    else
        std::printf("the monitor's CPU time could not be read\n");
    std::system(("rm -rf " + dir).c_str());
    return goals.ExitCode();
}

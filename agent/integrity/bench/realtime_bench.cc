// The cost of the file change monitor to the rest of the host: unpacking a copy of a tree (default
// /usr/share/doc) outside every integrity rule without the monitor and with it (goal: at most 1.03 times
// the CPU time with it), into a watched directory with it, and outside beside a bare reader of a whole
// file system's mark (what such a mark costs by the kernel's event generation alone), rounds alternating
// in one run; then how fast the monitor works through a full queue of events in a watched directory
// against a bare fanotify read loop of the same directory.
//
//   integrity_realtime_bench [tree [rounds]]
//   integrity_realtime_bench --arm plain|monitor [--rounds N] [--tree DIR]
//
// --arm runs the goal's unpacks of one side only, for timing from outside (scripts/bench-outside
// realtime): the same set-up, for `monitor` the monitor started and at rest as before a round's
// unpacks with it, then N unpacks as a round's, each with its untimed listing before and removal
// after; runs of N and 3N unpacks differ by 2N unpacks of that side, start-up and set-up taken out.
#include <fcntl.h>
#include <sched.h>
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
#include <map>
#include <memory>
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
// What one unpack cost: its wall time, and the CPU time of the whole process tree meanwhile: the tar
// with its shell (reaped when it returns) and this process, whose threads then are the monitor or the
// bare reader, if either runs. The monitor's notices never hold a writer up, so all it costs the
// unpack is CPU time, in the kernel's event generation in the writer and in its own thread; and CPU
// time, unlike the wall time, does not grow with the time the unpack waits for a processor or for the
// disk, which the rest of the machine decides.
struct SCost {
    double wall = -1, cpu = -1, own = -1;  // own: this process's share of the CPU time
};

// Unpacks the archive into a fresh directory and removes it again (the removal is not timed). The
// write-back of earlier rounds is done before the clock starts, so that no round pays for another's,
// and a listing of the archive, untimed, runs right before every unpack, so that each starts alike,
// with the archive just read and the processor busy (the unpack with the monitor would otherwise
// start right after the wait for the monitor's start, the one without after other work). A failed
// unpack has a wall time of -1.
SCost Unpack(const std::string& archive, const std::string& target)
{
    std::system(("rm -rf " + target + " && mkdir -p " + target + " && sync && tar -tf " + archive + " > /dev/null")
                    .c_str());
    const double own = CpuSeconds(RUSAGE_SELF), children = CpuSeconds(RUSAGE_CHILDREN);
    SCost cost;
    cost.wall = Run("tar -xf " + archive + " -C " + target);
    cost.own = CpuSeconds(RUSAGE_SELF) - own;
    cost.cpu = cost.own + CpuSeconds(RUSAGE_CHILDREN) - children;
    std::system(("rm -rf " + target).c_str());
    return cost;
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

// Every unpack, its shell and the monitor on one processor: on a virtual machine an unpack took a third
// more time on some processors than on others, on either side, and the rounds' ratios read 0.75, 1.0 or
// 1.4 by where each side ran, which no number of rounds evens out to 3 %.
void PinToOneProcessor()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    const int cpu = sched_getcpu();
    CPU_SET(cpu < 0 ? 0 : cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        std::perror("sched_setaffinity");
}

// What the unpacks work on: a fresh directory (removed on every way out) holding the archive of the
// tree, the watched directory and the integrity databases the monitor records into; the cache warmed
// by one unpack.
struct SSetUp {
    std::string dir, archive, watched;
    std::unique_ptr<qv::BenchTreeRemover> remove;
};

// False, with a message, when the directory, the archive or the databases could not be made.
bool SetUp(const std::string& source, SSetUp& s)
{
    char pattern[] = "/var/tmp/qv_realtime_bench.XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("integrity_realtime_bench: mkdtemp");
        return false;
    }
    s.dir = pattern;
    s.archive = s.dir + "/tree.tar";
    s.watched = s.dir + "/watched";
    s.remove = std::make_unique<qv::BenchTreeRemover>(s.dir);
    if (Run("tar -cf " + s.archive + " -C " + source + " . 2>/dev/null") < 0 ||
        Run("mkdir -p " + s.watched + " && echo x > " + s.watched + "/file") < 0) {
        std::fprintf(stderr, "integrity_realtime_bench: could not archive %s into %s\n", source.c_str(),
                     s.dir.c_str());
        return false;
    }
    Unpack(s.archive, s.dir + "/warm");  // warm the cache

    static const char* const files[] = {"qv_agent.db", "lca.db", "si.db", "am.db", "nvs.db"};
    CSqliteDatabase::InitializeSQLite();
    for (int id = 0; id < 5; ++id)
        CSqliteDatabase::SetDatabaseFilename(id, s.dir + "/" + files[id]);
    CSqliteDatabase::SetDatabaseKey(std::string("bench-key"));
    SDatabaseSchema schema = GetDatabaseSchema(DB_INTEGRITY);
    if (!DoDatabase(DB_INTEGRITY, schema.targetVersion, schema.scripts)) {
        std::fprintf(stderr, "integrity_realtime_bench: could not make the integrity database\n");
        return false;
    }
    return true;
}

// The integrity settings of the monitor: real time on, one on-change rule over the watched directory.
CSystemIntegrityThread::ConfigSource MonitorConfig(const std::string& watched)
{
    return [watched](CSystemIntegrityThread::SSettings& s, std::vector<std::unique_ptr<GFRpc::CIntegrityRule>>* rules) {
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
}

// Waits (a minute at most) until this process takes under 2% of a processor in a quarter of a second; a
// running monitor's reads of its queue take less.
void AtRest()
{
    for (int i = 0; i < 240; ++i) {
        const double cpu = CpuSeconds(RUSAGE_SELF);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (CpuSeconds(RUSAGE_SELF) - cpu < 0.005)
            return;
    }
}

// The integrity thread with its monitor, once it has read its queue empty twice and this process has
// come to rest (its start, the catch-up scan of the watched directory, which grows with the changes
// earlier rounds left recorded, is not what a running monitor costs); null when it did not start.
std::unique_ptr<CSystemIntegrityThread> StartMonitor(const CSystemIntegrityThread::ConfigSource& config)
{
    auto thread = std::make_unique<CSystemIntegrityThread>();
    thread->SetConfigSource(config);
    const int started = CSystemIntegrityOnChangeThread::s_Started.load();
    thread->start(50, true);
    // Its start applies what the last stop left recorded, the changes of a whole unpack into the
    // watched directory and of its removal, which may take minutes on a loaded machine.
    for (int i = 0; i < 1800 && CSystemIntegrityOnChangeThread::s_Started.load() == started; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (CSystemIntegrityOnChangeThread::s_Started.load() == started)
        thread.reset();
    const uint64_t emptied = CSystemIntegrityOnChangeThread::s_QueueEmptied.load();
    for (int i = 0; thread && i < 200 && CSystemIntegrityOnChangeThread::s_QueueEmptied.load() < emptied + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (thread)
        AtRest();
    return thread;
}

void StopMonitor(std::unique_ptr<CSystemIntegrityThread>& thread)
{
    StopThread(thread);
    AtRest();
}

// The entries of the archive (its listing's lines); 0 when it cannot be listed.
long long CountEntries(const std::string& archive)
{
    return CommandCount("tar -tf " + archive + " | wc -l");
}

// One side of the goal alone, `rounds` unpacks outside the watched directory as a round's: "plain"
// without the monitor, "monitor" with it started (and at rest) first and stopped after, both as a
// round does. Fails unless the monitor watched all the while: with it, every unpack makes its folder
// anew in the watched directory's parent, an event the monitor reads, so it must have read at least
// one an unpack while they ran, in the one thread it started; without it, none may have started.
int RunArm(const SSetUp& s, const std::string& arm, int rounds)
{
    const long long entries = CountEntries(s.archive);
    if (entries == 0) {
        std::fprintf(stderr, "integrity_realtime_bench: cannot list %s\n", s.archive.c_str());
        return 1;
    }
    std::unique_ptr<CSystemIntegrityThread> thread;
    if (arm == "monitor" && !(thread = StartMonitor(MonitorConfig(s.watched)))) {
        std::fprintf(stderr, "integrity_realtime_bench: the monitor did not start\n");
        return 1;
    }
    const uint64_t read = CSystemIntegrityOnChangeThread::s_EventsRead.load();
    const uint64_t monitorTid = CSystemIntegrityOnChangeThread::s_ThreadId.load();
    const double monitorBefore = thread ? ThreadCpuSeconds(monitorTid) : 0;
    double cpu = 0;
    int failed = 0;  // the unpack that failed, if one did
    for (int i = 0; i < rounds && !failed; ++i) {
        const SCost cost = Unpack(s.archive, s.dir + "/out");
        cpu += cost.cpu;
        if (cost.wall <= 0)
            failed = i + 1;
    }
    const double monitorCpu = thread ? ThreadCpuSeconds(monitorTid) - monitorBefore : 0;
    const uint64_t events = CSystemIntegrityOnChangeThread::s_EventsRead.load() - read;
    if (thread)
        StopMonitor(thread);  // it reads what its queue still holds before it ends
    if (failed) {
        std::fprintf(stderr, "integrity_realtime_bench: unpack %d failed\n", failed);
        return 1;
    }
    const uint64_t eventsWithStop = CSystemIntegrityOnChangeThread::s_EventsRead.load() - read;
    const int started = CSystemIntegrityOnChangeThread::s_Started.load();
    std::printf("integrity_realtime_bench --arm %s: %d unpacks of %lld entries, %.3f s of CPU in the unpacks; "
                "monitors started %d, events they read %llu (%llu with those read at the stop), their thread's "
                "CPU %.3f s\n",
                arm.c_str(), rounds, entries, cpu, started, static_cast<unsigned long long>(events),
                static_cast<unsigned long long>(eventsWithStop), monitorCpu);
    // Each unpack's folder is made and removed a good while before the next is made: its making at
    // least was read before the last unpack returned, by a monitor polling every 50 ms.
    const bool watched = arm == "monitor" ? started == 1 && events >= static_cast<uint64_t>(rounds) && monitorCpu > 0
                                          : started == 0 && eventsWithStop == 0;
    if (!watched) {
        std::fprintf(stderr, "integrity_realtime_bench: the arm %s did not run its path (%s)\n", arm.c_str(),
                     arm == "monitor" ? "want one monitor that read an event an unpack at least" : "want no monitor");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // integrity_realtime_bench [tree [rounds]], or one side alone with --arm (options only).
    std::map<std::string, std::string> options{{"--arm", ""}, {"--rounds", "1"}, {"--tree", "/usr/share/doc"}};
    const bool optioned = argc > 1 && std::strncmp(argv[1], "--", 2) == 0;
    const std::string& arm = options["--arm"];
    if (argc > 3 || optioned) {
        if (!qv::BenchOptions(argc, argv, options) || (arm != "plain" && arm != "monitor")) {
            std::fprintf(stderr, "usage: integrity_realtime_bench [tree [rounds]] | --arm plain|monitor [--rounds N] "
                                 "[--tree DIR]\n");
            return 2;
        }
    }
    const std::string source = optioned ? options["--tree"] : argc > 1 ? argv[1] : "/usr/share/doc";
    const int rounds = std::max(1, std::atoi(optioned ? options["--rounds"].c_str() : argc > 2 ? argv[2] : "41"));
    PinToOneProcessor();
    QvaCore::EnableLogging(false);
    SSetUp setUp;
    if (!SetUp(source, setUp))
        return 1;
    CAgentApp app;
    if (optioned)
        return RunArm(setUp, arm, rounds);
    const std::string &dir = setUp.dir, &archive = setUp.archive, &watched = setUp.watched;
    const CSystemIntegrityThread::ConfigSource config = MonitorConfig(watched);
    // An unpack beside a bare reader of a whole file system's mark; a wall time of -1 when the mark was
    // refused.
    auto unpackBesideBareReader = [&archive, &dir] {
        const int fd = BareMark(dir, true);
        if (fd < 0)
            return SCost{};
        std::atomic<bool> done{false};
        std::thread reader([fd, &done] {
            std::vector<char> buffer(64 * 1024);
            while (!done.load()) {
                while (read(fd, buffer.data(), buffer.size()) > 0) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(kFanotifyReadIntervalMs));
            }
        });
        const SCost cost = Unpack(archive, dir + "/out");
        done = true;
        reader.join();
        close(fd);
        return cost;
    };

    // Each round times the two unpacks of the goal in the order without, with, with, without: the
    // monitor starts after the first and stops before the last, and the round's ratio is that of the
    // sums, so that a machine that grows slower or faster in the course of a round (on a virtual
    // machine an unpack's CPU time also holds what the host took from its processor) falls on both
    // sides alike, and each side has one unpack right after the monitor's start or stop and one
    // right after an unpack of its own. Then, untimed against the goal, an unpack beside the bare
    // reader. Each figure is the median of the rounds' own ratios, so that the other work of the
    // machine, which changes between rounds, falls on both sides of a ratio alike.
    struct SSide {
        std::vector<double> wall, cpu, wallRatio, cpuRatio;  // the ratios to the round's unpack without
        void Add(const SCost& cost, const SCost& without)
        {
            wall.push_back(cost.wall);
            cpu.push_back(cost.cpu);
            wallRatio.push_back(cost.wall / without.wall);
            cpuRatio.push_back(cost.cpu / without.cpu);
        }
    };
    // A side's two unpacks of a round as one: the mean of their times and of this process's share.
    auto mean = [](const SCost& a, const SCost& b) {
        return SCost{(a.wall + b.wall) / 2, (a.cpu + b.cpu) / 2, (a.own + b.own) / 2};
    };
    SSide without, with, inside, bare;
    std::unique_ptr<CSystemIntegrityThread> thread;
    uint64_t eventsOutside = 0;  // what the monitor read during the unpacks outside
    for (int i = 0; i < rounds; ++i) {
        const SCost off1 = Unpack(archive, dir + "/out");
        thread = StartMonitor(config);
        if (!thread) {
            std::printf("the monitor did not start\n");
            return 1;
        }
        const uint64_t read = CSystemIntegrityOnChangeThread::s_EventsRead.load();
        const uint64_t monitorTid = CSystemIntegrityOnChangeThread::s_ThreadId.load();
        const double monitorBefore = ThreadCpuSeconds(monitorTid);
        const SCost on1 = Unpack(archive, dir + "/out");
        const SCost on2 = Unpack(archive, dir + "/out");
        const uint64_t events = CSystemIntegrityOnChangeThread::s_EventsRead.load() - read;
        const double monitorCpu = ThreadCpuSeconds(monitorTid) - monitorBefore;
        eventsOutside += events;
        StopMonitor(thread);
        const SCost off2 = Unpack(archive, dir + "/out");
        if (off1.wall <= 0 || on1.wall <= 0 || on2.wall <= 0 || off2.wall <= 0) {
            std::printf("an unpack failed\n");
            return 1;
        }
        const SCost off = mean(off1, off2), on = mean(on1, on2);
        without.Add(off, off);
        with.Add(on, off);
        const SCost beside = unpackBesideBareReader();
        if (beside.wall > 0)
            bare.Add(beside, off);
        // this process's share without the monitor is that of starting the unpacks
        std::printf("round %d: outside without the monitor %.3f + %.3f s (%.3f + %.3f s of CPU, %.3f s of it this "
                    "process's), with it %.3f + %.3f s (%.3f + %.3f s of CPU, %.3f s of it this process's, %.3f s the "
                    "monitor's thread's, which read %llu events): ratios %.3f (CPU), %.3f (wall)\n",
                    i + 1, off1.wall, off2.wall, off1.cpu, off2.cpu, off1.own + off2.own, on1.wall, on2.wall, on1.cpu,
                    on2.cpu, on1.own + on2.own, monitorCpu, static_cast<unsigned long long>(events), on.cpu / off.cpu,
                    on.wall / off.wall);
        std::fflush(stdout);
    }
    // Into the watched directory, in rounds of their own: the monitor's stop waits for the events of
    // that unpack and of its removal, which would part the unpacks of the goal by as long.
    for (int i = 0; i < std::max(1, rounds / 4); ++i) {
        const SCost off = Unpack(archive, dir + "/out");
        thread = StartMonitor(config);
        if (!thread) {
            std::printf("the monitor did not start\n");
            return 1;
        }
        const SCost in = Unpack(archive, watched + "/in");
        if (off.wall <= 0 || in.wall <= 0) {
            std::printf("an unpack failed\n");
            return 1;
        }
        inside.Add(in, off);
        if (i + 1 < std::max(1, rounds / 4))
            StopMonitor(thread);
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
    StopMonitor(thread);
    // The goal is read from the CPU time; the wall time, which the machine's other work adds to, is
    // printed beside it.
    auto interval = [](const std::vector<double>& ratios) {
        const auto [low, high] = MedianInterval(ratios);
        char text[64];
        std::snprintf(text, sizeof text, "%.3f (95%% interval of the median %.3f to %.3f)", Median(ratios), low, high);
        return std::string(text);
    };
    std::printf("unpack outside every watched directory (%zu rounds), medians: without the monitor %.3f s (%.3f s of "
                "CPU), with it %.3f s (%.3f s of CPU); median of the rounds' ratios, CPU time %s, wall time %s\n",
                without.wall.size(), Median(without.wall), Median(without.cpu), Median(with.wall), Median(with.cpu),
                interval(with.cpuRatio).c_str(), interval(with.wallRatio).c_str());
    // The marks lie on the watched directories and on their parents alone: of the unpacks outside
    // only the removal and making of the folder unpacked into, an entry of the watched directory's
    // parent, gives any.
    std::printf("events the monitor read during the unpacks outside: %llu in all\n",
                static_cast<unsigned long long>(eventsOutside));
    qv::BenchGoals goals;
    goals.Check("unpack outside watched directories with the monitor vs without (time)", Median(with.cpuRatio), "<=",
                1.03, 3);
    std::printf("unpack into a watched directory with the monitor (%zu rounds): %.3f s (median); median of the rounds' "
                "ratios to without the monitor, wall time %.3f (CPU time %.3f, less the events the monitor works "
                "through after the unpack)\n",
                inside.wall.size(), Median(inside.wall), Median(inside.wallRatio), Median(inside.cpuRatio));
    if (bare.wall.empty()) {
        std::printf("the bare reader's file system mark was refused: no figure for such a mark's share\n");
    } else {
        std::printf("unpack outside beside a bare reader of a whole file system's mark (%zu rounds): %.3f s (median); "
                    "median of the rounds' ratios to without, wall time %.3f, CPU time %.3f\n",
                    bare.wall.size(), Median(bare.wall), Median(bare.wallRatio), Median(bare.cpuRatio));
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

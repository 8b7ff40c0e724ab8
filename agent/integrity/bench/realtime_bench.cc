// The cost of the file change monitor to the rest of the host: unpacking a copy of a tree (default
// /usr/share/doc) outside every integrity rule, without the monitor, with it, and without it again, in
// one run (goal: at most 1.10 times as long with it); then how fast the monitor works through a full
// queue of such events against a bare fanotify read loop. integrity_realtime_bench [tree]
#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/AgentApp.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/integrity/OnChangeThread.h"
#include "agent/integrity/SystemIntegrityThread.h"
#include "agent/integrity/bench/BenchTiming.h"
#include "qvacore/Log.h"

using namespace GFAgent;
using namespace integritybench;

namespace {
// Unpacks the archive into a fresh directory and removes it again (the removal is not timed).
double Unpack(const std::string& archive, const std::string& target)
{
    std::system(("rm -rf " + target + " && mkdir -p " + target).c_str());
    double t = Run("tar -xf " + archive + " -C " + target);
    std::system(("rm -rf " + target).c_str());
    return t;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string source = argc > 1 ? argv[1] : "/usr/share/doc";
    char pattern[] = "/var/tmp/qv_realtime_bench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern, archive = dir + "/tree.tar", watched = dir + "/watched";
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
    auto thread = std::make_unique<CSystemIntegrityThread>();
    thread->SetConfigSource([watched](CSystemIntegrityThread::SSettings& s,
                                      std::vector<std::unique_ptr<GFRpc::CIntegrityRule>>* rules) {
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
    });

    // Without the monitor first, then alternately, so that drift of the machine falls on both.
    double without = 0, with = 0;
    const int rounds = 3;
    for (int i = 0; i < rounds; ++i)
        without += Unpack(archive, dir + "/out");
    thread->start(50, true);
    for (int i = 0; i < 600 && CSystemIntegrityOnChangeThread::s_Started.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (CSystemIntegrityOnChangeThread::s_Started.load() == 0) {
        std::printf("the monitor did not start\n");
        return 1;
    }
    for (int i = 0; i < rounds; ++i)
        with += Unpack(archive, dir + "/out");

    // A full queue: the monitor is held while the events pile up, then released and timed.
    CSystemIntegrityOnChangeThread::s_HoldMonitor = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t before = CSystemIntegrityOnChangeThread::s_EventsRead.load();
    std::system(("mkdir -p " + dir + "/burst && cd " + dir + "/burst && seq 15000 | xargs touch").c_str());
    auto start = Clock::now();
    CSystemIntegrityOnChangeThread::s_HoldMonitor = false;
    uint64_t last = before;
    for (int idle = 0; idle < 20;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        uint64_t now = CSystemIntegrityOnChangeThread::s_EventsRead.load();
        idle = now == last ? idle + 1 : 0;
        last = now;
    }
    const double monitorSeconds = Seconds(start) - 0.1;  // the idle tail
    const double monitorRate = (last - before) / std::max(monitorSeconds, 1e-6);
    thread->requestExit();
    thread->interrupt();
    thread->join();
    thread.reset();
    for (int i = 0; i < rounds; ++i)  // and without it again
        without += Unpack(archive, dir + "/out");
    std::printf("unpack outside every rule: %.3f s without the monitor, %.3f s with it: ratio %.3f (goal <= 1.10)\n",
                without / (2 * rounds), with / rounds, (with / rounds) / (without / (2 * rounds)));

    // The same burst through a bare read loop.
    int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME | FAN_REPORT_FID |
                               FAN_REPORT_TARGET_FID,
                           O_RDONLY);
    double bareRate = 0;
    if (fd >= 0 && fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                 FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_ATTRIB | FAN_RENAME | FAN_ONDIR, AT_FDCWD,
                                 dir.c_str()) == 0) {
        std::system(("rm -rf " + dir + "/burst && mkdir -p " + dir + "/burst && cd " + dir +
                     "/burst && seq 15000 | xargs touch")
                        .c_str());
        std::vector<char> buffer(64 * 1024);
        uint64_t events = 0;
        auto bare = Clock::now();
        for (int idle = 0; idle < 20;) {
            ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n <= 0) {
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            idle = 0;
            // records with names are not 8-byte aligned: read each header by copy
            for (size_t at = 0; at + sizeof(fanotify_event_metadata) <= static_cast<size_t>(n);) {
                fanotify_event_metadata m;
                std::memcpy(&m, buffer.data() + at, sizeof m);
                if (m.event_len < sizeof m)
                    break;
                ++events;
                at += m.event_len;
            }
        }
        bareRate = events / std::max(Seconds(bare) - 0.1, 1e-6);
        close(fd);
    }
    std::printf("events dismissed per second: monitor %.0f (%llu read, %llu dismissed in all), bare read loop %.0f: "
                "ratio %.3f\n",
                monitorRate, static_cast<unsigned long long>(CSystemIntegrityOnChangeThread::s_EventsRead.load()),
                static_cast<unsigned long long>(CSystemIntegrityOnChangeThread::s_EventsDismissed.load()), bareRate,
                bareRate > 0 ? monitorRate / bareRate : 0);
    std::system(("rm -rf " + dir).c_str());
    return 0;
}

// Real-time integrity monitoring (file changes through fanotify, the process poll) and the scanners of
// host data (users, groups, packages, listening ports), checked against what the system's own tools
// say: stat, getent, dpkg-query, ss and /proc.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/fanotify.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "agent/core/Syslogger.h"
#include "agent/integrity/FanotifyEvents.h"
#include "agent/integrity/HostMetaDataScanThread.h"
#include "agent/integrity/IntegrityScanThread.h"
#include "agent/integrity/OnChangeThread.h"
#include "agent/integrity/tests/IntegrityFixture.h"

using namespace integritytest;

namespace {

std::unique_ptr<GFRpc::CEntitySet> Set(std::vector<std::string> attributes, std::vector<std::string> patterns = {},
                                       std::vector<std::pair<std::string, std::string>> features = {})
{
    auto set = std::make_unique<GFRpc::CEntitySet>();
    for (auto& a : attributes) {
        auto item = std::make_unique<GFRpc::CNameItem>();
        item->value = a;
        set->attributes.push_back(std::move(item));
    }
    if (!patterns.empty() || !features.empty()) {
        auto block = std::make_unique<GFRpc::CIncludeExclude>();
        block->caseSensitive = "true";
        for (auto& p : patterns) {
            auto item = std::make_unique<GFRpc::CNameItem>();
            item->value = p;
            block->patterns.push_back(std::move(item));
        }
        for (auto& [name, value] : features) {
            auto f = std::make_unique<GFRpc::CFeature>();
            f->name = name;
            f->value = value;
            block->features.push_back(std::move(f));
        }
        set->includes.push_back(std::move(block));
    }
    return set;
}

std::unique_ptr<GFRpc::CIntegrityRule> Rule(int id)
{
    auto rule = std::make_unique<GFRpc::CIntegrityRule>();
    rule->id = id;
    rule->name = "rule " + std::to_string(id);
    rule->identifier = std::to_string(2000 + id);
    rule->severity = 2;
    rule->hash = "r" + std::to_string(id);
    return rule;
}

struct SEvent {
    int change;
    std::string type, key, user, process, description;
};

std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The names of the attributes an updated event's description lists, sorted.
std::set<std::string> DescribedNames(const std::string& description)
{
    std::set<std::string> names;
    std::istringstream in(description);
    std::string line;
    while (std::getline(in, line))
        names.insert(line.substr(0, line.find(':')));
    return names;
}

// The old and new value of one attribute of an updated event's description.
std::pair<std::string, std::string> DescribedValues(const std::string& description, const std::string& name)
{
    std::istringstream in(description);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            std::string pair = line.substr(name.size() + 1);
            size_t bar = pair.find('_');
            return {Base64Decode(pair.substr(0, bar)), Base64Decode(pair.substr(bar + 1))};
        }
    return {};
}

// What `chage -l -i` shows of a user, field by field ("Maximum number of days between password
// change" -> "30", dates as YYYY-MM-DD, "never").
std::map<std::string, std::string> ChageFields(const std::string& user)
{
    std::map<std::string, std::string> out;
    std::istringstream in(Shell("LC_ALL=C chage -l -i " + Quote(user)).output);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        auto strip = [](std::string text) {
            const size_t first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
            return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        };
        out[strip(line.substr(0, colon))] = strip(line.substr(colon + 1));
    }
    return out;
}

// The same fields from the values the user scanner recorded (days as milliseconds since 1970).
// Runs dpkg with ARGS, waiting up to a minute while another dpkg (another run of these tests, an
// upgrade) holds its lock; any other failure ends it at once. The exit status is dpkg's.
int Dpkg(const std::string& args)
{
    return Shell("for i in $(seq 120); do out=$(dpkg " + args +
                 " 2>&1) && exit 0; rc=$?; case $out in *lock*) sleep 0.5;; *) echo \"$out\" >&2; exit $rc;; esac; "
                 "done; exit 2")
        .status;
}

// A TCP port free on every address at this moment, chosen by the kernel; 0 when none could be had.
int FreeTcpPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

std::map<std::string, std::string> ChageFieldsOf(const std::map<std::string, std::string>& v)
{
    auto date = [](int64_t days) {
        time_t t = static_cast<time_t>(days) * 86400;
        tm utc;
        gmtime_r(&t, &utc);
        char text[16];
        strftime(text, sizeof text, "%Y-%m-%d", &utc);
        return std::string(text);
    };
    auto days = [&](const char* name) { return std::stoll(v.at(name)) / 86400000; };
    auto number = [&](const char* name) { return v.count(name) ? v.at(name) : std::string("-1"); };
    std::map<std::string, std::string> out;
    out["Last password change"] = v.count("passwordLastChanged") ? date(days("passwordLastChanged")) : "never";
    const bool never = v.at("passwordNeverExpires") == "true";
    out["Password expires"] =
        never || !v.count("passwordLastChanged")
            ? "never"
            : date(days("passwordLastChanged") + std::stoll(v.at("passwordExpiryInDays")));
    out["Password inactive"] =
        never || !v.count("passwordLastChanged") || !v.count("passwordExpiredDaysBeforeDisabled")
            ? "never"
            : date(days("passwordLastChanged") + std::stoll(v.at("passwordExpiryInDays")) +
                   std::stoll(v.at("passwordExpiredDaysBeforeDisabled")));
    out["Account expires"] = v.count("passwordExpiry") ? date(days("passwordExpiry")) : "never";
    out["Minimum number of days between password change"] = number("passwordMinDaysBetweenChanges");
    out["Maximum number of days between password change"] = number("passwordExpiryInDays");
    out["Number of days of warning before password expires"] = number("passwordWarningDays");
    return out;
}

class IntegrityLiveTest : public IntegrityScanTest {
protected:
    std::vector<SEvent> EventsAfter(int64_t id, const std::string& type = {})
    {
        std::vector<SEvent> out;
        auto stmt = m_Db.Prepare("SELECT change, IFNULL(entityType,''), IFNULL(key,''), IFNULL(user,''), "
                                 "IFNULL(process,''), IFNULL(description,'') FROM IntegrityEvents WHERE "
                                 "integrityEventId > ?1 AND change BETWEEN 1 AND 4 ORDER BY integrityEventId;");
        stmt.Bind(1, id);
        while (stmt.Step()) {
            SEvent e{stmt.GetInt(0), stmt.GetText(1), stmt.GetText(2), stmt.GetText(3), stmt.GetText(4),
                     stmt.GetText(5)};
            if (type.empty() || e.type == type)
                out.push_back(e);
        }
        return out;
    }
    int64_t LastEvent() { return Scalar("SELECT IFNULL(MAX(integrityEventId),0) FROM IntegrityEvents;"); }
    // Waits until `count` change events of the type follow `id`.
    std::vector<SEvent> WaitForEvents(int64_t id, size_t count, int seconds, const std::string& type = {})
    {
        std::vector<SEvent> events;
        for (int i = 0; i < seconds * 10; ++i) {
            events = EventsAfter(id, type);
            if (events.size() >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return events;
    }
    // Starts the thread with the rule, real-time changes on (quiet for 5 s), and waits for the first
    // scan's end and the monitor's start.
    void StartRealtime(std::unique_ptr<GFRpc::CIntegrityRule> rule)
    {
        // on-change file or directory sets: the monitor catches up with one scan when it starts
        const bool catchUp = std::any_of(rule->fileSets.begin(), rule->fileSets.end(),
                                         [](const auto& s) { return s->onChange; }) ||
                             std::any_of(rule->directorySets.begin(), rule->directorySets.end(),
                                         [](const auto& s) { return s->onChange; });
        std::vector<std::unique_ptr<GFRpc::CIntegrityRule>> rules;
        rules.push_back(std::move(rule));
        CSystemIntegrityThread::SSettings settings;
        settings.realtime = true;
        settings.onChangePeriod1 = 5000;
        settings.onChangePeriod2 = 30000;
        settings.hashNames = "sha1";
        const int started = CSystemIntegrityOnChangeThread::s_Started.load();
        StartThread(std::move(rules), settings);
        ASSERT_TRUE(WaitForScans(0, 1));
        for (int i = 0; i < 600 && CSystemIntegrityOnChangeThread::s_Started.load() == started; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_GT(CSystemIntegrityOnChangeThread::s_Started.load(), started);
        if (catchUp) {
            ASSERT_TRUE(WaitForScans(3, 1));
        }
    }
    // One rule whose file set watches the folder in real time (contents and size), following links or not.
    void WatchFolder(int ruleId, const std::string& root, bool followLinks = false)
    {
        auto rule = Rule(ruleId);
        rule->allowOnChange = true;
        auto files = Set({"contents", "size"});
        files->directory = root;
        files->onChange = true;
        if (followLinks)
            files->followLinks = true;
        rule->fileSets.push_back(std::move(files));
        StartRealtime(std::move(rule));
    }
    // Whether the kernel and file system take the monitor's own flags and marks: names and directory
    // handles (Linux 5.17 and later, a file system with file handles: ext4, xfs, btrfs; not overlayfs).
    bool FanotifyWorks()
    {
        int fd = fanotify_init(kFanotifyInitFlags, O_RDONLY);
        bool marked = fd >= 0 &&
                      fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFanotifyMask, AT_FDCWD,
                                    m_Dir.Path().c_str()) == 0 &&
                      fanotify_mark(fd, FAN_MARK_ADD, kFanotifyDirectoryMask, AT_FDCWD, m_Dir.Path().c_str()) == 0;
        const int error = errno;
        if (fd >= 0)
            close(fd);
        errno = error;
        return marked;
    }
    // "key sha1" of each current file record (names that begin with a dot left out), and the same of
    // the files below root by sha1sum: equal when the records are the files
    std::string FileRecords()
    {
        return Text("SELECT keyCanonical || ' ' || lower(IFNULL(value,'-')) FROM Entitys NATURAL LEFT JOIN (SELECT "
                    "entityId, value FROM Attributes WHERE name='sha1') WHERE entityType='File' AND supercededBy IS "
                    "NULL AND keyCanonical NOT LIKE '%/.%' ORDER BY keyCanonical;");
    }
    // The files as find lists them (find -L where links are followed), with their sha1sum.
    std::string FilesOnDisk(const std::string& root, bool followLinks = false)
    {
        return Shell(std::string("cd / && find ") + (followLinks ? "-L " : "") + Quote(root) +
                     " -type f ! -name '.*' 2>/dev/null | LC_ALL=C sort | xargs -r sha1sum | "
                     "awk '{ print $2 \" \" $1 }'")
            .output;
    }
    // Applied: no change row left in si.db and no scan running or asked for, and the records are the
    // files (twice, 6 s apart: nothing more came).
    bool Settled(const std::string& root, int seconds, bool followLinks = false)
    {
        auto quiet = [&] {
            return Scalar("SELECT COUNT(*) FROM RealtimeChanges;") == 0 &&
                   Scalar("SELECT (SELECT COUNT(*) FROM Scans WHERE endTime IS NULL) + (SELECT COUNT(*) FROM "
                          "ScanEntitySetIds WHERE scanId IS NULL);") == 0 &&
                   FileRecords() == FilesOnDisk(root, followLinks);
        };
        for (int i = 0; i < seconds * 2; ++i) {
            if (quiet()) {
                std::this_thread::sleep_for(std::chrono::seconds(6));
                if (quiet())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    }
    static std::multiset<std::string> Summary(const std::vector<SEvent>& events, const std::string& root)
    {
        std::multiset<std::string> out;
        for (const SEvent& e : events) {
            std::string key = e.key;
            for (size_t at; (at = key.find(root)) != std::string::npos;)
                key.erase(at, root.size());
            out.insert(std::to_string(e.change) + " " + key);
        }
        return out;
    }
};

}  // namespace

TEST(IntegrityRealtimeRecords, CondenseAndSetIdTables)
{
    using D = CIntegrityScanThread::SChangeDetail;
    struct Case {
        std::vector<D> in;
        std::vector<D> out;
    } cases[] = {
        // three updates by two users: one detail with both users on two lines, earliest first, latest last
        {{{2, 10, 11, "", "alice", "/bin/a"}, {2, 12, 15, "", "bob", "/bin/b"}, {2, 13, 14, "", "alice", "/bin/a"}},
         {{2, 10, 15, "", "alice\nbob", "/bin/a\n/bin/b"}}},
        // other codes split the runs and stay as they are
        {{{2, 1, 1, "", "u", ""}, {3, 2, 2, "", "u", ""}, {4, 3, 3, "/old", "", ""}, {2, 4, 9, "", "u", ""}},
         {{2, 1, 1, "", "u", ""}, {3, 2, 2, "", "u", ""}, {4, 3, 3, "/old", "", ""}, {2, 4, 9, "", "u", ""}}},
        // unlinked and made again (a save through a link): the file exists, changed: an update, which
        // joins the updates before it; the writes after the creation belong to it
        {{{3, 2, 2, "", "u", "/bin/rm"}, {1, 3, 3, "", "u", "/bin/ln"}, {2, 4, 9, "", "v", "/bin/ln"}},
         {{2, 2, 9, "", "u\nv", "/bin/rm\n/bin/ln"}}},
        {{{2, 1, 1, "", "u", ""}, {3, 2, 2, "", "u", ""}, {1, 3, 3, "", "u", ""}}, {{2, 1, 3, "", "u", ""}}},
        // made, unlinked and made again: one creation; made and unlinked: both stay
        {{{1, 1, 1, "", "", ""}, {3, 2, 2, "", "", ""}, {1, 3, 5, "", "", ""}}, {{1, 1, 5, "", "", ""}}},
        {{{1, 1, 1, "", "", ""}, {3, 2, 2, "", "", ""}}, {{1, 1, 1, "", "", ""}, {3, 2, 2, "", "", ""}}},
        // deleted, made and deleted again: it is gone
        {{{3, 1, 1, "", "", ""}, {1, 2, 2, "", "", ""}, {3, 3, 3, "", "", ""}},
         {{2, 1, 2, "", "", ""}, {3, 3, 3, "", "", ""}}},
        {{{4, 1, 1, "/a", "", ""}, {4, 2, 2, "/b", "", ""}}, {{4, 1, 1, "/a", "", ""}, {4, 2, 2, "/b", "", ""}}},
        {{}, {}},
    };
    for (auto& c : cases) {
        CIntegrityScanThread::CondenseChangeRecords(c.in);
        ASSERT_EQ(c.in.size(), c.out.size());
        for (size_t i = 0; i < c.out.size(); ++i) {
            EXPECT_EQ(c.in[i].change, c.out[i].change);
            EXPECT_EQ(c.in[i].whenChangedFirst, c.out[i].whenChangedFirst);
            EXPECT_EQ(c.in[i].whenChangedLast, c.out[i].whenChangedLast);
            EXPECT_EQ(c.in[i].user, c.out[i].user);
            EXPECT_EQ(c.in[i].process, c.out[i].process);
            EXPECT_EQ(c.in[i].keyCanonicalOld, c.out[i].keyCanonicalOld);
        }
    }
    // Settled by the name as it is now: whatever order the notices came in, a name that exists was
    // updated (a creation where nothing is stored) and one that is gone deleted, or nothing at all.
    using P = CIntegrityScanThread::Presence;
    struct SettleCase {
        std::vector<D> in;
        P presence;
        bool haveCurrent;
        int change;  // 0: nothing to apply
        int64_t first, last;
        std::string users;
    } settles[] = {
        // one merged notice of unlink and create, read as create, update, delete: it exists
        {{{1, 5, 5, "", "u", ""}, {2, 5, 5, "", "u", ""}, {3, 5, 5, "", "u", ""}}, P::Present, true, 2, 5, 5, "u"},
        {{{1, 5, 5, "", "u", ""}, {3, 5, 5, "", "u", ""}}, P::Present, false, 2, 5, 5, "u"},
        // a temporary name saved a hundred times and renamed away: nothing stored, nothing to do
        {{{1, 1, 1, "", "", ""}, {2, 1, 2, "", "", ""}, {1, 3, 3, "", "", ""}, {2, 3, 4, "", "", ""}},
         P::Gone, false, 0, 0, 0, ""},
        // gone, with records: deleted, whatever the last notice said
        {{{2, 1, 1, "", "a", ""}, {1, 2, 2, "", "b", ""}}, P::Gone, true, 3, 1, 2, "a\nb"},
        // renamed onto: what came before the rename was replaced by it; after it, an update
        {{{3, 1, 1, "", "", ""}, {4, 2, 2, "/t", "", ""}}, P::Present, true, 0, 0, 0, ""},
        {{{3, 1, 1, "", "", ""}, {4, 2, 2, "/t", "", ""}, {2, 3, 4, "", "w", ""}}, P::Present, true, 2, 3, 4, "w"},
        // renamed onto, its records gone elsewhere since: made again from the file
        {{{4, 2, 2, "/t", "v", ""}}, P::Present, false, 2, 2, 2, "v"},
        // renamed onto and gone since: what is still current of it goes
        {{{4, 2, 2, "/t", "", ""}}, P::Gone, true, 3, 2, 2, ""},
        // base changes alone are left to the rescan they ask for
        {{{-1000000, 1, 1, "", "", ""}}, P::Present, false, 0, 0, 0, ""},
    };
    for (const auto& c : settles) {
        auto settled = CIntegrityScanThread::SettleChangeRecords(c.in, c.presence, c.haveCurrent);
        ASSERT_EQ(settled.has_value(), c.change != 0) << &c - settles;
        if (!settled)
            continue;
        EXPECT_EQ(settled->change, c.change) << &c - settles;
        EXPECT_EQ(settled->whenChangedFirst, c.first) << &c - settles;
        EXPECT_EQ(settled->whenChangedLast, c.last) << &c - settles;
        EXPECT_EQ(settled->user, c.users) << &c - settles;
        EXPECT_EQ(settled->keyCanonicalOld, "") << &c - settles;
    }
    struct IdCase {
        const char* text;
        bool ok;
        const char* leaf;
        std::set<int64_t> ids;
    } idCases[] = {
        {"(1)", true, "", {1}},          {"(3,1,2)", true, "", {1, 2, 3}}, {"File(7,8)", true, "File", {7, 8}},
        {"()", false, "", {}},           {"(1,,2)", false, "", {}},        {"(1,x)", false, "", {}},
        {"1,2", false, "", {}},          {"(-1)", false, "", {}},          {"F1(2)", false, "", {}},
        {"(99999999999999999999)", false, "", {}},
    };
    for (const auto& c : idCases) {
        std::string leaf;
        std::set<int64_t> ids;
        EXPECT_EQ(CIntegrityScanThread::ParseEntitySetIds(c.text, leaf, ids), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(leaf, c.leaf) << c.text;
            EXPECT_EQ(ids, c.ids) << c.text;
        }
    }
}

TEST(IntegrityRealtimeRecords, FanotifyRecordsParse)
{
    // Records as the kernel lays them out: metadata, then info records (header, fsid, file handle,
    // name), each padded to 4 bytes.
    auto fid = [](uint8_t type, const std::string& handle, const std::string& name) {
        std::string r(4, '\0');
        r += std::string(8, 'F');  // fsid
        uint32_t bytes = static_cast<uint32_t>(handle.size());
        int32_t handleType = 1;
        r.append(reinterpret_cast<const char*>(&bytes), 4);
        r.append(reinterpret_cast<const char*>(&handleType), 4);
        r += handle + name;
        if (!name.empty() || type != FAN_EVENT_INFO_TYPE_FID)
            r += '\0';
        while (r.size() % 4)
            r += '\0';
        r[0] = static_cast<char>(type);
        uint16_t len = static_cast<uint16_t>(r.size());
        std::memcpy(&r[2], &len, 2);
        return r;
    };
    auto event = [](uint64_t mask, int32_t pid, const std::string& infos) {
        fanotify_event_metadata m{};
        m.event_len = static_cast<uint32_t>(sizeof m + infos.size());
        m.vers = FANOTIFY_METADATA_VERSION;
        m.metadata_len = sizeof m;
        m.mask = mask;
        m.fd = FAN_NOFD;
        m.pid = pid;
        return std::string(reinterpret_cast<const char*>(&m), sizeof m) + infos;
    };
    std::string buffer = event(FAN_CREATE, 42, fid(FAN_EVENT_INFO_TYPE_DFID_NAME, "dirhandle", "new.txt") +
                                                   fid(FAN_EVENT_INFO_TYPE_FID, "filehandle", "")) +
                         event(FAN_RENAME | FAN_ONDIR, 7,
                               fid(FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, "d1", "a") +
                                   fid(FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, "d2", "b")) +
                         event(FAN_Q_OVERFLOW, -1, "");
    std::vector<SFanotifyEvent> seen;
    auto collect = [&](const SFanotifyEvent& e) { seen.push_back(e); };
    EXPECT_TRUE(ParseFanotifyEvents(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(), collect));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].pid, 42);
    EXPECT_EQ(seen[0].entry.name, "new.txt");
    EXPECT_EQ(seen[0].entry.handleBytes, "dirhandle");
    // the object's own handle, where the event has one (not carried over to the next event)
    EXPECT_TRUE(seen[0].object.present);
    EXPECT_EQ(seen[0].object.handleBytes, "filehandle");
    EXPECT_FALSE(seen[1].object.present);
    EXPECT_EQ(seen[1].oldName.name, "a");
    EXPECT_EQ(seen[1].newName.name, "b");
    EXPECT_NE(seen[1].oldName.handle, seen[1].newName.handle);
    EXPECT_TRUE(seen[2].overflow);
    // cut anywhere, or with a lying length: the complete events before the fault, never more
    for (size_t cut = 0; cut < buffer.size(); cut += 3) {
        seen.clear();
        ParseFanotifyEvents(reinterpret_cast<const uint8_t*>(buffer.data()), cut, collect);
        EXPECT_LE(seen.size(), 3u);
    }
    std::string bad = buffer;
    bad[sizeof(fanotify_event_metadata) + 2] = 127;  // info length beyond the event
    seen.clear();
    EXPECT_FALSE(ParseFanotifyEvents(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), collect));
    EXPECT_TRUE(seen.empty());
}

TEST(IntegrityHostKeyMatch, FeaturesAndFriendlyValues)
{
    const auto* process = HostMetaDataKeyMatcher("Process");
    const auto* user = HostMetaDataKeyMatcher("User");
    const auto* software = HostMetaDataKeyMatcher("InstalledSoftware");
    const auto* port = HostMetaDataKeyMatcher("Port");
    ASSERT_TRUE(process && user && software && port);
    QvaCore::CHostMetaData root, nobody, pkg, listen, group;
    root.key = "bash/1";
    root.AppendAttribute("pid", "1");
    root.AppendAttribute("userId", "0");
    root.AppendAttribute("user", "Root");
    nobody.key = "sleep/2";
    nobody.AppendAttribute("userId", "65534");
    nobody.AppendAttribute("user", "nobody");
    pkg.key = "qvpkg";
    pkg.AppendAttribute("name", "QV package");
    pkg.AppendAttribute("version", "1.0");
    // a port record begins with "protocol"; its names are not sorted
    listen.key = "tcp:0.0.0.0:1";
    for (auto [n, v] : {std::pair{"protocol", "tcp"}, {"process", "socat"}, {"user", ""}, {"userId", "4242"}})
        listen.AppendAttribute(n, v);
    group.key = "alice";
    group.AppendAttribute("logonShell", "/bin/bash");
    group.AppendAttribute("group", "100");
    group.AppendAttribute("groupFriendly", "users");

    using F = CSystemIntegrityKeyMatch::Feature;
    using Blocks = CSystemIntegrityKeyMatch::Blocks;
    auto blocks = [](F f) {
        Blocks b(1);
        b[0].features.push_back(f);
        return b;
    };
    struct Case {
        const CHostMetaDataIntegrityScanThread::CKeyMatch* matcher;
        const QvaCore::CHostMetaData* record;
        F feature;
        bool match;
    } cases[] = {
        {process, &root, {"user", "ro*", 0}, true},       // the name, not the id; case code 0 ignores case
        {process, &root, {"user", "ro*", 1}, false},      // case-sensitive: "Root"
        {process, &root, {"USER", "Ro*", 1}, true},       // feature names without regard to case
        {process, &nobody, {"user", "ro*", 0}, false},
        {process, &root, {"user", "0", 0}, false},        // the numeric id is not the name
        {software, &pkg, {"name", "qv*", 0}, true},
        {software, &pkg, {"version", "2.*", 1}, true},    // not a feature of the type: does not limit
        {user, &group, {"logonShell", "*/bash", 1}, true},
        {user, &group, {"group", "users", 1}, true},      // groups by their names
        {user, &group, {"group", "100", 1}, false},
        {port, &listen, {"process", "soc?t", 1}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.matcher->EntityMatches("", c.record->key, reinterpret_cast<intptr_t>(c.record), blocks(c.feature)),
                  c.match)
            << c.record->key << " " << c.feature.name << "=" << c.feature.value << " case " << c.feature.caseSensitive;
    // the friendly value is found wherever it stands in the record
    std::string value, friendly;
    ASSERT_TRUE(port->FindAttribute(listen, "user", value, friendly));
    EXPECT_EQ(value, "4242");
    EXPECT_EQ(friendly, "");
    ASSERT_TRUE(process->FindAttribute(root, "user", value, friendly));
    EXPECT_EQ(value, "0");
    EXPECT_EQ(friendly, "Root");
    // patterns of host keys are wildcards over the whole key
    Blocks byKey(1);
    byKey[0].patterns.push_back({"sleep/*", "", 1, nullptr});
    EXPECT_TRUE(process->EntityMatches("", nobody.key, reinterpret_cast<intptr_t>(&nobody), byKey));
    EXPECT_FALSE(process->EntityMatches("", root.key, reinterpret_cast<intptr_t>(&root), byKey));
}

// Users, groups, a package and a listening port, baseline and two scans for changes, against useradd,
// chage, passwd, gpasswd, dpkg and socat.
TEST_F(IntegrityLiveTest, HostDataScansFollowTheSystemTools)
{
    const std::string user = "qvit" + std::to_string(getpid() % 100000), group = user + "g",
                      package = "qvit-pkg-" + std::to_string(getpid() % 100000);
    // a port nobody listens on now: a fixed one collides with another run of this test, or with a
    // listener a killed run left behind
    const std::string port = std::to_string(FreeTcpPort()), portKey = "tcp:0.0.0.0:" + port;
    ASSERT_NE(port, "0");
    Shell("userdel " + user + " 2>/dev/null; groupdel " + group + " 2>/dev/null; dpkg -r " + package +
          " >/dev/null 2>&1");
    auto rule = Rule(3);
    rule->userSets.push_back(Set({"logonShell", "lockedOut", "passwordExpiryInDays", "passwordNeverExpires",
                                  "passwordExpiry", "homeFolder", "passwordLastChanged",
                                  "passwordMinDaysBetweenChanges", "passwordWarningDays",
                                  "passwordExpiredDaysBeforeDisabled"},
                                 {user}));
    rule->groupSets.push_back(Set({"members", "group"}, {group}));
    rule->installedSoftwareSets.push_back(Set({"version", "manufacturer"}, {package}));
    rule->portSets.push_back(Set({"user", "path"}, {portKey}));
    std::vector<std::unique_ptr<GFRpc::CIntegrityRule>> rules;
    rules.push_back(std::move(rule));
    StartThread(std::move(rules));
    ASSERT_TRUE(WaitForScans(0, 1));

    // a package of our own, built here
    const std::string pkgDir = m_Dir / "pkg";
    auto build = [&](const std::string& version) {
        std::string control = "Package: " + package + "\nVersion: " + version +
                              "\nArchitecture: all\nMaintainer: QV Test <qv-test@example.invalid>\nDescription: "
                              "integrity test package\n";
        Shell("mkdir -p " + Quote(pkgDir + "/DEBIAN"));
        std::ofstream(pkgDir + "/DEBIAN/control") << control;
        return Shell("dpkg-deb --build " + Quote(pkgDir) + " " + Quote(m_Dir / "pkg.deb") + " >/dev/null 2>&1").status;
    };
    ASSERT_EQ(build("1.0"), 0);
    int64_t last = LastEvent();
    ASSERT_EQ(Shell("groupadd " + group + " && useradd -M -p abcdefgh -s /bin/sh -g " + group + " " + user).status, 0);
    ASSERT_EQ(Dpkg("-i " + Quote(m_Dir / "pkg.deb")), 0);
    auto socat = Shell("setsid socat TCP-LISTEN:" + port + ",bind=0.0.0.0,reuseaddr,fork EXEC:/bin/true "
                       ">/dev/null 2>&1 & echo $!");
    const std::string socatPid = Trim(socat.output);
    for (int i = 0; i < 50 && Shell("ss -ltnH 'sport = :" + port + "' | grep -q " + port + "").status != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_Thread->OnSystemIntegrityCommand(false, "");
    ASSERT_TRUE(WaitForScans(1, 1, 120));
    auto created = EventsAfter(last);
    std::map<std::string, int> byKey;
    for (const auto& e : created)
        byKey[e.type + " " + e.key] = e.change;
    EXPECT_EQ(byKey, (std::map<std::string, int>{{"User " + user, 1},
                                                {"Group " + group, 1},
                                                {"InstalledSoftware " + package, 1},
                                                {"Port " + portKey, 1}}));
    // the created records carry what dpkg-query, ss and /proc say
    auto attr = [&](const std::string& type, const std::string& key, const std::string& name) {
        return Trim(Text("SELECT value || '|' || IFNULL(friendlyValue,'') FROM EntityAttributes WHERE entityType=" +
                         SqlQuoteString(type) + " AND keyCanonical=" + SqlQuoteString(key) +
                         " AND supercededBy IS NULL AND name=" + SqlQuoteString(name) + ";"));
    };
    EXPECT_EQ(attr("InstalledSoftware", package, "version") + "/" + attr("InstalledSoftware", package, "manufacturer"),
              Trim(Shell("dpkg-query -W -f='${Version}|/${Maintainer}|' " + package).output));
    EXPECT_EQ(attr("Port", portKey, "user"), "0|root");
    const std::string socatExe = Trim(Shell("readlink /proc/" + socatPid + "/exe").output);
    EXPECT_NE(Shell("ss -ltnpH 'sport = :" + port + "' | grep -q 'pid=" + socatPid + "'").status, 1);
    EXPECT_EQ(attr("Port", portKey, "path"), socatExe + "|");
    // the user's password and account ageing as chage -l shows it
    auto userValues = [&] {
        std::map<std::string, std::string> values;
        auto stmt = m_Db.Prepare("SELECT name, value FROM EntityAttributes WHERE entityType='User' AND "
                                 "keyCanonical=?1 AND supercededBy IS NULL;");
        stmt.Bind(1, user);
        while (stmt.Step())
            values[stmt.GetText(0)] = stmt.GetText(1);
        return values;
    };
    const auto chageBefore = ChageFields(user);
    ASSERT_EQ(chageBefore.size(), 7u) << Shell("chage -l -i " + user).output;
    EXPECT_EQ(ChageFieldsOf(userValues()), chageBefore);

    // changes
    last = LastEvent();
    ASSERT_EQ(Shell("usermod -s /bin/bash " + user + " && chage -M 30 -E 2031-06-30 " + user + " && passwd -l " + user +
                    " >/dev/null && gpasswd -a root " + group + " >/dev/null")
                  .status,
              0);
    ASSERT_EQ(build("2.0"), 0);
    ASSERT_EQ(Dpkg("-i " + Quote(m_Dir / "pkg.deb")), 0);
    m_Thread->OnSystemIntegrityCommand(false, "");
    ASSERT_TRUE(WaitForScans(1, 2, 120));
    std::map<std::string, std::set<std::string>> updated;
    std::map<std::string, std::string> descriptions;
    for (const auto& e : EventsAfter(last)) {
        EXPECT_EQ(e.change, 2) << e.key;
        updated[e.type + " " + e.key] = DescribedNames(e.description);
        descriptions[e.type + " " + e.key] = e.description;
    }
    const std::string userKey = "User " + user;
    ASSERT_TRUE(updated.count(userKey));
    EXPECT_EQ(updated[userKey], (std::set<std::string>{"logonShell", "lockedOut", "passwordNeverExpires",
                                                       "passwordExpiryInDays", "passwordExpiry"}));
    EXPECT_EQ(DescribedValues(descriptions[userKey], "logonShell"),
              (std::pair<std::string, std::string>{"/bin/sh", "/bin/bash"}));
    EXPECT_EQ(DescribedValues(descriptions[userKey], "lockedOut").second, "true");
    // the expiry values, field by field as chage -l shows them; the event's old and new maximum are
    // chage's before and after
    const auto chageAfter = ChageFields(user);
    EXPECT_EQ(chageAfter.at("Maximum number of days between password change"), "30");
    EXPECT_EQ(chageAfter.at("Account expires"), "2031-06-30");
    EXPECT_EQ(ChageFieldsOf(userValues()), chageAfter);
    EXPECT_EQ(DescribedValues(descriptions[userKey], "passwordExpiryInDays"),
              (std::pair<std::string, std::string>{chageBefore.at("Maximum number of days between password change"),
                                                   "30"}));
    EXPECT_EQ(updated["Group " + group], std::set<std::string>{"members"});
    EXPECT_EQ(DescribedValues(descriptions["Group " + group], "members").second, "root");
    EXPECT_EQ(updated["InstalledSoftware " + package], std::set<std::string>{"version"});
    EXPECT_EQ(DescribedValues(descriptions["InstalledSoftware " + package], "version"),
              (std::pair<std::string, std::string>{"1.0", "2.0"}));
    EXPECT_EQ(updated.size(), 3u);

    // removal
    last = LastEvent();
    kill(static_cast<pid_t>(std::stol(socatPid)), SIGTERM);
    ASSERT_EQ(Shell("userdel " + user + " && groupdel " + group).status, 0);
    ASSERT_EQ(Dpkg("-r " + package), 0);
    for (int i = 0; i < 50 && Shell("ss -ltnH 'sport = :" + port + "' | grep -q " + port + "").status == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_Thread->OnSystemIntegrityCommand(false, "");
    ASSERT_TRUE(WaitForScans(1, 3, 120));
    byKey.clear();
    for (const auto& e : EventsAfter(last))
        byKey[e.type + " " + e.key] = e.change;
    EXPECT_EQ(byKey, (std::map<std::string, int>{{"User " + user, 3},
                                                {"Group " + group, 3},
                                                {"InstalledSoftware " + package, 3},
                                                {"Port " + portKey, 3}}));
}

// File changes seen as they happen, with the user and process that made them; the process poll; a
// directory rename; a change undone; events lost while the agent did not read them.
TEST_F(IntegrityLiveTest, RealtimeChangesNameUserAndProcess)
{
    if (!FanotifyWorks())
        GTEST_SKIP() << "fanotify with names and file handles is not available here: " << strerror(errno);
    const std::string root = m_Dir / "watched";
    chmod(m_Dir.Path().c_str(), 0755);
    ASSERT_EQ(Shell("mkdir -p " + Quote(root + "/Sub") + " " + Quote(root + "/sub") + " " + Quote(root + "/D\u00e9") +
                    " && cd " + Quote(root) +
                    " && for f in update.txt rename-old.txt delete.txt undo.txt Sub/a Sub/b Sub/c sub/x D\u00e9/e; do echo "
                    "\"content of $f\" > $f; done && chown -R nobody " + Quote(root))
                  .status,
              0);
    auto rule = Rule(5);
    rule->allowOnChange = true;
    auto files = Set({"contents", "size", "permissions", "owner"});
    files->directory = root;
    files->onChange = true;
    rule->fileSets.push_back(std::move(files));
    // This run's own sleeper: the process poll sees the whole host, where another build may run this test.
    const std::string sleepFor = "6000." + std::to_string(getpid());
    auto processes = Set({"user", "path"}, {"sleep/*"}, {{"commandLine", "sleep " + sleepFor}});
    processes->onChange = true;
    rule->processSets.push_back(std::move(processes));
    // a base whose files are all excluded but one kind: its changes only fill the cache
    const std::string excluded = m_Dir / "excluded";
    ASSERT_EQ(Shell("mkdir -p " + Quote(excluded) + " && echo kept > " + Quote(excluded + "/a.keep")).status, 0);
    auto kept = Set({"contents"}, {"*.keep"});
    kept->directory = excluded;
    kept->onChange = true;
    rule->fileSets.push_back(std::move(kept));
    CSystemIntegrityOnChangeThread::s_ProcessCheckSeconds = 2;
    CSystemIntegrityOnChangeThread::s_CacheMaxSize = 100;
    StartRealtime(std::move(rule));
    if (HasFatalFailure())
        return;

    int64_t last = LastEvent();
    // a process under the process set
    pid_t sleeper = fork();
    if (sleeper == 0) {
        execlp("sleep", "sleep", sleepFor.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // However the test ends, the sleeper goes with it: left behind, it would hold the runner's output open.
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } sleeperReaper{sleeper};
    const std::string python = Trim(Shell("readlink -f /usr/bin/python3").output);
    const char* script = "import os, subprocess, sys, time\n"
                         "d = sys.argv[1]\n"
                         "open(d + '/update.txt', 'a').write('more\\n')\n"
                         "os.chmod(d + '/update.txt', 0o600)\n"
                         "subprocess.run(['setfacl', '-m', 'u:root:r', d + '/update.txt'], check=True)\n"
                         "os.rename(d + '/rename-old.txt', d + '/rename-new.txt')\n"
                         "open(d + '/create.txt', 'w').write('created\\n')\n"
                         "os.unlink(d + '/delete.txt')\n"
                         "end = time.time() + 120\n"
                         "while not os.path.exists(sys.argv[2]) and time.time() < end:\n"
                         "    time.sleep(0.05)\n";
    // The writer's user and program are read from /proc when its changes are read, so it stays until
    // they are seen (a slow build can read them seconds later), bounded by its own 120 s.
    const std::string release = m_Dir / "writer-release";
    pid_t writer = fork();
    if (writer == 0) {
        execlp("runuser", "runuser", "-u", "nobody", "--", "/usr/bin/python3", "-c", script, root.c_str(),
               release.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(writer, 0);
    auto events = WaitForEvents(last, 4, 40, "File");
    std::ofstream(release) << "seen\n";
    int writerStatus = 0;
    ASSERT_EQ(waitpid(writer, &writerStatus, 0), writer);
    ASSERT_TRUE(WIFEXITED(writerStatus) && WEXITSTATUS(writerStatus) == 0) << writerStatus;
    EXPECT_EQ(Summary(events, root), (std::multiset<std::string>{"2 /update.txt", "4 /rename-old.txt -> /rename-new.txt",
                                                                 "1 /create.txt", "3 /delete.txt"}));
    for (const auto& e : events) {
        EXPECT_EQ(e.user, "nobody") << e.key;
        EXPECT_EQ(e.process, python) << e.key;
        if (e.change == 2) {
            EXPECT_EQ(DescribedNames(e.description), (std::set<std::string>{"permissions", "sha1", "size"}));
        }
    }
    auto started1 = WaitForEvents(last, 1, 30, "Process");
    ASSERT_EQ(started1.size(), 1u);
    EXPECT_EQ(started1[0].change, 1);
    EXPECT_EQ(started1[0].key, "sleep/" + std::to_string(sleeper));
    // started by this process: its user, and its path with its id as the process
    EXPECT_EQ(started1[0].user, "root");
    EXPECT_EQ(started1[0].process, Trim(Shell("readlink /proc/" + std::to_string(getpid()) + "/exe").output) + "/" +
                                       std::to_string(getpid()));

    // a directory rename moves the records of its files (not those of a sibling differing in case; also
    // below a name of multi-byte characters),
    // a change undone within the quiet time is none, and 10,000 files elsewhere are nothing
    last = LastEvent();
    sleeperReaper.pid = 0;
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    ASSERT_EQ(Shell("mkdir " + Quote(m_Dir / "elsewhere") + " && cd " + Quote(m_Dir / "elsewhere") +
                    " && seq 10000 | xargs touch && cd " + Quote(excluded) + " && seq -f %g.tmp 3000 | xargs touch" +
                    " && mv " + Quote(root + "/Sub") + " " + Quote(root + "/Moved") +
                    " && mv " + Quote(root + "/D\u00e9") + " " + Quote(root + "/R\u00e9") +
                    " && chmod 640 " + Quote(root + "/undo.txt") + " && chmod 644 " + Quote(root + "/undo.txt"))
                  .status,
              0);
    events = WaitForEvents(last, 4, 40, "File");
    std::this_thread::sleep_for(std::chrono::seconds(8));  // anything more would have come by now
    events = EventsAfter(last, "File");
    EXPECT_EQ(Summary(events, root), (std::multiset<std::string>{"4 /Sub/a -> /Moved/a", "4 /Sub/b -> /Moved/b",
                                                                 "4 /Sub/c -> /Moved/c",
                                                                 "4 /D\u00e9/e -> /R\u00e9/e"}));
    auto ended = WaitForEvents(last, 1, 40, "Process");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].change, 3);
    EXPECT_EQ(ended[0].key, "sleep/" + std::to_string(sleeper));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys WHERE keyCanonical LIKE " + SqlQuoteString(m_Dir / "elsewhere%") +
                     ";"),
              0);
    // 3,000 excluded files inside a base: the cache was pruned back to its limit (beside the markers
    // of the agent's own files and the records still waiting for the quiet time)
    EXPECT_GE(CSystemIntegrityOnChangeThread::s_RecordsPruned.load(), 2800);
    EXPECT_LE(CSystemIntegrityOnChangeThread::s_CachedRecords.load(), 100 + 20);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys WHERE keyCanonical LIKE " + SqlQuoteString(excluded + "/%.tmp") +
                     ";"),
              0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys WHERE supercededBy IS NULL AND keyCanonical=" +
                     SqlQuoteString(root + "/sub/x") + ";"),
              1);

    // the agent does not read its events until the queue overflows (20,000 files new in a watched
    // base): a change made meanwhile is reported by the scan that follows
    last = LastEvent();
    CSystemIntegrityOnChangeThread::s_HoldMonitor = true;
    ASSERT_EQ(Shell("cd " + Quote(excluded) + " && seq -f %g.flood 20000 | xargs touch && echo more >> " +
                    Quote(root + "/undo.txt"))
                  .status,
              0);
    CSystemIntegrityOnChangeThread::s_HoldMonitor = false;
    events = WaitForEvents(last, 1, 60, "File");
    EXPECT_EQ(Summary(events, root), (std::multiset<std::string>{"2 /undo.txt"}));
    bool lost = false;
    for (const auto& line : m_Log.Lines())
        lost |= line.find("File change notifications were lost") != std::string::npos;
    EXPECT_TRUE(lost);
    CSystemIntegrityOnChangeThread::s_ProcessCheckSeconds = 0;
    CSystemIntegrityOnChangeThread::s_CacheMaxSize = 0;
}

// A scan stores new files before the monitor's quiet time is over: their creation, when it comes, is
// compared with what the scan stored. One file is only made, the other made and written again (two
// changes of the monitor's, the last compared); the monitor adds no event, and two more scans find
// no change: one creation each, no deletion, one current record each.
TEST_F(IntegrityLiveTest, CreatedFileStoredByAScanFirst)
{
    if (!FanotifyWorks())
        GTEST_SKIP() << "fanotify with names and file handles is not available here: " << strerror(errno);
    const std::string root = m_Dir / "watched";
    ASSERT_EQ(Shell("mkdir -p " + Quote(root) + " && echo old > " + Quote(root + "/old.txt")).status, 0);
    WatchFolder(6, root);
    if (HasFatalFailure())
        return;
    auto scansEnded = [&](int kind) {
        return Scalar("SELECT COUNT(*) FROM Scans WHERE endTime NOT NULL AND incrementalScan=" + std::to_string(kind) +
                      ";");
    };
    auto scanForChanges = [&] {
        const int64_t before = scansEnded(1);
        m_Thread->OnSystemIntegrityCommand(false, "");
        return WaitForScans(1, static_cast<int>(before + 1), 120);
    };
    auto scans = [&] { return Text("SELECT scanId, incrementalScan, startTime, endTime FROM Scans;"); };

    const int64_t last = LastEvent(), realtime = scansEnded(2);
    ASSERT_EQ(Shell("cd " + Quote(root) + " && echo born > born.txt && echo grown > grown.txt && echo more >> "
                    "grown.txt")
                  .status,
              0);
    ASSERT_TRUE(scanForChanges()) << scans();
    // the scan came first: its events name no process
    auto stored = EventsAfter(last, "File");
    ASSERT_EQ(Summary(stored, root), (std::multiset<std::string>{"1 /born.txt", "1 /grown.txt"}));
    for (const auto& e : stored)
        ASSERT_EQ(e.process, "") << e.key;
    // then the monitor's changes are applied, and two scans for changes follow
    for (int i = 0; i < 1200 && scansEnded(2) == realtime; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GT(scansEnded(2), realtime) << scans();
    ASSERT_TRUE(scanForChanges()) << scans();
    ASSERT_TRUE(scanForChanges()) << scans();
    EXPECT_EQ(Summary(EventsAfter(last, "File"), root), (std::multiset<std::string>{"1 /born.txt", "1 /grown.txt"}));
    for (const char* name : {"/born.txt", "/grown.txt", "/old.txt"})
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys WHERE supercededBy IS NULL AND keyCanonical=" +
                         SqlQuoteString(root + name) + ";"),
                  1)
            << name;
}

// Renames within the quiet time, judged by the files: the current records are what sha1sum reads, the
// names that went have none. (1) a file written just before its directory is renamed: the moved record
// carries the new content; (2) two files renamed onto one name, one after the other: neither old name
// keeps a record; (3) a file saved by write-then-rename just before its directory is moved out of the
// watched folder: no record is left of it, and its rename is applied once; (4) all of it again, with
// the directory's change applied after the file's.
TEST_F(IntegrityLiveTest, RenamesWithinTheQuietTimeKeepTheRecordsOfTheFiles)
{
    if (!FanotifyWorks())
        GTEST_SKIP() << "fanotify with names and file handles is not available here: " << strerror(errno);
    const std::string root = m_Dir / "watched", outside = m_Dir / "outside";
    ASSERT_EQ(Shell("mkdir -p " + Quote(root + "/d") + " " + Quote(root + "/s") + " " + Quote(outside) + " && cd " +
                    Quote(root) + " && for f in d/a d/b x y s/f; do echo \"content of $f\" > $f; done")
                  .status,
              0);
    WatchFolder(7, root);
    if (HasFatalFailure())
        return;
    auto records = [&] { return FileRecords(); };
    auto disk = [&] { return FilesOnDisk(root); };
    // applied: no change row left in si.db, and the records are the files (twice, 6 s apart: nothing
    // more came)
    auto settled = [&](int seconds) {
        for (int i = 0; i < seconds * 2; ++i) {
            if (Scalar("SELECT COUNT(*) FROM RealtimeChanges;") == 0 && records() == disk()) {
                std::this_thread::sleep_for(std::chrono::seconds(6));
                if (Scalar("SELECT COUNT(*) FROM RealtimeChanges;") == 0 && records() == disk())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int64_t last = LastEvent();
        const std::string n = std::to_string(round);
        // in round 1 the directory's rename comes 6 s after the file's change (its change is applied
        // first and waits for the directory's)
        const std::string pause = round == 0 ? "" : " && sleep 6";
        ASSERT_EQ(Shell("cd " + Quote(root) + " && echo new >> d/a" + pause + " && mv d e" + n + " && mv x k" + n +
                        " && sleep 0.5 && mv y k" + n + " && echo saved > s/f.tmp && mv s/f.tmp s/f" + pause +
                        " && mv s " + Quote(outside + "/s" + n))
                      .status,
                  0);
        EXPECT_TRUE(settled(120)) << records() << "\n---\n" << disk();
        auto events = Summary(EventsAfter(last, "File"), root);
        std::string all;
        for (const auto& e : events)
            all += e + "; ";
        SCOPED_TRACE(all);
        EXPECT_EQ(events.count("4 /d/a -> /e" + n + "/a"), 1u);
        // updated where it was when its change was applied
        EXPECT_EQ(events.count("2 /e" + n + "/a") + events.count("2 /d/a"), 1u);
        EXPECT_EQ(events.count("4 /y -> /k" + n), 1u);
        EXPECT_LE(events.count("1 /s/f"), 1u);
        EXPECT_EQ(events.count("3 /s/f"), 1u);
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys WHERE supercededBy IS NULL AND keyCanonical IN (" +
                         SqlQuoteString(root + "/x") + "," + SqlQuoteString(root + "/y") + ");"),
                  0);
        // the next round starts from the same names
        ASSERT_EQ(Shell("cd " + Quote(root) + " && mv e" + n + " d && echo x" + n + " > x && echo y" + n +
                        " > y && mkdir s && echo f" + n + " > s/f")
                      .status,
                  0);
        EXPECT_TRUE(settled(120)) << records() << "\n---\n" << disk();
    }
}

// A change the monitor cannot record (here a trigger refuses the key, as a full or busy database
// would refuse a statement) is not lost: the sets are scanned again and the records are the files.
// The changes of other files read in the same buffer are kept too.
TEST_F(IntegrityLiveTest, AChangeThatCannotBeRecordedHasTheSetsScannedAgain)
{
    if (!FanotifyWorks())
        GTEST_SKIP() << "fanotify with names and file handles is not available here: " << strerror(errno);
    const std::string root = m_Dir / "watched";
    ASSERT_EQ(Shell("mkdir -p " + Quote(root) + " && cd " + Quote(root) +
                    " && for f in a poison b; do echo \"old $f\" > $f.txt; done")
                  .status,
              0);
    // the change cache takes its schema, triggers included, from si.db's table when the monitor starts
    m_Db.ExecuteUpdate("CREATE TRIGGER refuse_key BEFORE INSERT ON RealtimeChanges WHEN NEW.keyCanonical LIKE "
                       "'%/poison.txt' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    WatchFolder(8, root);
    if (HasFatalFailure())
        return;
    auto records = [&] { return FileRecords(); };
    auto disk = [&] { return FilesOnDisk(root); };
    ASSERT_EQ(records(), disk());
    const int64_t last = LastEvent();
    ASSERT_EQ(Shell("cd " + Quote(root) + " && for f in a poison b; do echo new >> $f.txt; done").status, 0);
    bool same = false;
    for (int i = 0; i < 240 && !same; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        same = Scalar("SELECT COUNT(*) FROM RealtimeChanges;") == 0 && records() == disk();
    }
    EXPECT_TRUE(same) << records() << "\n---\n" << disk();
    const auto events = Summary(EventsAfter(last, "File"), root);
    EXPECT_EQ(events.count("2 /poison.txt"), 1u);
    EXPECT_EQ(events.count("2 /a.txt"), 1u);
    EXPECT_EQ(events.count("2 /b.txt"), 1u);
}

// A file of two names written through one of them, whose name is then gone or holds another file
// before the change is applied (the kernel names only the link written through; the name is looked
// at later): the other name's record is the file as written, judged by sha1sum. The names go at once
// (often before the monitor reads the notice) in one run, once the notice was read in the other.
TEST_F(IntegrityLiveTest, AWriteThroughANameThatGoesReachesTheOtherNames)
{
    if (!FanotifyWorks())
        GTEST_SKIP() << "fanotify with names and file handles is not available here: " << strerror(errno);
    const std::string root = m_Dir / "watched";
    // each case has the names kN and lN of one file, writes through lN, then takes the name lN away or
    // puts another file there
    struct SCase {
        const char* what;
        std::string write, then;
    };
    const std::vector<SCase> cases = {
        {"appended, then unlinked", "echo more >> l0", "rm l0"},
        {"overwritten in place, then unlinked", "printf Z | dd of=l1 bs=1 conv=notrunc status=none", "rm l1"},
        {"appended, then another file renamed over the name", "echo more >> l2", "echo other > t2 && mv t2 l2"},
        {"truncated, then unlinked", "truncate -s 2 l3", "rm l3"},
        {"appended, then renamed away out of the folder", "echo more >> l4", "mv l4 ../away4"},
        {"written through a shared mapping, then unlinked",
         "python3 -c 'import mmap,sys; f=open(sys.argv[1],\"r+b\"); m=mmap.mmap(f.fileno(),0); m[0]=90; m.close(); "
         "f.close()' l5",
         "rm l5"},
    };
    std::string make = "mkdir -p " + Quote(root) + " && cd " + Quote(root);
    for (size_t i = 0; i < cases.size(); ++i)
        make += " && echo 'content of " + std::to_string(i) + "' > k" + std::to_string(i) + " && ln k" +
                std::to_string(i) + " l" + std::to_string(i);
    ASSERT_EQ(Shell(make).status, 0);
    WatchFolder(9, root);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(FileRecords(), FilesOnDisk(root));
    for (const char* pause : {"", " && sleep 0.5"}) {
        SCOPED_TRACE(std::string("pause: '") + pause + "'");
        std::string writes = "cd " + Quote(root), thens, names, again = "cd " + Quote(root);
        for (size_t i = 0; i < cases.size(); ++i) {
            const SCase& c = cases[i];
            writes += " && " + c.write;
            thens += " && " + c.then;
            names += std::string(c.what) + "; ";
            // the next run starts from two names of each file again
            again += " && rm -f l" + std::to_string(i) + " ../away" + std::to_string(i) + " && ln k" +
                     std::to_string(i) + " l" + std::to_string(i);
        }
        ASSERT_EQ(Shell(writes + pause + thens).status, 0);
        EXPECT_TRUE(Settled(root, 120)) << names << "\n" << FileRecords() << "\n---\n" << FilesOnDisk(root);
        ASSERT_EQ(Shell(again).status, 0);
        EXPECT_TRUE(Settled(root, 120)) << FileRecords() << "\n---\n" << FilesOnDisk(root);
    }
}

// The scan that a write through a name gone at once asks for (above) comes after the renames noticed
// before it: a rename held in its quiet time by later writes is applied as a rename, not found by the
// scan as the old name deleted and the new one created.
TEST_F(IntegrityLiveTest, TheScanForOtherNamesWaitsForTheRenamesBeforeIt)
{
    if (!FanotifyWorks())
        GTEST_SKIP() << "fanotify with names and file handles is not available here: " << strerror(errno);
    const std::string root = m_Dir / "watched";
    ASSERT_EQ(Shell("mkdir -p " + Quote(root) + " && cd " + Quote(root) +
                    " && echo two names > k && ln k l && echo renamed > a")
                  .status,
              0);
    WatchFolder(10, root);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(FileRecords(), FilesOnDisk(root));
    const int64_t last = LastEvent();
    // b is written every second for 12 s: its rename stays in the quiet time long after l's change
    ASSERT_EQ(Shell("cd " + Quote(root) +
                    " && mv a b && echo more >> l && rm l && for i in 1 2 3 4 5 6 7 8 9 10 11 12; do sleep 1; "
                    "echo $i >> b; done")
                  .status,
              0);
    EXPECT_TRUE(Settled(root, 120)) << FileRecords() << "\n---\n" << FilesOnDisk(root);
    const auto events = Summary(EventsAfter(last, "File"), root);
    std::string all;
    for (const auto& e : events)
        all += e + "; ";
    SCOPED_TRACE(all);
    EXPECT_EQ(events.count("4 /a -> /b"), 1u);
    EXPECT_EQ(events.count("3 /a"), 0u);
    EXPECT_EQ(events.count("1 /b"), 0u);
    EXPECT_EQ(events.count("2 /k"), 1u);
}

// A set that follows links, and a folder moved to where its absolute link leads back to a folder of
// its own path (x/l -> y, then x moved into y): the names through that link are no names of the set
// (its scans do not enter the link, nor does find -L). A file made in y then has a record and an
// event at its own name only, and the records are what find -L lists, judged by sha1sum.
TEST_F(IntegrityLiveTest, NoRecordThroughALinkThatCameToLeadBack)
{
    if (!FanotifyWorks())
        GTEST_SKIP() << "fanotify with names and file handles is not available here: " << strerror(errno);
    const std::string root = m_Dir / "watched";
    ASSERT_EQ(Shell("mkdir -p " + Quote(root + "/x") + " " + Quote(root + "/y/z") + " && echo old > " +
                    Quote(root + "/y/old.txt") + " && ln -s " + Quote(root + "/y") + " " + Quote(root + "/x/l"))
                  .status,
              0);
    WatchFolder(9, root, true);
    if (HasFatalFailure())
        return;
    auto disk = [&] { return FilesOnDisk(root, true); };
    // applied, the records being the files find -L lists
    ASSERT_TRUE(Settled(root, 60, true)) << FileRecords() << "\n---\n" << disk();
    const int64_t last = LastEvent();
    ASSERT_EQ(Shell("mv " + Quote(root + "/x") + " " + Quote(root + "/y/z/x") + " && echo new > " +
                    Quote(root + "/y/new.txt"))
                  .status,
              0);
    EXPECT_TRUE(Settled(root, 120, true)) << FileRecords() << "\n---\n" << disk();
    const auto events = Summary(EventsAfter(last, "File"), root);
    std::string all;
    for (const auto& e : events)
        all += e + "; ";
    SCOPED_TRACE(all);
    EXPECT_EQ(events.count("1 /y/new.txt"), 1u);
    for (const auto& e : events)
        EXPECT_TRUE(e.compare(0, 2, "1 ") != 0 || e.find("/l/") == std::string::npos) << e;
    // and a scan for changes finds nothing more
    const int64_t before = Scalar("SELECT COUNT(*) FROM Scans WHERE endTime NOT NULL AND incrementalScan=1;");
    const int64_t scanned = LastEvent();
    m_Thread->OnSystemIntegrityCommand(false, "");
    ASSERT_TRUE(WaitForScans(1, static_cast<int>(before + 1), 120));
    EXPECT_EQ(Summary(EventsAfter(scanned, "File"), root), std::multiset<std::string>{});
    EXPECT_EQ(FileRecords(), disk());
}

// A set that follows links, and the folder a link leads to (or a folder above it) renamed away, swapped
// or moved to another folder at its own place, another made at its name (with files or without, at
// once or a moment later): the link gives no notice of it, yet the records through the link are the
// folder the path names now (judged by find -L and sha1sum), and files written afterwards in the new
// folder and in the one renamed away are what find -L lists too.
TEST_F(IntegrityLiveTest, TheFolderALinkLeadsToReplacedAtItsOwnPlace)
{
    if (!FanotifyWorks())
        GTEST_SKIP() << "fanotify with names and file handles is not available here: " << strerror(errno);
    const std::string root = m_Dir / "watched", out = m_Dir / "outside";
    ASSERT_EQ(Shell("mkdir -p " + Quote(root) + " " + Quote(out + "/one") + " " + Quote(out + "/up/a/deep") + " " +
                    Quote(out + "/other") + " && echo o > " + Quote(out + "/one/o.txt") + " && echo d > " +
                    Quote(out + "/up/a/deep/d.txt") + " && ln -s " + Quote(out + "/one") + " " +
                    Quote(root + "/later") + " && ln -s " + Quote(out + "/up/a/deep") + " " + Quote(root + "/deep"))
                  .status,
              0);
    WatchFolder(13, root, true);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(Settled(root, 60, true)) << FileRecords() << "\n---\n" << FilesOnDisk(root, true);
    // each run in the outside folder; the names parked there are numbered apart
    const std::string steps[] = {
        "echo k > one/k.txt",
        "mv one p1 && mkdir one && echo swapped > one/w.txt",
        "echo later >> one/w.txt && echo at the old one >> p1/o.txt",
        "rm -rf one && mkdir one && echo again > one/o.txt && mv one p2 && mkdir one && echo in > one/w.txt",
        "mv one p3 && mkdir one",
        "echo made late > one/x.txt && echo old >> p3/w.txt",
        "mv one p4 && sleep 0.3 && mkdir one && sleep 0.3 && echo later > one/y.txt",
        "mkdir n && echo ready > n/r.txt && mv one p5 && mv n one",
        "mv one other/one && mkdir one && echo across > one/c.txt && echo moved >> other/one/c.txt",
        "python3 -c 'import ctypes, os; l = ctypes.CDLL(None, use_errno=True); os.mkdir(\"x\"); "
        "open(\"x/e.txt\", \"w\").write(\"exchanged\"); "
        "assert l.renameat2(-100, b\"x\", -100, b\"one\", 2) == 0, os.strerror(ctypes.get_errno())' && "
        "echo old >> x/c.txt",
        "mv up up.1 && mkdir -p up/a/deep && echo new > up/a/deep/n.txt",
        "mv up/a up/a.1 && mkdir up/a && mkdir up/a/deep",
        "echo late > up/a/deep/l.txt && echo old >> up/a.1/deep/n.txt",
        "mv up/a/deep up/a/deep.1 && mkdir up/a/deep && echo same name > up/a/deep/n.txt",
        // a link made, then any file system mounted and taken away (the mount table changed; the one
        // mounted above where the links lead is named at their names), then the place swapped
        "ln -s " + Quote(out + "/two") + " " + Quote(root + "/made") + " && mkdir two mnt && echo t > two/t.txt",
        "(mount -t tmpfs -o size=1m tmpfs mnt && umount mnt) || true",
        "mv two p6 && mkdir two && echo after the mount > two/m.txt && echo old >> p6/t.txt",
    };
    for (const std::string& step : steps) {
        SCOPED_TRACE(step);
        ASSERT_EQ(Shell("cd " + Quote(out) + " && " + step).status, 0);
        ASSERT_TRUE(Settled(root, 60, true)) << FileRecords() << "\n---\n" << FilesOnDisk(root, true);
    }
}

// Where links are not followed, a link to a folder is a folder the set does not enter, as its scans
// list it: a folder swapped for such a link, a link to a folder made beside the files, and a file
// replaced by one leave no file record at the link's name, whatever the real-time changes saw there
// (judged by find, which lists no link as a file).
TEST_F(IntegrityLiveTest, ALinkToAFolderIsNoFileWhereLinksAreNotFollowed)
{
    if (!FanotifyWorks())
        GTEST_SKIP() << "fanotify with names and file handles is not available here: " << strerror(errno);
    const std::string root = m_Dir / "watched", away = m_Dir / "away";
    ASSERT_EQ(Shell("mkdir -p " + Quote(root + "/k") + " " + Quote(away) + " && chmod 0700 " + Quote(away) +
                    " && echo hidden > " + Quote(away + "/f") + " && cd " + Quote(root) +
                    " && echo in k > k/f && echo plain > f")
                  .status,
              0);
    WatchFolder(11, root);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(Settled(root, 60)) << FileRecords() << "\n---\n" << FilesOnDisk(root);
    const std::string to = Quote(away);
    for (const char* change : {"mv k k.1 && ln -s TO k", "ln -s TO new", "ln -s TO f.tmp && mv -T f.tmp f"}) {
        SCOPED_TRACE(change);
        std::string command = change;
        command.replace(command.find("TO"), 2, to);
        ASSERT_EQ(Shell("cd " + Quote(root) + " && " + command).status, 0);
        EXPECT_TRUE(Settled(root, 120)) << FileRecords() << "\n---\n" << FilesOnDisk(root);
    }
}

// A folder flipped with a link (renamed away, a link to a folder of the same shape put at its name,
// and back) as fast as a process can, for 20 s, while a scan for changes is asked for: each name's
// changes are taken together (a few events for the churned names, not one for each flip), the scan
// asked for ends soon after the churn does, and a file changed beside the churn is reported within
// the time its changes are taken together and a pass over them.
class IntegrityChurnTest : public IntegrityLiveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IntegrityChurnTest, AFolderFlippedWithALinkFloodsNothing)
{
    if (!FanotifyWorks())
        GTEST_SKIP() << "fanotify with names and file handles is not available here: " << strerror(errno);
    const bool follow = GetParam();
    const std::string root = m_Dir / "watched";
    ASSERT_EQ(Shell("mkdir -p " + Quote(root + "/m/s") + " " + Quote(root + "/t/s") + " && echo own > " +
                    Quote(root + "/m/s/f") + " && echo mine > " + Quote(root + "/own.txt"))
                  .status,
              0);
    WatchFolder(12, root, follow);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(Settled(root, 60, follow)) << FileRecords() << "\n---\n" << FilesOnDisk(root, follow);
    const int64_t last = LastEvent();
    const int64_t asked = Scalar("SELECT COUNT(*) FROM Scans WHERE endTime NOT NULL AND incrementalScan=1;");
    m_Thread->OnSystemIntegrityCommand(false, "");
    const auto began = std::chrono::steady_clock::now();
    const auto flips = Shell("cd " + Quote(root) + " && python3 -c '\n"
                             "import os, time\n"
                             "n, end = 0, time.monotonic() + 20\n"
                             "while time.monotonic() < end:\n"
                             "    os.rename(\"m\", \"m.away\"); os.symlink(\"t\", \"m\")\n"
                             "    os.unlink(\"m\"); os.rename(\"m.away\", \"m\"); n += 1\n"
                             "print(n)\n"
                             "' && echo changed >> own.txt");
    ASSERT_EQ(flips.status, 0) << flips.output;
    const auto churned = std::chrono::steady_clock::now();
    // the file beside the churn
    bool reported = false;
    for (int i = 0; i < 300 && !reported; ++i) {
        for (const SEvent& e : EventsAfter(last, "File"))
            reported |= e.key == root + "/own.txt";
        if (!reported)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double reportedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - churned).count();
    EXPECT_TRUE(reported);
    EXPECT_TRUE(WaitForScans(1, static_cast<int>(asked + 1), 60))
        << "the scan asked for did not end within 60 s of the churn's end";
    const double scannedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - churned).count();
    EXPECT_TRUE(Settled(root, 120, follow)) << FileRecords() << "\n---\n" << FilesOnDisk(root, follow);
    std::map<std::string, int> perName;
    for (const SEvent& e : EventsAfter(last, "File"))
        ++perName[e.key];
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::string all;
    for (const auto& [key, n] : perName)
        all += key + ": " + std::to_string(n) + "; ";
    RecordProperty("events", all);
    std::printf("%d flips; own.txt reported %.1f s after the churn, the scan ended %.1f s after it; %s\n",
                std::atoi(flips.output.c_str()), reportedAfter, scannedAfter, all.c_str());
    for (const auto& [key, n] : perName)
        EXPECT_LE(n, 4 + static_cast<int>(seconds / 5)) << key << " in " << seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Links, IntegrityChurnTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Followed" : "NotFollowed"; });

// Directories made below a base after the monitor started: the files that came into them before and
// after their mark are reported, and so are later changes to them; the same when the directories
// under the base pass the limit of marks and the file system is watched whole (mark limit 3).
class IntegrityMarkTest : public IntegrityLiveTest, public ::testing::WithParamInterface<int> {};

TEST_P(IntegrityMarkTest, NewDirectoriesAreWatched)
{
    if (!FanotifyWorks())
        GTEST_SKIP() << "fanotify with names and file handles is not available here: " << strerror(errno);
    const int limit = GetParam();
    const std::string root = m_Dir / "tree";
    ASSERT_EQ(Shell("mkdir -p " + Quote(root + "/a/b/c") + " " + Quote(m_Dir / "beside") + " && echo old > " +
                    Quote(root + "/a/b/c/old.txt"))
                  .status,
              0);
    auto rule = Rule(7);
    rule->allowOnChange = true;
    auto files = Set({"contents", "size"});
    files->directory = root;
    files->onChange = true;
    rule->fileSets.push_back(std::move(files));
    CSystemIntegrityOnChangeThread::s_MarkLimit = limit;
    StartRealtime(std::move(rule));
    CSystemIntegrityOnChangeThread::s_MarkLimit = 0;
    if (HasFatalFailure())
        return;
    EXPECT_EQ(CSystemIntegrityOnChangeThread::s_FileSystemMarks.load(), limit > 0);
    bool reported = false;
    for (const auto& line : m_Log.Lines())
        reported |= line.find("are watched whole instead") != std::string::npos;
    EXPECT_EQ(reported, limit > 0);

    // a tree made at once (its files come before or after the mark of their directory), a file
    // changed three levels down, and files beside the base that are nothing
    int64_t last = LastEvent();
    ASSERT_EQ(Shell("mkdir -p " + Quote(root + "/new/deeper") + " && echo 1 > " + Quote(root + "/new/f1") +
                    " && echo 2 > " + Quote(root + "/new/deeper/f2") + " && echo changed >> " +
                    Quote(root + "/a/b/c/old.txt") + " && cd " + Quote(m_Dir / "beside") + " && seq 100 | xargs touch")
                  .status,
              0);
    auto events = WaitForEvents(last, 3, 60, "File");
    std::this_thread::sleep_for(std::chrono::seconds(6));  // anything more would have come by now
    events = EventsAfter(last, "File");
    EXPECT_EQ(Summary(events, root),
              (std::multiset<std::string>{"1 /new/f1", "1 /new/deeper/f2", "2 /a/b/c/old.txt"}));

    // the new directory stays watched: a change to its file, and a file made in it
    last = LastEvent();
    ASSERT_EQ(Shell("echo more >> " + Quote(root + "/new/deeper/f2") + " && echo 3 > " + Quote(root + "/new/deeper/f3"))
                  .status,
              0);
    events = WaitForEvents(last, 2, 60, "File");
    EXPECT_EQ(Summary(events, root), (std::multiset<std::string>{"2 /new/deeper/f2", "1 /new/deeper/f3"}));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys WHERE keyCanonical LIKE " + SqlQuoteString(m_Dir / "beside%") +
                     ";"),
              0);
}

INSTANTIATE_TEST_SUITE_P(Marks, IntegrityMarkTest, ::testing::Values(0, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param ? "FileSystemPastLimit" : "Directories";
                         });

// The command's rule ids, the status the manager reads, and the on-change interval table.
TEST_F(IntegrityTest, CommandIdsStatusAndOnChangeIntervals)
{
    CSystemIntegrityThread thread;
    GFRpc::CImScanStatus status;
    struct IdCase {
        bool rebuild;
        const char* ids;
        std::vector<int64_t> stored;
        int pending;
    } idCases[] = {
        {false, "0,-3,abc", {}, 2}, {false, "7,9", {7, 9}, 2}, {true, "12", {12}, 1}, {true, "", {}, 1},
        {false, "5,5,x5,5x", {5}, 2},
    };
    for (const auto& c : idCases) {
        thread.OnSystemIntegrityCommand(c.rebuild, c.ids);
        auto ids = thread.PendingRuleIds();
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.stored) << c.ids;
        thread.GetStatus(nullptr, status);
        EXPECT_EQ(status.requestsPending & 3, c.pending) << c.ids;
        EXPECT_EQ(status.scanInProgress, 0);
    }
    m_Db.ExecuteUpdate("INSERT INTO IntegrityRules (integrityRuleId, name) VALUES (1,'a'),(2,'b');"
                       "INSERT INTO Entitys (entityType, keyCanonical) VALUES ('File','/x'),('File','/y');");
    thread.GetStatus(nullptr, status);
    EXPECT_EQ(status.integrityRuleCount, 2);
    EXPECT_EQ(status.highestEntityId, Scalar("SELECT MAX(entityId) FROM Entitys;"));

    struct IntervalCase {
        bool completed;
        int64_t duration;
        unsigned interval;
    } intervals[] = {{false, 999999, 10000}, {true, 0, 10000},      {true, 1000, 10000},   {true, 1001, 15000},
                     {true, 2500, 15000},    {true, 2501, 20000},   {true, 5001, 30000},   {true, 10001, 60000},
                     {true, 20001, 120000},  {true, 60000, 300000}, {true, 60001, 600000}};
    for (const auto& c : intervals)
        EXPECT_EQ(CSystemIntegrityThread::OnChangeIntervalFor(c.completed, c.duration), c.interval) << c.duration;
}

// Entities scanned outside the agent: queued, stored with their attributes (owner named through the
// agent's look-up, digests taken from their hexadecimal text), hashed; the empty record ends the step.
TEST_F(IntegrityTest, ExternalEntitiesAreStoredAndEndTheStep)
{
    m_Db.ExecuteUpdate("INSERT INTO Scans (startTime, startingHighestExistingEntityId, incrementalScan) VALUES "
                       "(1, 1, 0);");
    const int64_t scanId = m_Db.GetLastRowId();
    m_Db.ExecuteUpdate("INSERT INTO Subscans (scanId, entityType, scanStep) VALUES (" + std::to_string(scanId) +
                       ", 'Port', 350000);");
    GFRpc::CSqlSubscan subscan;
    subscan.subscanId = m_Db.GetLastRowId();
    subscan.scanId = scanId;
    subscan.entityType = "Port";
    subscan.scanStep = 350000;
    auto scanner = CIntegrityScanThread::CreateIntegrityScanThread(nullptr, subscan);
    ASSERT_TRUE(scanner);
    auto list = std::make_unique<GFRpc::CSqlEntitys>();
    for (const char* key : {"tcp:0.0.0.0:1", "tcp:0.0.0.0:2"}) {
        auto& e = list->AddNew();
        e.entityType = "Port";
        e.entitySetId = 4;
        e.integrityRuleId = 3;
        e.keyCanonical = key;
        e.key = key;
        for (auto [name, value] : {std::pair{"owner", "0"}, {"sha1", "00ff10"}, {"size", "17"}}) {
            auto a = std::make_unique<GFRpc::CEntityAttribute>();
            a->name = name;
            a->value = value;
            e.attributes.push_back(std::move(a));
        }
    }
    scanner->OnReceivedExternalEntityData(std::move(list), false);
    scanner->OnReceivedExternalEntityData(std::make_unique<GFRpc::CSqlEntitys>(), true);  // refused
    scanner->OnReceivedExternalEntityData(nullptr, false);                                 // the end
    ASSERT_TRUE(scanner->start(50, true));
    scanner->join();
    EXPECT_TRUE(scanner->IsFinished());
    EXPECT_EQ(Text("SELECT keyCanonical, name, value, IFNULL(friendlyValue,'') FROM EntityAttributes WHERE "
                   "entityType='Port' ORDER BY keyCanonical, name;"),
              "tcp:0.0.0.0:1|owner|0|root\ntcp:0.0.0.0:1|sha1|00ff10|\ntcp:0.0.0.0:1|size|17|\n"
              "tcp:0.0.0.0:2|owner|0|root\ntcp:0.0.0.0:2|sha1|00ff10|\ntcp:0.0.0.0:2|size|17|\n");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys WHERE entityType='Port' AND attributeHash NOT NULL;"), 2);
    bool refused = false;
    for (const auto& line : m_Log.Lines())
        refused |= line.find("External realtime IM data isn't implemented yet.") != std::string::npos;
    EXPECT_TRUE(refused);
}

// An integrity event's CEF line through the syslog sender to a real rsyslogd listening on loopback:
// what rsyslog writes is the line the event made, with its header.
TEST(IntegrityCef, EventLineReachesRsyslog)
{
    if (Shell("command -v rsyslogd").status != 0)
        GTEST_SKIP() << "rsyslogd is not installed";
    agenttest::TempDir dir;
    const int port = 20000 + getpid() % 20000;
    const std::string out = dir / "received.log";
    std::ofstream(dir / "rsyslog.conf") << "global(workDirectory=\"" << dir.Path() << "\")\n"
                                        << "module(load=\"imudp\")\n"
                                        << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port << "\")\n"
                                        << "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
                                        << "*.* action(type=\"omfile\" file=\"" << out << "\" template=\"raw\")\n";
    auto daemon = Shell("rsyslogd -f " + Quote(dir / "rsyslog.conf") + " -i " + Quote(dir / "rsyslog.pid") +
                        " >/dev/null 2>&1; echo $?");
    ASSERT_EQ(Trim(daemon.output), "0");
    for (int i = 0; i < 50 && Shell("ss -lunH 'sport = :" + std::to_string(port) + "' | grep -q .").status != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    CAgentApp app;
    CSyslogger sender("integrity");
    sender.SetSyslogEnabled(true);
    sender.SetSyslogHost("127.0.0.1");
    sender.SetSyslogPort(port);
    sender.SetSyslogFacility(16);
    GFRpc::CSqlIntegrityRule rule;
    rule.integrityRuleId = 9;
    rule.name = "Watch | the etc files";
    rule.identifier = "1002345";
    GFRpc::CSqlEntity oldRecord, newRecord;
    oldRecord.key = "/etc/a=b";
    newRecord.key = "/etc/a=b";
    newRecord.integrityRuleSeverity = 3;
    std::vector<std::string> sent;
    for (int format : {1, 2}) {
        sender.SetSyslogFormat(format);
        std::string line =
            CIntegrityScanThread::SyslogFormat(&rule, &oldRecord, &newRecord, 2, "size,sha1", format, sender);
        ASSERT_TRUE(sender.Open());
        ASSERT_TRUE(sender.Send(line.c_str(), static_cast<long>(time(nullptr))));
        sent.push_back(line);
    }
    std::string received;
    for (int i = 0; i < 50; ++i) {
        received = Shell("cat " + Quote(out) + " 2>/dev/null").output;
        if (std::count(received.begin(), received.end(), '\n') >= 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Shell("kill $(cat " + Quote(dir / "rsyslog.pid") + ")");
    for (const std::string& line : sent) {
        EXPECT_NE(received.find(line), std::string::npos) << line << "\nnot in\n" << received;
        // the parts rsyslog and a CEF reader split on
        EXPECT_NE(line.find("CEF:0|"), std::string::npos);
        EXPECT_NE(line.find("|2002345|Watch \\| the etc files|8|"), std::string::npos) << line;
        EXPECT_NE(line.find("act=updated"), std::string::npos);
        EXPECT_NE(line.find("=/etc/a\\=b msg=size,sha1"), std::string::npos) << line;
    }
    EXPECT_EQ(received.compare(0, 3, "<13"), 0) << received;  // local0 (16 x 8 = 128 and up)
}

// Host data checked against the system's own tools: getent, getfacl, ps, dpkg-query; the package-store
// readers over small fixture trees; the name caches.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "agent/app/AgentApp.h"
#include "agent/core/HostCredCache.h"
#include "agent/core/InstalledSoftware.h"
#include "agent/core/PlatformInfo.h"
#include "agent/core/tests/TestSupport.h"
#include "qvacore/Time.h"
#include "qvacore/records.h"

using agenttest::Quote;
using agenttest::Shell;
using agenttest::TempDir;

namespace {

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    if (!text.empty() && text.back() == separator)
        parts.push_back("");
    return parts;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// A probe line "type|key|a=b|..." as key and attributes in order.
struct SRecord {
    std::string type, key;
    std::vector<std::pair<std::string, std::string>> attributes;
    const std::string* Find(const std::string& name) const
    {
        for (const auto& a : attributes)
            if (a.first == name)
                return &a.second;
        return nullptr;
    }
    std::string Get(const std::string& name) const
    {
        const std::string* v = Find(name);
        return v ? *v : "<absent>";
    }
};

std::vector<SRecord> ParseProbe(const std::string& output)
{
    std::vector<SRecord> records;
    for (const auto& line : Lines(output)) {
        auto fields = Split(line, '|');
        if (fields.size() < 2)
            continue;
        SRecord r{fields[0], fields[1], {}};
        for (size_t i = 2; i < fields.size(); ++i) {
            size_t eq = fields[i].find('=');
            r.attributes.emplace_back(fields[i].substr(0, eq), fields[i].substr(eq + 1));
        }
        records.push_back(std::move(r));
    }
    return records;
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string Probe(const std::string& arguments)
{
    auto r = Shell(std::string(QV_HOSTDATA_PROBE) + " " + arguments);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

}  // namespace

// The cache: the bound, the lifetime of failed look-ups and ages across the tick wrap.
TEST(HostCredCache, BoundLifetimeAndWrap)
{
    QvaCore::SetTickCountOffset(0);
    uint32_t raw = QvaCore::SystemTickCount();
    uint32_t offset = 0;
    auto advance = [&](uint32_t ms) {
        offset += ms;
        QvaCore::SetTickCountOffset(offset);
    };
    // Start just before the wrap, so that every step below crosses or follows it.
    offset = 0xFFFFFF00u - raw;
    QvaCore::SetTickCountOffset(offset);

    std::map<std::string, int> calls;
    GFAgent::CHostCredCache cache(900000, 64, [&](const std::string&, const std::string& key, std::string& out) {
        ++calls[key];
        if (key == "error")
            return false;
        if (key != "missing")
            out = "name" + key;
        return true;
    });
    std::string out;
    for (int i = 1; i <= 64; ++i) {
        EXPECT_TRUE(cache.LookupId("h", std::to_string(i), out));
        advance(5);
    }
    EXPECT_EQ(cache.Size(), 64u);
    EXPECT_TRUE(cache.LookupId("h", "65", out));  // the 65th key evicts the oldest, "1"
    EXPECT_EQ(cache.Size(), 64u);
    EXPECT_TRUE(cache.LookupId("h", "2", out));
    EXPECT_EQ(out, "name2");
    EXPECT_EQ(calls["2"], 1);
    EXPECT_TRUE(cache.LookupId("h", "1", out));
    EXPECT_EQ(calls["1"], 2);

    // Failed and empty look-ups are remembered for the lifetime, then asked again.
    cache.Clear();
    for (const char* key : {"missing", "error"}) {
        EXPECT_FALSE(cache.LookupId("h", key, out));
        EXPECT_TRUE(out.empty());
    }
    // The real clock runs on under the offset: a second short of the lifetime leaves room for a slow machine.
    advance(900000 - 1000);
    for (const char* key : {"missing", "error"})
        EXPECT_FALSE(cache.LookupId("h", key, out));
    EXPECT_EQ(calls["missing"], 1);
    EXPECT_EQ(calls["error"], 1);
    advance(1001);
    EXPECT_FALSE(cache.LookupId("h", "missing", out));
    EXPECT_EQ(calls["missing"], 2);

    // Cull drops what has aged out, across the wrap.
    cache.Clear();
    cache.LookupId("h", "old", out);
    advance(600000);
    cache.LookupId("h", "young", out);
    advance(300001);
    cache.Cull();
    EXPECT_EQ(cache.Size(), 1u);
    QvaCore::SetTickCountOffset(0);
}

TEST(HostCredCache, AgentCachesResolveIds)
{
    CAgentApp app;
    std::string idText, name;
    EXPECT_TRUE(app.LookupUserId("h", 0u, idText, name));
    EXPECT_EQ(idText, "0");
    EXPECT_EQ(name, "root");
    EXPECT_TRUE(app.LookupGroupId("h", 0u, idText, name));
    EXPECT_EQ(name, "root");
    EXPECT_FALSE(app.LookupGroupId("h", 4000000123u, idText, name));
    EXPECT_EQ(idText, "4000000123");
    EXPECT_FALSE(app.LookupUserId("h", "not a number", name));
}

// Users and groups of bind-mounted account files in a private mount namespace, against getent.
TEST(HostData, UsersAndGroupsMatchGetent)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    TempDir dir;
    long today = static_cast<long>(time(nullptr) / 86400);
    WriteFile(dir / "passwd",
              "root:x:0:0:root:/root:/bin/bash\n"
              "alice:x:1001:50:Alice A,,,:/home/alice:/bin/sh\n"
              "bob:x:1002:60::/home/bob:\n"
              "carol:x:1003:999:Carol:/home/carol:/bin/bash\n"
              "dave:x:1004:50:Dave:/home/dave:/bin/sh\n");
    WriteFile(dir / "group",
              "root:x:0:\nstaff:x:50:alice,carol\ndevs:x:60:carol,bob,dave\nempty:x:70:\n");
    WriteFile(dir / "shadow",
              "root:*:19000:0:99999:7:::\n"
              "alice:!$6$salt$hash:" + std::to_string(today - 1) + ":7:5:7:::\n"
              "bob:$6$salt$hash:" + std::to_string(today - 1) + ":0:99999:7::" + std::to_string(today - 1) + ":\n"
              "carol:*LK*x:19000:::::" + std::to_string(today + 30) + ":\n"
              "dave:$6$salt$hash:19000:0:90:7:3::\n");
    chmod((dir / "shadow").c_str(), 0640);
    std::string out = dir / "out";
    std::filesystem::create_directories(out);
    std::string script = "mount --make-rprivate / && mount --bind " + Quote(dir / "passwd") + " /etc/passwd && " +
                         "mount --bind " + Quote(dir / "group") + " /etc/group && mount --bind " +
                         Quote(dir / "shadow") + " /etc/shadow && getent passwd > " + Quote(out + "/passwd") +
                         " && getent group > " + Quote(out + "/group") + " && getent shadow > " +
                         Quote(out + "/shadow") + " && " + QV_HOSTDATA_PROBE + " users > " + Quote(out + "/users") +
                         " && " + QV_HOSTDATA_PROBE + " groups > " + Quote(out + "/groups");
    auto r = Shell("unshare -m sh -c " + Quote(script));
    ASSERT_EQ(r.status, 0) << r.output;
    auto read = [&](const std::string& name) {
        std::ifstream in(out + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    auto users = ParseProbe(read("users"));
    auto groups = ParseProbe(read("groups"));
    auto passwd = Lines(read("passwd"));
    auto group = Lines(read("group"));
    std::map<std::string, std::vector<std::string>> shadow;
    for (const auto& line : Lines(read("shadow")))
        shadow[Split(line, ':')[0]] = Split(line, ':');
    ASSERT_EQ(passwd.size(), 5u);
    ASSERT_EQ(users.size(), passwd.size());
    ASSERT_EQ(groups.size(), group.size());

    std::map<std::string, std::string> groupName;
    for (size_t i = 0; i < group.size(); ++i) {
        auto f = Split(group[i], ':');
        groupName[f[2]] = f[0];
        const SRecord& g = groups[i];
        EXPECT_EQ(g.type, "group");
        EXPECT_EQ(g.key, f[0]);
        EXPECT_EQ(g.Get("groupFriendly"), f[0]);
        EXPECT_EQ(g.Get("group"), f[2]);
        EXPECT_EQ(g.Get("members"), f[3].empty() ? "<absent>" : f[3]) << f[0];
    }
    for (size_t i = 0; i < passwd.size(); ++i) {
        auto f = Split(passwd[i], ':');
        const SRecord& u = users[i];
        EXPECT_EQ(u.type, "user");
        EXPECT_EQ(u.key, f[0]);
        EXPECT_EQ(u.Get("userFriendly"), f[0]);
        EXPECT_EQ(u.Get("user"), f[2]);
        EXPECT_EQ(u.Get("logonShell"), f[6].empty() ? "<absent>" : f[6]);
        EXPECT_EQ(u.Get("homeFolder"), f[5]);
        EXPECT_EQ(u.Get("fullName"), f[4].empty() ? "<absent>" : f[4]);
        EXPECT_EQ(u.Get("group"), groupName.count(f[3]) ? f[3] : "<absent>") << f[0];
        EXPECT_EQ(u.Get("groupFriendly"), groupName.count(f[3]) ? groupName[f[3]] : "<absent>");
        std::vector<std::string> ids, names;
        for (const auto& line : group) {
            auto g = Split(line, ':');
            for (const auto& m : Split(g[3], ','))
                if (m == f[0]) {
                    ids.push_back(g[2]);
                    names.push_back(g[0]);
                }
        }
        auto join = [](const std::vector<std::string>& v) {
            std::string s;
            for (const auto& x : v)
                s += (s.empty() ? "" : ",") + x;
            return v.empty() ? std::string("<absent>") : s;
        };
        EXPECT_EQ(u.Get("groups"), join(ids)) << f[0];
        EXPECT_EQ(u.Get("groupsFriendly"), join(names)) << f[0];
        // Shadow numbers as getent shows them; days become milliseconds.
        const auto& s = shadow.at(f[0]);
        auto days = [&](size_t field) {
            return s[field].empty() ? std::string("<absent>") : std::to_string(std::stoll(s[field]) * 86400000LL);
        };
        auto plain = [&](size_t field) { return s[field].empty() ? std::string("<absent>") : s[field]; };
        EXPECT_EQ(u.Get("passwordLastChanged"), days(2)) << f[0];
        EXPECT_EQ(u.Get("passwordMinDaysBetweenChanges"), plain(3)) << f[0];
        EXPECT_EQ(u.Get("passwordExpiryInDays"), plain(4)) << f[0];
        EXPECT_EQ(u.Get("passwordWarningDays"), plain(5)) << f[0];
        EXPECT_EQ(u.Get("passwordExpiredDaysBeforeDisabled"), plain(6)) << f[0];
        EXPECT_EQ(u.Get("passwordExpiry"), days(7)) << f[0];
    }
    // The states the fixture was built for.
    struct {
        const char* user;
        const char* attribute;
        const char* value;
    } cases[] = {
        {"alice", "lockedOut", "true"},  {"alice", "cannotChangePassword", "true"},
        {"alice", "passwordNeverExpires", "false"}, {"alice", "passwordHasExpired", "false"},
        {"bob", "disabled", "true"},     {"bob", "passwordNeverExpires", "true"}, {"bob", "lockedOut", "false"},
        {"carol", "lockedOut", "false"}, {"carol", "disabled", "false"}, {"carol", "passwordNeverExpires", "true"},
        {"carol", "cannotChangePassword", "<absent>"},
        {"dave", "passwordHasExpired", "true"}, {"dave", "disabled", "true"},
        {"dave", "cannotChangePassword", "false"}, {"root", "lockedOut", "true"},
    };
    for (const auto& c : cases) {
        auto it = std::find_if(users.begin(), users.end(), [&](const SRecord& u) { return u.key == c.user; });
        ASSERT_NE(it, users.end());
        EXPECT_EQ(it->Get(c.attribute), c.value) << c.user << " " << c.attribute;
    }
}

// Access-control text against getfacl: ours writes the owner's id into "user:" and leaves the
// second ':' out of "mask" and "other".
TEST(HostData, AclTextMatchesGetfacl)
{
    TempDir dir;
    std::string file = dir / "file", plain = dir / "plain", sub = dir / "sub";
    WriteFile(file, "x");
    WriteFile(plain, "x");
    chmod(plain.c_str(), 0644);
    std::filesystem::create_directories(sub);
    auto r = Shell("setfacl -m u:65534:rwx,g:65534:r-x,m::r-x " + Quote(file) + " && setfacl -m u:65534:r-x " +
                   Quote(sub) + " && setfacl -d -m u:65534:rw-,g:0:r--,m::rwx " + Quote(sub));
    if (r.status != 0)
        GTEST_SKIP() << "no ACLs on " << dir.Path() << ": " << r.output;
    auto expected = [&](const std::string& path, bool names) {
        auto g = Shell(std::string("getfacl -p -c -E ") + (names ? "" : "-n ") + Quote(path));
        struct stat st;
        stat(path.c_str(), &st);
        std::string owner = names ? Shell("id -nu " + std::to_string(st.st_uid)).output : std::to_string(st.st_uid);
        owner.erase(owner.find_last_not_of('\n') + 1);
        std::string text;
        for (auto line : Lines(g.output)) {
            if (line.empty())
                continue;
            for (const char* prefix : {"mask::", "other::", "default:mask::", "default:other::"}) {
                std::string p = prefix;
                if (line.compare(0, p.size(), p) == 0)
                    line = p.substr(0, p.size() - 1) + line.substr(p.size());
            }
            if (line.compare(0, 6, "user::") == 0)
                line = "user:" + owner + ":" + line.substr(6);
            text += (text.empty() ? "" : ",") + line;
        }
        return text;
    };
    for (const std::string& path : {file, sub}) {
        auto lines = Lines(Probe("security " + Quote(path)));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1], expected(path, false));
        EXPECT_EQ(lines[2], expected(path, true));
    }
    auto lines = Lines(Probe("security " + Quote(plain)));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0|root|0|root");
    EXPECT_EQ(lines[1], "0100644");
    EXPECT_NE(Shell(std::string(QV_HOSTDATA_PROBE) + " security " + Quote(dir / "absent")).status, 0);
}

// Processes against ps, with a child whose name holds ") ".
TEST(HostData, ProcessesMatchPs)
{
    TempDir dir;
    std::string program = dir / "a) b";
    std::filesystem::copy_file("/bin/sleep", program);
    chmod(program.c_str(), 0755);
    pid_t child = fork();
    if (child == 0) {
        execl(program.c_str(), program.c_str(), "30", "1s", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    usleep(200000);
    // ps before and after the probe: a process whose parent changed in between is not compared.
    auto before = Lines(Shell("ps -ww -eo pid=,ppid=,nlwp=").output);
    auto records = ParseProbe(Probe("processes integrityFormat"));
    auto plainRecords = ParseProbe(Probe("processes"));
    auto ps = Lines(Shell("ps -ww -eo pid=,ppid=,nlwp=").output);
    std::map<std::string, std::string> parentBefore;
    for (const auto& line : before) {
        std::istringstream in(line);
        std::string pid, ppid;
        in >> pid >> ppid;
        parentBefore[pid] = ppid;
    }
    auto comm = Shell("ps -ww -o comm= -p " + std::to_string(child)).output;
    auto args = Shell("ps -ww -o args= -p " + std::to_string(child)).output;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    std::map<std::string, const SRecord*> byPid;
    for (const auto& r : records)
        byPid[r.Get("pid")] = &r;
    size_t compared = 0;
    for (const auto& line : ps) {
        std::istringstream in(line);
        std::string pid, ppid, nlwp;
        in >> pid >> ppid >> nlwp;
        auto it = byPid.find(pid);
        if (it == byPid.end() || parentBefore[pid] != ppid)
            continue;
        EXPECT_EQ(it->second->Get("parent"), ppid) << pid;
        ++compared;
        if (pid == "1") {
            EXPECT_EQ(it->second->Get("threads"), nlwp);
        }
    }
    EXPECT_GT(compared, 3u);
    const SRecord* mine = byPid.at(std::to_string(child));
    EXPECT_EQ(mine->key, "a) b/" + std::to_string(child));
    EXPECT_EQ(mine->Get("process") + "\n", comm);
    EXPECT_EQ(mine->Get("commandLine") + "\n", args);
    EXPECT_EQ(mine->Get("threads"), "1");
    EXPECT_EQ(mine->Get("user"), "root");
    EXPECT_EQ(mine->Get("groupId"), std::to_string(getegid()));
    // Without arguments: the key is the bare id and neither the id nor the group is listed.
    auto plain = std::find_if(plainRecords.begin(), plainRecords.end(),
                              [&](const SRecord& r) { return r.key == std::to_string(child); });
    ASSERT_NE(plain, plainRecords.end());
    EXPECT_EQ(plain->Find("pid"), nullptr);
    EXPECT_EQ(plain->Find("group"), nullptr);
    EXPECT_EQ(plain->Get("commandLine"), mine->Get("commandLine"));
}

// A long command line is cut at 80 characters.
TEST(HostData, CommandLineCutAt80)
{
    TempDir dir;
    std::string pid = "4242";
    WriteFile(dir / (pid + "/stat"), "4242 (x) S 1 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 3 0 1 1 1\n");
    WriteFile(dir / (pid + "/status"), "Name:\tx\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
    WriteFile(dir / (pid + "/cmdline"), std::string(100, 'y') + std::string(1, '\0'));
    WriteFile(dir / "12a/stat", "12 (z) S 1\n");
    CAgentApp app;
    app.SetProcDir(dir.Path());
    QvaCore::CHostMetaDataQueryResult result;
    ASSERT_TRUE(app.GetHmdProcesses(result));
    EXPECT_EQ(result.resultType, 2);
    ASSERT_EQ(result.items->items.size(), 1u);
    EXPECT_EQ(*result.items->items[0]->FindAttribute("commandLine"), std::string(80, 'y'));
    EXPECT_EQ(*result.items->items[0]->FindAttribute("threads"), "3");
}

// Installed packages against dpkg-query.
TEST(HostData, InstalledSoftwareMatchesDpkgQuery)
{
    if (access("/var/lib/dpkg/status", R_OK) != 0)
        GTEST_SKIP() << "no dpkg here";
    auto q = Shell("dpkg-query -W -f='${db:Status-Status} ${Package} ${Version} ${Installed-Size}\\n'");
    ASSERT_EQ(q.status, 0);
    std::multiset<std::string> expected, actual;
    for (const auto& line : Lines(q.output)) {
        std::istringstream in(line);
        std::string state, package, version, size;
        in >> state >> package >> version >> size;
        if (state == "not-installed" || state == "config-files")
            continue;
        expected.insert(package + " " + version + " " + std::to_string(size.empty() ? 0 : std::stoull(size) * 1024));
    }
    for (const auto& r : ParseProbe(Probe("software /")))
        actual.insert(r.key + " " + r.Get("version") + " " + r.Get("size"));
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(actual, expected);
}

// The System V and image-package readers over a fixture tree.
TEST(HostData, PackageStoresFromFixtures)
{
    TempDir root;
    // System V: one package with its map, one without a save directory.
    std::string sysv = root / "var/sadm/pkg";
    WriteFile(sysv + "/SUNWa/pkginfo", "NAME=Tool A\nVERSION=1.2\nVERSION=ignored\nVENDOR=Maker\nINSTDATE=Jan 01 2020 10:00\n");
    WriteFile(sysv + "/SUNWa/save/pspool/SUNWa/pkgmap",
              ": 1 100\n1 f none bin/a 0755 root bin 1000 1 2\n1 e none etc/a 0644 root bin 24 1 2\n"
              "1 d none etc 0755 root sys\n1 s none bin/l=a\n1 f none bin/z 0755 root bin 0 1 2\n");
    WriteFile(sysv + "/SUNWb/pkginfo", "NAME=No save\n");
    // Image packages of publisher "solaris"; "extra" has no catalog member.
    std::string ips = root / "var/pkg";
    std::filesystem::create_directories(ips + "/publisher/extra");
    WriteFile(ips + "/state/installed/catalog.base.C",
              R"({"solaris": {"system/core-os": [{"version": "0.5.11,5.11-0.175.1.0.0.24.2:20120919T184117Z"}],)"
              R"( "compat/legacy": [{"version": "1.0,5.11:20120101T000000Z"}],)"
              R"( "misc/nosummary": [{"version": "2.0:20120101T000000Z"}],)"
              R"( "broken/noversion": [{"version": "3.0"}]}, "_SIGNATURE": {}})");
    std::string pkgs = ips + "/publisher/solaris/pkg/";
    WriteFile(pkgs + "system%2Fcore-os/0.5.11%2C5.11-0.175.1.0.0.24.2%3A20120919T184117Z",
              "set name=pkg.summary value=\"Core Solaris\"\n"
              "file path=usr/bin/ls elfarch=i386 pkg.size=100\n"
              "file path=usr/bin/ls elfarch=sparc pkg.size=7\n"
              "file path=etc/motd pkg.size=50 owner=root\n"
              "dir path=usr\n");
    WriteFile(pkgs + "compat%2Flegacy/1.0%2C5.11%3A20120101T000000Z",
              "file path=a pkg.size=5\n"
              "legacy arch=i386 pkg.name=\"Not this\" name=\"Legacy One\" pkg=SUNWone version=1.1 vendor=\"Old Co\"\n"
              "legacy arch=i386 name=Two pkg=SUNWtwo version=2.2 vendor=V2\n"
              "legacy arch=sparc name=Three pkg=SUNWthree version=3.3 vendor=V3\n");
    WriteFile(pkgs + "misc%2Fnosummary/2.0%3A20120101T000000Z", "set name=pkg.summary\nfile path=b pkg.size=9\n");

    GFAgent::CInstalledSoftware stores(root.Path(), "i86pc");
    int delays = 0;
    stores.SetRetryDelay([&] { ++delays; });
    QvaCore::CHostMetaDataQueryResult result;
    EXPECT_TRUE(stores.GetHmdInstalledSoftware(result));
    EXPECT_EQ(delays, 0);
    EXPECT_EQ(result.resultType, 1);
    std::vector<std::string> lines;
    for (const auto& r : result.items->items) {
        std::string line = r->key;
        for (const auto& a : r->attributes)
            line += "|" + a->name + "=" + a->value;
        lines.push_back(line);
    }
    std::vector<std::string> expected = {
        "SUNWa|name=Tool A|version=1.2|manufacturer=Maker|installedDate=Jan 01 2020 10:00|size=1024",
        "SUNWone|name=Legacy One|version=1.1|manufacturer=Old Co|installLocation=/|installedDate=Jan 02 1970 12:00|size=5",
        "SUNWtwo|name=Two|version=2.2|manufacturer=V2|installLocation=/|installedDate=Jan 02 1970 12:00|size=5",
        "nosummary|name=noname|version=2.0|manufacturer=solaris|installLocation=/|installedDate=Jan 02 1970 12:00|size=9",
        "core-os|name=Core Solaris|version=0.5.11,REV=5.11-0.175.1.0.0.24.2|manufacturer=solaris|installLocation=/|"
        "installedDate=Jan 02 1970 12:00|size=150",
    };
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);

    // On SPARC the i386 file is not counted and the SPARC one is.
    GFAgent::CInstalledSoftware sparc(root.Path(), "sun4v");
    QvaCore::CHostMetaDataQueryResult sparcResult;
    EXPECT_TRUE(sparc.ReadIPS(sparcResult));
    for (const auto& r : sparcResult.items->items)
        if (r->key == "core-os") {
            EXPECT_EQ(*r->FindAttribute("size"), "57");
        }

    // Without the publisher directory the image-package step fails three times, one delay apart,
    // and the System V records stay.
    std::filesystem::remove_all(ips + "/publisher");
    QvaCore::CHostMetaDataQueryResult failed;
    EXPECT_FALSE(stores.GetHmdInstalledSoftware(failed));
    EXPECT_EQ(delays, 2);
    ASSERT_EQ(failed.items->items.size(), 1u);
    EXPECT_EQ(failed.items->items[0]->key, "SUNWa");
}

TEST(HostData, ManifestHelpers)
{
    struct {
        const char* line;
        const char* name;
        int rc;
        const char* value;
    } cases[] = {
        {"legacy pkg.name=x name=y", "name=", 0, "y"},
        {"legacy pkg.name=x", "name=", 1, ""},
        {"set name=a value=\"two words\" x=1", "value=", 0, "two words"},
        {"set value=\"open", "value=", -1, ""},
        {"file pkg.size=12\r\n", "pkg.size=", 0, "12"},
    };
    for (const auto& c : cases) {
        std::string value;
        EXPECT_EQ(GFAgent::FindParameter(c.line, c.name, value), c.rc) << c.line;
        if (c.rc == 0) {
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
    EXPECT_EQ(GFAgent::ArchMatch("i86pc", "i386"), 0);
    EXPECT_EQ(GFAgent::ArchMatch("sun4v", "i386"), 1);
    EXPECT_EQ(GFAgent::ArchMatch("sun4v", "sparc"), 0);
    EXPECT_EQ(GFAgent::ArchMatch("x86_64", ""), 0);
    EXPECT_EQ(GFAgent::ArchMatch("x86_64", "mips"), -1);
    EXPECT_EQ(GFAgent::NormalizeString("a/b,c:d-e.f_g~h i"), "a%2Fb%2Cc%3Ad-e.f_g~h%20i");
}

TEST(HostData, ExecutableTestAndTimestamps)
{
    TempDir dir;
    WriteFile(dir / "text", std::string(100, 'x'));
    WriteFile(dir / "short", "\x7f" "ELF\x02\x01");
    CAgentApp app;
    struct {
        std::string path;
        bool executable;
    } cases[] = {{"/bin/true", true}, {dir / "text", false}, {dir / "short", false}};
    for (const auto& c : cases) {
        int fd = open(c.path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(app.FileIsExecutable("", fd), c.executable) << c.path;
        close(fd);
    }
    int64_t accessed = 0, modified = 0, changed = 0, size = 0;
    ASSERT_TRUE(app.GetFileTimestamps(dir / "text", &accessed, &modified, &changed, &size));
    EXPECT_EQ(size, 100);
    auto stat = Shell("stat -c '%Y' " + Quote(dir / "text"));
    EXPECT_EQ(modified / 1000000000, std::stoll(stat.output));
    EXPECT_FALSE(app.GetFileTimestamps(dir / "absent", &accessed, nullptr, nullptr, nullptr));
}

// The platform string against uname(1) and the release word of a platform file; the UTC offset
// against date(1).
TEST(HostData, PlatformIdentity)
{
    TempDir dir;
    std::string release = Shell("uname -r").output, system = Shell("uname -s").output, machine = Shell("uname -m").output;
    for (std::string* s : {&release, &system, &machine})
        s->erase(s->find_last_not_of('\n') + 1);
    int major = 0, minor = 0, patch = 0;
    char rest[129] = {};
    std::sscanf(release.c_str(), "%d.%d.%d-%128s", &major, &minor, &patch, rest);
    std::string tail = ";" + std::to_string(major) + ";" + std::to_string(minor) + ";" + std::to_string(patch) + ";" +
                       rest + ";" + machine;
    struct {
        std::string fileText;  // empty: no platform file
        std::string word;
    } cases[] = {{"", system}, {"  \t\n", system}, {" Debian\tGNU/Linux 12\n", "Debian"}};
    for (const auto& c : cases) {
        std::string path = dir / "platform";
        std::filesystem::remove(path);
        if (!c.fileText.empty())
            WriteFile(path, c.fileText);
        GFAgent::SetPlatformFile(path);
        EXPECT_EQ(GFAgent::GetPlatformString(), c.word + tail) << c.fileText;
    }
    GFAgent::SetPlatformFile("");
    EXPECT_EQ(GFAgent::GetPlatformArch(), machine);

    std::string zone = Shell("date +%z").output;  // "+hhmm" or "-hhmm"
    long offset = (std::stol(zone.substr(1, 2)) * 3600 + std::stol(zone.substr(3, 2)) * 60) * (zone[0] == '-' ? -1 : 1);
    EXPECT_EQ(GFAgent::GetLocalUTCOffset(), offset);
    std::string uuid;
    EXPECT_FALSE(GFAgent::GetBiosUuid(uuid));
    int code = 0;
    std::string message, credentials = "kept";
    EXPECT_TRUE(GFAgent::GetPlatformCredentials(credentials, code, message));
    EXPECT_EQ(code, 501);
    EXPECT_EQ(message, "Not Implemented");
    EXPECT_EQ(credentials, "kept");
}

// Integrity monitoring: pattern translation and key order, rule import, content digests, and whole
// scans of a real tree compared with what stat, getfacl, readlink and sha1sum say.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "agent/app/AgentApp.h"
#include "agent/core/AgentEnvironment.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "agent/integrity/FileIntegrityScanThread.h"
#include "agent/integrity/IntegrityKeyMatch.h"
#include "agent/integrity/IntegrityRules.h"
#include "agent/integrity/IntegrityScanThread.h"
#include "agent/integrity/SystemIntegrityThread.h"
#include "agent/integrity/tests/IntegrityFixture.h"
#include "qvacore/Regex.h"

using namespace GFAgent;
using agenttest::Quote;
using agenttest::Shell;

using namespace integritytest;

namespace {

// The current records whose attribute hash is not what HASH makes of their rows.
const char* const kHashDiffers =
    "SELECT COUNT(*) FROM Entitys WHERE supercededBy IS NULL AND attributeHash IS NOT (SELECT HASH(value, "
    "'sha1') FROM (SELECT value FROM Attributes WHERE Attributes.entityId=Entitys.entityId ORDER BY name));";

}  // namespace

TEST(IntegrityPatterns, TranslationTable)
{
    struct Case {
        const char* pattern;
        bool subtree;
        const char* regex;
    } cases[] = {
        {"*.log", false, "^([^/]*)\\.log$"},
        {"a?c", false, "^a([^/]{1})c$"},
        {"/etc/**", false, "^etc(/.*)*$"},
        {"**/*.conf", false, "^([^/]*/)*([^/]*)\\.conf$"},
        {"/", false, "^$"},
        {"", false, "^$"},
        {"**", false, ".*"},
        {"**/*", false, ".*"},
        {"*/**", false, ".*"},
        {"**/", false, "^([^/]*/)*$"},
        {"/usr/*/bin", true, "^/usr/([^/]*)/bin(/.+)?$"},
        {"a/**/**/b", false, "^a/([^/]*/)*b$"},
        {"x*/**", false, "^x.*$"},
        {"logs/**/", false, "^logs/([^/]*/)+$"},
        {"dir/", false, "^dir/$"},
        {"a+b|c.(d)", false, "^a\\+b|c\\.\\(d\\)$"},
        {"libstdc++6/*", false, "^libstdc\\+\\+6/([^/]*)$"},
        {"a\\*b", false, "^a\\*b$"},
        {"tail\\", false, "^tail$"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PatternToRegEx(c.pattern, true, c.subtree, true), c.regex) << c.pattern;
    EXPECT_EQ(PatternToRegEx("*.log", true, false, false), "");
    EXPECT_EQ(PatternToRegEx("*.LOG", false, false, true), "^([^/]*)\\.log$");
}

TEST(IntegrityPatterns, RegexesMatchRealPaths)
{
    agenttest::TempDir dir;
    for (const char* p : {"a.log", "sub/b.log", "sub/deep/c.conf", "x.conf", "abc", "a/c", ".hidden.log"}) {
        std::filesystem::create_directories(std::filesystem::path(dir / p).parent_path());
        std::ofstream(dir / p) << "x";
    }
    // what each pattern takes among the relative paths of every file below the directory
    struct Case {
        const char* pattern;
        std::set<std::string> matches;
    } cases[] = {
        {"*.log", {"a.log", ".hidden.log"}},
        {"**/*.conf", {"sub/deep/c.conf", "x.conf"}},
        {"sub/**", {"sub/b.log", "sub/deep/c.conf"}},
        {"a?c", {"abc"}},
        {"**", {"a.log", "sub/b.log", "sub/deep/c.conf", "x.conf", "abc", "a/c", ".hidden.log"}},
    };
    std::vector<std::string> files;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
        if (e.is_regular_file())
            files.push_back(e.path().string().substr(dir.Path().size() + 1));
    for (const Case& c : cases) {
        QvaCore::CRegex regex;
        ASSERT_TRUE(regex.Compile(PatternToRegEx(c.pattern, true, false, true))) << c.pattern;
        std::set<std::string> got;
        for (const auto& f : files)
            if (regex.Matches(f))
                got.insert(f);
        EXPECT_EQ(got, c.matches) << c.pattern;
    }
    // a directory expression with the subtree suffix against absolute directories
    QvaCore::CRegex regex(PatternToRegEx(dir.Path() + "/s*", true, true, true));
    ASSERT_TRUE(regex.IsValid());
    EXPECT_TRUE(regex.Matches(dir / "sub"));
    EXPECT_TRUE(regex.Matches(dir / "sub/deep"));
    EXPECT_FALSE(regex.Matches(dir / "a"));
}

TEST(IntegrityPatterns, KeysCompareInWalkOrder)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"/a/b", "/a/b/x", -1}, {"/a/b/x", "/a/b-c", -1}, {"/a/b-c", "/a/b", 1}, {"/a/b", "/a/b", 0},
        {"/a/b/", "/a/b", 0},   {"/a", "/b", -1},         {"/a/B", "/a/a", -1}, {"/a/b.c/z", "/a/b/z", 1},
    };
    for (const Case& c : cases) {
        int r = CSystemIntegrityKeyMatch::CompareKeys(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
    }
    // the order of a walk that visits sorted subdirectories after a directory's own entries
    std::vector<std::string> walk = {"/r", "/r/a", "/r/a/x", "/r/a-b", "/r/a.c", "/r/ab"};
    for (size_t i = 0; i + 1 < walk.size(); ++i)
        EXPECT_LT(CSystemIntegrityKeyMatch::CompareKeys(walk[i], walk[i + 1]), 0) << walk[i];
    EXPECT_EQ(CSystemIntegrityKeyMatch::GetRelativeName("/r/", "/r/a/b"), "a/b");
    EXPECT_EQ(CSystemIntegrityKeyMatch::GetRelativeName("/", "/etc"), "etc");
    EXPECT_EQ(CSystemIntegrityKeyMatch::GetRelativeName("/r", "/r"), "");
    EXPECT_EQ(CSystemIntegrityKeyMatch::GetRelativeName("/r", "/rx/a"), "/rx/a");
}

TEST(IntegrityPatterns, IncludeExcludeBlocks)
{
    auto pattern = [](const char* p, int cs = 2) {
        CSystemIntegrityKeyMatch::Pattern out;
        out.pattern = p;
        out.caseSensitive = cs;
        out.regExPattern = PatternToRegEx(p, true, false, true);
        out.compiled = std::make_shared<QvaCore::CRegex>(out.regExPattern);
        return out;
    };
    CSystemIntegrityKeyMatch::Blocks blocks(2);
    blocks[0].patterns = {pattern("**/*.conf"), pattern("etc/*")};
    blocks[1].exclude = true;
    blocks[1].patterns = {pattern("**/secret*", 0)};
    CDirectoryIntegrityKeyMatch m;
    struct Case {
        const char* path;
        bool match;
    } cases[] = {{"/b/x.conf", true},       {"/b/d/e/y.conf", true}, {"/b/etc/hosts", true},
                 {"/b/etc/a/hosts", false}, {"/b/x.txt", false},     {"/b/d/SECRET.conf", false},
                 {"/b/d/secret.conf", false}};
    for (const Case& c : cases)
        EXPECT_EQ(m.EntityMatches("/b", c.path, -1, blocks), c.match) << c.path;
    // descending: "etc/*" reaches below /b/etc but not below /b/etc/a; "**" reaches everywhere
    CSystemIntegrityKeyMatch::Blocks only(1);
    only[0].patterns = {pattern("etc/*")};
    EXPECT_TRUE(m.EntityPotentiallyMatchesAll(only, "/b", "/b/etc"));
    EXPECT_FALSE(m.EntityPotentiallyMatchesAll(only, "/b", "/b/etc/a"));
    EXPECT_FALSE(m.EntityPotentiallyMatchesAll(only, "/b", "/b/usr"));
    EXPECT_TRUE(m.EntityPotentiallyMatchesAll(blocks, "/b", "/b/usr/x"));
    // features: executable only, tested on the open descriptor
    CFileIntegrityKeyMatch files([](const std::string&, int fd) { return fd == 7; });
    CSystemIntegrityKeyMatch::Blocks exe(1);
    exe[0].features = {{"Executable", "true", 2}};
    EXPECT_TRUE(CFileIntegrityKeyMatch::FeaturesRequireFileOpen(exe));
    EXPECT_TRUE(files.EntityMatches("/b", "/b/x", 7, exe));
    EXPECT_FALSE(files.EntityMatches("/b", "/b/x", 3, exe));
}

TEST_F(IntegrityTest, RuleImportStoresSetsBlocksAndWarnings)
{
    ClearAgentEnvironment();
    unsetenv("QV_UNSET_FOR_TEST");
    SetEnvironmentVariable("QV_BASE", "/srv/data");
    auto rule = FileRule(7, "${env.QV_BASE}/logs/./x/..", {"contents", "Size", "bogus", "permissions"});
    rule->allowOnChange = false;
    rule->fileSets[0]->onChange = true;
    auto block = std::make_unique<GFRpc::CIncludeExclude>();
    block->caseSensitive = "FALSE";
    block->pattern = "*.LOG";
    auto second = std::make_unique<GFRpc::CNameItem>();
    second->value = "Sub/**";
    block->patterns.push_back(std::move(second));
    auto feature = std::make_unique<GFRpc::CFeature>();
    feature->name = "executable";
    feature->value = "TRUE";
    block->features.push_back(std::move(feature));
    rule->fileSets[0]->includes.push_back(std::move(block));
    auto yes = std::make_unique<GFRpc::CIncludeExclude>();
    yes->caseSensitive = "yes";
    yes->pattern = "Keep.Me";
    rule->fileSets[0]->excludes.push_back(std::move(yes));
    // a set whose variable is unset is left out; the others are stored
    auto missing = std::make_unique<GFRpc::CEntitySet>();
    missing->directory = "${env.QV_UNSET_FOR_TEST}/x";
    rule->directorySets.push_back(std::move(missing));
    auto other = std::make_unique<GFRpc::CEntitySet>();
    other->directory = "${other}/var/*/log";
    rule->directorySets.push_back(std::move(other));
    auto unsupported = std::make_unique<GFRpc::CNameItem>();
    unsupported->value = "oddity";
    rule->unsupported1.push_back(std::move(unsupported));

    m_Db.Begin("IMMEDIATE");
    CIntegrityRuleImporter importer(m_Db, ParseHashNames("sha256, md5"));
    importer.AddRuleToDb(*rule);
    m_Db.Commit();
    EXPECT_TRUE(importer.Warned());

    EXPECT_EQ(Text("SELECT integrityRuleId, name, identifier, severity, allowOnChange FROM IntegrityRules;"),
              "7|rule 7|1007|2|0\n");
    EXPECT_EQ(Text("SELECT directory, directorySearchBase, IFNULL(directoryRegEx,'-'), onChange, monitorSha1, "
                   "monitorSha256, monitorMd5, monitorSize, monitorPermissions FROM FileSets;"),
              "${env.QV_BASE}/logs/./x/..|/srv/data/logs|-|0|0|1|1|1|1\n");
    EXPECT_EQ(Text("SELECT directory, directorySearchBase, directoryRegEx FROM DirectorySets;"),
              "${other}/var/*/log|/var|^/var/([^/]*)/log(/.+)?$\n");
    EXPECT_EQ(Text("SELECT exclude, pattern, regExPattern, caseSensitive FROM IncludeExcludePatterns ORDER BY "
                   "includeExcludeId, pattern;"),
              "0|*.log|^([^/]*)\\.log$|0\n0|sub/**|^sub(/.*)*$|0\n1|Keep.Me|^Keep\\.Me$|2\n");
    EXPECT_EQ(Text("SELECT name, value, caseSensitive FROM Features;"), "executable|true|0\n");
    bool warned8003 = false, warned8005 = false;
    for (const auto& line : m_Log.Lines()) {
        warned8003 |= line.find("8003|7|rule 7|QV_UNSET_FOR_TEST") != std::string::npos;
        warned8005 |= line.find("8005|7|rule 7|oddity") != std::string::npos;
    }
    EXPECT_TRUE(warned8003);
    EXPECT_TRUE(warned8005);

    // deleting the rule leaves nothing of it
    m_Db.ExecuteUpdate("DELETE FROM IntegrityRules;");
    EXPECT_EQ(Scalar("SELECT (SELECT COUNT(*) FROM FileSets) + (SELECT COUNT(*) FROM DirectorySets) + (SELECT "
                     "COUNT(*) FROM IncludeExcludes) + (SELECT COUNT(*) FROM Patterns) + (SELECT COUNT(*) FROM "
                     "Features);"),
              0);
    ClearAgentEnvironment();
}

TEST_F(IntegrityTest, SearchBaseExpansion)
{
    struct Case {
        const char* directory;
        bool ok;
        const char* base;
        const char* regex;
    } cases[] = {
        {"/etc", true, "/etc", ""},
        {"/etc/../var//log/", true, "/var/log", ""},
        {"${other}/x", true, "/x", ""},
        {"/home/*/.ssh", true, "/home", "^/home/([^/]*)/\\.ssh(/.+)?$"},
        {"relative/dir", false, "", ""},
        {"", false, "", ""},
        {"/..", false, "", ""},
        {"/", true, "/", ""},
    };
    for (const Case& c : cases) {
        SSearchBase out;
        EXPECT_EQ(PopulateSearchBaseInfo(nullptr, c.directory, false, out), c.ok) << c.directory;
        if (c.ok) {
            EXPECT_EQ(out.searchBase, c.base) << c.directory;
            EXPECT_EQ(out.regEx, c.regex) << c.directory;
        }
    }
}

TEST_F(IntegrityTest, DigestsEqualTheCoreutils)
{
    GFRpc::CSqlSubscan subscan;
    subscan.entityType = "File";
    auto scanner = CIntegrityScanThread::CreateIntegrityScanThread(nullptr, subscan);
    ASSERT_TRUE(scanner);
    std::string random = m_Dir / "random";
    ASSERT_EQ(Shell("head -c 3000001 /dev/urandom > " + Quote(random)).status, 0);
    ASSERT_EQ(Shell("head -c 524288 /dev/urandom > " + Quote(m_Dir / "window")).status, 0);
    ASSERT_EQ(Shell("head -c 524289 /dev/urandom > " + Quote(m_Dir / "window1")).status, 0);
    std::ofstream(m_Dir / "empty").close();
    for (const std::string& path : {random, m_Dir / "window", m_Dir / "window1", m_Dir / "empty"}) {
        ASSERT_TRUE(scanner->HashContent(path, true, true, true)) << path;
        for (const auto& [tool, digest] : {std::pair<std::string, std::string>{"md5sum", scanner->Md5()},
                                           {"sha1sum", scanner->Sha1()},
                                           {"sha256sum", scanner->Sha256()}}) {
            auto oracle = Shell(tool + " " + Quote(path) + " | cut -d' ' -f1");
            EXPECT_EQ(QvaCore::toHexString(digest) + "\n", oracle.output) << tool << " " << path;
        }
    }
    // one digest asked for: the others keep what they had
    std::string md5 = scanner->Md5();
    ASSERT_TRUE(scanner->HashContent(m_Dir / "empty", false, true, false));
    EXPECT_EQ(scanner->Md5(), md5);
    // files of proc and sys report no size: they are hashed as empty, never read (reading /proc/kmsg
    // would take the kernel's messages, and wait 10 s on each such file when there are none)
    const std::string emptySha1 = Shell("sha1sum < /dev/null | cut -d' ' -f1").output;
    for (const char* pseudo : {"/proc/self/cmdline", "/proc/kmsg"}) {
        if (access(pseudo, F_OK) != 0)
            continue;
        ASSERT_TRUE(scanner->HashContent(pseudo, false, true, false)) << pseudo;
        EXPECT_EQ(QvaCore::toHexString(scanner->Sha1()) + "\n", emptySha1) << pseudo;
    }
    // a directory or a device has no content: nothing, and false
    EXPECT_FALSE(scanner->HashContent(m_Dir.Path(), true, true, true));
    EXPECT_TRUE(scanner->Md5().empty() && scanner->Sha1().empty() && scanner->Sha256().empty());
    EXPECT_FALSE(scanner->HashContent("/dev/null", true, true, true));
}

// The friendly list of the file-attribute bits that external file data carries.
TEST(IntegrityFileFlags, FriendlyList)
{
    const struct {
        uint32_t flags;
        const char* text;
    } cases[] = {{0, ""},
                 {0x1, "Readonly"},
                 {0x1 | 0x2 | 0x4, "Readonly,Hidden,System"},
                 {0x10 | 0x20 | 0x40, "Directory,Archived,Device"},
                 {0x80 | 0x8, ""},  // bits without a name
                 {0x100 | 0x200 | 0x400 | 0x800, "Temporary,Sparse,ReparsePoint,Compressed"},
                 {0x1000 | 0x2000 | 0x4000, "Offline,NotIndexed,Encrypted"},
                 {0x4000 | 0x1, "Readonly,Encrypted"}};
    for (const auto& c : cases)
        EXPECT_EQ(CFileIntegrityScanThread::FriendlyFileFlags(c.flags), c.text) << c.flags;
}

namespace {

// What the test's own tools say of every file and link (not leading to a directory) below a root.
struct SFileFacts {
    std::map<std::string, std::string> values;  // attribute name -> text
};
using Facts = std::map<std::string, SFileFacts>;

Facts TakeFacts(const std::string& root)
{
    Facts facts;
    auto listing = Shell("find " + Quote(root) + " ! -xtype d -printf '%p\\t%s\\t%m\\t%U\\t%G\\t%T@\\t%C@\\t%l\\n'");
    std::istringstream in(listing.output);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        f.push_back(line.substr(start));
        if (f.size() != 8)
            continue;
        auto& v = facts[f[0]].values;
        v["size"] = f[1];
        v["permissions"] = f[2];
        v["owner"] = f[3];
        v["group"] = f[4];
        v["lastModified"] = f[5];
        v["created"] = f[6];
        v["symLinkPath"] = f[7];
    }
    auto sums = Shell("find " + Quote(root) + " -type f -print0 | xargs -0 sha1sum");
    std::istringstream s(sums.output);
    while (std::getline(s, line))
        if (line.size() > 42)
            facts[line.substr(42)].values["sha1"] = line.substr(0, 40);
    auto acls = Shell("getfacl -RPs --absolute-names " + Quote(root));
    std::istringstream a(acls.output);
    std::string current;
    while (std::getline(a, line)) {
        if (line.rfind("# file: ", 0) == 0)
            current = line.substr(8);
        else if (!line.empty() && line[0] != '#' && facts.count(current))
            facts[current].values["permissions"] += ";" + line;
    }
    return facts;
}

std::string ChangedAttributes(const SFileFacts& before, const SFileFacts& after)
{
    std::set<std::string> names;
    for (const auto& [k, v] : after.values)
        if (!before.values.count(k) || before.values.at(k) != v)
            names.insert(k);
    for (const auto& [k, v] : before.values)
        if (!after.values.count(k))
            names.insert(k);
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ",") + n;
    return out;
}

// AIDE over the same files and links with the attributes the rule monitors: writes its configuration
// into `work`; `--init` makes the database that `--check` compares with.
std::string AideConfig(const std::string& work, const std::string& root)
{
    const std::string conf = work + "/aide.conf";
    std::string selection;
    for (char c : root)
        selection += (std::isalnum(static_cast<unsigned char>(c)) || c == '/' ? "" : "\\") + std::string(1, c);
    std::ofstream(conf) << "database_in=file:" << work << "/aide.db\n"
                        << "database_out=file:" << work << "/aide.db\n"
                        << "gzip_dbout=no\nreport_url=stdout\nreport_level=list_entries\n"
                        << "Watch = p+acl+u+g+s+m+c+l+sha1\n"
                        << selection << " f,l Watch\n";
    return conf;
}

// What `aide --check` lists: "added <path>", "removed <path>", "changed <path>".
std::multiset<std::string> AideDifferences(const std::string& output)
{
    std::multiset<std::string> out;
    std::istringstream in(output);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line == "Added entries:" || line == "Removed entries:" || line == "Changed entries:")
            section = line.substr(0, line.find(' '));
        else if (line.rfind("Detailed information", 0) == 0)
            section.clear();
        else if (!section.empty() && line.size() > 20 && line.compare(18, 2, ": ") == 0)
            out.insert((section == "Added" ? "added " : section == "Removed" ? "removed " : "changed ") +
                       line.substr(20));
    }
    return out;
}

}  // namespace

TEST_F(IntegrityScanTest, BaselineAndChangesOfACopiedDocumentationTree)
{
    // The documentation of the first packages in name order, up to more than 3500 files and links:
    // past the scanner's first batch of keys and several of the batches its helper loads through a
    // connection of its own, with the compressed files, links and nested directories of a real tree;
    // the whole of /usr/share/doc only cost more time.
    const std::string root = m_Dir / "doc";
    std::vector<std::string> packages;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/doc"))
        packages.push_back(entry.path().string());
    std::sort(packages.begin(), packages.end());
    std::string copy = "mkdir " + Quote(root) + " && cp -a";
    size_t taken = 0;
    for (size_t i = 0; i < packages.size() && taken <= 3500; ++i) {
        copy += " " + Quote(packages[i]);
        ++taken;
        std::error_code error;
        if (!std::filesystem::is_symlink(packages[i]) && std::filesystem::is_directory(packages[i]))
            for (std::filesystem::recursive_directory_iterator it(packages[i], error), end; !error && it != end;
                 it.increment(error))
                taken += !it->is_directory();
    }
    ASSERT_EQ(Shell(copy + " " + Quote(root)).status, 0);
    // files this test changes, with contents nothing else in the tree has
    std::ofstream(root + "/r17-old.txt") << "seventeen bytes!\n";
    std::ofstream(root + "/r16-old.txt") << "sixteen  bytes!\n";
    for (const char* name : {"append.txt", "chmod.txt", "chown.txt", "acl.txt", "xattr.txt", "delete.txt"})
        std::ofstream(root + "/" + name) << "file " << name << " of the integrity test\n";
    ASSERT_EQ(symlink("append.txt", (root + "/link").c_str()), 0);
    ASSERT_EQ(Shell("chmod -R u+w " + Quote(root)).status, 0);

    std::vector<std::unique_ptr<GFRpc::CIntegrityRule>> rules;
    rules.push_back(FileRule(1, root, {"contents", "size", "permissions", "owner", "group", "lastModified",
                                       "created", "symLinkPath"}));
    StartThread(std::move(rules));
    ASSERT_TRUE(WaitForScans(0, 1));
    const int64_t files = std::stoll(Shell("find " + Quote(root) + " ! -xtype d | wc -l").output);
    EXPECT_GT(files, 1000);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys WHERE supercededBy IS NULL AND entityType='File';"), files);
    EXPECT_EQ(Scalar("SELECT COUNT(DISTINCT keyCanonical) FROM Entitys WHERE supercededBy IS NULL;"), files);
    // The scanner digests the values it writes itself: the same as HASH over the stored rows.
    EXPECT_EQ(Scalar(kHashDiffers), 0);

    const Facts before = TakeFacts(root);
    ASSERT_EQ(static_cast<int64_t>(before.size()), files);
    const bool aide = Shell("command -v aide").status == 0;
    const std::string aideConf = AideConfig(m_Dir.Path(), root);
    if (aide) {
        ASSERT_EQ(Shell("aide --config " + Quote(aideConf) + " --init").status, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time stamps move
    ASSERT_EQ(Shell("printf 'more\\n' >> " + Quote(root + "/append.txt")).status, 0);
    ASSERT_EQ(Shell("chmod 600 " + Quote(root + "/chmod.txt")).status, 0);
    ASSERT_EQ(Shell("chown 65534:65534 " + Quote(root + "/chown.txt")).status, 0);
    ASSERT_EQ(Shell("setfacl -m u:65534:r " + Quote(root + "/acl.txt")).status, 0);
    ASSERT_EQ(Shell("python3 -c 'import os,sys; os.setxattr(sys.argv[1], \"user.qv\", b\"1\")' " +
                    Quote(root + "/xattr.txt")).status,
              0);
    ASSERT_EQ(Shell("ln -sfn chmod.txt " + Quote(root + "/link")).status, 0);
    ASSERT_EQ(unlink((root + "/delete.txt").c_str()), 0);
    std::ofstream(root + "/created.txt") << "a file the baseline never saw\n";
    ASSERT_EQ(rename((root + "/r17-old.txt").c_str(), (root + "/r17-new.txt").c_str()), 0);
    ASSERT_EQ(rename((root + "/r16-old.txt").c_str(), (root + "/r16-new.txt").c_str()), 0);
    const Facts after = TakeFacts(root);

    const int64_t lastEvent = Scalar("SELECT IFNULL(MAX(integrityEventId),0) FROM IntegrityEvents;");
    m_Thread->OnSystemIntegrityCommand(false, "");
    ASSERT_TRUE(WaitForScans(1, 1));

    std::map<std::string, std::string> updated;
    std::multiset<std::string> others;
    auto stmt = m_Db.Prepare("SELECT change, key, IFNULL(description,'') FROM IntegrityEvents WHERE "
                             "integrityEventId > ?1 ORDER BY integrityEventId;");
    stmt.Bind(1, lastEvent);
    while (stmt.Step()) {
        int change = stmt.GetInt(0);
        std::string key = stmt.GetText(1);
        if (change == 2) {
            std::string names, description = stmt.GetText(2);
            std::istringstream in(description);
            std::string line;
            std::set<std::string> sorted;
            while (std::getline(in, line))
                sorted.insert(line.substr(0, line.find(':')));
            for (const auto& n : sorted)
                names += (names.empty() ? "" : ",") + n;
            EXPECT_FALSE(updated.count(key)) << "two updates of " << key;
            updated[key] = names;
        } else {
            others.insert(std::to_string(change) + " " + key);
        }
    }
    std::map<std::string, std::string> expected;
    for (const auto& [path, facts] : after) {
        auto old = before.find(path);
        if (old != before.end()) {
            std::string changed = ChangedAttributes(old->second, facts);
            if (!changed.empty())
                expected[path] = changed;
        }
    }
    EXPECT_EQ(updated, expected);
    EXPECT_EQ(expected.size(), 6u);
    std::multiset<std::string> expectedOthers = {
        "3 " + root + "/delete.txt",
        "1 " + root + "/created.txt",
        "4 " + root + "/r17-old.txt -> " + root + "/r17-new.txt",
        "3 " + root + "/r16-old.txt",
        "1 " + root + "/r16-new.txt",
    };
    EXPECT_EQ(others, expectedOthers);
    // AIDE names the same paths (a rename as removed plus added)
    if (aide) {
        std::multiset<std::string> ours;
        for (const auto& [key, names] : updated)
            ours.insert("changed " + key);
        for (const auto& other : others) {
            const std::string key = other.substr(2);
            const size_t arrow = key.find(" -> ");
            if (other[0] == '1')
                ours.insert("added " + key);
            else if (other[0] == '3')
                ours.insert("removed " + key);
            else if (arrow != std::string::npos)
                ours.insert({"removed " + key.substr(0, arrow), "added " + key.substr(arrow + 4)});
        }
        auto check = Shell("aide --config " + Quote(aideConf) + " --check");
        EXPECT_EQ(AideDifferences(check.output), ours) << check.output;
    } else {
        std::printf("aide is not installed: the comparison with aide --check was skipped\n");
    }
    // the description carries old and new values: the link's target before and after
    std::string description = Text("SELECT description FROM IntegrityEvents WHERE key = " +
                                    SqlQuoteString(root + "/link") + " AND change = 2;");
    size_t at = description.find("symLinkPath:");
    ASSERT_NE(at, std::string::npos) << description;
    std::string pair = description.substr(at + 12, description.find('\n', at) - at - 12);
    EXPECT_EQ(Base64Decode(pair.substr(0, pair.find('_'))), "append.txt");
    EXPECT_EQ(Base64Decode(pair.substr(pair.find('_') + 1)), "chmod.txt");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Entitys WHERE supercededBy IS NULL;"), files);
    EXPECT_EQ(Scalar(kHashDiffers), 0);

    // the manager's fetch returns what the sqlcipher tool reads from the file
    m_Thread->requestExit();
    m_Thread->interrupt();
    m_Thread->join();
    int status = 0;
    std::string xml;
    ASSERT_TRUE(m_Thread->GetEvents(nullptr, lastEvent, 0, 0, 0, 100, status, xml)) << xml;
    auto cli = Shell(agenttest::SqlcipherCommand(m_Dir / "si.db", kKey,
                                                 "SELECT integrityEventId FROM IntegrityEvents WHERE integrityEventId > " +
                                                     std::to_string(lastEvent) + ";") +
                     " | grep -v '^ok$'");
    std::string fromXml;
    for (size_t p = 0; (p = xml.find("integrityEventId=\"", p)) != std::string::npos; p += 18)
        fromXml += xml.substr(p + 18, xml.find('"', p + 18) - p - 18) + "\n";
    EXPECT_EQ(fromXml, cli.output);
    EXPECT_EQ(std::count(fromXml.begin(), fromXml.end(), '\n'), 11);
    bool reported8000 = false, reported8002 = false;
    for (const auto& line : m_Log.Lines()) {
        reported8000 |= line.find("8000|") != std::string::npos;
        reported8002 |= line.find("8002|") != std::string::npos && line.find("|11") != std::string::npos;
    }
    EXPECT_TRUE(reported8000);
    EXPECT_TRUE(reported8002);
}

#ifdef QV_INTEGRITY_PROBE
// A file written over while the scanner reads it (a save of the same size in place, once the first
// part was read): what is stored is the file as the writer left it, as sha1sum reads it, not the first
// part of the old content with the rest of the new.
TEST_F(IntegrityScanTest, FileWrittenWhileReadIsStoredAsItIs)
{
    const std::string root = m_Dir / "written";
    ASSERT_TRUE(std::filesystem::create_directory(root));
    const std::string path = root + "/big.bin";
    // past the reader's window of 512 KiB: read in several parts
    ASSERT_EQ(Shell("head -c 3000000 /dev/urandom > " + Quote(path)).status, 0);
    const std::string before = Shell("sha1sum < " + Quote(path) + " | cut -d' ' -f1").output;
    std::atomic<int> reads{0};
    CFileIntegrityScanThread::s_ContentReadHook = [&](const std::string& read, int64_t offset) {
        if (read == path && offset == 0 && reads.fetch_add(1) == 0)
            Shell("head -c 3000000 /dev/urandom | dd of=" + Quote(path) + " conv=notrunc status=none");
    };
    std::vector<std::unique_ptr<GFRpc::CIntegrityRule>> rules;
    rules.push_back(FileRule(1, root, {"contents", "size"}));
    StartThread(std::move(rules));
    const bool scanned = WaitForScans(0, 1);
    CFileIntegrityScanThread::s_ContentReadHook = nullptr;
    ASSERT_TRUE(scanned);
    EXPECT_GE(reads.load(), 1);
    const std::string after = Shell("sha1sum < " + Quote(path) + " | cut -d' ' -f1").output;
    ASSERT_NE(before, after);
    const std::string stored = "SELECT lower(a.value) FROM Entitys e JOIN Attributes a ON a.entityId = e.entityId "
                               "WHERE e.supercededBy IS NULL AND e.keyCanonical = " +
                               SqlQuoteString(path) + " AND a.name = ";
    EXPECT_EQ(Text(stored + "'sha1';"), after);
    EXPECT_EQ(Text(stored + "'size';"), "3000000\n");
}

// A rule whose set holds no file gets its 8015 after the baseline, and the next start rebuilds that
// rule alone. A rule whose rows are all superseded still has rows: neither counts it.
TEST_F(IntegrityScanTest, ARuleWithoutEntitiesIsReportedAndRebuiltAlone)
{
    const std::string full = m_Dir / "full", empty = m_Dir / "empty", other = m_Dir / "other";
    for (const std::string& dir : {full, empty, other})
        ASSERT_TRUE(std::filesystem::create_directory(dir));
    for (const std::string& dir : {full, other})
        for (int i = 0; i < 3; ++i)
            std::ofstream(dir + "/f" + std::to_string(i)) << i;
    auto rules = [&] {
        std::vector<std::unique_ptr<GFRpc::CIntegrityRule>> list;
        list.push_back(FileRule(1, full, {"size"}));
        list.push_back(FileRule(2, empty, {"size"}));
        list.push_back(FileRule(3, other, {"size"}));
        return list;
    };
    auto stop = [&] {
        m_Thread->requestExit();
        m_Thread->interrupt();
        m_Thread->join();
        m_Thread.reset();
    };
    auto reported = [&](const std::string& prefix) {
        std::vector<std::string> lines;
        for (const auto& line : m_Log.Lines())
            if (line.find(prefix) != std::string::npos)
                lines.push_back(line.substr(line.find(prefix)));
        return lines;
    };
    StartThread(rules());
    ASSERT_TRUE(WaitForScans(0, 1));
    stop();  // the scan's events are logged by the time the thread has ended
    EXPECT_EQ(reported("8015|"), std::vector<std::string>{"8015|2|rule 2"});
    EXPECT_EQ(reported("8000|").size(), 1u);
    EXPECT_EQ(Text("SELECT integrityRuleId, COUNT(*) FROM Entitys WHERE supercededBy IS NULL AND entityType NOT "
                   "LIKE '-%' GROUP BY integrityRuleId;"),
              "1|3\n3|3\n");

    m_Db.ExecuteUpdate("UPDATE Entitys SET supercededBy = entityId WHERE integrityRuleId = 3;");
    StartThread(rules());
    ASSERT_TRUE(WaitForScans(0, 2));
    stop();
    EXPECT_EQ(Text("SELECT integrityRuleId FROM ScanIntegrityRuleIds WHERE scanId = (SELECT MAX(scanId) FROM "
                   "Scans);"),
              "2\n");
    EXPECT_EQ(reported("8015|"), (std::vector<std::string>{"8015|2|rule 2", "8015|2|rule 2"}));
    EXPECT_EQ(reported("8001|").size(), 1u);
}

// A folder below the base of a set that follows no links is swapped for a link to another tree while
// the walk is in it, between listing it and entering its subfolder: nothing beyond the link is listed,
// recorded or looked at, for a file set as for a directory set.
class IntegrityLinkSwapTest : public IntegrityScanTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IntegrityLinkSwapTest, AFolderSwappedForALinkDuringTheWalkIsNotEnteredThroughIt)
{
    const bool directories = GetParam();
    const std::string root = m_Dir / "watched", elsewhere = m_Dir / "elsewhere";
    ASSERT_EQ(Shell("mkdir -p " + Quote(root + "/a/b/c") + " " + Quote(elsewhere + "/b/hidden") + " && echo x >" +
                    Quote(root + "/a/b/c/f") + " && echo secret >" + Quote(elsewhere + "/b/hidden/g") +
                    " && echo secret >" + Quote(elsewhere + "/b/g"))
                  .status,
              0);
    // the walk reports each folder it listed: the second is a, whose subfolder b comes next
    std::atomic<int> folders{0};
    CIntegrityScanThread::s_ProgressHook = [&] {
        if (folders.fetch_add(1) == 1)
            Shell("mv " + Quote(root + "/a") + " " + Quote(root + "/a.old") + " && ln -s " + Quote(elsewhere) + " " +
                  Quote(root + "/a"));
    };
    auto rule = FileRule(1, root, {"contents", "size", "permissions", "lastModified", "inodeNumber"});
    if (directories) {
        rule->directorySets.push_back(std::move(rule->fileSets[0]));
        rule->fileSets.clear();
    }
    std::vector<std::unique_ptr<GFRpc::CIntegrityRule>> rules;
    rules.push_back(std::move(rule));
    StartThread(std::move(rules));
    const bool scanned = WaitForScans(0, 1);
    CIntegrityScanThread::s_ProgressHook = nullptr;
    ASSERT_TRUE(scanned);
    ASSERT_GE(folders.load(), 2);
    ASSERT_TRUE(std::filesystem::is_symlink(root + "/a"));
    const std::string below = SqlQuoteString(root + "/a/b/%");
    EXPECT_EQ(Text("SELECT keyCanonical FROM Entitys WHERE keyCanonical LIKE " + below + ";"), "");
    // (a directory set listed b before the swap; its status is not taken through the link)
    EXPECT_EQ(Text("SELECT keyCanonical, name, value FROM Entitys JOIN Attributes USING (entityId) WHERE "
                   "keyCanonical LIKE " +
                   SqlQuoteString(root + "/a/%") + ";"),
              "");
}

INSTANTIATE_TEST_SUITE_P(Sets, IntegrityLinkSwapTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DirectorySet" : "FileSet"; });

// Sparse files of a user (1000 MB of holes each, 5000 MB in all) past what one pass may hash of one
// user's holes: those left unhashed are recorded so and stay so, unread and unreported, while their
// status stays, also when monitoring starts again (each run is a process of its own, as an agent
// restarted is) and the pass has budget to spare; once the status changes, the file is read and its
// digests come with the change reported.
TEST_F(IntegrityTest, AUsersSparseFileLeftUnhashedStaysSoAfterARestart)
{
    const std::string root = m_Dir / "user", work = m_Dir.Path();
    ASSERT_EQ(Shell("mkdir " + Quote(root) + " && cd " + Quote(root) +
                    " && for i in 1 2 3 4 5; do truncate -s 1000M s$i; done && chown -R 65534:65534 .")
                  .status,
              0);
    const std::string zeros = Shell("head -c 1000M /dev/zero | sha1sum | cut -d' ' -f1").output;
    ASSERT_EQ(zeros.size(), 41u);
    auto run = [&](const char* mode) {
        auto r = Shell(std::string(QV_INTEGRITY_PROBE) + " " + Quote(work) + " " + Quote(root) + " " + mode + " 2>&1");
        ASSERT_EQ(r.status, 0) << mode << ": " << r.output;
    };
    // name and sha1 of the current records ("-": none), and their events after `from`
    auto records = [&] {
        return Text("SELECT substr(e.key, " + std::to_string(root.size() + 2) +
                    "), IFNULL(lower(a.value), '-') FROM Entitys e LEFT JOIN Attributes a ON a.entityId = e.entityId "
                    "AND a.name = 'sha1' WHERE e.supercededBy IS NULL ORDER BY e.key;");
    };
    auto events = [&](int64_t from) {
        return Text("SELECT change, substr(key, " + std::to_string(root.size() + 2) +
                    ") FROM IntegrityEvents WHERE change != 5 AND integrityEventId > " + std::to_string(from) +
                    " ORDER BY key;");
    };
    auto lastEvent = [&] { return Scalar("SELECT IFNULL(MAX(integrityEventId), 0) FROM IntegrityEvents;"); };

    run("baseline");
    const std::string baseline = records();
    std::vector<std::string> hashed, unhashed;
    std::istringstream in(baseline);
    for (std::string line; std::getline(in, line);) {
        const std::string name = line.substr(0, line.find('|')), digest = line.substr(line.find('|') + 1);
        if (digest == "-")
            unhashed.push_back(name);
        else if (digest + "\n" == zeros)
            hashed.push_back(name);
    }
    ASSERT_EQ(hashed.size() + unhashed.size(), 5u) << baseline;
    ASSERT_FALSE(hashed.empty()) << baseline;
    ASSERT_FALSE(unhashed.empty()) << baseline;
    EXPECT_EQ(Scalar(kHashDiffers), 0);
    // The manager's fetch has the digests that were read, and no row of those that were not.
    CSystemIntegrityThread manager;
    int status = 0;
    std::string xml;
    ASSERT_TRUE(manager.GetEntities(nullptr, 0, 0, status, xml)) << xml;
    size_t fetched = 0;
    for (size_t at = 0; (at = xml.find("\"sha1\"", at)) != std::string::npos; ++at)
        ++fetched;
    EXPECT_EQ(fetched, hashed.size()) << xml;

    // The user removes the files that were hashed: the next pass, in a new process, has budget for
    // the others, which have not changed.
    for (const std::string& name : hashed)
        ASSERT_EQ(unlink((root + "/" + name).c_str()), 0);
    int64_t from = lastEvent();
    run("scan");
    std::string expected;
    for (const std::string& name : hashed)
        expected += "3|" + name + "\n";
    EXPECT_EQ(events(from), expected);
    expected.clear();
    for (const std::string& name : unhashed)
        expected += name + "|-\n";
    EXPECT_EQ(records(), expected);
    EXPECT_EQ(Scalar(kHashDiffers), 0);

    // A file whose status changed is read again: its update carries the digest it now has.
    const std::string& touched = unhashed.front();
    ASSERT_EQ(Shell("touch -d '2001-01-01' " + Quote(root + "/" + touched)).status, 0);
    from = lastEvent();
    run("again");
    EXPECT_EQ(events(from), "2|" + touched + "\n");
    EXPECT_NE(Text("SELECT description FROM IntegrityEvents WHERE integrityEventId > " + std::to_string(from) +
                   ";").find("sha1:"),
              std::string::npos);
    EXPECT_NE(records().find(touched + "|" + zeros), std::string::npos) << records();
    EXPECT_EQ(Scalar(kHashDiffers), 0);
}

namespace {

// Entities still current and every event (the changed attributes' names for updates), with the
// tree's root taken off the keys.
std::string DatabaseSummary(const std::string& work, const std::string& root)
{
    auto r = Shell(agenttest::SqlcipherCommand(
                       work + "/si.db", agenttest::kRawDatabaseKey,
                       "SELECT 'E', key, COUNT(*) FROM Entitys WHERE supercededBy IS NULL GROUP BY key ORDER BY key;\n"
                       "SELECT 'V', change, key, replace(IFNULL(description,''), char(10), ';') FROM "
                       "IntegrityEvents WHERE change != 5 ORDER BY change, key;") +
                   " | grep -v '^ok$'");
    std::string out;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("V|", 0) == 0) {
            size_t last = line.rfind('|');
            std::set<std::string> names;
            std::istringstream d(line.substr(last + 1));
            std::string item;
            while (std::getline(d, item, ';'))
                names.insert(item.substr(0, item.find(':')));
            line.resize(last + 1);
            for (const auto& n : names)
                line += n + ",";
        }
        out += line + "\n";
    }
    for (size_t p; (p = out.find(root)) != std::string::npos;)
        out.replace(p, root.size(), "<root>");
    return out;
}

// Runs the probe so that it kills itself after growing amounts of progress (directories walked, keys
// gathered; each run resumes the last), then lets it finish; the number of kills.
int RunWithKills(const std::string& work, const std::string& root, const char* mode)
{
    int kills = 0;
    for (int progress : {30, 150, 400, 0}) {
        auto r = Shell(std::string("timeout -s KILL 600 ") + QV_INTEGRITY_PROBE + " " + Quote(work) + " " +
                       Quote(root) + " " + mode + (progress ? " " + std::to_string(progress) : std::string()) +
                       " >/dev/null 2>&1; echo $?");
        int status = std::stoi(r.output);
        if (status == 0)
            return kills;
        EXPECT_EQ(status, 137) << mode;
        ++kills;
    }
    ADD_FAILURE() << "the probe never finished";
    return kills;
}

// An uninterrupted run; its time in seconds.
double RunOnce(const std::string& work, const std::string& root, const char* mode)
{
    auto start = std::chrono::steady_clock::now();
    auto r = Shell(std::string(QV_INTEGRITY_PROBE) + " " + Quote(work) + " " + Quote(root) + " " + mode);
    EXPECT_EQ(r.status, 0) << r.output;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(IntegrityRestart, KilledRunsGiveTheSameEntitiesAndEvents)
{
    agenttest::TempDir dir;
    const std::string a = dir / "a", b = dir / "b", wa = dir / "wa", wb = dir / "wb";
    std::filesystem::create_directories(wa);
    std::filesystem::create_directories(wb);
    ASSERT_EQ(Shell("python3 -c 'import os,sys\n"
                    "r=sys.argv[1]\n"
                    "for d in range(24):\n"
                    "  p=os.path.join(r,\"d%02d\"%d,\"s%d\"%(d%3))\n"
                    "  os.makedirs(p)\n"
                    "  for f in range(30):\n"
                    "    open(os.path.join(p if f%2 else os.path.dirname(p),\"f%02d\"%f),\"w\").write(\"content %d %d \"%(d,f)*(1+f))\n"
                    "os.symlink(\"d00/f00\", os.path.join(r,\"link\"))\n"
                    "' " + Quote(a)).status,
              0);
    ASSERT_EQ(Shell("cp -a " + Quote(a) + " " + Quote(b)).status, 0);

    RunOnce(wb, b, "baseline");
    int kills = RunWithKills(wa, a, "baseline");
    EXPECT_EQ(kills, 3);
    EXPECT_EQ(DatabaseSummary(wa, a), DatabaseSummary(wb, b));

    for (const std::string& root : {a, b}) {
        ASSERT_EQ(Shell("cd " + Quote(root) + " && printf x >> d01/f02 && chmod 600 d02/f04 && rm d03/f06 && "
                        "printf 'new file\\n' > d04/new && mv d05/f04 d05/moved && mv d06/f00 d06/moved0 && "
                        "ln -sfn d01/f02 link && truncate -s 3 d07/f08")
                      .status,
                  0);
    }
    RunOnce(wb, b, "scan");
    kills = RunWithKills(wa, a, "scan");
    EXPECT_GE(kills, 2);  // a scan for changes gathers only the keys; the walk counts for the rest
    const std::string summary = DatabaseSummary(wa, a);
    EXPECT_EQ(summary, DatabaseSummary(wb, b));
    // one renamed event (17 bytes and more), a deleted and a created one for the 16-byte file
    EXPECT_NE(summary.find("V|4|<root>/d05/f04 -> <root>/d05/moved|"), std::string::npos) << summary;
    EXPECT_NE(summary.find("V|3|<root>/d06/f00|"), std::string::npos) << summary;
    EXPECT_NE(summary.find("V|1|<root>/d06/moved0|"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("|2\n"), std::string::npos) << "an entity is current twice:\n" << summary;
}
#endif

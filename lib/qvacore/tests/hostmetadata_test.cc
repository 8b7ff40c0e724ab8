// Host data of the environment and the file system against stat, find, base64 and the shell's env.
#include "qvacore/hostmetadata.h"

#include "lib/qvacore/tests/testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

using namespace QvaCore;
using qvtest::Shell;

namespace {

std::string Q(const std::string& s) { return "'" + s + "'"; }

std::map<std::string, std::string> Attributes(const CHostMetaData& rec)
{
    std::map<std::string, std::string> out;
    for (const auto& a : rec.attributes)
        out[a->name] = a->value;
    return out;
}

// What stat(1) says of an entry, in the names of our records.
std::map<std::string, std::string> StatOracle(const std::string& path)
{
    std::string line = Shell("stat -c '%F|%s|%a|%u|%U|%g|%G|%Y|%Z|%i|%h' " + Q(path));
    line.erase(line.find_last_not_of('\n') + 1);
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
        f.push_back(line.substr(at, bar - at));
    f.push_back(line.substr(at));
    static const std::map<std::string, std::string> kTypes = {
        {"regular file", "file"},   {"regular empty file", "file"}, {"directory", "directory"},
        {"symbolic link", "symlink"}, {"fifo", "fifo"},             {"socket", "socket"},
        {"character special file", "charDevice"}, {"block special file", "blockDevice"}};
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(std::stoul(f.at(2), nullptr, 8)));
    return {{"type", kTypes.at(f[0])}, {"size", f[1]},    {"mode", mode},     {"userId", f[3]},
            {"user", f[4]},             {"groupId", f[5]}, {"group", f[6]},    {"modified", f[7]},
            {"changed", f[8]},          {"inode", f[9]},   {"links", f[10]}};
}

class HostMetaDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::WriteFile(m_Dir / "plain.txt", "hello\n");
        qvtest::WriteFile(m_Dir / "empty", "");
        chmod((m_Dir / "plain.txt").c_str(), 04751);
        symlink("plain.txt", (m_Dir / "link").c_str());
        mkdir((m_Dir / "sub").c_str(), 0700);
        mkfifo((m_Dir / "pipe").c_str(), 0600);
        std::string binary;
        for (int i = 0; i < 3000; ++i)
            binary += static_cast<char>((i * 7919) & 0xff);
        qvtest::WriteFile(m_Dir / "binary.bin", binary);
        for (int i = 0; i < 5; ++i)
            qvtest::WriteFile(m_Dir / ("log" + std::to_string(i) + ".txt"), "x");
    }
    qvtest::TempDir m_Dir;
};

} // namespace

TEST_F(HostMetaDataTest, FileInfoMatchesStat)
{
    for (const char* name : {"plain.txt", "empty", "link", "sub", "pipe", ""}) {
        std::string path = m_Dir.path.string() + (*name ? "/" : "") + name;
        CHostMetaDataQueryResult result;
        ASSERT_TRUE(GetHmdFileInfo(path, result)) << path;
        ASSERT_EQ(result.Items().size(), 1u);
        const auto& rec = *result.Items().items[0];
        EXPECT_EQ(rec.type, "fileInfo");
        EXPECT_EQ(rec.key, path);
        auto ours = Attributes(rec);
        std::map<std::string, std::string> expect = StatOracle(path);
        if (std::string(name) == "link")
            expect["target"] = Shell("readlink " + Q(path)).substr(0, 9);
        EXPECT_EQ(ours, expect) << path;
    }
    CHostMetaDataQueryResult device;
    ASSERT_TRUE(GetHmdFileInfo("/dev/null", device));
    EXPECT_EQ(Attributes(*device.Items().items[0]), StatOracle("/dev/null"));

    const std::pair<std::string, int> failures[] = {
        {m_Dir / "missing", ENOENT}, {"relative/path", EINVAL}, {"", EINVAL}, {m_Dir / "plain.txt/x", ENOTDIR}};
    for (const auto& [path, error] : failures) {
        CHostMetaDataQueryResult result;
        EXPECT_FALSE(GetHmdFileInfo(path, result)) << path;
        EXPECT_EQ(result.status, error) << path;
        EXPECT_EQ(result.statusText, strerror(error));
        EXPECT_EQ(result.Items().size(), 0u);
    }
}

TEST_F(HostMetaDataTest, FileContentsAgainstBase64)
{
    struct Case {
        std::string file;
        std::string limit;
        size_t bytes;  // how many leading bytes come back
        bool truncated;
    };
    const Case cases[] = {
        {"plain.txt", "", 6, false},  {"plain.txt", "6", 6, false},      {"plain.txt", "5", 5, true},
        {"plain.txt", "0", 6, false}, {"empty", "", 0, false},           {"binary.bin", "", 3000, false},
        {"binary.bin", "1000", 1000, true}, {"binary.bin", "99999999999999", 3000, false}, {"link", "", 6, false},
    };
    for (const auto& c : cases) {
        std::string path = m_Dir / c.file;
        CHostMetaDataQueryResult result;
        ASSERT_TRUE(GetHmdFileContents(path, c.limit, result)) << c.file << " " << c.limit;
        ASSERT_EQ(result.Items().size(), 1u);
        auto attrs = Attributes(*result.Items().items[0]);
        EXPECT_EQ(result.Items().items[0]->type, "fileContents");
        EXPECT_EQ(attrs["encoding"], "base64");
        EXPECT_EQ(attrs["truncated"], c.truncated ? "true" : "false") << c.file << " " << c.limit;
        EXPECT_EQ(attrs["size"], Shell("stat -L -c %s " + Q(path)).substr(0, attrs["size"].size()));
        std::string oracle = Shell("head -c " + std::to_string(c.bytes) + " " + Q(path) + " | base64 -w0");
        EXPECT_EQ(attrs["contents"], oracle) << c.file << " " << c.limit;
    }
    // Only regular files: a FIFO without a writer must not block, a device must not be read forever.
    const std::pair<std::string, int> failures[] = {{m_Dir / "pipe", EINVAL},  {"/dev/zero", EINVAL},
                                                    {m_Dir / "sub", EINVAL},   {m_Dir / "missing", ENOENT},
                                                    {"plain.txt", EINVAL}};
    for (const auto& [path, error] : failures) {
        CHostMetaDataQueryResult result;
        EXPECT_FALSE(GetHmdFileContents(path, "", result)) << path;
        EXPECT_EQ(result.status, error) << path;
    }
    CHostMetaDataQueryResult result;
    EXPECT_FALSE(GetHmdFileContents(m_Dir / "plain.txt", "12x", result));
    EXPECT_EQ(result.status, EINVAL);
}

TEST_F(HostMetaDataTest, DirectoryListingAgainstFind)
{
    for (const std::string pattern : {"", "log*.txt", "*.bin", "[lp]*", "nothing*"}) {
        CHostMetaDataQueryResult result;
        ASSERT_TRUE(GetHmdDirectoryListing(m_Dir.path.string(), pattern, result)) << pattern;
        std::string ours;
        for (const auto& rec : result.Items().items) {
            ours += rec->key.substr(m_Dir.path.string().size() + 1) + "\n";
            EXPECT_EQ(Attributes(*rec)["type"], StatOracle(rec->key)["type"]) << rec->key;
        }
        std::string find = "find " + Q(m_Dir.path.string()) + " -mindepth 1 -maxdepth 1" +
                           (pattern.empty() ? "" : " -name " + Q(pattern)) + " -printf '%f\\n' | LC_ALL=C sort";
        EXPECT_EQ(ours, Shell(find)) << pattern;
        EXPECT_EQ(result.statusText, "");
    }
    CHostMetaDataQueryResult result;
    EXPECT_FALSE(GetHmdDirectoryListing(m_Dir / "plain.txt", "", result));
    EXPECT_EQ(result.status, ENOTDIR);
}

TEST_F(HostMetaDataTest, EnvironmentAgainstEnv)
{
    setenv("QV_HMD_TEST", "a=b c", 1);
    CHostMetaDataQueryResult all;
    ASSERT_TRUE(GetHmdEnvironment("", all));
    // env(1) started from here sees the same environment, less what the shell between sets itself.
    const std::set<std::string> shellOwn = {"PWD", "OLDPWD", "SHLVL", "_"};
    std::map<std::string, std::string> ours, theirs;
    std::string previous;
    for (const auto& rec : all.Items().items) {
        EXPECT_EQ(rec->type, "environmentVariable");
        EXPECT_LT(previous, rec->key);
        previous = rec->key;
        std::string value = Attributes(*rec)["value"];
        if (!shellOwn.count(rec->key) && value.find('\n') == std::string::npos)
            ours[rec->key] = value;
    }
    std::istringstream env(Shell("env"));
    for (std::string line; std::getline(env, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && !shellOwn.count(line.substr(0, eq)))
            theirs[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours["QV_HMD_TEST"], "a=b c");

    CHostMetaDataQueryResult one;
    ASSERT_TRUE(GetHmdEnvironment("QV_HMD_TEST", one));
    ASSERT_EQ(one.Items().size(), 1u);
    EXPECT_EQ(Attributes(*one.Items().items[0])["value"], "a=b c");
    unsetenv("QV_HMD_TEST");
    CHostMetaDataQueryResult none;
    EXPECT_FALSE(GetHmdEnvironment("QV_HMD_TEST", none));
    EXPECT_EQ(none.status, ENOENT);
}

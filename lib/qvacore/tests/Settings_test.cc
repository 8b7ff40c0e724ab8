#include "qvacore/Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(testing::TempDir()) / ("settings_" + std::to_string(getpid()) + "_" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = (dir / "agent.ini").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Python's configparser over the file (top-level entries under "[root]"): one "section|key|value"
  // line per entry.
  std::string ConfigParserDump(const std::string& path) {
    std::string script = (dir / "dump.py").string();
    std::ofstream(script) << "import configparser, sys\n"
                             "text = open(sys.argv[1], encoding='utf-8').read()\n"
                             "cp = configparser.ConfigParser(interpolation=None, strict=True)\n"
                             "cp.optionxform = str\n"
                             "cp.read_string('[root]\\n' + text)\n"
                             "for s in cp.sections():\n"
                             "    for k, v in cp.items(s, raw=True):\n"
                             "        print(f'{s}|{k}|{v}')\n";
    std::string cmd = "/usr/bin/python3 " + script + " " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
  }

  fs::path dir;
  std::string file;
};

TEST_F(SettingsTest, PythonConfigParserReadsPlainGroups) {
  {
    QvaCore::CSettings s(file);
    EXPECT_TRUE(s.Write("ListenPort", 4118));
    EXPECT_TRUE(s.Write("LastMgrVersion", "QVM (9.0.1234)"));
    EXPECT_TRUE(s.Write("Trace.file_name", "trace"));
    EXPECT_TRUE(s.Write("RelayServer/Enabled", true));
    EXPECT_TRUE(s.Write("/RelayServer/IPv4Addr", "198.18.0.1"));
    EXPECT_TRUE(s.Write("SSL/ThreadsPerCpu", -2));
    EXPECT_TRUE(s.Write("A/B/C/Deep.Key", "v=1; #not a comment"));
    EXPECT_TRUE(s.Write("ListenPort", 4119));  // rewrite in place
    ASSERT_TRUE(s.Flush());
  }
  EXPECT_EQ(ConfigParserDump(file),
            "root|ListenPort|4119\n"
            "root|LastMgrVersion|QVM (9.0.1234)\n"
            "root|Trace.file_name|trace\n"
            "RelayServer|Enabled|1\n"
            "RelayServer|IPv4Addr|198.18.0.1\n"
            "SSL|ThreadsPerCpu|-2\n"
            "A/B/C|Deep.Key|v=1; #not a comment\n");
}

// Every escape survives a write and a read by a fresh object; python still sees one entry per key.
TEST_F(SettingsTest, EscapesRoundTrip) {
  std::map<std::string, std::string> values = {
      {"empty", ""},
      {"leading", "  two blanks"},
      {"trailing", "blank at end "},
      {"tabs", "\tin\tand out\t"},
      {"quoted", "\"whole in quotes\""},
      {"quote", "\""},
      {"inner", "say \"hi\" to me"},
      {"newline", "line one\nline two\n"},
      {"crlf", "a\r\nb"},
      {"backslash", "C:\\dir\\n\\"},
      {"mixed", " \" \\\" \n\t\\n "},
      {"equals", "=a=b="},
      {"brackets", "[not a group]"},
      {"comment", ";# looks like a comment"},
      {"utf8", "p\xc3\xa4\xc3\x9f \xe2\x82\xac"},
      {"Events", "<events><event code=\"4010\" data=\"a|b\"/>\n</events>"},
  };
  std::map<std::string, std::string> names = {
      {"key with = sign", "1"}, {" spaced name ", "2"}, {"[bracket]", "3"}, {";semi", "4"},
      {"#hash", "5"},           {"back\\slash", "6"},   {"quo\"te", "7"}, {"dot.ted", "8"},
  };
  {
    QvaCore::CSettings s(file);
    for (const auto& [k, v] : values) ASSERT_TRUE(s.Write("G/" + k, v)) << k;
    for (const auto& [k, v] : names) ASSERT_TRUE(s.Write("Names/" + k, v)) << k;
    ASSERT_TRUE(s.Write("odd group ]=[/x", "9"));
  }
  QvaCore::CSettings back(file);
  for (const auto& [k, v] : values) {
    std::string got = "unset";
    EXPECT_TRUE(back.Read("G/" + k, &got)) << k;
    EXPECT_EQ(got, v) << k;
  }
  for (const auto& [k, v] : names) EXPECT_EQ(back.Read("Names/" + k, "unset"), v) << k;
  EXPECT_EQ(back.Read("odd group ]=[/x", "unset"), "9");

  // One line per entry, every key present exactly once.
  std::istringstream dump(ConfigParserDump(file));
  size_t gKeys = 0;
  for (std::string line; std::getline(dump, line);)
    if (line.rfind("G|", 0) == 0) ++gKeys;
  EXPECT_EQ(gKeys, values.size());
}

TEST_F(SettingsTest, TypedReads) {
  std::ofstream(file) << "n=42\nneg=-7\nbig=99999999999\nword=abc\ntrailing=5x\nyes=Yes\noff=off\nsp=  12 \n";
  QvaCore::CSettings s(file);
  int i = -1;
  EXPECT_TRUE(s.Read("n", &i));
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(s.Read("neg", &i));
  EXPECT_EQ(i, -7);
  EXPECT_FALSE(s.Read("big", &i));  // does not fit an int: output unchanged
  EXPECT_EQ(i, -7);
  long long ll = 0;
  EXPECT_TRUE(s.Read("big", &ll));
  EXPECT_EQ(ll, 99999999999LL);
  unsigned u = 3;
  EXPECT_FALSE(s.Read("neg", &u));
  EXPECT_FALSE(s.Read("word", &i));
  EXPECT_FALSE(s.Read("trailing", &i));
  EXPECT_FALSE(s.Read("missing", &i));
  EXPECT_TRUE(s.Read("sp", &i));
  EXPECT_EQ(i, 12);
  EXPECT_TRUE(s.ReadBool("yes", false));
  EXPECT_FALSE(s.ReadBool("off", true));
  EXPECT_TRUE(s.ReadBool("n", false));
  EXPECT_TRUE(s.ReadBool("word", true));  // not a boolean: the default
  EXPECT_EQ(s.ReadLong("missing", 4118), 4118);
  EXPECT_EQ(s.Read("word", "d"), "abc");
}

TEST_F(SettingsTest, EnumerateAndDelete) {
  std::ofstream(file) << "; kept comment\n"
                         "Events=x\nInterfaces=y\n"
                         "[RelayServer]\nEnabled=1\nPatternOnly=0\n"
                         "[A/B]\nk=1\n[A/C]\nk=2\n"
                         "this line is no entry\n";
  QvaCore::CSettings s(file);
  EXPECT_EQ(s.GetEntries(), (std::vector<std::string>{"Events", "Interfaces"}));
  EXPECT_EQ(s.GetEntries("RelayServer"), (std::vector<std::string>{"Enabled", "PatternOnly"}));
  EXPECT_EQ(s.GetGroups(), (std::vector<std::string>{"RelayServer", "A"}));
  EXPECT_EQ(s.GetGroups("/A"), (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(s.HasGroup("A"));
  EXPECT_TRUE(s.HasGroup("A/B"));
  EXPECT_FALSE(s.HasGroup("A/X"));
  EXPECT_TRUE(s.HasEntry("A/B/k"));
  EXPECT_TRUE(s.Exists("RelayServer"));

  EXPECT_TRUE(s.DeleteEntry("Interfaces"));
  EXPECT_FALSE(s.DeleteEntry("Interfaces"));
  EXPECT_TRUE(s.DeleteEntry("A/B/k"));  // group A/B left empty: gone
  EXPECT_FALSE(s.HasGroup("A/B"));
  EXPECT_TRUE(s.HasGroup("A/C"));
  EXPECT_TRUE(s.DeleteEntry("RelayServer/Enabled", false));
  EXPECT_TRUE(s.DeleteGroup("A"));
  EXPECT_FALSE(s.HasGroup("A"));
  EXPECT_FALSE(s.DeleteGroup("A"));
  ASSERT_TRUE(s.Flush());
  EXPECT_EQ(Slurp(file), "; kept comment\nEvents=x\n[RelayServer]\nPatternOnly=0\n");
  EXPECT_FALSE(s.Write("", "x"));
  EXPECT_FALSE(s.Write("A//b", "x"));
  EXPECT_FALSE(s.Write("A/", "x"));
  EXPECT_FALSE(s.Write(std::string("bad\x01", 4), "x"));
}

// The file is replaced through "<file>.tmp" and readable by the owner only.
TEST_F(SettingsTest, FlushReplacesTheFileOwnerOnly) {
  std::ofstream(file) << "old=1\n";
  chmod(file.c_str(), 0644);
  mode_t old = umask(0);
  {
    QvaCore::CSettings s(file);
    EXPECT_TRUE(s.Flush());  // nothing pending: file untouched
    struct stat st{};
    stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    s.Write("new", "2");
    std::ofstream(file + ".tmp") << "stale";
    chmod((file + ".tmp").c_str(), 0666);
    EXPECT_TRUE(s.Flush());
  }
  umask(old);
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  EXPECT_EQ(Slurp(file), "old=1\nnew=2\n");
}

TEST_F(SettingsTest, LowerLayerAnswersWhatTheLocalFileLacks) {
  std::string global = (dir / "qv_agent.conf").string();
  std::ofstream(global) << "ListenPort=5000\nShared=g\n[SSL]\nThreadsPerCpu=4\n";
  std::ofstream(file) << "ListenPort=4118\n";
  {
    QvaCore::CSettings s(file, global);
    EXPECT_EQ(s.ReadLong("ListenPort", 0), 4118);
    EXPECT_EQ(s.Read("Shared", ""), "g");
    EXPECT_EQ(s.ReadLong("SSL/ThreadsPerCpu", 0), 4);
    EXPECT_EQ(s.GetEntries(), (std::vector<std::string>{"ListenPort", "Shared"}));
    EXPECT_EQ(s.GetGroups(), (std::vector<std::string>{"SSL"}));
    EXPECT_FALSE(s.DeleteEntry("Shared"));  // lives in the read-only layer
    s.Write("Shared", "local");
    EXPECT_EQ(s.Read("Shared", ""), "local");
  }
  EXPECT_EQ(Slurp(global), "ListenPort=5000\nShared=g\n[SSL]\nThreadsPerCpu=4\n");
  EXPECT_EQ(QvaCore::CSettings::GlobalFileFor("qv_agent"), "/etc/qv_agent.conf");
}

TEST_F(SettingsTest, UnreadableFileIsNeverOverwritten) {
  fs::create_directories(file);  // exists, cannot be read as a file
  QvaCore::CSettings s(file);
  EXPECT_FALSE(s.IsOk());
  EXPECT_TRUE(s.Write("k", "v"));
  EXPECT_FALSE(s.Flush());
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_FALSE(fs::exists(file + ".tmp"));
}

TEST_F(SettingsTest, ProcessWideDefault) {
  EXPECT_EQ(QvaCore::CSettings::Get(), nullptr);
  {
    QvaCore::CSettings s(file);
    EXPECT_EQ(QvaCore::CSettings::Set(&s), nullptr);
    EXPECT_EQ(QvaCore::CSettings::Get(), &s);
  }
  EXPECT_EQ(QvaCore::CSettings::Get(), nullptr);  // a destroyed default is forgotten
}

}  // namespace

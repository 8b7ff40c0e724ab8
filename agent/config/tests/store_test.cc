// The stored configuration, local overrides and environment references in list items.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/tests/TestSupport.h"
#include "qvacore/Settings.h"

using namespace GFAgent;

TEST(ConfigStore, SaveWritesOwnerOnlyAndEmptyDeletes)
{
    agenttest::TempDir dir;
    std::string file = dir / "qv_agent.cfg";
    ASSERT_TRUE(CConfigUpdateThread::SaveCurrentConfig(file, dir.Path(), "<S>\nabc\n</S>\n"));
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    // Not enveloped to the agent's key, so the file holds it sealed to the machine: nothing of it in
    // clear, and it reads back as it was given.
    EXPECT_EQ(s.str().find("abc"), std::string::npos);
    std::string back;
    ASSERT_TRUE(CConfigUpdateThread::SignedTextFromFile(s.str(), &back));
    EXPECT_EQ(back, "<S>\nabc\n</S>\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0);

    std::ofstream(dir / "config.bin") << "x";
    ASSERT_TRUE(CConfigUpdateThread::SaveCurrentConfig(file, dir.Path(), ""));
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_NE(access((dir / "config.bin").c_str(), F_OK), 0);

    agenttest::LogCapture log;
    EXPECT_FALSE(CConfigUpdateThread::SaveCurrentConfig(dir / "missing/qv_agent.cfg", dir.Path(), "x"));
    EXPECT_TRUE(log.Contains("2003|" + dir / "missing/qv_agent.cfg.tmp|"));
}

TEST(ConfigStore, OverridesReplaceNamedLists)
{
    agenttest::TempDir dir;
    std::ofstream(dir / "s.ini") << "[Override]\nIP:Lab=10.9.0.0/16\nPort:Web=8080\nOther:Lab=1.2.3.4\nIP:None=1.1.1.1\n";
    QvaCore::CSettings settings(dir / "s.ini");
    GFRpc::CSecurityConfiguration c;
    ASSERT_TRUE(c.Parse(R"(<SecurityConfiguration allowOverrides="true">
  <IPLists><IPList id="1" name="Lab" items="198.18.0.0/15"/></IPLists>
  <PortLists><PortList id="2" name="Web" items="80"/></PortLists>
</SecurityConfiguration>)"));
    CConfigUpdateThread::ApplyOverrides(&c, &settings);
    EXPECT_EQ(c.FindIpList(1)->items, "10.9.0.0/16");
    EXPECT_EQ(c.FindPortList(2)->items, "8080");
    GFRpc::CSecurityConfiguration d;
    ASSERT_TRUE(d.Parse(R"(<SecurityConfiguration><IPLists><IPList id="1" name="Lab" items="x"/></IPLists></SecurityConfiguration>)"));
    CConfigUpdateThread::ApplyOverrides(&d, &settings);
    EXPECT_EQ(d.FindIpList(1)->items, "x");  // not allowed: left alone
}

TEST(ConfigStore, EnvironmentReferences)
{
    std::map<std::string, std::string> env = {{"HOME_NET", "10.0.0.0/8"}, {"DNS", "198.18.0.53"}};
    auto lookup = [&](const std::string& name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"${home_net}, dns-${dns}-x", "10.0.0.0/8, dns-198.18.0.53-x"},  // text around the name keeps its case
        {"${UNKNOWN},${}", "${UNKNOWN},${}"},
        {"a ${DNS", "a ${DNS"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CConfigUpdateThread::ExpandEnvironment(c.text, lookup), c.want) << c.text;
}

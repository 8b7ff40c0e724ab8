// Configuration getters and the writers' shared parsers.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/tests/TestSupport.h"

using namespace GFAgent;

namespace {

std::unique_ptr<GFRpc::CSecurityConfiguration> ParseConfig(const std::string& xml)
{
    auto c = std::make_unique<GFRpc::CSecurityConfiguration>();
    std::string error;
    EXPECT_TRUE(c->Parse(xml, &error)) << error;
    return c;
}

uint32_t A(const char* dotted)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return ntohl(a.s_addr);
}

}  // namespace

TEST(ConfigGetters, DefaultsWithoutConfiguration)
{
    CConfigUpdateThread t;
    EXPECT_EQ(t.getAgentConfigurationCurrentFeedPort(), 4122);
    EXPECT_TRUE(t.getAgentConfigurationAllowDirectCommunication());
    EXPECT_FALSE(t.getAgentConfigurationCurrentFeedPatternOnly());
    EXPECT_EQ(t.getAgentConfigurationQvmUrl(), "");
    EXPECT_EQ(t.getAgentConfigurationHeartbeatSeconds(), 0);
    EXPECT_EQ(t.getConfigurationTickCount(), 0u);
    EXPECT_EQ(t.getConfigurationDigest(), "");
    int a = 7, b = 8;
    EXPECT_FALSE(t.getAgentConfigurationLogInspectionClipLevels(&a, &b));
    EXPECT_EQ(a, 7);
    bool enabled = false;
    std::string host = "untouched", hash;
    int port = -1, facility = -1, format = -1, period = 0, second = 0, count = 0, fifth = 42;
    t.getAgentConfigurationSyslog(&enabled, &host, &port, &facility, &format, "x");
    EXPECT_EQ(host, "untouched");
    t.getAgentConfigurationSystemIntegrity(&enabled, &period, &second, &count, &fifth, &hash);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(period, 5000);
    EXPECT_EQ(second, 30000);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(fifth, 42);
    EXPECT_EQ(hash, "sha1");
    std::string text = "stale";
    EXPECT_FALSE(t.getScheduledTasksNextRunTimes(&text));
    EXPECT_EQ(text, "");
    auto ignore = std::make_unique<IpSpaceList>();
    int c1 = 1;
    t.getAgentConfigurationPacketFilterLog(&c1, &c1, &ignore, &c1, &c1, &c1);
    EXPECT_TRUE(ignore);  // untouched
}

TEST(ConfigGetters, NormalisedValues)
{
    CConfigUpdateThread t;
    t.InstallConfiguration(ParseConfig(R"(<SecurityConfiguration>
  <AgentConfiguration feedPort="0" qvmUrl="https://a:4120/" qvmUrl2="https://b:443/"
                      integrityPeriod="500" integritySecondPeriod="5000" integrityCount="0"/>
</SecurityConfiguration>)"),
                           "signed", "ab12");
    EXPECT_EQ(t.getAgentConfigurationCurrentFeedPort(), 4122);
    EXPECT_EQ(t.getAgentConfigurationQvmUrl(), "https://a:4120/");  // the first, else the second
    EXPECT_EQ(t.getConfigurationDigest(), "ab12");
    EXPECT_NE(t.getConfigurationTickCount(), 0u);
    bool enabled;
    int period, second, count, fifth = 0;
    std::string hash;
    t.getAgentConfigurationSystemIntegrity(&enabled, &period, &second, &count, &fifth, &hash);
    EXPECT_EQ(period, 1000);
    EXPECT_EQ(second, 11000);
    EXPECT_EQ(count, 1);

    t.InstallConfiguration(ParseConfig(R"(<SecurityConfiguration>
  <AgentConfiguration qvmUrl2="https://b:443/" integrityPeriod="400000" integritySecondPeriod="4000000"/>
</SecurityConfiguration>)"),
                           "", "");
    EXPECT_EQ(t.getAgentConfigurationQvmUrl(), "https://b:443/");
    t.getAgentConfigurationSystemIntegrity(&enabled, &period, &second, &count, &fifth, &hash);
    EXPECT_EQ(period, 300000);
    EXPECT_EQ(second, 3600000);
}

TEST(ConfigGetters, SyslogComponentEntries)
{
    CConfigUpdateThread t;
    t.InstallConfiguration(ParseConfig(R"(<SecurityConfiguration>
  <AgentConfiguration syslogHost="base" syslogPort="514">
    <Syslog component="" enabled="true" host="first" port="1"/>
    <Syslog component="integrity" enabled="true" host="second" port="2"/>
    <Syslog component="" enabled="true" host="third" port="3"/>
  </AgentConfiguration>
</SecurityConfiguration>)"),
                           "", "");
    struct Case {
        const char* component;
        const char* host;
        int port;
    } cases[] = {{"integrity", "second", 2}, {"firewall", "third", 3}, {nullptr, "third", 3}};
    for (const Case& c : cases) {
        bool enabled = false;
        std::string host;
        int port = 0, facility = 0, format = 0;
        t.getAgentConfigurationSyslog(&enabled, &host, &port, &facility, &format, c.component);
        EXPECT_EQ(host, c.host) << (c.component ? c.component : "(null)");
        EXPECT_EQ(port, c.port);
    }
}

TEST(ConfigGetters, AssignedIntegrityRulesOnceAndTaskTimes)
{
    CConfigUpdateThread t;
    t.InstallConfiguration(ParseConfig(R"(<SecurityConfiguration>
  <HostFilters><IntegrityRuleAssignments><IdObject id="2"/><IdObject id="3"/></IntegrityRuleAssignments></HostFilters>
  <SecurityProfile><IntegrityRuleAssignments><IdObject id="2"/></IntegrityRuleAssignments></SecurityProfile>
  <IntegrityRule id="1" name="one"/><IntegrityRule id="2" name="two"/><IntegrityRule id="3" name="three"/>
  <ScheduledTask id="5" type="1" startTime="4000000000" interval="0"/>
  <ScheduledTask id="6" type="1" startTime="0" interval="60"/>
</SecurityConfiguration>)"),
                           "", "");
    std::vector<std::unique_ptr<GFRpc::CIntegrityRule>> rules;
    t.getIntegrityRules(&rules);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0]->name, "two");
    EXPECT_EQ(rules[1]->name, "three");
    std::string text;
    EXPECT_TRUE(t.getScheduledTasksNextRunTimes(&text));
    EXPECT_EQ(text, "4000000000,5,");  // task 6 has no computable time
}

TEST(ConfigGetters, LogSettingsIgnoreList)
{
    CConfigUpdateThread t;
    t.InstallConfiguration(ParseConfig(R"(<SecurityConfiguration>
  <FirewallLogSettings maxFileSize="1" maxFiles="2" ignoreIpListId="9" cacheMaxRecords="3" cacheMaxAge="4"
                       cacheMaxIdle="5"/>
  <PayloadLogSettings ignoreIpListId="10"/>
  <IPLists><IPList id="9" name="ok" items="10.0.0.0/8"/><IPList id="10" name="bad" items="10.0.0.1-"/></IPLists>
</SecurityConfiguration>)"),
                           "", "");
    int a, b, count, c, d;
    std::unique_ptr<IpSpaceList> ignore;
    t.getAgentConfigurationPacketFilterLog(&a, &b, &ignore, &count, &c, &d);
    EXPECT_EQ(std::vector<int>({a, b, count, c, d}), std::vector<int>({1, 2, 3, 4, 5}));
    ASSERT_TRUE(ignore);
    EXPECT_EQ(*ignore, (IpSpaceList{{false, A("10.0.0.0"), A("255.0.0.0")}}));
    t.getAgentConfigurationPayloadFilterLog(&a, &b, &ignore, &count, &c, &d);
    EXPECT_FALSE(ignore);  // a list that does not parse gives none
}

TEST(DriverInterface, ParseIpRange)
{
    struct Case {
        const char* text;
        bool ok;
        IpSpaceList want;
        const char* event;  // part of the warning, or null for none
    } cases[] = {
        {"", true, {}, nullptr},
        {"10.0.0.0/24, 192.168.1.*", true,
         {{false, A("10.0.0.0"), A("255.255.255.0")}, {false, A("192.168.1.0"), A("255.255.255.0")}}, nullptr},
        {"10.0.0.1-, 10.1", false, {{false, A("10.1.0.0"), A("255.255.0.0")}}, "2019|10.0.0.1-|owner|${ipList}"},
        {"10.0.0.0/0", false, {}, "2019|10.0.0.0/0|owner|${ipList}"},
        {"10.0.0.0/33", false, {}, "2019|10.0.0.0/33"},
        {"10.0.0.0/255.255.0.0", true, {{false, A("10.0.0.0"), A("255.255.0.0")}}, nullptr},
        {"/24", false, {}, "2019|/24|"},
        {"10.1.2.3", true, {{false, A("10.1.2.3"), 0xFFFFFFFFu}}, nullptr},
        // no all-ones address for text that does not parse
        {"1.2.3.4.5 a.b.c.d 300.1.1.1", false, {}, "2019|a.b.c.d|"},
        // range ends in order, compared as numbers
        {"10.0.0.9-10.0.0.1", true, {{true, A("10.0.0.1"), A("10.0.0.9")}}, nullptr},
        {"9.255.255.255-10.0.0.0", true, {{true, A("9.255.255.255"), A("10.0.0.0")}}, nullptr},
    };
    for (const Case& c : cases) {
        agenttest::LogCapture log;
        IpSpaceList out{{true, 1, 2}};
        EXPECT_EQ(CDriverInterface::ParseIpRange(c.text, "owner", "ipList", &out), c.ok) << c.text;
        EXPECT_EQ(out, c.want) << c.text;
        if (c.event) {
            EXPECT_TRUE(log.Contains(c.event)) << c.text;
        } else {
            EXPECT_FALSE(log.Contains("2019|")) << c.text;
        }
    }
}

TEST(DriverInterface, ParsePortRange)
{
    struct Case {
        const char* text;
        std::vector<PortRange> want;
    } cases[] = {
        {"80, 443-445,8000-", {{80, 80}, {443, 445}, {8000, 65535}}},
        {"90-80", {{80, 90}}},
        {"70000", {}},
        {"-80", {}},
        {"0", {{0, 0}}},
        {"80-70000 x 1-2", {{1, 2}}},
    };
    for (const Case& c : cases) {
        std::vector<PortRange> out{{1, 1}};
        EXPECT_TRUE(CDriverInterface::ParsePortRange(c.text, &out));
        EXPECT_EQ(out, c.want) << c.text;
    }
}

TEST(DriverInterface, ValidateSchedule)
{
    // The hours: `ones` times '1', then `tail`.
    struct Case {
        size_t ones;
        const char* tail;
        bool ok;
        bool alwaysOn;
        const char* event;
    } cases[] = {
        {167, "", false, false, "2017|night"},
        {169, "", false, false, "2017|night"},
        {167, "2", false, false, "2018|night"},
        {168, "", true, true, nullptr},
        {167, "0", true, false, nullptr},
    };
    for (const Case& c : cases) {
        agenttest::LogCapture log;
        GFRpc::CSchedule s;
        s.name = "night";
        s.hoursOfWeek = std::string(c.ones, '1') + c.tail;
        bool alwaysOn = true;
        EXPECT_EQ(CDriverInterface::ValidateSchedule(s, &alwaysOn), c.ok);
        EXPECT_EQ(alwaysOn, c.alwaysOn);
        if (c.event) {
            EXPECT_TRUE(log.Contains(c.event));
        }
    }
}

TEST(DriverInterface, InterfaceIndexBits)
{
    EXPECT_EQ(InterfaceIndexBit(1) | InterfaceIndexBit(2) | InterfaceIndexBit(32), 0x7u);
    EXPECT_EQ(InterfaceIndexBit(33) | InterfaceIndexBit(0), 0u);
}

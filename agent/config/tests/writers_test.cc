// The filter-XML writers: the document both writers print for one configuration, checked by xmllint,
// compiled by qvc and read back by an independent decoder of the compiled image.
#include <arpa/inet.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/config/PacketDriverInterface.h"
#include "agent/config/PayloadDriverInterface.h"
#include "agent/app/AgentApp.h"
#include "agent/core/tests/TestSupport.h"
#include "agent/config/tests/FilterFile.h"
#include "qvacore/Util.h"

using namespace GFAgent;

namespace {

const std::string kFixtures = QV_SOURCE_ROOT "/agent/config/tests/fixtures/";

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int IndexOf(const std::string& mac)
{
    static const std::map<std::string, int> table = {{"02:00:00:00:00:01", 1}, {"02:00:00:00:00:02", 2}};
    auto it = table.find(mac);
    return it == table.end() ? 0 : it->second;
}

// The document of a configuration as the thread writes it, with the host's interfaces equal to the
// configuration's.
std::string WriteDocument(const std::string& configXml, bool* ok)
{
    CAgentApp app;
    CConfigUpdateThread t;
    auto config = std::make_unique<GFRpc::CSecurityConfiguration>();
    std::string error;
    EXPECT_TRUE(config->Parse(configXml, &error)) << error;
    QvaCore::CInterfaces host;
    host.CopyFrom(*config->interfaces);
    t.InstallConfiguration(std::move(config), "signed", "digest");
    t.SetInterfaceIndexFn(IndexOf);
    auto* packet = dynamic_cast<CPacketDriverInterface*>(t.GetDriver(0));
    packet->SetListenPort(4119);
    packet->SetResolvedHosts({{"198.18.0.11", htonl(0xC612000B)}});
    std::ostringstream out;
    *ok = t.WriteRules(nullptr, out, &host);
    return out.str();
}

struct Compiled {
    int status;
    std::string output;
    std::string rows;
};

Compiled Compile(const std::string& doc)
{
    agenttest::TempDir dir;
    std::ofstream(dir / "in.xml") << doc;
    Compiled c;
    auto lint = agenttest::Shell("xmllint --noout " + dir / "in.xml");
    EXPECT_EQ(lint.status, 0) << lint.output;
    auto qvc = agenttest::Shell("cd " + dir.Path() + " && " QV_QVC_BINARY " -r -c in.xml -o config.bin");
    c.status = qvc.status;
    c.output = qvc.output;
    if (c.status == 0)
        c.rows = agenttest::Shell("python3 " QV_SOURCE_ROOT "/agent/config/tests/rows.py " + dir / "config.bin").output;
    return c;
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST(Writers, DocumentCompilesToTheRowsMeant)
{
    agenttest::LogCapture log;
    bool ok = true;
    std::string doc = WriteDocument(ReadFile(kFixtures + "writers_config.xml"), &ok);
    EXPECT_FALSE(ok);  // filter 14 sits only on an interface the module does not index

    // Settings of the first pass.
    EXPECT_TRUE(Has(doc, " <SystemSetting name=\"agentPort\" value=\"4118, 4119\" />\n")) << doc;
    EXPECT_TRUE(Has(doc, "name=\"managerPort\" value=\"443,4120\"")) << doc;
    EXPECT_TRUE(Has(doc, "name=\"standbyDestIp\" value=\"" + std::to_string(htonl(0xC612000B)) + "\"")) << doc;
    EXPECT_TRUE(Has(doc, "name=\"TIMEOUTESTAB\" value=\"1500\"")) << doc;
    EXPECT_TRUE(Has(doc, "name=\"standbyAdapter\" value=\"1\"")) << doc;
    // One global InterfaceConfig line, one per indexed interface, under the interface's name.
    EXPECT_TRUE(Has(doc, " <InterfaceConfig interface=\"0\" statefulConfiguration=\"Stateful | base\" id=\"21\" name=\"global\""));
    EXPECT_TRUE(Has(doc, " <InterfaceConfig interface=\"2\" statefulConfiguration=\"Stateful | base\" id=\"21\" name=\"eth1\""));
    EXPECT_FALSE(Has(doc, "name=\"eth2\""));
    // A list's name and description stay out.
    EXPECT_TRUE(Has(doc, "<IpList id=\"3\" items=\"198.18.0.0/15, 10.1.*.*\" />")) << doc;
    // Contexts: the own element of a rule text that starts with "<context " takes over the tag.
    EXPECT_TRUE(Has(doc, " <context  name=\"connected\" id=\"51\" on_locked=\"1\" byvar=\"sys/connected\" >\n</context>\n"));
    EXPECT_TRUE(Has(doc, " <context  name=\"own tag\" id=\"52\" on_locked=\"0\" cache=\"5\"></context>\n")) << doc;
    // A connection type of two ranges: the first carries `more`, the second the rule text.
    EXPECT_TRUE(Has(doc, "port=\"80\"  more=\"1\" />\n")) << doc;
    EXPECT_TRUE(Has(doc, "port=\"443-444\" >\n\n  <event name=\"e1\"/>\n </conType>\n")) << doc;
    // Logging disabled stands alone even with the passive setting and the drop flag.
    EXPECT_TRUE(Has(doc, "log=\"disable\" interfaces")) << doc;
    EXPECT_TRUE(Has(doc, "log=\"data\"")) << doc;
    EXPECT_FALSE(Has(doc, "log_first_pdu=")) << doc;
    EXPECT_TRUE(Has(doc, "\t<sslConfig id=\"61\" name=\"site\" port=\"443\" interfaces=\"0x4\" more = \"1\" />\n"))
        << doc;
    // ICMP type 8 code 0 outbound: the two bytes swapped.
    EXPECT_TRUE(Has(doc, "icmp_type=\"8\"")) << doc;

    EXPECT_TRUE(log.Contains("2086|Refused|${connectionType}"));
    EXPECT_TRUE(log.Contains("2021|32|${connectionType}|Uses refused|${payloadFilter}"));
    EXPECT_TRUE(log.Contains("2022|Only on eth2|${packetFilter}|eth2"));

    Compiled c = Compile(doc);
    ASSERT_EQ(c.status, 0) << c.output << doc;
    // Filter 13 once per host address, without a mask; 11 on every interface (assigned to all and to
    // eth1); 12 on eth1 (index 2, bit 2); 14 left out. Deny (2) is the module's action 1.
    for (const char* row : {"pf id=13 if=0xffffffff action=1 proto=6 dports=23-23 daddr=198.18.0.2\n",
                            "pf id=13 if=0xffffffff action=1 proto=6 dports=23-23 daddr=198.18.1.2\n",
                            "pf id=11 if=0xffffffff action=1 proto=6 dports=8080-8080 daddr=\n",
                            "pf id=12 if=0x4 action=3 proto=6 dports=80-80,443-444 daddr=\n",
                            "ifc 0 tcp=1 in=10\n", "ifc 2 tcp=1 in=10\n",
                            "settings estab=1500 blockv6=1 conntcp=5000 sslsession=3600000\n"})
        EXPECT_TRUE(Has(c.rows, row)) << row << c.rows;
    EXPECT_FALSE(Has(c.rows, "pf id=14")) << c.rows;
}

TEST(Writers, FilterFileIsEncipheredZlibOfTheDocument)
{
    std::string hex;
    if (!agenttest::MachineKeyHex(&hex))
        GTEST_SKIP() << "no machine key on this host";

    agenttest::LogCapture log;
    CAgentApp app;
    CConfigUpdateThread t;
    auto config = std::make_unique<GFRpc::CSecurityConfiguration>();
    ASSERT_TRUE(config->Parse(ReadFile(kFixtures + "writers_config.xml")));
    QvaCore::CInterfaces host;
    host.CopyFrom(*config->interfaces);
    t.SetInterfaceIndexFn(IndexOf);
    agenttest::TempDir dir;
    int count = 0;
    t.WriteFilterFile(*config, dir / "config.7gc", &host, &count);
    EXPECT_EQ(count, 0);  // both writers report what they left out (filters 14 and 43)

    auto plain = agenttest::OpenFilterFile(hex, dir / "config.7gc", dir / "doc.xml");
    ASSERT_EQ(plain.status, 0) << plain.output;
    std::string doc = ReadFile(dir / "doc.xml");
    EXPECT_EQ(doc.rfind("<fset>\n", 0), 0u);
    EXPECT_TRUE(Has(doc, "</fset>\n"));
    // qvc reads the enciphered file itself.
    auto qvc = agenttest::Shell("cd " + dir.Path() + " && " QV_QVC_BINARY " -c config.7gc -o config.bin");
    EXPECT_EQ(qvc.status, 0) << qvc.output;
}

#include "gfrpc/integrity.h"
#include "gfrpc/messages.h"
#include "gfrpc/sientities.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace GFRpc;
using QvaCore::XMLField;
using QvaCore::XMLObject;

namespace {

// Gives every field of `o` a value different from its default, through the field table alone:
// attributes get texts of their type, children and lists get filled records of their own.
void Fill(XMLObject& o, int depth, int& counter)
{
    for (const auto& f : o.GetFields()) {
        ++counter;
        switch (f->GetKind()) {
        case XMLField::Kind::Attribute:
        case XMLField::Kind::Text:
            if (f->SetText(o, "x")) // a text field
                f->SetText(o, "v" + std::to_string(counter) + " & <q> \"\n\t'");
            else if (!f->SetText(o, std::to_string(-counter)) && !f->SetText(o, std::to_string(counter))) {
                EXPECT_TRUE(f->SetText(o, "true")) << f->Name();
            }
            break;
        case XMLField::Kind::Child:
        case XMLField::Kind::List:
            if (depth < 5) {
                for (int i = 0; i < (f->GetKind() == XMLField::Kind::List ? 2 : 1); ++i) {
                    XMLObject* c = f->NewChild(o, f->Name());
                    ASSERT_TRUE(c) << f->Name();
                    Fill(*c, depth + 1, counter);
                }
            }
            break;
        case XMLField::Kind::AnyChild:
            if (depth < 5) {
                XMLObject* c = f->NewChild(o, "CreateDiagnostic");
                ASSERT_TRUE(c);
                Fill(*c, depth + 1, counter);
            }
            break;
        }
    }
}

std::string Golden(const char* name)
{
    std::ifstream in(std::string(std::getenv("QV_SOURCE_DIR")) + "/lib/gfrpc/tests/golden/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The checks are written once for every record class (not instantiated per class), which keeps
// this unit quick to compile.
void RoundTripRecord(XMLObject& rec)
{
    const char* element = rec.GetElementName();
    int counter = 0;
    Fill(rec, 0, counter);
    std::string xml = rec.ToXML();
    auto back = rec.NewInstance();
    std::string err;
    ASSERT_TRUE(back->Parse(xml, &err)) << element << ": " << err;
    EXPECT_EQ(back->ToXML(), xml) << element;
    // A copy is whole and the registry parses the same document to the same record.
    EXPECT_EQ(rec.Clone()->ToXML(), xml) << element;
    auto any = RecordTypes().Parse(xml, &err);
    if (any) {
        EXPECT_EQ(any->ToXML(), xml);
    }
}

template <class T>
void RoundTrip()
{
    T rec;
    RoundTripRecord(rec);
}

} // namespace

TEST(Records, EveryRecordRoundTrips)
{
    RoundTrip<CMessageRequest>();
    RoundTrip<CMessageResponse>();
    RoundTrip<CRequest>();
    RoundTrip<CResponse>();
    RoundTrip<CSecurityConfiguration>();
    RoundTrip<CSignedSecurityConfiguration>();
    RoundTrip<CAgentEvents>();
    RoundTrip<CAgentStatus>();
    RoundTrip<CDatabaseInfos>();
    RoundTrip<CEvents>();
    RoundTrip<CSqlLogInspectionEvents>();
    RoundTrip<CSqlAmEvents>();
    RoundTrip<CSqlAsEvents>();
    RoundTrip<CSqlNvsEvents>();
    RoundTrip<CSqlIntegrityEvents>();
    RoundTrip<CIntegrityEvents>();
    RoundTrip<CSqlEntitys>();
    RoundTrip<CSqlSubscans>();
    RoundTrip<CImScanStatus>();
    RoundTrip<CCfComponentInfoResult>();
    RoundTrip<CCfUpdateComponents>();
    RoundTrip<CProductInformation>();
    RoundTrip<CUpdateResult>();
    RoundTrip<CIntegrityRules>();
    RoundTrip<CHostMetaDataQueries>();
    RoundTrip<CHostMetaDataQueryCapabilities>();
    RoundTrip<CInstallResult>();
    RoundTrip<CEntityState>();
    RoundTrip<CEventState>();
    RoundTrip<CRelaySettings>();
    RoundTrip<CHardenAgent>();
    RoundTrip<CAmQuarantinedFileRestoreRequest>();
    RoundTrip<CScanForChanges>();
    RoundTrip<QvaCore::CHostMetaDataQueryResults>();
    RoundTrip<QvaCore::CListenPorts>();
    RoundTrip<CSqlIntegrityRules>();
    RoundTrip<CSqlFileEntitySets>();
    RoundTrip<CSqlDirectoryEntitySets>();
    RoundTrip<CSqlGroupEntitySets>();
    RoundTrip<CSqlInstalledSoftwareEntitySets>();
    RoundTrip<CSqlPortEntitySets>();
    RoundTrip<CSqlProcessEntitySets>();
    RoundTrip<CSqlUserEntitySets>();
    RoundTrip<CSqlWqlEntitySets>();
    RoundTrip<CSqlIncludeExclude>();
    RoundTrip<CSqlPattern>();
    RoundTrip<CSqlFeature>();
}

// Rows name their attributes after the table columns; a monitor flag's name comes from the table.
TEST(Records, EntitySetColumns)
{
    CSqlFileEntitySet f;
    EXPECT_STREQ(f.GetAttributeName(&f.monitorSize), "monitorSize");
    EXPECT_STREQ(f.GetAttributeName(&f.monitorSymLinkPath), "monitorSymLinkPath");
    EXPECT_STREQ(f.GetAttributeName(&f.entitySetId), "entitySetId");
    EXPECT_STREQ(f.GetEntityType(), "File");
    f.monitorSha256 = true;
    f.directory = "/etc";
    auto cols = f.GetAttributes();
    ASSERT_EQ(cols.size(), 2u); // only what is set: the rest are NULL
    EXPECT_EQ(cols[0].first, "directory");
    EXPECT_EQ(cols[1], (std::pair<std::string, std::string>("monitorSha256", "1")));
    EXPECT_STREQ(CSqlPortEntitySets::ElementName, "PortSets");
}

TEST(Records, GoldenRequestParses)
{
    CMessageRequest m;
    std::string err;
    ASSERT_TRUE(m.Parse(Golden("message_request.xml"), &err)) << err;
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m.items[0]->type, 2);
    EXPECT_EQ(m.items[0]->identifier, "status-1");
    EXPECT_EQ(m.items[0]->payload, nullptr);

    const auto* signedCfg = m.items[1]->GetSignedSecurityConfiguration();
    ASSERT_TRUE(signedCfg);
    EXPECT_EQ(m.items[1]->type, 5);
    EXPECT_EQ(signedCfg->content, "\n  MIAGCSqGSIb3DQEHAqCAMIACAQEx\n  AAAA==\n");

    const auto* diag = m.items[2]->GetCreateDiagnostic();
    ASSERT_TRUE(diag);
    EXPECT_EQ(diag->size, 268435456);
    EXPECT_EQ(diag->items, "DUMP,IDFL,PROC,SAPI,SYSI,DRVR");
    EXPECT_EQ(m.items[2]->GetHardenAgent(), nullptr);

    const auto* queries = m.items[3]->GetHostMetaDataQueries();
    ASSERT_TRUE(queries);
    ASSERT_EQ(queries->size(), 2u);
    EXPECT_EQ(queries->items[0]->name, "getFileInfo");
    EXPECT_EQ(queries->items[0]->Parameter(0), "/etc/passwd");
    EXPECT_EQ(queries->items[0]->Parameter(1), "a \"quoted\" & <tagged> value");
    EXPECT_EQ(queries->items[0]->Parameter(2), "");
    EXPECT_EQ(queries->items[1]->name, "getListenPorts");
}

TEST(Records, GoldenResponseParses)
{
    CMessageResponse m;
    std::string err;
    ASSERT_TRUE(m.Parse(Golden("message_response.xml"), &err)) << err;
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.items[0]->identifier, "events-1");
    EXPECT_EQ(m.items[0]->status, 0);
    const auto* events = m.items[0]->Get<CAgentEvents>();
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ(events->items[0]->code, 1008);
    EXPECT_EQ(events->items[0]->jTime, 1765540800123);
    EXPECT_EQ(events->items[0]->data, "eth0|198.18.0.1");
    EXPECT_FALSE(events->items[1]->data.has_value());

    EXPECT_EQ(m.items[1]->status, 403);
    EXPECT_EQ(m.items[1]->statusText, "Forbidden");
    EXPECT_EQ(m.items[1]->data, nullptr);

    const auto* infos = m.items[2]->Get<CDatabaseInfos>();
    ASSERT_TRUE(infos);
    ASSERT_EQ(infos->size(), 2u);
    EXPECT_EQ(infos->items[0]->name, "qv_agent");
    EXPECT_EQ(infos->items[0]->tableSeqSum, 42);
    EXPECT_FALSE(infos->items[1]->tableSeqSum.has_value());
}

TEST(Records, GoldenConfigurationParsesWithLookups)
{
    CSecurityConfiguration c;
    std::string err;
    ASSERT_TRUE(c.Parse(Golden("security_configuration.xml"), &err)) << err;
    EXPECT_TRUE(c.allowOverrides);
    // Parts the document leaves out are present and empty, as in a new configuration.
    ASSERT_TRUE(c.macLists && c.securityProfile && c.securityProfile->payloadFilters);
    EXPECT_TRUE(c.macLists->empty());
    EXPECT_EQ(c.agentConfiguration->QvmUrl(), "https://198.18.0.10:4120/");
    EXPECT_EQ(c.agentConfiguration->agentPort, 4118);
    EXPECT_EQ(c.agentConfiguration->heartbeatSeconds, 600);
    const CPacketFilter* pf = c.FindPacketFilter(11);
    ASSERT_TRUE(pf);
    EXPECT_EQ(pf->name, "Allow SSH");
    EXPECT_EQ(pf->direction, 1);
    ASSERT_TRUE(pf->destination);
    EXPECT_EQ(pf->destination->port, "22");
    EXPECT_EQ(pf->source->addressListId, 3);
    EXPECT_EQ(c.FindPacketFilter(12), nullptr);
    const CPayloadFilter* pl = c.FindPayloadFilter(21);
    ASSERT_TRUE(pl);
    EXPECT_EQ(pl->rules, "pattern \"x\"\ndrop");
    EXPECT_TRUE(pl->logDrop);
    const CConnectionType* ct = c.FindConnectionType(pl->connectionTypeId);
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->protocol, 4358);
    EXPECT_EQ(c.FindIpList(3)->items, "198.18.0.0/15");
    EXPECT_EQ(c.FindInterface(1)->ips.at(0)->name, "198.18.0.2");
    const CInterfaceConfig& ic = *c.interfaceConfig;
    EXPECT_TRUE(ic.restrictInterfaces);
    EXPECT_FALSE(ic.ignoreUnknown);
    EXPECT_EQ(ic.wiredPatterns + "|" + ic.wirelessPatterns + "|" + ic.virtualPatterns + "|" + ic.otherPatterns,
              "eth*;en*|wl*|veth*|");
    EXPECT_EQ(ic.maxActiveInterfaces, 1);
    ASSERT_TRUE(ic.standby && ic.standby->size() == 1);
    const CLogSettings& fw = *c.firewallLogSettings;
    EXPECT_EQ(std::vector<int>({fw.maxFileSizeKiB, fw.maxFiles, fw.ignoreIpListId, fw.cacheMaxRecords,
                                fw.cacheMaxAgeMs, fw.cacheMaxIdleMs}),
              std::vector<int>({4096, 8, 3, 128, 1800000, 900000}));
    EXPECT_EQ(c.payloadLogSettings->maxFiles, 0);  // absent: defaults
    EXPECT_TRUE(c.packetFilterSetting->tcpEstablishedTimeout.has_value());
    EXPECT_FALSE(c.packetFilterSetting->udpTimeout.has_value());
    EXPECT_STREQ(c.packetFilterSetting->GetAttributeName(&c.packetFilterSetting->tcpEstablishedTimeout),
                 "TIMEOUTESTAB");
    ASSERT_EQ(c.hostFilters->packetFilters->size(), 1u);
    EXPECT_EQ(c.hostFilters->packetFilters->items[0]->filterId, 11);
    EXPECT_TRUE(c.ReplaceIpList("Lab", "198.19.0.0/16"));
    EXPECT_EQ(c.FindIpList(3)->items, "198.19.0.0/16");
    EXPECT_FALSE(c.ReplacePortList("Lab", "1"));

    // A copy taken for a getter is whole; erasing its rules leaves the original.
    auto copy = c.Copy();
    for (auto& p : copy->payloadFilters->items)
        p->EraseRules();
    EXPECT_EQ(copy->FindPayloadFilter(21)->rules, "");
    EXPECT_EQ(c.FindPayloadFilter(21)->rules, "pattern \"x\"\ndrop");
}

TEST(Records, ProductInformationTemplateParses)
{
    // The first-install template of the update library, with its layout blanks.
    const char* tmpl = "<product_information version=\"1.0\"> <products id=\"P\">  <product id=\"P\">  <components>   "
                       "<component version=\"3.6.1012\" class=\"2\" type=\"671613184\" platform=\"9217\" language=\"-1\" "
                       "region=\"-1\" oem=\"-1\"/>  </components> </product> </products></product_information>";
    CProductInformation p;
    std::string err;
    ASSERT_TRUE(p.Parse(tmpl, &err)) << err;
    ASSERT_EQ(p.products.size(), 1u);
    const auto& comp = p.products[0]->products.at(0)->components->items.at(0);
    EXPECT_EQ(comp->version, "3.6.1012");
    EXPECT_EQ(comp->type, 671613184);
    EXPECT_EQ(comp->oem, -1);
    EXPECT_FALSE(comp->path.has_value());
}

TEST(Records, MalformedEnvelopesFail)
{
    const char* cases[] = {
        "<MessageRequest><Request type=\"x\"/></MessageRequest>",
        "<MessageRequest><Request type=\"1\">",
        "<MessageResponse/>",
        "<MessageRequest><Request type=\"5\"><CreateDiagnostic size=\"big\"/></Request></MessageRequest>",
    };
    for (const char* c : cases) {
        CMessageRequest m;
        EXPECT_FALSE(m.Parse(c)) << c;
        EXPECT_TRUE(m.empty());
    }
}

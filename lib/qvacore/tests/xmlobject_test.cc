#include "qvacore/records.h"

#include "lib/qvacore/tests/testutil.h"

#include <gtest/gtest.h>

using namespace QvaCore;

namespace {

// A record with every kind of field, to exercise the model itself.
class CSample : public XMLRecord<CSample, CIdNameObject> {
public:
    static constexpr const char* ElementName = "Sample";
    bool flag = false;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    double real = 0;
    std::optional<int32_t> maybe;
    std::optional<std::string> label;
    std::unique_ptr<CInterface> iface;
    std::vector<std::unique_ptr<CIP>> ips;
    std::unique_ptr<XMLObject> any;

    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CSample::flag>("flag"),
            Attr<&CSample::u32>("u32"),
            Attr<&CSample::i64>("i64"),
            Attr<&CSample::u64>("u64"),
            Attr<&CSample::real>("real"),
            Attr<&CSample::maybe>("maybe"),
            Attr<&CSample::label>("label"),
            Child<&CSample::iface>("nic"),
            List<&CSample::ips>(),
            AnyChild<&CSample::any, &CoreRecordTypes>("any"),
        };
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};

class CTextual : public XMLRecord<CTextual> {
public:
    static constexpr const char* ElementName = "Textual";
    std::string kind;
    std::string body;
    std::unique_ptr<CIP> ip;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CTextual::kind>("kind"),
            Text<&CTextual::body>("body"),
            Child<&CTextual::ip>(),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

std::unique_ptr<CSample> MakeSample()
{
    auto s = std::make_unique<CSample>();
    s->id = -7;
    s->name = "a \"b\" & <c> 'd'\ttab\nnl\rcr \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    s->flag = true;
    s->u32 = 4294967295u;
    s->i64 = INT64_MIN;
    s->u64 = UINT64_MAX;
    s->real = 0.1;
    s->label = "";
    s->iface = std::make_unique<CInterface>();
    s->iface->id = 3;
    s->iface->mac = "00:11:22:33:44:55";
    s->iface->interfaceClassId = -1;
    auto& ip = s->iface->ips.emplace_back(std::make_unique<CIP>());
    ip->id = 9;
    ip->name = "198.18.0.1";
    for (int i = 0; i < 3; ++i) {
        auto& p = s->ips.emplace_back(std::make_unique<CIP>());
        p->id = i;
        p->name = "fe80::" + std::to_string(i);
    }
    auto hmd = std::make_unique<CHostMetaData>();
    hmd->type = "process";
    hmd->key = "1";
    hmd->AppendAttribute("path", "/sbin/init");
    hmd->AppendAttribute("path", "second of the same name");
    s->any = std::move(hmd);
    return s;
}

std::string RunPython(const std::string& script, const std::string& input)
{
    qvtest::TempDir d;
    qvtest::WriteFile(d.path / "in.xml", input);
    return qvtest::Shell("/usr/bin/python3 -c '" + script + "' " + d / "in.xml");
}

} // namespace

TEST(XMLObject, PrintParsePrintIsStableAndKeepsValues)
{
    auto s = MakeSample();
    std::string xml = s->ToXML();
    CSample back;
    std::string err;
    ASSERT_TRUE(back.Parse(xml, &err)) << err << "\n" << xml;
    EXPECT_EQ(back.ToXML(), xml);
    EXPECT_EQ(back.name, s->name);
    EXPECT_EQ(back.i64, INT64_MIN);
    EXPECT_EQ(back.u64, UINT64_MAX);
    EXPECT_EQ(back.real, 0.1);
    EXPECT_FALSE(back.maybe.has_value());
    ASSERT_TRUE(back.label.has_value());
    ASSERT_TRUE(back.iface);
    EXPECT_EQ(back.iface->ips.at(0)->name, "198.18.0.1");
    ASSERT_EQ(back.ips.size(), 3u);
    auto* hmd = dynamic_cast<CHostMetaData*>(back.any.get());
    ASSERT_TRUE(hmd);
    ASSERT_EQ(hmd->attributes.size(), 2u);
    EXPECT_EQ(hmd->attributes[1]->value, "second of the same name");

    // A copy prints the same and owns its children.
    auto copy = s->Copy();
    EXPECT_EQ(copy->ToXML(), xml);
    EXPECT_NE(copy->iface.get(), s->iface.get());
}

TEST(XMLObject, ElementTextSurvivesWithChildren)
{
    CTextual t;
    t.kind = "k";
    t.body = "  leading and trailing blanks \n second line\r\n & <tags> ";
    t.ip = std::make_unique<CIP>();
    std::string xml = t.ToXML();
    CTextual back;
    std::string err;
    ASSERT_TRUE(back.Parse(xml, &err)) << err;
    EXPECT_EQ(back.body, t.body);
    EXPECT_TRUE(back.ip);
    EXPECT_EQ(back.ToXML(), xml);
}

// Python's own XML parser reads our quoting back to the original values; bytes that XML cannot
// carry come out as U+FFFD instead of breaking the document.
TEST(XMLObject, QuotingReadsBackInAnotherParser)
{
    struct Case {
        std::string in, expect;
    } cases[] = {
        {"plain", "plain"},
        {"q\"uo'te & <lt> >gt", "q\"uo'te & <lt> >gt"},
        {"tab\there\nnewline\rcr", "tab\there\nnewline\rcr"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"ctl \x01 char", "ctl \xEF\xBF\xBD char"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Plain runs between escapes: an escape first, last, side by side, alone; nothing at all.
        {"&first\t\tlast<", "&first\t\tlast<"},
        {"\xFF\xFE<>\"", "\xEF\xBF\xBD\xEF\xBF\xBD<>\""},
        {"\n", "\n"},
        {"", ""},
    };
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cases>\n";
    for (const auto& c : cases) {
        doc += "<c v=" + XMLObject::QuoteAttribute(c.in) + ">";
        XMLObject::AppendEscapedText(doc, c.in);
        doc += "</c>\n";
    }
    doc += "</cases>\n";
    std::string out = RunPython("import sys,xml.etree.ElementTree as E\n"
                                "for c in E.parse(sys.argv[1]).getroot():\n"
                                "  sys.stdout.buffer.write(c.get(\"v\").encode()+b\"\\0\"+(c.text or \"\").encode()+b\"\\0\")",
                                doc);
    size_t pos = 0;
    for (const auto& c : cases) {
        size_t a = out.find('\0', pos);
        ASSERT_NE(a, std::string::npos) << out;
        size_t b = out.find('\0', a + 1);
        ASSERT_NE(b, std::string::npos);
        EXPECT_EQ(out.substr(pos, a - pos), c.expect) << c.in;
        EXPECT_EQ(out.substr(a + 1, b - a - 1), c.expect) << c.in;
        pos = b + 1;
    }
}

TEST(XMLObject, MalformedInputIsAnErrorAndClearsTheRecord)
{
    std::string deep;
    for (int i = 0; i < 500; ++i)
        deep += "<nic>";
    const char* cases[] = {
        "",
        "<Sample",
        "<Sample id=\"1\">",
        "<Sample id=\"1\"></Other>",
        "<Other id=\"1\"/>",
        "<Sample id=\"x\"/>",
        "<Sample id=\"99999999999\"/>",
        "<Sample u32=\"-1\"/>",
        "<Sample flag=\"yes\"/>",
        "<Sample id=\"1\" id=\"2\"/>",
        "<Sample/><Sample/>",
        "<Sample><nic id=\"1 \"/></Sample>",
        "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><Sample name=\"&b;\"/>",
        "<Sample name=\"&undefined;\"/>",
        "<Sample name=\"\xFF\"/>",
    };
    for (const char* c : cases) {
        CSample s;
        s.id = 5;
        std::string err;
        EXPECT_FALSE(s.Parse(c, &err)) << c;
        EXPECT_FALSE(err.empty()) << c;
        EXPECT_EQ(s.id, 0) << c;
    }
    CSample s;
    std::string err;
    EXPECT_FALSE(s.Parse("<Sample>" + deep, &err));
    EXPECT_FALSE(CoreRecordTypes().Parse("<Unknown/>", &err));
}

TEST(XMLObject, UnknownElementsAndAttributesAreSkipped)
{
    CSample s;
    std::string err;
    ASSERT_TRUE(s.Parse("<Sample id=\"4\" future=\"x\"><later a=\"1\"><IP id=\"5\"/></later><IP id=\"6\"/></Sample>", &err))
        << err;
    EXPECT_EQ(s.id, 4);
    ASSERT_EQ(s.ips.size(), 1u);
    EXPECT_EQ(s.ips[0]->id, 6);
}

TEST(XMLObject, NameLookups)
{
    CSample s;
    EXPECT_STREQ(s.GetAttributeName(&s.u64), "u64");
    EXPECT_STREQ(s.GetAttributeName(&s.id), "id");
    EXPECT_EQ(s.GetAttributeName(&s), nullptr);
    EXPECT_TRUE(s.SetAttribute("maybe", "12"));
    EXPECT_EQ(s.maybe, 12);
    EXPECT_FALSE(s.SetAttribute("maybe", "twelve"));
    EXPECT_FALSE(s.SetAttribute("nic", "1"));
    EXPECT_EQ(s.GetAttribute("maybe"), "12");
    EXPECT_EQ(s.GetAttribute("label"), std::nullopt);
    std::string attrs;
    s.PrintAttributes(attrs);
    EXPECT_EQ(attrs, " id=\"0\" name=\"\" flag=\"0\" u32=\"0\" i64=\"0\" u64=\"0\" real=\"0\" maybe=\"12\"");
}

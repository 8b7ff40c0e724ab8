// URL rating through the stack hooks: the rule engine lexes each request with the HTTP typedefs
// of the lexer's fixture and calls the plugs, the test plays the rater through the two ioctl
// entries, and the frames the module sends are caught.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "driver/conn/nvs.h"
#include "driver/conn/slim.h"
#include "driver/conn/tests/conn_fixture.h"
#include "driver/qvx/qvx.h"

using namespace conn_test;

namespace {

const char* kSettings = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTCOLDSTART" value="0"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"/>
)";

// The settings above and the fixture's HTTP connection type (its typedefs and the programs that
// start them per direction) as connection type 1, outgoing, port 80. Empty when the fixture cannot
// be read, which fails the compilation.
std::string rating_xml()
{
    std::ifstream f(QV_HTTP_TYPEDEFS);
    std::stringstream text;
    text << f.rdbuf();
    std::string t = text.str();
    size_t begin = t.find("<conType"), open_end = t.find('>', begin), end = t.find("</conType>");
    if (begin == std::string::npos || open_end == std::string::npos || end == std::string::npos)
        return "";
    return kSettings + std::string("<conType ctype=\"1\" port=\"80\" tcp=\"1\" inbound=\"0\">") +
           t.substr(open_end + 1, end + 10 - open_end - 1) + "\n</fset>\n";
}

struct request_seen {
    uint32_t type, body_len, id, port, ctype, host_len, uri_len, flags;
    int32_t dev;
    std::string uri, host;
};

// An injected answer: TCP header fields and the payload.
struct injected {
    uint32_t seq, ack;
    uint8_t flags;
    uint16_t sport, dport;
    std::string payload;
    bool df;
    bool ts = false; // with the timestamp option
    uint32_t tsval = 0, tsecr = 0;
};

// An answer sent in several segments, put together: their payloads must follow each other in
// sequence, all but the last ACK and the last ACK|FIN, none longer than mss or with Don't Fragment.
std::string joined(const std::vector<injected>& v, uint32_t mss)
{
    std::string all;
    for (size_t i = 0; i < v.size(); i++) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(v[i].seq, v[0].seq + all.size());
        EXPECT_EQ(v[i].ack, v[0].ack);
        EXPECT_EQ(v[i].flags, i + 1 == v.size() ? 0x11 : 0x10);
        EXPECT_LE(v[i].payload.size(), mss);
        EXPECT_FALSE(v[i].df);
        if (i + 1 < v.size()) {
            EXPECT_EQ(v[i].payload.size(), mss);
        }
        all += v[i].payload;
    }
    return all;
}

struct Nvs : ConnFixture {
    std::string xml() const override { return rating_xml(); }
    uint16_t port = 40000;
    uint32_t lisn = 1000, risn = 5000;

    void SetUp() override
    {
        ConnFixture::SetUp();
        if (IsSkipped())
            return;
        nvs_reset_for_tests(true);
    }
    void TearDown() override
    {
        nvs_reset_for_tests(false);
        ConnFixture::TearDown();
    }
    // With mss, the client's SYN carries that MSS option.
    void open(uint16_t p, uint16_t mss = 0)
    {
        port = p;
        bytes syn = tcp_data_frame(true, SYN, lisn, 0, "", port);
        if (mss) {
            const uint8_t opt[4] = {2, 4, uint8_t(mss >> 8), uint8_t(mss)};
            syn.insert(syn.begin() + 14 + 40, opt, opt + 4);
            uint8_t* ip = syn.data() + 14;
            qv::store_be16(ip + 2, 44);
            ip[32] = 6 << 4;
            gf_set_tcp_full_xsum(ip, ip + 20, ip + 44, 0);
        }
        ASSERT_EQ(hook(true, syn), 0);
        ASSERT_EQ(hook(false, tcp_data_frame(false, SYN | ACK, risn, lisn + 1, "", port)), 0);
        ASSERT_EQ(hook(true, tcp_data_frame(true, ACK, lisn + 1, risn + 1, "", port)), 0);
    }
    int out(uint32_t off, const std::string& p)
    {
        return hook(true, tcp_data_frame(true, ACK | PSH, lisn + 1 + off, risn + 1, p, port));
    }
    int in(uint32_t off, const std::string& p, uint32_t acked)
    {
        return hook(false, tcp_data_frame(false, ACK | PSH, risn + 1 + off, lisn + 1 + acked, p, port));
    }
    static std::string get(const std::string& uri, const std::string& host, const std::string& extra = "")
    {
        return "GET " + uri + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
    }
    static int fetch(request_seen* r, uint32_t room = 8192)
    {
        std::vector<uint8_t> buf(room);
        uint32_t produced = 0;
        int rc = qva_nvs_get_event(buf.data(), room, QVA_COPY_KERNEL, &produced);
        if (rc || !r)
            return rc;
        const uint8_t* b = buf.data();
        *r = {qv::load_be32(b), qv::load_be32(b + 4), qv::load_be32(b + 12), qv::load_be32(b + 16),
              qv::load_be32(b + 20), qv::load_be32(b + 24), qv::load_be32(b + 28), qv::load_be32(b + 32),
              int32_t(qv::load_be32(b + 8)), "", ""};
        r->uri.assign(reinterpret_cast<const char*>(b + 36), r->uri_len);
        EXPECT_EQ(b[36 + r->uri_len], 0);
        r->host.assign(reinterpret_cast<const char*>(b + 37 + r->uri_len), r->host_len);
        EXPECT_EQ(b[37 + r->uri_len + r->host_len], 0);
        EXPECT_EQ(produced, 8 + r->body_len);
        return 0;
    }
    static int answer(uint32_t id, uint32_t rating, uint8_t flags, const std::string& text = "", uint32_t len = 140)
    {
        qva_nvs_rating_s a{};
        a.id = id;
        a.rating = rating;
        a.flags = flags;
        std::memcpy(a.text, text.data(), std::min<size_t>(text.size(), sizeof a.text));
        return qva_nvs_rate(dom(), &a, len, QVA_COPY_KERNEL);
    }
    static std::vector<injected> taken()
    {
        std::lock_guard<std::mutex> g(records_lock());
        std::vector<injected> v;
        for (const bytes& f : sent()) {
            const uint8_t* ip = f.data() + 14;
            uint32_t ihl = (ip[0] & 15) * 4;
            const uint8_t* th = ip + ihl;
            uint32_t total = qv::load_be16(ip + 2);
            uint32_t thl = (th[12] >> 4) * 4;
            v.push_back({qv::load_be32(th + 4), qv::load_be32(th + 8), th[13], qv::load_be16(th),
                         qv::load_be16(th + 2),
                         std::string(reinterpret_cast<const char*>(th + thl), total - ihl - thl),
                         (ip[6] & 0x40) != 0});
            v.back().ts = timestamps_of(th, &v.back().tsval, &v.back().tsecr);
        }
        sent().clear();
        return v;
    }
};

TEST(NvsTables, LocalesScoresAndPages)
{
    struct loc {
        const char* text;
        int want;
    };
    for (const loc& l : std::vector<loc>{{"fr-ch", 4},  {"zh", 9},    {"zh-cn", 2}, {"zh-tw", 9}, {"en", 0},
                                         {"de-at", 3},  {"ja-jp", 1}, {"xx-yy", -1}, {"e", -1},    {"ko", 8},
                                         {"pt-br", -1}, {"ru_ru", 7}, {"es-ES", 5}})
        EXPECT_EQ(nvs_match_locale(l.text, uint32_t(std::strlen(l.text))), l.want) << l.text;
    struct score {
        int32_t score;
        uint32_t row;
        const char* risk;
    };
    for (const score& s : std::vector<score>{{100, 1, "safe"},
                                             {81, 1, "safe"},
                                             {80, 3, "suspicious"},
                                             {72, 3, "suspicious"},
                                             {71, 2, "untested"},
                                             {70, 3, "suspicious"},
                                             {66, 3, "suspicious"},
                                             {65, 4, "highlySuspicious"},
                                             {51, 4, "highlySuspicious"},
                                             {50, 5, "dangerous"},
                                             {1, 5, "dangerous"},
                                             {0, 6, "adminBlocked"},
                                             {-5, 6, "adminBlocked"}}) {
        EXPECT_EQ(nvs_score_row(s.score), s.row) << s.score;
        EXPECT_STREQ(nvs_risk_word(s.score), s.risk) << s.score;
    }
    EXPECT_STREQ(nvs_locale_text(0, 1), "Risk Level: Safe");
    EXPECT_STREQ(nvs_locale_text(0, 6), "Reason: Blocked By Administrator");
    EXPECT_STREQ(nvs_locale_text(0, 8), "Appliance");
    EXPECT_EQ(nvs_locale_text(10, 0), nullptr);
    for (uint32_t i = 0; i < NVS_LOCALES; ++i) {
        std::string page = nvs_locale_text(i, 0);
        SCOPED_TRACE(nvs_locale_name(i));
        EXPECT_GE(page.size() + 1, 880u);
        EXPECT_LE(page.size() + 1, 1190u);
        size_t at = 0;
        for (const char* ph : {"@URL@", "@Reason@", "@LINK@", "@Type@", "@Version@"}) {
            size_t f = page.find(ph, at);
            EXPECT_NE(f, std::string::npos) << ph;
            at = f == std::string::npos ? at : f + 1;
        }
        EXPECT_EQ(std::count(page.begin(), page.end(), '@'), 10);
        EXPECT_NE(page.find("Lanterra Quorvane"), std::string::npos);
        EXPECT_NE(page.find("Norvessa"), std::string::npos);
    }
}

TEST(NvsTables, BlockPageAndRedirect)
{
    nvs_conn_info info{};
    std::string uri = "/" + std::string(150, 'a') + "<b>&\"'" + std::string(143, 'z');
    ASSERT_EQ(uri.size(), 300u);
    std::string host = "ex<am>ple.test";
    info.uri = uri.data();
    info.uri_len = uint32_t(uri.size());
    info.host = host.data();
    info.host_len = uint32_t(host.size());
    info.locale = 4; // fr-fr
    info.score = 30;
    std::string link = "http://rate.test/contest?id=9";
    info.link = link.data();
    char out[4096];
    uint32_t n = nvs_fill_template(&info, out, sizeof out);
    ASSERT_GT(n, 0u);
    std::string r(out, n);
    size_t body = r.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(body + 4, 100u) << "the header is 100 bytes";
    EXPECT_EQ(std::stoi(r.substr(r.find("Content-Length: ") + 16, 4)), int(n - body - 4));
    std::string shown = "ex.am.ple.test" + uri.substr(0, 128) + "..." + uri.substr(172);
    EXPECT_NE(r.find("URL: " + shown + "<"), std::string::npos) << r;
    EXPECT_NE(r.find("Niveau de risque : dangereux"), std::string::npos);
    EXPECT_NE(r.find("href=\"" + link + "\""), std::string::npos);
    EXPECT_NE(r.find("Lanterra Quorvane Agent 9.0.0.5505"), std::string::npos);
    EXPECT_EQ(r.find("@"), std::string::npos);
    // A Host at its bound and a URI just past the shown length still fit "%04d".
    std::string long_host(NVS_HOST_MAX, 'h');
    std::string long_uri(NVS_URI_MAX, 'u');
    info.host = long_host.data();
    info.host_len = NVS_HOST_MAX;
    info.uri = long_uri.data();
    info.uri_len = NVS_URI_MAX;
    n = nvs_fill_template(&info, out, sizeof out);
    ASSERT_GT(n, 0u);
    r.assign(out, n);
    EXPECT_EQ(std::stoi(r.substr(r.find("Content-Length: ") + 16, 4)), int(n - 100));

    std::string bang = "!http://block.test/why";
    info.link = bang.data();
    info.score = 71;
    info.locale = 9;
    n = nvs_fill_redirect(&info, out, sizeof out);
    EXPECT_EQ(std::string(out, n),
              "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
              "http://block.test/why?score=71&risk=untested&lang=zh-tw&version=9.0.0.5505\r\n"
              "Connection: Close\r\nContent-Length: 0012\r\n\r\nNVS Redirect");
}

// The request record and an allowing answer in the default mode (the server's data is held from
// the request's acknowledgement on).
TEST_F(Nvs, RequestRecordAndRelease)
{
    open(40100);
    std::string req = get("/index.html?q=1", "www.example.test", "Accept-Language: fr-CH, en;q=0.5\r\n");
    ASSERT_EQ(out(0, req), 0);
    request_seen r;
    ASSERT_EQ(fetch(&r), 0);
    EXPECT_EQ(r.type, 1u);
    EXPECT_EQ(r.body_len, r.uri_len + r.host_len + 30);
    EXPECT_EQ(r.dev, 1);
    EXPECT_EQ(r.id, 0u);
    EXPECT_EQ(r.port, 80u);
    EXPECT_EQ(r.ctype, 1u);
    EXPECT_EQ(r.flags, uint32_t(QVA_NVS_REQ_NOT_POST));
    EXPECT_EQ(r.uri, "/index.html?q=1");
    EXPECT_EQ(r.host, "www.example.test");
    EXPECT_EQ(in(0, "HTTP/1.1 200 OK\r\n\r\nhello", uint32_t(req.size())), -1) << "held";
    EXPECT_EQ(answer(0, 90, 0), 0);
    EXPECT_EQ(in(0, "HTTP/1.1 200 OK\r\n\r\nhello", uint32_t(req.size())), 0) << "released";
    EXPECT_EQ(answer(0, 90, 0), GF_ERR_INVAL) << "answered once";
    // An absolute URI loses its scheme and host; POST is marked.
    std::string post = "POST http://www.example.test/form HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
    ASSERT_EQ(out(uint32_t(req.size()), post), 0);
    ASSERT_EQ(fetch(&r), 0);
    EXPECT_EQ(r.uri, "/form");
    EXPECT_EQ(r.flags, uint32_t(QVA_NVS_REQ_POST | QVA_NVS_REQ_ABSOLUTE));
}

// Two keep-alive requests cut into two segments at every offset: the lexer hands the same method,
// URI and Host to the plugs wherever the cut falls, and each request is queued once, in order.
TEST_F(Nvs, RequestsSplitAnywhere)
{
    const std::string stream = get("/index.html?q=1", "WWW.Example.test", "Accept-Language: fr-CH\r\n") +
                               "POST /form HTTP/1.1\r\nContent-Length: 3\r\nHost: b.test\r\n\r\nabc";
    uint16_t p = 42000;
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        open(p++);
        ASSERT_EQ(out(0, stream.substr(0, cut)), 0);
        ASSERT_EQ(out(uint32_t(cut), stream.substr(cut)), 0);
        request_seen a, b;
        ASSERT_EQ(fetch(&a), 0);
        ASSERT_EQ(fetch(&b), 0);
        EXPECT_EQ(a.uri, "/index.html?q=1");
        EXPECT_EQ(a.host, "www.example.test");
        EXPECT_EQ(a.flags, uint32_t(QVA_NVS_REQ_NOT_POST));
        EXPECT_EQ(b.uri, "/form");
        EXPECT_EQ(b.host, "b.test");
        EXPECT_EQ(b.flags, uint32_t(QVA_NVS_REQ_POST));
        EXPECT_EQ(nvs_queue_length(), 0u) << "each request once";
        EXPECT_EQ(answer(a.id, 90, 0), 0);
        EXPECT_EQ(answer(b.id, 90, 0), 0);
    }
}

// A blocking answer: the page goes to the client in the request's language as one ACK|FIN
// segment whose sequence number is the request's acknowledgement and which acknowledges the whole
// request; repeats get it again.
TEST_F(Nvs, BlockPageInjected)
{
    open(40200);
    std::string req = get("/bad", "evil.test", "Accept-Language: xx-yy, de-de\r\n");
    ASSERT_EQ(out(0, req), 0);
    ASSERT_EQ(fetch(nullptr), 0);
    taken();
    EXPECT_EQ(answer(0, 40, QVA_NVS_ANSWER_BLOCK, "http://contest.test/"), 0);
    std::vector<injected> v = taken();
    ASSERT_GE(v.size(), 2u) << "the page is longer than the 536 bytes of a SYN without MSS";
    EXPECT_EQ(v[0].seq, risn + 1);
    EXPECT_EQ(v[0].ack, lisn + 1 + req.size()) << "the request to its last byte";
    EXPECT_EQ(v[0].sport, 80);
    EXPECT_EQ(v[0].dport, 40200);
    std::string page = joined(v, 536);
    EXPECT_NE(page.find("Risikostufe: Gefährlich"), std::string::npos);
    EXPECT_NE(page.find("URL: evil.test/bad"), std::string::npos);
    size_t body = page.find("\r\n\r\n") + 4;
    EXPECT_EQ(std::stoi(page.substr(page.find("Content-Length: ") + 16, 4)), int(page.size() - body));
    EXPECT_EQ(in(0, "HTTP/1.1 200 OK\r\n\r\n", uint32_t(req.size())), -1);
    EXPECT_EQ(in(0, "HTTP/1.1 200 OK\r\n\r\n", uint32_t(req.size())), -1) << "a repeat while blocked";
    v = taken();
    ASSERT_GE(v.size(), 1u) << "the page again";
    EXPECT_EQ(v.back().flags, 0x11);
}

// A request kept while it is rated (the client's segment is dropped; its stack would send it again)
// and then blocked: the block page acknowledges it to its last byte, all the client sent. The queues
// counted the kept bytes; the connection's entry records only segments that passed.
TEST_F(Nvs, BlockPageAcknowledgesTheKeptRequest)
{
    set_variable(QVA_VAR_NVS_BLOCK_MODE, 1);
    open(40201);
    std::string req = get("/bad", "evil.test");
    EXPECT_EQ(out(0, req), -1) << "kept";
    ASSERT_EQ(fetch(nullptr), 0);
    taken();
    EXPECT_EQ(answer(0, 40, QVA_NVS_ANSWER_BLOCK, "http://contest.test/"), 0);
    std::vector<injected> v = taken();
    ASSERT_GE(v.size(), 1u);
    EXPECT_EQ(v[0].seq, risn + 1);
    EXPECT_EQ(v[0].ack, lisn + 1 + req.size()) << "the request to its last byte";
}

// On a connection that uses timestamps (both SYNs carried them) the segments the filter sends in an
// end's place carry them as that end's would: the block page in the server's place (the server's
// newest value the client took, echoing the client's newest), within the MSS less the option, and
// the kept request in the client's (its newest value, echoing the server's). A peer drops a segment
// without them (RFC 7323), or one whose value is older than the newest it took (PAWS). Without
// timestamps nothing changes.
TEST_F(Nvs, SegmentsSentInAnEndsPlaceCarryItsTimestamps)
{
    struct row {
        const char* what;
        bool ts;
        bool keep_request; // mode 14 and an allowing answer; else the default mode and a block
    } rows[] = {
        {"a block page, timestamps", true, false},
        {"a block page, no timestamps", false, false},
        {"the kept request, timestamps", true, true},
        {"the kept request, no timestamps", false, true},
    };
    uint16_t p = 42000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        port = p++;
        set_variable(QVA_VAR_NVS_BLOCK_MODE, r.keep_request ? 1 : 0);
        auto seg = [&](bool out, uint8_t fl, uint32_t seq, uint32_t ack, const std::string& d, uint32_t tsval,
                       uint32_t tsecr) {
            bytes f = tcp_data_frame(out, fl, seq, ack, d, port);
            return hook(out, r.ts ? with_timestamps(f, tsval, tsecr) : f);
        };
        ASSERT_EQ(seg(true, SYN, lisn, 0, "", 7000, 0), 0);
        ASSERT_EQ(seg(false, SYN | ACK, risn, lisn + 1, "", 3000, 7000), 0);
        ASSERT_EQ(seg(true, ACK, lisn + 1, risn + 1, "", 7010, 3000), 0);
        std::string req = get(r.keep_request ? "/ok" : "/bad", "some.test");
        EXPECT_EQ(seg(true, ACK | PSH, lisn + 1, risn + 1, req, 7020, 3000), r.keep_request ? -1 : 0);
        request_seen seen;
        ASSERT_EQ(fetch(&seen), 0);
        taken();
        if (r.keep_request)
            ASSERT_EQ(answer(seen.id, 95, 0), 0);
        else
            ASSERT_EQ(answer(seen.id, 40, QVA_NVS_ANSWER_BLOCK, "http://contest.test/"), 0);
        std::vector<injected> v = taken();
        ASSERT_FALSE(v.empty());
        if (r.keep_request) {
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0].payload, req);
        } else {
            EXPECT_NE(joined(v, r.ts ? 536 - 12 : 536).find("URL: some.test/bad"), std::string::npos);
        }
        for (const injected& i : v) {
            EXPECT_EQ(i.ts, r.ts);
            if (!r.ts)
                continue;
            EXPECT_EQ(i.tsval, r.keep_request ? 7020u : 3000u);
            EXPECT_EQ(i.tsecr, r.keep_request ? 3000u : 7020u);
        }
    }
}

// A long Host and URI make a page of some 1.7 KB: it goes in segments of the MSS the client's SYN
// announced, and the pieces put together are the page the template gives.
TEST_F(Nvs, BlockPageInSegmentsOfTheClientsMss)
{
    std::string host(255, 'h'), uri = "/" + std::string(299, 'u');
    for (uint16_t mss : {1460, 1240, 300}) {
        SCOPED_TRACE("mss " + std::to_string(mss));
        open(uint16_t(40300 + mss % 100), mss);
        ASSERT_EQ(out(0, get(uri, host)), 0);
        request_seen r;
        ASSERT_EQ(fetch(&r), 0);
        taken();
        ASSERT_EQ(answer(r.id, 40, QVA_NVS_ANSWER_BLOCK, "http://contest.test/"), 0);
        std::vector<injected> v = taken();
        ASSERT_FALSE(v.empty());
        std::string page = joined(v, mss);
        EXPECT_GT(page.size(), 1460u);
        EXPECT_EQ(v.size(), (page.size() + mss - 1) / mss);
        std::string shown = host + "/" + std::string(127, 'u') + "..." + std::string(128, 'u');
        EXPECT_NE(page.find("URL: " + shown), std::string::npos);

        // Byte for byte: the English template with each placeholder replaced, behind a header whose
        // Content-Length counts it.
        std::string want = nvs_locale_text(0, 0);
        const std::pair<const char*, std::string> values[] = {
            {"@URL@", shown},
            {"@Reason@", nvs_locale_text(0, nvs_score_row(40))},
            {"@LINK@", "http://contest.test/"},
            {"@Type@", "Agent"},
            {"@Version@", NVS_VERSION}};
        for (const auto& [placeholder, value] : values) {
            size_t at = want.find(placeholder);
            ASSERT_NE(at, std::string::npos) << placeholder;
            want.replace(at, strlen(placeholder), value);
        }
        size_t head = page.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        EXPECT_EQ(page.substr(head + 4), want);
        EXPECT_NE(page.substr(0, head).find("Content-Length: " + std::to_string(want.size())), std::string::npos);
    }
}

// The English rows hold the product's own phrases.
TEST_F(Nvs, EnglishReasonLines)
{
    const char* rows[] = {"Risk Level: Safe",       "Risk Level: Untested", "Risk Level: Suspicious",
                          "Risk Level: Highly Suspicious", "Risk Level: Dangerous",
                          "Reason: Blocked By Administrator", "Agent", "Appliance"};
    for (uint32_t k = 1; k <= 8; ++k)
        EXPECT_STREQ(nvs_locale_text(0, k), rows[k - 1]) << "row " << k;
}

// Holds without an answer end by mode: 14 holds the request itself and lets a repeat through after
// 250 ms; 8 releases the server's data after 500 ms; 0 after 10 s; no rater for 10 s holds nothing;
// the rating server's own host is never held.
TEST_F(Nvs, HoldLimits)
{
    struct row {
        const char* what;
        uint32_t mode;
        bool listening;
        const char* host;
        uint64_t wait_ms;    // before the repeat
        int request_verdict; // the request segment itself
        int first_verdict;   // the held side's first segment
        int repeat_verdict;  // its repeat after wait_ms
        bool queued;
    };
    const std::vector<row> rows = {
        {"mode 14 before 250 ms", 1, true, "a.test", 200, -1, -1, -1, true},
        {"mode 14 after 250 ms", 14, true, "a.test", 260, -1, -1, 0, true},
        {"mode 8 before 500 ms", 8, true, "a.test", 400, 0, -1, -1, true},
        {"mode 8 after 500 ms", 8, true, "a.test", 510, 0, -1, 0, true},
        {"mode 0 before 10 s", 0, true, "a.test", 9000, 0, -1, -1, true},
        {"mode 0 after 10 s", 0, true, "a.test", 10100, 0, -1, 0, true},
        {"no rater", 0, false, "a.test", 0, 0, 0, 0, false},
        {"rating server", 14, true, "rate.test", 0, 0, 0, 0, false},
    };
    uint16_t p = 41000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        nvs_reset_for_tests(r.listening);
        ASSERT_EQ(answer(0, 0, 0, "rate.test"), 0);
        set_variable(QVA_VAR_NVS_BLOCK_MODE, r.mode);
        open(p++);
        std::string req = get("/x", r.host);
        bool tx = (r.mode == 1 || r.mode == 14);
        EXPECT_EQ(out(0, req), r.request_verdict);
        EXPECT_EQ(nvs_queue_length(), r.queued ? 1u : 0u);
        if (tx) {
            advance_ms(r.wait_ms);
            EXPECT_EQ(out(0, req), r.repeat_verdict) << "the client's repeat";
            continue;
        }
        std::string resp = "HTTP/1.1 200 OK\r\n\r\nbody";
        EXPECT_EQ(in(0, resp, uint32_t(req.size())), r.first_verdict);
        advance_ms(r.wait_ms);
        EXPECT_EQ(in(0, resp, uint32_t(req.size())), r.repeat_verdict);
    }
}

// Mode 14 with an allowing answer: the kept request goes to the server once, from the client's
// address with the request's numbers.
TEST_F(Nvs, KeptRequestResent)
{
    set_variable(QVA_VAR_NVS_BLOCK_MODE, 1);
    open(40300);
    std::string req = get("/ok", "fine.test");
    EXPECT_EQ(out(0, req), -1);
    taken();
    EXPECT_EQ(answer(0, 95, 0), 0);
    std::vector<injected> v = taken();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].payload, req);
    EXPECT_EQ(v[0].seq, lisn + 1);
    EXPECT_EQ(v[0].ack, risn + 1);
    EXPECT_EQ(v[0].sport, 40300);
    EXPECT_EQ(v[0].dport, 80);
    EXPECT_EQ(v[0].flags, ACK);
    EXPECT_EQ(out(0, req), 0) << "the client's repeat passes once released";
}

// The 1,025th outstanding request reuses the first one's slot; an answer for the first is then
// refused. A short buffer loses the request; a short answer and a bad direction are refused.
TEST_F(Nvs, SlotsAndSizes)
{
    set_variable(QVA_VAR_NVS_BLOCK_MODE, NVS_MODE_NO_RX_HOLD);
    open(40400);
    uint32_t off = 0;
    for (int i = 0; i < 1025; ++i) {
        std::string req = get("/r" + std::to_string(i), "many.test");
        ASSERT_EQ(out(off, req), 0) << i;
        off += uint32_t(req.size());
    }
    EXPECT_EQ(nvs_queue_length(), 1025u);
    EXPECT_EQ(answer(0, 90, 0), GF_ERR_INVAL);
    EXPECT_EQ(answer(1024, 90, 0), 0);
    EXPECT_EQ(answer(1, 90, 0, "", 139), GF_ERR_INVAL);
    EXPECT_EQ(qva_nvs_rate(dom(), "x", 140, 7), GF_ERR_INVAL);
    EXPECT_EQ(fetch(nullptr, 20), GF_ERR_INVAL);
    EXPECT_EQ(nvs_queue_length(), 1024u) << "the request that did not fit is gone";
    request_seen r;
    ASSERT_EQ(fetch(&r), 0);
    EXPECT_EQ(r.uri, "/r1");
    // Configuration messages: the default locale.
    EXPECT_EQ(answer(0, 0, QVA_NVS_ANSWER_LOCALE, "ja-jp"), 0);
    open(40401);
    ASSERT_EQ(out(0, get("/j", "many.test")), 0);
    nvs_conn_info* info = nullptr;
    {
        conntrack_key k = tcp_key(40401);
        conntrack_conn* c = lookup_conn_by_key(&k, dom());
        ASSERT_NE(c, nullptr);
        info = static_cast<nvs_conn_info*>(qv_tcp_conn_tcpdata(c)->nvs);
        ASSERT_NE(info, nullptr);
        conntrack_conn_put(c);
    }
    EXPECT_EQ(info->locale, 1u);
    EXPECT_EQ(answer(0, 0, QVA_NVS_ANSWER_LOCALE, "en-us"), 0);
}

} // namespace

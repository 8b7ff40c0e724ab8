// URI normalisation cases as one table; the edit queue against a plain byte model; regions and
// edits through qvc-compiled rules, whole and split; the module limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include <zlib.h>

#include "driver/qvx/qvx_uri.h"
#include "driver/qvx/tests/qvx_harness.h"
#include "driver/qvx/tests/stream_support.h"

namespace {

class Streams : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvx_init();
        qvx_services_g = {};
        qvx_services_g.log_action = qvx_test_log_action;
        qvx_test_log().clear();
    }
    void TearDown() override
    {
        qvx_services_g = {};
        qvx_exit();
    }
};

// ---------------------------------------------------------------------------------------------------
// URI normalisation

struct uri_case {
    std::string in;
    uint32_t flags;
    int rc;
    std::string out;
    std::function<void(qvx_uri_options&)> opts = nullptr;
};

void set_bit(uint8_t* set, uint8_t c) { set[c >> 3] = uint8_t(set[c >> 3] | 1u << (c & 7)); }

// Path pass, then the query pass behind a "?", as the module runs them.
std::pair<int, std::string> normalise(const std::string& in, uint32_t flags, const qvx_uri_opts& o)
{
    std::vector<uint8_t> out(8172);
    qvx_uri_state st{};
    st.out = out.data();
    st.out_cap = uint32_t(out.size());
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    auto len = uint32_t(in.size());
    int rc = qvx_urinormalize(&o, &st, p, len, flags);
    if (rc >= 0 && uint32_t(rc) == len)
        rc = qvx_urifinish(&o, &st, flags);
    else if (rc >= 0) {
        uint32_t used = uint32_t(rc);
        st.state = st.due = 0;
        rc = qvx_urinormalize(&o, &st, p + used, len - used, flags | QVX_UF_QUERY);
        if (rc >= 0)
            rc = qvx_urifinish(&o, &st, flags | QVX_UF_QUERY);
    }
    return {rc, rc ? "" : std::string(reinterpret_cast<char*>(out.data()), st.out_len)};
}

std::string rep(const std::string& s, int n)
{
    std::string o;
    for (int i = 0; i < n; ++i)
        o += s;
    return o;
}

TEST(Uri, Cases)
{
    auto bad_e9 = [](qvx_uri_options& u) { set_bit(u.uri_disallowed, 0xE9); };
    auto bad_lt = [](qvx_uri_options& u) { set_bit(u.uri_disallowed, '<'); };
    auto no_traversal = [](qvx_uri_options& u) { u.flags = QVX_URI_NOCHECK_TRAVERSAL; };
    auto raw_given = [](qvx_uri_options& u) {
        set_bit(u.raw_disallowed, 'q');
        u.flags = QVX_URI_RAW_GIVEN | QVX_URI_LATIN1_RAW;
    };
    std::string seg512 = "/" + rep("a", 510) + "/"; // 512 bytes ending with a separator
    const std::vector<uri_case> cases = {
        {"/a//b/./c/../d", 0, 0, "/a//b/d"},
        {"/../x", 0, -501, ""},
        {"/../x", 0, 0, "/../x", no_traversal},
        {"/%41", 0, 0, "/A"},
        {"/%3a", 0, 0, "/%3A"},
        {"/a%2fb", 0, 0, "/a/b"},
        {"/a/%2e%2e/b", 0, 0, "/b"},
        {"/x/%2E%2E/admin", 0, 0, "/admin"},
        {"/a\\b", 0, 0, "/a/b"},
        {"/%zz", 0, -505, ""},
        {"/%zz", QVX_UF_LENIENT, 0, "/%zz"},
        {"/%4zz", QVX_UF_LENIENT, 0, "/%4zz"},
        {"/%2541", 0, -508, ""},
        {"/%25%34%31", 0, -508, ""},
        {"/%254", 0, 0, "/%254"},
        {"/%25x1", 0, 0, "/%25x1"},
        {"/%2541", QVX_UF_NODOUBLE, 0, "/%2541"},
        {"/%3f", 0, 0, "/%3F"},
        {"/a?b/../c%2f", 0, 0, "/a?b/../c/"},
        {"/a/b/..?q", 0, 0, "/a/?q"},
        {"/a/b/.", 0, 0, "/a/b/"},
        {"/a/b/..", 0, 0, "/a/"},
        {"/..", 0, -501, ""},
        {rep("/a", 100), 0, 0, rep("/a", 100)},
        {rep("/a", 101), 0, -500, ""},
        {seg512, 0, 0, seg512},
        {seg512 + "/", 0, -506, ""},
        {seg512 + rep("b", 600), 0, 0, seg512 + rep("b", 600)}, // a last segment is not held to the limit
        {"/" + rep("%C3%A9", 1400), 0, -506, ""},               // but to the buffer
        {"/x?" + rep("%7F", 3000), 0, -506, ""},
        {"/%C3%A9", 0, 0, "/%C3%A9"},
        {"/%C3%A9", 0, -507, "", bad_e9},
        {"/%E2%82%AC", 0, 0, "/%E2%82%AC", bad_e9},
        {"/%C0%AF", 0, -504, ""},
        {"/%E0%80%AF", 0, -504, ""},
        {"/%F0%9F%98%80", 0, -504, ""},
        {"/%C3A9", 0, -504, ""},
        {"/%C3%41", 0, -504, ""},
        {"/%A9", 0, -504, ""},
        {"/%E9", QVX_UF_NOUTF8, 0, "/%E9"},
        {"/%E9", QVX_UF_LATIN1, 0, "/%E9"},
        {"/%E9", QVX_UF_LATIN1, -507, "", bad_e9},
        {"/%3C", 0, 0, "/%3C"},
        {"/%3C", 0, -507, "", bad_lt},
        {"/?%3C", 0, 0, "/?%3C", bad_lt},
        {"/a b", 0, -502, ""},
        {"/a<b", 0, -502, ""},
        {"/a\x80", 0, -502, ""},
        {"/a\x80", 0, 0, "/a\x80", [](qvx_uri_options& u) { u.flags = QVX_URI_RAW_GIVEN | QVX_URI_LATIN1_RAW; }},
        {"/aq", 0, -502, "", raw_given},
        {"/a b", 0, -502, "", raw_given},
        {"/%4", 0, -503, ""},
        {"/%4", QVX_UF_LENIENT, 0, "/%4"},
        {"/%C3", 0, -503, ""},
        {"/%C3%", 0, -503, ""},
    };
    for (const uri_case& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40) + " flags " + std::to_string(c.flags));
        qvx_uri_options u{};
        if (c.opts)
            c.opts(u);
        qvx_uri_opts o;
        qvx_uri_set_options(&u, &o);
        auto [rc, out] = normalise(c.in, c.flags, o);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out, c.out);
    }
}

// ---------------------------------------------------------------------------------------------------
// The edit queue against a model that marks each input byte


TEST_F(Streams, EditQueueAgainstModel)
{
    std::mt19937 rng(30);
    static const char* texts[] = {"X", "INS", "overwrite-", "0123456789abcdef0123456789abcdef"};
    qvx_ctx ctx{};
    int logged_beyond = 0;
    for (int round = 0; round < 3000; ++round) {
        uint32_t base = 1000 + rng() % 50;
        std::string in(rng() % 200, 'a');
        for (char& c : in)
            c = char('a' + rng() % 26);
        uint32_t count = rng() % 33;
        std::vector<qvx_edit> q;
        for (uint32_t i = 0; i < count; ++i) {
            qvx_edit e{};
            static const uint16_t kinds[] = {'*', ',', '-', '+'};
            e.kind = kinds[rng() % 4];
            e.pos = base + uint32_t(rng() % (in.size() + 12)); // some past the end
            e.passive = rng() % 5 == 0;
            const char* t = texts[rng() % 4];
            e.data = reinterpret_cast<const uint8_t*>(t);
            e.len = e.kind == '-' ? uint16_t(rng() % 40) : uint16_t(strlen(t));
            e.fill = uint8_t('#');
            // Position order, a new entry behind equal positions.
            auto at = std::upper_bound(q.begin(), q.end(), e.pos, [](uint32_t p, const qvx_edit& x) { return p < x.pos; });
            q.insert(at, e);
        }
        std::string want = qvx_streams::edit_model(in, q, base);
        std::vector<qvx_edit> work = q;
        uint32_t outlen = qvx_edit_outlen(work.data(), count, base, uint32_t(in.size()));
        ASSERT_EQ(outlen, want.size()) << "round " << round;
        // Exactly the computed length: a write past it is a heap overflow under ASan.
        std::vector<uint8_t> out(outlen ? outlen : 1);
        uint32_t got = 0, hwm = 0;
        qvx_test_log().clear();
        int applied = qvx_processeditq(&ctx, work.data(), count, base, reinterpret_cast<const uint8_t*>(in.data()),
                                       uint32_t(in.size()), out.data(), &got, &hwm);
        ASSERT_EQ(got, outlen);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(out.data()), got), want) << "round " << round;
        uint32_t want_applied = 0;
        for (const qvx_edit& e : q) {
            if (e.pos > base + in.size()) {
                ++logged_beyond;
                break;
            }
            want_applied += !e.passive;
        }
        EXPECT_EQ(uint32_t(applied), want_applied);
    }
    EXPECT_GT(logged_beyond, 100);
}

// ---------------------------------------------------------------------------------------------------
// Regions and edits through compiled rules

struct stream_run {
    std::string out;
    int rc = 0;
    std::vector<std::pair<int, std::string>> logs; // (action or status, note)
    uint32_t max_modules = 0;                      // the most modules the stack held after a chunk
};

stream_run run_chunks(qvx_image& img, const std::string& data, const std::vector<size_t>& cuts, bool bwd = false)
{
    qvx_test_log().clear();
    qvx_conn conn(img);
    if (bwd)
        conn.ctx.stack = &conn.cs->bwd;
    stream_run r;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(data.size());
    std::vector<std::string> chunks;
    for (size_t end : ends) {
        if (end < at)
            continue;
        std::string chunk = data.substr(at, end - at);
        int rc = qvx_process(&conn.ctx, reinterpret_cast<const uint8_t*>(chunk.data()), uint32_t(chunk.size()));
        for (qvx_outpiece* p = &conn.ctx.out_first; p && rc == 0; p = p->next)
            r.out.append(reinterpret_cast<const char*>(p->data), p->len);
        uint32_t n = 0;
        for (qvx_mod* m = conn.ctx.stack ? conn.ctx.stack->bottom : nullptr; m; m = m->up)
            ++n;
        r.max_modules = std::max(r.max_modules, n);
        qvx_docleanup(&conn.ctx);
        conn.ctx.flags &= ~QVX_CF_STARTED;
        at = end;
        if (rc) {
            r.rc = rc;
            break;
        }
    }
    for (const qvx_logged& l : qvx_test_log())
        r.logs.emplace_back(l.status ? l.status : l.action, l.note);
    return r;
}

std::string doc(const std::string& body, const std::string& filter_attrs = "")
{
    return "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
           "<conType ctype=\"7\" tcp=\"1\" port=\"80\" name=\"web\">\n<event name=\"t\"/>\n</conType>\n"
           "<filter id=\"101\" ctype=\"7\" name=\"f\"" +
           filter_attrs + ">\n" + body + "\n</filter>\n</fset>\n";
}

struct region_case {
    const char* name;
    std::string rules;
    std::string filter_attrs;
    std::string data;
    std::string out;
    std::vector<std::pair<int, std::string>> logs;
    int rc = 0;
};

TEST_F(Streams, RegionsAndEditsAtEverySplit)
{
    // "<" opens a region after it, ">" edits at offsets from the byte after "<" (r1 + 1 + off with
    // r1 at ">": the region "hello world>" starts at -12) and closes it.
    auto edits = [](const std::string& e) {
        return "<rule pat=\"&lt;\">open 0</rule><rule pat=\"&gt;\">" + e + "\nclose 0</rule>";
    };
    const std::vector<region_case> cases = {
        {"delete 5 at the start, then insert 3 there", edits("delete 5 -12\ninsert \"HEY\" -12"), "",
         "xx<hello world>yy", "xx<HEY world>yy", {}},
        {"overwrite past the end is cut and logged", edits("replace \"WORLD>++\" -6"), " log=\"modify\"",
         "xx<hello world>yy", "xx<hello WORLD>yy", {{5, "WORLD>"}}},
        {"fill to the end of the region", edits("fill 35 -7"), "", "xx<hello world>yy", "xx<hello#######yy", {}},
        {"passive edits only: unchanged, logged with 0x80", edits("replace \"J\" -12\ndelete 2 -10"),
         " log=\"passive,modify\"", "xx<hello world>yy", "xx<hello world>yy", {{0x85, "J"}, {0x84, "ll"}}},
        {"an edit before the region start is logged at once", edits("insert \"Q\" -14"), "",
         "xx<hello world>yy", "xx<hello world>yy", {{0x83, "Q"}}},
        {"a register gives the position", edits("load r5 -6\nreplace \"W\" r5"), "", "xx<hello world>yy",
         "xx<hello World>yy", {}},
        {"no edits: the region goes up unchanged", edits(""), "", "ab<cd>ef<gh>ij", "ab<cd>ef<gh>ij", {}},
        {"a load before the window after an open reads the bytes the open handed on",
         "<rule pat=\"&lt;\">open 0\nload1 r4 -1\neq r4 98\nlog \"b\"</rule><rule pat=\"&gt;\">close 0</rule>", "",
         "ab<cd>ef", "ab<cd>ef", {{6, "b"}}},
        {"a load two bytes before the window straddles the look-back",
         "<rule pat=\"&lt;\">open 0\nloadbe r4 2 -2\neq r4 24930\nlog \"ab\"</rule><rule pat=\"&gt;\">close 0</rule>",
         "", "ab<cd>ef", "ab<cd>ef", {{6, "ab"}}},
        {"cancel drops the queued edits", "<rule pat=\"&lt;\">open 0</rule><rule pat=\"&gt;\">delete 3 -4\ncancel 0</rule>",
         "", "xx<abc>yy", "xx<abc>yy", {}},
        {"a region over several chunks is processed once",
         "<rule pat=\"GET \">open uri</rule><rule pat=\" HTTP\">close uri</rule><uri pat=\"/admin\">log \"admin\"</uri>",
         "", "GET /x/%2e%2e/admin HTTP/1.1\r\n", "GET /x/%2e%2e/admin HTTP/1.1\r\n", {{6, "admin"}}},
        {"the URI rule drops a dot-segment path",
         "<rule pat=\"GET \">open uri</rule><rule pat=\" HTTP\">close uri</rule><uri pat=\"/admin\">drop</uri>", "",
         "GET /a/../%61dmin HTTP/1.1\r\n", "", {}, 1},
        {"the URI rule passes another path",
         "<rule pat=\"GET \">open uri</rule><rule pat=\" HTTP\">close uri</rule><uri pat=\"/admin\">drop</uri>", "",
         "GET /ad/min HTTP/1.1\r\n", "GET /ad/min HTTP/1.1\r\n", {}},
        {"setcount reads the number into r3",
         "<rule pat=\"n=\">open setcount</rule><rule pat=\";\">close setcount\neq r3 1234\nlog \"n\"</rule>", "",
         "a n= 1234; b", "a n= 1234; b", {{6, "n"}}},
        {"the URI module's error is logged", "<rule pat=\"GET \">open uri</rule><rule pat=\" HTTP\">close uri</rule>", "",
         "GET /../x HTTP/1.1\r\n", "", {{-501, "uri-normalize"}}, -501},
    };
    for (const region_case& c : cases) {
        SCOPED_TRACE(c.name);
        qvx_image img;
        ASSERT_TRUE(img.load(qvc_compile(doc(c.rules, c.filter_attrs)))) << img.error;
        auto check = [&](const stream_run& r) {
            EXPECT_EQ(r.rc, c.rc);
            if (c.rc == 0) {
                EXPECT_EQ(r.out, c.out);
            }
            EXPECT_EQ(r.logs, c.logs);
        };
        check(run_chunks(img, c.data, {}));
        for (size_t cut = 1; cut < c.data.size(); ++cut) {
            SCOPED_TRACE("split at " + std::to_string(cut));
            check(run_chunks(img, c.data, {cut}));
        }
        std::vector<size_t> bytes;
        for (size_t i = 1; i < c.data.size(); ++i)
            bytes.push_back(i);
        SCOPED_TRACE("1-byte chunks");
        check(run_chunks(img, c.data, bytes));
    }
}

// Base64 lines of at most 76 characters, as MIME writes them.
std::string b64_lines(const std::string& in)
{
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out, line;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        if (i + 1 < in.size())
            v |= uint32_t(uint8_t(in[i + 1])) << 8;
        if (i + 2 < in.size())
            v |= uint8_t(in[i + 2]);
        line += abc[v >> 18];
        line += abc[(v >> 12) & 63];
        line += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
        line += i + 2 < in.size() ? abc[v & 63] : '=';
        if (line.size() == 76) {
            out += line + "\r\n";
            line.clear();
        }
    }
    return line.empty() ? out : out + line + "\r\n";
}

std::string gzip(const std::string& in)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, uLong(in.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Rule sets that start a decoding module exactly where a body starts, with a scan module of its
// own tag above it for the decoded bytes. The same texts run on live traffic (tests/e2e).
// Base64 MIME parts: the part's body is gathered line by line (a flush at each line end hands it to
// the base64 module), so a boundary line ("--") is never handed to the decoder: at "\n-" both
// modules go and the region closes with the "-" in it.
std::string b64_rules(const std::string& attrs = "")
{
    return "#pragma declare_tag(8, \"decoded\")\n"
           "<rule pat=\"transfer-encoding: base64\\r\\n\\r\\n\"" + attrs + ">ifopen 0\nbreak\nopen 0\n"
           "modinsert base64 1\nmodinsert scan 2 decoded</rule>\n"
           "<rule pat=\"\\n\"" + attrs + ">ifopen 0\nflush 0</rule>\n"
           "<rule pat=\"\\n-\"" + attrs + ">!ifopen 0\nbreak\nmodremove 1\nmodremove 1\nclose 0</rule>\n"
           "<rule pat=\"SECRET\" tag=\"decoded\">drop \"b64-secret\"</rule>\n";
}

// Gzip bodies: a "Content-Encoding: gzip" header marks the response (c5), its blank line starts a
// zed module (gzip) for the rest of the stream.
std::string zed_rules(const std::string& attrs = "")
{
    return "#pragma declare_tag(9, \"inflated\")\n"
           "<rule pat=\"\\ncontent-encoding: gzip\\r\\n\"" + attrs + ">load c5 1</rule>\n"
           "<rule pat=\"\\r\\n\\r\\n\"" + attrs + ">!eq c5 1\nbreak\nload c5 0\nopen 0\ncancel 0\n"
           "load r3 1\nmodinsert zed 1\nmodinsert scan 2 inflated</rule>\n"
           "<rule pat=\"SECRET\" tag=\"inflated\">drop \"gzip-secret\"</rule>\n";
}

struct body_case {
    const char* name;
    std::string rules;
    std::string data;
    int rc;
    std::vector<std::pair<int, std::string>> logs;
    bool bwd = false;
};

TEST_F(Streams, DecodedBodiesThroughRules)
{
    auto mime = [](const std::string& parts) {
        return "From: a@example.org\r\nSubject: t\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n" + parts + "--BB--\r\n.\r\n";
    };
    auto part = [](const std::string& cte, const std::string& body) {
        return "--BB\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: " + cte + "\r\n\r\n" +
               body + "\r\n";
    };
    // "SECRET" across the first line end of the encoded text (57 bytes a line).
    std::string across = std::string(54, 'x') + "SECRET" + std::string(40, 'y');
    std::string clean = std::string(150, 'z') + "SECRE T";
    auto http = [](const std::string& headers, const std::string& body) {
        return "HTTP/1.1 200 OK\r\nServer: t\r\nContent-Type: text/html\r\n" + headers + "Connection: close\r\n\r\n" +
               body;
    };
    std::string page = "<html><body>" + std::string(300, 'a') + " SECRET " + std::string(100, 'b') + "</body></html>";
    std::string clean_page = "<html><body>" + std::string(400, 'a') + "</body></html>";
    // Twenty gzip responses on one connection, the last with the given page: each adds its modules,
    // which must go once its body has ended.
    auto twenty = [&](const std::string& last) {
        std::string s;
        for (int i = 1; i < 20; ++i)
            s += http("Content-Encoding: gzip\r\n", gzip("<p>" + std::to_string(i) + "</p>" + clean_page));
        return s + http("Content-Encoding: gzip\r\n", gzip(last));
    };
    const std::vector<body_case> cases = {
        {"a pattern in an attachment drops", b64_rules(), mime(part("base64", b64_lines(across))), 1,
         {{2, "b64-secret"}}},
        {"a clean attachment passes unchanged", b64_rules(),
         mime(part("base64", b64_lines(clean)) + part("base64", b64_lines("second"))), 0, {}},
        {"the pattern in plain text is not the decoded pattern", b64_rules(),
         mime(part("7bit", "SECRET here") + part("base64", b64_lines(clean))), 0, {}},
        {"the second of two parts", b64_rules(),
         mime(part("base64", b64_lines(clean)) + part("BASE64", b64_lines("a SECRET"))), 1, {{2, "b64-secret"}}},
        {"a bad character in the encoded text", b64_rules(), mime(part("base64", "QUJD\r\nQU*D\r\n")), -700,
         {{-700, "b64-invalid"}, {-700, "op-flush"}}},
        {"a part ended inside a quantum", b64_rules(), mime(part("base64", "QUJDRA\r\n")), 0,
         {{-700, "mod-close"}}},
        {"a gzip body with the pattern drops", zed_rules(" reverse=\"1\""),
         http("Content-Encoding: gzip\r\n", gzip(page)), 1, {{2, "gzip-secret"}}, true},
        {"a clean gzip body passes unchanged", zed_rules(" reverse=\"1\""),
         http("Content-Encoding: gzip\r\n", gzip(clean_page)), 0, {}, true},
        {"an uncompressed body is not inflated", zed_rules(" reverse=\"1\""), http("", page), 0, {}, true},
        {"a gzip body of an unknown method", zed_rules(" reverse=\"1\""),
         http("Content-Encoding: gzip\r\n", gzip(page).replace(2, 1, "\x07")), -710, {{-710, "zlib"}}, true},
        // Keep-alive: the bytes after a gzip body are the next response, not an error.
        {"two gzip responses and a plain one", zed_rules(" reverse=\"1\""),
         http("Content-Encoding: gzip\r\n", gzip(clean_page)) + http("Content-Encoding: gzip\r\n", gzip(clean_page)) +
             http("", clean_page),
         0, {}, true},
        {"the pattern in the second gzip response", zed_rules(" reverse=\"1\""),
         http("Content-Encoding: gzip\r\n", gzip(clean_page)) + http("Content-Encoding: gzip\r\n", gzip(page)) +
             http("", clean_page),
         1, {{2, "gzip-secret"}}, true},
        // A body of several gzip members (RFC 1952).
        {"a clean body of two gzip members", zed_rules(" reverse=\"1\""),
         http("Content-Encoding: gzip\r\n", gzip(clean_page) + gzip(clean_page)) + http("", clean_page), 0, {}, true},
        {"the pattern in the second gzip member", zed_rules(" reverse=\"1\""),
         http("Content-Encoding: gzip\r\n", gzip(clean_page) + gzip(page)), 1, {{2, "gzip-secret"}}, true},
        {"twenty gzip responses", zed_rules(" reverse=\"1\""), twenty(clean_page), 0, {}, true},
        {"the pattern in the twentieth gzip response", zed_rules(" reverse=\"1\""), twenty(page), 1,
         {{2, "gzip-secret"}}, true},
        {"text after the padding of a part passes undecoded", b64_rules(),
         mime(part("base64", "QUJD\r\nQUI= tail\r\n")), 0, {}},
    };
    for (const body_case& c : cases) {
        SCOPED_TRACE(c.name);
        qvx_image img;
        ASSERT_TRUE(img.load(qvc_compile_once(doc(c.rules, " log=\"drop\"")))) << img.error;
        auto check = [&](const stream_run& r) {
            EXPECT_EQ(r.rc, c.rc);
            if (c.rc == 0) {
                EXPECT_EQ(r.out, c.data);
            }
            EXPECT_EQ(r.logs, c.logs);
            // A body's modules go once it has ended: the direction's scan, a decoder, its scan, the top.
            EXPECT_LE(r.max_modules, 4u);
        };
        check(run_chunks(img, c.data, {}, c.bwd));
        for (size_t cut = 1; cut < c.data.size(); ++cut) {
            SCOPED_TRACE("split at " + std::to_string(cut));
            check(run_chunks(img, c.data, {cut}, c.bwd));
        }
        std::vector<size_t> bytes;
        for (size_t i = 1; i < c.data.size(); ++i)
            bytes.push_back(i);
        SCOPED_TRACE("1-byte chunks");
        check(run_chunks(img, c.data, bytes, c.bwd));
    }
}

TEST_F(Streams, ThirtyThirdEditIsLoggedAtOnce)
{
    std::string e;
    for (int i = 0; i < 33; ++i)
        e += "insert \"" + std::string(1, char('A' + i % 26)) + "\" -1\n";
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(
        doc("<rule pat=\"&lt;\">open 0</rule><rule pat=\"&gt;\">" + e + "close 0</rule>", ""))))
        << img.error;
    stream_run r = run_chunks(img, "<ab>", {});
    EXPECT_EQ(r.rc, 0);
    std::string ins;
    for (int i = 0; i < 32; ++i)
        ins += char('A' + i % 26);
    EXPECT_EQ(r.out, "<ab" + ins + ">");
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(r.logs[0], std::make_pair(0x83, std::string("G")));
}

TEST_F(Streams, DropInsideARegionEndsIt)
{
    // The drop comes in a later chunk than the open, when the region's bytes are in the tag buffer;
    // the chunks after it go on up again.
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(doc("<rule pat=\"&lt;\">open 0</rule><rule pat=\"!\">drop</rule>")))) << img.error;
    qvx_test_log().clear();
    qvx_conn conn(img);
    std::string out;
    const char* chunks[] = {"a<bc", "d!e", "fgh", "ijk"};
    int rcs[4];
    for (int i = 0; i < 4; ++i) {
        rcs[i] = qvx_process(&conn.ctx, reinterpret_cast<const uint8_t*>(chunks[i]), uint32_t(strlen(chunks[i])));
        for (qvx_outpiece* p = &conn.ctx.out_first; p && rcs[i] == 0; p = p->next)
            out.append(reinterpret_cast<const char*>(p->data), p->len);
        qvx_docleanup(&conn.ctx);
        conn.ctx.flags &= ~QVX_CF_STARTED;
    }
    EXPECT_EQ(rcs[0], 0);
    EXPECT_EQ(rcs[1], 1);
    EXPECT_EQ(rcs[2], 0);
    EXPECT_EQ(rcs[3], 0);
    EXPECT_EQ(out, "a<fghijk");
}

TEST_F(Streams, ModulesPerStackAreCapped)
{
    // An init program inserting zed modules: the 16th module of the stack (the top counted) fails.
    std::string ins;
    for (int i = 0; i < 20; ++i)
        ins += "modinsert zed 0\n";
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(doc("<init>" + ins + "</init><rule pat=\"x\">log \"x\"</rule>")))) << img.error;
    qvx_conn conn(img);
    qvx_process(&conn.ctx, reinterpret_cast<const uint8_t*>("x"), 1);
    uint32_t n = 0;
    for (qvx_mod* m = conn.cs->fwd.bottom; m; m = m->up)
        ++n;
    EXPECT_LE(n, uint32_t(QVX_MAX_MODULES));
}

} // namespace

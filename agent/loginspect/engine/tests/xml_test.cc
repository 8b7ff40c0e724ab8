// The engine's XML reader: expat is the oracle on the subset both accept; the reader's own
// forms (several top-level elements, no entities, its comments) and every error by fixture.
#include <expat.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agent/loginspect/engine/lorix.h"

namespace {

struct Node {
    std::string name;
    unsigned depth;
    std::string content;
    std::vector<std::pair<std::string, std::string>> attrs;
    bool operator==(const Node& o) const {
        return name == o.name && depth == o.depth && content == o.content && attrs == o.attrs;
    }
};

std::ostream& operator<<(std::ostream& os, const Node& n) {
    os << n.depth << ":" << n.name << "[" << n.content << "]";
    for (auto& a : n.attrs) os << " " << a.first << "=" << a.second;
    return os;
}

struct ExpatState {
    std::vector<Node> nodes;
    std::vector<size_t> open;
};

std::vector<Node> expat_nodes(const std::string& doc, bool* ok) {
    ExpatState st;
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &st);
    XML_SetElementHandler(
        p,
        [](void* ud, const XML_Char* name, const XML_Char** atts) {
            auto* s = static_cast<ExpatState*>(ud);
            Node n{name, static_cast<unsigned>(s->open.size()), "", {}};
            for (int i = 0; atts[i]; i += 2) n.attrs.emplace_back(atts[i], atts[i + 1]);
            s->open.push_back(s->nodes.size());
            s->nodes.push_back(n);
        },
        [](void* ud, const XML_Char*) { static_cast<ExpatState*>(ud)->open.pop_back(); });
    XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* s, int len) {
        auto* st = static_cast<ExpatState*>(ud);
        if (!st->open.empty()) st->nodes[st->open.back()].content.append(s, static_cast<size_t>(len));
    });
    *ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return st.nodes;
}

std::vector<Node> our_nodes(const OS_XML& x) {
    std::vector<Node> out;
    for (unsigned i = 0; i < x.cur; i++) {
        if (x.tp[i] == XML_ATTR) {
            out.back().attrs.emplace_back(x.el[i], x.ct[i]);
            continue;
        }
        out.push_back(Node{x.el[i], x.rl[i], x.ct[i], {}});
    }
    return out;
}

// A random document inside the subset both readers accept.
struct DocGen {
    std::mt19937 rng;
    explicit DocGen(unsigned seed) : rng(seed) {}
    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    std::string name() {
        static const char* names[] = {"rule", "decoder", "group", "match", "regex", "a", "b_c", "x-y", "var2"};
        return names[pick(9)];
    }
    std::string text(bool attr) {
        static const char chars[] = "abcXYZ019 .:()|\\^$*+?/-_=>!";
        std::string s;
        int n = pick(12);
        for (int i = 0; i < n; i++) s += chars[pick(static_cast<int>(sizeof chars) - 1)];
        if (!attr && pick(3) == 0) s += "\n  ";
        return s;
    }
    std::string blank() {
        static const char* b[] = {" ", "  ", "\n", "\t", " \n\t"};
        return b[pick(5)];
    }
    std::string element(int depth) {
        std::string n = name();
        std::string s = "<" + n;
        int na = pick(3);
        for (int i = 0; i < na; i++) {
            std::string q = pick(2) ? "\"" : "'";
            s += blank() + "k" + std::to_string(i) + "=" + q + text(true) + q;
        }
        if (pick(5) == 0) return s + (na ? " />" : "/>");
        s += ">";
        int nc = depth < 3 ? pick(4) : 0;
        s += text(false);
        for (int i = 0; i < nc; i++) {
            if (pick(4) == 0) {
                std::string note = text(true);  // no "--" (XML) and no "!>" (ends ours)
                for (char& ch : note)
                    if (ch == '-' || ch == '!') ch = '_';
                s += "<!-- note " + note + " -->";
            }
            s += element(depth + 1) + text(false);
        }
        return s + "</" + n + ">";
    }
};

int read_buf(const std::string& doc, OS_XML* x) { return OS_ReadXMLBuffer(doc.data(), doc.size(), x); }

}  // namespace

TEST(LorixXml, AgreesWithExpatOnSharedSubset) {
    for (unsigned seed = 1; seed <= 400; seed++) {
        DocGen g(seed);
        std::string doc = g.element(0);
        bool ok = false;
        std::vector<Node> want = expat_nodes(doc, &ok);
        ASSERT_TRUE(ok) << doc;
        OS_XML x;
        ASSERT_EQ(read_buf(doc, &x), 0) << x.err << "\n" << doc;
        std::vector<Node> got = our_nodes(x);
        OS_ClearXML(&x);
        ASSERT_EQ(got, want) << doc;
    }
}

TEST(LorixXml, OwnFormsBeyondXml) {
    struct Case {
        const char* doc;
        std::vector<Node> nodes;
    } cases[] = {
        // Several top-level elements; entities stay as written; '<' inside a quoted value.
        {"<a>1</a>\n<b k='<x>'>&lt; & &amp;</b>", {{"a", 0, "1", {}}, {"b", 0, "&lt; & &amp;", {{"k", "<x>"}}}}},
        // Both comment forms, a comment holding "--", text before the first element.
        {"junk <! old style !><!-- a -- b --><a><!-- in --></a>", {{"a", 0, "", {}}}},
        // Blanks of every kind inside a tag.
        {"<a\n\tk=\"v\"\r\n j = 'w'>t</a >", {{"a", 0, "t", {{"k", "v"}, {"j", "w"}}}}},
        {"<!-- only a comment -->", {}},
        {"", {}},
        {"<a/><b />", {{"a", 0, "", {}}, {"b", 0, "", {}}}},
    };
    for (const Case& c : cases) {
        OS_XML x;
        ASSERT_EQ(read_buf(c.doc, &x), 0) << c.doc << ": " << x.err;
        EXPECT_EQ(our_nodes(x), c.nodes) << c.doc;
        OS_ClearXML(&x);
    }
}

TEST(LorixXml, ErrorTextsAndLines) {
    std::string long_value(3000, 'v');
    struct Case {
        std::string doc;
        std::string err;
        unsigned line;
    } cases[] = {
        {"<a>\n<b>", "XML ERR: End of file and some elements were not closed", 2},
        {"\n</a>", "XML ERR: Bad formed XML. Element not opened", 2},
        {"<a/>\n<!-- x", "XML ERR: Comment not closed. Bad XML.", 2},
        {"<a b=c>", "XMLERR: Attribute 'b' not followed by a \" or '.", 1},
        {"<a b=\"c\"d>", "XMLERR: Bad attribute closing for 'b'='c'.", 1},
        {"<a b=\"c\"/>", "XMLERR: Bad attribute closing for 'b'='c'.", 1},
        {"<a b>", "XMLERR: Attribute 'b' not closed.", 1},
        {"<a b=\"c", "XMLERR: End of file while reading an attribute.", 1},
        {"<a b=\"" + long_value + "\">", "XMLERR: Overflow attempt at attribute 'b'.", 1},
        {"<a>" + long_value + "</a>", "XML ERR: String overflow. Exiting.", 1},
        {"<a>\n\n</b>", "XML ERR: Element not closed: a", 3},
        // Nesting is bounded: a hostile file cannot exhaust the stack.
        {[] {
             std::string d;
             for (int i = 0; i < 600; i++) d += "<a>";
             return d;
         }(),
         "XML ERR: Elements nested too deep.", 1},
    };
    for (const Case& c : cases) {
        OS_XML x;
        EXPECT_EQ(read_buf(c.doc, &x), -1) << c.doc;
        EXPECT_EQ(std::string(x.err), c.err) << c.doc.substr(0, 40);
        EXPECT_EQ(x.err_line, c.line) << c.doc.substr(0, 40);
        EXPECT_EQ(x.cur, 0u);  // nothing read so far is handed out
    }
    init_gfstdc();
    OS_XML x;
    EXPECT_EQ(OS_ReadXML("/nonexistent/lorix.xml", &x), -2);
    EXPECT_STREQ(x.err, "XMLERR: File '/nonexistent/lorix.xml' not found.");
    // A value of exactly the limit is fine.
    EXPECT_EQ(read_buf("<a b=\"" + std::string(2047, 'v') + "\">" + std::string(2047, 'c') + "</a>", &x), 0);
    OS_ClearXML(&x);
    // The limit is per run of text: a group of 3,000 rules on lines of their own reads, one run of
    // 2,048 characters between two children does not.
    std::string group = "<group>\n";
    for (int i = 0; i < 3000; i++) group += "  <rule>r</rule>\n";
    EXPECT_EQ(read_buf(group + "</group>", &x), 0);
    EXPECT_EQ(x.cur, 3001u);
    OS_ClearXML(&x);
    EXPECT_EQ(read_buf("<g><r/>" + std::string(2048, ' ') + "<r/></g>", &x), -1);
    EXPECT_STREQ(x.err, "XML ERR: String overflow. Exiting.");
}

TEST(LorixXml, ChildListsAndVariables) {
    init_gfstdc();
    const char* doc =
        "<var name=\"LOG\">sshd|su</var>\n"
        "<VAR NAME='Other'>x</VAR>\n"
        "<group name=\"$LOG\">\n"
        "  <rule id=\"1\"><match>$LOG, $other.$log|$</match><regex>a$|$$ b</regex></rule>\n"
        "  <rule id=\"2\" level=\"3\" />\n"
        "</group>\n";
    OS_XML x;
    ASSERT_EQ(read_buf(doc, &x), 0);
    ASSERT_EQ(OS_ApplyVariables(&x), 0) << x.err;
    xml_node** roots = OS_GetElementsbyNode(&x, nullptr);
    ASSERT_NE(roots, nullptr);
    ASSERT_NE(roots[0], nullptr);
    EXPECT_EQ(roots[1], nullptr);  // variables are not handed out
    EXPECT_STREQ(roots[0]->element, "group");
    EXPECT_STREQ(roots[0]->values[0], "sshd|su");
    xml_node** rules = OS_GetElementsbyNode(&x, roots[0]);
    ASSERT_NE(rules, nullptr);
    ASSERT_NE(rules[1], nullptr);
    EXPECT_EQ(rules[2], nullptr);
    EXPECT_STREQ(rules[1]->attributes[1], "level");
    EXPECT_EQ(rules[1]->content, nullptr);
    xml_node** opts = OS_GetElementsbyNode(&x, rules[0]);
    EXPECT_STREQ(opts[0]->content, "sshd|su, x.sshd|su|$");
    EXPECT_STREQ(opts[1]->content, "a$|$$ b");
    OS_ClearNode(opts);
    OS_ClearNode(rules);
    OS_ClearNode(roots);
    OS_ClearXML(&x);

    struct Bad {
        std::string doc;
        const char* err;
    } bad[] = {
        {"<var name='a' b='c'>v</var>", "XML_ERR: Only \"name\" is allowed as an attribute for a variable"},
        {"<var nome='a'>v</var>", "XML_ERR: Only \"name\" is allowed as an attribute for a variable"},
        {"<var name='a'></var>", "XML_ERR: Bad formed variable. No value set"},
        {"<var>v</var>", "XML_ERR: Bad formed variable. No value set"},
        {"<a>x $NOPE</a>", "XML_ERR: Unknown variable: NOPE"},
        {"<a>x $" + std::string(300, 'n') + "</a>", "XML_ERR: Invalid variable size."},
    };
    for (const Bad& b : bad) {
        ASSERT_EQ(read_buf(b.doc, &x), 0) << b.doc;
        EXPECT_EQ(OS_ApplyVariables(&x), -1) << b.doc;
        EXPECT_STREQ(x.err, b.err) << b.doc.substr(0, 40);
        OS_ClearXML(&x);
    }
    EXPECT_EQ(gfstdc_alloc_count(), 0u);
}

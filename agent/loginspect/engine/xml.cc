// The engine's XML reader. The rule, decoder and configuration files are not well-formed XML
// (several top-level elements, no entities: "&lt;" stays as written), so they get a reader of
// their own that keeps the text exactly as the author wrote it.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lorix.h"

namespace {

constexpr unsigned kMaxDepth = 512;  // bounds the recursion on hostile input

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Parser {
    const char* data;
    size_t len;
    size_t pos = 0;
    unsigned line = 1;
    OS_XML* xml;

    int get() {
        if (pos >= len) return -1;
        int c = static_cast<unsigned char>(data[pos++]);
        if (c == '\n') line++;
        return c;
    }
    int peek() const { return pos < len ? static_cast<unsigned char>(data[pos]) : -1; }

    int fail(const char* fmt, const char* a = nullptr, const char* b = nullptr) {
        snprintf(xml->err, sizeof xml->err, fmt, a ? a : "", b ? b : "");
        xml->err_line = line;
        return -1;
    }
};

char* dup_text(const std::string& s) {
    char* p = static_cast<char*>(_gf_malloc(s.size() + 1));
    if (!p) ErrorExit(MEM_ERROR, ARGV0);
    memcpy(p, s.data(), s.size() + 1);
    return p;
}

template <class T>
void grow(T*& arr, unsigned cap) {
    void* p = _gf_realloc(arr, sizeof(T) * cap);
    if (!p) ErrorExit(MEM_ERROR, ARGV0);
    arr = static_cast<T*>(p);
}

unsigned add_node(OS_XML* x, const std::string& name, const std::string& content, int type, unsigned depth,
                  int closed, unsigned line) {
    if (x->cur == x->cap) {
        unsigned cap = x->cap ? x->cap * 2 : 64;
        grow(x->el, cap);
        grow(x->ct, cap);
        grow(x->tp, cap);
        grow(x->rl, cap);
        grow(x->ck, cap);
        grow(x->ln, cap);
        x->cap = cap;
    }
    unsigned i = x->cur++;
    x->el[i] = dup_text(name);
    x->ct[i] = dup_text(content);
    x->tp[i] = type;
    x->rl[i] = depth;
    x->ck[i] = closed;
    x->ln[i] = line;
    return i;
}

// After "<!": a comment ends at "-->" or at "!>".
int read_comment(Parser& p) {
    int prev2 = 0, prev = 0;
    for (;;) {
        int c = p.get();
        if (c < 0) return p.fail("XML ERR: Comment not closed. Bad XML.");
        if (c == '>' && (prev == '!' || (prev == '-' && prev2 == '-'))) return 0;
        prev2 = prev;
        prev = c;
    }
}

int read_elem(Parser& p, unsigned depth);

int read_attributes(Parser& p, unsigned depth, bool& empty) {
    for (;;) {
        int c;
        do c = p.get();
        while (c >= 0 && is_blank(c));
        if (c < 0) return p.fail("XMLERR: End of file while reading an attribute.");
        if (c == '>') return 0;
        if (c == '/') {
            if (p.get() != '>') return p.fail("XMLERR: Attribute '%s' not closed.", "/");
            empty = true;
            return 0;
        }
        std::string name;
        unsigned line = p.line;
        for (;;) {
            if (c < 0) return p.fail("XMLERR: End of file while reading an attribute.");
            if (c == '=') break;
            if (c == '>' || c == '/') return p.fail("XMLERR: Attribute '%s' not closed.", name.c_str());
            if (is_blank(c)) {
                do c = p.get();
                while (c >= 0 && is_blank(c));
                if (c < 0) return p.fail("XMLERR: End of file while reading an attribute.");
                if (c != '=') return p.fail("XMLERR: Attribute '%s' not closed.", name.c_str());
                break;
            }
            name += static_cast<char>(c);
            if (name.size() > XML_MAXSIZE) return p.fail("XMLERR: Overflow attempt at attribute '%s'.", name.substr(0, 64).c_str());
            c = p.get();
        }
        do c = p.get();
        while (c >= 0 && is_blank(c));
        if (c < 0) return p.fail("XMLERR: End of file while reading an attribute.");
        if (c != '"' && c != '\'') return p.fail("XMLERR: Attribute '%s' not followed by a \" or '.", name.c_str());
        int quote = c;
        std::string value;
        for (;;) {
            c = p.get();
            if (c < 0) return p.fail("XMLERR: End of file while reading an attribute.");
            if (c == quote) break;
            value += static_cast<char>(c);
            if (value.size() > XML_MAXSIZE) return p.fail("XMLERR: Overflow attempt at attribute '%s'.", name.c_str());
        }
        add_node(p.xml, name, value, XML_ATTR, depth, 1, line);
        c = p.get();
        if (c < 0) return p.fail("XMLERR: End of file while reading an attribute.");
        if (c == '>') return 0;
        if (!is_blank(c)) return p.fail("XMLERR: Bad attribute closing for '%s'='%s'.", name.c_str(), value.c_str());
    }
}

// Positioned after '<' of an opening tag.
int read_elem(Parser& p, unsigned depth) {
    if (depth >= kMaxDepth) return p.fail("XML ERR: Elements nested too deep.");
    unsigned line = p.line;
    std::string name;
    int c;
    for (;;) {
        c = p.get();
        if (c < 0) return p.fail("XML ERR: End of file and some elements were not closed");
        if (c == '>' || is_blank(c)) break;
        name += static_cast<char>(c);
        if (name.size() > XML_MAXSIZE) return p.fail("XML ERR: String overflow. Exiting.");
    }
    bool empty = false;
    if (c == '>' && !name.empty() && name.back() == '/') {
        name.pop_back();
        empty = true;
    }
    int type = strcasecmp(name.c_str(), "var") == 0 ? XML_VARIABLE : XML_ELEM;
    unsigned idx = add_node(p.xml, name, "", type, depth, 0, line);
    if (!empty && is_blank(c) && read_attributes(p, depth, empty) < 0) return -1;
    if (empty) {
        p.xml->ck[idx] = 1;
        return 0;
    }
    std::string content;
    // The limit holds for each run of text: the blanks between the many children of a large group
    // are no single text.
    size_t run = 0;
    for (;;) {
        c = p.get();
        if (c < 0) return p.fail("XML ERR: End of file and some elements were not closed");
        if (c != '<') {
            content += static_cast<char>(c);
            if (++run > XML_MAXSIZE) return p.fail("XML ERR: String overflow. Exiting.");
            continue;
        }
        run = 0;
        int n = p.peek();
        if (n == '!') {
            p.get();
            if (read_comment(p) < 0) return -1;
        } else if (n == '/') {
            p.get();
            std::string close;
            for (;;) {
                c = p.get();
                if (c < 0) return p.fail("XML ERR: End of file and some elements were not closed");
                if (c == '>') break;
                close += static_cast<char>(c);
                if (close.size() > XML_MAXSIZE) return p.fail("XML ERR: String overflow. Exiting.");
            }
            while (!close.empty() && is_blank(static_cast<unsigned char>(close.back()))) close.pop_back();
            if (close != name) return p.fail("XML ERR: Element not closed: %s", name.c_str());
            _gf_free(p.xml->ct[idx]);
            p.xml->ct[idx] = dup_text(content);
            p.xml->ck[idx] = 1;
            return 0;
        } else if (read_elem(p, depth + 1) < 0) {
            return -1;
        }
    }
}

int read_document(Parser& p) {
    for (;;) {
        int c;
        do c = p.get();
        while (c >= 0 && c != '<');
        if (c < 0) break;
        int n = p.peek();
        if (n == '!') {
            p.get();
            if (read_comment(p) < 0) return -1;
        } else if (n == '/') {
            return p.fail("XML ERR: Bad formed XML. Element not opened");
        } else if (read_elem(p, 0) < 0) {
            return -1;
        }
    }
    for (unsigned i = 0; i < p.xml->cur; i++) {
        if (!p.xml->ck[i]) {
            snprintf(p.xml->err, sizeof p.xml->err, "XMLERR: Element '%s' not closed\n", p.xml->el[i]);
            p.xml->err_line = p.xml->ln[i];
            return -1;
        }
    }
    return 0;
}

void free_nodes(OS_XML* x) {
    for (unsigned i = 0; i < x->cur; i++) {
        _gf_free(x->el[i]);
        _gf_free(x->ct[i]);
    }
    _gf_free(x->el);
    _gf_free(x->ct);
    _gf_free(x->tp);
    _gf_free(x->rl);
    _gf_free(x->ck);
    _gf_free(x->ln);
    x->el = x->ct = nullptr;
    x->tp = nullptr;
    x->rl = nullptr;
    x->ck = nullptr;
    x->ln = nullptr;
    x->cur = x->cap = 0;
}

}  // namespace

int OS_ReadXMLBuffer(const char* data, size_t len, OS_XML* xml) {
    memset(xml, 0, sizeof *xml);
    Parser p{data, len, 0, 1, xml};
    if (read_document(p) < 0) {
        free_nodes(xml);
        return -1;
    }
    return 0;
}

int OS_ReadXML(const char* file, OS_XML* xml) {
    memset(xml, 0, sizeof *xml);
    FILE* fp = _gf_fopen(file, "r");
    if (!fp) {
        snprintf(xml->err, sizeof xml->err, "XMLERR: File '%s' not found.", file);
        xml->err_line = 0;
        return -2;
    }
    std::string data;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) data.append(buf, n);
    _gf_fclose(fp);
    return OS_ReadXMLBuffer(data.data(), data.size(), xml);
}

void OS_ClearXML(OS_XML* xml) {
    free_nodes(xml);
    xml->err[0] = 0;
    xml->err_line = 0;
}

void OS_ClearNode(xml_node** nodes) {
    if (!nodes) return;
    for (xml_node** n = nodes; *n; n++) {
        _gf_free((*n)->element);
        _gf_free((*n)->content);
        OS_FreeStrList((*n)->attributes);
        OS_FreeStrList((*n)->values);
        _gf_free(*n);
    }
    _gf_free(nodes);
}

xml_node** OS_GetElementsbyNode(const OS_XML* xml, const xml_node* node) {
    unsigned depth = 0, i = 0;
    if (node) {
        if (node->key >= xml->cur) return nullptr;
        depth = xml->rl[node->key] + 1;
        i = node->key + 1;
        while (i < xml->cur && xml->tp[i] == XML_ATTR && xml->rl[i] == depth - 1) i++;
    }
    xml_node** out = nullptr;
    unsigned count = 0;
    for (; i < xml->cur; i++) {
        if (xml->tp[i] != XML_ATTR && xml->rl[i] < depth) break;
        if (xml->tp[i] != XML_ELEM || xml->rl[i] != depth || xml->el[i][0] == 0) continue;
        auto* n = static_cast<xml_node*>(_gf_calloc(1, sizeof(xml_node)));
        void* grown = _gf_realloc(out, sizeof(xml_node*) * (count + 2));
        if (!n || !grown) ErrorExit(MEM_ERROR, ARGV0);
        out = static_cast<xml_node**>(grown);
        out[count++] = n;
        out[count] = nullptr;
        n->key = i;
        n->element = _gf_strdup(xml->el[i]);
        n->content = xml->ct[i][0] ? _gf_strdup(xml->ct[i]) : nullptr;
        unsigned na = 0;
        while (i + 1 + na < xml->cur && xml->tp[i + 1 + na] == XML_ATTR && xml->rl[i + 1 + na] == depth) na++;
        if (na) {
            n->attributes = static_cast<char**>(_gf_calloc(na + 1, sizeof(char*)));
            n->values = static_cast<char**>(_gf_calloc(na + 1, sizeof(char*)));
            if (!n->attributes || !n->values) ErrorExit(MEM_ERROR, ARGV0);
            for (unsigned a = 0; a < na; a++) {
                n->attributes[a] = _gf_strdup(xml->el[i + 1 + a]);
                n->values[a] = _gf_strdup(xml->ct[i + 1 + a]);
            }
        }
        if (!n->element) ErrorExit(MEM_ERROR, ARGV0);
    }
    return out;
}

namespace {

bool ends_var_name(char c) { return c == 0 || c == '$' || c == ' ' || c == ',' || c == '.' || c == '|'; }

struct Var {
    std::string name;
    std::string value;
};

int substitute(OS_XML* xml, char*& text, const std::vector<Var>& vars) {
    if (strlen(text) <= 2 || !strchr(text, '$')) return 0;
    std::string out;
    const char* s = text;
    while (*s) {
        if (*s != '$' || ends_var_name(s[1])) {
            out += *s++;
            continue;
        }
        const char* start = ++s;
        while (!ends_var_name(*s)) s++;
        std::string name(start, s);
        if (name.size() >= 255) {
            snprintf(xml->err, sizeof xml->err, "XML_ERR: Invalid variable size.");
            return -1;
        }
        const Var* found = nullptr;
        for (const Var& v : vars)
            if (strcasecmp(v.name.c_str(), name.c_str()) == 0) found = &v;
        if (!found) {
            snprintf(xml->err, sizeof xml->err, "XML_ERR: Unknown variable: %.100s", name.c_str());
            return -1;
        }
        out += found->value;
    }
    char* p = dup_text(out);
    _gf_free(text);
    text = p;
    return 0;
}

}  // namespace

int OS_ApplyVariables(OS_XML* xml) {
    std::vector<Var> vars;
    for (unsigned i = 0; i < xml->cur; i++) {
        if (xml->tp[i] == XML_VARIABLE) {
            xml->err_line = xml->ln[i];
            if (i + 1 >= xml->cur || xml->tp[i + 1] != XML_ATTR || xml->rl[i + 1] != xml->rl[i]) {
                snprintf(xml->err, sizeof xml->err, "XML_ERR: Bad formed variable. No value set");
                return -1;
            }
            if (strcasecmp(xml->el[i + 1], "name") != 0 ||
                (i + 2 < xml->cur && xml->tp[i + 2] == XML_ATTR && xml->rl[i + 2] == xml->rl[i])) {
                snprintf(xml->err, sizeof xml->err, "XML_ERR: Only \"name\" is allowed as an attribute for a variable");
                return -1;
            }
            if (!xml->ct[i][0]) {
                snprintf(xml->err, sizeof xml->err, "XML_ERR: Bad formed variable. No value set");
                return -1;
            }
            vars.push_back(Var{xml->ct[i + 1], xml->ct[i]});
            i++;  // the name attribute is part of the definition
            continue;
        }
        if (substitute(xml, xml->ct[i], vars) < 0) {
            xml->err_line = xml->ln[i];
            return -1;
        }
    }
    return 0;
}

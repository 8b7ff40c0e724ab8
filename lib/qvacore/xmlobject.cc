#include "qvacore/xmlobject.h"

#include "qvacore/Util.h"

#include <expat.h>

#include <charconv>
#include <cstring>

namespace QvaCore {

namespace {

constexpr int kMaxDepth = 128;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i] encoding a character XML may carry, or 0.
size_t XmlCharLength(std::string_view s, size_t i)
{
    const unsigned c = static_cast<unsigned char>(s[i]);
    if (c < 0x80)
        return (c >= 0x20 || c == 0x09 || c == 0x0A || c == 0x0D) ? 1 : 0;
    uint32_t cp = 0;
    const size_t n = QvaCore::Utf8SequenceLength(s, i, &cp);
    return n && cp != 0xFFFE && cp != 0xFFFF ? n : 0;
}

// Appends `s` with `escape(char)` giving the entity for ASCII characters that need one. The text
// between two such characters goes out in one piece.
template <class Escape>
void AppendSanitised(std::string& out, std::string_view s, Escape escape)
{
    size_t run = 0;
    for (size_t i = 0; i < s.size();) {
        size_t n = XmlCharLength(s, i);
        const char* e = n == 1 ? escape(s[i]) : nullptr;
        if (n != 0 && !e) {
            i += n;
            continue;
        }
        out.append(s.substr(run, i - run));
        if (e)
            out += e;
        else
            out += kReplacement;
        run = ++i;
    }
    out.append(s.substr(run));
}

void Indent(std::string& out, int depth)
{
    if (depth > 0)
        out.append(static_cast<size_t>(depth) * 2, ' ');
}

const XMLField* TextField(const XMLObject& o)
{
    for (const auto& f : o.GetFields())
        if (f->GetKind() == XMLField::Kind::Text)
            return f;
    return nullptr;
}

bool IsChildKind(XMLField::Kind k)
{
    return k == XMLField::Kind::Child || k == XMLField::Kind::List || k == XMLField::Kind::AnyChild;
}

// Expat callbacks build the records directly: one frame per open element.
struct ParseState {
    struct Frame {
        XMLObject* obj; // null while skipping an element we do not know
        const XMLField* text;
        std::string textValue;
    };
    XML_Parser parser = nullptr;
    XMLObject* root = nullptr;
    const XMLTypeRegistry* registry = nullptr; // parse by registry: root made from its name
    std::unique_ptr<XMLObject> made;
    std::vector<Frame> stack;
    std::string error;

    void Fail(std::string msg)
    {
        if (error.empty())
            error = std::move(msg);
        XML_StopParser(parser, XML_FALSE);
    }

    void Start(const char* name, const char** atts)
    {
        if (!error.empty())
            return;
        if (stack.size() >= kMaxDepth)
            return Fail("elements nested too deeply");
        XMLObject* obj = nullptr;
        if (stack.empty()) {
            if (registry) {
                made = registry->Create(name);
                root = made.get();
                if (!root)
                    return Fail(std::string("unknown root element <") + name + ">");
            } else if (std::strcmp(name, root->GetElementName()) != 0) {
                return Fail(std::string("expected root element <") + root->GetElementName() + ">, found <" + name +
                            ">");
            }
            obj = root;
        } else if (XMLObject* parent = stack.back().obj) {
            for (const auto& f : parent->GetFields()) {
                if (IsChildKind(f->GetKind()) && (obj = f->NewChild(*parent, name)))
                    break;
            }
        }
        if (obj) {
            for (size_t i = 0; atts[i]; i += 2) {
                const XMLField* f = obj->FindField(atts[i]);
                if (!f || f->GetKind() != XMLField::Kind::Attribute)
                    continue; // attributes of a newer peer
                if (!f->SetText(*obj, atts[i + 1]))
                    return Fail(std::string("invalid value \"") + std::string(atts[i + 1]).substr(0, 64) +
                                "\" for attribute " + atts[i] + " of <" + name + ">");
            }
        }
        stack.push_back({obj, obj ? TextField(*obj) : nullptr, {}});
    }

    void End()
    {
        if (!error.empty() || stack.empty())
            return;
        Frame& f = stack.back();
        if (f.obj && f.text && !f.text->SetText(*f.obj, f.textValue))
            return Fail("invalid element text");
        stack.pop_back();
    }

    void Chars(const char* s, int len)
    {
        if (!stack.empty() && stack.back().text)
            stack.back().textValue.append(s, static_cast<size_t>(len));
    }
};

bool RunParser(ParseState& st, std::string_view xml, std::string* error)
{
    XML_Parser p = XML_ParserCreate(nullptr);
    if (!p) {
        if (error)
            *error = "out of memory";
        return false;
    }
    st.parser = p;
    XML_SetUserData(p, &st);
    XML_SetElementHandler(
        p, [](void* u, const XML_Char* n, const XML_Char** a) { static_cast<ParseState*>(u)->Start(n, a); },
        [](void* u, const XML_Char*) { static_cast<ParseState*>(u)->End(); });
    XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* s, int len) { static_cast<ParseState*>(u)->Chars(s, len); });
    // Records never need a DTD; refusing one rules out entity expansion altogether.
    XML_SetStartDoctypeDeclHandler(p, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<ParseState*>(u)->Fail("document type declarations are not accepted");
    });
    bool ok = true;
    std::string_view rest = xml;
    // XML_Parse takes an int length; feed large documents in pieces.
    constexpr size_t kChunk = 1u << 30;
    do {
        size_t n = std::min(rest.size(), kChunk);
        bool last = n == rest.size();
        if (XML_Parse(p, rest.data(), static_cast<int>(n), last) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        rest.remove_prefix(n);
    } while (!rest.empty());
    if (!ok && st.error.empty()) {
        st.error = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
                   std::to_string(XML_GetCurrentLineNumber(p));
    }
    if (ok && !st.error.empty())
        ok = false;
    XML_ParserFree(p);
    if (!ok && error)
        *error = st.error;
    return ok;
}

template <class T>
bool ParseInt(std::string_view s, T& v)
{
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

template <class T>
std::string FormatNumber(T v)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

} // namespace

XMLFieldTable::XMLFieldTable(std::span<const XMLField> fields, const XMLFieldTable* base)
{
    if (base)
        m_fields = base->m_fields;
    for (const XMLField& f : fields)
        m_fields.push_back(&f);
}

bool XMLField::IsSet(const XMLObject& o) const { return m_ops->isSet && m_ops->isSet(Address(o)); }

std::string XMLField::GetText(const XMLObject& o) const
{
    return m_ops->getText ? m_ops->getText(Address(o)) : std::string();
}

bool XMLField::SetText(XMLObject& o, std::string_view text) const
{
    return m_ops->setText && m_ops->setText(m_member(o), text);
}

void XMLField::PrintChildren(const XMLObject& o, std::string& out, int depth) const
{
    if (m_ops->printChildren)
        m_ops->printChildren(Address(o), m_name, out, depth);
}

XMLObject* XMLField::NewChild(XMLObject& o, std::string_view element) const
{
    return m_ops->newChild ? m_ops->newChild(m_member(o), *this, element) : nullptr;
}

void XMLField::Copy(XMLObject& dst, const XMLObject& src) const { m_ops->copy(m_member(dst), Address(src)); }

std::string XMLObject::ToXML() const
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    Print(out, 0);
    return out;
}

void XMLObject::PrintElement(std::string_view name, std::string& out, int depth) const
{
    Indent(out, depth);
    out += '<';
    out += name;
    PrintAttributes(out);
    const XMLField* text = TextField(*this);
    std::string children;
    // Inside an element with text, children follow the text without layout whitespace, which the
    // parser would otherwise take as part of the text.
    PrintChildElements(children, text || depth < 0 ? -1 : depth + 1);
    std::string textValue = text ? text->GetText(*this) : std::string();
    if (children.empty() && textValue.empty()) {
        out += "/>";
    } else {
        out += '>';
        AppendEscapedText(out, textValue);
        if (!children.empty()) {
            bool layout = !text && depth >= 0;
            if (layout)
                out += '\n';
            out += children;
            if (layout)
                Indent(out, depth);
        }
        out += "</";
        out += name;
        out += '>';
    }
    if (depth >= 0)
        out += '\n';
}

void XMLObject::PrintAttributes(std::string& out) const
{
    for (const auto& f : GetFields()) {
        if (f->GetKind() != XMLField::Kind::Attribute || !f->IsSet(*this))
            continue;
        out += ' ';
        out += f->Name();
        out += '=';
        AppendQuotedAttribute(out, f->GetText(*this));
    }
}

void XMLObject::PrintChildElements(std::string& out, int depth) const
{
    for (const auto& f : GetFields())
        if (IsChildKind(f->GetKind()))
            f->PrintChildren(*this, out, depth);
}

bool XMLObject::Parse(std::string_view xml, std::string* error)
{
    Clear();
    ParseState st;
    st.root = this;
    if (!RunParser(st, xml, error)) {
        Clear();
        return false;
    }
    return true;
}

std::unique_ptr<XMLObject> XMLTypeRegistry::Create(std::string_view element) const
{
    auto it = m_types.find(element);
    return it == m_types.end() ? nullptr : it->second();
}

std::unique_ptr<XMLObject> XMLTypeRegistry::Parse(std::string_view xml, std::string* error) const
{
    ParseState st;
    st.registry = this;
    if (!RunParser(st, xml, error))
        return nullptr;
    return std::move(st.made);
}

std::unique_ptr<XMLObject> XMLObject::Clone() const
{
    auto c = NewInstance();
    c->CopyFrom(*this);
    return c;
}

void XMLObject::CopyFrom(const XMLObject& src)
{
    if (&src == this)
        return;
    for (const auto& f : GetFields())
        f->Copy(*this, src);
}

void XMLObject::Clear()
{
    auto fresh = NewInstance();
    for (const auto& f : GetFields())
        f->Copy(*this, *fresh);
}

const char* XMLObject::GetAttributeName(const void* member) const
{
    for (const auto& f : GetFields())
        if (f->Address(*this) == member)
            return f->CName();
    return nullptr;
}

const XMLField* XMLObject::FindField(std::string_view name) const
{
    for (const auto& f : GetFields())
        if (f->Name() == name)
            return f;
    return nullptr;
}

bool XMLObject::SetAttribute(std::string_view name, std::string_view value)
{
    const XMLField* f = FindField(name);
    return f && f->GetKind() == XMLField::Kind::Attribute && f->SetText(*this, value);
}

std::optional<std::string> XMLObject::GetAttribute(std::string_view name) const
{
    const XMLField* f = FindField(name);
    if (!f || f->GetKind() != XMLField::Kind::Attribute || !f->IsSet(*this))
        return std::nullopt;
    return f->GetText(*this);
}

std::vector<std::pair<std::string, std::string>> XMLObject::GetAttributes() const
{
    std::vector<std::pair<std::string, std::string>> v;
    for (const auto& f : GetFields())
        if (f->GetKind() == XMLField::Kind::Attribute && f->IsSet(*this))
            v.emplace_back(f->Name(), f->GetText(*this));
    return v;
}

std::string XMLObject::QuoteAttribute(std::string_view value)
{
    std::string out;
    AppendQuotedAttribute(out, value);
    return out;
}

void XMLObject::AppendQuotedAttribute(std::string& out, std::string_view value)
{
    out += '"';
    // Tabs and line ends are written as references: a parser normalises them to blanks otherwise.
    AppendSanitised(out, value, [](char c) -> const char* {
        switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\t': return "&#9;";
        case '\n': return "&#10;";
        case '\r': return "&#13;";
        default: return nullptr;
        }
    });
    out += '"';
}

void XMLObject::AppendEscapedText(std::string& out, std::string_view text)
{
    AppendSanitised(out, text, [](char c) -> const char* {
        switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '\r': return "&#13;";
        default: return nullptr;
        }
    });
}

namespace xmldetail {

bool ParseValue(std::string_view s, bool& v)
{
    if (s == "true" || s == "1") {
        v = true;
        return true;
    }
    if (s == "false" || s == "0") {
        v = false;
        return true;
    }
    return false;
}
bool ParseValue(std::string_view s, int32_t& v) { return ParseInt(s, v); }
bool ParseValue(std::string_view s, uint32_t& v) { return ParseInt(s, v); }
bool ParseValue(std::string_view s, int64_t& v) { return ParseInt(s, v); }
bool ParseValue(std::string_view s, uint64_t& v) { return ParseInt(s, v); }
bool ParseValue(std::string_view s, double& v)
{
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}
bool ParseValue(std::string_view s, std::string& v)
{
    v.assign(s);
    return true;
}
std::string FormatValue(bool v) { return v ? "1" : "0"; } // also the SQL form of INTEGER(1) columns
std::string FormatValue(int32_t v) { return FormatNumber(v); }
std::string FormatValue(uint32_t v) { return FormatNumber(v); }
std::string FormatValue(int64_t v) { return FormatNumber(v); }
std::string FormatValue(uint64_t v) { return FormatNumber(v); }
std::string FormatValue(double v) { return FormatNumber(v); }

namespace {

template <class T>
struct ValueOpsOf {
    static bool IsSet(const void*) { return true; }
    static std::string GetText(const void* m) { return FormatValue(*static_cast<const T*>(m)); }
    static bool SetText(void* m, std::string_view s)
    {
        T v{};
        if (!ParseValue(s, v))
            return false;
        *static_cast<T*>(m) = std::move(v);
        return true;
    }
    static void Copy(void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); }
    static constexpr XMLFieldOps ops = {&IsSet, &GetText, &SetText, nullptr, nullptr, &Copy};
};

// Printed only when set.
template <class T>
struct OptionalOpsOf {
    using O = std::optional<T>;
    static bool IsSet(const void* m) { return static_cast<const O*>(m)->has_value(); }
    static std::string GetText(const void* m)
    {
        const O& v = *static_cast<const O*>(m);
        return v ? FormatValue(*v) : std::string();
    }
    static bool SetText(void* m, std::string_view s)
    {
        T v{};
        if (!ParseValue(s, v))
            return false;
        *static_cast<O*>(m) = std::move(v);
        return true;
    }
    static void Copy(void* d, const void* s) { *static_cast<O*>(d) = *static_cast<const O*>(s); }
    static constexpr XMLFieldOps ops = {&IsSet, &GetText, &SetText, nullptr, nullptr, &Copy};
};

using AnyPtr = std::unique_ptr<XMLObject>;

void PrintAny(const void* m, std::string_view, std::string& out, int depth)
{
    if (const auto& c = *static_cast<const AnyPtr*>(m))
        c->Print(out, depth);
}

XMLObject* NewAny(void* m, const XMLField& f, std::string_view element)
{
    auto c = f.Types().Create(element);
    if (!c)
        return nullptr;
    auto& p = *static_cast<AnyPtr*>(m);
    p = std::move(c);
    return p.get();
}

void CopyAny(void* d, const void* s)
{
    const auto& src = *static_cast<const AnyPtr*>(s);
    *static_cast<AnyPtr*>(d) = src ? src->Clone() : nullptr;
}

} // namespace

const XMLFieldOps kBoolOps = ValueOpsOf<bool>::ops;
const XMLFieldOps kInt32Ops = ValueOpsOf<int32_t>::ops;
const XMLFieldOps kUInt32Ops = ValueOpsOf<uint32_t>::ops;
const XMLFieldOps kInt64Ops = ValueOpsOf<int64_t>::ops;
const XMLFieldOps kUInt64Ops = ValueOpsOf<uint64_t>::ops;
const XMLFieldOps kDoubleOps = ValueOpsOf<double>::ops;
const XMLFieldOps kStringOps = ValueOpsOf<std::string>::ops;
const XMLFieldOps kOptBoolOps = OptionalOpsOf<bool>::ops;
const XMLFieldOps kOptInt32Ops = OptionalOpsOf<int32_t>::ops;
const XMLFieldOps kOptUInt32Ops = OptionalOpsOf<uint32_t>::ops;
const XMLFieldOps kOptInt64Ops = OptionalOpsOf<int64_t>::ops;
const XMLFieldOps kOptUInt64Ops = OptionalOpsOf<uint64_t>::ops;
const XMLFieldOps kOptDoubleOps = OptionalOpsOf<double>::ops;
const XMLFieldOps kOptStringOps = OptionalOpsOf<std::string>::ops;
const XMLFieldOps kAnyChildOps = {nullptr, nullptr, nullptr, &PrintAny, &NewAny, &CopyAny};

} // namespace xmldetail

} // namespace QvaCore

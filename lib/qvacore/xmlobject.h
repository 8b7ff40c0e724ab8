// The XML object model: records that print themselves as XML and parse back from it.
//
// A record class declares its fields once, in a table returned by its static Fields(): attributes
// (numbers, flags, texts, each optionally with a was-set state), the element's text, one child
// record, a list of child records, or one child of any registered record type. That table alone
// drives printing, parsing, copying and the name look-ups; there is no per-record code beyond it.
//
//   class CThing : public QvaCore::XMLRecord<CThing> {
//   public:
//       static constexpr const char* ElementName = "Thing";
//       int32_t count = 0;
//       std::optional<std::string> label;
//       static const QvaCore::XMLFieldTable& Fields()
//       {
//           static constexpr QvaCore::XMLField f[] = {QvaCore::Attr<&CThing::count>("count"),
//                                                     QvaCore::Attr<&CThing::label>("label")};
//           static const QvaCore::XMLFieldTable t(f);
//           return t;
//       }
//   };
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace QvaCore {

class XMLObject;
class XMLTypeRegistry;

struct XMLFieldOps;

// One declared field of a record: a plain constant record (name, kind, the operations of its value
// type, and the accessor of its member), so that a record's table is a constant array that costs
// the compiler nothing per field beyond one small accessor. The record a field acts on is passed in.
class XMLField {
public:
    enum class Kind { Attribute, Text, Child, List, AnyChild };
    using Accessor = void* (*)(XMLObject&);
    using Registry = const XMLTypeRegistry& (*)();

    constexpr XMLField(const char* name, Kind kind, const XMLFieldOps& ops, Accessor member,
                       Registry types = nullptr)
        : m_name(name), m_kind(kind), m_ops(&ops), m_member(member), m_types(types)
    {
    }

    std::string_view Name() const { return m_name; }
    const char* CName() const { return m_name; }
    Kind GetKind() const { return m_kind; }

    // Attributes and text: whether the value is present, its text, and setting it from text
    // (false when the text is not a valid value of the field's type).
    bool IsSet(const XMLObject& o) const;
    std::string GetText(const XMLObject& o) const;
    bool SetText(XMLObject& o, std::string_view text) const;

    // Children: print those present, and make the record that a child element named `element`
    // fills (null when the element is not this field's).
    void PrintChildren(const XMLObject& o, std::string& out, int depth) const;
    XMLObject* NewChild(XMLObject& o, std::string_view element) const;

    void Copy(XMLObject& dst, const XMLObject& src) const;
    // Address of the member in `obj`, for GetAttributeName.
    const void* Address(const XMLObject& obj) const { return m_member(const_cast<XMLObject&>(obj)); }
    // The record types a field of kind AnyChild accepts.
    const XMLTypeRegistry& Types() const { return m_types(); }

private:
    const char* m_name;
    Kind m_kind;
    const XMLFieldOps* m_ops;
    Accessor m_member;
    Registry m_types;
};

// What a field does with its member, given the member's address. Null entries do nothing (or
// report false): a value type has no children, a child field no text.
struct XMLFieldOps {
    bool (*isSet)(const void* member);
    std::string (*getText)(const void* member);
    bool (*setText)(void* member, std::string_view text);
    void (*printChildren)(const void* member, std::string_view name, std::string& out, int depth);
    XMLObject* (*newChild)(void* member, const XMLField& field, std::string_view element);
    void (*copy)(void* dst, const void* src);
};

// The fields of a record in table order: its base record's, then its own.
class XMLFieldTable {
public:
    explicit XMLFieldTable(std::span<const XMLField> fields, const XMLFieldTable* base = nullptr);
    auto begin() const { return m_fields.begin(); }
    auto end() const { return m_fields.end(); }
    const XMLField* front() const { return m_fields.front(); }
    size_t size() const { return m_fields.size(); }

private:
    std::vector<const XMLField*> m_fields;
};

// A table made of a base record's table followed by further fields.
inline XMLFieldTable ExtendFields(const XMLFieldTable& base, std::span<const XMLField> more)
{
    return XMLFieldTable(more, &base);
}

class XMLObject {
public:
    XMLObject() = default;
    XMLObject(const XMLObject&) = delete;
    XMLObject& operator=(const XMLObject&) = delete;
    virtual ~XMLObject() = default;

    virtual const char* GetElementName() const = 0;
    virtual const XMLFieldTable& GetFields() const = 0;
    // A copy of the record: a new instance with every field copied.
    std::unique_ptr<XMLObject> Clone() const;
    // A record of the same class in its default state.
    virtual std::unique_ptr<XMLObject> NewInstance() const = 0;

    // The document text: an XML declaration and the record as its root element.
    std::string ToXML() const;
    // The record as one element (with its children), indented by `depth` steps.
    void Print(std::string& out, int depth = 0) const { PrintElement(GetElementName(), out, depth); }
    void PrintElement(std::string_view name, std::string& out, int depth) const;
    // ` name="value"` for each attribute that is set, in table order.
    void PrintAttributes(std::string& out) const;
    void PrintChildElements(std::string& out, int depth) const;

    // Replaces the record's content with the document's. The root element must be the record's;
    // elements and attributes it does not know are skipped, missing ones keep their defaults.
    // False with a message in `error` for malformed XML, an unexpected root, or a bad value; the
    // record is then cleared.
    bool Parse(std::string_view xml, std::string* error = nullptr);

    // Copies every field of `src`, which must be of the same class.
    void CopyFrom(const XMLObject& src);
    // Back to the default state (children that a new record has are present again, and empty).
    void Clear();

    // The name of the field whose member is at `member` (a member of this record), or null.
    const char* GetAttributeName(const void* member) const;
    const XMLField* FindField(std::string_view name) const;
    // Attributes by name, as text: false for an unknown name or an invalid value.
    bool SetAttribute(std::string_view name, std::string_view value);
    std::optional<std::string> GetAttribute(std::string_view name) const;
    // Name and text of every attribute that is set, in table order.
    std::vector<std::pair<std::string, std::string>> GetAttributes() const;

    // Escaping for attribute values (with the enclosing quotes) and element text. Bytes that are
    // not valid UTF-8 and characters that XML cannot carry become U+FFFD, so the output always parses.
    static std::string QuoteAttribute(std::string_view value);
    static void AppendQuotedAttribute(std::string& out, std::string_view value);
    static void AppendEscapedText(std::string& out, std::string_view text);
};

// Record types by element name, for fields that hold a child of any of them.
class XMLTypeRegistry {
public:
    using Factory = std::unique_ptr<XMLObject> (*)();
    template <class T> void Add() { m_types[T::ElementName] = [] { return std::unique_ptr<XMLObject>(new T); }; }
    std::unique_ptr<XMLObject> Create(std::string_view element) const;
    // Parses a document whose root is any registered record.
    std::unique_ptr<XMLObject> Parse(std::string_view xml, std::string* error = nullptr) const;

private:
    std::map<std::string, Factory, std::less<>> m_types;
};

// Base of every concrete record: T names its element (static ElementName) and its table (static
// Fields()); Base is XMLObject or a record class T extends.
template <class T, class Base = XMLObject>
class XMLRecord : public Base {
public:
    const char* GetElementName() const override { return T::ElementName; }
    const XMLFieldTable& GetFields() const override { return T::Fields(); }
    std::unique_ptr<XMLObject> NewInstance() const override { return std::make_unique<T>(); }
    // Clone typed: the copying code is shared by every record class, not built again for each.
    std::unique_ptr<T> Copy() const { return std::unique_ptr<T>(static_cast<T*>(this->Clone().release())); }
};

// ---- value conversions of attribute types ----

namespace xmldetail {

bool ParseValue(std::string_view s, bool& v);
bool ParseValue(std::string_view s, int32_t& v);
bool ParseValue(std::string_view s, uint32_t& v);
bool ParseValue(std::string_view s, int64_t& v);
bool ParseValue(std::string_view s, uint64_t& v);
bool ParseValue(std::string_view s, double& v);
bool ParseValue(std::string_view s, std::string& v);
std::string FormatValue(bool v);
std::string FormatValue(int32_t v);
std::string FormatValue(uint32_t v);
std::string FormatValue(int64_t v);
std::string FormatValue(uint64_t v);
std::string FormatValue(double v);
inline std::string FormatValue(const std::string& v) { return v; }

// The operations of each attribute type, defined once in xmlobject.cc.
extern const XMLFieldOps kBoolOps, kInt32Ops, kUInt32Ops, kInt64Ops, kUInt64Ops, kDoubleOps, kStringOps;
extern const XMLFieldOps kOptBoolOps, kOptInt32Ops, kOptUInt32Ops, kOptInt64Ops, kOptUInt64Ops, kOptDoubleOps,
    kOptStringOps;
extern const XMLFieldOps kAnyChildOps;

template <class T> inline constexpr bool kNoOps = false;

template <class T>
constexpr const XMLFieldOps& ValueOps()
{
    if constexpr (std::is_same_v<T, bool>) return kBoolOps;
    else if constexpr (std::is_same_v<T, int32_t>) return kInt32Ops;
    else if constexpr (std::is_same_v<T, uint32_t>) return kUInt32Ops;
    else if constexpr (std::is_same_v<T, int64_t>) return kInt64Ops;
    else if constexpr (std::is_same_v<T, uint64_t>) return kUInt64Ops;
    else if constexpr (std::is_same_v<T, double>) return kDoubleOps;
    else if constexpr (std::is_same_v<T, std::string>) return kStringOps;
    else if constexpr (std::is_same_v<T, std::optional<bool>>) return kOptBoolOps;
    else if constexpr (std::is_same_v<T, std::optional<int32_t>>) return kOptInt32Ops;
    else if constexpr (std::is_same_v<T, std::optional<uint32_t>>) return kOptUInt32Ops;
    else if constexpr (std::is_same_v<T, std::optional<int64_t>>) return kOptInt64Ops;
    else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) return kOptUInt64Ops;
    else if constexpr (std::is_same_v<T, std::optional<double>>) return kOptDoubleOps;
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return kOptStringOps;
    else static_assert(kNoOps<T>, "not an attribute type");
}

template <class M> struct MemberOf;
template <class R, class T> struct MemberOf<T R::*> {
    using Record = R;
    using Type = T;
};

// The one piece of code per field: the address of member M in a record of its class.
template <auto M>
void* Access(XMLObject& o)
{
    return &(static_cast<typename MemberOf<decltype(M)>::Record&>(o).*M);
}

// One child record of class C (member std::unique_ptr<C>).
template <class C>
struct ChildOps {
    using Ptr = std::unique_ptr<C>;
    static void Print(const void* m, std::string_view name, std::string& out, int depth)
    {
        if (const auto& c = *static_cast<const Ptr*>(m))
            c->PrintElement(name, out, depth);
    }
    static XMLObject* New(void* m, const XMLField& f, std::string_view element)
    {
        if (element != f.Name())
            return nullptr;
        auto& c = *static_cast<Ptr*>(m);
        c = std::make_unique<C>();
        return c.get();
    }
    static void Copy(void* d, const void* s)
    {
        const auto& src = *static_cast<const Ptr*>(s);
        *static_cast<Ptr*>(d) = src ? src->Copy() : nullptr;
    }
    static constexpr XMLFieldOps ops = {nullptr, nullptr, nullptr, &Print, &New, &Copy};
};

// Child records of class C in order (member std::vector<std::unique_ptr<C>>).
template <class C>
struct ListOps {
    using Items = std::vector<std::unique_ptr<C>>;
    static void Print(const void* m, std::string_view name, std::string& out, int depth)
    {
        for (const auto& c : *static_cast<const Items*>(m))
            c->PrintElement(name, out, depth);
    }
    static XMLObject* New(void* m, const XMLField& f, std::string_view element)
    {
        if (element != f.Name())
            return nullptr;
        return static_cast<Items*>(m)->emplace_back(std::make_unique<C>()).get();
    }
    static void Copy(void* d, const void* s)
    {
        const Items& src = *static_cast<const Items*>(s);
        Items items;
        items.reserve(src.size());
        for (const auto& c : src)
            items.emplace_back(static_cast<C*>(c->Clone().release()));
        *static_cast<Items*>(d) = std::move(items);
    }
    static constexpr XMLFieldOps ops = {nullptr, nullptr, nullptr, &Print, &New, &Copy};
};

} // namespace xmldetail

// ---- field declarations for tables ----
// Each makes a constant field record; a table is a constant array of them:
//   static constexpr XMLField f[] = {Attr<&C::count>("count"), List<&C::items>()};

// An attribute: bool, int32_t, uint32_t, int64_t, uint64_t, double or std::string, or a
// std::optional of one of them (printed only when set; the was-set state is the optional's).
template <auto M>
consteval XMLField Attr(const char* name)
{
    using T = typename xmldetail::MemberOf<decltype(M)>::Type;
    return XMLField(name, XMLField::Kind::Attribute, xmldetail::ValueOps<T>(), &xmldetail::Access<M>);
}

// The element's own text.
template <auto M>
consteval XMLField Text(const char* name)
{
    static_assert(std::is_same_v<typename xmldetail::MemberOf<decltype(M)>::Type, std::string>);
    return XMLField(name, XMLField::Kind::Text, xmldetail::kStringOps, &xmldetail::Access<M>);
}

// One child record; its element is named `element`, or after its class.
template <auto M, class C = typename xmldetail::MemberOf<decltype(M)>::Type::element_type>
consteval XMLField Child(const char* element = C::ElementName)
{
    static_assert(std::is_same_v<typename xmldetail::MemberOf<decltype(M)>::Type, std::unique_ptr<C>>);
    return XMLField(element, XMLField::Kind::Child, xmldetail::ChildOps<C>::ops, &xmldetail::Access<M>);
}

// Any number of child records of one class, in order.
template <auto M, class C = typename xmldetail::MemberOf<decltype(M)>::Type::value_type::element_type>
consteval XMLField List(const char* element = C::ElementName)
{
    static_assert(std::is_same_v<typename xmldetail::MemberOf<decltype(M)>::Type, std::vector<std::unique_ptr<C>>>);
    return XMLField(element, XMLField::Kind::List, xmldetail::ListOps<C>::ops, &xmldetail::Access<M>);
}

// At most one child of any record type that `Types` knows.
template <auto M, XMLField::Registry Types>
consteval XMLField AnyChild(const char* name)
{
    static_assert(std::is_same_v<typename xmldetail::MemberOf<decltype(M)>::Type, std::unique_ptr<XMLObject>>);
    return XMLField(name, XMLField::Kind::AnyChild, xmldetail::kAnyChildOps, &xmldetail::Access<M>, Types);
}

// Lists that are records of their own (an element holding items of one class).
class XMLObjectList : public XMLObject {
public:
    virtual size_t GetCount() const = 0;
    virtual const XMLObject* ItemAt(size_t i) const = 0;
    // Appends `item` when it is of the list's item class; false (and `item` dropped) otherwise.
    virtual bool Append(std::unique_ptr<XMLObject> item) = 0;
};

template <class T, class Item>
class XMLList : public XMLRecord<T, XMLObjectList> {
public:
    std::vector<std::unique_ptr<Item>> items;

    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {List<&XMLList::items>()};
        static const XMLFieldTable t(f);
        return t;
    }
    size_t GetCount() const override { return items.size(); }
    const XMLObject* ItemAt(size_t i) const override { return i < items.size() ? items[i].get() : nullptr; }
    bool Append(std::unique_ptr<XMLObject> item) override
    {
        auto* p = dynamic_cast<Item*>(item.get());
        if (!p)
            return false;
        item.release();
        items.emplace_back(p);
        return true;
    }
    Item& Add(std::unique_ptr<Item> item) { return *items.emplace_back(std::move(item)); }
    Item& AddNew() { return *items.emplace_back(std::make_unique<Item>()); }
    size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    auto begin() const { return items.begin(); }
    auto end() const { return items.end(); }
};

} // namespace QvaCore

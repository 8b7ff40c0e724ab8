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
//           static const QvaCore::XMLFieldTable t = {QvaCore::Attr("count", &CThing::count),
//                                                    QvaCore::Attr("label", &CThing::label)};
//           return t;
//       }
//   };
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace QvaCore {

class XMLObject;
class XMLTypeRegistry;

// One declared field of a record. Fields are stateless: the record they act on is passed in.
class XMLField {
public:
    enum class Kind { Attribute, Text, Child, List, AnyChild };

    XMLField(std::string name, Kind kind) : m_name(std::move(name)), m_kind(kind) {}
    virtual ~XMLField() = default;

    const std::string& Name() const { return m_name; }
    Kind GetKind() const { return m_kind; }

    // Attributes and text: whether the value is present, its text, and setting it from text
    // (false when the text is not a valid value of the field's type).
    virtual bool IsSet(const XMLObject&) const { return false; }
    virtual std::string GetText(const XMLObject&) const { return {}; }
    virtual bool SetText(XMLObject&, std::string_view) const { return false; }

    // Children: print those present, and make the record that a child element named `element`
    // fills (null when the element is not this field's).
    virtual void PrintChildren(const XMLObject&, std::string&, int) const {}
    virtual XMLObject* NewChild(XMLObject&, std::string_view) const { return nullptr; }

    virtual void Copy(XMLObject& dst, const XMLObject& src) const = 0;
    // Address of the member in `obj`, for GetAttributeName.
    virtual const void* Address(const XMLObject& obj) const = 0;

private:
    std::string m_name;
    Kind m_kind;
};

using XMLFieldTable = std::vector<std::shared_ptr<const XMLField>>;

// A table made of a base record's table followed by further fields.
XMLFieldTable ExtendFields(const XMLFieldTable& base, std::initializer_list<std::shared_ptr<const XMLField>> more);

class XMLObject {
public:
    XMLObject() = default;
    XMLObject(const XMLObject&) = delete;
    XMLObject& operator=(const XMLObject&) = delete;
    virtual ~XMLObject() = default;

    virtual const char* GetElementName() const = 0;
    virtual const XMLFieldTable& GetFields() const = 0;
    virtual std::unique_ptr<XMLObject> Clone() const = 0;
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
    std::unique_ptr<XMLObject> Clone() const override
    {
        auto c = std::make_unique<T>();
        c->CopyFrom(*this);
        return c;
    }
    std::unique_ptr<XMLObject> NewInstance() const override { return std::make_unique<T>(); }
    std::unique_ptr<T> Copy() const
    {
        auto c = std::make_unique<T>();
        c->CopyFrom(*this);
        return c;
    }
};

// ---- value conversions of attribute types ----

namespace xmldetail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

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

template <class R, class T>
class ValueField : public XMLField {
public:
    ValueField(std::string name, Kind kind, T R::*member) : XMLField(std::move(name), kind), m_member(member) {}

    bool IsSet(const XMLObject& o) const override
    {
        if constexpr (IsOptional<T>::value)
            return Get(o).has_value();
        else
            return true;
    }
    std::string GetText(const XMLObject& o) const override
    {
        if constexpr (IsOptional<T>::value)
            return Get(o) ? FormatValue(*Get(o)) : std::string();
        else
            return FormatValue(Get(o));
    }
    bool SetText(XMLObject& o, std::string_view s) const override
    {
        if constexpr (IsOptional<T>::value) {
            typename T::value_type v{};
            if (!ParseValue(s, v))
                return false;
            Ref(o) = std::move(v);
        } else {
            T v{};
            if (!ParseValue(s, v))
                return false;
            Ref(o) = std::move(v);
        }
        return true;
    }
    void Copy(XMLObject& dst, const XMLObject& src) const override { Ref(dst) = Get(src); }
    const void* Address(const XMLObject& o) const override { return &Get(o); }

private:
    const T& Get(const XMLObject& o) const { return static_cast<const R&>(o).*m_member; }
    T& Ref(XMLObject& o) const { return static_cast<R&>(o).*m_member; }
    T R::*m_member;
};

template <class R, class C>
class ChildField : public XMLField {
public:
    ChildField(std::string element, std::unique_ptr<C> R::*member)
        : XMLField(std::move(element), Kind::Child), m_member(member)
    {
    }
    void PrintChildren(const XMLObject& o, std::string& out, int depth) const override
    {
        if (const auto& c = Get(o))
            c->PrintElement(Name(), out, depth);
    }
    XMLObject* NewChild(XMLObject& o, std::string_view element) const override
    {
        if (element != Name())
            return nullptr;
        Ref(o) = std::make_unique<C>();
        return Ref(o).get();
    }
    void Copy(XMLObject& dst, const XMLObject& src) const override
    {
        const auto& s = Get(src);
        Ref(dst) = s ? s->Copy() : nullptr;
    }
    const void* Address(const XMLObject& o) const override { return &Get(o); }

private:
    const std::unique_ptr<C>& Get(const XMLObject& o) const { return static_cast<const R&>(o).*m_member; }
    std::unique_ptr<C>& Ref(XMLObject& o) const { return static_cast<R&>(o).*m_member; }
    std::unique_ptr<C> R::*m_member;
};

template <class R, class C>
class ListField : public XMLField {
public:
    using Items = std::vector<std::unique_ptr<C>>;
    ListField(std::string element, Items R::*member) : XMLField(std::move(element), Kind::List), m_member(member) {}
    void PrintChildren(const XMLObject& o, std::string& out, int depth) const override
    {
        for (const auto& c : Get(o))
            c->PrintElement(Name(), out, depth);
    }
    XMLObject* NewChild(XMLObject& o, std::string_view element) const override
    {
        if (element != Name())
            return nullptr;
        return Ref(o).emplace_back(std::make_unique<C>()).get();
    }
    void Copy(XMLObject& dst, const XMLObject& src) const override
    {
        Items items;
        for (const auto& c : Get(src))
            items.push_back(c->Copy());
        Ref(dst) = std::move(items);
    }
    const void* Address(const XMLObject& o) const override { return &Get(o); }

private:
    const Items& Get(const XMLObject& o) const { return static_cast<const R&>(o).*m_member; }
    Items& Ref(XMLObject& o) const { return static_cast<R&>(o).*m_member; }
    Items R::*m_member;
};

template <class R>
class AnyChildField : public XMLField {
public:
    AnyChildField(std::string name, std::unique_ptr<XMLObject> R::*member, const XMLTypeRegistry& (*types)())
        : XMLField(std::move(name), Kind::AnyChild), m_member(member), m_types(types)
    {
    }
    void PrintChildren(const XMLObject& o, std::string& out, int depth) const override
    {
        if (const auto& c = Get(o))
            c->Print(out, depth);
    }
    XMLObject* NewChild(XMLObject& o, std::string_view element) const override
    {
        auto c = m_types().Create(element);
        if (!c)
            return nullptr;
        Ref(o) = std::move(c);
        return Ref(o).get();
    }
    void Copy(XMLObject& dst, const XMLObject& src) const override
    {
        const auto& s = Get(src);
        Ref(dst) = s ? s->Clone() : nullptr;
    }
    const void* Address(const XMLObject& o) const override { return &Get(o); }

private:
    const std::unique_ptr<XMLObject>& Get(const XMLObject& o) const { return static_cast<const R&>(o).*m_member; }
    std::unique_ptr<XMLObject>& Ref(XMLObject& o) const { return static_cast<R&>(o).*m_member; }
    std::unique_ptr<XMLObject> R::*m_member;
    const XMLTypeRegistry& (*m_types)();
};

} // namespace xmldetail

// ---- field declarations for tables ----

// An attribute: bool, int32_t, uint32_t, int64_t, uint64_t, double or std::string, or a
// std::optional of one of them (printed only when set; the was-set state is the optional's).
template <class R, class T>
std::shared_ptr<const XMLField> Attr(std::string name, T R::*member)
{
    return std::make_shared<xmldetail::ValueField<R, T>>(std::move(name), XMLField::Kind::Attribute, member);
}

// The element's own text.
template <class R>
std::shared_ptr<const XMLField> Text(std::string name, std::string R::*member)
{
    return std::make_shared<xmldetail::ValueField<R, std::string>>(std::move(name), XMLField::Kind::Text, member);
}

// One child record; its element is named `element`, or after its class.
template <class R, class C>
std::shared_ptr<const XMLField> Child(std::unique_ptr<C> R::*member, std::string element = C::ElementName)
{
    return std::make_shared<xmldetail::ChildField<R, C>>(std::move(element), member);
}

// Any number of child records of one class, in order.
template <class R, class C>
std::shared_ptr<const XMLField> List(std::vector<std::unique_ptr<C>> R::*member, std::string element = C::ElementName)
{
    return std::make_shared<xmldetail::ListField<R, C>>(std::move(element), member);
}

// At most one child of any record type that `types` knows.
template <class R>
std::shared_ptr<const XMLField> AnyChild(std::string name, std::unique_ptr<XMLObject> R::*member,
                                         const XMLTypeRegistry& (*types)())
{
    return std::make_shared<xmldetail::AnyChildField<R>>(std::move(name), member, types);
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
        static const XMLFieldTable t = {List(&XMLList::items)};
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

// Records of the core library: identified objects, host data and network interfaces.
#pragma once

#include "qvacore/xmlobject.h"

namespace QvaCore {

// An object with an integer id; the base of filters, interfaces, IP entries and schedules.
class CIdObject : public XMLRecord<CIdObject> {
public:
    static constexpr const char* ElementName = "IdObject";
    int32_t id = 0;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {Attr<&CIdObject::id>("id")};
        static const XMLFieldTable t(f);
        return t;
    }
};

class CIdNameObject : public XMLRecord<CIdNameObject, CIdObject> {
public:
    static constexpr const char* ElementName = "IdNameObject";
    std::string name;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {Attr<&CIdNameObject::name>("name")};
        static const XMLFieldTable t = ExtendFields(CIdObject::Fields(), f);
        return t;
    }
};

// One named text value of a host-data record.
class CHostMetaDataAttribute : public XMLRecord<CHostMetaDataAttribute> {
public:
    static constexpr const char* ElementName = "attr";
    std::string name;
    std::string value;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CHostMetaDataAttribute::name>("name"),
            Attr<&CHostMetaDataAttribute::value>("value"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

// One item of host data (a process, a package, a user...): a type, a key and ordered attributes.
class CHostMetaData : public XMLRecord<CHostMetaData> {
public:
    static constexpr const char* ElementName = "HostMetaData";
    std::string type;
    std::string key;
    std::vector<std::unique_ptr<CHostMetaDataAttribute>> attributes;

    void AppendAttribute(std::string name, std::string value)
    {
        auto a = std::make_unique<CHostMetaDataAttribute>();
        a->name = std::move(name);
        a->value = std::move(value);
        attributes.push_back(std::move(a));
    }
    // The first attribute of that name, or null.
    const std::string* FindAttribute(std::string_view name) const
    {
        for (const auto& a : attributes)
            if (a->name == name)
                return &a->value;
        return nullptr;
    }
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CHostMetaData::type>("type"),
            Attr<&CHostMetaData::key>("key"),
            List<&CHostMetaData::attributes>(),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

class CHostMetaDatas : public XMLList<CHostMetaDatas, CHostMetaData> {
public:
    static constexpr const char* ElementName = "HostMetaDatas";
};

// The answer to one host-data query: the query's identifier, a result kind, a status and the items.
class CHostMetaDataQueryResult : public XMLRecord<CHostMetaDataQueryResult> {
public:
    static constexpr const char* ElementName = "HostMetaDataQueryResult";
    std::string identifier;
    int32_t resultType = 0; // 1 installed software, 2 processes; others as the query defines
    int32_t status = 0;
    std::string statusText;
    std::unique_ptr<CHostMetaDatas> items = std::make_unique<CHostMetaDatas>();

    CHostMetaDatas& Items()
    {
        if (!items)
            items = std::make_unique<CHostMetaDatas>();
        return *items;
    }
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CHostMetaDataQueryResult::identifier>("identifier"),
            Attr<&CHostMetaDataQueryResult::resultType>("resultType"),
            Attr<&CHostMetaDataQueryResult::status>("status"),
            Attr<&CHostMetaDataQueryResult::statusText>("statusText"),
            Child<&CHostMetaDataQueryResult::items>(),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

class CHostMetaDataQueryResults : public XMLList<CHostMetaDataQueryResults, CHostMetaDataQueryResult> {
public:
    static constexpr const char* ElementName = "HostMetaDataQueryResults";
};

// An IP address of an interface: the id and the address text as its name.
class CIP : public XMLRecord<CIP, CIdNameObject> {
public:
    static constexpr const char* ElementName = "IP";
};

class CInterface : public XMLRecord<CInterface, CIdNameObject> {
public:
    static constexpr const char* ElementName = "Interface";
    int32_t interfaceClassId = 0; // -1: an interface the configuration does not know
    std::string mac;
    bool notConnected = false;
    int32_t standbyDeviceKey = 0; // 0: none
    bool dhcp = false;            // an address of it is leased (not permanent)
    std::string bridge;           // the bridge it is a port of; empty when none
    std::vector<std::unique_ptr<CIP>> ips;

    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CInterface::interfaceClassId>("classId"),
            Attr<&CInterface::mac>("mac"),
            Attr<&CInterface::notConnected>("notConnected"),
            Attr<&CInterface::standbyDeviceKey>("standbyDeviceKey"),
            Attr<&CInterface::dhcp>("dhcp"),
            Attr<&CInterface::bridge>("bridge"),
            List<&CInterface::ips>(),
        };
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};

class CInterfaces : public XMLList<CInterfaces, CInterface> {
public:
    static constexpr const char* ElementName = "Interfaces";
    const CInterface* Find(int32_t id) const
    {
        for (const auto& i : items)
            if (i->id == id)
                return i.get();
        return nullptr;
    }
};

// One listening socket of the host.
class CListenPort : public XMLRecord<CListenPort> {
public:
    static constexpr const char* ElementName = "ListenPort";
    std::string protocol; // "tcp", "tcp6", "udp", "udp6"
    std::string address;
    int32_t port = 0;
    int32_t processId = 0; // 0: not known
    std::string process;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CListenPort::protocol>("protocol"),
            Attr<&CListenPort::address>("address"),
            Attr<&CListenPort::port>("port"),
            Attr<&CListenPort::processId>("processId"),
            Attr<&CListenPort::process>("process"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

class CListenPorts : public XMLList<CListenPorts, CListenPort> {
public:
    static constexpr const char* ElementName = "ListenPorts";
};

// A request for a diagnostic package: the size limit, the comma-separated item list, and in the
// answer the token that names the package.
class CCreateDiagnostic : public XMLRecord<CCreateDiagnostic> {
public:
    static constexpr const char* ElementName = "CreateDiagnostic";
    int64_t size = 0;
    std::string items;
    std::string token;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CCreateDiagnostic::size>("size"),
            Attr<&CCreateDiagnostic::items>("items"),
            Attr<&CCreateDiagnostic::token>("token"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

// The core library's records by element name.
const XMLTypeRegistry& CoreRecordTypes();

} // namespace QvaCore

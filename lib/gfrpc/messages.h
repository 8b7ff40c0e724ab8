// Envelopes of the command interface and the payload records that requests carry.
#pragma once

#include "gfrpc/components.h"
#include "gfrpc/events.h"
#include "gfrpc/secconfig.h"

namespace GFRpc {

// Every record of the message and core libraries by element name.
const QvaCore::XMLTypeRegistry& RecordTypes();

// ---- request payloads ----

class CHostMetaDataQueryParameter : public XMLRecord<CHostMetaDataQueryParameter> {
public:
    static constexpr const char* ElementName = "Parameter";
    std::string value;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {Text<&CHostMetaDataQueryParameter::value>("value")};
        static const XMLFieldTable t(f);
        return t;
    }
};

class CHostMetaDataQuery : public XMLRecord<CHostMetaDataQuery> {
public:
    static constexpr const char* ElementName = "HostMetaDataQuery";
    std::string identifier;
    std::string name; // "getEnvironment", "getFileInfo", "getListenPorts"...
    std::vector<std::unique_ptr<CHostMetaDataQueryParameter>> parameters;
    // The i-th parameter, empty when there are fewer.
    const std::string& Parameter(size_t i) const
    {
        static const std::string empty;
        return i < parameters.size() ? parameters[i]->value : empty;
    }
    void AddParameter(std::string v) { parameters.emplace_back(std::make_unique<CHostMetaDataQueryParameter>())->value = std::move(v); }
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CHostMetaDataQuery::identifier>("identifier"),
            Attr<&CHostMetaDataQuery::name>("name"),
            List<&CHostMetaDataQuery::parameters>(),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};
class CHostMetaDataQueries : public XMLList<CHostMetaDataQueries, CHostMetaDataQuery> {
public:
    static constexpr const char* ElementName = "HostMetaDataQueries";
};

class CHostMetaDataQueryCapabilities : public XMLRecord<CHostMetaDataQueryCapabilities> {
public:
    static constexpr const char* ElementName = "HostMetaDataQueryCapabilities";
    std::vector<std::unique_ptr<CHostMetaDataQueryParameter>> queries; // the query names served
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {List<&CHostMetaDataQueryCapabilities::queries>("Query")};
        static const XMLFieldTable t(f);
        return t;
    }
};

class CScanForChanges : public XMLRecord<CScanForChanges> {
public:
    static constexpr const char* ElementName = "ScanForChanges";
    std::string value;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {Attr<&CScanForChanges::value>("value")};
        static const XMLFieldTable t(f);
        return t;
    }
};

// Which entities the manager wants: those after an id, at most so many.
class CEntityState : public XMLRecord<CEntityState> {
public:
    static constexpr const char* ElementName = "EntityState";
    int64_t lastId = 0;
    int32_t maxEntities = 0;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CEntityState::lastId>("lastId"),
            Attr<&CEntityState::maxEntities>("maxEntities"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

// Which events the manager wants: of one module ("integrity", "loginspection", "antimalware",
// "antimalwarespyware", "norvessa"), after an id, within a time range, at most so many.
class CEventState : public XMLRecord<CEventState> {
public:
    static constexpr const char* ElementName = "EventState";
    std::string type;
    int64_t lastId = 0;
    int64_t secondId = 0;
    int64_t fromTime = 0;
    int64_t toTime = 0;
    int32_t maxEvents = 0;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CEventState::type>("type"),
            Attr<&CEventState::lastId>("lastId"),
            Attr<&CEventState::secondId>("secondId"),
            Attr<&CEventState::fromTime>("fromTime"),
            Attr<&CEventState::toTime>("toTime"),
            Attr<&CEventState::maxEvents>("maxEvents"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

class CRelaySettings : public XMLRecord<CRelaySettings> {
public:
    static constexpr const char* ElementName = "RelaySettings";
    bool enabled = false;
    int32_t port = 4122;
    std::string settings;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CRelaySettings::enabled>("enabled"),
            Attr<&CRelaySettings::port>("port"),
            Attr<&CRelaySettings::settings>("settings"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

class CHardenAgent : public XMLRecord<CHardenAgent> {
public:
    static constexpr const char* ElementName = "HardenAgent";
    bool harden = false;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {Attr<&CHardenAgent::harden>("harden")};
        static const XMLFieldTable t(f);
        return t;
    }
};

class CAmQuarantinedFileRestoreRequest : public XMLRecord<CAmQuarantinedFileRestoreRequest> {
public:
    static constexpr const char* ElementName = "AmQuarantinedFileRestoreRequest";
    std::string quarantineFileId;
    std::string path;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CAmQuarantinedFileRestoreRequest::quarantineFileId>("quarantineFileId"),
            Attr<&CAmQuarantinedFileRestoreRequest::path>("path"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

// ---- response data ----

class CInstallResult : public XMLRecord<CInstallResult> {
public:
    static constexpr const char* ElementName = "InstallResult";
    int32_t result = 0;
    std::string text;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CInstallResult::result>("result"),
            Text<&CInstallResult::text>("text"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

// The update bundle a relay made on request: its file name without ".zip".
class CUpdateBundle : public XMLRecord<CUpdateBundle> {
public:
    static constexpr const char* ElementName = "UpdateBundle";
    std::string name;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {Attr<&CUpdateBundle::name>("name")};
        static const XMLFieldTable t(f);
        return t;
    }
};

// ---- envelopes ----

// One request: its type number, an identifier the response echoes, and at most one payload.
class CRequest : public XMLRecord<CRequest> {
public:
    static constexpr const char* ElementName = "Request";
    int32_t type = 0;
    std::string identifier;
    std::unique_ptr<QvaCore::XMLObject> payload;

    // The payload when it is a T, else null.
    template <class T> const T* Get() const { return dynamic_cast<const T*>(payload.get()); }
    const CSignedSecurityConfiguration* GetSignedSecurityConfiguration() const { return Get<CSignedSecurityConfiguration>(); }
    const CSSLCredential* GetSSLCredential() const { return Get<CSSLCredential>(); }
    const CHostMetaDataQueries* GetHostMetaDataQueries() const { return Get<CHostMetaDataQueries>(); }
    const QvaCore::CCreateDiagnostic* GetCreateDiagnostic() const { return Get<QvaCore::CCreateDiagnostic>(); }
    const CScanForChanges* GetScanForChanges() const { return Get<CScanForChanges>(); }
    const CEntityState* GetEntityState() const { return Get<CEntityState>(); }
    const CEventState* GetEventState() const { return Get<CEventState>(); }
    const CCfUpdateComponents* GetCfUpdateComponents() const { return Get<CCfUpdateComponents>(); }
    const CRelaySettings* GetRelaySettings() const { return Get<CRelaySettings>(); }
    const CHardenAgent* GetHardenAgent() const { return Get<CHardenAgent>(); }

    // Display text of a request type, for logging.
    static const char* TypeToString(int32_t type);
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CRequest::type>("type"),
            Attr<&CRequest::identifier>("identifier"),
            AnyChild<&CRequest::payload, &RecordTypes>("payload"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

// One response: the request's identifier and type, a status code and text, and at most one data record.
class CResponse : public XMLRecord<CResponse> {
public:
    static constexpr const char* ElementName = "Response";
    std::string identifier;
    int32_t type = 0; // the type of the request answered
    int32_t status = 0;
    std::string statusText;
    std::unique_ptr<QvaCore::XMLObject> data;

    template <class T> const T* Get() const { return dynamic_cast<const T*>(data.get()); }
    void SetData(std::unique_ptr<QvaCore::XMLObject> d) { data = std::move(d); }
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CResponse::identifier>("identifier"),
            Attr<&CResponse::type>("type"),
            Attr<&CResponse::status>("status"),
            Attr<&CResponse::statusText>("statusText"),
            AnyChild<&CResponse::data, &RecordTypes>("data"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

class CMessageRequest : public XMLList<CMessageRequest, CRequest> {
public:
    static constexpr const char* ElementName = "MessageRequest";
};

class CMessageResponse : public XMLList<CMessageResponse, CResponse> {
public:
    static constexpr const char* ElementName = "MessageResponse";
};

} // namespace GFRpc

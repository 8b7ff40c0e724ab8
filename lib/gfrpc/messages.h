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
        static const XMLFieldTable t = {Text("value", &CHostMetaDataQueryParameter::value)};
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
        static const XMLFieldTable t = {Attr("identifier", &CHostMetaDataQuery::identifier),
                                        Attr("name", &CHostMetaDataQuery::name),
                                        List(&CHostMetaDataQuery::parameters)};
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
        static const XMLFieldTable t = {List(&CHostMetaDataQueryCapabilities::queries, "Query")};
        return t;
    }
};

class CScanForChanges : public XMLRecord<CScanForChanges> {
public:
    static constexpr const char* ElementName = "ScanForChanges";
    std::string value;
    static const XMLFieldTable& Fields()
    {
        static const XMLFieldTable t = {Attr("value", &CScanForChanges::value)};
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
        static const XMLFieldTable t = {Attr("lastId", &CEntityState::lastId), Attr("maxEntities", &CEntityState::maxEntities)};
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
        static const XMLFieldTable t = {Attr("type", &CEventState::type),         Attr("lastId", &CEventState::lastId),
                                        Attr("secondId", &CEventState::secondId), Attr("fromTime", &CEventState::fromTime),
                                        Attr("toTime", &CEventState::toTime),     Attr("maxEvents", &CEventState::maxEvents)};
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
        static const XMLFieldTable t = {Attr("enabled", &CRelaySettings::enabled), Attr("port", &CRelaySettings::port),
                                        Attr("settings", &CRelaySettings::settings)};
        return t;
    }
};

class CHardenAgent : public XMLRecord<CHardenAgent> {
public:
    static constexpr const char* ElementName = "HardenAgent";
    bool harden = false;
    static const XMLFieldTable& Fields()
    {
        static const XMLFieldTable t = {Attr("harden", &CHardenAgent::harden)};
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
        static const XMLFieldTable t = {Attr("quarantineFileId", &CAmQuarantinedFileRestoreRequest::quarantineFileId),
                                        Attr("path", &CAmQuarantinedFileRestoreRequest::path)};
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
        static const XMLFieldTable t = {Attr("result", &CInstallResult::result), Text("text", &CInstallResult::text)};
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
        static const XMLFieldTable t = {Attr("name", &CUpdateBundle::name)};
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
        static const XMLFieldTable t = {Attr("type", &CRequest::type), Attr("identifier", &CRequest::identifier),
                                        AnyChild("payload", &CRequest::payload, &RecordTypes)};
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
        static const XMLFieldTable t = {Attr("identifier", &CResponse::identifier), Attr("type", &CResponse::type),
                                        Attr("status", &CResponse::status),
                                        Attr("statusText", &CResponse::statusText),
                                        AnyChild("data", &CResponse::data, &RecordTypes)};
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

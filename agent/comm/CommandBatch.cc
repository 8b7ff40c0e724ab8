// The "cmd" command: a batch of RPC requests answered one response each, in order.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agent/comm/CommandHandler.h"
#include "agent/comm/ConnectionThread.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "agent/core/AgentLogWatcher.h"
#include "agent/core/PlatformInfo.h"
#include "agent/config/RSAKey.h"
#include "agent/update/UpdateThread.h"
#include "qvacore/Log.h"
#include "qvacore/hostmetadata.h"
#include "qvacore/http.h"
#include "qvacore/listenports.h"

namespace GFAgent {

namespace {

using Data = std::unique_ptr<QvaCore::XMLObject>;

void SetStatus(GFRpc::CResponse& r, int status, std::string text)
{
    r.status = status;
    r.statusText = std::move(text);
}

Data GetAgentEvents(CConnectionThread* session, GFRpc::CResponse& r)
{
    auto events = std::make_unique<GFRpc::CAgentEvents>();
    SAgentEventReceipt receipt;
    CAgentLogWatcher::FetchAll(*events, session, &receipt);
    SetStatus(r, 0, "");
    // The events leave the store only once the response carrying them has been written.
    session->AfterResponse([receipt, session] { CAgentLogWatcher::ConfirmFetch(receipt, session); });
    return events;
}

Data GetAgentStatus(CConnectionThread* session, GFRpc::CResponse&)
{
    CAgentServices& app = wxGetApp();
    auto status = std::make_unique<GFRpc::CAgentStatus>();
    status->worstEventLevel = app.GetEventStatusLevel();
    if (auto config = app.GetConfigUpdateThread()) {
        status->configurationDigest = config->getConfigurationDigest();
        status->configurationState = static_cast<int32_t>(config->getConfigurationTickCount());
        status->driverState = config->getDriverState();
    }
    status->lastAgentToManager = app.GetLastAgentToMgr();
    status->lastManagerToAgent = app.GetLastMgrToAgent();
    GFRpc::CImScanStatus scan;
    if (app.GetSystemIntegrityStatus(session, scan))
        status->integrityScanStatus = scan.scanInProgress;
    status->updateState = 2;
    if (session->IsLocal()) {
        status->agentFingerprint = app.GetSslOurFingerprint();
        if (auto config = app.GetConfigUpdateThread())
            status->managerUrl = config->getAgentConfigurationQvmUrl();
        std::string manager = app.GetSslManagerFingerprint();
        if (!manager.empty())
            status->managerFingerprint = manager;
    }
    // Reported: the level starts again from nothing.
    app.TakeEventStatusLevel();
    return status;
}

Data GetInstallResult(GFRpc::CResponse& r)
{
    QvaCore::LogTrace(CConnectionThread::s_Trace, "GetInstallResult()");
    CAgentServices& app = wxGetApp();
    auto result = std::make_unique<GFRpc::CInstallResult>();
    std::ifstream log(app.GetInstallationLogPath());
    if (!log.is_open()) {
        SetStatus(r, errno ? errno : ENOENT, strerror(errno ? errno : ENOENT));
    } else {
        std::string line;
        while (std::getline(log, line)) {
            if (line.size() > 1024)
                line.resize(1024);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            result->text += line + "\n";
        }
    }
    const std::string& versionPath = app.GetInstallationVersionPath();
    std::ifstream version(versionPath);
    std::string first;
    if (!version.is_open()) {
        result->text += "\n\nError reading " + versionPath;
    } else {
        std::getline(version, first);
        size_t at = first.find_first_not_of(" \t");
        first = at == std::string::npos ? std::string() : first.substr(at);
        int v[4];
        char tail = 0;
        if (first.empty())
            result->text += "\n\nWarning: old version file was empty.";
        else if (sscanf(first.c_str(), "%d.%d.%d.%d%c", &v[0], &v[1], &v[2], &v[3], &tail) < 4)
            result->text += "\n\nWarning: old version file contained invalid data.";
        else {
            long long number = 0;
            for (int part : v)
                number = number * 100000 + part;
            long long reference = ((9LL * 100000 + 0) * 100000 + 0) * 100000 + 5504;
            result->result = number > reference ? 1 : 0;
        }
    }
    if (r.status == 0 && result->result != 3 && unlink(app.GetInstallationLogPath().c_str()) == 0)
        unlink(versionPath.c_str());
    return result;
}

Data GetInterfaces(GFRpc::CResponse& r)
{
    CAgentServices& app = wxGetApp();
    auto interfaces = std::make_unique<QvaCore::CInterfaces>();
    int code = 0;
    std::string text;
    SetStatus(r, 0, "");
    if (!app.GetInterfaces(*interfaces, true, code, text))
        SetStatus(r, code ? code : 500, text);
    app.SetInterfacesChanged(false);
    app.SetInterfacesReported(true);
    return interfaces;
}

bool SetSecurityConfiguration(const GFRpc::CRequest& request, GFRpc::CResponse& r)
{
    QvaCore::LogTrace(CConnectionThread::s_Trace, "SetSecurityConfiguration()");
    const auto* signedConfig = request.GetSignedSecurityConfiguration();
    if (!signedConfig || signedConfig->content.empty()) {
        QvaCore::LogError("Invalid SecurityConfiguration XML.");
        SetStatus(r, 400, "Invalid SecurityConfiguration XML.");
        return false;
    }
    std::string error = "No configuration thread";
    auto config = wxGetApp().GetConfigUpdateThread();
    if (!config || !config->Update(*signedConfig, &error)) {
        SetStatus(r, 400, error);
        return false;
    }
    wxGetApp().SetInterfacesReported(false);
    return true;
}

Data SetSSLCredential(const GFRpc::CRequest& request, GFRpc::CResponse& r)
{
    const auto* credential = request.GetSSLCredential();
    if (!credential) {
        QvaCore::LogWarning("No SSL credentials supplied with SetSSLCredential command.");
        SetStatus(r, 400, "No SSL credentials supplied with SetSSLCredential command.");
        return nullptr;
    }
    auto copy = std::make_unique<GFRpc::CSSLCredential>();
    copy->id = credential->id;
    copy->name = credential->name;
    copy->type = credential->type;
    copy->fileName = credential->fileName;
    copy->fingerprint = credential->fingerprint;
    if (credential->type != "CAPI") {
        copy->data = credential->data;
        copy->passPhrase = credential->passPhrase;
        // The key is built only to see that it is usable, and dropped at once.
        CRSAKey::FailureReason reason = CRSAKey::UnableToLoadCredentials;
        std::unique_ptr<CRSAKey> key(CRSAKey::Create(*copy, &reason));
        if (!key) {
            SetStatus(r, reason, CRSAKey::toString(reason));
            return nullptr;
        }
        // What goes back to the manager never carries the key.
        copy->data.clear();
        copy->passPhrase.clear();
    }
    return copy;
}

bool RunHostQuery(const GFRpc::CHostMetaDataQuery& query, QvaCore::CHostMetaDataQueryResult& result)
{
    CAgentServices& app = wxGetApp();
    std::string name;
    for (char c : query.name)
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> args;
    for (const auto& p : query.parameters)
        args.push_back(p->value);
    int argc = static_cast<int>(args.size());
    const std::string* argv = args.empty() ? nullptr : args.data();
    if (name == "getlistenports")
        return QvaCore::GetHmdListenPorts(result.resultType, query.Parameter(0), result);
    if (name == "getenvironment")
        return QvaCore::GetHmdEnvironment(query.Parameter(0), result);
    if (name == "getfileinfo")
        return QvaCore::GetHmdFileInfo(query.Parameter(0), result);
    if (name == "getfilecontents")
        return QvaCore::GetHmdFileContents(query.Parameter(0), query.Parameter(1), result);
    if (name == "getdirectorylisting")
        return QvaCore::GetHmdDirectoryListing(query.Parameter(0), query.Parameter(1), result);
    if (name == "getinstalledsoftware")
        return app.GetHmdInstalledSoftware(result, argc, argv);
    if (name == "getregistryvalue")
        return app.GetHmdRegistryValue(result, argc, argv);
    if (name == "getregistrykey")
        return app.GetHmdRegistryKey(result, argc, argv);
    if (name == "getrunningprocesses")
        return app.GetHmdProcesses(result, argc, argv);
    if (name == "getservices")
        return app.GetHmdServices(result, argc, argv);
    if (name == "getwmidata")
        return app.GetHmdWmiData(result, argc, argv);
    if (name == "getusers")
        return app.GetHmdUsers(result, argc, argv);
    if (name == "getgroups")
        return app.GetHmdGroups(result, argc, argv);
    QvaCore::LogError("GetHostMetaData() - unrecognized query '%.64s' will be ignored", query.name.c_str());
    return false;
}

Data GetHostMetaData(const GFRpc::CRequest& request)
{
    QvaCore::LogTrace(CConnectionThread::s_Trace, "GetHostMetaData()");
    const auto* queries = request.GetHostMetaDataQueries();
    if (!queries)
        return nullptr;
    auto results = std::make_unique<QvaCore::CHostMetaDataQueryResults>();
    for (const auto& query : queries->items) {
        auto result = std::make_unique<QvaCore::CHostMetaDataQueryResult>();
        result->identifier = query->identifier;
        QvaCore::LogTrace(CConnectionThread::s_Trace, "Hmd %s: '%.256s' '%.256s' '%.256s'", query->name.c_str(),
                          query->Parameter(0).c_str(), query->Parameter(1).c_str(), query->Parameter(2).c_str());
        if (RunHostQuery(*query, *result))
            results->Add(std::move(result));
    }
    return results;
}

Data GetHostMetaDataQueryCapabilities()
{
    auto caps = std::make_unique<GFRpc::CHostMetaDataQueryCapabilities>();
    for (const char* name : {"getEnvironment", "getFileInfo", "getListenPorts", "getFileContents", "getDirectoryListing",
                             "getInstalledSoftware", "getRunningProcesses", "getUsers", "getGroups"})
        caps->queries.emplace_back(std::make_unique<GFRpc::CHostMetaDataQueryParameter>())->value = name;
    return caps;
}

Data CreateDiagnostic(const GFRpc::CRequest& request, GFRpc::CResponse& r)
{
    QvaCore::LogTrace(CConnectionThread::s_Trace, "CreateDiagnostic()");
    const auto* payload = request.GetCreateDiagnostic();
    if (!payload || payload->size < 0) {
        SetStatus(r, 400, "Size value out of range");
        return nullptr;
    }
    uint32_t mask = CCommandHandler::DiagnosticItemMask(payload->items);
    int code = 0;
    std::string token;
    auto answer = std::make_unique<QvaCore::CCreateDiagnostic>();
    answer->size = payload->size;
    answer->items = payload->items;
    if (!wxGetApp().CreateDiagnostic(mask, static_cast<uint64_t>(payload->size), code, token)) {
        SetStatus(r, code ? code : 500, token);
        return nullptr;
    }
    answer->token = token;
    return answer;
}

// A module's answer arrives as XML text; it goes out as the record it holds.
// A module that is not running answers false and leaves code and text alone: 503, or 501 for the
// modules this platform does not have at all.
Data ModuleAnswer(bool ok, int code, const std::string& message, GFRpc::CResponse& r, bool built = true)
{
    if (!ok) {
        if (code == 0 && message.empty())
            SetStatus(r, built ? 503 : 501, built ? "Service Unavailable" : "Not Implemented");
        else
            SetStatus(r, code ? code : 500, message);
        return nullptr;
    }
    std::string error;
    Data data = GFRpc::RecordTypes().Parse(message, &error);
    if (!data) {
        QvaCore::LogError("Unreadable module answer: %.256s", error.c_str());
        SetStatus(r, 500, "Internal Server Error");
        return nullptr;
    }
    SetStatus(r, 0, "");
    return data;
}

Data GetEntities(CConnectionThread* session, const GFRpc::CRequest& request, GFRpc::CResponse& r)
{
    const auto* state = request.GetEntityState();
    if (!state) {
        SetStatus(r, 400, "Bad Request");
        return nullptr;
    }
    int code = 0;
    std::string message;
    bool ok = wxGetApp().GetEntities(session, state->lastId, state->maxEntities, code, message);
    return ModuleAnswer(ok, code, message, r);
}

Data GetEvents(CConnectionThread* session, const GFRpc::CRequest& request, GFRpc::CResponse& r)
{
    const auto* state = request.GetEventState();
    if (!state) {
        SetStatus(r, 400, "Bad Request");
        return nullptr;
    }
    CAgentServices& app = wxGetApp();
    int code = 0;
    std::string message;
    bool ok = false;
    const std::string& type = state->type;
    if (type == "integrity") {
        ok = app.GetEventsIntegrity(session, state->lastId, state->secondId, state->fromTime, state->toTime,
                                    state->maxEvents, code, message);
    } else if (type == "loginspection") {
        ok = app.GetEventsLogInspection(session, state->lastId, state->fromTime, state->toTime, state->maxEvents, code,
                                        message);
    } else if (type == "antimalware" || type == "antimalwarespyware" || type == "norvessa") {
        if (type == "antimalware")
            ok = app.GetEventsAntiMalware(session, state->lastId, state->fromTime, state->toTime, state->maxEvents,
                                          code, message);
        else if (type == "antimalwarespyware")
            ok = app.GetEventsAntiSpyware(session, state->lastId, state->fromTime, state->toTime, state->maxEvents,
                                          code, message);
        else
            ok = app.GetEventsNorvessa(session, state->lastId, state->fromTime, state->toTime, state->maxEvents, code,
                                       message);
    } else {
        SetStatus(r, 400, "Type value not recognized");
        return nullptr;
    }
    return ModuleAnswer(ok, code, message, r);
}

Data GetDatabaseInfo(CConnectionThread* session, GFRpc::CResponse& r)
{
    int code = 0;
    std::string text;
    auto infos = std::make_unique<GFRpc::CDatabaseInfos>();
    for (const auto& info : wxGetApp().GetDatabaseInfo(session, code, text)) {
        auto& record = infos->AddNew();
        record.name = info.name;
        record.guid = info.guid;
        record.creationTime = info.creationTime;
        record.version = static_cast<int32_t>(info.schemaVersion);
        if (info.tableSeqSum)
            record.SetTableSeqSum(*info.tableSeqSum);
    }
    if (code != 0)
        SetStatus(r, code, text);
    return infos;
}

}  // namespace

uint32_t CCommandHandler::DiagnosticItemMask(const std::string& items)
{
    static const std::pair<const char*, uint32_t> kItems[] = {{"DUMP", 0x01}, {"IDFL", 0x02}, {"LOGS", 0x04},
                                                              {"PCAP", 0x08}, {"PROC", 0x10}, {"SAPI", 0x20},
                                                              {"SYSI", 0x40}, {"DRVR", 0x80}};
    uint32_t mask = 0;
    std::vector<std::string> list;
    Tokenize(list, items, ",");
    for (auto item : list) {
        for (char& c : item)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const auto& [name, bit] : kItems)
            if (item == name)
                mask |= bit;
    }
    return mask;
}

bool CCommandHandler::ProcessRequests(CConnectionThread* session, const std::string&, std::istream& body, int&,
                                      std::string&, std::ostream& out, std::unique_ptr<std::istream>&)
{
    QvaCore::LogTrace(s_Trace, "ProcessRequests()");
    std::string xml(std::istreambuf_iterator<char>(body), {});
    GFRpc::CMessageRequest batch;
    std::string error;
    if (!batch.Parse(xml, &error)) {
        QvaCore::LogError("Error decoding received XML");
        return false;
    }
    QvaCore::LogTrace(s_Trace, "ProcessRequests() - got %llu requests.", static_cast<unsigned long long>(batch.size()));
    GFRpc::CMessageResponse answer;
    for (const auto& request : batch) {
        auto& response = answer.AddNew();
        if (!ProcessRequest(session, *request, response))
            return false;
    }
    out << answer.ToXML();
    return true;
}

bool CCommandHandler::ProcessRequest(CConnectionThread* session, const GFRpc::CRequest& request,
                                     GFRpc::CResponse& response)
{
    QvaCore::LogTrace(s_Trace, "ProcessRequest()");
    CAgentServices& app = wxGetApp();
    response.identifier = request.identifier;
    response.type = request.type;
    const char* display = GFRpc::CRequest::TypeToString(request.type);
    bool allowed = request.type == 2 || request.type == 23 || session->IsAuthenticated();
    if (!allowed) {
        SetStatus(response, 403, "Forbidden");
        return true;
    }
    if (!session->IsLocal())
        session->LogQvmCommand(display ? display : "unknown");
    bool output = true;
    if (!app.CommandHook(true, session, &request, &response, &output))
        return false;

    bool ok = true;
    Data data;
    switch (request.type) {
    case 1: data = GetAgentEvents(session, response); break;
    case 2: data = GetAgentStatus(session, response); break;
    case 3: data = GetInstallResult(response); break;
    case 4: data = GetInterfaces(response); break;
    case 5: ok = SetSecurityConfiguration(request, response); break;
    case 6: {
        auto credentials = std::make_unique<GFRpc::CSSLCredentials>();
        SetStatus(response, 0, "");
        GetPlatformCredentials(*credentials, response.status, response.statusText);
        data = std::move(credentials);
        break;
    }
    case 7: data = SetSSLCredential(request, response); ok = data != nullptr; break;
    case 8: data = GetHostMetaData(request); break;
    case 9: data = GetHostMetaDataQueryCapabilities(); break;
    case 10: data = CreateDiagnostic(request, response); ok = data != nullptr; break;
    case 11:
        if (const auto* scan = request.GetScanForChanges())
            app.OnSystemIntegrityCommand(false, scan->value);
        else
            SetStatus(response, 400, "No scan request supplied");
        break;
    case 12: app.OnSystemIntegrityCommand(true, ""); break;
    case 13: data = GetEntities(session, request, response); break;
    case 14: data = GetEvents(session, request, response); break;
    case 15: data = GetDatabaseInfo(session, response); break;
    case 22:
    case 23:
    case 24:
    case 26: {
        int status = 0;
        std::string text;
        const int type = request.type;
        if (type == 22 && request.GetCfUpdateComponents())
            app.RequestCfUpdate(*request.GetCfUpdateComponents(), status, text);
        else if (type == 22)
            status = 400, text = "Missing update request";
        else if (type == 23)
            data = app.GetCfComponentInfo(status, text);
        else if (type == 24 && request.GetRelaySettings())
            app.SetRelayServer(*request.GetRelaySettings(), status, text);
        else if (type == 24)
            status = 400, text = "Missing relay settings";
        else
            app.CreateUpdateBundle(status, text);
        SetStatus(response, status, text);
        break;
    }
    case 25:
        if (const auto* harden = request.GetHardenAgent(); harden && app.HardenAgent(harden->harden, true))
            SetStatus(response, 0, "");
        else
            SetStatus(response, 500, "Unable to change the harden agent option");
        break;
    default:
        QvaCore::LogWarning("Unknown command type received.");
        SetStatus(response, 404, "Unrecognized command");
        break;
    }
    if (!app.CommandHook(false, session, &request, &response, &ok))
        return false;
    if (data)
        response.SetData(std::move(data));
    return true;
}

}  // namespace GFAgent

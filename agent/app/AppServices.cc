// Services of the application object to the other threads.

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent/comm/CreateDiagnosticThread.h"
#include "agent/comm/InterfaceWatcherThread.h"
#include "agent/comm/ListenThread.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/app/AgentApp.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/AgentEnvironment.h"
#include "agent/core/PlatformInfo.h"
#include "agent/events/LogReaderThread.h"
#include "agent/events/AntiMalware.h"
#include "agent/events/Nvs.h"
#include "agent/events/SSLCertThread.h"
#include "agent/integrity/SystemIntegrityThread.h"
#include "agent/loginspect/LogInspectionThread.h"
#include "qvacore/Log.h"
#include "qvacore/records.h"
#include "qvacore/Process.h"
#include "qvacore/interfaces.h"

namespace {

// An address label: a ':' after the first character of the name.
bool IsLogicalInterface(const std::string& name)
{
    size_t colon = name.find(':');
    return colon != std::string::npos && colon > 0;
}

}  // namespace

bool CAgentApp::GetInterfaces(QvaCore::CInterfaces& interfaces, bool withAddresses, int& code, std::string& text)
{
    if (!QvaCore::GetPlatformInterfaces(interfaces, withAddresses, code, text))
        return false;
    auto& items = interfaces.items;
    for (size_t i = 0; i < items.size();) {
        if (!IsLogicalInterface(items[i]->name)) {
            ++i;
            continue;
        }
        const std::string& mac = items[i]->mac;
        std::string device = items[i]->name.substr(0, items[i]->name.find(':'));
        // Paired by hardware address; a device without one pairs only with its own name, so that two
        // address-less devices never share addresses.
        QvaCore::CInterface* partner = nullptr;
        for (size_t j = 0; j < items.size() && !partner; ++j)
            if (j != i && !IsLogicalInterface(items[j]->name) && items[j]->mac == mac &&
                (!mac.empty() || items[j]->name == device))
                partner = items[j].get();
        if (partner)
            for (auto& ip : items[i]->ips)
                partner->ips.push_back(std::move(ip));
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return true;
}

QvaCore::CExecResult CAgentApp::Execute(const std::string& command, const std::vector<std::string>& arguments,
                                        unsigned timeoutMs)
{
    std::string joined;
    for (const auto& argument : arguments)
        joined += (joined.empty() ? "" : " ") + argument;
    QvaCore::LogTrace(s_Trace, "Executing: %.256s %s", command.c_str(), joined.c_str());
    std::vector<std::string> argv{command};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return QvaCore::Execute(argv, timeoutMs, 16u << 20, GFAgent::GetAgentEnvironment());
}

void CAgentApp::SetWallClock(std::function<time_t()> clock)
{
    std::lock_guard lock(m_ClockLock);
    m_WallClock = std::move(clock);
}

void CAgentApp::CheckForClockChange(bool force)
{
    std::lock_guard lock(m_ClockLock);
    time_t now = m_WallClock ? m_WallClock() : time(nullptr);
    uint32_t ticks = QvaCore::SystemTickCount();
    if (now == 0 || now == static_cast<time_t>(-1))
        return;
    uint32_t elapsed = ticks - m_AnchorTicks;
    time_t expected = m_AnchorTime + static_cast<time_t>((static_cast<uint64_t>(elapsed) + 500) / 1000);
    if (expected == now) {
        if (elapsed > 59999) {
            m_AnchorTime = expected;
            m_AnchorTicks = ticks;
        }
        return;
    }
    auto config = Held(m_pConfigThread);
    if (!config)
        return;
    long long shift = static_cast<long long>(now) - static_cast<long long>(expected);
    unsigned long long distance = shift < 0 ? -shift : shift;
    if (distance <= 1 && !force)
        return;
    int maximum = config->getAgentConfigurationMaxClockShift();
    if (IsActivated() && distance > static_cast<unsigned long long>(maximum < 0 ? 0 : maximum))
        QvaCore::LogWarning("5004|%lu|%lu", static_cast<unsigned long>(expected), static_cast<unsigned long>(now));
    m_AnchorTime = now;
    m_AnchorTicks = ticks;
}

bool CAgentApp::CreateDiagnostic(uint32_t items, uint64_t sizeLimit, int& code, std::string& message)
{
    std::lock_guard lock(m_DiagnosticLock);
    if (m_pDiagnosticThread) {
        if (m_pDiagnosticThread->IsStarted() && m_pDiagnosticThread->isRunning()) {
            code = 503;
            message = "Diagnostic generation in progress for token " + m_pDiagnosticThread->GetToken();
            return false;
        }
        m_pDiagnosticThread.reset();
    }
    auto thread = std::make_unique<GFAgent::CCreateDiagnosticThread>(items, sizeLimit, m_DiagDir.empty() ? "diag" : m_DiagDir);
    if (!thread->start(50, true)) {
        code = 500;
        message = "Failed to create diagnostic thread";
        return false;
    }
    m_pDiagnosticThread = std::move(thread);
    while (m_pDiagnosticThread->isRunning() && !m_pDiagnosticThread->IsStarted() && !m_bTerminate)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (m_pDiagnosticThread->IsStarted()) {
        message = m_pDiagnosticThread->GetToken();
        return true;
    }
    code = m_pDiagnosticThread->GetStatusCode();
    message = m_pDiagnosticThread->GetStatusText();
    return false;
}

bool CAgentApp::GetDiagnosticResult(const std::string& token, int& code, std::string& message, std::string& path)
{
    std::lock_guard lock(m_DiagnosticLock);
    // A token names a file in the diagnostic directory: digits only.
    if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) {
        code = 404;
        message = "Not Found";
        return false;
    }
    if (m_pDiagnosticThread && m_pDiagnosticThread->GetToken() == token && m_pDiagnosticThread->isRunning()) {
        code = 503;
        message = "Service Unavailable - diagnostic report still in progress";
        return false;
    }
    if (m_pDiagnosticThread && m_pDiagnosticThread->GetToken() == token && m_pDiagnosticThread->IsFailed()) {
        code = m_pDiagnosticThread->GetStatusCode();
        message = m_pDiagnosticThread->GetStatusText();
        return false;
    }
    std::string package = GFAgent::CCreateDiagnosticThread::PackagePath(m_DiagDir.empty() ? "diag" : m_DiagDir, token);
    if (access(package.c_str(), F_OK) != 0) {
        code = 404;
        message = "Not Found";
        return false;
    }
    path = package;
    return true;
}

bool CAgentApp::Authenticate(const std::string& password)
{
    auto config = Held(m_pConfigThread);
    std::string harden = config ? config->getAgentHardenPassword() : std::string();
    if (harden.empty())
        return true;
    if (harden.size() != password.size())
        return false;
    return CRYPTO_memcmp(harden.data(), password.data(), harden.size()) == 0;
}

bool CAgentApp::AgentConfigHmdCB(const QvaCore::CHostMetaData& item)
{
    if (item.type == "environmentVariable")
        GFAgent::SetEnvironmentVariable(item.key, item.attributes.empty() ? std::string() : item.attributes[0]->value);
    return true;
}

void CAgentApp::ApplyConfigHostMetaData()
{
    if (auto config = Held(m_pConfigThread))
        config->getAgentConfigurationHostMetaDatas(
            [this](const QvaCore::CHostMetaData& item) { return AgentConfigHmdCB(item); });
}

bool CAgentApp::IsFinishedInitializing() const
{
    auto config = Held(m_pConfigThread);
    auto listener = Held(m_pListenThread);
    return !m_bTerminate && config && config->getConfigOK() && listener && listener->IsListening();
}

bool CAgentApp::ActivateWithManager(const std::string& url, int value, const std::map<std::string, std::string>& params,
                                    std::string& out)
{
    {
        std::lock_guard lock(m_ActivationLock);
        m_ActivationUrl = url;
        m_ActivationValue = value;
    }
    auto listener = Held(m_pListenThread);
    if (url.empty() || !listener)
        return true;
    return listener->InitiateActivation(url, value, params, out);
}

void CAgentApp::SuspendHeartbeatsTemporarily(bool suspend)
{
    if (auto listener = Held(m_pListenThread))
        listener->SuspendHeartbeatsTemporarily(suspend, 0);
}

int CAgentApp::UpdateLastHeartbeatTimestamp(bool value)
{
    if (value)
        ++m_EarlyHeartbeatRequests;
    auto listener = Held(m_pListenThread);
    return listener ? listener->UpdateLastHeartbeatTimestamp(false, value) : 0;
}

bool CAgentApp::SetHeartbeatUserParams(const std::map<std::string, std::string>& params)
{
    auto listener = Held(m_pListenThread);
    return listener && listener->SetHeartbeatUserParams(params);
}

int CAgentApp::GetListenIpVersion() const
{
    auto listener = Held(m_pListenThread);
    return listener ? listener->GetListenIpVersion() : 0;
}

bool CAgentApp::IsListenPortOpen(uint8_t version, uint16_t port) const
{
    auto watcher = Held(m_pInterfaceWatcher);
    return watcher && watcher->IsListenPortOpen(version, port);
}

void CAgentApp::OnInterfacesChanged()
{
    if (auto watcher = Held(m_pInterfaceWatcher))
        watcher->OnInterfacesChanged();
}

bool CAgentApp::IsSystemIntegrityScanRunning() const
{
    auto integrity = Held(m_pSystemIntegrityThread);
    return !m_bTerminate && integrity && integrity->isRunning() && integrity->IsSystemIntegrityScanRunning();
}

bool CAgentApp::GetEntities(QvaCore::CRunnable* caller, int64_t lastId, int maxEntities, int& code,
                            std::string& message)
{
    auto integrity = Held(m_pSystemIntegrityThread);
    return integrity && integrity->GetEntities(caller, lastId, maxEntities, code, message);
}

bool CAgentApp::GetEventsIntegrity(QvaCore::CRunnable* caller, int64_t lastId, int64_t secondId, int64_t from,
                                   int64_t to, int limit, int& code, std::string& message)
{
    auto integrity = Held(m_pSystemIntegrityThread);
    return integrity && integrity->GetEvents(caller, lastId, secondId, from, to, limit, code, message);
}

bool CAgentApp::GetSystemIntegrityStatus(QvaCore::CRunnable* caller, GFRpc::CImScanStatus& status)
{
    auto integrity = Held(m_pSystemIntegrityThread);
    if (!integrity)
        return false;
    integrity->GetStatus(caller, status);
    return true;
}

void CAgentApp::OnReceivedExternalEntityData(std::unique_ptr<GFRpc::CSqlEntitys> entities, bool realtime)
{
    auto integrity = Held(m_pSystemIntegrityThread);
    if (!integrity) {
        QvaCore::LogWarning("CAgentApp::OnReceivedExternalEntityData() - IM thread not running.");
        return;
    }
    integrity->OnReceivedExternalEntityData(std::move(entities), realtime);
}

void CAgentApp::OnExternalScanAborted()
{
    if (auto integrity = Held(m_pSystemIntegrityThread))
        integrity->OnExternalScanAborted();
}

bool CAgentApp::GetEventsLogInspection(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to, int limit,
                                       int& code, std::string& message)
{
    auto events = GFAgent::CLogInspectionThread::GetEvents(caller, lastId, from, to, limit, code, message);
    if (!events)
        return false;
    message = events->ToXML();
    return true;
}

bool CAgentApp::GetEventsAntiMalware(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to, int limit,
                                     int& code, std::string& message)
{
    auto events = GFAgent::CAntiMalware::GetAmEvents(caller, lastId, from, to, limit, code, message);
    if (!events)
        return false;
    message = events->ToXML();
    return true;
}

bool CAgentApp::GetEventsAntiSpyware(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to, int limit,
                                     int& code, std::string& message)
{
    auto events = GFAgent::CAntiMalware::GetAsEvents(caller, lastId, from, to, limit, code, message);
    if (!events)
        return false;
    message = events->ToXML();
    return true;
}

bool CAgentApp::GetEventsNorvessa(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to, int limit,
                                  int& code, std::string& message)
{
    auto events = GFAgent::CNvs::GetNvsEvents(caller, lastId, from, to, limit, code, message);
    if (!events)
        return false;
    message = events->ToXML();
    return true;
}

bool CAgentApp::GetLogFilename(int driver, std::string& name) const
{
    auto reader = Held(m_pLogReaderThread);
    return reader && reader->GetLogFilename(driver, name);
}

bool CAgentApp::GetLogData(int driver, long from, long to, const std::string& label,
                           bool (*callback)(void*, long, long, const std::string&), void* context)
{
    auto reader = Held(m_pLogReaderThread);
    if (!reader || m_bTerminate)
        return m_bTestMode;
    return reader->GetLogData(GFAgent::_Driver(driver), from, to, label, callback, context);
}

int CAgentApp::GetInterfaceID(int deviceId) const
{
    auto config = Held(m_pConfigThread);
    return config ? config->getInterfaceID(deviceId) : 0;
}

int CAgentApp::GetInterfaceIndex(const std::string& name) const
{
    auto config = Held(m_pConfigThread);
    return config ? config->getInterfaceIndex(name) : 0;
}

bool CAgentApp::PerformCacheMaintenance()
{
    bool ok = true;
    if (auto reader = Held(m_pLogReaderThread))
        ok = reader->PerformCacheMaintenance() && ok;
    if (auto ssl = Held(m_pSSLCertThread))
        ok = ssl->PerformCacheMaintenance() && ok;
    m_GroupCache.Cull();
    m_UserCache.Cull();
    if (GFAgent::DeferredSchemas())
        GFAgent::CatchUpDeferredSchemas();
    return ok;
}

void CAgentApp::SetIMUTCOffset()
{
    if (auto config = GetConfigUpdateThread())
        config->SetTimeZone(int32_t(GFAgent::GetLocalUTCOffset()));
}

void CAgentApp::OnNvsConfiguration(const GFRpc::CSecurityConfiguration& config)
{
    GFAgent::CNvs::UpdateConfig(config, GetProgramDir(), GetWorkingDir());
}

void CAgentApp::AddNvsEvent(QvaCore::CRunnable* caller, GFRpc::CSqlNvsEvent& event)
{
    GFAgent::CNvs::RecordEvent(caller, event);
}

bool CAgentApp::GetConfigurationTick(uint32_t& tick) const
{
    auto config = Held(m_pConfigThread);
    if (!config)
        return false;
    tick = config->getConfigurationTickCount();
    return true;
}

void CAgentApp::GetSyslogConfiguration(const char* component, bool& enabled, std::string& host, int& port,
                                       int& facility, int& format) const
{
    if (auto config = Held(m_pConfigThread))
        config->getAgentConfigurationSyslog(&enabled, &host, &port, &facility, &format, component);
}

void CAgentApp::GetHostIdentity(std::string& hostName, int& hostId, std::string& tenantId,
                                std::string& tenantName) const
{
    if (auto config = Held(m_pConfigThread)) {
        config->getAgentConfigurationHostIdentity(&hostName, &hostId);
        config->getAgentConfigurationTenantInfo(&tenantId, &tenantName);
    }
}

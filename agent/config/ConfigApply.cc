// The configuration thread's request queue, start-up and apply loop: a queued configuration is stored,
// written as enciphered filter XML, compiled by qvc and loaded into the module.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/config/PacketDriverInterface.h"
#include "agent/core/AgentServices.h"
#include "agent/core/PlatformInfo.h"
#include "agent/config/RSAKey.h"
#include "common/qva_blacklist.h"
#include "qvacore/Files.h"
#include "qvacore/Log.h"
#include "qvacore/Process.h"
#include "qvacore/Settings.h"
#include "qvacore/Time.h"
#include "qvacore/Util.h"
#include "qvacore/interfaces.h"

namespace GFAgent {

namespace {

constexpr const char* kTrace = "Cfg";
constexpr unsigned kApplySpacingMs = 2000;
// How often an idle thread looks at the module: a module that restarted is taken back within this.
constexpr unsigned kModuleCheckMs = 5000;
// Bounds on the compiler run and on the manager host look-ups before an apply.
constexpr unsigned kCompilerTimeoutMs = 15 * 60 * 1000;
constexpr unsigned kResolveTimeoutMs = 5000;
constexpr int kDefaultWaitSeconds = 120;
constexpr int kMaxWaitSeconds = 24 * 3600;

// Interface hardware addresses compare as lower-case hexadecimal without separators (the module
// lists them so, the host with colons).
std::string MacKey(const std::string& mac)
{
    std::string key;
    for (char c : mac)
        if (isxdigit(static_cast<unsigned char>(c)))
            key += char(tolower(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace

std::mutex CConfigUpdateThread::s_PendingUpdateListCS;
CConfigUpdateDataPtrList CConfigUpdateThread::s_PendingUpdateList;

// ---- request records ----

void CConfigUpdateData::AddRef()
{
    int64_t count = m_RefCount.load();
    while (!m_RefCount.compare_exchange_weak(count, count + 1)) {
    }
}

bool CConfigUpdateData::Release()
{
    int64_t count = m_RefCount.load();
    while (!m_RefCount.compare_exchange_weak(count, count - 1)) {
    }
    return count == 1;
}

size_t CConfigUpdateThread::PendingUpdateCount()
{
    std::lock_guard<std::mutex> lock(s_PendingUpdateListCS);
    return s_PendingUpdateList.size();
}

// ---- update requests ----

namespace {

// A version as its dot-separated numbers ("7", "9.0.12"); false for any other text.
bool VersionNumbers(const std::string& text, std::vector<uint64_t>& numbers)
{
    numbers.clear();
    size_t at = 0;
    while (at <= text.size()) {
        size_t dot = text.find('.', at);
        std::string part = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        numbers.push_back(std::stoull(part));
        if (dot == std::string::npos)
            break;
        at = dot + 1;
    }
    return !numbers.empty();
}

std::string TimeText(int64_t seconds)
{
    if (seconds == 0)
        return "unknown";
    time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    char text[32] = "unknown";
    if (gmtime_r(&t, &parts))
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace

std::string CConfigUpdateThread::OlderThanInstalledHaveLock(const std::string& version, int64_t signingTime) const
{
    if (!m_pSecurityConfiguration || m_SignedText.empty())
        return std::string();  // nothing signed installed (also after a reset): nothing to compare with
    const std::string& installed = m_pSecurityConfiguration->version;
    int64_t installedTime = m_SigningTime;
    std::vector<uint64_t> ours, theirs;
    int order = 0;
    if (VersionNumbers(version, ours) && VersionNumbers(installed, theirs))
        order = ours < theirs ? -1 : ours > theirs ? 1 : 0;
    if (order == 0 && signingTime != 0 && installedTime != 0)
        order = signingTime < installedTime ? -1 : 0;
    if (order >= 0)
        return std::string();
    return QvaCore::Format("Refused a configuration older than the installed one: version '%.32s' signed %s, "
                           "installed version '%.32s' signed %s",
                           version.c_str(), TimeText(signingTime).c_str(), installed.c_str(),
                           TimeText(installedTime).c_str());
}

bool CConfigUpdateThread::Update(const GFRpc::CSignedSecurityConfiguration& signedConfig, std::string* error)
{
    std::string ignored;
    std::string& text = error ? *error : ignored;
    std::unique_ptr<GFRpc::CSecurityConfiguration> config;
    std::string signedText, digest;
    int64_t signingTime = 0;
    if (!ValidateWithAgentKeys(signedConfig, &config, &signedText, &digest, &text, &signingTime))
        return false;  // the rejected configuration goes with `config`
    // An older configuration sent again would roll the policy back. The refusal is an agent event
    // (2090, its text naming both versions and signing times), so the manager learns of it. Most are
    // refused here at once; the thread judges again when it takes the request, against what is
    // installed then (requests queued side by side, one applied after this check).
    {
        std::lock_guard<std::mutex> lock(m_ConfigCS);
        text = OlderThanInstalledHaveLock(config->version, signingTime);
    }
    if (!text.empty()) {
        QvaCore::LogError("2090|%.256s", text.c_str());
        return false;
    }
    auto* request = new CConfigUpdateData(std::move(config), signedText, digest);
    request->m_bOrdered = true;
    request->m_SigningTime = signingTime;
    return Submit(request, &text);
}

bool CConfigUpdateThread::Update(std::unique_ptr<GFRpc::CSecurityConfiguration> configuration,
                                 const std::string& signedText, const std::string& digest, std::string* error)
{
    return Submit(new CConfigUpdateData(std::move(configuration), signedText, digest), error);
}

bool CConfigUpdateThread::Submit(CConfigUpdateData* request, std::string* error)
{
    int seconds = kDefaultWaitSeconds;
    if (const QvaCore::CSettings* settings = QvaCore::CSettings::Get())
        settings->Read("ConfigurationUpdateWaitInSec", &seconds);
    // Every wait has a bound, and a wait of nothing would give up on every request.
    if (seconds < 1)
        seconds = 1;
    if (seconds > kMaxWaitSeconds)
        seconds = kMaxWaitSeconds;

    QvaCore::LogTrace(kTrace, "Update()");
    std::string message;
    bool result = false;
    bool timedOut = false;
    {
        // Held from before the request is queued until the wait, so the result cannot come first.
        std::unique_lock<std::mutex> lock(request->m_Lock);
        {
            std::lock_guard<std::mutex> queue(s_PendingUpdateListCS);
            s_PendingUpdateList.push_back(request);
        }
        Awaken();
        QvaCore::LogTrace(kTrace, "Update() - waiting up to %d seconds for update to complete.", seconds);
        if (!request->m_Signal.wait_for(lock, std::chrono::seconds(seconds), [request] { return request->m_bDone; })) {
            // From here the thread tells the others itself when it applies the request later.
            request->m_bAbandoned = true;
            timedOut = true;
            QvaCore::LogError("5002|");
            message = "Operation timed out";
        } else {
            result = request->m_bResult;
            if (!result)
                message = request->m_Refusal.empty() ? "Update failed - check agent events for cause" : request->m_Refusal;
        }
    }
    if (timedOut) {
        // A request the thread has not taken leaves the queue before it is deleted; one it has taken
        // holds the thread's reference.
        bool removed = false;
        {
            std::lock_guard<std::mutex> queue(s_PendingUpdateListCS);
            for (auto it = s_PendingUpdateList.begin(); it != s_PendingUpdateList.end(); ++it) {
                if (*it == request) {
                    s_PendingUpdateList.erase(it);
                    removed = true;
                    break;
                }
            }
        }
        if (removed)
            QvaCore::LogTrace(kTrace, "Update() - request was not picked up by the update thread, deleting it.");
    }
    if (request->Release())
        delete request;

    if (error)
        *error = message;
    if (result) {
        QvaCore::LogTrace(kTrace, "Update() - configuration applied successfully.");
        m_bFanOutOwed = false;
        wxGetApp().OnSecurityConfigurationChanged();
    } else {
        QvaCore::LogTrace(kTrace, "Update() - %.256s", message.c_str());
    }
    return result;
}

void CConfigUpdateThread::Update()
{
    {
        std::lock_guard<std::mutex> queue(s_PendingUpdateListCS);
        s_PendingUpdateList.push_back(nullptr);
    }
    Awaken();
}

bool CConfigUpdateThread::Reset(QvaCore::CRunnable*)
{
    auto empty = std::make_unique<GFRpc::CSecurityConfiguration>();
    empty->reset = true;
    bool result = Update(std::move(empty), std::string(), std::string(), nullptr);
    if (result) {
        BlacklistClear(QVA_BLACKLIST_IPV4, false);
        BlacklistClear(QVA_BLACKLIST_IPV6, false);
    }
    return result;
}

bool CConfigUpdateThread::ValidateWithAgentKeys(const GFRpc::CSignedSecurityConfiguration& signedConfig,
                                                std::unique_ptr<GFRpc::CSecurityConfiguration>* config,
                                                std::string* signedText, std::string* digest, std::string* error,
                                                int64_t* signingTime)
{
    CAgentServices& app = wxGetApp();
    bool result = false;
    app.WithCertificates([&](X509* ours, X509* manager, X509_STORE* trust) {
        SVerifyKeys keys;
        keys.cert = ours;
        keys.managerCert = manager;
        keys.trust = trust;
        keys.loadKey = [&app] {
            bool protectedKey = false, rewrite = false;
            return app.GetSslOurCertificatePrivateKey(protectedKey, rewrite);
        };
        result = ValidateSignedConfig(signedConfig, config, signedText, digest, error, keys, signingTime);
    });
    return result;
}

// ---- start-up and the loop ----

void CConfigUpdateThread::OnRun()
{
    QvaCore::LogTrace(kTrace, "OnRun()");
    CAgentServices& app = wxGetApp();
    if (m_bDeviceFromApp && app.IsTestMode()) {
        m_bTestMode = true;
        m_DevicePath = "/dev/null";
    }
    const std::string& file = app.GetConfigFile();
    if (access(file.c_str(), R_OK) != 0) {
        InstallConfiguration(std::make_unique<GFRpc::CSecurityConfiguration>(), std::string(), std::string());
    } else {
        std::stringstream text;
        GFRpc::CSignedSecurityConfiguration signedConfig;
        {
            std::ifstream in(file, std::ios::binary);
            text << in.rdbuf();
            std::string signedText;
            bool opened = in && SignedTextFromFile(text.str(), &signedText);
            if (in && !opened)
                QvaCore::LogError("The stored configuration %.128s was sealed on another machine or is damaged",
                                  file.c_str());
            if (!opened || !signedConfig.Parse(signedText) || signedConfig.content.empty()) {
                QvaCore::LogError("Unable to load signed security profile from file %.128s", file.c_str());
                app.Terminate(false);
                return;
            }
        }
        std::unique_ptr<GFRpc::CSecurityConfiguration> config;
        std::string signedText, digest, error;
        int64_t signingTime = 0;
        if (!ValidateWithAgentKeys(signedConfig, &config, &signedText, &digest, &error, &signingTime)) {
            app.Terminate(false);
            return;
        }
        ApplyOverrides(config.get(), QvaCore::CSettings::Get());
        InstallConfiguration(std::move(config), std::move(signedText), std::move(digest));
        std::lock_guard<std::mutex> lock(m_ConfigCS);
        m_SigningTime = signingTime;
    }
    OpenDriver(true);
    if (const QvaCore::CSettings* settings = QvaCore::CSettings::Get()) {
        std::string trace;
        std::shared_ptr<qvi_handle_s> driver = Driver();
        if (settings->Read("DriverTrace", &trace) && driver) {
            char buffer[1024] = {};
            trace.copy(buffer, sizeof buffer);
            ShowErrors("SET_TRACE_CONFIG", qvi_set_trace_config(driver.get(), buffer));
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_ConfigCS);
        m_TickStamp = QvaCore::SystemTickCount();
    }
    m_bConfigOK = true;
    UpdateKernelLoop();
}

void CConfigUpdateThread::OnExit()
{
    QvaCore::LogTrace(kTrace, "OnExit()");
    CloseDriver();
}

void CConfigUpdateThread::UpdateKernelLoop()
{
    QvaCore::LogTrace(kTrace, "UpdateKernelLoop()");
    bool applyNow = true;
    bool driverPresent = IsDriverOpen();
    uint32_t lastApply = 0;
    while (!TestDestroy(0)) {
        QvaCore::LogTrace(kTrace, "UpdateKernelLoop() doing");
        FanOutOwed();
        bool applied = false;
        if (applyNow) {
            applied = ApplyNext();
            lastApply = QvaCore::SystemTickCount();
            if (applied)
                driverPresent = true;
        }
        bool spaced = false;
        if (!applied) {
            // A module that restarted between two checks is open again at once, on a new handle
            // and without configuration: that counts as coming back too. (The old handle is held
            // here, so the new one cannot take its address.)
            std::shared_ptr<qvi_handle_s> before = Driver();
            CheckDriver();
            std::shared_ptr<qvi_handle_s> after = Driver();
            bool restarted = before && after && before != after;
            before.reset();
            bool open = after != nullptr;
            after.reset();
            if (open != driverPresent || restarted) {
                driverPresent = open;
                if (open) {
                    QvaCore::LogTrace(kTrace, "UpdateKernelLoop() - driver just came back up; forcing an update.");
                    applyNow = true;
                    spaced = true;
                }
            }
        }
        if (!spaced) {
            {
                std::lock_guard<std::mutex> queue(s_PendingUpdateListCS);
                applyNow = !s_PendingUpdateList.empty();
            }
            if (applyNow) {
                QvaCore::LogTrace(kTrace, "UpdateKernelLoop() - We still have configurations - set bUpdateKernelNow again");
            } else {
                QvaCore::LogTrace(kTrace, "UpdateKernelLoop() done");
                // A fan-out still owed is tried again soon; a quiet module is looked at now and then.
                if (TestDestroy(m_bFanOutOwed ? 500 : kModuleCheckMs))
                    return;
                std::lock_guard<std::mutex> queue(s_PendingUpdateListCS);
                if (s_PendingUpdateList.empty())
                    continue;
                applyNow = true;
            }
        }
        // At most one apply per spacing interval: the full interval is slept, new requests or not.
        if (uint32_t(QvaCore::SystemTickCount() - lastApply) > kApplySpacingMs - 1)
            continue;
        QvaCore::LogTrace(kTrace, "UpdateKernelLoop() - wait 2000 msec");
        uint32_t start = QvaCore::SystemTickCount();
        for (uint32_t slept = 0; slept < kApplySpacingMs; slept = QvaCore::SystemTickCount() - start)
            if (TestDestroy(kApplySpacingMs - slept))
                return;
    }
}

bool CConfigUpdateThread::ApplyNext()
{
    CConfigUpdateData* request = nullptr;
    {
        std::lock_guard<std::mutex> queue(s_PendingUpdateListCS);
        if (!s_PendingUpdateList.empty()) {
            request = s_PendingUpdateList.front();
            s_PendingUpdateList.pop_front();
            if (request)
                request->AddRef();
            QvaCore::LogTrace(kTrace, "UpdateKernelLoop() - dequeued a config update request from another thread.");
        }
    }
    std::string refusal;
    if (request) {
        std::lock_guard<std::mutex> lock(m_ConfigCS);
        // Judged against what is installed now: a request queued beside a newer one, and taken
        // after it, must not roll it back.
        if (request->m_bOrdered && request->m_pConfiguration)
            refusal = OlderThanInstalledHaveLock(request->m_pConfiguration->version, request->m_SigningTime);
        if (refusal.empty()) {
            m_pSecurityConfiguration = std::move(request->m_pConfiguration);
            if (!m_pSecurityConfiguration)
                m_pSecurityConfiguration = std::make_unique<GFRpc::CSecurityConfiguration>();
            m_Digest = request->m_Digest;
            m_SignedText = request->m_SignedText;
            // Whatever the apply does next, this is the manager's newest word from now on: what comes
            // later is judged against it, also when the apply fails or its requester gave up waiting.
            m_SigningTime = request->m_SigningTime;
            ApplyOverrides(m_pSecurityConfiguration.get(), QvaCore::CSettings::Get());
        }
    }
    bool result = false;
    if (refusal.empty()) {
        result = UpdateKernel();
    } else {
        QvaCore::LogError("2090|%.256s", refusal.c_str());
    }
    if (result) {
        std::lock_guard<std::mutex> lock(m_ConfigCS);
        m_TickStamp = QvaCore::SystemTickCount();
    }
    if (request) {
        bool tellOthers = false;
        {
            std::lock_guard<std::mutex> lock(request->m_Lock);
            request->m_Refusal = refusal;
            request->m_bResult = result;
            request->m_bDone = true;
            // Nobody waits for this one any more: the thread tells the others of the change.
            tellOthers = result && request->m_bAbandoned;
            request->m_Signal.notify_all();
        }
        if (request->Release())
            delete request;
        if (tellOthers)
            m_bFanOutOwed = true;
    }
    return result;
}

void CConfigUpdateThread::FanOutOwed()
{
    if (!m_bFanOutOwed.load())
        return;
    if (wxGetApp().TryOnSecurityConfigurationChanged())
        m_bFanOutOwed = false;
}

void CConfigUpdateThread::CheckDriver()
{
    if (m_bTestMode || m_DevicePath.empty())
        return;
    if (std::shared_ptr<qvi_handle_s> driver = Driver()) {
        // A positive code is the transport's: the module's end of the device is gone.
        qvi_version_s version{};
        int rc = qvi_get_version(driver.get(), &version);
        if (rc <= 0)
            return;
        QvaCore::LogTrace(kTrace, "The module's device no longer answers (%d); closing it.", rc);
        driver.reset();
        CloseDriver();
    }
    OpenDriver(false);
}

// ---- one apply ----

bool CConfigUpdateThread::UpdateKernel()
{
    QvaCore::LogTrace(kTrace, "UpdateKernel()");
    CAgentServices& app = wxGetApp();
    if (IsDriverOpen())
        SetTimeZone(int32_t(GetLocalUTCOffset()));

    std::string signedText, urls;
    {
        std::lock_guard<std::mutex> lock(m_ConfigCS);
        signedText = m_SignedText;
        if (m_pSecurityConfiguration && m_pSecurityConfiguration->agentConfiguration)
            urls = m_pSecurityConfiguration->agentConfiguration->QvmUrl();
    }
    if (!SaveCurrentConfig(app.GetConfigFile(), app.GetWorkingDir(), signedText))
        return false;
    // Name look-ups may take long: never under the configuration mutex.
    if (auto* packet = dynamic_cast<CPacketDriverInterface*>(m_pDrivers[0].get()))
        packet->SetResolvedHosts(CPacketDriverInterface::ResolveManagerHosts(urls, kResolveTimeoutMs));

    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (!IsDriverOpen()) {
        QvaCore::LogTrace(kTrace, "Driver required but not open, failing.  Last Driver Error= %d",
                          int(m_LastDriverError.load()));
        return false;
    }
    m_CurrentInterfaces.items.clear();
    int code = 0;
    std::string text;
    if (!app.GetInterfaces(m_CurrentInterfaces, true, code, text) || !UpdateCurrentInterfaces())
        return false;

    UpdateNvsConfig();
    std::string path = app.GetWorkingDir() + "/config.7gc";
    QvaCore::LogTrace(kTrace, "Writing definitions to '%.128s'", path.c_str());
    int count = 0;
    bool fileWritten = false;
    bool written = WriteFilterFile(*m_pSecurityConfiguration, path, nullptr, &count, &fileWritten);
    if (!fileWritten)
        return false;
    bool loaded = CompileRulesAndSendToDriver(path);
    bool credentials = ValidateSslCredentialsHaveLock();
    bool result = written && loaded && credentials;
    if (result && count > 0)
        QvaCore::LogInfo("2000|");
    remove(path.c_str());
    if (!result)
        for (auto& driver : m_pDrivers)
            if (driver)
                driver->PostUpdateCleanup();
    return result;
}

// What the compiler could not honour exactly (an ignored element that widens a rule) is in its
// warnings: each goes to the trace, and one event per configuration (2091) gives their number and the
// first of them, so that the manager learns of it.
void CConfigUpdateThread::ReportCompilerWarnings(const std::string& output)
{
    int count = 0;
    std::string first;
    for (size_t at = 0; at < output.size();) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(at, end - at);
        at = end + 1;
        if (line.find(": warning: ") == std::string::npos)
            continue;
        QvaCore::LogTrace(kTrace, "qvc: %.1000s", line.c_str());
        if (count++ == 0)
            first = line;
    }
    if (count > 0)
        QvaCore::LogWarning("2091|%d|%.1000s", count, QvaCore::ReplaceBars(first).c_str());
}

bool CConfigUpdateThread::CompileRulesAndSendToDriver(const std::string& path)
{
    if (m_SignedText.empty())
        return ClearDriverConfiguration();
    size_t dot = path.find_last_of('.');
    size_t slash = path.find_last_of('/');
    std::string output =
        (dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path : path.substr(0, dot)) + ".bin";
    QvaCore::CExecResult run =
        wxGetApp().Execute(wxGetApp().GetCompilerPath(), {"-c", path, "-o", output}, kCompilerTimeoutMs);
    if (!run.Succeeded()) {
        std::string why = run.output;
        if (!run.started)
            why += run.error;
        else if (run.timedOut)
            why += "(the compiler ran out of time)";
        QvaCore::LogError("2085|%.4000s", why.c_str());
        return false;
    }
    ReportCompilerWarnings(run.output);
    QvaCore::CMappedFile image;
    if (!image.Open(output)) {
        QvaCore::LogSysError("%.128s", output.c_str());
        return false;
    }
    if (image.Size() >= m_CompiledSizeWarning)
        QvaCore::LogInfo("6013|");
    if (image.Size() > UINT32_MAX)
        return false;
    return LoadDriverConfiguration(image.Data(), uint32_t(image.Size()));
}

bool CConfigUpdateThread::UpdateCurrentInterfaces()
{
    std::map<std::string, int32_t> idByMac;
    int32_t unknown = -1;
    const QvaCore::CInterfaces* configured =
        m_pSecurityConfiguration ? m_pSecurityConfiguration->interfaces.get() : nullptr;
    for (auto& iface : m_CurrentInterfaces.items) {
        const QvaCore::CInterface* match = nullptr;
        std::string key = MacKey(iface->mac);
        if (configured && !key.empty())
            for (const auto& c : configured->items)
                if (MacKey(c->mac) == key) {
                    match = c.get();
                    break;
                }
        if (match) {
            iface->id = match->id;
            iface->interfaceClassId = match->interfaceClassId;
            iface->standbyDeviceKey = match->standbyDeviceKey;
            idByMac.emplace(key, match->id);
        } else {
            iface->interfaceClassId = -1;
            iface->standbyDeviceKey = -1;
            iface->id = unknown--;
        }
    }
    return RebuildInterfaceMaps(idByMac);
}

void CConfigUpdateThread::UpdateNvsConfig()
{
    if (m_pSecurityConfiguration)
        wxGetApp().OnNvsConfiguration(*m_pSecurityConfiguration);
}

// ---- SSL credentials ----

bool CConfigUpdateThread::ValidateSslCredentials()
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    return ValidateSslCredentialsHaveLock();
}

bool CConfigUpdateThread::ValidateSslCredentialsHaveLock()
{
    bool result = true;
    if (!m_pSecurityConfiguration || !m_pSecurityConfiguration->sslHostConfigurations)
        return true;
    auto bar = [](std::string text) {
        for (char& c : text)
            if (c == '|')
                c = '_';
        return text;
    };
    for (const auto& host : m_pSecurityConfiguration->sslHostConfigurations->items) {
        std::string hostText = bar(host->name);
        const GFRpc::CSSLCredential* credential = m_pSecurityConfiguration->FindSSLCredential(host->credentialId);
        if (!credential) {
            QvaCore::LogError("2089|%.256s", hostText.c_str());
            result = false;
            continue;
        }
        CRSAKey::FailureReason reason = CRSAKey::FailureReason(0);
        std::unique_ptr<CRSAKey> key(CRSAKey::Create(*credential, &reason));
        if (!key) {
            QvaCore::LogError("2088|%.256s|%.256s|${agentError%.64s}", hostText.c_str(), bar(credential->name).c_str(),
                              CRSAKey::toString(reason));
            result = false;
        }
    }
    return result;
}

// ---- module state ----

int CConfigUpdateThread::getDriverAvailability() const
{
    int result = 0;
    bool open = IsDriverOpen();
    for (int i = 0; i < 2; i++) {
        int bit = m_pDrivers[i] && open ? 1 << i : 0;
        QvaCore::LogTrace(kTrace, "getDriverAvailability Driver Required i=%d retVal=%d", i, bit);
        result |= bit;
    }
    QvaCore::LogTrace(kTrace, "getDriverAvailability returning %d", result);
    return result;
}

bool CConfigUpdateThread::IsDriverRequired(const GFRpc::CSecurityConfiguration* config)
{
    if (!config)
        return false;
    long packet = long(config->packetFilters->items.size());
    long payload = long(config->payloadFilters->items.size());
    long stateful = long(config->statefulFilters->items.size());
    QvaCore::LogTrace(kTrace,
                      "IsDriverRequired() - Received config with driver data: packet=%ld payload=%ld stateful=%ld",
                      packet, payload, stateful);
    return packet || payload || stateful;
}

}  // namespace GFAgent

// Services of the application object to the command sessions: TLS credentials of a session, the
// manager certificate, notifications, the event status level and the module log query.

#include <openssl/ssl.h>

#include "agent/app/AgentApp.h"
#include "agent/core/AgentLogWatcher.h"
#include "agent/core/FileUtil.h"
#include "agent/events/LogReaderThread.h"
#include "qvacore/Log.h"

bool CAgentApp::GetSessionCredentials(std::unique_ptr<QvaCore::CSSLCert>& own, QvaCore::PrivateKey& key,
                                      std::unique_ptr<QvaCore::CSSLCert>& verifyAgainst) const
{
    std::lock_guard<std::mutex> lock(m_CertLock);
    if (!m_pSslContext || !m_pOurCert)
        return false;
    EVP_PKEY* ctxKey = SSL_CTX_get0_privatekey(m_pSslContext->Get());
    if (!ctxKey || EVP_PKEY_up_ref(ctxKey) != 1)
        return false;
    key.reset(ctxKey);
    own = std::make_unique<QvaCore::CSSLCert>(m_pOurCert->Get());
    const QvaCore::CSSLCert* verify = m_bActivated && m_pManagerCert ? m_pManagerCert.get() : m_pOurCert.get();
    verifyAgainst = std::make_unique<QvaCore::CSSLCert>(verify->Get());
    return true;
}

bool CAgentApp::UseNewManagerCertificate(const std::string& path, std::string& error)
{
    auto cert = QvaCore::CSSLCert::FromFile(path);
    if (!cert) {
        error = QvaCore::OpenSSLErrors();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_CertLock);
        if (!m_pSslContext || !m_pSslContext->NewCertStore() || !m_pSslContext->LoadVerifyLocations(path)) {
            error = QvaCore::OpenSSLErrors();
            return false;
        }
        m_SslManagerFingerprint = cert->GetFingerprint();
        m_pManagerCert = std::move(cert);
    }
    SetPeerVerification(true);
    m_bActivated = true;
    return true;
}

std::string CAgentApp::GetNotifications() const
{
    std::lock_guard<std::mutex> lock(m_NotificationLock);
    std::string list;
    auto add = [&list](const char* name) {
        if (!list.empty())
            list += ',';
        list += name;
    };
    if (m_bInterfacesChanged && !m_bInterfacesReported)
        add("GetInterfaces");
    if (m_bComponentUpdateAvailable)
        add("UpdateComponent");
    if (!m_LogFile.empty() && GFAgent::FileExists(m_LogFile))
        add("GetInstallResult");
    return list;
}

void CAgentApp::SetInterfacesChanged(bool changed)
{
    std::lock_guard<std::mutex> lock(m_NotificationLock);
    m_bInterfacesChanged = changed;
}

void CAgentApp::SetInterfacesReported(bool reported)
{
    std::lock_guard<std::mutex> lock(m_NotificationLock);
    m_bInterfacesReported = reported;
}

void CAgentApp::SetComponentUpdateAvailable(bool available)
{
    std::lock_guard<std::mutex> lock(m_NotificationLock);
    m_bComponentUpdateAvailable = available;
}

int CAgentApp::GetEventStatusLevel() const
{
    return m_pLogWatcher ? m_pLogWatcher->GetStatusLevel() : 0;
}

int CAgentApp::TakeEventStatusLevel()
{
    return m_pLogWatcher ? m_pLogWatcher->TakeStatusLevel() : 0;
}

bool CAgentApp::GetLogData(int driver, int64_t start, int64_t end, const std::string& pattern,
                           const std::atomic<bool>* stop, const LogDataCollector& collector)
{
    if (m_bTerminate)
        return false;
    auto guarded = [&](int64_t time, const std::string& text, int64_t window) {
        if (m_bTerminate || (stop && stop->load()))
            return false;
        return collector(time, text, window);
    };
    if (m_LogDataSource)
        return m_LogDataSource(driver, start, end, pattern, guarded);
    // The module's records as the log reader's loggers keep them on disk.
    auto reader = Held(m_pLogReaderThread);
    if (!reader)
        return m_bTestMode;
    struct Context {
        decltype(guarded)& collect;
    } context{guarded};
    auto forward = [](void* c, long time, long slack, const std::string& line) {
        return static_cast<Context*>(c)->collect(time, line, slack);
    };
    return reader->GetLogData(static_cast<GFAgent::_Driver>(driver), static_cast<long>(start), static_cast<long>(end), pattern,
                              forward, &context);
}

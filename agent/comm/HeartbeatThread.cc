#include "agent/comm/HeartbeatThread.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "agent/core/AgentLogWatcher.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {
constexpr const char* kTrace = "Beat";

bool SameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A proxy setting: the Settings table first, then the agent's settings file (where qva_control -x
// puts it).
std::string ProxySetting(const char* name)
{
    std::string value = wxGetApp().GetSetting(name);
    if (value.empty())
        if (const QvaCore::CSettings* settings = QvaCore::CSettings::Get())
            value = settings->Read(name, "");
    return value;
}
}  // namespace

std::string CHeartbeatThread::ManagerProxy()
{
    return ProxySetting("qvm_proxy");
}

std::mutex CHeartbeatThread::m_StaticCS;
std::string CHeartbeatThread::m_LastParseFailureURL;
std::string CHeartbeatThread::m_LastNameResolutionFailureHost;
std::string CHeartbeatThread::m_LastConnectFailureURL;
std::string CHeartbeatThread::m_LastImpostorURL;

CHeartbeatThread::CHeartbeatThread(const Params& userParams, QvaCore::CRunnable* owner)
    : CConnectionThread(owner, -1, std::string()), m_UserParams(userParams)
{
    QvaCore::LogTrace(kTrace, "CHeartbeatThread()");
}

void CHeartbeatThread::ResetFailureMemory()
{
    std::lock_guard<std::mutex> lock(m_StaticCS);
    m_LastParseFailureURL.clear();
    m_LastNameResolutionFailureHost.clear();
    m_LastConnectFailureURL.clear();
    m_LastImpostorURL.clear();
}

bool CHeartbeatThread::ConnectToSslPeer()
{
    QvaCore::LogTrace(kTrace, "ConnectToSslPeer()");
    std::vector<std::string> urls;
    Tokenize(urls, m_ManagerUrl, ",");
    // Shuffled, so that agents spread over the managers.
    for (size_t i = 1; i < urls.size(); ++i)
        std::swap(urls[i], urls[Rng(i + 1)]);
    std::list<std::string> events;
    CAgentServices& app = wxGetApp();
    for (const std::string& url : urls) {
        if (app.IsTerminating() || TestDestroy(0))
            return false;
        bool attempted = false, proxyFailed = false;
        if (ConnectToUrl(url, attempted, proxyFailed, events)) {
            CConnectionThread::OnManagerReached();
            return true;
        }
        if (!attempted || proxyFailed)
            break;
    }
    // A session cut short by the agent's stop is no failure to reach a manager.
    if (app.IsTerminating() || TestDestroy(0))
        return false;
    QvaCore::LogTrace(kTrace, "Unable to reach a manager.");
    for (const std::string& event : events)
        QvaCore::LogError("%.4000s", event.c_str());
    if (CConnectionThread::HeartbeatFailureDue())
        QvaCore::LogError("4012|");
    return false;
}

bool CHeartbeatThread::ConnectToUrl(const std::string& url, bool& attempted, bool& proxyFailed,
                                    std::list<std::string>& events)
{
    // URLs are shown without their accounts and keys, cut before they are shortened.
    const std::string shownUrl = QvaCore::CutUrlCredentials(url);
    QvaCore::LogTrace(kTrace, "Attempting contact with QVM at URL %.128s", shownUrl.c_str());
    attempted = true;
    std::string proxy = ProxySetting("qvm_proxy");
    std::string proxyAccount = wxGetApp().GetProxyAccount();
    bool viaProxy = !proxy.empty();
    const std::string& target = viaProxy ? proxy : url;
    const std::string shownTarget = QvaCore::CutUrlCredentials(target);
    long now = static_cast<long>(time(nullptr));

    std::string host;
    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> lock(m_StaticCS);
        if (!SplitManagerUrl(target, host, port)) {
            if (!SameText(target, m_LastParseFailureURL)) {
                events.push_back(QvaCore::Format("^%ld^4010|%.128s", now, shownTarget.c_str()));
                m_LastParseFailureURL = target;
            }
            return false;
        }
        m_LastParseFailureURL.clear();
    }
    // The manager itself, which a proxy tunnels to.
    std::string managerHost = host;
    uint16_t managerPort = port;
    if (viaProxy) {
        if (!SplitManagerUrl(url, managerHost, managerPort)) {
            std::lock_guard<std::mutex> lock(m_StaticCS);
            if (!SameText(url, m_LastParseFailureURL)) {
                events.push_back(QvaCore::Format("^%ld^4010|%.128s", now, shownUrl.c_str()));
                m_LastParseFailureURL = url;
            }
            return false;
        }
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    std::string service = QvaCore::Format("%d", port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    {
        std::lock_guard<std::mutex> lock(m_StaticCS);
        if (rc != 0) {
            if (!SameText(host, m_LastNameResolutionFailureHost)) {
                events.push_back(QvaCore::Format("^%ld^3006|getaddrinfo|%.128s|%.128s", now, host.c_str(),
                                                 gai_strerror(rc)));
                m_LastNameResolutionFailureHost = host;
            }
            proxyFailed = viaProxy;
            return false;
        }
        m_LastNameResolutionFailureHost.clear();
    }

    int fd = -1;
    for (addrinfo* a = list; a; a = a->ai_next) {
        char address[1025] = {};
        if (getnameinfo(a->ai_addr, a->ai_addrlen, address, sizeof address, nullptr, 0, NI_NUMERICHOST) != 0)
            QvaCore::LogSysError("Error on socket getnameinfo: ");
        int s = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (s < 0) {
            QvaCore::LogSysError("Error on socket creation: ");
            continue;
        }
        linger lg{1, 30};
        if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
            QvaCore::LogSysError("Error on setsockopt SO_LINGER: ");
        int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
            QvaCore::LogSysError("Error on setsockopt SO_KEEPALIVE: ");
        QvaCore::LogTrace(kTrace, "Connecting to %.128s (%.128s) on port %d", host.c_str(), address, port);
        // The manager or its proxy: the agent's own blacklist must not drop the answer.
        wxGetApp().OnLinkDialled(address);
        int result;
        do
            result = connect(s, a->ai_addr, a->ai_addrlen);
        while (result != 0 && errno == EINTR && !TestDestroy(0));
        if (result == 0) {
            std::lock_guard<std::mutex> lock(m_StaticCS);
            m_LastConnectFailureURL.clear();
            m_PeerAddress = address;
            m_bDialledDirect = !viaProxy;
            m_DialledUrl = url;
            fd = s;
            break;
        }
        int error = errno;
        {
            std::lock_guard<std::mutex> lock(m_StaticCS);
            if (!SameText(url, m_LastConnectFailureURL)) {
                QvaCore::LogTrace(kTrace, "Error connecting to %.128s:%d: %.256s", host.c_str(), port, strerror(error));
                // An IPv6 host goes in brackets, so that the URL of the event stays one.
                std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
                events.push_back(QvaCore::Format("^%ld^4011|qvm://%.128s:%d/|%.128s|%.256s", now, shown.c_str(), port,
                                                 address, strerror(error)));
                m_LastConnectFailureURL = url;
            }
        }
        // A failed connect always closes its socket.
        if (close(s) != 0)
            QvaCore::LogSysError("Error on socket close: ");
    }
    freeaddrinfo(list);
    if (fd < 0) {
        proxyFailed = viaProxy;
        return false;
    }

    if (viaProxy) {
        QvaCore::CHTTPClient tunnel;
        tunnel.Attach(fd);
        auto config = wxGetApp().GetConfigUpdateThread();
        int seconds = config ? config->getAgentConfigurationSocketTimeout() : 0;
        tunnel.SetSocketTimeout(seconds > 0 ? seconds * 1000 : 30000);
        int status = tunnel.Redirect(managerHost, managerPort, proxyAccount);
        fd = tunnel.Detach();
        if (status < 200 || status > 299) {
            QvaCore::LogTrace(kTrace, "Proxy %.128s refused a tunnel to %.128s:%d: %d", host.c_str(),
                              managerHost.c_str(), managerPort, status);
            if (fd >= 0)
                close(fd);
            return false;
        }
    }
    m_Socket = fd;
    if (!PerformSslHandshake(nullptr))
        return false;
    // The agent dialled its manager. A peer that answered without the manager's certificate (a proxy
    // playing the manager, the host it tunnelled to, whoever took the manager's address) is not it:
    // it gets no session, and the URL counts as not reached. An activation has no manager yet.
    CAgentServices& app = wxGetApp();
    if (IsActivation() || !app.IsActivated())
        return true;
    std::string subject, fingerprint;
    if (auto cert = GetPeerCertificate()) {
        subject = cert->GetSubjectName();
        fingerprint = cert->GetFingerprint();
    }
    std::string manager = app.GetSslManagerFingerprint();
    std::lock_guard<std::mutex> lock(m_StaticCS);
    if (!fingerprint.empty() && fingerprint == manager) {
        m_LastImpostorURL.clear();
        return true;
    }
    QvaCore::LogTrace(kTrace, "The peer at %.128s (%.64s) is not the manager: %.128s", url.c_str(),
                      m_PeerAddress.c_str(), subject.c_str());
    // Told once for the URL until it is reached again, as the other failures are.
    if (!SameText(url, m_LastImpostorURL)) {
        std::string cipher = m_pHttp ? m_pHttp->GetCipherName() : std::string();
        events.push_back(QvaCore::Format("^%ld^4003|%.64s|%.128s|%.128s|%.128s|1", now, m_PeerAddress.c_str(),
                                         subject.c_str(), fingerprint.c_str(), cipher.c_str()));
        m_LastImpostorURL = url;
    }
    DestroyHttpObject();
    return false;
}

void CHeartbeatThread::OnSslHandshakeFinished(bool ok)
{
    if (ok && m_pHttp)
        for (const auto& [name, value] : m_UserParams)
            m_pHttp->AddHTTPHeader(std::string(QvaCore::CHTTP::m_HeaderQvaUserdataPrefix) + name, value);
    CConnectionThread::OnSslHandshakeFinished(ok);
}

void CHeartbeatThread::UpdateLastSessionTimestamp()
{
    wxGetApp().SetLastAgentToMgrSession(static_cast<int64_t>(time(nullptr)));
}

// ---- activation ----

CActivateThread::CActivateThread(const Params& params, QvaCore::CRunnable* owner) : CHeartbeatThread(params, owner)
{
    QvaCore::LogTrace(kTrace, "CActivateThread()");
}

void CActivateThread::OnRun()
{
    {
        GFAgent::CLogGrabber grabber(m_Result, GetThreadId(), false, false);
        CConnectionThread::OnRun();
        if (!wxGetApp().GetSslIsUsingBootstrapCertificate())
            QvaCore::LogMessage("%.1024s", "Command session completed.");
        else
            QvaCore::LogMessage("%.1024s",
                                "Error: activation was not successful. The manager may not be configured to allow "
                                "agent-initiated activation, or the manager may not be configured to allow "
                                "re-activation of existing hosts. Check the manager's System Events for more "
                                "information.");
    }
}

bool CActivateThread::ConnectToSslPeer()
{
    QvaCore::LogMessage("%.1024s", ("Attempting to connect to " + m_ManagerUrl).c_str());
    return CHeartbeatThread::ConnectToSslPeer();
}

bool CActivateThread::PerformSslHandshake(bool* handshakeDone)
{
    QvaCore::LogMessage("%.1024s", "Connected successfully - attempting SSL handshake.");
    return CHeartbeatThread::PerformSslHandshake(handshakeDone);
}

void CActivateThread::OnSslHandshakeFinished(bool ok)
{
    if (ok)
        QvaCore::LogMessage("%.1024s", "SSL handshake completed successfully - initiating command session.");
    CHeartbeatThread::OnSslHandshakeFinished(ok);
}

void CActivateThread::LogQvmCommand(const std::string& name)
{
    QvaCore::LogMessage("Received a '%.128s' command from the manager.", name.c_str());
}

void CActivateThread::LogSessionDetails(const std::string*, const std::string*)
{
    std::string cipher = m_pHttp ? m_pHttp->GetCipherName() : std::string();
    QvaCore::LogMessage("Connected with %.128s to peer at %.64s", cipher.c_str(), m_PeerAddress.c_str());
}

}  // namespace GFAgent

#include "agent/comm/CommandHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>

#include "agent/comm/ConnectionThread.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "agent/core/PlatformInfo.h"
#include "agent/update/RelayServer.h"
#include "compiler/hexdigit.h"
#include "qvacore/Files.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"

namespace GFAgent {

std::string CCommandHandler::s_UpgradeScript = "/opt/qv_agent/qv_upgrade.sh";

namespace {

using CT = CConnectionThread;

std::string Unescape(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexval(text[i + 1]), lo = hexval(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool ParseInt64(const std::string& text, int64_t& value)
{
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A request body written to "<path>.tmp", made for the agent's user alone before any byte goes in.
// Unless kept, the file is removed when this goes: a refused file (it may hold a private key) never
// stays behind.
class CTempFile {
public:
    explicit CTempFile(std::string path) : m_Path(std::move(path)) {}
    ~CTempFile()
    {
        if (!m_Keep)
            unlink(m_Path.c_str());
    }
    // False with errno set.
    bool Write(const std::string& bytes)
    {
        unlink(m_Path.c_str());
        int fd = open(m_Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                int saved = errno;
                close(fd);
                errno = saved;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return close(fd) == 0;
    }
    // Moves the file to its final name in one step; the old file stays until then.
    bool RenameTo(const std::string& path)
    {
        if (rename(m_Path.c_str(), path.c_str()) != 0)
            return false;
        m_Keep = true;
        return true;
    }
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
    bool m_Keep = false;
};

std::string ReadAll(std::istream& in)
{
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A certificate upload: the body written to `temp` and the certificate in it checked against the
// TLS context. True when it verifies; else `status` and `statusText` hold the answer (550 when the
// file cannot be written, 400 with the reason when it holds no certificate or one that does not
// verify) and `verifyError`, when given, the X509 error (0 for no certificate at all).
bool ReceiveCertificate(CTempFile& temp, std::istream& body, int& status, std::string& statusText,
                        int* verifyError = nullptr)
{
    if (!temp.Write(ReadAll(body))) {
        status = 550;
        statusText = strerror(errno);
        return false;
    }
    QvaCore::CSSLContext* ctx = wxGetApp().GetSslContext();
    int valid = ctx ? QvaCore::CSSLCert::IsValid(temp.Path(), *ctx) : -1;
    if (valid == 0)
        return true;
    status = 400;
    statusText = valid < 0 ? QvaCore::OpenSSLErrors() : X509_verify_cert_error_string(valid);
    if (statusText.empty())
        statusText = "No certificate";
    if (verifyError)
        *verifyError = valid > 0 ? valid : 0;
    return false;
}

// A plain file name in the working directory: no directory part, no "..", no hidden name.
bool IsPlainFileName(const std::string& name)
{
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.find("..") == std::string::npos;
}

// A name that a file of the agent's own carries, or may carry, in its working directory.
bool IsAgentFileName(const CAgentServices& app, const std::string& name)
{
    std::string workDir = app.GetWorkingDir();
    struct stat st;
    if (lstat((workDir + "/" + name).c_str(), &st) == 0)
        return true;
    auto starts = [&](const std::string& prefix) { return !prefix.empty() && name.compare(0, prefix.size(), prefix) == 0; };
    for (const std::string* path : {&app.GetAgentDbFile(), &app.GetSettingsFile(), &app.GetConfigFile(), &app.GetLogFile(),
                                    &app.GetVersionFile(), &app.GetAgentCertFile(), &app.GetManagerCaCertFile(),
                                    &app.GetSiDbFile(), &app.GetLcaDbFile(), &app.GetAmDbFile(), &app.GetNvsDbFile()}) {
        size_t slash = path->rfind('/');
        std::string base = slash == std::string::npos ? *path : path->substr(slash + 1);
        if (starts(base))  // also its journals ("-wal", "-shm", "-journal") and ".tmp" companions
            return true;
    }
    return starts(app.GetProgramName() + ".") || starts("config.") || name == "relaylist";
}

}  // namespace

CDeleteOnDestroyFileInputStream::CDeleteOnDestroyFileInputStream(const std::string& path)
    : std::ifstream(path, std::ios::binary), m_Path(path)
{
}

CDeleteOnDestroyFileInputStream::~CDeleteOnDestroyFileInputStream()
{
    close();
    unlink(m_Path.c_str());
}

void CCommandHandler::AddRelayCommands()
{
    using C = CConnectionThread;
    C::AddProtocolCommand(
        "GetComponent",
        [](CConnectionThread* session, const std::string& query, std::istream& body, int& status,
           std::string& statusText, std::ostream& out, std::unique_ptr<std::istream>& response) {
            return CRelayServer::GetQVMComponents(session ? session->GetHttp() : nullptr, query, body, status,
                                                  statusText, out, response);
        },
        C::ContentZip, C::HttpGet, C::PeerTrustedAuth, C::ActivationAny, false, true, 0, true);
}

void CCommandHandler::Init()
{
    using C = CConnectionThread;
    C::AddProtocolCommand("ActivateAgent", ActivateAgent, C::ContentTextUtf8, C::HttpGet, C::PeerLocal,
                          C::ActivationForbidden, false, true, 0, true);
    C::AddProtocolCommand("cmd", ProcessRequests, C::ContentXml, C::HttpPost, C::PeerTrusted, C::ActivationAny, false,
                          true, 0, false);
    C::AddProtocolCommand("ExecuteScript", ExecuteScript, C::ContentTextUtf8, C::HttpPost, C::PeerAny,
                          C::ActivationAny, true, true, 0, true);
    // A hardened agent answers its configuration to an authenticated session only.
    C::AddProtocolCommand("GetConfiguration", GetConfiguration, C::ContentXml, C::HttpGet, C::PeerTrustedAuth,
                          C::ActivationAny, false, true, 0, true);
    C::AddProtocolCommand("GetDiagnostic", GetDiagnostic, C::ContentZip, C::HttpGet, C::PeerTrustedAuth,
                          C::ActivationAny, false, true, 0, true);
    C::AddProtocolCommand("GetHostInfo", GetHostInfo, C::ContentTextUtf8, C::HttpGet, C::PeerAny, C::ActivationAny,
                          false, true, 0, true);
    C::AddProtocolCommand("GetLogData", GetLogData, C::ContentText, C::HttpGet, C::PeerTrustedAuth, C::ActivationAny,
                          false, true, 0, true);
    C::AddProtocolCommand("HeartbeatNow", HeartbeatNow, C::ContentTextUtf8, C::HttpGet, C::PeerTrustedAuth,
                          C::ActivationRequired, false, true, 0, true);
    C::AddProtocolCommand("ResetAgent", ResetAgent, C::ContentNone, C::HttpGet, C::PeerTrustedAuth, C::ActivationAny,
                          false, true, 0, true);
    C::AddProtocolCommand("SetAgentCredentials", SetAgentCredentials, C::ContentNone, C::HttpPost, C::PeerNotLocal,
                          C::ActivationAny, false, true, 0, true);
    C::AddProtocolCommand("SetQVMCert", SetQVMCert, C::ContentNone, C::HttpPost, C::PeerNotLocal, C::ActivationAny,
                          false, true, 0, true);
    C::AddProtocolCommand("UpdateAgentSoftware", UpdateAgentSoftware, C::ContentTextUtf8, C::HttpPost,
                          C::PeerTrustedAuth, C::ActivationRequired, false, false, 200, true);
    C::AddProtocolCommand("AssignQvmProxy", AssignQvmProxy, C::ContentTextUtf8, C::HttpGet, C::PeerLocal,
                          C::ActivationAny, false, true, 0, true);
}

bool CCommandHandler::ParseQueryString(const std::string& query, Params& params)
{
    params.clear();
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        std::string_view piece = std::string_view(query).substr(start, amp == std::string::npos ? std::string::npos
                                                                                                 : amp - start);
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            params[Unescape(piece)] = std::string();
        } else if (piece.find('=', eq + 1) == std::string_view::npos) {
            params[Unescape(piece.substr(0, eq))] = Unescape(piece.substr(eq + 1));
        } else {
            QvaCore::LogWarning("ParseQueryString() - Badly formed parameters");
            return false;
        }
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    // An empty query names nothing.
    params.erase(std::string());
    return true;
}

void CCommandHandler::GetMatchingHttpHeaders(const QvaCore::CHTTP& http, const std::string& prefix, Params& params)
{
    params.clear();
    std::string lowPrefix = Lower(prefix);
    for (const auto& [name, value] : http.GetHeaders()) {
        std::string low = Lower(name);
        if (low.size() > lowPrefix.size() && low.compare(0, lowPrefix.size(), lowPrefix) == 0)
            params[name.substr(prefix.size())] = value;
    }
}

pid_t CCommandHandler::AsyncExecute(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return -1;
    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        QvaCore::LogSysError("AsyncExecute() - fork() failed");
        return -1;
    }
    if (child == 0) {
        if (setsid() < 0)
            _exit(1);
        for (int fd = 0; fd < 65536; ++fd)
            close(fd);
        // The script gets empty standard streams rather than whatever descriptor is opened next.
        int null = open("/dev/null", O_RDWR);
        if (null == 0) {
            (void)dup2(0, 1);
            (void)dup2(0, 2);
        }
        execv(argv[0], argv.data());
        _exit(2);
    }
    return child;
}

// ---- URL commands ----

bool CCommandHandler::ResetAgent(CConnectionThread* session, const std::string&, std::istream&, int& status,
                                 std::string& statusText, std::ostream&, std::unique_ptr<std::istream>&)
{
    QvaCore::LogTrace(s_Trace, "ResetAgent()");
    // Whatever the reset's outcome, no session keeps rights from the activation it undoes, and the
    // manager's addresses are no longer known.
    CConnectionThread::EndActivationRights();
    wxGetApp().ResetConfiguration(session, status, statusText);
    CConnectionThread::EndActivationRights();
    CConnectionThread::ForgetManagerAddresses();
    return true;
}

bool CCommandHandler::GetHostInfo(CConnectionThread*, const std::string&, std::istream&, int&, std::string&,
                                  std::ostream& out, std::unique_ptr<std::istream>&)
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    CAgentServices& app = wxGetApp();
    out << "Hostname: " << host << "\r\n"
        << "Platform: " << GFAgent::GetPlatformString() << "\r\n"
        << "Version: 9.0.0.5505\r\n"
        << "Activated: " << (app.IsActivated() ? "yes" : "no") << "\r\n"
        << "GUID: " << app.GetAgentGuid() << "\r\n";
    return true;
}

bool CCommandHandler::SetAgentCredentials(CConnectionThread* session, const std::string&, std::istream& body,
                                          int& status, std::string& statusText, std::ostream&,
                                          std::unique_ptr<std::istream>&)
{
    QvaCore::LogTrace(s_Trace, "SetAgentCredentials()");
    if (!session->MayChangeTrust()) {
        session->RefuseTrustChange("SetAgentCredentials", status, statusText);
        return true;
    }
    CAgentServices& app = wxGetApp();
    const std::string path = app.GetAgentCertFile();
    CTempFile temp(path + ".tmp");
    int verifyError = 0;
    if (!ReceiveCertificate(temp, body, status, statusText, &verifyError)) {
        if (verifyError == 0)
            return true;
        QvaCore::LogError("SetAgentCredentials - bad certificate: %.128s", statusText.c_str());
        if (app.GetSslIsUsingBootstrapCertificate()) {
            app.GetSslContext()->NewCertStore();
            unlink(path.c_str());
            unlink(app.GetManagerCaCertFile().c_str());
            app.LoadCredentials();
        }
        return true;
    }
    QvaCore::CSSLContext* ctx = app.GetSslContext();
    if (!app.UseNewCertificateAndKey(temp.Path())) {
        status = 551;
        statusText = QvaCore::OpenSSLErrors();
        if (statusText.empty())
            statusText = "Unable to use the new certificate and key";
        // The context keeps serving the old identity.
        app.UseNewCertificateAndKey(path);
        return true;
    }
    // The new file takes the old one's place in one step: there is never a moment without credentials.
    QvaCore::LogMessage("Renaming '%.256s' to '%.256s'", temp.Path().c_str(), path.c_str());
    if (!temp.RenameTo(path)) {
        status = 561;
        statusText = strerror(errno);
        app.UseNewCertificateAndKey(path);
        return true;
    }
    QvaCore::SecureFileOrDirectory(path);
    if (!ctx->NewCertStore()) {
        status = 570;
        statusText = QvaCore::OpenSSLErrors();
        return true;
    }
    for (const std::string& location : {app.GetManagerCaCertFile(), path}) {
        if (access(location.c_str(), R_OK) != 0)
            continue;
        if (!ctx->LoadVerifyLocations(location)) {
            status = 571;
            statusText = QvaCore::OpenSSLErrors();
            QvaCore::LogError("LoadVerifyLocations error on '%.256s'", location.c_str());
            return true;
        }
    }
    session->OnCredentialsInstalled();
    app.OnActivation(session);
    return true;
}

bool CCommandHandler::SetQVMCert(CConnectionThread* session, const std::string&, std::istream& body, int& status,
                                 std::string& statusText, std::ostream&, std::unique_ptr<std::istream>&)
{
    QvaCore::LogTrace(s_Trace, "SetQVMCert()");
    if (!session->MayChangeTrust()) {
        session->RefuseTrustChange("SetQVMCert", status, statusText);
        return true;
    }
    CAgentServices& app = wxGetApp();
    const std::string path = app.GetManagerCaCertFile();
    CTempFile temp(path + ".tmp");
    if (!ReceiveCertificate(temp, body, status, statusText)) {
        if (status == 400)
            QvaCore::LogError("SetQVMCert - bad certificate: %.128s", statusText.c_str());
        return true;
    }
    std::string error;
    if (!app.UseNewManagerCertificate(temp.Path(), error)) {
        status = 551;
        statusText = error;
        QvaCore::LogError("SetQVMCert - LoadVerifyLocations() OpenSSL %.128s", error.c_str());
        return true;
    }
    // The agent trusts another manager from here on: no session keeps rights it had, and no address
    // the old one was reached at keeps a slot.
    CConnectionThread::EndActivationRights();
    CConnectionThread::ForgetManagerAddresses();
    if (!temp.RenameTo(path)) {
        status = 561;
        statusText = strerror(errno);
        return true;
    }
    QvaCore::SecureFileOrDirectory(path);
    session->OnManagerCertificateInstalled();
    return true;
}

bool CCommandHandler::GetConfiguration(CConnectionThread*, const std::string&, std::istream&, int&, std::string&,
                                       std::ostream& out, std::unique_ptr<std::istream>&)
{
    QvaCore::LogTrace(s_Trace, "GetConfiguration()");
    auto config = wxGetApp().GetConfigUpdateThread();
    if (!config)
        return false;
    GFRpc::CSecurityConfiguration copy;
    config->getSecurityConfiguration(&copy);
    for (auto& filter : copy.payloadFilters->items)
        filter->EraseRules();
    // The manager sent the secrets; nobody needs them back, and the harden password guards the
    // very commands a reader of this answer could then run.
    copy.EraseSecrets();
    out << copy.ToXML();
    return true;
}

bool CCommandHandler::HeartbeatNow(CConnectionThread* session, const std::string&, std::istream&, int& status,
                                   std::string& statusText, std::ostream& out, std::unique_ptr<std::istream>&)
{
    QvaCore::LogTrace(s_Trace, "HeartbeatNow()");
    CAgentServices& app = wxGetApp();
    auto config = app.GetConfigUpdateThread();
    if (!config || config->getAgentConfigurationHeartbeatSeconds() == 0) {
        status = 409;
        statusText = "Agent to manager communication is disabled.";
        return true;
    }
    Params params;
    GetMatchingHttpHeaders(*session->GetHttp(), QvaCore::CHTTP::m_HeaderQvaUserdataPrefix, params);
    app.SetHeartbeatUserParams(params);
    app.UpdateLastHeartbeatTimestamp(true);
    out << "Manager contact has been scheduled to occur in the next few seconds.";
    return true;
}

bool CCommandHandler::ActivateAgent(CConnectionThread* session, const std::string& query, std::istream&, int& status,
                                    std::string& statusText, std::ostream& out, std::unique_ptr<std::istream>&)
{
    QvaCore::LogTrace(s_Trace, "ActivateAgent()");
    Params query_params;
    if (!ParseQueryString(query, query_params))
        return false;
    std::string host = query_params.count("host") ? query_params["host"] : std::string();
    int64_t port = 4119;
    if (query_params.count("port") && (!ParseInt64(query_params["port"], port) || port < 0 || port > 65535)) {
        status = 400;
        statusText = "port argument out of range";
        return true;
    }
    Params params;
    GetMatchingHttpHeaders(*session->GetHttp(), QvaCore::CHTTP::m_HeaderQvaUserdataPrefix, params);
    std::string message;
    if (!wxGetApp().ActivateWithManager(host, static_cast<int>(port), params, message)) {
        status = 500;
        statusText = "Unable to initiate activation.";
    }
    if (!message.empty())
        out << message;
    return true;
}

bool CCommandHandler::AssignQvmProxy(CConnectionThread*, const std::string& query, std::istream&, int& status,
                                     std::string& statusText, std::ostream& out, std::unique_ptr<std::istream>&)
{
    Params params;
    ParseQueryString(query, params);
    CAgentServices& app = wxGetApp();
    QvaCore::CSettings* settings = app.GetSettingsObject();
    for (const char* name : {"qvm_proxy", "qvm_proxy_account"}) {
        auto it = params.find(name);
        if (it == params.end())
            continue;
        bool account = std::string(name) == CAgentServices::kProxyAccountKey;
        if (account) {
            // The account is a secret: it is kept sealed, never in clear.
            if (!app.SetProxyAccount(it->second)) {
                status = 500;
                statusText = "Unable to seal the proxy account";
                return true;
            }
        } else if (settings) {
            settings->Write(name, it->second);
            settings->Flush();
        }
        out << (account ? "Add proxy-account:[" : "Add proxy-address:[") << name << "] with value:[" << it->second
            << "]\r\n";
    }
    return true;
}

bool CCommandHandler::UpdateAgentSoftware(CConnectionThread* session, const std::string& query, std::istream&,
                                          int& status, std::string& statusText, std::ostream&,
                                          std::unique_ptr<std::istream>&)
{
    QvaCore::LogTrace(s_Trace, "UpdateAgentSoftware()");
    CAgentServices& app = wxGetApp();
    QvaCore::CHTTPServer* http = session->GetHttp();
    Params params;
    ParseQueryString(query, params);
    auto file = params.find("file");
    std::string refusal;
    if (file == params.end())
        refusal = "file argument required";
    else if (!IsPlainFileName(file->second))
        refusal = "file argument must be a plain file name";
    else if (IsAgentFileName(app, file->second))
        refusal = "file argument names a file of the agent";
    if (!refusal.empty()) {
        status = 400;
        statusText = refusal;
        http->SetClose();  // the package is not read: the connection ends rather than skip 200 MiB
        return true;
    }
    // Packages land in a folder of their own, which holds nothing but packages: whatever the name, no
    // file of the agent can be reached from there.
    std::string uploadDir = app.GetWorkingDir();
    if (!uploadDir.empty() && uploadDir.back() != '/')
        uploadDir += '/';
    uploadDir += kUploadFolder;
    if (mkdir(uploadDir.c_str(), 0700) != 0 && errno != EEXIST) {
        status = 500;
        statusText = QvaCore::Format("%.128s: %.128s", uploadDir.c_str(), strerror(errno));
        http->SetClose();
        return true;
    }
    const std::string package = uploadDir + "/" + file->second;
    // A package of the same name left by an earlier upload is replaced; nothing else is.
    unlink(package.c_str());
    bool created = false;
    int fd = open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        created = true;
        int readStatus = 0;
        std::string readText;
        bool ok = http->ReadContent(
            [&](const char* p, size_t n) {
                while (n > 0) {
                    ssize_t w = write(fd, p, n);
                    if (w < 0 && errno == EINTR)
                        continue;
                    if (w <= 0) {
                        error = errno ? errno : EIO;
                        return false;
                    }
                    p += w;
                    n -= static_cast<size_t>(w);
                }
                return true;
            },
            readStatus, readText);
        if (close(fd) != 0 && ok)
            error = errno;
        if (!ok && error == 0)
            error = EIO;
    } else {
        http->SetClose();
    }
    if (error != 0) {
        status = 500;
        statusText = QvaCore::Format("%.128s: %.128s", package.c_str(), strerror(error));
        // Only what this upload wrote goes; an earlier installation's log and version stay.
        if (created)
            unlink(package.c_str());
        return true;
    }
    {
        std::ofstream version(app.GetInstallationVersionPath(), std::ios::trunc);
        version << "9.0.0.5505\n";
    }
    if (app.IsTestMode()) {
        status = 500;
        statusText = "Upgrades not permitted in agent test mode.";
        unlink(package.c_str());
        return true;
    }
    app.HardenAgent(false, false);
    std::vector<std::string> arguments{s_UpgradeScript, package.substr(0, 256),
                                       app.GetInstallationLogPath().substr(0, 256), std::string()};
    QvaCore::LogTrace(s_Trace, "UpdateAgentSoftware() - running '%.256s'",
                      (arguments[0] + " \"" + arguments[1] + "\" \"" + arguments[2] + "\" \"\"").c_str());
    app.SuspendHeartbeatsTemporarily(true);
    pid_t pid = AsyncExecute(arguments);
    if (pid < 0) {
        status = 500;
        statusText = strerror(errno);
        unlink(package.c_str());
        unlink(app.GetInstallationVersionPath().c_str());
        app.SuspendHeartbeatsTemporarily(false);
        return true;
    }
    QvaCore::LogTrace(s_Trace, "UpdateAgentSoftware() - PID executing command is %ld", static_cast<long>(pid));
    return true;
}

bool CCommandHandler::GetLogData(CConnectionThread*, const std::string& query, std::istream&, int& status,
                                 std::string& statusText, std::ostream& out, std::unique_ptr<std::istream>&)
{
    QvaCore::LogTrace(s_Trace, "GetLogData()");
    Params params;
    if (!ParseQueryString(query, params))
        return false;
    int64_t now = static_cast<int64_t>(time(nullptr));
    int64_t values[4] = {0, 0, 0, 5000};  // start, end, driver, max
    const char* names[4] = {"start", "end", "driver", "max"};
    for (int i = 0; i < 4; ++i) {
        auto it = params.find(names[i]);
        if (it == params.end())
            continue;
        if (!ParseInt64(it->second, values[i])) {
            status = 400;
            statusText = std::string("Invalid ") + names[i] + " value";
            return true;
        }
    }
    int64_t start = values[0] < 0 ? now + values[0] : values[0];
    int64_t end = values[1] < 0 ? now + values[1] : values[1];
    int64_t driver = values[2];
    size_t max = values[3] < 1 || values[3] > 5000 ? 5000 : static_cast<size_t>(values[3]);
    bool newestStop = params.count("tn") != 0;
    std::string pattern = params.count("pattern") ? params["pattern"] : std::string();
    if (end != 0 && end < start) {
        status = 400;
        statusText = "End time predates start time";
        return true;
    }
    if (driver > 1 || driver < 0) {
        status = 400;
        statusText = "Driver value out of range";
        return true;
    }

    std::deque<std::pair<int64_t, std::string>> kept;
    bool reached = false;
    int64_t limitTime = 0;
    bool tracedSkip = false, tracedDrop = false;
    auto collector = [&](int64_t t, const std::string& text, int64_t window) {
        if (wxGetApp().IsTerminating())
            return false;
        if (!reached && kept.size() < max) {
            kept.emplace_back(t, text);
            return true;
        }
        if (!reached) {
            reached = true;
            limitTime = t;
        }
        if (newestStop) {
            if (t > limitTime + window) {
                QvaCore::LogTrace(s_Trace, "GetLogDataCB() - hit our limit; stopping further processing.");
                return false;
            }
            if (t > limitTime) {
                if (!tracedSkip)
                    QvaCore::LogTrace(s_Trace, "GetLogDataCB() - hit our limit; checking for more out of order records.");
                tracedSkip = true;
                return true;
            }
            // An earlier record takes the place of the latest one kept, so at most `max` stay.
            kept.emplace_back(t, text);
            auto latest = std::max_element(kept.begin(), kept.end(),
                                           [](const auto& a, const auto& b) { return a.first <= b.first; });
            kept.erase(latest);
            return true;
        }
        if (!tracedDrop)
            QvaCore::LogTrace(s_Trace, "GetLogDataCB() - hit our limit; removing oldest records.");
        tracedDrop = true;
        kept.pop_front();
        kept.emplace_back(t, text);
        return true;
    };
    if (!wxGetApp().GetLogData(static_cast<int>(driver), start, end, pattern, nullptr, collector))
        return false;
    for (const auto& record : kept)
        out << record.second << '\n';
    if (reached) {
        status = 206;
        statusText = "Results truncated";
    }
    return true;
}

bool CCommandHandler::GetDiagnostic(CConnectionThread* session, const std::string& query, std::istream&, int& status,
                                    std::string& statusText, std::ostream&, std::unique_ptr<std::istream>& response)
{
    QvaCore::LogTrace(s_Trace, "GetDiagnostic()");
    Params params;
    ParseQueryString(query, params);
    auto token = params.find("token");
    if (token == params.end()) {
        status = 400;
        statusText = "token argument required";
        return true;
    }
    std::string path;
    if (!wxGetApp().GetDiagnosticResult(token->second, status, statusText, path))
        return true;
    auto stream = std::make_unique<CDeleteOnDestroyFileInputStream>(path);
    if (!stream->IsOk()) {
        status = 500;
        statusText = strerror(errno);
        return true;
    }
    response = std::move(stream);
    session->GetHttp()->RemoveHTTPHeader(QvaCore::CHTTP::m_HeaderContentEncoding);
    return true;
}

bool CCommandHandler::ExecuteScript(CConnectionThread*, const std::string& query, std::istream&, int& status,
                                    std::string& statusText, std::ostream&, std::unique_ptr<std::istream>&)
{
    Params params;
    if (!ParseQueryString(query, params))
        return false;
    status = 404;
    statusText = "Not implemented";
    return true;
}

}  // namespace GFAgent

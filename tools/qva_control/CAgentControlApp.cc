#include "tools/qva_control/CAgentControlApp.h"

#include "keyhold/sealed.h"
#include "qvacore/records.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace {

constexpr const char* kDefaultAgentURL = "https://localhost:4118/";
constexpr const char* kDefaultCredentials = "/var/opt/qv_agent/qv_agent.crt";
constexpr const char* kClientName = "qva_control (9.0.0.5505)";
// The platform's file name of the script plug-in, looked for in the working directory.
constexpr const char* kScriptPlugin = "libLuaScript.so";
constexpr const char* kNoConnection = "Unable to connect to the agent on the local machine.\n";
constexpr uint16_t kHeartbeatPort = 4120;
constexpr int kSocketTimeoutMs = 60000;
constexpr uint64_t kAnswerLimit = 64u << 20;
constexpr int kMaxInterimAnswers = 8;

// Request types of the command interface.
constexpr int32_t kTypeDiagnostic = 10;
constexpr int32_t kTypeScanForChanges = 11;
constexpr int32_t kTypeBuildBaseline = 12;
constexpr int32_t kTypeRestoreQuarantined = 21;
constexpr int32_t kTypeHardenAgent = 25;
constexpr int32_t kTypeUpdateBundle = 26;

void Error(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

bool IsAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Absolute, with "~", "." and ".." resolved.
std::string NormalizePath(std::string path)
{
    if (path == "~" || path.rfind("~/", 0) == 0) {
        if (const char* home = std::getenv("HOME"))
            path = home + path.substr(1);
    }
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs.lexically_normal().string();
}

std::string Directory(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string SSLMessageDetail(const std::string& path, const char* lineBreak)
{
    return "Path is: " + path + lineBreak + "Error is: " + QvaCore::OpenSSLErrors();
}

bool IsIPAddress(const std::string& host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The first line of a file (or of standard input for "-"), without its line end.
bool ReadPasswordFile(const std::string& path, std::string& password)
{
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path, std::ios::binary);
        if (!file.is_open())
            return false;
        in = &file;
    }
    std::string line;
    if (!std::getline(*in, line) && line.empty())
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    OPENSSL_cleanse(password.data(), password.size());
    password = std::move(line);
    return true;
}

} // namespace

void CAgentControlApp::OnInitCmdLine(QvaCore::CCmdLineParser& p) const
{
    using QvaCore::CmdLineType;
    p.AddStandard();
    p.AddOption('a', "activate",
                "Activate agent with Manager at specified URL. URL format must be 'qvm://hostOrIp:port/' where port is the "
                "Manager's heartbeat port (default 4120).");
    p.AddSwitch('b', "bundle", "Create update bundle.");
    p.AddOption('c', "cert", "certificate file.");
    p.AddSwitch('d', "diag", "Generate an agent diagnostic package.");
    p.AddOption('g', "agent", "Agent URL. Defaults to 'https://localhost:4118/'.");
    p.AddOption('H', "harden", "Harden Agent. (1: enable, 0: disable)", CmdLineType::Number);
    p.AddSwitch('m', "heartbeat", "Ask the Agent to contact the Manager now.");
    p.AddOption('p', "passwd", "Authentication password.");
    p.AddOption('P', "passwd-file", "Read the authentication password from the first line of a file ('-': standard input).");
    p.AddSwitch('r', "reset", "Reset agent configuration.");
    p.AddOption('R', "restore", "Restore quarantined file.");
    p.AddOption('t', "retries", "Number of times to retry connection.", CmdLineType::Number);
    if (m_haveScriptPlugin)
        p.AddOption('e', "exec", "Send a Lua script to the agent.");
    p.AddOption('x', "proxy", "Assign proxy address, format must be 'qvm_proxy://hostOrIp:port/'");
    p.AddOption('u', "proxy_user_passwd", "Assign proxy auth-info, ex. user:password");
    p.AddOption('U', "proxy-account-file",
                "Read the proxy auth-info (user:password) from the first line of a file ('-': standard input).");
    p.AddParam("keyword:value", "Additional keyword:value data to send to Manager during activation/heartbeat",
               QvaCore::CmdLine_Multiple);
    p.AddSwitch(0, "buildBaseline", "Build baseline for Integrity Monitoring");
    p.AddSwitch(0, "scanForChanges", "Scan for Changes for Integrity Monitoring");
}

bool CAgentControlApp::OnInit(int argc, char** argv)
{
    struct stat st;
    m_haveScriptPlugin = access(kScriptPlugin, X_OK) == 0 && stat(kScriptPlugin, &st) == 0 && S_ISREG(st.st_mode);
    QvaCore::CCmdLineParser parser(argc, argv);
    OnInitCmdLine(parser);
    int parsed = parser.Parse();
    // Every user reads a process's arguments in /proc: the password and the proxy account leave them.
    parser.BlankValues({"passwd", "proxy_user_passwd"}, argc, argv);
    if (parsed == -1) {
        m_helpShown = true;
        return false;
    }
    return parsed == 0 && OnCmdLineParsed(parser);
}

bool CAgentControlApp::Refuse(const QvaCore::CCmdLineParser& parser) const
{
    std::fputs(parser.GetUsageString().c_str(), stderr);
    return false;
}

bool CAgentControlApp::OnCmdLineParsed(QvaCore::CCmdLineParser& p)
{
    using QvaCore::CHTTP;
    int commands = 0;
    std::string text;
    std::string accountFile;
    bool accountFromFile = false;
    std::string scheme, path;

    if (p.Found("activate", &text)) {
        if (!CHTTP::SplitURL(text, scheme, m_qvmHost, m_qvmPort, path) || strcasecmp(scheme.c_str(), "qvm") != 0)
            return Refuse(p);
        if (m_qvmPort == 0)
            m_qvmPort = kHeartbeatPort;
        m_command = Command::Activate;
        ++commands;
    }

    std::string agent = kDefaultAgentURL;
    p.Found("agent", &agent);
    if (!CHTTP::SplitURL(agent, scheme, m_agentHost, m_agentPort, m_agentPath))
        return Refuse(p);
    if (m_agentPort == 0)
        m_agentPort = strcasecmp(scheme.c_str(), "http") == 0 ? 80 : 443;
    if (m_agentPath.empty() || m_agentPath.back() != '/')
        m_agentPath += '/';

    const std::pair<const char*, Command> switches[] = {
        {"reset", Command::Reset},         {"buildBaseline", Command::BuildBaseline},
        {"scanForChanges", Command::ScanForChanges}, {"bundle", Command::Bundle},
        {"diag", Command::Diag},           {"heartbeat", Command::Heartbeat},
    };
    for (const auto& [name, command] : switches) {
        if (p.Found(name)) {
            m_command = command;
            ++commands;
        }
    }
    p.Found("retries", &m_retries);

    if (m_haveScriptPlugin && p.Found("exec", &m_scriptFile)) {
        if (access(m_scriptFile.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "Unable to read file %s\n", m_scriptFile.c_str());
            return false;
        }
        m_command = Command::Exec;
        ++commands;
    }

    long harden = 0;
    if (p.Found("restore", &m_rescueArg)) {
        m_rescueCommand = "restore";
        m_command = Command::Rescue;
        ++commands;
    } else if (p.Found("harden", &harden)) {
        if (harden != 0 && harden != 1)
            return Refuse(p);
        m_rescueCommand = "harden";
        m_rescueArg = std::to_string(harden);
        m_command = Command::Rescue;
        ++commands;
    }

    if (p.Found("proxy", &m_proxy)) {
        if (!m_proxy.empty()) {
            std::string host;
            uint16_t port = 0;
            if (!CHTTP::SplitURL(m_proxy, scheme, host, port, path) || port == 0 ||
                strcasecmp(scheme.c_str(), "qvm_proxy") != 0)
                return Refuse(p);
        }
        m_command = Command::Proxy;
        ++commands;
    }
    if (p.Found("proxy_user_passwd", &m_proxyAccount)) {
        m_command = Command::ProxyAccount;
        ++commands;
    }
    if (p.Found("proxy-account-file", &accountFile)) {
        accountFromFile = true;
        m_command = Command::ProxyAccount;
        ++commands;
    }

    if (commands != 1)
        return Refuse(p);

    std::string cert = kDefaultCredentials;
    p.Found("cert", &cert);
    m_certPath = NormalizePath(cert);
    struct stat st;
    if (stat(m_certPath.c_str(), &st) != 0) {
        std::fprintf(stderr, "The credentials file '%.256s' does not exist or cannot be accessed.\n", cert.c_str());
        return false;
    }
    if (FILE* f = std::fopen(m_certPath.c_str(), "r"))
        std::fclose(f);
    else {
        Error("This application requires administrative privileges on the local machine.");
        return false;
    }

    p.Found("passwd", &m_password);
    std::string passwordFile;
    if (p.Found("passwd-file", &passwordFile) && !ReadPasswordFile(passwordFile, m_password)) {
        std::fprintf(stderr, "Unable to read the password from '%.256s'.\n", passwordFile.c_str());
        return false;
    }
    // After the password: with both on standard input, the password is the first line.
    if (accountFromFile && !ReadPasswordFile(accountFile, m_proxyAccount)) {
        std::fprintf(stderr, "Unable to read the proxy account from '%.256s'.\n", accountFile.c_str());
        return false;
    }

    if (m_command == Command::Exec)
        m_data.emplace("0", m_scriptFile);
    unsigned number = 0;
    for (const std::string& param : p.GetParams()) {
        std::string keyword, value;
        size_t colon = param.find(':');
        if (colon == std::string::npos) {
            if (m_command != Command::Exec) {
                Error("Invalid format for data to send to Manager. Use keyword:value.");
                return false;
            }
            keyword = std::to_string(++number);
            value = param;
        } else {
            keyword = param.substr(0, colon);
            value = param.substr(colon + 1);
        }
        // An empty keyword would make a header without a name.
        if (keyword.empty() || !std::all_of(keyword.begin(), keyword.end(), IsAlnum)) {
            Error("Keywords may only contain alphanumeric ASCII characters.");
            return false;
        }
        m_data.emplace(std::move(keyword), std::move(value));
    }
    return true;
}

bool CAgentControlApp::ConnectToAgent()
{
    using QvaCore::CSSLCert;
    using QvaCore::CSSLContext;
    m_ctx = CSSLContext::New(CSSLContext::Role::Client);
    if (!m_ctx)
        return false;
    // The agent's server certificate must verify against its own certificate or the manager's.
    m_ctx->SetVerifyPeer(true);

    // The agent keeps the manager's certificate under its own name ("<name>_qvm.crt" beside
    // "<name>.crt"); the older place ("<credentials>_qvm") is tried after it.
    std::string managerCert = m_certPath + "_qvm";
    if (m_certPath.size() > 4 && m_certPath.compare(m_certPath.size() - 4, 4, ".crt") == 0) {
        std::string agentNamed = m_certPath.substr(0, m_certPath.size() - 4) + "_qvm.crt";
        struct stat st;
        if (stat(agentNamed.c_str(), &st) == 0)
            managerCert = agentNamed;
    }
    // Without the manager's certificate (an agent not yet activated) only the agent's own is trusted.
    if (CSSLCert::IsValid(managerCert, *m_ctx) != 0 || !m_ctx->LoadVerifyLocations(managerCert))
        Error("Unable to load manager certificate for verification: " + SSLMessageDetail(managerCert, "\n\n"));

    if (!m_ctx->LoadVerifyLocations(m_certPath) || CSSLCert::IsValid(m_certPath, *m_ctx) != 0) {
        Error("Unable to load agent certificate for verification.\n" + SSLMessageDetail(m_certPath, "\n"));
        return false;
    }
    QvaCore::PrivateKey key = QvaCore::GetPrivateKey(m_certPath, Keyhold::Open);
    if (!key) {
        Error("Unable to load agent private key.\n" + SSLMessageDetail(m_certPath, "\n"));
        return false;
    }
    if (!m_ctx->UseCertificateChainFile(m_certPath) || !m_ctx->UsePrivateKey(key.get())) {
        char text[300];
        std::snprintf(text, sizeof text, "Unable to load agent credentials: %.256s", m_certPath.c_str());
        Error(text);
        return false;
    }
    m_headers.emplace_back("User-Agent", kClientName);
    return true;
}

bool CAgentControlApp::Send(std::string_view method, const std::string& target, std::string_view body,
                            std::string_view contentType, bool retry, std::string& answer)
{
    long left = retry ? m_retries : 0;
    const std::string url = m_agentPath + target;
    const std::string serverName = IsIPAddress(m_agentHost) ? std::string() : m_agentHost;
    for (;;) {
        m_client = std::make_unique<QvaCore::CHTTPClient>();
        m_client->SetSocketTimeout(kSocketTimeoutMs);
        QvaCore::HttpLimits limits;
        limits.body = kAnswerLimit;
        m_client->SetLimits(limits);
        for (const auto& [name, value] : m_headers)
            m_client->AddHTTPHeader(name, value);
        int status = 0;
        std::string statusText;
        if (m_client->Connect(m_agentHost, m_agentPort) && m_client->ConnectTLS(*m_ctx, serverName) &&
            m_client->SendRequest(method, url, body, contentType) && ReadFinalResponse() &&
            m_client->ReadContent(answer, status, statusText))
            return true;
        answer.clear();
        m_client->Disconnect();
        if (left <= 0)
            return false;
        --left;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
}

bool CAgentControlApp::ReadFinalResponse()
{
    // Interim answers ("100 Continue" and the like) come before the final one; a few at most.
    for (int interim = 0; interim <= kMaxInterimAnswers; ++interim) {
        if (!m_client->ReadResponse())
            return false;
        if (m_client->GetStatus() < 100 || m_client->GetStatus() > 199)
            return true;
    }
    return false;
}

bool CAgentControlApp::ReadAnswer(const std::string& body)
{
    GFRpc::CMessageResponse answer;
    if (!answer.Parse(body) || answer.size() != 1) {
        std::fputs("Error decoding the response from agent.\n", stderr);
        return false;
    }
    bool ok = true;
    for (const auto& response : answer) {
        if (response->status != 0) {
            std::fprintf(stderr, "Error %d: %s\n", response->status, response->statusText.c_str());
            ok = false;
        }
    }
    const GFRpc::CResponse& response = *answer.items.front();
    if (m_command == Command::Bundle) {
        const auto* bundle = response.Get<GFRpc::CUpdateBundle>();
        if (response.type != kTypeUpdateBundle || (ok && !bundle)) {
            std::fputs("Unexpected response type received from agent.\n", stderr);
            return false;
        }
        // A failed request made no bundle.
        if (ok)
            std::printf("An update bundle was generated. Check\n%s for a file named:\n\t%s.zip\nMove the bundle to the "
                        "installation directory of another Quorvane Relay and it will update from it.\n",
                        (Directory(m_certPath) + "/relay").c_str(), bundle->name.c_str());
    } else if (m_command == Command::Diag) {
        const auto* diag = response.Get<QvaCore::CCreateDiagnostic>();
        if (response.type != kTypeDiagnostic || (ok && !diag)) {
            std::fputs("Unexpected response type received from agent.\n", stderr);
            return false;
        }
        if (ok)
            std::printf("A diagnostic package is being generated. Wait a few minutes and then check\n%s for a file "
                        "named:\n\t%s.zip\nYou should delete the zip file once you're done with it.\n",
                        (Directory(m_certPath) + "/diag").c_str(), diag->token.c_str());
    }
    return ok;
}

bool CAgentControlApp::PostCmd(std::unique_ptr<GFRpc::CRequest> request, bool& agentOk)
{
    GFRpc::CMessageRequest document;
    document.Add(std::move(request));
    std::string answer;
    if (!Send("POST", "cmd", document.ToXML(), "text/xml", true, answer))
        return false;
    int status = m_client->GetStatus();
    if (status >= 200 && status <= 299)
        agentOk = ReadAnswer(answer);
    return true;
}

void CAgentControlApp::AddUserData()
{
    for (const auto& [keyword, value] : m_data)
        m_headers.emplace_back(std::string(QvaCore::CHTTP::m_HeaderQvaUserdataPrefix) + keyword, value);
}

int CAgentControlApp::OnRun()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (!ConnectToAgent()) {
        std::fputs(kNoConnection, stderr);
        return 1;
    }
    if (m_command != Command::Exec)
        std::puts("Sending the command to the agent on the local machine...\n");
    if (!m_password.empty())
        m_headers.emplace_back(QvaCore::CHTTP::m_HeaderAuthorization,
                               "Basic " + QvaCore::toBase64String("qva_control:" + m_password));

    std::string answer;
    bool sent = false;
    bool agentOk = true;
    bool raw = true; // the answer body goes to standard output as it is
    auto request = [](int32_t type, std::unique_ptr<QvaCore::XMLObject> payload = nullptr) {
        auto r = std::make_unique<GFRpc::CRequest>();
        r->type = type;
        r->payload = std::move(payload);
        return r;
    };
    auto document = [](std::unique_ptr<GFRpc::CRequest> r) {
        GFRpc::CMessageRequest d;
        d.Add(std::move(r));
        return d.ToXML();
    };

    switch (m_command) {
    case Command::Bundle:
    case Command::Diag: {
        raw = false;
        std::unique_ptr<GFRpc::CRequest> r;
        if (m_command == Command::Bundle) {
            r = request(kTypeUpdateBundle);
        } else {
            auto diag = std::make_unique<QvaCore::CCreateDiagnostic>();
            diag->size = 0x10000000;
            diag->items = "DUMP,IDFL,PROC,SAPI,SYSI,DRVR";
            r = request(kTypeDiagnostic, std::move(diag));
        }
        sent = Send("POST", "cmd", document(std::move(r)), "text/xml", true, answer);
        if (sent && m_client->GetStatus() >= 200 && m_client->GetStatus() <= 299)
            agentOk = ReadAnswer(answer);
        break;
    }
    case Command::BuildBaseline:
        sent = Send("POST", "cmd", document(request(kTypeBuildBaseline)), "text/xml", false, answer);
        break;
    case Command::ScanForChanges: {
        auto scan = std::make_unique<GFRpc::CScanForChanges>();
        scan->value = "";
        sent = Send("POST", "cmd", document(request(kTypeScanForChanges, std::move(scan))), "text/xml", false, answer);
        break;
    }
    case Command::Exec: {
        std::ifstream in(m_scriptFile, std::ios::binary);
        std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.is_open() || in.bad()) {
            std::fputs("Unable to open or read from the specified script file.\n", stderr);
            return 1;
        }
        std::string target = "ExecuteScript";
        char separator = '?';
        for (const auto& [keyword, value] : m_data) {
            target += separator + QvaCore::URLEncode(keyword) + "=" + QvaCore::URLEncode(value);
            separator = '&';
        }
        sent = Send("POST", target, script, {}, false, answer);
        break;
    }
    case Command::Rescue: {
        raw = false;
        std::unique_ptr<GFRpc::CRequest> r;
        if (m_rescueCommand == "restore") {
            auto restore = std::make_unique<GFRpc::CAmQuarantinedFileRestoreRequest>();
            restore->quarantineFileId = m_rescueArg;
            r = request(kTypeRestoreQuarantined, std::move(restore));
        } else {
            auto harden = std::make_unique<GFRpc::CHardenAgent>();
            harden->harden = m_rescueArg == "1";
            r = request(kTypeHardenAgent, std::move(harden));
        }
        sent = PostCmd(std::move(r), agentOk);
        break;
    }
    case Command::Reset:
        sent = Send("GET", "ResetAgent", {}, {}, true, answer);
        break;
    case Command::Heartbeat:
        AddUserData();
        sent = Send("GET", "HeartbeatNow", {}, {}, true, answer);
        break;
    case Command::Activate:
        AddUserData();
        // Encoded, so that a host text holding "&" or a space cannot add to the query or break the request line.
        sent = Send("GET", "ActivateAgent?host=" + QvaCore::URLEncode(m_qvmHost) + "&port=" + std::to_string(m_qvmPort),
                    {}, {}, true, answer);
        break;
    case Command::Proxy:
        sent = Send("GET", "AssignQvmProxy?qvm_proxy=" + QvaCore::URLEncode(m_proxy), {}, {}, true, answer);
        break;
    case Command::ProxyAccount:
        sent = Send("GET", "AssignQvmProxy?qvm_proxy_account=" + QvaCore::URLEncode(m_proxyAccount), {}, {}, true,
                    answer);
        break;
    case Command::None:
        return 1;
    }

    if (!sent) {
        std::fputs(kNoConnection, stderr);
        return 1;
    }
    if (raw && !answer.empty()) {
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        std::fputc('\n', stdout);
    }
    int status = m_client->GetStatus();
    if (status < 100 || status > 599) {
        std::fprintf(stderr, "The agent answered with an invalid HTTP status (%d).\n", status);
        return 1;
    }
    if (status < 200 || status > 299) {
        std::puts(m_client->GetReason().c_str());
        return status;
    }
    // An error the agent reported is no success.
    if (!agentOk)
        return 1;
    const char* confirmation = nullptr;
    switch (m_command) {
    case Command::Reset: confirmation = "Agent reset successfully."; break;
    case Command::ScanForChanges: confirmation = "'Scan for changes' process started."; break;
    case Command::BuildBaseline: confirmation = "'Build Baseline' process started."; break;
    case Command::Rescue:
        // The agent takes a harden request and changes nothing: hardening and its password come with
        // the manager's security configuration.
        confirmation = m_rescueCommand == "restore"
                           ? "Restore quarantined file successfully."
                           : "The agent accepted the harden request; it changed nothing, as hardening follows the "
                             "manager's security configuration.";
        break;
    default: break;
    }
    if (confirmation)
        std::puts(confirmation);
    return 0;
}

void CAgentControlApp::OnExit()
{
    if (m_client)
        m_client->Disconnect();
    m_client.reset();
    m_ctx.reset();
}

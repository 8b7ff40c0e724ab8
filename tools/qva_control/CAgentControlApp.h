// qva_control: sends one command to the agent on this host over its HTTPS command interface, with
// the agent's own credentials, and prints the outcome.
#pragma once

#include "gfrpc/messages.h"
#include "qvacore/CmdLine.h"
#include "qvacore/http.h"
#include "qvacore/tls.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

class CAgentControlApp {
public:
    // Reads and checks the command line; false when it is refused (the reason is printed). The
    // password and the proxy account given on it are blanked in `argv` (main's), which every user
    // reads in /proc.
    bool OnInit(int argc, char** argv);
    // Sends the command; the program's exit status.
    int OnRun();
    void OnExit();
    // Whether the command line asked for the help text (printed), which is no failure.
    bool HelpShown() const { return m_helpShown; }

private:
    enum class Command {
        None,
        Activate,
        Bundle,
        Diag,
        Reset,
        Exec,
        Heartbeat,
        Rescue, // restore or harden
        Proxy,
        ProxyAccount,
        BuildBaseline,
        ScanForChanges,
    };

    void OnInitCmdLine(QvaCore::CCmdLineParser& parser) const;
    bool OnCmdLineParsed(QvaCore::CCmdLineParser& parser);
    bool Refuse(const QvaCore::CCmdLineParser& parser) const;
    bool ConnectToAgent();

    // One request to the agent URL plus `target`. With `retry` a request that got no answer is
    // repeated after a second while retries are left. False when no answer came; `answer` holds
    // the answer's body.
    bool Send(std::string_view method, const std::string& target, std::string_view body, std::string_view contentType,
              bool retry, std::string& answer);
    // POSTs a request document to "cmd" with the retry rule; `agentOk` is false when the answer
    // document reports an error or cannot be read.
    bool PostCmd(std::unique_ptr<GFRpc::CRequest> request, bool& agentOk);
    // Reads the answer document of a 2xx answer and prints its errors and, for bundle and diag,
    // where the result lies. False when it reports an error or cannot be read.
    bool ReadAnswer(const std::string& body);
    // The answer's head, past any interim (1xx) answers; false when none came.
    bool ReadFinalResponse();
    void AddUserData();

    // agent
    std::string m_agentHost;
    uint16_t m_agentPort = 4118;
    std::string m_agentPath = "/";
    // activation
    std::string m_qvmHost;
    uint16_t m_qvmPort = 0;

    std::string m_certPath;
    std::string m_password;
    long m_retries = 0;
    std::string m_scriptFile;
    std::string m_rescueCommand; // "restore" or "harden"
    std::string m_rescueArg;
    std::string m_proxy;
    std::string m_proxyAccount;
    std::map<std::string, std::string> m_data; // keyword:value data, first keyword wins
    Command m_command = Command::None;
    bool m_haveScriptPlugin = false;
    bool m_helpShown = false;

    std::unique_ptr<QvaCore::CSSLContext> m_ctx;
    std::unique_ptr<QvaCore::CHTTPClient> m_client;
    std::vector<QvaCore::CHTTP::Header> m_headers; // sent with every request
};

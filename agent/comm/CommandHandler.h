#pragma once
// The handlers of the agent's URL commands and of the "cmd" RPC batch, and the helpers they share.

#include <sys/types.h>

#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "gfrpc/messages.h"

namespace QvaCore {
class CHTTP;
}

namespace GFAgent {

class CConnectionThread;

// A file that exists only to be sent once: deleted when the stream goes.
class CDeleteOnDestroyFileInputStream : public std::ifstream {
public:
    explicit CDeleteOnDestroyFileInputStream(const std::string& path);
    ~CDeleteOnDestroyFileInputStream() override;
    bool IsOk() const { return is_open() && !fail(); }

private:
    std::string m_Path;
};

class CCommandHandler {
public:
    using Params = std::map<std::string, std::string>;

    // Fills the command table; the application empties it at shutdown.
    static void Init();
    // The relay's "GetComponent": registered when the agent starts its relay.
    static void AddRelayCommands();

    // "a=1&b&c=x%20y": names and values URI-unescaped; false (with a warning) for a piece with more
    // than one "=".
    static bool ParseQueryString(const std::string& query, Params& params);
    // Received headers whose name starts with `prefix` (without case), keyed by the rest of the name.
    static void GetMatchingHttpHeaders(const QvaCore::CHTTP& http, const std::string& prefix, Params& params);
    // Starts a program with its arguments (each passed whole, no shell) in a session of its own,
    // without waiting; its process id, or -1.
    static pid_t AsyncExecute(const std::vector<std::string>& arguments);
    // What UpdateAgentSoftware runs; tests point it at a stub.
    static std::string s_UpgradeScript;
    // The folder of the working directory that uploaded packages land in.
    static constexpr const char* kUploadFolder = "upload";

    // URL commands.
    static bool ResetAgent(CConnectionThread*, const std::string&, std::istream&, int&, std::string&, std::ostream&,
                           std::unique_ptr<std::istream>&);
    static bool GetHostInfo(CConnectionThread*, const std::string&, std::istream&, int&, std::string&, std::ostream&,
                            std::unique_ptr<std::istream>&);
    static bool SetAgentCredentials(CConnectionThread*, const std::string&, std::istream&, int&, std::string&,
                                    std::ostream&, std::unique_ptr<std::istream>&);
    static bool SetQVMCert(CConnectionThread*, const std::string&, std::istream&, int&, std::string&, std::ostream&,
                           std::unique_ptr<std::istream>&);
    static bool GetConfiguration(CConnectionThread*, const std::string&, std::istream&, int&, std::string&,
                                 std::ostream&, std::unique_ptr<std::istream>&);
    static bool HeartbeatNow(CConnectionThread*, const std::string&, std::istream&, int&, std::string&, std::ostream&,
                             std::unique_ptr<std::istream>&);
    static bool ActivateAgent(CConnectionThread*, const std::string&, std::istream&, int&, std::string&, std::ostream&,
                              std::unique_ptr<std::istream>&);
    static bool AssignQvmProxy(CConnectionThread*, const std::string&, std::istream&, int&, std::string&,
                               std::ostream&, std::unique_ptr<std::istream>&);
    static bool UpdateAgentSoftware(CConnectionThread*, const std::string&, std::istream&, int&, std::string&,
                                    std::ostream&, std::unique_ptr<std::istream>&);
    static bool GetLogData(CConnectionThread*, const std::string&, std::istream&, int&, std::string&, std::ostream&,
                           std::unique_ptr<std::istream>&);
    static bool GetDiagnostic(CConnectionThread*, const std::string&, std::istream&, int&, std::string&,
                              std::ostream&, std::unique_ptr<std::istream>&);
    static bool ExecuteScript(CConnectionThread*, const std::string&, std::istream&, int&, std::string&,
                              std::ostream&, std::unique_ptr<std::istream>&);

    // The RPC batch.
    static bool ProcessRequests(CConnectionThread*, const std::string&, std::istream&, int&, std::string&,
                                std::ostream&, std::unique_ptr<std::istream>&);
    static bool ProcessRequest(CConnectionThread* session, const GFRpc::CRequest& request, GFRpc::CResponse& response);
    // The item list of a diagnostic request as its mask ("Dump,logs,xyz" -> 0x05).
    static uint32_t DiagnosticItemMask(const std::string& items);

    static constexpr const char* s_Trace = "Conn";
};

}  // namespace GFAgent

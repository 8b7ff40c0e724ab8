// Fuzz target: raw request bytes into a command session, without TLS. The first byte chooses the
// peer: even, a remote peer without a certificate; odd, the agent's own certificate from loopback.
// Every response is drained, so the session never waits on a full socket.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/comm/CommandHandler.h"
#include "agent/comm/tests/SessionHarness.h"
#include "agent/app/AgentApp.h"
#include "qvacore/Log.h"

namespace {

bool Quiet(GFAgent::CConnectionThread*, const std::string&, std::istream&, int&, std::string&, std::ostream&,
           std::unique_ptr<std::istream>&)
{
    return true;
}

CAgentApp& App()
{
    static CAgentApp* app = [] {
        signal(SIGPIPE, SIG_IGN);
        static std::string dir = (std::filesystem::temp_directory_path() / "reqfuzz.XXXXXX").string();
        if (!mkdtemp(dir.data()))
            std::abort();
        // The agent's files go with the run.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
        auto* a = new CAgentApp;
        std::string program = dir + "/qv_agent", option = "--workdir=" + dir;
        char* argv[] = {program.data(), option.data()};
        if (!a->ParseCommandLine(2, argv) || !a->PerformSchemaManagement(true, false) || !a->InitDbEncryptionKey() ||
            !a->InitSSL())
            std::abort();
        GFAgent::CCommandHandler::Init();
        // A reset would make new credentials for every input: it is the one command left out.
        GFAgent::CConnectionThread::AddProtocolCommand(
            "ResetAgent", Quiet, GFAgent::CConnectionThread::ContentNone, GFAgent::CConnectionThread::HttpGet,
            GFAgent::CConnectionThread::PeerTrustedAuth, GFAgent::CConnectionThread::ActivationAny, false, true, 0,
            true);
        return a;
    }();
    return *app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CAgentApp& app = App();
    if (size == 0)
        return 0;
    bool own = data[0] & 1;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    sessiontest::Peer peer(own ? "127.0.0.1" : "198.18.0.9",
                           own ? QvaCore::CSSLCert::FromFile(app.GetAgentCertFile()) : nullptr);
    std::thread writer([&] {
        peer.Send(bytes);
        shutdown(peer.Fd(), SHUT_WR);
    });
    peer.Closed(30000);
    writer.join();
    return 0;
}

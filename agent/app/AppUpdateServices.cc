// The application's entries for component updates and the relay role.
#include "agent/app/AgentApp.h"
#include "agent/update/UpdateThread.h"
#include "gfrpc/components.h"
#include "gfrpc/messages.h"

using namespace GFAgent;

void CAgentApp::RequestCfUpdate(const GFRpc::CCfUpdateComponents& request, int& status, std::string& text)
{
    // A request that names the agent's own product (class 22, type 2200) is for the update thread.
    bool forAgent = false;
    for (const auto& c : request.components)
        forAgent = forAgent || (c->componentClass.value_or(0) == 22 && c->type.value_or(0) == 2200);
    std::shared_ptr<CUpdateThread> thread;
    if (!forAgent)
        thread = GetRelayServer();
    if (!thread)
        thread = GetAuThread();
    if (!thread) {
        status = 1;
        text = "Nothing to update";
        return;
    }
    thread->RequestUpdate(request, status, text);
}

std::unique_ptr<GFRpc::CCfComponentInfoResult> CAgentApp::GetCfComponentInfo(int& status, std::string& text)
{
    std::shared_ptr<CUpdateThread> thread = GetRelayServer();
    if (!thread)
        thread = GetAuThread();
    if (!thread) {
        status = 1;
        text = "Nothing to update";
        return nullptr;
    }
    return thread->GetComponentInfo(status, text);
}

void CAgentApp::SetRelayServer(const GFRpc::CRelaySettings& settings, int& status, std::string& text)
{
    auto relay = GetRelayServer();
    if (!relay) {
        status = 1;
        text = "Not a Relay Server";
        return;
    }
    if (settings.enabled ? relay->EnableWebServer() : relay->DisableWebServer()) {
        status = 0;
        text.clear();
        return;
    }
    status = 1;
    text = settings.enabled ? "Failed to enable Relay Server" : "Failed to disable Relay Server";
}

void CAgentApp::CreateUpdateBundle(int& status, std::string& text)
{
    auto relay = GetRelayServer();
    if (!relay) {
        status = 500;
        text = "Only Quorvane Relays can create update bundles";
        return;
    }
    relay->CreateBundle(status, text);
}

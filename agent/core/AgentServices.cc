#include "agent/core/AgentServices.h"

namespace {

GFAgent::CAgentServices* g_pServices = nullptr;

}  // namespace

namespace GFAgent {

void CAgentServices::Publish(CAgentServices* app)
{
    g_pServices = app;
}

void CAgentServices::Withdraw(CAgentServices* app)
{
    if (g_pServices == app)
        g_pServices = nullptr;
}

}  // namespace GFAgent

GFAgent::CAgentServices& wxGetApp()
{
    return *g_pServices;
}

GFAgent::CAgentServices* wxGetAppPtr()
{
    return g_pServices;
}

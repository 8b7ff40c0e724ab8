// qv_agent: the agent daemon.

#include "agent/core/AgentApp.h"

int main(int argc, char** argv)
{
    CAgentApp app;
    return app.Run(argc, argv);
}

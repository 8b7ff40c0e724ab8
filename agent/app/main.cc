// qv_agent: the agent daemon.

#include "agent/app/AgentApp.h"

int main(int argc, char** argv)
{
    CAgentApp app;
    return app.Run(argc, argv);
}

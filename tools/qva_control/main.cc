#include "tools/qva_control/CAgentControlApp.h"

int main(int argc, char** argv)
{
    CAgentControlApp app;
    if (!app.OnInit(argc, argv))
        return app.HelpShown() ? 0 : -1;
    int status = app.OnRun();
    app.OnExit();
    return status;
}

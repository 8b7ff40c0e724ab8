#include "tools/qva_control/CAgentControlApp.h"

#include <csignal>

int main(int argc, char** argv)
{
    // A peer that closes early is a failed request, not the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    CAgentControlApp app;
    bool started = app.OnInit(argc, argv);
    if (!started)
        return app.HelpShown() ? 0 : -1;
    int status = app.OnRun();
    app.OnExit();
    // The exit status keeps only the low byte: a status such as 512 must not read as success.
    return status != 0 && (status & 0xFF) == 0 ? 1 : status;
}

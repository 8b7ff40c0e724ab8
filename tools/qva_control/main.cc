#include "tools/qva_control/CAgentControlApp.h"

#include <csignal>
#include <string>
#include <vector>

#include <openssl/crypto.h>

int main(int argc, char** argv)
{
    // A peer that closes early is a failed request, not the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    // The arguments are read from copies; the password in the originals is blanked at once.
    std::vector<std::string> args(argv, argv + argc);
    CAgentControlApp::ScrubPasswordArguments(argc, argv);
    std::vector<const char*> copies;
    for (const std::string& arg : args)
        copies.push_back(arg.c_str());
    copies.push_back(nullptr);
    CAgentControlApp app;
    bool started = app.OnInit(argc, copies.data());
    for (std::string& arg : args)
        OPENSSL_cleanse(arg.data(), arg.size());
    if (!started)
        return app.HelpShown() ? 0 : -1;
    int status = app.OnRun();
    app.OnExit();
    // The exit status keeps only the low byte: a status such as 512 must not read as success.
    return status != 0 && (status & 0xFF) == 0 ? 1 : status;
}

// Hosts the agent's configuration thread for the end-to-end scripts: an application object with its
// own databases and TLS identity in the working directory, activated with the given manager CA,
// the configuration thread over the module's devices (QVA_DEVDIR), and commands on standard input:
//   update FILE          Update with the Base64 text of FILE: "ok" or "fail: <error text>"
//   set KEY VALUE        a settings value (numbers are written as numbers)
//   digest               the installed configuration's digest ("-" when none)
//   quit
// One answer line per command on standard output; the agent's events and each thread told of a new
// configuration ("told: <thread>") go to standard error.
//   confthread_probe WORKDIR QVC MANAGER_CA
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/app/AgentApp.h"
#include "agent/core/IdleThread.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s WORKDIR QVC MANAGER_CA\n", argv[0]);
        return 2;
    }
    CAgentApp app;
    std::vector<std::string> args{argv[0], "-w", argv[1], "--qvc", argv[2]};
    std::vector<char*> list;
    for (auto& arg : args)
        list.push_back(arg.data());
    if (!app.ParseCommandLine(int(list.size()), list.data()) || !app.PerformSchemaManagement(true, false) ||
        !app.InitDbEncryptionKey() || !app.InitSSL()) {
        fprintf(stderr, "the application did not start\n");
        return 1;
    }
    {
        std::ifstream in(argv[3], std::ios::binary);
        std::ofstream(app.GetManagerCaCertFile(), std::ios::binary) << in.rdbuf();
    }
    if (!app.LoadCredentials()) {
        fprintf(stderr, "the application did not start\n");
        return 1;
    }
    GFAgent::SetStandInObserver([](const void*, const std::string& name, const char* call) {
        if (std::string(call) == "OnSecurityConfigurationChanged")
            fprintf(stderr, "told: %s\n", name.c_str());
    });
    if (!app.LoadSecurityConfig())
        return 1;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        auto thread = app.GetConfigUpdateThread();
        if (command == "update") {
            std::string file;
            in >> file;
            std::ifstream text(file);
            std::stringstream base64;
            base64 << text.rdbuf();
            GFRpc::CSignedSecurityConfiguration message;
            message.content = base64.str();
            std::string error;
            if (thread->Update(message, &error))
                std::cout << "ok" << std::endl;
            else
                std::cout << "fail: " << error << std::endl;
        } else if (command == "set") {
            std::string key, value;
            in >> key >> value;
            char* end = nullptr;
            long number = strtol(value.c_str(), &end, 10);
            if (end && *end == '\0' && !value.empty())
                QvaCore::CSettings::Get()->Write(key, number);
            else
                QvaCore::CSettings::Get()->Write(key, value);
            std::cout << "set" << std::endl;
        } else if (command == "digest") {
            std::string digest = thread->getConfigurationDigest();
            std::cout << (digest.empty() ? "-" : digest) << std::endl;
        } else if (command == "quit") {
            break;
        } else {
            std::cout << "unknown command" << std::endl;
        }
    }
    GFAgent::SetStandInObserver(nullptr);
    return 0;
}

// The agent's driver-event logging against a running filter: the configuration thread's device
// handle, the log reader and its loggers writing into a directory, until a stop file appears.
// usage: events_probe DEVICE LOGDIR STOPFILE MAXSECONDS [SYSLOGHOST PORT FORMAT FACILITY]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/app/AgentApp.h"
#include "agent/events/LogReaderThread.h"

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: events_probe DEVICE LOGDIR STOPFILE MAXSECONDS [HOST PORT FORMAT FACILITY]\n");
        return 2;
    }
    CAgentApp app;
    auto config = std::make_shared<GFAgent::CConfigUpdateThread>(argv[1], false);
    if (!config->OpenDriver())
        return 1;
    app.SetConfigUpdateThread(config);
    auto reader = std::make_shared<GFAgent::CLogReaderThread>(argv[2]);
    reader->start(80, true);
    while (!reader->Logger(GFAgent::DRIVER_FIREWALL))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (argc >= 9) {
        GFAgent::CSyslogger& s = reader->Logger(GFAgent::DRIVER_FIREWALL)->Syslog();
        s.SetSyslogHost(argv[5]);
        s.SetSyslogPort(atoi(argv[6]));
        s.SetSyslogFormat(atoi(argv[7]));
        s.SetSyslogFacility(atoi(argv[8]));
        s.SetSyslogEnabled(true);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(atoi(argv[4]));
    while (access(argv[3], F_OK) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reader->requestExit();
    reader->interrupt();
    while (reader->isRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reader->join();
    config->CloseDriver();
    std::printf("stopped\n");
    return 0;
}

// Runs a relay agent's component update thread in one process over a scratch folder, so that a
// hunter can end it with SIGKILL at any point and start it again:
//   update_probe WORK LIBDIR start            the thread's start alone (what a stop left is put right)
//   update_probe WORK LIBDIR update URL       then an update from the feed at URL
//   update_probe WORK LIBDIR rollback         then a rollback
//   update_probe WORK LIBDIR relay PORT       the relay's web server on PORT, until standard input ends
// It prints "asked" once the request is accepted, every update event line ("event 9100|..."), and
// last "holds <class>:<type> <version>" for each component the agent says it runs. Each ending event
// is also printed as "ended <first line>" the moment it is logged (and "ended+ <the lines after it>").
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/config/tests/AgentFixture.h"
#include "agent/core/AgentLogWatcher.h"
#include "agent/update/CurrentFeedThread.h"
#include "agent/update/RelayServer.h"
#include "gfrpc/components.h"
#include "gfrpc/secconfig.h"
#include "qvacore/Log.h"

using namespace GFAgent;

namespace {

// Update event lines seen so far (the codes that end a start, an update or a rollback).
size_t Endings(const agenttest::LogCapture& log)
{
    size_t n = 0;
    for (const std::string& line : log.Lines())
        for (const char* code : {"9100|", "9102|", "9111|", "9112|"})
            n += line.find(code) != std::string::npos;
    return n;
}

// The update events, and the reasons the install logged for a refusal.
void PrintEvents(const agenttest::LogCapture& log)
{
    for (const std::string& line : log.Lines()) {
        if (line.find("UpdateComponent() - ") != std::string::npos) {
            printf("log %s\n", line.c_str());
            continue;
        }
        for (const char* code : {"9100|", "9101|", "9102|", "9111|", "9112|"})
            if (line.find(code) != std::string::npos) {
                printf("event %s\n", line.c_str());
                break;
            }
    }
}

// Prints each ending event ("ended <line>") the moment it is logged, so that a hunter that kills this
// process knows whether its update had ended before the kill; once the agent's event store is there,
// every update event also goes into it, as the agent's own log target puts it there.
class CEndingEcho : public QvaCore::CLogTarget {
public:
    CEndingEcho() : m_Previous(SetActiveTarget(this)) {}
    ~CEndingEcho() override { SetActiveTarget(m_Previous); }
    void StoreEvents(CAgentLogWatcher* store) { m_Store.store(store); }
    void DoLog(QvaCore::LogLevel level, const std::string& text, time_t when) override
    {
        for (const char* code : {"9100|", "9101|", "9102|", "9111|", "9112|"})
            if (text.find(code) != std::string::npos) {
                if (auto* store = m_Store.load())
                    store->DoLog(level, text, when);
                if (strcmp(code, "9101|") != 0) {
                    // The first line, then what the event carries after it (the update's trace lines) on one.
                    const size_t newline = text.find('\n');
                    printf("ended %s\n", text.substr(0, newline).c_str());
                    if (newline != std::string::npos) {
                        std::string rest = text.substr(newline + 1);
                        std::replace(rest.begin(), rest.end(), '\n', '|');
                        printf("ended+ %s\n", rest.c_str());
                    }
                    fflush(stdout);
                }
                break;
            }
        if (m_Previous)
            m_Previous->DoLog(level, text, when);
    }

private:
    QvaCore::CLogTarget* m_Previous;
    std::atomic<CAgentLogWatcher*> m_Store{nullptr};
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const std::string work = argv[1], lib = argv[2], action = argv[3];
    const std::string url = argc > 4 ? argv[4] : std::string();
    const bool withArgument = action == "update" || action == "relay";
    if (withArgument != (argc == 5) ||
        (action != "start" && action != "update" && action != "rollback" && action != "relay"))
        return 2;
    std::ofstream(work + "/qv_agent.ini") << "[RelayServer]\nEnabled=1\n";
    agenttest::LogCapture log;
    CEndingEcho echo;
    agenttest::TestAgent agent(work, {"--libdir", lib});
    if (!agent.Ok())
        return 3;
    CAgentLogWatcher store("update_probe", false);
    echo.StoreEvents(&store);
    struct SUnstore {
        CEndingEcho& echo;
        ~SUnstore() { echo.StoreEvents(nullptr); }
    } unstore{echo};
    CAgentApp& app = agent.App();
    app.PersistentDataRead();
    auto config = std::make_shared<CConfigUpdateThread>();
    auto sc = std::make_unique<GFRpc::CSecurityConfiguration>();
    const std::string agentConfiguration =
        action == "relay" ? "<AgentConfiguration feedPort=\"" + url + "\"/>" : "<AgentConfiguration/>";
    if (!sc->Parse("<SecurityConfiguration>" + agentConfiguration + "</SecurityConfiguration>"))
        return 3;
    config->InstallConfiguration(std::move(sc), "signed", "ab");
    app.SetConfigUpdateThread(config);
    app.StartAuThread();
    auto thread = app.GetAuThread();
    if (action == "relay") {
        app.StartRelayServer();
        auto relay = app.GetRelayServer();
        int rc = 0;
        if (!relay || !agenttest::WaitFor([&] { return relay->WebServerPid() > 0; }, 60000)) {
            rc = 4;
        } else {
            printf("relay %s %s %d\n", relay->GetRelayDir().c_str(), relay->GetStoreRoot().c_str(),
                   relay->WebServerPid());
            fflush(stdout);
            char buf[256];
            while (read(0, buf, sizeof buf) > 0) {
            }
        }
        relay.reset();
        app.StopRelayServer();
        thread.reset();
        app.StopAuThread();
        app.SetConfigUpdateThread(nullptr);
        return rc;
    }
    int rc = 0;
    if (!thread || !agenttest::WaitFor([&] { return thread->IsLibraryLoaded(); }, 120000)) {
        rc = 4;
    } else if (action != "start") {
        GFRpc::CCfUpdateComponents request;
        request.rollback = action == "rollback";
        request.sourceUrl = url;
        int status = 0;
        std::string text;
        const size_t before = Endings(log);
        if (!thread->RequestUpdate(request, status, text) || status != 0) {
            printf("refused %s\n", text.c_str());
            rc = 5;
        } else {
            printf("asked\n");
            fflush(stdout);
            if (!agenttest::WaitFor([&] { return Endings(log) > before && thread->GetPendingAction() == 0; }, 300000))
                rc = 6;
        }
    }
    PrintEvents(log);
    int status = 0;
    std::string text;
    if (thread)
        if (auto info = thread->GetComponentInfo(status, text))
            for (const auto& c : info->components)
                if (c->componentClass && c->type)
                    printf("holds %d:%d %s\n", *c->componentClass, *c->type, c->version.c_str());
    fflush(stdout);
    thread.reset();
    app.StopAuThread();
    app.SetConfigUpdateThread(nullptr);
    return rc;
}

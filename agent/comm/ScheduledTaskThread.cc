#include "agent/comm/ScheduledTaskThread.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "agent/core/IdleThread.h"
#include "gfrpc/components.h"
#include "qvacore/Log.h"

namespace GFAgent {

namespace {

const char* const kTrace = CScheduledTaskThread::s_Trace;
const char* const kSetting = "ScheduledTaskNextRunTimes";

}  // namespace

CScheduledTaskThread::CScheduledTaskThread()
{
    NotifyStandIn(this, GetThreadName(), "Created");
}

CScheduledTaskThread::~CScheduledTaskThread()
{
    requestExit();
    interrupt();
    join();
}

void CScheduledTaskThread::OnSecurityConfigurationChanged()
{
    QvaCore::LogTrace(kTrace, "OnSecurityConfigurationChanged");
    m_bRecompute = true;
    NotifyStandIn(this, GetThreadName(), "OnSecurityConfigurationChanged");
}

CScheduledTaskThread::RunTimes CScheduledTaskThread::ParseNextRunTimes(const std::string& text)
{
    RunTimes list;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        std::string token = text.substr(at, end - at);
        at = end + 1;
        if (token.find_first_not_of(" \t\r\n") == std::string::npos)
            continue;
        errno = 0;
        char* stop = nullptr;
        long long value = std::strtoll(token.c_str(), &stop, 10);
        list.push_back(errno == 0 ? static_cast<int64_t>(value) : 0);
    }
    // Pairs only: an unpaired last number has no task.
    if (list.size() % 2)
        list.pop_back();
    return list;
}

void CScheduledTaskThread::LoadNextRunTimes(RunTimes& list)
{
    CAgentServices* app = wxGetAppPtr();
    std::string text = app ? app->GetSetting(kSetting) : std::string();
    QvaCore::LogTrace(kTrace, "ScheduledTaskNextRunTimes: %s", text.c_str());
    list = ParseNextRunTimes(text);
}

void CScheduledTaskThread::SaveNextRunTimes(const RunTimes& list)
{
    std::string text;
    for (int64_t value : list)
        text += std::to_string(value) + ",";
    if (CAgentServices* app = wxGetAppPtr())
        app->StoreSetting(kSetting, text);
}

long CScheduledTaskThread::NextTask(const RunTimes& list)
{
    long best = -1;
    for (size_t i = 0; i + 1 < list.size(); i += 2)
        if (list[i] > 0 && (best < 0 || list[i] < list[2 * static_cast<size_t>(best)]))
            best = static_cast<long>(i / 2);
    return best;
}

bool CScheduledTaskThread::GetTask(int id, int* type)
{
    CAgentServices* app = wxGetAppPtr();
    auto config = app ? app->GetConfigUpdateThread() : nullptr;
    int64_t next = 0;
    return config && config->getScheduledTask(id, type, &next);
}

void CScheduledTaskThread::RequestUpdate(const GFRpc::CCfUpdateComponents& request, int& status, std::string& text)
{
    if (CAgentServices* app = wxGetAppPtr())
        app->RequestCfUpdate(request, status, text);
    else {
        status = 1;
        text = "No application";
    }
}

int CScheduledTaskThread::HeartbeatSeconds()
{
    CAgentServices* app = wxGetAppPtr();
    auto config = app ? app->GetConfigUpdateThread() : nullptr;
    return config ? config->getAgentConfigurationHeartbeatSeconds() : 0;
}

void CScheduledTaskThread::StartTask(int type)
{
    const std::string name = GetThreadName();
    QvaCore::LogTrace(kTrace, "%.64s::StartTask() - type=%d", name.c_str(), type);
    if (type != kTaskComponentUpdate) {
        QvaCore::LogTrace(kTrace, "Unknown scheduled task type [%d]", type);
        return;
    }
    CAgentServices* app = wxGetAppPtr();
    int64_t lastContact = 0;
    if (app)
        lastContact = std::max(app->GetLastAgentToMgr(), app->GetLastMgrToAgent());
    int heartbeat = HeartbeatSeconds();
    int64_t threshold = heartbeat < 1 ? 1800 : 2 * static_cast<int64_t>(heartbeat);
    int64_t since = Now() - lastContact;
    QvaCore::LogTrace(kTrace, "QVM last contact was %llds ago.  Roaming if larger than %llds",
                      static_cast<long long>(since), static_cast<long long>(threshold));
    if (since < threshold) {
        // A manager in contact handles updates itself.
        QvaCore::LogTrace(kTrace, "Not roaming, so skipping scheduled update");
        return;
    }
    GFRpc::CCfUpdateComponents request;
    request.rollback = false;
    request.checkVersion = false;
    int status = 0;
    std::string text;
    RequestUpdate(request, status, text);
    if (status != 0)
        QvaCore::LogTrace(kTrace, "Failed task - ComponentUpdate - %s", text.c_str());
}

void CScheduledTaskThread::Recompute()
{
    QvaCore::LogTrace(kTrace, "Recomputing next runtimes");
    CAgentServices* app = wxGetAppPtr();
    auto config = app ? app->GetConfigUpdateThread() : nullptr;
    std::string text;
    if (config && config->getScheduledTasksNextRunTimes(&text))
        app->StoreSetting(kSetting, text);
    else
        SaveNextRunTimes(m_List);  // without new times at least the tasks that ran stay done
    LoadNextRunTimes(m_List);
    m_Task = NextTask(m_List);
    m_bRecompute = false;
}

void CScheduledTaskThread::Pass()
{
    if (!m_bLoaded) {
        LoadNextRunTimes(m_List);
        m_Task = NextTask(m_List);
        m_bLoaded = true;
    }
    const std::string name = GetThreadName();
    while (m_Task >= 0) {
        size_t at = 2 * static_cast<size_t>(m_Task);
        int64_t when = m_List[at];
        int id = static_cast<int>(m_List[at + 1]);
        int64_t now = Now();
        QvaCore::LogTrace(kTrace, "Task[%d] next=%lld. now=%lld", id, static_cast<long long>(when),
                          static_cast<long long>(now));
        if (when > now)
            break;
        int type = 0;
        if (GetTask(id, &type)) {
            QvaCore::LogTrace(kTrace, "Triggering task %d", id);
            StartTask(type);
        } else
            QvaCore::LogTrace(kTrace, "%.64s::OnRun() - failed to trigger task", name.c_str());
        m_List[at] = 0;
        m_bRecompute = true;
        m_Task = NextTask(m_List);
    }
    if (m_bRecompute)
        Recompute();
}

void CScheduledTaskThread::OnRun()
{
    const std::string name = GetThreadName();
    QvaCore::LogTrace(kTrace, "%.64s::OnRun()", name.c_str());
    LoadNextRunTimes(m_List);
    m_Task = NextTask(m_List);
    m_bLoaded = true;
    NotifyStandIn(this, name, "OnRun");
    for (;;) {
        CAgentServices* app = wxGetAppPtr();
        if (!app || app->IsTerminating() || TestDestroy(30000))
            break;
        Pass();
    }
}

void CScheduledTaskThread::OnExit()
{
    const std::string name = GetThreadName();
    QvaCore::LogTrace(kTrace, "%.64s::OnExit()", name.c_str());
    NotifyStandIn(this, name, "OnExit");
    QvaCore::CRunnable::OnExit();
}

}  // namespace GFAgent

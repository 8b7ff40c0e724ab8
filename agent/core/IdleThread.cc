#include "agent/core/IdleThread.h"

#include <mutex>
#include <utility>

#include "qvacore/Log.h"

namespace GFAgent {

namespace {

std::mutex g_ObserverLock;
StandInObserver g_Observer;

}  // namespace

void SetStandInObserver(StandInObserver observer)
{
    std::lock_guard<std::mutex> lock(g_ObserverLock);
    g_Observer = std::move(observer);
}

void NotifyStandIn(const void* who, const std::string& name, const char* call)
{
    std::lock_guard<std::mutex> lock(g_ObserverLock);
    if (g_Observer)
        g_Observer(who, name, call);
}

CIdleThread::CIdleThread(std::string name, std::string traceChannel)
    : m_Name(std::move(name)), m_TraceChannel(std::move(traceChannel))
{
    Notify("Created");
}

CIdleThread::~CIdleThread()
{
    // The derived part is gone by the time the base destructor stops the thread: stop it here.
    requestExit();
    interrupt();
    join();
}

void CIdleThread::OnRun()
{
    QvaCore::LogTrace(m_TraceChannel.c_str(), "%s::OnRun()", m_Name.c_str());
    m_bStarted = true;
    Notify("OnRun");
    while (!TestDestroy(10000)) {
    }
}

void CIdleThread::OnExit()
{
    QvaCore::LogTrace(m_TraceChannel.c_str(), "%s::OnExit()", m_Name.c_str());
    Notify("OnExit");
}

}  // namespace GFAgent

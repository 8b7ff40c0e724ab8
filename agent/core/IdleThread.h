#pragma once
// A worker thread whose real work comes later: it traces its start, waits interruptibly until it is
// asked to stop, and traces its end. Threads not yet built derive from it under their real names.

#include <atomic>
#include <functional>
#include <string>

#include "qvacore/Runnable.h"

namespace GFAgent {

// Stand-ins accept the notifications of the real components and do nothing with them; each one is
// reported to the observer that tests may install (who: the object, or null for a static component). A
// thread object reports "Created" first, since a new object may take a deleted one's address.
using StandInObserver = std::function<void(const void* who, const std::string& name, const char* call)>;
void SetStandInObserver(StandInObserver observer);
void NotifyStandIn(const void* who, const std::string& name, const char* call);

class CIdleThread : public QvaCore::CRunnable {
public:
    CIdleThread(std::string name, std::string traceChannel);
    ~CIdleThread() override;
    std::string GetThreadName() const override { return m_Name; }
    // True once the thread runs its wait: what stand-ins report as "ready".
    bool IsStarted() const { return m_bStarted.load(); }

    void OnSecurityConfigurationChanged() { Notify("OnSecurityConfigurationChanged"); }
    void OnActivation(QvaCore::CRunnable*) { Notify("OnActivation"); }
    void OnDeactivate(QvaCore::CRunnable*) { Notify("OnDeactivate"); }
    void OnSystemIntegrityCommand(bool, const std::string&) { Notify("OnSystemIntegrityCommand"); }

protected:
    void Notify(const char* call) const { NotifyStandIn(this, m_Name, call); }
    void OnRun() override;
    void OnExit() override;

private:
    std::string m_Name;
    std::string m_TraceChannel;
    std::atomic<bool> m_bStarted{false};
};

}  // namespace GFAgent

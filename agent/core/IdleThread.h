#pragma once
// A worker thread whose real work comes later: it traces its start, waits interruptibly until it is
// asked to stop, and traces its end. Threads not yet built derive from it under their real names.

#include <atomic>
#include <string>

#include "qvacore/Runnable.h"

namespace GFAgent {

class CIdleThread : public QvaCore::CRunnable {
public:
    CIdleThread(std::string name, std::string traceChannel);
    ~CIdleThread() override;
    std::string GetThreadName() const override { return m_Name; }
    // True once the thread runs its wait: what stand-ins report as "ready".
    bool IsStarted() const { return m_bStarted.load(); }

protected:
    void OnRun() override;
    void OnExit() override;

private:
    std::string m_Name;
    std::string m_TraceChannel;
    std::atomic<bool> m_bStarted{false};
};

}  // namespace GFAgent

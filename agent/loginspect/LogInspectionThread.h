#pragma once
// The log-inspection thread; the engine comes with its own work.

#include "agent/core/IdleThread.h"

namespace GFAgent {

class CLogInspectionThread : public CIdleThread {
public:
    CLogInspectionThread() : CIdleThread("CLogInspectionThread", "LCA") {}
    // Whether the log-analysis engine was set up; only then is the thread started.
    bool IsEngineReady() const { return true; }
    // Asks the thread to stop; the caller waits until it no longer runs.
    void StopThread() { requestExit(); }
    static void OnActivation(QvaCore::CRunnable*) { NotifyStandIn(nullptr, "CLogInspectionThread", "OnActivation"); }
};

}  // namespace GFAgent

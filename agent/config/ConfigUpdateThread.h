#pragma once
// The configuration thread. For now it reports the configuration loaded as soon as it runs;
// loading, verifying and applying configurations come with the configuration pipeline.

#include "agent/core/IdleThread.h"

namespace GFAgent {

class CConfigUpdateThread : public CIdleThread {
public:
    CConfigUpdateThread() : CIdleThread("CConfigUpdateThread", "Cfg") {}
    bool getConfigOK() const { return IsStarted(); }
};

}  // namespace GFAgent

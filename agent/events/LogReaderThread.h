#pragma once
// The module log reader; draining the module's log devices comes with the driver events.

#include "agent/core/IdleThread.h"

namespace GFAgent {

class CLogReaderThread : public CIdleThread {
public:
    CLogReaderThread() : CIdleThread("CLogReaderThread", "LogR") {}
    // Nothing is read yet: no log file, no cache to trim.
    bool GetLogFilename(int /*driver*/, std::string& name) const { name.clear(); return false; }
    bool PerformCacheMaintenance() { return true; }
};

}  // namespace GFAgent

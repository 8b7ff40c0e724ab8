#pragma once
// Integrity monitoring; rules, scans and events come with their own work.

#include "agent/core/IdleThread.h"

namespace GFAgent {

class CSystemIntegrityThread : public CIdleThread {
public:
    CSystemIntegrityThread() : CIdleThread("CSystemIntegrityThread", "SI") {}
    // No rules yet, so never a scan.
    bool IsSystemIntegrityScanRunning() const { return false; }
};

}  // namespace GFAgent

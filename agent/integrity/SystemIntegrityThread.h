#pragma once
// Integrity monitoring; rules, scans and events come with their own work.

#include "agent/core/IdleThread.h"

namespace GFAgent {

class CSystemIntegrityThread : public CIdleThread {
public:
    CSystemIntegrityThread() : CIdleThread("CSystemIntegrityThread", "SI") {}
};

}  // namespace GFAgent

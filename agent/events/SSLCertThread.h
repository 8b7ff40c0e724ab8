#pragma once
// The SSL key service; answering the module's key requests comes with the driver events.

#include "agent/core/IdleThread.h"

namespace GFAgent {

class CSSLCertThread : public CIdleThread {
public:
    CSSLCertThread() : CIdleThread("CSSLCertThread", "SSL") {}
    bool PerformCacheMaintenance() { return true; }
};

}  // namespace GFAgent

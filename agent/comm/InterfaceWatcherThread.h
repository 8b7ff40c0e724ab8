#pragma once
// The periodic housekeeping thread; its rounds come with their own work.

#include <cstdint>

#include "agent/core/IdleThread.h"

namespace GFAgent {

class CInterfaceWatcherThread : public CIdleThread {
public:
    CInterfaceWatcherThread() : CIdleThread("CInterfaceWatcherThread", "Intf") {}
    // No listen-port table yet: no port counts as open.
    bool IsListenPortOpen(uint8_t, uint16_t) const { return false; }
    void OnInterfacesChanged() {}
};

}  // namespace GFAgent

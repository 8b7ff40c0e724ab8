#pragma once
// The periodic housekeeping thread; its rounds come with their own work.

#include "agent/core/IdleThread.h"

namespace GFAgent {

class CInterfaceWatcherThread : public CIdleThread {
public:
    CInterfaceWatcherThread() : CIdleThread("CInterfaceWatcherThread", "Intf") {}
};

}  // namespace GFAgent

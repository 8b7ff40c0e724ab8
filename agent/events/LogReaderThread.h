#pragma once
// The module log reader; draining the module's log devices comes with the driver events.

#include "agent/core/IdleThread.h"

namespace GFAgent {

class CLogReaderThread : public CIdleThread {
public:
    CLogReaderThread() : CIdleThread("CLogReaderThread", "LogR") {}
};

}  // namespace GFAgent

#pragma once
// Runs the scheduled tasks of the security configuration; the tasks come with their own work.

#include "agent/core/IdleThread.h"

namespace GFAgent {

class CScheduledTaskThread : public CIdleThread {
public:
    CScheduledTaskThread() : CIdleThread("CScheduledTaskThread", "Sched") {}
};

}  // namespace GFAgent

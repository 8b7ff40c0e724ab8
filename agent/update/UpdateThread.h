#pragma once
// Update threads: the component update thread and the relay server; their feeds come with their own
// work.

#include "agent/core/IdleThread.h"

namespace GFAgent {

class CUpdateThread : public CIdleThread {
public:
    using CIdleThread::CIdleThread;
};

class CCurrentFeedThread : public CUpdateThread {
public:
    CCurrentFeedThread() : CUpdateThread("CCurrentFeedThread", "AU") {}
};

class CRelayServer : public CUpdateThread {
public:
    CRelayServer() : CUpdateThread("CRelayServer", "Relay") {}
};

}  // namespace GFAgent

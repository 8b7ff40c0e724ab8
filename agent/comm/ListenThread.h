#pragma once
// The listening thread. For now it reports ready as soon as it runs; the socket, sessions and
// heartbeats come with manager communication.

#include "agent/core/IdleThread.h"

namespace GFAgent {

class CListenThread : public CIdleThread {
public:
    CListenThread() : CIdleThread("CListenThread", "Lstn") {}
    bool IsListening() const { return IsStarted(); }
};

}  // namespace GFAgent

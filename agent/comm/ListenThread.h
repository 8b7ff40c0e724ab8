#pragma once
// The listening thread. For now it reports ready as soon as it runs; the socket, sessions and
// heartbeats come with manager communication.

#include <map>
#include <string>

#include "agent/core/IdleThread.h"

namespace GFAgent {

class CListenThread : public CIdleThread {
public:
    CListenThread() : CIdleThread("CListenThread", "Lstn") {}
    bool IsListening() const { return IsStarted(); }
    // Without a socket: IP version 0, heartbeats neither suspended nor stamped, no activation to start.
    int GetListenIpVersion() const { return 0; }
    void SuspendHeartbeatsTemporarily(bool, int) {}
    int UpdateLastHeartbeatTimestamp(bool, bool) { return 0; }
    bool SetHeartbeatUserParams(const std::map<std::string, std::string>&) { return false; }
    bool InitiateActivation(const std::string&, int, const std::map<std::string, std::string>&, std::string&)
    {
        return true;
    }
};

}  // namespace GFAgent

#pragma once
// The listening thread. For now it accepts on the listen port and starts one command session per
// connection; heartbeats, activation and the connection limit come with the listener's own work.

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/core/IdleThread.h"

namespace GFAgent {

class CConnectionThread;

class CListenThread : public CIdleThread {
public:
    CListenThread();
    ~CListenThread() override;
    // True once the thread has tried to open its socket (whether or not that worked).
    bool IsListening() const { return m_bReady.load(); }
    // Without heartbeats: heartbeats neither suspended nor stamped, no activation to start.
    int GetListenIpVersion() const { return m_ListenFamily.load(); }
    void SuspendHeartbeatsTemporarily(bool, int) {}
    int UpdateLastHeartbeatTimestamp(bool, bool) { return 0; }
    bool SetHeartbeatUserParams(const std::map<std::string, std::string>&) { return false; }
    bool InitiateActivation(const std::string&, int, const std::map<std::string, std::string>&, std::string&)
    {
        return true;
    }

protected:
    void OnRun() override;
    void OnExit() override;

private:
    bool SetupListenSocket();
    void ReapConnectionThreads(bool all);

    std::atomic<bool> m_bReady{false};
    std::atomic<int> m_ListenFamily{0};
    int m_ListenSocket = -1;
    std::mutex m_ConnectionLock;
    std::list<std::unique_ptr<CConnectionThread>> m_Connections;
};

}  // namespace GFAgent

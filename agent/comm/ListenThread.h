#pragma once
// The listening thread: it accepts the command sessions of the manager and of qva_control, keeps the
// connection limit, reaps finished sessions, and decides when the agent calls the manager itself:
// heartbeats on the configured interval, and activation with its retries.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <sys/socket.h>

#include "qvacore/Runnable.h"

namespace GFAgent {

class CConnectionThread;
class CActivateThread;

class CListenThread : public QvaCore::CRunnable {
public:
    using Params = std::map<std::string, std::string>;

    // What the listener takes from the security configuration.
    struct SCommSettings {
        bool present = false;  // false: no configuration thread, nothing is read
        bool allowDirect = true;
        std::string url;
        int heartbeatSeconds = 0;
    };

    CListenThread();
    ~CListenThread() override;
    std::string GetThreadName() const override { return "CListenThread"; }
    void Awaken() override;

    // True once the loop has run its first pass (set before every heartbeat check).
    bool IsListening() const { return m_bReady.load(); }
    // 10 dual-stack IPv6, 4 IPv4, 6 IPv6 only, 0 closed.
    int GetListenIpVersion() const { return m_ListenFamily.load(); }

    void OnSecurityConfigurationChanged();
    // The parameters go with the next heartbeat only; null empties them.
    bool SetHeartbeatUserParams(const Params* params);
    bool SetHeartbeatUserParams(const Params& params) { return SetHeartbeatUserParams(&params); }
    // ms 0 holds heartbeats for the longest suspension (20 minutes).
    void SuspendHeartbeatsTemporarily(bool suspend, unsigned ms);
    // immediately: the next heartbeat in about 2 s, or sooner when it was due sooner (asks never put
    // it off); else one interval from now less a random part of it (all of it with fullJitter, a
    // tenth without).
    bool UpdateLastHeartbeatTimestamp(bool fullJitter, bool immediately);
    bool IsHeartbeatRunning();
    // An activation against https://host:port/, run to its end; retries are armed when it failed.
    bool InitiateActivation(const std::string& host, int port, const Params& params, std::string& result);
    bool TriggerActivate(const std::string& url, const Params& params, std::string& result);

    // Read once per listener from the agent's settings store.
    static uint64_t maxConnections;
    static uint32_t maxActivationRetryCount;
    static uint32_t maxActivationRetryInterval;
    static constexpr uint32_t s_SuppressHeartbeatInterval = 1200000;
    // Sessions one peer group (an IPv4 address, an IPv6 /64, one local user over loopback) may hold at once.
    static constexpr size_t kMaxSessionsPerAddress = 2;
    // Peers at a manager address whose handshakes may contend for the slot kept for the manager at
    // once (they count as one session against the limit), and how long one of them must have kept its
    // session waiting with no progress before a newcomer from a manager address may take its place.
    static constexpr size_t kManagerSlotContenders = 16;
    static constexpr int64_t kStalledContenderMs = 250;
    // Who a new connection comes from: one of the manager's known addresses, root (or the agent's own
    // user) over loopback, or another peer (other local users included).
    enum class PeerKind { Manager, Local, Other };
    // Refused; admitted; or admitted into the slot kept for the manager, which the session keeps only
    // when its peer proves to be the manager by its certificate.
    enum class Admission { Refused, Admitted, ManagerSlot };
    // Whether a new connection gets a session: `live` sessions run, `fromPeer` of them from the same
    // address group outside the kept slot, `limit` at most; `managerSlot`: a slot is kept for the
    // manager, `slotHeld`: sessions hold it (they count as one of the `live`). No peer holds more than kMaxSessionsPerAddress in the
    // shared slots; a remote peer leaves the kept slot and the one for local tools, a local one the
    // kept slot. A peer at a manager address gets the kept slot beyond that, when it is free (when it
    // is not, the listener lets it contend for the slot: kManagerSlotContenders).
    // `dialled`: heartbeats among the live sessions; while one runs, a local peer may use the room
    // kept for the manager, whose own session that heartbeat is.
    static Admission Admit(PeerKind kind, size_t live, size_t fromPeer, uint64_t limit, bool managerSlot,
                           bool slotHeld = false, size_t dialled = 0);
    // The user that owns the other end of an accepted loopback connection, asked of the kernel's
    // socket table (sock_diag); -1 when it cannot be told.
    static long LoopbackPeerUid(int fd);

    // State for tests.
    std::string GetManagerUrl();
    uint32_t GetHeartbeatInterval() const { return m_HeartbeatInterval.load(); }
    int GetActivationRetriesLeft();
    bool IsActivationRetryPending();

protected:
    void OnRun() override;
    void OnExit() override;
    // The configuration's values; tests put their own in place.
    virtual SCommSettings ReadCommSettings() const;

private:
    void DoHeartbeatIfNecessary();
    void UpdateAgentSettings(unsigned& changes);
    bool SetupListenSocket();
    bool BindAndListenSocket(int& fd, sockaddr_storage& address, socklen_t length);
    int DualStackSocket(int type, int protocol);
    bool CheckForIncomingConnection(uint32_t timeoutMs);
    void CloseListenSocket();
    bool BindWithRetry(int fd, sockaddr_storage& address, socklen_t length);
    bool ReapConnectionThreads();
    // Ends a finished retry activation and settles the retry state after it.
    bool ReapRetryActivation();
    void SettleActivationRetry();
    static bool IsBootstrapped();
    bool HasSessions();
    void StopAllSessions();

    std::string m_ListenError;  // why the last bind or listen failed
    std::mutex m_ActivationLock;
    bool m_bActivationInProgress = false;
    std::atomic<bool> m_bSettingsChanged{false};
    std::atomic<bool> m_bReady{false};
    bool m_bAllowDirectCommunication = true;
    std::mutex m_ConnectionLock;
    std::list<std::unique_ptr<CConnectionThread>> m_Connections;
    std::mutex m_UserParamLock;
    Params m_HeartbeatUserParams;
    std::atomic<uint32_t> m_HeartbeatInterval{0};
    std::atomic<int> m_ListenFamily{0};
    std::atomic<uint32_t> m_LastHeartbeat{0};
    std::string m_ManagerUrl;  // under the activation lock
    std::atomic<uint32_t> m_SuspendedUntil{0};
    // An early heartbeat was asked for and has not started yet.
    std::atomic<bool> m_bEarlyHeartbeatPending{false};
    Params m_ActivationRetryParams;
    bool m_bActivationRetryPending = false;
    int m_ActivationRetryCount = 0;
    // A retry runs on a thread of its own, so that accepting and reaping go on meanwhile.
    std::unique_ptr<CActivateThread> m_pRetryActivation;
    int m_ListenSocket = -1;
    bool m_bReopening = false;
    int m_WakeUp[2] = {-1, -1};
};

}  // namespace GFAgent

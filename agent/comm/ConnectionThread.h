#pragma once
// One HTTPS command session: the peer's trust is settled once from its certificate and address,
// then requests are read one after another, checked against the command table and handed to the
// command's handler; every response carries the agent's status headers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "qvacore/Runnable.h"
#include "qvacore/http.h"

namespace GFAgent {

class CConnectionThread;

// A command handler: (session, query text, request body, status in/out, status text in/out,
// response output, response body stream out) -> true to respond, false to end the session silently.
using CommandHandler = bool (*)(CConnectionThread* session, const std::string& query, std::istream& body,
                                int& status, std::string& statusText, std::ostream& out,
                                std::unique_ptr<std::istream>& response);

class CConnectionThread : public QvaCore::CRunnable {
public:
    // Fields of a command's rule word.
    enum _HttpVerb { HttpGet = 0, HttpPost = 1 };
    enum _PeerValidation { PeerAny = 0, PeerManager = 1, PeerLocal = 2, PeerNotLocal = 3, PeerTrustedAuth = 4, PeerTrusted = 5 };
    enum _ActivationValidation { ActivationAny = 0, ActivationRequired = 1, ActivationForbidden = 2 };
    enum _ContentType { ContentNone = 0, ContentText = 1, ContentTextUtf8 = 2, ContentXml = 3, ContentZip = 4 };

    struct SCommandInfo {
        uint32_t rules = 0;
        CommandHandler handler = nullptr;
    };

    // owner: woken when the session ends (may be null).
    CConnectionThread(QvaCore::CRunnable* owner, int socket, const std::string& peer);
    ~CConnectionThread() override;
    std::string GetThreadName() const override { return "CConnectionThread"; }
    // Once exit is requested, also ends the session's network waits at once: a stopping agent does
    // not wait out a slow or silent peer.
    void interrupt() override;

    virtual bool IsActivation() const { return false; }
    virtual bool IsHeartbeat() const { return false; }
    virtual void LogQvmCommand(const std::string& name);
    virtual void LogSessionDetails(const std::string* subject, const std::string* fingerprint);
    virtual void RefreshCapabilities();
    virtual bool ConnectToSslPeer();
    virtual void OnSslHandshakeFinished(bool) {}
    virtual bool PerformSslHandshake(bool* handshakeDone = nullptr);
    virtual void UpdateLastSessionTimestamp();
    // The manager URLs a session the agent dialled was dialled under; empty for an accepted one.
    virtual std::string DialledUrls() const { return {}; }

    bool CreateHttpObject();
    void DestroyHttpObject();
    bool HandleCommandSession();
    bool AuthCommandSession();
    void AddNotifications();

    // The HTTP object of the session (handlers may remove a header or read the body themselves).
    QvaCore::CHTTPServer* GetHttp() const { return m_pHttp.get(); }
    const std::string& GetPeerAddress() const { return m_PeerAddress; }
    bool IsLocal() const { return m_bLocal; }
    bool IsManager() const { return m_bManager; }
    bool IsUntrusted() const { return m_bUntrusted; }
    bool IsAuthenticated() const { return m_bAuthenticated; }
    // Rights that come from activating the agent belong to the activation, not to a session. The
    // session that installs the manager's certificate on an agent without one may finish the
    // activation (SetAgentCredentials, or the certificate again) and nothing else. The session that
    // finishes it (credentials signed by the certificate it installed) is trusted, as the manager
    // goes on with its first commands on the activation session. Either right lasts
    // kActivationRightsSeconds at most, and every trust change made by another session (ResetAgent,
    // an activation, a manager certificate) ends it.
    void OnManagerCertificateInstalled();
    void OnCredentialsInstalled();
    // ResetAgent, an activation, a new manager certificate: the activation rights of every session end.
    static void EndActivationRights();
    bool HasActivationRights() const { return HoldsGrant(Grant::Finish); }
    bool IsTrustedByActivation() const { return HoldsGrant(Grant::Trusted); }
    static constexpr int kActivationRightsSeconds = 60;
    // Tests shorten the bound.
    static void SetActivationRightsBound(std::chrono::milliseconds bound);
    // Work to do once the current response has been written whole (not when it failed).
    void AfterResponse(std::function<void()> work) { m_AfterResponse.push_back(std::move(work)); }

    static void AddAgentCapabilities(uint32_t bits) { s_AgentCapabilities.fetch_or(bits); }
    static bool CheckAgentCapabilities(uint32_t bits) { return (s_AgentCapabilities.load() & bits) != 0; }
    static uint32_t GetAgentCapabilities() { return s_AgentCapabilities.load(); }

    // The command table.
    static void AddProtocolCommand(const std::string& name, CommandHandler handler, _ContentType contentType,
                                   _HttpVerb verb, _PeerValidation peer, _ActivationValidation activation,
                                   bool debugOnly, bool readBody, unsigned limitMiB, bool log);
    static void RemoveAllProtocolCommands();
    static bool FindCommand(const std::string& name, SCommandInfo& info);
    static uint32_t MakeRules(_ContentType contentType, _HttpVerb verb, _PeerValidation peer,
                              _ActivationValidation activation, bool debugOnly, bool readBody, unsigned limitMiB,
                              bool log);
    static const char* ContentTypeText(unsigned contentType);

    static constexpr const char* s_Trace = "Conn";

    // Admission helpers of the listener. An address in its plain form (an IPv6 address as the kernel
    // spells a peer's; an IPv4-mapped IPv6 address, in any spelling, as IPv4; other text in lower case).
    static std::string NormalAddress(const std::string& address);
    // The key under which the limits of one peer are kept: an IPv6 address by its /64 (one host
    // commonly holds a whole /64), an IPv4 address by itself. Loopback peers are told apart by the
    // local user that owns their socket (`uid`, -1 when unknown), since any user may pick any of
    // 127.0.0.0/8 and ::1.
    static std::string AddressGroup(const std::string& address, long uid = -1);
    static bool IsLoopbackAddress(const std::string& address);
    // An address the agent reached the manager at, one the manager's proven sessions came from, or a
    // host of the manager URLs; never a loopback address. Such an address only lets a peer contend
    // for the slot kept for the manager: standing comes from the certificate.
    static bool IsManagerAddress(const std::string& address, const std::string& managerUrls);
    // Whether any such address is known (a slot is then kept for the manager).
    static bool IsManagerAddressKnown(const std::string& managerUrls);
    // Learned only from a session the agent dialled itself, straight to one of the manager URLs (a
    // proxy's address, or a NAT's in front of an accepted peer, stands for others too), and kept only
    // while the manager URLs it was dialled under are the agent's: `underUrls` is that list. One
    // address is kept for each URL dialled (`dialledUrl`): a manager that answers a URL from a new
    // address no longer stands behind the old one, which may be anybody's now.
    static void NoteManagerAddress(const std::string& address, const std::string& underUrls,
                                   const std::string& dialledUrl = "");
    // The manager URLs are now `urls`: addresses learned under others are forgotten (and the saved
    // ones with them).
    static void OnManagerUrls(const std::string& urls);
    // A new manager certificate, a reset: every learned address is forgotten, and so is every
    // address the manager came from.
    static void ForgetManagerAddresses();
    // An address a session that proved the manager's certificate came from (the newest few are kept,
    // not across restarts): often a NAT's in front of the manager, from which the manager's commands
    // come while its heartbeats reach another address. Peers there contend for the manager's slot as
    // at a learned address (anyone behind the NAT comes from there too), and the agent's defences
    // never block it on a forged packet. Never a loopback address; an address the manager is found to
    // have moved away from (its URL answers from a new one) is forgotten.
    static void NoteManagerCameFrom(const std::string& address);
    // The learned manager addresses, newest last, as a comma-separated text, each followed by a blank
    // and the URL it was dialled at when that is known (kept across restarts by the application, with
    // the URLs they were learned under); LoadManagerAddresses replaces them, and an empty text forgets
    // them.
    static std::string SavedManagerAddresses();
    static void LoadManagerAddresses(const std::string& text, const std::string& underUrls = "");
    // An untrusted session (or a refused connection, with empty texts): event 4003 at most once a
    // minute for each address, its last field the number of such sessions since the address's last 4003.
    static void NoteUntrustedSession(const std::string& address, const std::string& group,
                                     const std::string& subject, const std::string& fingerprint,
                                     const std::string& cipher);
    // Whether refusal event `code` for the peer group `group` is due: at most one a minute for each
    // code and group, and kRefusalEventsPerMinute a minute for all codes of one budget together;
    // `count` is then the number of occasions since the last one. Events of attacks on the agent
    // itself (4004, 4005) have a budget of their own; 4000, 4001 and 4003, which any stranger can
    // cause, share the other. What a budget drops is told in one event 4006 when its minute is over:
    // "4006|dropped|60|code:events:groups,...".
    // `now`: seconds of ThrottleClock, 0 for it.
    static bool ThrottleEvent(int code, const std::string& group, uint64_t& count, time_t now = 0);
    // A refusal event's text (from the count of occasions) and level.
    struct SPendingEvent {
        std::string text;
        bool warning = true;
    };
    // Writes refusal event `code` of `group` when it is due. An attack on the agent (4004, 4005) whose
    // event the budget dropped is kept (one per code and group) and written as soon as a later
    // minute has room.
    static void RaiseRefusal(int code, const std::string& group,
                             const std::function<SPendingEvent(uint64_t)>& event);
    // Ends the minutes that are over: their events 4006, then the attack events still owed.
    static void FlushDroppedEvents(time_t now = 0);
    // A budget dropped events this minute, or attack events are still owed: FlushDroppedEvents has
    // work once the minute is over.
    static bool RefusalsOwed();
    // Whether event 4012 (a heartbeat or activation reached no manager) is written for this failure:
    // the first kHeartbeatFailuresPerWindow of each kHeartbeatFailureSeconds are; the rest are counted
    // and told when the window ends, in "4006|dropped|3600|4012:dropped:1". A manager down for days,
    // or a proxy that answers for it, cannot turn the event log over with them.
    // `now`: seconds of ThrottleClock, 0 for it.
    static bool HeartbeatFailureDue(time_t now = 0);
    // A heartbeat reached the manager, which takes the events with it: the window of 4012 ends (its
    // 4006 written when it dropped any), so that the next outage's first failures are told one by one.
    static void OnManagerReached(time_t now = 0);
    static constexpr int kHeartbeatFailureSeconds = 3600;
    static constexpr unsigned kHeartbeatFailuresPerWindow = 10;
    // The clock of these throttles: seconds since the boot (never 0), which the wall clock's steps do
    // not move: a clock set back must not end a minute early, and one set ahead must not hold the
    // events of a whole span it skipped.
    static time_t ThrottleClock();
    // Forgets every throttle (tests).
    static void ResetEventThrottle();
    static constexpr int kUntrustedEventSeconds = 60;
    static constexpr unsigned kRefusalEventsPerMinute = 10;
    // The settings that keep the learned manager addresses and the manager URLs they belong to.
    static constexpr const char* kManagerAddressesSetting = "ManagerAddresses";
    static constexpr const char* kManagerAddressesUrlSetting = "ManagerAddressesUrl";
    // The group of this session's peer (the listener's, when it accepted the connection).
    std::string GetPeerGroup() const { return m_PeerGroup.empty() ? AddressGroup(m_PeerAddress) : m_PeerGroup; }
    void SetPeerGroup(const std::string& group) { m_PeerGroup = group; }
    // A peer the listener accepted has this long, with nothing received, to finish its handshake and
    // then to send its first request.
    static constexpr int kFirstRequestMs = 5000;

    // The session holds the slot kept for the manager: unless the peer proves to be the manager by
    // its certificate, the session ends after the handshake.
    void SetManagerSlot() { m_bManagerSlot = true; }
    bool HoldsManagerSlot() const { return m_bManagerSlot; }
    // How long, in milliseconds, the accepted peer has kept the session waiting with no progress in
    // its handshake: since it was accepted, or since it last began a handshake message or was sent
    // the agent's flight. -1 while the session works (bytes the session has not read yet included:
    // the session is then behind, not the peer), after the handshake, and once the peer is proven.
    // A peer in the manager's slot that stalls gives the slot up to a newcomer first.
    int64_t StalledMs(std::chrono::steady_clock::time_point now) const;
    // The peer proved the manager's certificate or the agent's own from loopback.
    bool IsProven() const { return m_bProven.load(); }
    // Whether the session may change whom the agent trusts (the manager's certificate, the agent's
    // credentials): always before activation; once activated, only the manager, a local session
    // that gave the harden password, or a session still holding activation rights.
    bool MayChangeTrust() const;
    // Refuses a trust change: 403 and event 4005 (throttled as the other refusals).
    void RefuseTrustChange(const std::string& command, int& status, std::string& statusText);

protected:
    void OnRun() override;
    void OnExit() override;
    // The peer's certificate (null when none); tests of the trust rules stand in for the handshake here.
    virtual std::unique_ptr<QvaCore::CSSLCert> GetPeerCertificate() const;
    // The time-out of a TLS handshake: a peer that sends nothing holds a session no longer.
    static constexpr int kHandshakeTimeoutMs = 15000;

    bool m_bLocal = false;
    bool m_bManager = false;
    bool m_bUntrusted = true;
    bool m_bAuthenticated = false;
    // Activation rights: valid while the trust epoch is the one they were given in, until the time.
    enum class Grant { None, Finish, Trusted };
    bool HoldsGrant(Grant grant) const;
    // The session held activation rights that have ended since.
    bool LostGrant() const { return m_Grant != Grant::None && !HoldsGrant(m_Grant); }
    void GiveGrant(Grant grant);
    Grant m_Grant = Grant::None;
    uint64_t m_GrantEpoch = 0;
    std::chrono::steady_clock::time_point m_GrantUntil{};
    bool m_bWasTrusted = false;  // the session was trusted at some request: refusals after that are 4005
    std::string m_PeerFingerprint;  // of the certificate the peer proved in the handshake
    std::string m_PeerGroup;
    bool m_bManagerSlot = false;
    std::atomic<bool> m_bProven{false};
    bool m_bAccepted = false;  // the listener accepted the socket (not a session the agent dialled)
    bool m_bDialledDirect = false;  // the agent dialled the peer itself, not through a proxy
    std::string m_DialledUrl;       // the one manager URL the agent reached, when it dialled
    // When the peer's last progress was, while the session waits for it (steady-clock nanoseconds;
    // 0 while the session works or once the handshake is over).
    std::atomic<int64_t> m_WaitingSince{
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count()};
    QvaCore::CRunnable* m_pOwner = nullptr;
    std::string m_PeerAddress;
    std::unique_ptr<QvaCore::CHTTPServer> m_pHttp;  // replaced only under m_HttpLock
    std::mutex m_HttpLock;
    int m_Socket = -1;
    const int m_AcceptedSocket = -1;  // as accepted: the listener peeks at it while the session is silent
    std::vector<std::function<void()>> m_AfterResponse;

private:
    static bool Throttle(int code, const std::string& group, uint64_t& count, time_t now,
                         const std::function<SPendingEvent(uint64_t)>* later);
    // Waits for the accepted peer's first bytes within kFirstRequestMs; false when none came or the
    // session is to end.
    bool WaitForFirstBytes();
    // A proven manager session: where the coordination pulse goes (the filter's standby address).
    void SetStandbyAddress() const;
    void WakeOwner();
    void DrainBeforeClose();
    static constexpr int kDrainMs = 2000;
    static constexpr uint64_t kDrainLimit = 8u << 20;
    // The throttle key of event 4005: the peer group within the current trust epoch.
    std::string RefusalGroup() const;
    // Who the peer is now: its certificate against the agent's own and the manager's as they are at
    // this request, and the activation rights it still holds.
    void SettleIdentity();
    // Applies the checks of one request; false when it is denied (status set).
    bool CheckRules(uint32_t rules, bool post, bool trusted, int& status, std::string& statusText) const;
    bool SendBody(int status, const std::string& statusText, std::istream* stream, const std::string& buffer);

    static std::atomic<uint32_t> s_AgentCapabilities;
    static std::string s_AgentPlatform;
    static std::string s_AgentVersion;
    static std::mutex s_AgentStaticCS;
    static std::unique_ptr<std::unordered_map<std::string, SCommandInfo>> s_pCommandInfoMap;
    static std::mutex s_CommandInfoMapCS;
};

}  // namespace GFAgent

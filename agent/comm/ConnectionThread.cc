#include "agent/comm/ConnectionThread.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <ctime>
#include <map>
#include <sstream>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "agent/comm/HeartbeatThread.h"
#include "agent/comm/PasswordThrottle.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "agent/core/PlatformInfo.h"
#include "qvacore/Log.h"
#include "qvacore/Util.h"

namespace GFAgent {

std::atomic<uint32_t> CConnectionThread::s_AgentCapabilities{0x807d};
std::string CConnectionThread::s_AgentPlatform;
std::string CConnectionThread::s_AgentVersion;
std::mutex CConnectionThread::s_AgentStaticCS;
std::unique_ptr<std::unordered_map<std::string, CConnectionThread::SCommandInfo>> CConnectionThread::s_pCommandInfoMap;
std::mutex CConnectionThread::s_CommandInfoMapCS;

namespace {

bool IsLoopback(const std::string& peer)
{
    return peer == "127.0.0.1" || peer == "::ffff:127.0.0.1" || peer == "::1";
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::mutex g_AdmissionLock;
// A learned manager address and the manager URL it answered (empty: not known, saved by an older
// agent).
struct SLearned {
    std::string address, url;
};
std::vector<SLearned> g_ManagerAddresses;  // newest last, a few at most
std::string g_ManagerAddressesUrls;           // the manager URLs they were learned under
std::vector<std::string> g_ManagerOrigins;    // where proven manager sessions came from, newest last
struct SThrottled {
    time_t windowStart = 0;
    uint64_t count = 0;
    time_t droppedIn = 0;  // the budget window in which its event was last dropped
};
std::unordered_map<std::string, SThrottled> g_Throttled;  // by event code and peer group
// A budget of events: how many were written in the current window (a minute for refusals), and what
// was dropped, by code (events and peer groups). Events of attacks on the agent itself (4004, 4005)
// have a budget of their own, so that strangers who never start TLS cannot spend it; so have the
// heartbeats that reached no manager (4012), over an hour.
struct SDrops {
    uint64_t events = 0;
    uint64_t groups = 0;
};
struct SBudget {
    int seconds = CConnectionThread::kUntrustedEventSeconds;
    unsigned limit = CConnectionThread::kRefusalEventsPerMinute;
    time_t windowStart = 0;
    unsigned written = 0;
    std::map<int, SDrops> drops;
};
SBudget g_Budgets[3] = {{},
                        {},
                        {CConnectionThread::kHeartbeatFailureSeconds, CConnectionThread::kHeartbeatFailuresPerWindow,
                         0, 0, {}}};
SBudget& g_HeartbeatFailures = g_Budgets[2];
// An attack event its budget dropped, written when a later minute has room: by code and group.
struct SPending {
    std::string text;
    bool warning = false;
};
std::map<std::string, SPending> g_Pending;
constexpr size_t kPendingKept = 256;
constexpr size_t kManagerAddressesKept = 8;
constexpr size_t kManagerOriginsKept = 8;
// Raised by every trust change; activation rights are good only in the epoch they were given in.
std::atomic<uint64_t> g_TrustEpoch{1};
std::atomic<int64_t> g_RightsBoundMs{CConnectionThread::kActivationRightsSeconds * 1000LL};

// The hosts of the manager URLs that are addresses (never loopback), in their plain form.
std::vector<std::string> ManagerUrlAddresses(const std::string& managerUrls)
{
    std::vector<std::string> hosts;
    size_t at = 0;
    while (at < managerUrls.size()) {
        size_t comma = managerUrls.find(',', at);
        std::string url = managerUrls.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? managerUrls.size() : comma + 1;
        std::string host;
        uint16_t port = 0;
        if (CHeartbeatThread::SplitManagerUrl(url, host, port) && !CConnectionThread::IsLoopbackAddress(host))
            hosts.push_back(CConnectionThread::NormalAddress(host));
    }
    return hosts;
}

bool IsAttackOnAgent(int code)
{
    return code == 4004 || code == 4005;
}

SBudget& BudgetOf(int code)
{
    return g_Budgets[IsAttackOnAgent(code) ? 1 : 0];
}

// What to write once g_AdmissionLock is released.
struct SLine {
    std::string text;
    bool warning = true;
};

// Ends a budget's window when it is over (`force`: now): its event 4006 when it dropped any, then the
// attack events still owed, as far as the new window's budget goes.
void RollBudget(SBudget& budget, bool attacks, time_t now, std::vector<SLine>& out, bool force = false)
{
    if (!force && budget.windowStart != 0 && now >= budget.windowStart && now - budget.windowStart < budget.seconds)
        return;
    uint64_t dropped = 0;
    std::string codes;
    for (const auto& [code, drops] : budget.drops) {
        dropped += drops.events;
        codes += (codes.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(drops.events) + ":" +
                 std::to_string(drops.groups);
    }
    budget.windowStart = now;
    budget.written = 0;
    budget.drops.clear();
    if (dropped != 0)
        out.push_back({QvaCore::Format("4006|%llu|%d|%s", static_cast<unsigned long long>(dropped), budget.seconds,
                                       codes.c_str()),
                       true});
    if (!attacks)
        return;
    for (auto it = g_Pending.begin(); it != g_Pending.end() && budget.written < budget.limit;) {
        ++budget.written;
        out.push_back({it->second.text, it->second.warning});
        auto entry = g_Throttled.find(it->first);
        if (entry != g_Throttled.end()) {
            entry->second.count = 0;
            entry->second.windowStart = now;
        }
        it = g_Pending.erase(it);
    }
}

void RollBudgets(time_t now, std::vector<SLine>& out)
{
    RollBudget(g_Budgets[0], false, now, out);
    RollBudget(g_Budgets[1], true, now, out);
    RollBudget(g_HeartbeatFailures, false, now, out);
}

void WriteLines(const std::vector<SLine>& lines)
{
    for (const SLine& line : lines) {
        if (line.warning)
            QvaCore::LogWarning("%.2048s", line.text.c_str());
        else
            QvaCore::LogMessage("%.2048s", line.text.c_str());
    }
}

}  // namespace

std::string CConnectionThread::NormalAddress(const std::string& address)
{
    std::string low = Lower(address);
    // One spelling for each IPv6 address, the one the kernel gives a peer's ("FD00:93:0::2" and
    // "fd00:93::2" are one host), and an IPv4 address in its IPv6 form ("::ffff:c612:5d02" too) is the
    // IPv4 address.
    in6_addr six{};
    if (inet_pton(AF_INET6, low.c_str(), &six) == 1) {
        char text[INET6_ADDRSTRLEN] = {};
        if (IN6_IS_ADDR_V4MAPPED(&six) ? inet_ntop(AF_INET, six.s6_addr + 12, text, sizeof text) != nullptr
                                       : inet_ntop(AF_INET6, &six, text, sizeof text) != nullptr)
            return text;
    }
    return low;
}

bool CConnectionThread::IsLoopbackAddress(const std::string& address)
{
    std::string peer = NormalAddress(address);
    in6_addr six{};
    if (inet_pton(AF_INET6, peer.c_str(), &six) == 1 && IN6_IS_ADDR_LOOPBACK(&six))
        return true;
    return peer.compare(0, 4, "127.") == 0 || peer == "localhost";
}

std::string CConnectionThread::AddressGroup(const std::string& address, long uid)
{
    if (IsLoopbackAddress(address))
        return uid < 0 ? std::string("loopback") : "loopback:" + std::to_string(uid);
    std::string peer = NormalAddress(address);
    // A zone index ("fe80::1%eth0") names the link, not the host: the address before it is grouped.
    std::string bare = peer.substr(0, peer.find('%'));
    in6_addr six{};
    if (inet_pton(AF_INET6, bare.c_str(), &six) != 1)
        return peer;
    // The /64 in one canonical spelling, whatever spelling the peer's address came in.
    std::memset(six.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &six, text, sizeof text);
    return std::string(text) + "/64";
}

bool CConnectionThread::IsManagerAddress(const std::string& address, const std::string& managerUrls)
{
    if (IsLoopbackAddress(address))
        return false;
    std::string peer = NormalAddress(address);
    {
        std::lock_guard<std::mutex> lock(g_AdmissionLock);
        for (const SLearned& learned : g_ManagerAddresses)
            if (learned.address == peer)
                return true;
        if (std::find(g_ManagerOrigins.begin(), g_ManagerOrigins.end(), peer) != g_ManagerOrigins.end())
            return true;
    }
    auto hosts = ManagerUrlAddresses(managerUrls);
    return std::find(hosts.begin(), hosts.end(), peer) != hosts.end();
}

bool CConnectionThread::IsManagerAddressKnown(const std::string& managerUrls)
{
    {
        std::lock_guard<std::mutex> lock(g_AdmissionLock);
        if (!g_ManagerAddresses.empty() || !g_ManagerOrigins.empty())
            return true;
    }
    return !ManagerUrlAddresses(managerUrls).empty();
}

void CConnectionThread::NoteManagerAddress(const std::string& address, const std::string& underUrls,
                                           const std::string& dialledUrl)
{
    // A manager on this host gets no slot of its own: any local user could take it.
    if (IsLoopbackAddress(address) || address.empty())
        return;
    std::string peer = NormalAddress(address);
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(g_AdmissionLock);
        // Dialled under URLs that have changed since: the address may be nobody's now.
        if (underUrls != g_ManagerAddressesUrls)
            return;
        changed = g_ManagerAddresses.empty() || g_ManagerAddresses.back().address != peer ||
                  g_ManagerAddresses.back().url != dialledUrl;
        // The same address, and whatever the same URL answered at before, give way to this one. The
        // manager has moved from such an address: it is no more where the manager comes from either.
        std::erase_if(g_ManagerAddresses, [&](const SLearned& learned) {
            bool moved = !dialledUrl.empty() && learned.url == dialledUrl && learned.address != peer;
            if (moved)
                std::erase(g_ManagerOrigins, learned.address);
            return learned.address == peer || moved;
        });
        g_ManagerAddresses.push_back({peer, dialledUrl});
        if (g_ManagerAddresses.size() > kManagerAddressesKept)
            g_ManagerAddresses.erase(g_ManagerAddresses.begin());
    }
    // Kept across restarts: after one, the slot is the manager's before it has proved itself again.
    if (changed)
        if (CAgentServices* app = wxGetAppPtr()) {
            app->StoreSetting(kManagerAddressesUrlSetting, underUrls);
            app->StoreSetting(kManagerAddressesSetting, SavedManagerAddresses());
        }
}

void CConnectionThread::OnManagerUrls(const std::string& urls)
{
    bool forgot = false;
    {
        std::lock_guard<std::mutex> lock(g_AdmissionLock);
        if (urls == g_ManagerAddressesUrls)
            return;
        forgot = !g_ManagerAddresses.empty();
        g_ManagerAddresses.clear();
        g_ManagerAddressesUrls = urls;
    }
    if (CAgentServices* app = wxGetAppPtr()) {
        app->StoreSetting(kManagerAddressesUrlSetting, urls);
        if (forgot)
            app->StoreSetting(kManagerAddressesSetting, "");
    }
}

void CConnectionThread::ForgetManagerAddresses()
{
    {
        std::lock_guard<std::mutex> lock(g_AdmissionLock);
        g_ManagerAddresses.clear();
        g_ManagerOrigins.clear();
    }
    if (CAgentServices* app = wxGetAppPtr())
        app->StoreSetting(kManagerAddressesSetting, "");
}

void CConnectionThread::NoteManagerCameFrom(const std::string& address)
{
    if (IsLoopbackAddress(address) || address.empty())
        return;
    std::string peer = NormalAddress(address);
    std::lock_guard<std::mutex> lock(g_AdmissionLock);
    if (!g_ManagerOrigins.empty() && g_ManagerOrigins.back() == peer)
        return;
    std::erase(g_ManagerOrigins, peer);
    g_ManagerOrigins.push_back(peer);
    if (g_ManagerOrigins.size() > kManagerOriginsKept)
        g_ManagerOrigins.erase(g_ManagerOrigins.begin());
}

std::string CConnectionThread::SavedManagerAddresses()
{
    std::lock_guard<std::mutex> lock(g_AdmissionLock);
    std::string text;
    for (const SLearned& learned : g_ManagerAddresses)
        text += (text.empty() ? "" : ",") + learned.address + (learned.url.empty() ? "" : " " + learned.url);
    return text;
}

void CConnectionThread::LoadManagerAddresses(const std::string& text, const std::string& underUrls)
{
    std::vector<SLearned> addresses;
    size_t at = 0;
    while (at < text.size() && addresses.size() < kManagerAddressesKept) {
        size_t comma = text.find(',', at);
        std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? text.size() : comma + 1;
        size_t blank = item.find(' ');
        std::string url = blank == std::string::npos ? std::string() : item.substr(blank + 1);
        // Only addresses: a damaged setting gives no slot to whatever it says.
        in6_addr six{};
        in_addr four{};
        std::string peer = NormalAddress(item.substr(0, blank));
        if ((inet_pton(AF_INET6, peer.c_str(), &six) == 1 || inet_pton(AF_INET, peer.c_str(), &four) == 1) &&
            !IsLoopbackAddress(peer))
            addresses.push_back({peer, url});
    }
    std::lock_guard<std::mutex> lock(g_AdmissionLock);
    g_ManagerAddresses = std::move(addresses);
    g_ManagerAddressesUrls = underUrls;
}

time_t CConnectionThread::ThrottleClock()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return ts.tv_sec + 1;
}

bool CConnectionThread::ThrottleEvent(int code, const std::string& group, uint64_t& count, time_t now)
{
    return Throttle(code, group, count, now, nullptr);
}

bool CConnectionThread::Throttle(int code, const std::string& group, uint64_t& count, time_t now,
                                 const std::function<SPendingEvent(uint64_t)>* later)
{
    if (now == 0)
        now = ThrottleClock();
    std::vector<SLine> lines;
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(g_AdmissionLock);
        // Bounded: peers whose event was written a minute ago are forgotten once many are kept; those
        // whose event a budget dropped keep their count until the hard bound.
        if (g_Throttled.size() >= 1024)
            for (auto it = g_Throttled.begin(); it != g_Throttled.end();)
                it = it->second.windowStart != 0 && now - it->second.windowStart >= kUntrustedEventSeconds &&
                             !g_Pending.count(it->first)
                         ? g_Throttled.erase(it)
                         : std::next(it);
        if (g_Throttled.size() >= 4096)
            g_Throttled.clear();
        std::string key = std::to_string(code) + "|" + group;
        SThrottled& entry = g_Throttled[key];
        ++entry.count;
        RollBudgets(now, lines);
        SBudget& budget = BudgetOf(code);
        bool groupDue = entry.windowStart == 0 || now - entry.windowStart >= kUntrustedEventSeconds ||
                        now < entry.windowStart;
        if (groupDue && g_Pending.count(key)) {
            // Owed from an earlier minute: this occasion replaces it.
            g_Pending.erase(key);
        }
        if (groupDue) {
            if (budget.written < budget.limit) {
                ++budget.written;
                count = entry.count;
                entry.count = 0;
                entry.windowStart = now;
                due = true;
            } else {
                // The group keeps its count and is due again; the minute's budget counts the drop.
                SDrops& drops = budget.drops[code];
                ++drops.events;
                if (entry.droppedIn != budget.windowStart) {
                    entry.droppedIn = budget.windowStart;
                    ++drops.groups;
                }
                // An attack on the agent is told later all the same, once a minute has room.
                if (later && IsAttackOnAgent(code) && (g_Pending.count(key) || g_Pending.size() < kPendingKept)) {
                    SPendingEvent event = (*later)(entry.count);
                    g_Pending[key] = SPending{event.text, event.warning};
                }
            }
        }
    }
    WriteLines(lines);
    return due;
}

void CConnectionThread::RaiseRefusal(int code, const std::string& group,
                                     const std::function<SPendingEvent(uint64_t)>& event)
{
    uint64_t count = 0;
    if (!Throttle(code, group, count, 0, &event))
        return;
    SPendingEvent due = event(count);
    WriteLines({{due.text, due.warning}});
}

void CConnectionThread::FlushDroppedEvents(time_t now)
{
    std::vector<SLine> lines;
    {
        std::lock_guard<std::mutex> lock(g_AdmissionLock);
        RollBudgets(now == 0 ? ThrottleClock() : now, lines);
    }
    WriteLines(lines);
}

bool CConnectionThread::RefusalsOwed()
{
    std::lock_guard<std::mutex> lock(g_AdmissionLock);
    if (!g_Pending.empty())
        return true;
    for (const SBudget& budget : g_Budgets)
        if (!budget.drops.empty())
            return true;
    return false;
}

void CConnectionThread::ResetEventThrottle()
{
    std::lock_guard<std::mutex> lock(g_AdmissionLock);
    g_Throttled.clear();
    g_Pending.clear();
    for (SBudget& budget : g_Budgets) {
        budget.windowStart = 0;
        budget.written = 0;
        budget.drops.clear();
    }
}

bool CConnectionThread::HeartbeatFailureDue(time_t now)
{
    if (now == 0)
        now = ThrottleClock();
    std::vector<SLine> lines;
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(g_AdmissionLock);
        RollBudgets(now, lines);
        if (g_HeartbeatFailures.written < g_HeartbeatFailures.limit) {
            ++g_HeartbeatFailures.written;
            due = true;
        } else {
            SDrops& drops = g_HeartbeatFailures.drops[4012];
            ++drops.events;
            drops.groups = 1;
        }
    }
    WriteLines(lines);
    return due;
}

void CConnectionThread::OnManagerReached(time_t now)
{
    std::vector<SLine> lines;
    {
        std::lock_guard<std::mutex> lock(g_AdmissionLock);
        RollBudget(g_HeartbeatFailures, false, now == 0 ? ThrottleClock() : now, lines, true);
    }
    WriteLines(lines);
}

void CConnectionThread::NoteUntrustedSession(const std::string& address, const std::string& group,
                                             const std::string& subject, const std::string& fingerprint,
                                             const std::string& cipher)
{
    RaiseRefusal(4003, group.empty() ? AddressGroup(address) : group, [&](uint64_t count) {
        return SPendingEvent{QvaCore::Format("4003|%.64s|%.128s|%.128s|%.128s|%llu", address.c_str(), subject.c_str(),
                                             fingerprint.c_str(), cipher.c_str(), static_cast<unsigned long long>(count)),
                             false};
    });
}

std::string CConnectionThread::RefusalGroup() const
{
    // Each change of whom the agent trusts is a new occasion: a refusal after it is told again.
    return GetPeerGroup() + "#" + std::to_string(g_TrustEpoch.load());
}

void CConnectionThread::EndActivationRights()
{
    g_TrustEpoch.fetch_add(1);
}

void CConnectionThread::SetActivationRightsBound(std::chrono::milliseconds bound)
{
    g_RightsBoundMs = bound.count();
}

bool CConnectionThread::HoldsGrant(Grant grant) const
{
    return m_Grant == grant && m_GrantEpoch == g_TrustEpoch.load() && std::chrono::steady_clock::now() < m_GrantUntil;
}

void CConnectionThread::GiveGrant(Grant grant)
{
    m_Grant = grant;
    m_GrantEpoch = g_TrustEpoch.load();
    m_GrantUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_RightsBoundMs.load());
}

void CConnectionThread::OnManagerCertificateInstalled()
{
    // Only the session that activates the agent (it proved no identity the agent knew) may finish
    // the activation; the manager and root's own tool act by their identities.
    bool activating = !m_bManager && !(m_bLocal && m_bAuthenticated);
    EndActivationRights();
    m_Grant = Grant::None;
    if (activating)
        GiveGrant(Grant::Finish);
}

void CConnectionThread::OnCredentialsInstalled()
{
    bool finishing = HasActivationRights();
    EndActivationRights();
    m_Grant = Grant::None;
    if (finishing)
        GiveGrant(Grant::Trusted);
}

bool CConnectionThread::MayChangeTrust() const
{
    return !wxGetApp().IsActivated() || m_bManager || (m_bLocal && m_bAuthenticated) || HasActivationRights();
}

void CConnectionThread::RefuseTrustChange(const std::string& command, int& status, std::string& statusText)
{
    status = 403;
    statusText = "Forbidden";
    std::string subject;
    if (auto cert = GetPeerCertificate())
        subject = cert->GetSubjectName();
    RaiseRefusal(4005, RefusalGroup(), [&](uint64_t count) {
        return SPendingEvent{QvaCore::Format("4005|%.64s|%.64s|%.128s|%llu", m_PeerAddress.c_str(), command.c_str(),
                                             subject.c_str(), static_cast<unsigned long long>(count)),
                             true};
    });
}

CConnectionThread::CConnectionThread(QvaCore::CRunnable* owner, int socket, const std::string& peer)
    : m_pOwner(owner), m_PeerAddress(Lower(peer)), m_Socket(socket), m_AcceptedSocket(socket)
{
    m_bUntrusted = !wxGetApp().IsActivated();
    std::lock_guard<std::mutex> lock(s_AgentStaticCS);
    if (s_AgentPlatform.empty()) {
        s_AgentPlatform = GFAgent::GetPlatformString();
        if (wxGetApp().IsRelayEnabled())
            AddAgentCapabilities(0xc00);
    }
    if (s_AgentVersion.empty())
        s_AgentVersion = wxGetApp().GetVendorName() + " " + wxGetApp().GetProductName() + " (9.0.0.5505)";
}

CConnectionThread::~CConnectionThread()
{
    QvaCore::LogTrace(s_Trace, "~CConnectionThread");
    DestroyHttpObject();
    WakeOwner();
    if (m_Socket >= 0) {
        close(m_Socket);
        m_Socket = -1;
    }
}

void CConnectionThread::WakeOwner()
{
    if (m_pOwner) {
        m_pOwner->Awaken();
        m_pOwner = nullptr;
    }
}

void CConnectionThread::OnRun()
{
    QvaCore::LogTrace(s_Trace, "OnRun()");
    if (ConnectToSslPeer())
        HandleCommandSession();
    else if (m_bManagerSlot && !IsExitRequested() && !wxGetApp().IsTerminating())
        // A contender for the manager's slot that never finished its handshake is told to the manager
        // like any refused peer (one put out for a newcomer is told by the listener).
        NoteUntrustedSession(m_PeerAddress, GetPeerGroup(), "", "", "");
    DestroyHttpObject();
}

void CConnectionThread::OnExit()
{
    QvaCore::LogTrace(s_Trace, "OnExit()");
    DestroyHttpObject();
    WakeOwner();
}

bool CConnectionThread::ConnectToSslPeer()
{
    if (m_Socket == -1 && !m_pHttp)
        return false;
    m_bAccepted = true;
    if (m_Socket >= 0 && !WaitForFirstBytes())
        return false;
    return PerformSslHandshake(nullptr);
}

bool CConnectionThread::WaitForFirstBytes()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstRequestMs);
    for (;;) {
        if (TestDestroy(0) || IsExitRequested() || wxGetApp().IsTerminating())
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            QvaCore::LogTrace(s_Trace, "Peer %.64s sent nothing", m_PeerAddress.c_str());
            return false;
        }
        pollfd fd{m_Socket, POLLIN, 0};
        int n = poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (n > 0)
            return true;  // data, or an end that the handshake reports
        if (n < 0 && errno != EINTR)
            return false;
    }
}

int64_t CConnectionThread::StalledMs(std::chrono::steady_clock::time_point now) const
{
    int64_t since = m_WaitingSince.load();
    if (since == 0 || m_bProven.load())
        return -1;
    // Bytes that arrived before the session's thread looked (a loaded host may start it late, or be
    // slow to read) are the session's delay, not the peer's.
    char byte = 0;
    if (m_AcceptedSocket >= 0 && recv(m_AcceptedSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
        return -1;
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() - since;
    return ns > 0 ? ns / 1000000 : 0;
}

void CConnectionThread::SetStandbyAddress() const
{
    auto config = wxGetApp().GetConfigUpdateThread();
    if (!config)
        return;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(m_PeerAddress.c_str(), nullptr, &hints, &list) != 0 || !list)
        return;
    config->SetStandbyIp(list->ai_addr);
    freeaddrinfo(list);
}

bool CConnectionThread::PerformSslHandshake(bool* handshakeDone)
{
    if (handshakeDone)
        *handshakeDone = false;
    if (!CreateHttpObject())
        return false;
    // The certificates and key are copied under the certificate lock; the handshake itself runs
    // outside it, so that a slow peer holds up nobody else.
    std::unique_ptr<QvaCore::CSSLCert> own, verify;
    QvaCore::PrivateKey key;
    if (!wxGetApp().GetSessionCredentials(own, key, verify)) {
        OnSslHandshakeFinished(false);
        return false;
    }
    QvaCore::CNetStream& stream = m_pHttp->Stream();
    int timeout = stream.GetTimeout();
    int bound = m_bAccepted ? kFirstRequestMs : kHandshakeTimeoutMs;
    stream.SetTimeout(timeout > 0 ? std::min(timeout, bound) : bound);
    if (m_bAccepted)
        stream.SetStallClock(&m_WaitingSince);
    bool ok = m_pHttp->AcceptSSL(*own, key.get(), verify.get());
    stream.SetStallClock(nullptr);
    m_WaitingSince = 0;
    stream.SetTimeout(timeout);
    if (!ok)
        QvaCore::LogTrace(s_Trace, "TLS handshake with %.64s failed: %.256s", m_PeerAddress.c_str(),
                          m_pHttp->GetError().c_str());
    if (handshakeDone)
        *handshakeDone = ok;
    OnSslHandshakeFinished(ok);
    return ok;
}

void CConnectionThread::interrupt()
{
    {
        std::lock_guard<std::mutex> lock(m_HttpLock);
        if (m_pHttp && IsExitRequested())
            m_pHttp->Stream().Interrupt();
    }
    QvaCore::CRunnable::interrupt();
}

bool CConnectionThread::CreateHttpObject()
{
    DestroyHttpObject();
    CAgentServices& app = wxGetApp();
    auto http = std::make_unique<QvaCore::CHTTPServer>(app.GetSslContext());
    http->SetServerName(s_AgentVersion);
    http->AddHTTPHeader("Platform", s_AgentPlatform);
    http->AddHTTPHeader("X-QVA-Capabilities", std::to_string(s_AgentCapabilities.load()));
    http->AddHTTPHeader("X-QVM-Minimum-QVM-Version", "8.0.0");
    http->AddHTTPHeader("X-QVA-ListenPort", std::to_string(app.GetListenPort()));
    if (auto config = app.GetConfigUpdateThread()) {
        int seconds = config->getAgentConfigurationSocketTimeout();
        if (seconds > 0)
            http->SetSocketTimeout(seconds * 1000);
    }
    {
        std::lock_guard<std::mutex> lock(m_HttpLock);
        m_pHttp = std::move(http);
        if (IsExitRequested())  // a stop that came before the session had its stream
            m_pHttp->Stream().Interrupt();
    }
    int socket = m_Socket;
    m_Socket = -1;  // the HTTP object owns it from here on
    return socket >= 0 && m_pHttp->Accept(socket);
}

void CConnectionThread::DestroyHttpObject()
{
    std::unique_ptr<QvaCore::CHTTPServer> http;
    {
        std::lock_guard<std::mutex> lock(m_HttpLock);
        http = std::move(m_pHttp);
    }
    if (http)
        http->Disconnect();
}

std::unique_ptr<QvaCore::CSSLCert> CConnectionThread::GetPeerCertificate() const
{
    return m_pHttp ? m_pHttp->GetPeerCertificate() : nullptr;
}

void CConnectionThread::LogQvmCommand(const std::string& name)
{
    QvaCore::LogTrace(s_Trace, "Received command %.64s", name.c_str());
}

void CConnectionThread::LogSessionDetails(const std::string* subject, const std::string* fingerprint)
{
    if (!m_bUntrusted)
        return;
    std::string cipher = m_pHttp ? m_pHttp->GetCipherName() : std::string();
    NoteUntrustedSession(m_PeerAddress, GetPeerGroup(), subject ? *subject : std::string(), fingerprint ? *fingerprint : std::string(),
                         cipher);
}

void CConnectionThread::RefreshCapabilities()
{
    if (!m_pHttp)
        return;
    uint32_t word = s_AgentCapabilities.load();
    m_pHttp->AddHTTPHeader("X-QVA-Capabilities", std::to_string(word));
    QvaCore::LogTrace(s_Trace, "RefreshCapabilities: X-QVA-Capabilities now set to  %d", static_cast<int>(word));
}

void CConnectionThread::UpdateLastSessionTimestamp()
{
    wxGetApp().SetLastMgrToAgentSession(static_cast<int64_t>(time(nullptr)));
}

bool CConnectionThread::AuthCommandSession()
{
    auto config = wxGetApp().GetConfigUpdateThread();
    if (!config || !config->getAgentHardening()) {
        QvaCore::LogTrace(s_Trace, "Authenticate() ok: agent harden is disabled");
        return true;
    }
    if (config->getAgentHardenPassword().empty()) {
        QvaCore::LogTrace(s_Trace, "Authenticate() ok: empty passowrd");
        return true;
    }
    auto header = m_pHttp->GetHeader(QvaCore::CHTTP::m_HeaderAuthorization);
    if (!header)
        return false;
    size_t blank = header->find(' ');
    if (blank == std::string::npos || header->compare(0, blank, "Basic") != 0)
        return false;
    std::string decoded;
    if (!QvaCore::fromBase64String(std::string_view(*header).substr(blank + 1), decoded))
        return false;
    size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return false;
    std::string user = decoded.substr(0, colon);
    decoded.erase(0, colon + 1);
    // Guesses are slowed down for each peer: the check waits its turn.
    CPasswordThrottle& throttle = CPasswordThrottle::Shared();
    std::string group = GetPeerGroup();
    auto turn = throttle.Reserve(group, CPasswordThrottle::Clock::now());
    for (;;) {
        auto left = turn - CPasswordThrottle::Clock::now();
        if (left <= CPasswordThrottle::Clock::duration::zero())
            break;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        if (TestDestroy(static_cast<unsigned>(ms)) || wxGetApp().IsTerminating()) {
            throttle.Record(group, false, CPasswordThrottle::Clock::now());
            OPENSSL_cleanse(decoded.data(), decoded.size());
            return false;
        }
    }
    bool ok = wxGetApp().Authenticate(user, decoded);
    OPENSSL_cleanse(decoded.data(), decoded.size());
    // A burst's event is owed even when this minute's budget is spent: it is written later then.
    if (throttle.Record(group, ok, CPasswordThrottle::Clock::now()))
        RaiseRefusal(4004, group, [&](uint64_t) {
            return SPendingEvent{QvaCore::Format("4004|%.64s|%.64s", m_PeerAddress.c_str(), user.c_str()), true};
        });
    return ok;
}

void CConnectionThread::AddNotifications()
{
    CAgentServices& app = wxGetApp();
    std::string list = app.GetNotifications();
    if (!list.empty())
        m_pHttp->AddHTTPHeader("X-QVM-Notifications", list);
    int level = app.GetEventStatusLevel();
    if (level != 0)
        m_pHttp->AddHTTPHeader("X-QVM-Agent-Status", std::to_string(level));
    else
        m_pHttp->RemoveHTTPHeader("X-QVM-Agent-Status");
}

// ---- the command table ----

uint32_t CConnectionThread::MakeRules(_ContentType contentType, _HttpVerb verb, _PeerValidation peer,
                                      _ActivationValidation activation, bool debugOnly, bool readBody,
                                      unsigned limitMiB, bool log)
{
    return static_cast<uint32_t>(verb) | (debugOnly ? 2u : 0u) | (readBody ? 4u : 0u) | (log ? 8u : 0u) |
           (static_cast<uint32_t>(peer) & 15u) << 4 | (static_cast<uint32_t>(activation) & 15u) << 8 |
           (static_cast<uint32_t>(contentType) & 15u) << 12 | (limitMiB & 0xfffu) << 20;
}

void CConnectionThread::AddProtocolCommand(const std::string& name, CommandHandler handler, _ContentType contentType,
                                           _HttpVerb verb, _PeerValidation peer, _ActivationValidation activation,
                                           bool debugOnly, bool readBody, unsigned limitMiB, bool log)
{
    std::lock_guard<std::mutex> lock(s_CommandInfoMapCS);
    if (!s_pCommandInfoMap) {
        s_pCommandInfoMap = std::make_unique<std::unordered_map<std::string, SCommandInfo>>();
        s_pCommandInfoMap->reserve(101);
    }
    (*s_pCommandInfoMap)[name] =
        SCommandInfo{MakeRules(contentType, verb, peer, activation, debugOnly, readBody, limitMiB, log), handler};
}

void CConnectionThread::RemoveAllProtocolCommands()
{
    std::lock_guard<std::mutex> lock(s_CommandInfoMapCS);
    s_pCommandInfoMap.reset();
}

bool CConnectionThread::FindCommand(const std::string& name, SCommandInfo& info)
{
    std::lock_guard<std::mutex> lock(s_CommandInfoMapCS);
    if (!s_pCommandInfoMap)
        return false;
    auto it = s_pCommandInfoMap->find(name);
    if (it == s_pCommandInfoMap->end())
        return false;
    info = it->second;
    return true;
}

const char* CConnectionThread::ContentTypeText(unsigned contentType)
{
    switch (contentType) {
    case ContentText: return "text/plain";
    case ContentTextUtf8: return "text/plain; charset=\"UTF-8\"";
    case ContentXml: return "text/xml; charset=\"UTF-8\"";
    case ContentZip: return "application/zip";
    default: return "";
    }
}

// ---- the session ----

void CConnectionThread::SettleIdentity()
{
    CAgentServices& app = wxGetApp();
    bool own = !m_PeerFingerprint.empty() && m_PeerFingerprint == app.GetSslOurFingerprint();
    m_bManager = !m_PeerFingerprint.empty() && m_PeerFingerprint == app.GetSslManagerFingerprint();
    m_bLocal = own && IsLoopback(m_PeerAddress);
    bool remoteOwn = own && !m_bLocal && app.IsDebug();
    // The right to finish an activation lets the session do that (MayChangeTrust) and nothing more.
    // A local session counts as trusted (it is told the notifications) once the agent is activated.
    m_bUntrusted = !(m_bManager || remoteOwn || IsTrustedByActivation() || (m_bLocal && app.IsActivated()));
    if (m_bLocal || !m_bUntrusted)
        m_bWasTrusted = true;
}

bool CConnectionThread::CheckRules(uint32_t rules, bool post, bool trusted, int& status, std::string& statusText) const
{
    CAgentServices& app = wxGetApp();
    auto deny = [&] {
        if (status == 200) {
            if (m_bUntrusted || m_bLocal) {
                status = 403;
                statusText = "Forbidden";
            } else {
                status = 404;  // a remote trusted peer is not told that the command exists
                statusText = "Not Found";
            }
        }
        return false;
    };
    if (post && (rules & 1u) == HttpGet)
        return deny();
    if ((rules & 2u) && !app.IsDebug() && !app.IsTestMode())
        return deny();
    unsigned activation = (rules >> 8) & 15u;
    if (activation == ActivationRequired && !app.IsActivated()) {
        status = 403;
        statusText = "Forbidden - activate agent first.";
        return false;
    }
    if (activation == ActivationForbidden && app.IsActivated()) {
        status = 403;
        statusText = "Forbidden - reset agent first.";
        return false;
    }
    bool allowed = true;
    switch ((rules >> 4) & 15u) {
    case PeerAny: break;
    case PeerManager: allowed = m_bManager; break;
    // A local command changes settings or routes: a hardened agent takes it with the password only.
    case PeerLocal: allowed = m_bLocal && m_bAuthenticated; break;
    case PeerNotLocal: allowed = !m_bLocal; break;
    case PeerTrustedAuth: allowed = trusted && m_bAuthenticated; break;
    case PeerTrusted: allowed = trusted; break;
    default: break;
    }
    return allowed || deny();
}

bool CConnectionThread::SendBody(int status, const std::string& statusText, std::istream* stream,
                                 const std::string& buffer)
{
    if (!stream)
        return m_pHttp->SendResponse(status, statusText, buffer);
    stream->seekg(0, std::ios::end);
    std::streamoff size = stream->tellg();
    stream->seekg(0, std::ios::beg);
    if (size < 0 || !*stream) {
        // Not seekable: the whole body in memory.
        stream->clear();
        std::ostringstream all;
        all << stream->rdbuf();
        return m_pHttp->SendResponse(status, statusText, all.str());
    }
    if (!m_pHttp->SendResponseHead(status, statusText, static_cast<uint64_t>(size)))
        return false;
    char chunk[64 * 1024];
    uint64_t left = static_cast<uint64_t>(size);
    while (left > 0) {
        stream->read(chunk, static_cast<std::streamsize>(std::min<uint64_t>(left, sizeof chunk)));
        std::streamsize got = stream->gcount();
        if (got <= 0) {
            // The file shrank under us: the promised length cannot be kept, so the connection ends.
            m_pHttp->Disconnect();
            return false;
        }
        if (!m_pHttp->WriteBody(std::string_view(chunk, static_cast<size_t>(got))))
            return false;
        left -= static_cast<uint64_t>(got);
    }
    return true;
}

void CConnectionThread::DrainBeforeClose()
{
    // A peer still sending its body would get a reset for the unread bytes, and a reset can take the
    // answer with it: what arrives within a short bound is read and dropped before the close.
    auto deadline = QvaCore::CNetStream::Clock::now() + std::chrono::milliseconds(kDrainMs);
    char buffer[16 * 1024];
    uint64_t drained = 0;
    while (drained < kDrainLimit && QvaCore::CNetStream::Clock::now() < deadline) {
        long n = m_pHttp->Stream().Read(buffer, sizeof buffer, deadline);
        if (n <= 0)
            break;
        drained += static_cast<uint64_t>(n);
    }
}

bool CConnectionThread::HandleCommandSession()
{
    CAgentServices& app = wxGetApp();
    if (!m_pHttp)
        return true;

    // Who the peer is: the certificate it proved, checked again at every request (SettleIdentity),
    // since the agent's own and the manager's certificate may change while the session lasts.
    std::string subject;
    if (auto cert = GetPeerCertificate()) {
        subject = cert->GetSubjectName();
        m_PeerFingerprint = cert->GetFingerprint();
        if (m_PeerFingerprint.empty() ||
            (m_PeerFingerprint != app.GetSslOurFingerprint() && m_PeerFingerprint != app.GetSslManagerFingerprint())) {
            QvaCore::LogTrace(s_Trace, "Peer %.64s presented an unknown certificate %.128s", m_PeerAddress.c_str(),
                              subject.c_str());
            // A refusal like any other untrusted session's: the manager is told who knocked.
            NoteUntrustedSession(m_PeerAddress, GetPeerGroup(), subject, m_PeerFingerprint,
                                 m_pHttp->GetCipherName());
            return true;
        }
    }
    SettleIdentity();
    m_bProven = m_bManager || m_bLocal;
    if (m_bLocal || (!m_PeerFingerprint.empty() && m_PeerFingerprint == app.GetSslOurFingerprint()))
        QvaCore::LogTrace(s_Trace, "Peer cert DN is %.128s", subject.c_str());
    if (m_bManager) {
        if (m_bDialledDirect)
            NoteManagerAddress(m_PeerAddress, DialledUrls(), m_DialledUrl);
        if (m_bAccepted)
            NoteManagerCameFrom(m_PeerAddress);
        // Through a proxy the address is the proxy's, which is no manager's.
        if (m_bAccepted || m_bDialledDirect)
            SetStandbyAddress();
        UpdateLastSessionTimestamp();
    } else if (m_bUntrusted) {
        LogSessionDetails(subject.empty() ? nullptr : &subject, m_PeerFingerprint.empty() ? nullptr : &m_PeerFingerprint);
    }
    if (m_bManagerSlot && !m_bManager) {
        // The slot kept for the manager is given back at once to a peer that is not the manager.
        QvaCore::LogTrace(s_Trace, "Peer %.64s in the manager's slot is not the manager", m_PeerAddress.c_str());
        if (!m_bUntrusted)
            NoteUntrustedSession(m_PeerAddress, m_PeerGroup, "", "", "");
        return true;
    }

    // A peer the listener accepted holds its slot idle only briefly before its first request.
    int timeout = m_pHttp->Stream().GetTimeout();
    if (m_bAccepted)
        m_pHttp->Stream().SetTimeout(timeout > 0 ? std::min(timeout, kFirstRequestMs) : kFirstRequestMs);
    for (bool first = true;; first = false) {
        bool read = !app.IsTerminating() && !TestDestroy(0) && !m_pHttp->ShouldClose() && m_pHttp->ReadRequest();
        if (first && m_bAccepted)
            m_pHttp->Stream().SetTimeout(timeout);
        if (!read)
            break;
        int status = 200;
        std::string statusText = "OK";
        std::string body;
        m_AfterResponse.clear();

        SettleIdentity();
        bool trusted = m_bLocal || !m_bUntrusted;
        m_bAuthenticated = m_bLocal ? AuthCommandSession() : (m_bManager || trusted);
        m_pHttp->RemoveHTTPHeader("X-QVM-Notifications");
        app.SetLastMgrVersion(m_pHttp->GetHeader("User-Agent").value_or(""));

        const std::string& url = m_pHttp->GetURL();
        std::string rest = url.empty() ? std::string() : url.substr(1);
        size_t mark = rest.find('?');
        std::string name = rest.substr(0, mark);
        std::string query = mark == std::string::npos ? std::string() : rest.substr(mark + 1);

        SCommandInfo command;
        if (!FindCommand(name, command)) {
            if (!m_pHttp->SendResponse(404, "Not Found"))
                break;
            continue;
        }
        const std::string& method = m_pHttp->GetMethod();
        bool post = method == "POST";
        if (!post && method != "GET") {
            if (!m_pHttp->SendResponse(405, "Method Not Allowed"))
                break;
            continue;
        }
        // The body limit: the command's own (bits 16-31 as bytes) or the application's message limit.
        uint64_t limit = command.rules & 0xffff0000u;
        if (limit == 0)
            limit = static_cast<uint64_t>(std::max<int32_t>(app.GetCommSize(), 0));
        QvaCore::HttpLimits limits = m_pHttp->GetLimits();
        limits.body = limit;
        m_pHttp->SetLimits(limits);
        if (post) {
            auto length = m_pHttp->GetContentLength();
            if (!length) {
                uint64_t count = 0;
                if (ThrottleEvent(4001, GetPeerGroup(), count))
                    QvaCore::LogWarning("4001|%.64s|%llu", m_PeerAddress.c_str(), static_cast<unsigned long long>(count));
                break;
            }
            if (*length > limit) {
                m_pHttp->SetClose();
                if (m_pHttp->SendResponse(405, "Content-Length out of range"))
                    DrainBeforeClose();
                uint64_t count = 0;
                if (ThrottleEvent(4000, GetPeerGroup(), count))
                    QvaCore::LogWarning("4000|%.64s|%llu", m_PeerAddress.c_str(), static_cast<unsigned long long>(count));
                break;
            }
            if ((command.rules & 4u) && !m_pHttp->ReadContent(body, status, statusText))
                break;
        }

        std::istringstream input(body);
        std::ostringstream output;
        std::unique_ptr<std::istream> response;
        std::string contentType;
        bool checked = status >= 200 && status <= 299;
        if (checked && !CheckRules(command.rules, post, trusted, status, statusText)) {
            checked = false;
            // A session refused what it was allowed before: the identity or the rights it held have gone.
            if ((m_bWasTrusted && !trusted) || LostGrant()) {
                RaiseRefusal(4005, RefusalGroup(), [&](uint64_t count) {
                    return SPendingEvent{QvaCore::Format("4005|%.64s|%.64s|%.128s|%llu", m_PeerAddress.c_str(),
                                                         name.c_str(), subject.c_str(),
                                                         static_cast<unsigned long long>(count)),
                                         true};
                });
            }
        }
        if (checked) {
            if ((command.rules & 8u) && !m_bLocal)
                LogQvmCommand(name);
            if (!command.handler(this, query, input, status, statusText, output, response))
                break;
            if (status >= 200 && status <= 299)
                contentType = ContentTypeText((command.rules >> 12) & 15u);
        }
        if (!m_bUntrusted)
            AddNotifications();
        if (contentType.empty())
            m_pHttp->RemoveHTTPHeader(QvaCore::CHTTP::m_HeaderContentType);
        else
            m_pHttp->AddHTTPHeader(QvaCore::CHTTP::m_HeaderContentType, contentType);
        m_pHttp->AddHTTPHeader("X-QVA-Time", std::to_string(static_cast<long long>(time(nullptr))));
        bool sent = SendBody(status, statusText, response.get(), output.str());
        response.reset();
        std::vector<std::function<void()>> after;
        after.swap(m_AfterResponse);
        if (!sent)
            break;
        for (auto& work : after)
            work();
    }
    return true;
}

}  // namespace GFAgent

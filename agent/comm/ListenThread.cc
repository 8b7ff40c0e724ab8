#include "agent/comm/ListenThread.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/comm/ConnectionThread.h"
#include "agent/comm/HeartbeatThread.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"
#include "qvacore/Time.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {
constexpr const char* kTrace = "Lstn";

}  // namespace

long CListenThread::LoopbackPeerUid(int fd)
{
    sockaddr_storage ours{}, theirs{};
    socklen_t oursLength = sizeof ours, theirsLength = sizeof theirs;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0 || ours.ss_family != theirs.ss_family)
        return -1;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    inet_diag_sockid& id = query.request.id;
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The peer's socket: its source is our peer, its destination is us.
    if (ours.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&theirs);
        auto* b = reinterpret_cast<sockaddr_in*>(&ours);
        query.request.sdiag_family = AF_INET;
        id.idiag_sport = a->sin_port;
        id.idiag_dport = b->sin_port;
        std::memcpy(id.idiag_src, &a->sin_addr, 4);
        std::memcpy(id.idiag_dst, &b->sin_addr, 4);
    } else if (ours.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&theirs);
        auto* b = reinterpret_cast<sockaddr_in6*>(&ours);
        id.idiag_sport = a->sin6_port;
        id.idiag_dport = b->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && IN6_IS_ADDR_V4MAPPED(&b->sin6_addr)) {
            // An IPv4 client reached the dual-stack socket: its own socket is an IPv4 one.
            query.request.sdiag_family = AF_INET;
            std::memcpy(id.idiag_src, a->sin6_addr.s6_addr + 12, 4);
            std::memcpy(id.idiag_dst, b->sin6_addr.s6_addr + 12, 4);
        } else {
            query.request.sdiag_family = AF_INET6;
            std::memcpy(id.idiag_src, &a->sin6_addr, 16);
            std::memcpy(id.idiag_dst, &b->sin6_addr, 16);
        }
    } else {
        return -1;
    }
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return -1;
    long uid = -1;
    timeval bound{1, 0};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (send(nl, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
        alignas(nlmsghdr) char answer[8192];
        ssize_t n = recv(nl, answer, sizeof answer, 0);
        auto* header = reinterpret_cast<nlmsghdr*>(answer);
        if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
            uid = static_cast<long>(static_cast<inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid);
    }
    close(nl);
    return uid;
}

namespace {
constexpr uint32_t kInfinite = 0xffffffffu;
constexpr uint32_t kReapPollMs = 250;
constexpr uint32_t kOwedEventsPollMs = 1000;
constexpr int kReopenTries = 40;
constexpr unsigned kReopenWaitMs = 50;
}  // namespace

uint64_t CListenThread::maxConnections = 5;
uint32_t CListenThread::maxActivationRetryCount = 10;
uint32_t CListenThread::maxActivationRetryInterval = 120000;

CListenThread::CListenThread()
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_WakeUp) != 0) {
        QvaCore::LogSysError("CListenThread() - socketpair() failed");
        m_WakeUp[0] = m_WakeUp[1] = -1;
    }
    uint64_t connections = 5;
    uint32_t retries = 10, retryInterval = 120000;
    if (const QvaCore::CSettings* settings = QvaCore::CSettings::Get()) {
        settings->Read("MaxConnections", &connections);
        settings->Read("MaxActivationRetryCount", &retries);
        settings->Read("MaxActivationRetryInterval", &retryInterval);
    }
    maxConnections = connections;
    QvaCore::LogTrace(kTrace, "Listener: max connections = %d", static_cast<int>(maxConnections));
    maxActivationRetryCount = retries;
    QvaCore::LogTrace(kTrace, "Listener: max activation-retry = %d", static_cast<int>(maxActivationRetryCount));
    maxActivationRetryInterval = retryInterval;
    QvaCore::LogTrace(kTrace, "Listener: max activation-retry-interval = %d",
                      static_cast<int>(maxActivationRetryInterval));
}

CListenThread::~CListenThread()
{
    QvaCore::LogTrace(kTrace, "~CListenThread()");
    requestExit();
    interrupt();
    join();
    // A thread never started leaves its sessions to the destructor.
    StopAllSessions();
    CloseListenSocket();
    for (int& end : m_WakeUp)
        if (end >= 0) {
            close(end);
            end = -1;
        }
}

CListenThread::SCommSettings CListenThread::ReadCommSettings() const
{
    SCommSettings settings;
    if (auto config = wxGetApp().GetConfigUpdateThread()) {
        settings.present = true;
        settings.allowDirect = config->getAgentConfigurationAllowDirectCommunication();
        settings.url = config->getAgentConfigurationQvmUrl();
        settings.heartbeatSeconds = config->getAgentConfigurationHeartbeatSeconds();
    }
    return settings;
}

bool CListenThread::IsBootstrapped()
{
    return wxGetApp().GetSslIsUsingBootstrapCertificate();
}

void CListenThread::Awaken()
{
    QvaCore::LogTrace(kTrace, "CListenThread::Awaken()");
    if (m_WakeUp[1] >= 0) {
        char zero = 0;
        if (send(m_WakeUp[1], &zero, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN)
            QvaCore::LogSysError("CListenThread() - send() to notify socket failed");
    }
    QvaCore::CRunnable::Awaken();
}

void CListenThread::OnSecurityConfigurationChanged()
{
    QvaCore::LogTrace(kTrace, "OnSecurityConfigurationChanged()");
    m_bSettingsChanged = true;
    Awaken();
}

bool CListenThread::SetHeartbeatUserParams(const Params* params)
{
    std::lock_guard<std::mutex> lock(m_UserParamLock);
    m_HeartbeatUserParams.clear();
    if (params)
        m_HeartbeatUserParams = *params;
    return true;
}

void CListenThread::SuspendHeartbeatsTemporarily(bool suspend, unsigned ms)
{
    if (!suspend) {
        m_SuspendedUntil = 0;
        return;
    }
    uint32_t until = QvaCore::SystemTickCount() + (ms ? ms : s_SuppressHeartbeatInterval);
    m_SuspendedUntil = until ? until : 1;
}

bool CListenThread::UpdateLastHeartbeatTimestamp(bool fullJitter, bool immediately)
{
    QvaCore::LogTrace(kTrace, "UpdateLastHeartbeatTimestamp()");
    uint32_t now = QvaCore::SystemTickCount();
    uint32_t interval = m_HeartbeatInterval.load();
    if (immediately) {
        // An early heartbeat only ever comes sooner: asks that follow each other faster than its
        // 2 s would otherwise put it off for as long as they go on (any stream of events, or a
        // manager's HeartbeatNow), and one due sooner keeps its time (0: due now).
        uint32_t early = now - interval + 2000;
        uint32_t last = m_LastHeartbeat.load();
        while (last != 0 && static_cast<int32_t>(early - last) < 0 &&
               !m_LastHeartbeat.compare_exchange_weak(last, early)) {
        }
        // A heartbeat running now started before this request: the early one still follows it.
        m_bEarlyHeartbeatPending = true;
    } else {
        uint32_t last = now;
        if (interval != 0) {
            uint64_t r = CHeartbeatThread::Rng(interval);
            if (!fullJitter)
                r /= 10;
            QvaCore::LogTrace(kTrace, "UpdateLastHeartbeatTimestamp() - advancing next heartbeat by %lu ms",
                              static_cast<unsigned long>(r));
            last -= static_cast<uint32_t>(r);
        }
        m_LastHeartbeat = last;
    }
    Awaken();
    return true;
}

bool CListenThread::HasSessions()
{
    {
        std::lock_guard<std::mutex> lock(m_ConnectionLock);
        if (!m_Connections.empty())
            return true;
    }
    std::lock_guard<std::mutex> lock(m_ActivationLock);
    return m_pRetryActivation != nullptr;
}

bool CListenThread::IsHeartbeatRunning()
{
    std::lock_guard<std::mutex> lock(m_ConnectionLock);
    for (auto& session : m_Connections)
        if (session->IsHeartbeat() && session->isRunning())
            return true;
    return false;
}

std::string CListenThread::GetManagerUrl()
{
    std::lock_guard<std::mutex> lock(m_ActivationLock);
    return m_ManagerUrl;
}

int CListenThread::GetActivationRetriesLeft()
{
    std::lock_guard<std::mutex> lock(m_ActivationLock);
    return m_ActivationRetryCount;
}

bool CListenThread::IsActivationRetryPending()
{
    std::lock_guard<std::mutex> lock(m_ActivationLock);
    return m_bActivationRetryPending;
}

// ---- the loop ----

void CListenThread::OnRun()
{
    QvaCore::LogTrace(kTrace, "CListenThread::OnRun()");
    CAgentServices& app = wxGetApp();
    // The manager's addresses learned before a restart keep its slot until it proves itself again.
    if (app.IsActivated())
        CConnectionThread::LoadManagerAddresses(app.GetSetting(CConnectionThread::kManagerAddressesSetting),
                                                app.GetSetting(CConnectionThread::kManagerAddressesUrlSetting));
    else
        CConnectionThread::LoadManagerAddresses("");
    SCommSettings settings = ReadCommSettings();
    if (settings.present)
        m_HeartbeatInterval = static_cast<uint32_t>(std::max(settings.heartbeatSeconds, 0)) * 1000u;
    UpdateLastHeartbeatTimestamp(true, false);
    while (!app.IsTerminating() && !TestDestroy(0)) {
        CConnectionThread::FlushDroppedEvents();
        bool reaped = ReapConnectionThreads();
        reaped = ReapRetryActivation() || reaped;
        bool retryPending;
        {
            std::lock_guard<std::mutex> lock(m_ActivationLock);
            retryPending = m_bActivationRetryPending;
        }
        if (!retryPending && (reaped || m_bSettingsChanged || m_ListenSocket < 0)) {
            unsigned changes = 0;
            UpdateAgentSettings(changes);
            if (m_ListenSocket < 0 || (changes & 1u)) {
                if (!SetupListenSocket()) {
                    // The command that started the agent says why it did not come up.
                    app.NoteStartupFailure(m_ListenError.empty() ? "unable to open the listening socket"
                                                                 : m_ListenError);
                    m_bReady = true;
                    app.Terminate(false);
                    break;
                }
            }
            if (changes & 4u)
                UpdateLastHeartbeatTimestamp(true, false);
        }
        m_bReady = true;
        DoHeartbeatIfNecessary();

        uint32_t interval = m_HeartbeatInterval.load();
        uint32_t wait = kInfinite;
        if (interval != 0) {
            wait = interval;
            uint32_t last = m_LastHeartbeat.load();
            if (!IsHeartbeatRunning() && last != 0) {
                uint32_t elapsed = QvaCore::SystemTickCount() - last;
                if (static_cast<int32_t>(elapsed) < static_cast<int32_t>(interval))
                    wait = interval - elapsed;
            }
        }
        // A session wakes the loop as it ends, but may still count as running just then: while any is
        // listed the wait is short, so that it is reaped (and the heartbeat clock reset) on time.
        if (HasSessions())
            wait = std::min<uint32_t>(wait, kReapPollMs);
        // Refusal events dropped or owed are told when their minute ends, even if nothing wakes us.
        if (CConnectionThread::RefusalsOwed())
            wait = std::min<uint32_t>(wait, kOwedEventsPollMs);
        if (!CheckForIncomingConnection(wait))
            break;
    }
}

void CListenThread::UpdateAgentSettings(unsigned& changes)
{
    changes = 0;
    m_bSettingsChanged = false;
    SCommSettings settings = ReadCommSettings();
    if (!settings.present)
        return;
    if (settings.allowDirect != m_bAllowDirectCommunication) {
        m_bAllowDirectCommunication = settings.allowDirect;
        changes |= 1u;
    }
    {
        std::lock_guard<std::mutex> lock(m_ActivationLock);
        if (settings.url != m_ManagerUrl) {
            m_ManagerUrl = settings.url;
            changes |= 2u;
        }
    }
    if (changes & 2u)
        CConnectionThread::OnManagerUrls(settings.url);
    uint32_t seconds = static_cast<uint32_t>(std::max(settings.heartbeatSeconds, 0));
    uint32_t interval = m_HeartbeatInterval.load();
    if (interval / 1000 != seconds) {
        if (interval < 1000)
            changes |= 4u;
        m_HeartbeatInterval = seconds * 1000u;
    }
}

int CListenThread::DualStackSocket(int type, int protocol)
{
    int fd = socket(AF_INET6, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return -1;
    int off = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool CListenThread::SetupListenSocket()
{
    m_bReopening = m_ListenSocket >= 0;
    CloseListenSocket();
    uint16_t port = wxGetApp().GetListenPort();
    bool any = m_bAllowDirectCommunication;
    auto v6 = [&](sockaddr_storage& storage) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = any ? in6addr_any : in6addr_loopback;
        a->sin6_port = htons(port);
    };
    for (int family : {10, 4, 6}) {
        sockaddr_storage storage{};
        int fd;
        socklen_t length;
        if (family == 10) {
            fd = DualStackSocket(SOCK_STREAM, IPPROTO_TCP);
            v6(storage);
            length = sizeof(sockaddr_in6);
        } else if (family == 4) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
            a->sin_port = htons(port);
            length = sizeof(sockaddr_in);
        } else {
            fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
            v6(storage);
            length = sizeof(sockaddr_in6);
        }
        if (fd < 0)
            continue;
        if (BindAndListenSocket(fd, storage, length)) {
            m_ListenSocket = fd;
            m_ListenFamily = family;
            QvaCore::LogTrace(kTrace, "Listening on port %d (family %d, %s)", port, family,
                              any ? "all addresses" : "loopback only");
            return true;
        }
    }
    m_ListenSocket = -1;
    return false;
}

bool CListenThread::BindAndListenSocket(int& fd, sockaddr_storage& address, socklen_t length)
{
    uint16_t port = wxGetApp().GetListenPort();
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        QvaCore::LogSysError("Error on setsockopt SO_KEEPALIVE: ");
    linger lg{1, 30};
    bool ok = false;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
        QvaCore::LogSysError("Error on setsockopt SO_LINGER: ");
    else if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        QvaCore::LogSysError("Error on setsockopt SO_REUSEADDR: ");
    else if (!BindWithRetry(fd, address, length)) {
        m_ListenError = QvaCore::Format("unable to bind to port %d: %s", port, strerror(errno));
        QvaCore::LogSysError("!3005!bind() to port %d|", port);
    } else if (listen(fd, static_cast<int>(std::min<uint64_t>(maxConnections, SOMAXCONN))) != 0) {
        m_ListenError = QvaCore::Format("unable to listen on port %d: %s", port, strerror(errno));
        QvaCore::LogSysError("!3005!listen() on port %d|", port);
    } else
        ok = true;
    if (!ok) {
        close(fd);
        fd = -1;
    }
    return ok;
}

bool CListenThread::BindWithRetry(int fd, sockaddr_storage& address, socklen_t length)
{
    // A socket just closed can live on for a moment in a child that another thread forked before
    // its exec closes it: a reopen on the same port waits for that briefly.
    for (int tries = m_bReopening ? kReopenTries : 1;; --tries) {
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0)
            return true;
        if (errno != EADDRINUSE || tries <= 1 || TestDestroy(kReopenWaitMs)) {
            return false;
        }
    }
}

void CListenThread::CloseListenSocket()
{
    QvaCore::LogTrace(kTrace, "CloseListenSocket()");
    m_ListenFamily = 0;
    if (m_ListenSocket >= 0) {
        if (close(m_ListenSocket) != 0)
            QvaCore::LogSysError("3005|closesocket|");
        m_ListenSocket = -1;
    }
}

bool CListenThread::CheckForIncomingConnection(uint32_t timeoutMs)
{
    // poll in place of select: descriptors above FD_SETSIZE stay safe.
    pollfd fds[2];
    nfds_t count = 0;
    int listenAt = -1, wakeAt = -1;
    if (m_ListenSocket >= 0) {
        listenAt = static_cast<int>(count);
        fds[count++] = pollfd{m_ListenSocket, POLLIN, 0};
    }
    if (m_WakeUp[0] >= 0) {
        wakeAt = static_cast<int>(count);
        fds[count++] = pollfd{m_WakeUp[0], POLLIN, 0};
    }
    int timeout;
    if (timeoutMs == kInfinite) {
        QvaCore::LogTrace(kTrace, "Doing select() with infinite timeout");
        timeout = -1;
    } else {
        QvaCore::LogTrace(kTrace, "Doing select() with timeout of %ld.%06ld", static_cast<long>(timeoutMs / 1000),
                          static_cast<long>(timeoutMs % 1000) * 1000);
        timeout = static_cast<int>(std::min<uint32_t>(timeoutMs, 0x7fffffff));
    }
    // Without a wake-up pair only the base wait can be interrupted: the wait is then bounded.
    if (wakeAt < 0 && (timeout < 0 || timeout > 250))
        timeout = 250;
    int n = poll(fds, count, timeout);
    if (n < 0 && errno != EINTR) {
        QvaCore::LogSysError("Error on select");
        return false;
    }
    if (wxGetApp().IsTerminating() || TestDestroy(0))
        return false;
    if (n <= 0)
        return true;
    if (wakeAt >= 0 && (fds[wakeAt].revents & POLLIN)) {
        char drain[32];
        while (recv(m_WakeUp[0], drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
    }
    if (listenAt < 0 || !(fds[listenAt].revents & POLLIN))
        return true;

    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(m_ListenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        QvaCore::LogSysError("Error on accept");
        return true;
    }
    char host[1025] = {}, service[32] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        QvaCore::LogSysError("Error on getnameinfo");
        host[0] = 0;
    }
    QvaCore::LogTrace(kTrace, "Connection from %.64s source port %.*s", host, 32, service);
    std::string managerUrl;
    {
        std::lock_guard<std::mutex> activation(m_ActivationLock);
        managerUrl = m_ManagerUrl;
    }
    // A loopback peer is known by the local user that owns its socket: root's own tool is never kept
    // out by another user's connections, and each user's connections count as one peer.
    bool loopback = CConnectionThread::IsLoopbackAddress(host);
    long uid = loopback ? LoopbackPeerUid(fd) : -1;
    PeerKind kind = CConnectionThread::IsManagerAddress(host, managerUrl)                    ? PeerKind::Manager
                    : loopback && uid >= 0 && (uid == 0 || static_cast<uid_t>(uid) == geteuid()) ? PeerKind::Local
                                                                                              : PeerKind::Other;
    bool managerSlot = wxGetApp().IsActivated() && CConnectionThread::IsManagerAddressKnown(managerUrl);
    std::string group = CConnectionThread::AddressGroup(host, uid);
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_ConnectionLock);
    // A session that has ended but is not reaped yet holds no slot. The contenders for the manager's
    // slot count as one session: the one that proves the manager's certificate keeps it.
    size_t live = 0, fromPeer = 0, dialled = 0, contenders = 0;
    CConnectionThread* stalled = nullptr;  // the contender that has kept its session waiting longest
    int64_t longest = -1;
    for (const auto& c : m_Connections) {
        if (!c->isRunning() || c->IsExitRequested())
            continue;
        dialled += c->IsHeartbeat() ? 1 : 0;
        if (c->HoldsManagerSlot()) {
            live += contenders++ == 0 ? 1 : 0;
            int64_t ms = c->StalledMs(now);
            if (ms > longest) {
                longest = ms;
                stalled = c.get();
            }
            continue;
        }
        ++live;
        if (!c->IsHeartbeat() && c->GetPeerGroup() == group)
            ++fromPeer;
    }
    Admission admission = Admit(kind, live, fromPeer, maxConnections, managerSlot, contenders != 0, dialled);
    if (admission == Admission::Refused && kind == PeerKind::Manager && managerSlot && contenders != 0) {
        // Anybody behind the manager's address (its NAT, its proxy) may contend for its slot before a
        // certificate tells them apart. Up to kManagerSlotContenders handshakes go on side by side;
        // beyond that a newcomer takes the place of the contender that has stalled longest, once
        // that one has kept the session waiting kStalledContenderMs with no progress. A handshake
        // that moves (the manager's own, on a slow link too) is never cut short for another, and a
        // contender put out comes back as a newcomer that must wait its turn: no chain of them churns
        // the slot.
        if (contenders < kManagerSlotContenders) {
            admission = Admission::ManagerSlot;
        } else if (stalled && longest >= kStalledContenderMs) {
            QvaCore::LogTrace(kTrace, "The manager's slot is given from %.64s (stalled %lld ms) to %.64s",
                              stalled->GetPeerAddress().c_str(), static_cast<long long>(longest), host);
            stalled->requestExit();
            stalled->interrupt();
            // Whoever stalls in the manager's slot is told to the manager like any refused peer.
            CConnectionThread::NoteUntrustedSession(stalled->GetPeerAddress(), stalled->GetPeerGroup(), "", "", "");
            admission = Admission::ManagerSlot;
        }
    }
    if (admission == Admission::Refused) {
        if (live >= maxConnections)
            QvaCore::LogTrace(kTrace, "We're busy. Closing connection since the connection limit is %llu",
                              static_cast<unsigned long long>(maxConnections));
        else
            QvaCore::LogTrace(kTrace, "Closing connection from %.64s: %zu sessions of %zu open, %zu from it", host,
                              live, static_cast<size_t>(maxConnections), fromPeer);
        CConnectionThread::NoteUntrustedSession(host, group, "", "", "");
        close(fd);
        return true;
    }
    try {
        m_Connections.push_back(std::make_unique<CConnectionThread>(this, fd, host));
        m_Connections.back()->SetPeerGroup(group);
        if (admission == Admission::ManagerSlot)
            m_Connections.back()->SetManagerSlot();
        if (!m_Connections.back()->start(50, true)) {
            m_Connections.pop_back();
            QvaCore::LogError("Caught exception when starting connection thread.");
        }
    } catch (const std::exception&) {
        QvaCore::LogError("Caught exception when starting connection thread.");
        if (!m_Connections.empty() && !m_Connections.back()->isRunning())
            m_Connections.pop_back();
    }
    return true;
}

CListenThread::Admission CListenThread::Admit(PeerKind kind, size_t live, size_t fromPeer, uint64_t limit,
                                              bool managerSlot, bool slotHeld, size_t dialled)
{
    if (live >= limit)
        return Admission::Refused;
    // One slot is the manager's once there is a manager to keep it for (while it is held, its
    // holder is among the live sessions); one more is not taken by remote peers, so that they cannot
    // lock the local control tool out.
    uint64_t keptForManager = managerSlot && !slotHeld ? 1 : 0;
    uint64_t keptForLocal = limit >= (managerSlot ? 1u : 0u) + 2 ? 1 : 0;
    bool underGroupLimit = fromPeer < kMaxSessionsPerAddress;
    if (kind == PeerKind::Local) {
        // A heartbeat the agent dialled is the manager's own session, in the room kept for it: root's
        // tool is not kept out by it.
        uint64_t kept = dialled > 0 ? 0 : keptForManager;
        return underGroupLimit && live + kept < limit ? Admission::Admitted : Admission::Refused;
    }
    if (underGroupLimit && live + keptForManager + keptForLocal < limit)
        return Admission::Admitted;
    // Before its handshake a peer at the manager's address is only someone there: besides its
    // group's share it gets the one kept slot, and only while nobody holds it.
    return kind == PeerKind::Manager && keptForManager != 0 ? Admission::ManagerSlot : Admission::Refused;
}

bool CListenThread::ReapConnectionThreads()
{
    bool reaped = false;
    for (;;) {
        std::unique_ptr<CConnectionThread> done;
        {
            std::lock_guard<std::mutex> lock(m_ConnectionLock);
            for (auto it = m_Connections.begin(); it != m_Connections.end(); ++it)
                if (!(*it)->isRunning()) {
                    done = std::move(*it);
                    m_Connections.erase(it);
                    break;
                }
        }
        if (!done)
            return reaped;
        done->join();
        QvaCore::LogTrace(kTrace, "ReapConnectionThreads() - reaped thread %#lx",
                          static_cast<unsigned long>(done->GetThreadId()));
        if (done->IsHeartbeat()) {
            if (m_bEarlyHeartbeatPending)
                UpdateLastHeartbeatTimestamp(false, true);
            else
                UpdateLastHeartbeatTimestamp(false, false);
        }
        reaped = true;
    }
}

void CListenThread::DoHeartbeatIfNecessary()
{
    uint32_t interval = m_HeartbeatInterval.load();
    if (interval == 0)
        return;
    std::string url;
    {
        std::lock_guard<std::mutex> lock(m_ActivationLock);
        url = m_ManagerUrl;
    }
    if (url.empty() || url.find("://:") != std::string::npos)
        return;
    uint32_t now = QvaCore::SystemTickCount();
    uint32_t last = m_LastHeartbeat.load();
    if (last != 0 && now - last < interval)
        return;
    if (IsHeartbeatRunning())
        return;
    uint32_t until = m_SuspendedUntil.load();
    if (until != 0) {
        if (until - now <= s_SuppressHeartbeatInterval)
            return;
        m_SuspendedUntil = 0;  // further ahead than any suspension: the tick wrapped past it
    }
    QvaCore::LogTrace(kTrace, "DoHeartbeatIfNecessary() - starting heartbeat thread.");
    UpdateLastHeartbeatTimestamp(false, false);

    Params retryParams;
    {
        std::lock_guard<std::mutex> lock(m_ActivationLock);
        if (m_bActivationRetryPending) {
            // A retry takes the heartbeat's turn; it runs on a thread of its own and is settled
            // when it ends.
            if (m_pRetryActivation || m_bActivationInProgress)
                return;
            if (m_ActivationRetryCount != 0) {
                --m_ActivationRetryCount;
                m_bActivationInProgress = true;
                try {
                    m_pRetryActivation = std::make_unique<CActivateThread>(m_ActivationRetryParams, this);
                    m_pRetryActivation->SetManagerUrl(m_ManagerUrl);
                    if (!m_pRetryActivation->start(50, true)) {
                        m_pRetryActivation.reset();
                        m_bActivationInProgress = false;
                        QvaCore::LogError("Caught exception when starting activation thread.");
                    }
                } catch (const std::exception&) {
                    m_pRetryActivation.reset();
                    m_bActivationInProgress = false;
                    QvaCore::LogError("Caught exception when starting activation thread.");
                }
                return;
            }
        }
    }
    SettleActivationRetry();
    {
        std::lock_guard<std::mutex> lock(m_ActivationLock);
        url = m_ManagerUrl;
    }
    if (url.empty() || m_HeartbeatInterval.load() == 0)
        return;

    std::lock_guard<std::mutex> lock(m_ConnectionLock);
    try {
        std::unique_ptr<CHeartbeatThread> beat;
        {
            std::lock_guard<std::mutex> params(m_UserParamLock);
            beat = std::make_unique<CHeartbeatThread>(m_HeartbeatUserParams, this);
            m_HeartbeatUserParams.clear();  // they go with one heartbeat only
        }
        beat->SetManagerUrl(url);
        m_bEarlyHeartbeatPending = false;
        CHeartbeatThread* started = beat.get();
        m_Connections.push_back(std::move(beat));
        if (!started->start(50, true)) {
            m_Connections.pop_back();
            QvaCore::LogError("Caught exception when starting heatbeat thread.");
        }
    } catch (const std::exception&) {
        QvaCore::LogError("Caught exception when starting heatbeat thread.");
    }
}

void CListenThread::SettleActivationRetry()
{
    std::lock_guard<std::mutex> lock(m_ActivationLock);
    if (!m_bActivationRetryPending)
        return;
    bool activated = !IsBootstrapped();
    if (m_ActivationRetryCount == 0) {
        m_bActivationRetryPending = false;
        if (!activated) {
            // Out of retries and still not activated: the agent stops calling the manager.
            m_HeartbeatInterval = 0;
            m_ManagerUrl.clear();
            CConnectionThread::OnManagerUrls("");
            QvaCore::LogTrace(kTrace, "Activation retries used up; manager contact stops.");
        }
    } else if (activated) {
        m_bActivationRetryPending = false;
    }
}

bool CListenThread::ReapRetryActivation()
{
    std::unique_ptr<CActivateThread> done;
    {
        std::lock_guard<std::mutex> lock(m_ActivationLock);
        if (!m_pRetryActivation || m_pRetryActivation->isRunning())
            return false;
        done = std::move(m_pRetryActivation);
    }
    done->join();
    QvaCore::LogTrace(kTrace, "DoHeartbeatIfNecessary() - activation-result:[%s]", done->GetResult().c_str());
    {
        std::lock_guard<std::mutex> lock(m_ActivationLock);
        m_bActivationInProgress = false;
    }
    SettleActivationRetry();
    return true;
}

bool CListenThread::TriggerActivate(const std::string& url, const Params& params, std::string& result)
{
    {
        std::lock_guard<std::mutex> lock(m_ActivationLock);
        if (m_bActivationInProgress) {
            result = "An activation request is already being processed.";
            return false;
        }
        m_bActivationInProgress = true;
    }
    bool ran = false;
    try {
        CActivateThread activation(params);
        activation.SetManagerUrl(url);
        if (activation.start(50, true)) {
            activation.join();
            result = activation.GetResult();
            ran = true;
        } else {
            QvaCore::LogError("Caught exception when starting activation thread.");
        }
    } catch (const std::exception&) {
        QvaCore::LogError("Caught exception when starting activation thread.");
    }
    std::lock_guard<std::mutex> lock(m_ActivationLock);
    m_bActivationInProgress = false;
    return ran;
}

bool CListenThread::InitiateActivation(const std::string& host, int port, const Params& params, std::string& result)
{
    std::string url = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(port) + "/";
    bool ran = TriggerActivate(url, params, result);
    if (!IsBootstrapped())
        return ran;
    bool stamp = false;
    {
        std::lock_guard<std::mutex> lock(m_ActivationLock);
        if (!m_bActivationRetryPending && !m_ManagerUrl.empty()) {
            QvaCore::LogError("Unknown Error: not-activated agent with manager-url.");
            return ran;
        }
        m_ActivationRetryCount = static_cast<int>(maxActivationRetryCount);
        if (m_ActivationRetryCount != 0) {
            m_bActivationRetryPending = true;
            if (m_HeartbeatInterval.load() == 0) {
                SCommSettings settings = ReadCommSettings();
                uint32_t interval = static_cast<uint32_t>(std::max(settings.heartbeatSeconds, 0)) * 1000u;
                m_HeartbeatInterval = interval ? interval : maxActivationRetryInterval;
            }
            m_ManagerUrl = url;
            CConnectionThread::OnManagerUrls(url);
            m_ActivationRetryParams = params;
            QvaCore::LogTrace(kTrace, "InitiateActivation() - retry with interval:[%d] and count:[%d] and url:[%s].",
                              static_cast<int>(m_HeartbeatInterval.load()), m_ActivationRetryCount, url.c_str());
            stamp = true;
        }
    }
    if (stamp)
        UpdateLastHeartbeatTimestamp(false, false);
    return ran;
}

void CListenThread::OnExit()
{
    QvaCore::LogTrace(kTrace, "OnExit() enter");
    CloseListenSocket();
    QvaCore::LogTrace(kTrace, "OnExit() - Waiting for connection threads to exit...");
    StopAllSessions();
    QvaCore::LogTrace(kTrace, "OnExit() exit");
}

void CListenThread::StopAllSessions()
{
    std::list<std::unique_ptr<CConnectionThread>> sessions;
    {
        std::lock_guard<std::mutex> lock(m_ConnectionLock);
        sessions.swap(m_Connections);
    }
    {
        std::lock_guard<std::mutex> lock(m_ActivationLock);
        if (m_pRetryActivation)
            sessions.push_back(std::move(m_pRetryActivation));
    }
    for (auto& session : sessions) {
        session->requestExit();
        session->interrupt();
    }
    for (auto& session : sessions)
        session->join();
}

}  // namespace GFAgent

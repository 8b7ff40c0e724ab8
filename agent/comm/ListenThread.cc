#include "agent/comm/ListenThread.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "agent/comm/ConnectionThread.h"
#include "agent/core/AgentApp.h"
#include "qvacore/Log.h"

namespace GFAgent {

namespace {
constexpr const char* kTrace = "Lstn";
}

CListenThread::CListenThread() : CIdleThread("CListenThread", "Lstn") {}

CListenThread::~CListenThread()
{
    requestExit();
    interrupt();
    join();
    ReapConnectionThreads(true);
    if (m_ListenSocket >= 0)
        close(m_ListenSocket);
}

bool CListenThread::SetupListenSocket()
{
    uint16_t port = wxGetApp().GetListenPort();
    int on = 1, off = 0;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 5) == 0) {
            m_ListenSocket = fd;
            m_ListenFamily = 10;
            return true;
        }
    }
    if (fd >= 0)
        close(fd);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 5) == 0) {
            m_ListenSocket = fd;
            m_ListenFamily = 4;
            return true;
        }
        close(fd);
    }
    QvaCore::LogSysError("!3005!bind() to port %d|", port);
    return false;
}

void CListenThread::ReapConnectionThreads(bool all)
{
    std::lock_guard<std::mutex> lock(m_ConnectionLock);
    for (auto it = m_Connections.begin(); it != m_Connections.end();) {
        if (all || !(*it)->isRunning()) {
            if (all) {
                (*it)->requestExit();
                (*it)->interrupt();
            }
            (*it)->join();
            it = m_Connections.erase(it);
        } else {
            ++it;
        }
    }
}

void CListenThread::OnRun()
{
    QvaCore::LogTrace(kTrace, "CListenThread::OnRun()");
    SetupListenSocket();
    m_bReady = true;
    CAgentApp& app = wxGetApp();
    while (!app.IsTerminating() && !TestDestroy(0)) {
        ReapConnectionThreads(false);
        if (m_ListenSocket < 0) {
            TestDestroy(1000);
            continue;
        }
        pollfd p{m_ListenSocket, POLLIN, 0};
        int n = poll(&p, 1, 250);
        if (n <= 0 || !(p.revents & POLLIN))
            continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(m_ListenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            QvaCore::LogSysError("Error on accept");
            continue;
        }
        char host[1025] = {}, service[32] = {};
        if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, service, sizeof service,
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            QvaCore::LogSysError("Error on getnameinfo");
            host[0] = 0;
        }
        QvaCore::LogTrace(kTrace, "Connection from %.64s source port %.*s", host, 32, service);
        std::lock_guard<std::mutex> lock(m_ConnectionLock);
        auto session = std::make_unique<CConnectionThread>(this, fd, host);
        if (session->start(50, true))
            m_Connections.push_back(std::move(session));
    }
}

void CListenThread::OnExit()
{
    if (m_ListenSocket >= 0) {
        close(m_ListenSocket);
        m_ListenSocket = -1;
    }
    m_ListenFamily = 0;
    ReapConnectionThreads(true);
    CIdleThread::OnExit();
}

}  // namespace GFAgent

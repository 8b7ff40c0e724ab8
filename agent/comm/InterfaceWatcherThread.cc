#include "agent/comm/InterfaceWatcherThread.h"

#include "agent/comm/CreateDiagnosticThread.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "qvacore/Log.h"
#include "qvacore/Time.h"
#include "qvacore/interfaces.h"
#include "qvacore/listenports.h"
#include "qvacore/records.h"

namespace GFAgent {

namespace {

const char* const kTrace = CInterfaceWatcherThread::s_Trace;

}  // namespace

CInterfaceWatcherThread::CInterfaceWatcherThread()
{
    // Everything is due in the first round.
    uint32_t now = QvaCore::SystemTickCount();
    m_LastInterfaceCheck = now - s_LastInterfaceCheckDeltaMillisec;
    m_LastPortCheck = now - s_LastListenPortCheckDeltaMillisec;
    m_LastNotifyAgentInfo = now - s_LastNotifyAgentInfoDeltaMillisec;
}

CInterfaceWatcherThread::~CInterfaceWatcherThread()
{
    requestExit();
    interrupt();
    join();
}

void CInterfaceWatcherThread::OnInterfacesChanged()
{
    m_LastInterfaceCheck = QvaCore::SystemTickCount() - s_LastInterfaceCheckDeltaMillisec;
    Awaken();
}

bool CInterfaceWatcherThread::IsListenPortOpen(uint8_t protocol, uint16_t port) const
{
    if (protocol == 6) {
        std::lock_guard<std::mutex> lock(m_TcpPortsCS);
        return m_TcpListenPorts.count(port) != 0;
    }
    if (protocol == 17) {
        std::lock_guard<std::mutex> lock(m_UdpPortsCS);
        return m_UdpListenPorts.count(port) != 0;
    }
    return false;
}

void CInterfaceWatcherThread::UpdateListenPortTable()
{
    QvaCore::CListenPorts ports;
    if (!QvaCore::ReadListenPorts(ports)) {
        QvaCore::LogTrace(kTrace, "UpdateListenPortTable() - the listening ports could not be read");
        return;
    }
    std::set<uint16_t> tcp, udp;
    for (const auto& entry : ports.items) {
        if (entry->port <= 0 || entry->port > 0xffff)
            continue;
        if (entry->protocol == "tcp" || entry->protocol == "tcp6")
            tcp.insert(static_cast<uint16_t>(entry->port));
        else if (entry->protocol == "udp" || entry->protocol == "udp6")
            udp.insert(static_cast<uint16_t>(entry->port));
    }
    {
        std::lock_guard<std::mutex> lock(m_TcpPortsCS);
        m_TcpListenPorts.swap(tcp);
    }
    std::lock_guard<std::mutex> lock(m_UdpPortsCS);
    m_UdpListenPorts.swap(udp);
}

void CInterfaceWatcherThread::NotifiyAgentInfo()
{
    QvaCore::LogTrace(kTrace, "NotifiyAgentInfo()");
}

bool CInterfaceWatcherThread::DiffersFromProfile(const QvaCore::CInterfaces& local, const QvaCore::CInterfaces& profile)
{
    for (const auto& host : local.items) {
        const char* name = host->name.c_str();
        bool known = false, changed = false, same = false;
        for (const auto& configured : profile.items) {
            if (configured->mac != host->mac)
                continue;
            known = true;
            if (configured->name != host->name) {
                QvaCore::LogTrace(kTrace, "Local interface '%.32s' has a difference in its name. Look for others", name);
                continue;
            }
            if (configured->dhcp != host->dhcp) {
                QvaCore::LogTrace(kTrace, "Local interface '%.32s' had a change in its DHCP status", name);
                changed = true;
            } else if (configured->bridge != host->bridge) {
                QvaCore::LogTrace(kTrace, "Local interface '%.32s' had a change in its bridge membership", name);
                changed = true;
            } else if (configured->notConnected != host->notConnected) {
                QvaCore::LogTrace(kTrace, "Local interface '%.32s' had a change in its availability", name);
                changed = true;
            } else if (!host->dhcp) {
                // Leased addresses come and go; only configured ones are compared.
                for (const auto& ip : host->ips) {
                    const QvaCore::CIP* match = nullptr;
                    for (const auto& other : configured->ips)
                        if (other->name == ip->name)
                            match = other.get();
                    if (match && match->id != ip->id) {
                        QvaCore::LogTrace(kTrace, "Local interface '%.32s' had a change in IP '%.32s'", name, ip->name.c_str());
                        changed = true;
                        break;
                    }
                    if (!match) {
                        QvaCore::LogTrace(kTrace, "Local interface '%.32s' IP '%.32s' is new", name, ip->name.c_str());
                        changed = true;
                        break;
                    }
                }
            }
            same = !changed;
            break;
        }
        if (!known) {
            QvaCore::LogTrace(kTrace, "Local interface '%.32s' is new", name);
            return true;
        }
        if (changed)
            return true;
        if (same)
            QvaCore::LogTrace(kTrace, "Local interface '%.32s' hasn't changed", name);
    }
    for (const auto& configured : profile.items)
        for (const auto& ip : configured->ips) {
            bool present = false;
            for (const auto& host : local.items) {
                for (const auto& other : host->ips)
                    present = present || other->name == ip->name;
                // An address of a leased interface may come back with the next lease.
                present = present || (host->mac == configured->mac && host->dhcp);
            }
            if (!present) {
                QvaCore::LogTrace(kTrace, "Profile interface '%.32s' IP '%.32s' is no longer present",
                                  configured->name.c_str(), ip->name.c_str());
                return true;
            }
        }
    return false;
}

std::string CInterfaceWatcherThread::InterfaceState(const QvaCore::CInterface& iface)
{
    std::string state = iface.mac + (iface.dhcp ? " dhcp" : " static") + " bridge=" + iface.bridge;
    // A leased interface's addresses are the lease's business; a static one's place filters.
    if (!iface.dhcp) {
        std::set<std::string> addresses;
        for (const auto& ip : iface.ips)
            addresses.insert(ip->name);
        for (const auto& address : addresses)
            state += " " + address;
    }
    return state;
}

void CInterfaceWatcherThread::CheckInterfaces(std::set<std::string>& keys, std::map<std::string, std::string>& states,
                                              std::map<std::string, int>& driverInterfaces)
{
    QvaCore::LogTrace(kTrace, "Looking for changes vs. profile interfaces");
    CAgentServices* app = wxGetAppPtr();
    auto config = app ? app->GetConfigUpdateThread() : nullptr;
    if (!config)
        return;
    QvaCore::CInterfaces local;
    if (config->getDriverRequired()) {
        int code = 0;
        std::string text;
        if (!app->GetInterfaces(local, true, code, text))
            QvaCore::LogTrace(kTrace, "The host's interfaces could not be read: %s", text.c_str());
        // Without the module there is no list to ask for (and no error event to raise each round).
        if (config->IsDriverOpen())
            config->GetDriverInterfaceList(driverInterfaces);
        for (const auto& host : local.items) {
            keys.insert(host->mac);
            states[host->name] = InterfaceState(*host);
        }
    }
    // The flag shows in the notifications until a comparison finds no change.
    if (app->GetNotifications().find("GetInterfaces") != std::string::npos) {
        QvaCore::LogTrace(kTrace, "A change was previously detected - not looking again.");
        return;
    }
    QvaCore::CInterfaces profile;
    config->getInterfaces(&profile);
    if (DiffersFromProfile(local, profile)) {
        app->SetInterfacesChanged(true);
        return;
    }
    QvaCore::LogTrace(kTrace, "No changes from the profile interfaces.");
    app->SetInterfacesChanged(false);
}

bool CInterfaceWatcherThread::Round()
{
    CAgentServices* app = wxGetAppPtr();
    auto config = app ? app->GetConfigUpdateThread() : nullptr;
    if (!config)
        return false;
    app->CheckForClockChange(false);
    app->PerformCacheMaintenance();
    uint32_t now = QvaCore::SystemTickCount();
    if (now - m_LastPortCheck > s_LastListenPortCheckDeltaMillisec - 1) {
        UpdateListenPortTable();
        m_LastPortCheck = now;
    }
    if (now - m_LastNotifyAgentInfo > s_LastNotifyAgentInfoDeltaMillisec - 1) {
        NotifiyAgentInfo();
        m_LastNotifyAgentInfo = now;
    }
    if (now - m_LastInterfaceCheck.load() > s_LastInterfaceCheckDeltaMillisec - 1) {
        m_LastInterfaceCheck = now;
        app->UpdateSystemFirewallStatus();
        std::set<std::string> keys;
        std::map<std::string, std::string> states;
        std::map<std::string, int> driverInterfaces;
        CheckInterfaces(keys, states, driverInterfaces);
        app->SetIMUTCOffset();
        // A new or removed interface, or one whose DHCP state, bridge or static addresses changed:
        // the filter configuration is built over these, so it is applied again.
        if (m_bHavePrevious && (keys != m_PreviousKeys || states != m_PreviousStates)) {
            QvaCore::LogTrace(kTrace, "The set of interfaces changed - asking for a new configuration");
            config->Update();
            ++m_UpdatesRequested;
        }
        m_PreviousKeys.swap(keys);
        m_PreviousStates.swap(states);
        m_PreviousDriverInterfaces.swap(driverInterfaces);
        m_bHavePrevious = true;
        CCreateDiagnosticThread::CleanUpUnclaimedReports();
    }
    return true;
}

void CInterfaceWatcherThread::OnRun()
{
    QvaCore::LogTrace(kTrace, "%s::OnRun()", GetThreadName().c_str());
    unsigned wait = 1000;
    while (!TestDestroy(wait)) {
        CAgentServices* app = wxGetAppPtr();
        if (!app || app->IsTerminating())
            break;
        Round();
        wait = 30000;
    }
}

void CInterfaceWatcherThread::OnExit()
{
    QvaCore::LogTrace(kTrace, "%s::OnExit()", GetThreadName().c_str());
    QvaCore::CRunnable::OnExit();
}

}  // namespace GFAgent

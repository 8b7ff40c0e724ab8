#pragma once
// The agent's periodic housekeeping: the clock and the caches every round; on their own timers the
// table of listening ports, the firewall status and time-zone offset, the comparison of the host's
// interfaces with those of the security profile (a changed set asks for a new configuration), and the
// removal of diagnostic packages nobody fetched.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "qvacore/Runnable.h"

namespace QvaCore {
class CInterface;
class CInterfaces;
}

namespace GFAgent {

class CInterfaceWatcherThread : public QvaCore::CRunnable {
public:
    CInterfaceWatcherThread();
    ~CInterfaceWatcherThread() override;
    std::string GetThreadName() const override { return "CInterfaceWatcherThread"; }

    // The next round compares the interfaces even when their interval has not passed.
    void OnInterfacesChanged();
    // Protocol 6 (TCP) or 17 (UDP): whether the port was listening at the last refresh of the table.
    bool IsListenPortOpen(uint8_t protocol, uint16_t port) const;
    void UpdateListenPortTable();
    void NotifiyAgentInfo();
    // The keys (hardware address texts) of the host's interfaces, what of each the filter configuration
    // depends on (by name: key, DHCP flag, bridge, the addresses of a static interface) and the
    // module's interface list; then the comparison with the profile's interfaces, which sets or clears
    // the application's flag.
    void CheckInterfaces(std::set<std::string>& keys, std::map<std::string, std::string>& states,
                         std::map<std::string, int>& driverInterfaces);
    // Whether the host's interfaces differ from the profile's (each finding is traced). The addresses
    // of an interface with a leased address are not compared.
    static bool DiffersFromProfile(const QvaCore::CInterfaces& local, const QvaCore::CInterfaces& profile);
    // The text CheckInterfaces records for one host interface.
    static std::string InterfaceState(const QvaCore::CInterface& iface);

    // One round of the loop (tests drive rounds themselves). False when it was skipped because no
    // configuration thread exists.
    bool Round();
    // Configuration updates this watcher asked for.
    int GetUpdatesRequested() const { return m_UpdatesRequested.load(); }

    static constexpr const char* s_Trace = "Intf";
    static constexpr uint32_t s_LastInterfaceCheckDeltaMillisec = 30000;
    static constexpr uint32_t s_LastListenPortCheckDeltaMillisec = 60000;
    static constexpr uint32_t s_LastNotifyAgentInfoDeltaMillisec = 15000;

protected:
    void OnRun() override;
    void OnExit() override;

private:
    std::atomic<uint32_t> m_LastInterfaceCheck;
    uint32_t m_LastPortCheck;
    mutable std::mutex m_TcpPortsCS;
    std::set<uint16_t> m_TcpListenPorts;
    mutable std::mutex m_UdpPortsCS;
    std::set<uint16_t> m_UdpListenPorts;
    uint32_t m_LastNotifyAgentInfo;

    // The keys and module interfaces of the previous interface check.
    bool m_bHavePrevious = false;
    std::set<std::string> m_PreviousKeys;
    std::map<std::string, std::string> m_PreviousStates;
    std::map<std::string, int> m_PreviousDriverInterfaces;
    std::atomic<int> m_UpdatesRequested{0};
};

}  // namespace GFAgent

#pragma once
// Writer of the firewall half of the filter XML: the packet engine's SystemSetting lines, the
// InterfaceConfig line of each interface and the PacketEngine element with the lists, schedules,
// logging policies and the placed PacketFilter rows.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "agent/config/DriverInterface.h"

namespace GFAgent {

class CPacketDriverInterface : public CDriverInterface {
public:
    CPacketDriverInterface() : CDriverInterface("Mpf") {}

    const char* GetDriverName() const override { return "Packet"; }
    const char* GetFilterObjectName() const override { return "packetFilter"; }
    int GetFilterType() const override { return 3; }

    bool PreUpdate(const GFRpc::CSecurityConfiguration& config, std::ostream& out) override;
    bool Update(const GFRpc::CSecurityConfiguration& config, const QvaCore::CInterfaces& interfaces,
                std::ostream& out) override;
    bool PostUpdateCleanup() override;
    bool InstallFilter(const GFRpc::CSecurityConfiguration& config, const GFRpc::CFilterBase& filter,
                       const QvaCore::CInterface* iface, const QvaCore::CIP* ip) override;

    void Init();
    bool SettingsToXML(const GFRpc::CPacketFilterSetting& settings, std::ostream& out);
    bool StatefulConfigurationsToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out,
                                     const QvaCore::CInterfaces& interfaces);
    bool StatefulConfigurationToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out,
                                    const QvaCore::CInterface* iface);
    bool UpdatePacketFilters(const GFRpc::CSecurityConfiguration& config, const QvaCore::CInterfaces& interfaces);
    bool InstallFilters(const GFRpc::CSecurityConfiguration& config, const QvaCore::CInterfaces& interfaces,
                        const GFRpc::CPacketFilterAssignments& assignments);
    bool FiltersToXML(const GFRpc::CSecurityConfiguration& config, const QvaCore::CInterfaces& interfaces,
                      std::ostream& out);
    bool FilterToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out, const GFRpc::CPacketFilter& filter,
                     const std::set<int>& interfaceIds);

    // Manager host name -> IPv4 address in network byte order (0 for an IPv6 result), resolved by the
    // caller before the configuration mutex is taken; a host missing here counts as unresolved.
    using ResolvedHosts = std::map<std::string, uint32_t>;
    void SetResolvedHosts(ResolvedHosts hosts) { m_Resolved = std::move(hosts); }
    // Resolves every host of the comma-separated manager URLs, each lookup bounded by `timeoutMs`.
    static ResolvedHosts ResolveManagerHosts(const std::string& urls, unsigned timeoutMs);

    // The agent's listening port; the application's by default.
    void SetListenPort(int port) { m_ListenPort = port; }

private:
    // The configuration's packet filters by id, built once per update (configurations hold thousands).
    const GFRpc::CPacketFilter* FindFilter(const GFRpc::CSecurityConfiguration& config, int id);
    const GFRpc::CSecurityConfiguration* m_pIndexed = nullptr;
    std::unordered_map<int, const GFRpc::CPacketFilter*> m_FilterById;
    std::map<int, std::set<int>> m_InterfacePlacements;
    std::map<int, std::unordered_set<std::string>> m_AddressPlacements;
    ResolvedHosts m_Resolved;
    std::optional<int> m_ListenPort;
};

// One SystemSetting line for each attribute of `settings` that is set in the override of the settings
// store's `key` (attributes in XML syntax) or else in `settings`; durations go out in milliseconds. An
// override that does not parse logs `errorText` and is ignored.
void SettingLinesToXML(const QvaCore::XMLObject& settings, const char* key, const char* errorText, std::ostream& out);

}  // namespace GFAgent

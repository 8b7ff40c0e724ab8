#pragma once
// Writer of the payload-inspection half of the filter XML: the payload engine's SystemSetting lines,
// the rule contexts, the connection types, the placed PayloadFilter elements with their rule text and
// the sslConfig elements.

#include <map>
#include <set>
#include <string>
#include <utility>

#include "agent/config/DriverInterface.h"

namespace GFAgent {

class CPayloadDriverInterface : public CDriverInterface {
public:
    CPayloadDriverInterface();

    const char* GetDriverName() const override { return "Payload"; }
    const char* GetFilterObjectName() const override { return "payloadFilter"; }
    int GetFilterType() const override { return 1; }

    bool PreUpdate(const GFRpc::CSecurityConfiguration& config, std::ostream& out) override;
    bool Update(const GFRpc::CSecurityConfiguration& config, const QvaCore::CInterfaces& interfaces,
                std::ostream& out) override;
    bool PostUpdateCleanup() override;
    bool InstallFilter(const GFRpc::CSecurityConfiguration& config, const GFRpc::CFilterBase& filter,
                       const QvaCore::CInterface* iface, const QvaCore::CIP* ip) override;

    void Init();
    bool SettingsToXML(const GFRpc::CPayloadFilterSetting& settings, std::ostream& out);
    bool ContextsToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out);
    bool InstallPayloadFilters(const GFRpc::CSecurityConfiguration& config, const QvaCore::CInterfaces& interfaces,
                               const GFRpc::CPayloadFilterAssignments& assignments);
    bool ConnectionTypesToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out);
    bool ConnectionTypeToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out, int connectionTypeId,
                             unsigned number);
    bool ConnectionTypeToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out,
                             const GFRpc::CConnectionType& type, unsigned number);
    bool FiltersToXML(const GFRpc::CSecurityConfiguration& config, const QvaCore::CInterfaces& interfaces,
                      std::ostream& out);
    bool FilterToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out, const GFRpc::CPayloadFilter& filter,
                     const std::set<int>& interfaceIds);
    bool SSLHostConfigurationToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out,
                                   const GFRpc::CSSLHostConfiguration& host);

private:
    // The port text of a connection type or SSL host configuration by its port type; nullopt (with
    // event 2021) when its port list is missing.
    std::optional<std::string> PortText(const GFRpc::CSecurityConfiguration& config, int portType,
                                        const std::string& ports, int portListId, const std::string& name,
                                        const char* what);

    bool m_bDetailTrace = false;
    uint16_t m_ConnectionTypeCounter = 0;
    std::map<int, uint16_t> m_ConnectionTypeNumbers;
    std::map<std::pair<int, int>, std::set<int>> m_Placements;  // (ordering, filter id) -> interface ids
    std::set<int> m_RejectedConnectionTypes;                     // refused in this cycle (2086, 2087)
};

}  // namespace GFAgent

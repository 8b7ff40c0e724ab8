#pragma once
// Base of the two filter-XML writers: the three-pass protocol the configuration thread drives and the
// routines both writers share (SystemSetting lines, address and port lists, schedules, interface
// masks, placing a filter from one manager assignment).

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gfrpc/secconfig.h"

namespace GFAgent {

// One IPv4 address-list entry. Values are in host byte order, so a range compares as numbers.
struct IpSpace {
    bool isRange = false;
    uint32_t first = 0;   // range low, or the address
    uint32_t second = 0;  // range high, or the mask
    bool operator==(const IpSpace&) const = default;
};
using IpSpaceList = std::vector<IpSpace>;
using PortRange = std::pair<int, int>;

// The module's index of an interface by its MAC text (0: unknown to the module). The configuration
// thread gives its interface map; without one every interface is unknown.
using InterfaceIndexFn = std::function<int(const std::string& mac)>;

class CDriverInterface {
public:
    explicit CDriverInterface(const char* traceChannel);
    virtual ~CDriverInterface() = default;
    CDriverInterface(const CDriverInterface&) = delete;
    CDriverInterface& operator=(const CDriverInterface&) = delete;

    virtual const char* GetDriverName() const = 0;
    virtual const char* GetFilterObjectName() const = 0;
    virtual int GetFilterType() const = 0;
    virtual bool PreUpdate(const GFRpc::CSecurityConfiguration&, std::ostream&) { return true; }
    virtual bool PostUpdateCleanup() { return true; }
    virtual bool Update(const GFRpc::CSecurityConfiguration& config, const QvaCore::CInterfaces& interfaces,
                        std::ostream& out) = 0;
    // Records that `filter` applies to `iface` (null: every interface) and, for the packet writer, to
    // one host address `ip` (null: none).
    virtual bool InstallFilter(const GFRpc::CSecurityConfiguration& config, const GFRpc::CFilterBase& filter,
                               const QvaCore::CInterface* iface, const QvaCore::CIP* ip) = 0;

    // Marks `out` as rules written for someone other than the module (support's copy): the settings
    // that hold keys (GFRpc::IsSecretSetting) are left out of it, whichever source set them (the
    // manager's document or root's settings file).
    static void LeaveKeysOut(std::ostream& out);
    // One <SystemSetting/> line; none for a key on a stream marked by LeaveKeysOut.
    static void SettingToXML(std::ostream& out, const std::string& name, const std::string& value);
    static void SettingToXML(std::ostream& out, const std::string& name, int64_t value);
    static void SettingToXML(std::ostream& out, const std::string& name, int value);
    static void SettingToXML(std::ostream& out, const std::string& name, bool value);

    static bool ToIPMask(const std::string& maskText, const std::string& item, const std::string& owner,
                         const char* what, uint32_t* mask);
    static bool ValidateSchedule(const GFRpc::CSchedule& schedule, bool* alwaysOn);
    // Entries of a manager address list ("10.0.0.0/24, 10.1.*.*, 10.2.0.1-10.2.0.9"). A token that does
    // not parse is left out with event 2019 and makes the answer false; the others are still added.
    static bool ParseIpRange(const std::string& text, const std::string& owner, const char* what, IpSpaceList* out);
    static bool ParsePortRange(const std::string& text, std::vector<PortRange>* out);
    uint32_t IntSetToInterfaceMask(const GFRpc::CSecurityConfiguration& config, const std::set<int>& ids) const;
    bool InstallFilterFromAssignment(const GFRpc::CSecurityConfiguration& config, const QvaCore::CInterfaces& interfaces,
                                     const GFRpc::CFilterBase& filter, bool allInterfaces, int interfaceId,
                                     int interfaceClassId, int ipId);

    // Places the filter of each assignment not skipped; a filter that `find` does not know is left out
    // with event 2020. The AND of the placings (a missing filter does not make it false).
    bool InstallAssignments(const GFRpc::CSecurityConfiguration& config, const QvaCore::CInterfaces& interfaces,
                            const std::vector<std::unique_ptr<GFRpc::CFilterAssignment>>& assignments,
                            const std::function<const GFRpc::CFilterBase*(int)>& find);

    // The module's index of the interface with that MAC text (0: none).
    int InterfaceIndex(const std::string& mac) const;
    void SetInterfaceIndexFn(InterfaceIndexFn fn) { m_IndexFn = std::move(fn); }

    static constexpr const char* s_ObjectNameConnectionType = "connectionType";
    static constexpr const char* s_ObjectNameIpList = "ipList";
    static constexpr const char* s_ObjectNameMacList = "macList";
    static constexpr const char* s_ObjectNamePacketFilter = "packetFilter";
    static constexpr const char* s_ObjectNamePayloadFilter = "payloadFilter";
    static constexpr const char* s_ObjectNamePortList = "portList";
    static constexpr const char* s_ObjectNameStatefulFilter = "statefulFilter";
    static constexpr const char* s_ObjectNameSchedule = "schedule";
    static constexpr const char* s_ObjectNameSslHostConfiguration = "sslHostConfiguration";

protected:
    void Trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

    bool m_bTrace = false;
    const char* m_TraceChannel;
    InterfaceIndexFn m_IndexFn;
};

// A module index (1-32) as its bit of an interface mask: index 32 is bit 0. 0 for other indexes.
uint32_t InterfaceIndexBit(int index);

}  // namespace GFAgent

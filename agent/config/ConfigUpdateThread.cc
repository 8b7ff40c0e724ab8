#include "agent/config/ConfigUpdateThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "agent/config/PacketDriverInterface.h"
#include "agent/config/PayloadDriverInterface.h"
#include "agent/core/AgentServices.h"
#include "common/byteorder.h"
#include "common/qva_blacklist.h"
#include "common/qva_filter_vars.h"
#include "common/qva_install_errors.h"
#include "compiler/cfg/records.h"
#include "qvacore/Log.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {

constexpr int kNoConfig = -10017;
constexpr int kNoSpace = -10002;
constexpr int kMaxDriverIndex = 32;

}  // namespace

// The application's test mode decides the device when the thread starts.
CConfigUpdateThread::CConfigUpdateThread() : m_bDeviceFromApp(true)
{
    QvaCore::LogTrace(s_Trace, "CConfigUpdateThread()");
    m_DevicePath = qvi_default_device();
    CreateWriters();
}

CConfigUpdateThread::CConfigUpdateThread(std::string devicePath, bool testMode)
    : m_bTestMode(testMode), m_DevicePath(std::move(devicePath))
{
    QvaCore::LogTrace(s_Trace, "CConfigUpdateThread()");
    if (m_bTestMode)
        m_DevicePath = "/dev/null";
    else if (m_DevicePath.empty())
        m_DevicePath = qvi_default_device();
    CreateWriters();
}

void CConfigUpdateThread::CreateWriters()
{
    m_pDrivers[0] = std::make_unique<CPacketDriverInterface>();
    m_pDrivers[1] = std::make_unique<CPayloadDriverInterface>();
    // The writers place filters by the module's index of each interface.
    SetInterfaceIndexFn([this](const std::string& mac) { return getInterfaceIndex(mac); });
}

CConfigUpdateThread::~CConfigUpdateThread()
{
    QvaCore::LogTrace(s_Trace, "~CConfigUpdateThread()");
    // The thread may still use the handle: stop it before the handle goes.
    requestExit();
    interrupt();
    join();
    CloseDriver();
}

namespace {

// Closes a handle when its last holder lets it go; CloseDriver, when it is that holder, asks for
// the close's result.
struct QviCloser {
    int* result = nullptr;
    void operator()(qvi_handle_s* h) const
    {
        int rc = qvi_close(h);
        if (result)
            *result = rc;
    }
};

} // namespace

std::shared_ptr<qvi_handle_s> CConfigUpdateThread::Driver() const
{
    std::lock_guard<std::mutex> lock(m_DriverLock);
    return m_pDriver;
}

bool CConfigUpdateThread::OpenDriver(bool report)
{
    QvaCore::LogTrace(s_Trace, "OpenDriver()");
    if (m_DevicePath.empty())
        return true;
    std::lock_guard<std::mutex> lock(m_DriverLock);
    if (m_pDriver)
        return true;
    qvi_handle_s* h = nullptr;
    int rc = m_bTestMode ? qvi_open_dummy(&h) : qvi_open(m_DevicePath.c_str(), &h);
    m_LastDriverError = rc;
    if (rc != 0 && report) {
        errno = rc;
        QvaCore::LogSysError("1000|%.128s|", m_DevicePath.c_str());
    }
    if (h)
        m_pDriver = std::shared_ptr<qvi_handle_s>(h, QviCloser{});
    return m_pDriver != nullptr;
}

bool CConfigUpdateThread::CloseDriver()
{
    m_LastDriverError = 0;
    std::shared_ptr<qvi_handle_s> h;
    {
        std::lock_guard<std::mutex> lock(m_DriverLock);
        h.swap(m_pDriver);
    }
    if (!h)
        return true;
    // No new holder can appear now; while others still hold it, the last of them closes it.
    int rc = 0;
    if (h.use_count() == 1)
        std::get_deleter<QviCloser>(h)->result = &rc;
    h.reset();
    m_LastDriverError = rc;
    return rc == 0;
}

bool CConfigUpdateThread::IsDriverOpen() const
{
    return qvi_driver_available(Driver().get()) > 0;
}

bool CConfigUpdateThread::ShowErrors(const char* label, int code) const
{
    if (code == 0)
        return true;
    const char* cause = std::string_view(label) == "SET_CONFIG" ? qva_install_refusal_cause(code) : nullptr;
    QvaCore::LogError("1001|%.64s|%d (%.128s)", label, code,
                      cause ? cause : QvaCore::ErrnoToString(code).c_str());
    return false;
}

bool CConfigUpdateThread::LoadDriverConfiguration(const void* image, uint32_t size)
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    int rc = qvi_load_config(driver.get(), image, size);
    // An image of another layout (a compiler left from another version) is refused by the filter
    // as an invalid argument; the event says what is wrong with it.
    const auto* h = static_cast<const uint8_t*>(image);
    const char* layout = rc != 0 && size >= 20 ? qvx_cfg_layout_refusal(qv::load_be32(h), qv::load_be32(h + 8),
                                                                        qv::load_be32(h + 12), qv::load_be32(h + 16))
                                              : nullptr;
    if (layout) {
        QvaCore::LogError("1001|SET_CONFIG|%d (%.200s)", rc, layout);
        return false;
    }
    return ShowErrors("SET_CONFIG", rc);
}

bool CConfigUpdateThread::ClearDriverConfiguration()
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    int rc = qvi_clear_config(driver.get());
    return ShowErrors("CLR_CONFIG", rc == kNoConfig ? 0 : rc);
}

bool CConfigUpdateThread::BlacklistIp(uint32_t address, const std::string& addressText, uint32_t seconds,
                                      bool& skipped)
{
    (void)addressText;  // the number decides
    in_addr four{};
    four.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &four, text, sizeof text);
    return BlacklistAddress(text, seconds, skipped);
}

namespace {

// 4 or 16 bytes of an address text (an IPv4 address in its IPv6 form gives 4); 0 for no address.
size_t AddressBytes(const std::string& text, uint8_t out[16])
{
    in6_addr six{};
    if (inet_pton(AF_INET, text.c_str(), out) == 1)
        return 4;
    if (inet_pton(AF_INET6, text.c_str(), &six) != 1)
        return 0;
    bool mapped = IN6_IS_ADDR_V4MAPPED(&six);
    std::memcpy(out, mapped ? six.s6_addr + 12 : six.s6_addr, mapped ? 4 : 16);
    return mapped ? 4 : 16;
}

} // namespace

bool CConfigUpdateThread::BlacklistAddress(const std::string& addressText, uint32_t seconds, bool& skipped)
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    skipped = true;
    uint8_t bytes[16] = {};
    size_t length = AddressBytes(addressText, bytes);
    static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr uint8_t kZero[16] = {};
    if (length == 0 || (length == 4 && bytes[0] == 127) ||
        (length == 16 && (std::memcmp(bytes, kLoopback6, 16) == 0 || std::memcmp(bytes, kZero, 16) == 0)))
        return false;
    QvaCore::CInterfaces interfaces;
    int code = 0;
    std::string text;
    if (wxGetApp().GetInterfaces(interfaces, true, code, text))
        for (const auto& i : interfaces.items)
            for (const auto& ip : i->ips) {
                uint8_t own[16] = {};
                if (AddressBytes(ip->name, own) == length && std::memcmp(own, bytes, length) == 0)
                    return false;
            }
    // The manager, its proxy, a syslog host or an update relay: a probe's source address is easily
    // forged, and the agent must not cut its own links on one.
    if (wxGetApp().IsAgentLinkAddress(addressText)) {
        QvaCore::LogTrace(s_Trace, "Not blacklisting %.64s: the agent reaches it", addressText.c_str());
        return false;
    }
    skipped = false;
    qva_blacklist_add_s rec{};
    rec.type = length == 4 ? QVA_BLACKLIST_IPV4 : QVA_BLACKLIST_IPV6;
    rec.addr_len = uint8_t(length);
    // 0 would mean "never expires" to the module; the longest lifetime it can take instead.
    uint64_t ms = uint64_t(seconds) * 1000;
    rec.lifetime_ms = uint32_t(ms > UINT32_MAX ? UINT32_MAX : ms);
    std::memcpy(rec.addr, bytes, length);
    return ShowErrors("BLACKLIST_ADD", qvi_add_blacklist(driver.get(), &rec));
}

bool CConfigUpdateThread::BlacklistRemove(const std::string& addressText)
{
    qva_blacklist_add_s rec{};
    in_addr four{};
    in6_addr six{};
    if (inet_pton(AF_INET, addressText.c_str(), &four) == 1) {
        rec.type = uint8_t(QVA_BLACKLIST_REMOVE | int(QVA_BLACKLIST_IPV4));
        rec.addr_len = 4;
        std::memcpy(rec.addr, &four, 4);
    } else if (inet_pton(AF_INET6, addressText.c_str(), &six) == 1) {
        // An IPv4 address in its IPv6 form is listed as IPv4.
        bool mapped = IN6_IS_ADDR_V4MAPPED(&six);
        rec.type = uint8_t(QVA_BLACKLIST_REMOVE | int(mapped ? QVA_BLACKLIST_IPV4 : QVA_BLACKLIST_IPV6));
        rec.addr_len = mapped ? 4 : 16;
        std::memcpy(rec.addr, mapped ? six.s6_addr + 12 : six.s6_addr, rec.addr_len);
    } else {
        return false;
    }
    std::shared_ptr<qvi_handle_s> driver = Driver();
    if (!driver || qvi_is_dummy(driver.get()))
        return true;
    int rc = qvi_add_blacklist(driver.get(), &rec);
    if (rc != 0)
        QvaCore::LogTrace(s_Trace, "Taking %.64s off the blacklist failed: %d", addressText.c_str(), rc);
    return rc == 0;
}

bool CConfigUpdateThread::BlacklistClear(int type, bool report)
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    qva_blacklist_add_s rec{};
    rec.type = uint8_t(QVA_BLACKLIST_REMOVE | (type & 0x7F));
    rec.addr_len = type == QVA_BLACKLIST_IPV4 ? 4 : type == QVA_BLACKLIST_IPV6 ? 16 : 0;
    int rc = qvi_add_blacklist(driver.get(), &rec);
    // The module takes that record as the removal of the zero address only: the entries it still
    // lists are removed one by one, so that a clear never leaves addresses blocked.
    std::vector<uint8_t> list;
    if (rc == 0 && rec.addr_len && !qvi_is_dummy(driver.get()) && getDriverBlacklist(list)) {
        const uint8_t* h = list.data();
        unsigned which = type == QVA_BLACKLIST_IPV4 ? 0 : 1;
        uint32_t off = qv::load_be32(h + 4 * which), count = qv::load_be32(h + 12 + 4 * which);
        for (uint32_t i = 0; i < count && rc == 0; i++) {
            size_t at = QVA_BLACKLIST_HDR + size_t(off) + size_t(i) * rec.addr_len;
            if (at + rec.addr_len > list.size())
                break;
            std::memcpy(rec.addr, h + at, rec.addr_len);
            rc = qvi_add_blacklist(driver.get(), &rec);
        }
    }
    if (!report)
        return true;
    return ShowErrors("BLACKLIST_CLEAR", rc);
}

bool CConfigUpdateThread::getDriverBlacklist(std::vector<uint8_t>& record)
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    record.clear();
    if (!driver)
        return false;
    int rc = 0;
    // A list that grows between the two calls does not fit the second: ask again.
    for (int attempt = 0; attempt < 3; attempt++) {
        uint8_t header[QVA_BLACKLIST_HDR_SIZE] = {};
        rc = qvi_get_blacklist(driver.get(), header);
        if (rc != 0)
            break;
        uint32_t size = qv::load_be32(header + 36);
        std::vector<uint8_t> full(QVA_BLACKLIST_HDR_SIZE + size_t(size));
        std::memcpy(full.data(), header, sizeof header);
        qv::store_be32(full.data() + 36, size);
        rc = qvi_get_blacklist(driver.get(), full.data());
        if (rc == 0) {
            record = std::move(full);
            return true;
        }
        if (rc != kNoSpace)
            break;
    }
    return ShowErrors("GET_BLACKLIST", rc);
}

bool CConfigUpdateThread::SetDriverVariable(uint32_t id, uint32_t value)
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    return driver && qvi_set_var(driver.get(), id, value) == 0;
}

bool CConfigUpdateThread::GetDriverVariable(uint32_t id, uint32_t& value)
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    qva_filter_variable_s var{};
    if (!driver || qvi_get_var(driver.get(), id, &var) != 0)
        return false;
    value = var.value;
    return true;
}

bool CConfigUpdateThread::getDriverVariables(qva_filter_variable_s* records, size_t count)
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    if (!driver || count == 0 || !records)
        return false;
    for (size_t i = 0; i < count; i++)
        if (!ShowErrors("GET_VARIABLE", qvi_get_varv(driver.get(), &records[i])))
            return false;
    return true;
}

bool CConfigUpdateThread::SetStandbyIp(const sockaddr* address)
{
    if (!address)
        return false;
    uint32_t value;
    if (address->sa_family == AF_INET) {
        value = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    } else if (address->sa_family == AF_INET6 &&
               IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr)) {
        value = qv::load_be32(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr + 12);
    } else {
        QvaCore::LogWarning("Setting StandbyIp with %d (non AF_INET)", int(address->sa_family));
        return false;
    }
    return SetDriverVariable(QVA_VAR_STANDBY_DEST_IP, value);
}

bool CConfigUpdateThread::SetTableEntry(qva_table_entry_s& entry)
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    return driver && qvi_set_table(driver.get(), &entry) == 0;
}

bool CConfigUpdateThread::SetTimeZone(int32_t adjustment)
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    if (!driver)
        return false;
    return ShowErrors("SET_TIMEZONE", qvi_set_tz(driver.get(), adjustment));
}

bool CConfigUpdateThread::SSLResponse(const void* response, uint32_t length)
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    return ShowErrors("SSL_RESPONSE", qvi_ssl_response(driver.get(), response, length));
}

bool CConfigUpdateThread::FlushDriverLogs()
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    if (!driver)
        return true;
    return ShowErrors("FLUSH_LOGS", qvi_flush_logs(driver.get()));
}

bool CConfigUpdateThread::ReadRecordResult(const char* name, int code)
{
    // The same failure again and again (an idle or absent module) is reported once.
    if (code != 0 && code != m_LastDriverError) {
        errno = code;
        QvaCore::LogSysError("%s", name);
    }
    m_LastDriverError = code;
    return code == 0;
}

bool CConfigUpdateThread::GetDriverLog(qva_log_entry_s& header, std::vector<uint8_t>& data)
{
    QvaCore::LogTrace(s_Trace, "GetDriverLog()");
    data.clear();
    std::shared_ptr<qvi_handle_s> driver = Driver();
    if (!driver)
        return false;
    // The record's data lies in the handle's buffer: copied while the handle is held.
    const uint8_t* p = nullptr;
    uint32_t length = 0;
    if (!ReadRecordResult("GetDriverLog", qvi_get_log(driver.get(), &header, &p, &length)))
        return false;
    data.assign(p, p + (p ? length : 0));
    return true;
}

bool CConfigUpdateThread::GetDriverSSLRequest(uint8_t (&header)[QVI_SSL_REQUEST_HDR], std::vector<uint8_t>& data)
{
    QvaCore::LogTrace(s_Trace, "GetDriverSSLRequest()");
    data.clear();
    std::shared_ptr<qvi_handle_s> driver = Driver();
    if (!driver)
        return false;
    const uint8_t* p = nullptr;
    uint32_t length = 0;
    if (!ReadRecordResult("GetDriverSSLRequest", qvi_get_ssl_request(driver.get(), header, &p, &length)))
        return false;
    data.assign(p, p + (p ? length : 0));
    return true;
}

bool CConfigUpdateThread::getDriverConnStates(qva_get_conn_states_s& record)
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    if (!driver)
        return false;
    return ShowErrors("GET_CONN_STATES", qvi_get_conn_states(driver.get(), &record));
}

bool CConfigUpdateThread::getDriverConnTrack(std::vector<uint8_t>& list)
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    list.clear();
    if (!driver)
        return false;
    qva_dump_conntrack_s ask{};
    ask.revision = QVA_CONNTRACK_REVISION;
    uint32_t produced = 0;
    int rc = qvi_get_conntrack(driver.get(), &ask, sizeof ask, &produced);
    if (!ShowErrors("GET_CONN_TRACK", rc))
        return false;
    uint32_t n = ask.max.get();
    if (n == 0)
        return false;
    const size_t entry = QVA_CONNTRACK_ENTRY_SIZE, hdr = QVA_CONNTRACK_HDR_SIZE;
    std::vector<uint8_t> buf(n * entry + 2 * hdr);
    auto* udp = reinterpret_cast<qva_dump_conntrack_s*>(buf.data());
    udp->revision = QVA_CONNTRACK_REVISION;
    udp->protocol = IPPROTO_UDP;
    udp->max = uint16_t(n);
    rc = qvi_get_conntrack(driver.get(), udp, uint32_t(n * entry + hdr), &produced);
    if (rc == 0) {
        uint32_t u = udp->max.get();
        if (u > n) // never more than asked for: the TCP block must stay inside the list
            u = n;
        udp->max = uint16_t(u);
        auto* tcp = reinterpret_cast<qva_dump_conntrack_s*>(buf.data() + hdr + u * entry);
        tcp->revision = QVA_CONNTRACK_REVISION;
        tcp->protocol = IPPROTO_TCP;
        if (u < n) {
            tcp->max = uint16_t(n - u);
            rc = qvi_get_conntrack(driver.get(), tcp, uint32_t((n - u) * entry + hdr), &produced);
            if (tcp->max.get() > n - u)
                tcp->max = uint16_t(n - u);
        }
    }
    if (!ShowErrors("GET_CONN_TRACK", rc))
        return false;
    list = std::move(buf);
    return true;
}

bool CConfigUpdateThread::getDriverStatistics(void* buffer, uint32_t size)
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    if (!driver)
        return false;
    return ShowErrors("GET_STATS", qvi_get_stats(driver.get(), buffer, size));
}

bool CConfigUpdateThread::getDriverVersion(uint16_t& major, uint16_t& minor, uint16_t& release, uint16_t& build)
{
    major = minor = release = build = 0;
    std::shared_ptr<qvi_handle_s> driver = Driver();
    if (!driver && !m_DevicePath.empty()) {
        // A handle of this call's own: the shared one is opened and closed by the apply loop only.
        qvi_handle_s* h = nullptr;
        int rc = m_bTestMode ? qvi_open_dummy(&h) : qvi_open(m_DevicePath.c_str(), &h);
        if (rc != 0 || !h)
            return false;
        driver = std::shared_ptr<qvi_handle_s>(h, QviCloser{});
    }
    if (!driver)
        return false;
    qvi_version_s version{};
    bool ok = ShowErrors("GET_VERSION", qvi_get_version(driver.get(), &version));
    driver.reset();
    if (!ok)
        return false;
    int v[4];
    if (sscanf(version.text, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) < 4) {
        QvaCore::LogTrace(s_Trace, "Unable to parse the version string returned from the running driver ('%.64s')",
                          version.text);
        return false;
    }
    major = uint16_t(v[0]);
    minor = uint16_t(v[1]);
    release = uint16_t(v[2]);
    build = uint16_t(v[3]);
    return true;
}

bool CConfigUpdateThread::GetDriverInterfaceList(std::map<std::string, int>& macToIndex)
{
    std::shared_ptr<qvi_handle_s> driver = Driver();
    macToIndex.clear();
    std::vector<uint8_t> list(QVI_INTERFACE_LIST_SIZE);
    if (!ShowErrors("GET_INTERFACES", qvi_ifconfig(driver.get(), list.data())))
        return false;
    uint16_t count;
    std::memcpy(&count, list.data(), 2);
    const size_t room = (QVI_INTERFACE_LIST_SIZE - 4) / QVI_INTERFACE_ENTRY_SIZE;
    for (size_t i = 0; i < count && i < room; i++) {
        const uint8_t* e = list.data() + 4 + i * QVI_INTERFACE_ENTRY_SIZE;
        uint32_t index, macLen;
        std::memcpy(&index, e, 4);
        std::memcpy(&macLen, e + 12, 4);
        std::string mac = QvaCore::toHexString(e + 4, macLen < 8 ? macLen : 8);
        if (index <= uint32_t(kMaxDriverIndex)) {
            macToIndex.emplace(mac, int(index));
            QvaCore::LogTrace(s_Trace, "Interface with MAC %.32s has driver index %d", mac.c_str(), int(index));
        } else {
            QvaCore::LogError("3002|unknown|%.32s|%d|%d", mac.c_str(), int(index), kMaxDriverIndex);
        }
    }
    return true;
}

bool CConfigUpdateThread::RebuildInterfaceMaps(const std::map<std::string, int32_t>& interfaceIdByMac)
{
    std::lock_guard<std::mutex> g(m_InterfaceMapLock);
    bool ok = GetDriverInterfaceList(m_MacToDriverIndex);
    m_DriverIndexToInterfaceId.clear();
    for (const auto& [mac, index] : m_MacToDriverIndex) {
        auto it = interfaceIdByMac.find(mac);
        if (it != interfaceIdByMac.end())
            m_DriverIndexToInterfaceId.emplace(index, it->second);
    }
    return ok;
}

int CConfigUpdateThread::getInterfaceID(int driverIndex) const
{
    std::lock_guard<std::mutex> g(m_InterfaceMapLock);
    auto it = m_DriverIndexToInterfaceId.find(driverIndex);
    return it == m_DriverIndexToInterfaceId.end() ? 0 : it->second;
}

int CConfigUpdateThread::getInterfaceIndex(const std::string& mac) const
{
    // The module's table has lower-case hexadecimal without separators; the host writes colons.
    std::string key;
    for (char c : mac)
        if (isxdigit(static_cast<unsigned char>(c)))
            key += char(tolower(static_cast<unsigned char>(c)));
    std::lock_guard<std::mutex> g(m_InterfaceMapLock);
    auto it = m_MacToDriverIndex.find(key);
    return it == m_MacToDriverIndex.end() ? 0 : it->second;
}

}  // namespace GFAgent

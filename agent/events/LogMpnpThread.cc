#include "agent/events/LogMpnpThread.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "common/byteorder.h"
#include "gfrpc/events.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"
#include "qvacore/Time.h"

namespace GFAgent {

namespace {

using qv::load_be16;
using qv::load_be32;

constexpr uint32_t kEthernetTypeOffset = QVA_LOG_OFF_ETH_TYPE;

void AppendHex(std::string& out, const uint8_t* p, size_t n, bool blanks)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        if (blanks && i)
            out.push_back(' ');
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
}

std::string Number(const char* fmt, long long v)
{
    char text[32];
    std::snprintf(text, sizeof text, fmt, v);
    return text;
}

const char* FrameTypeName(uint16_t type, std::string& buffer)
{
    switch (type) {
    case 0x0800: return "IP";
    case 0x0806: return "ARP";
    case 0x8035: return "RevARP";
    case 0x8191: return "NetBEUI";
    case 0x86DD: return "IPv6";
    default:
        buffer = Number("%#llx", type);
        return buffer.c_str();
    }
}

std::string FrameType(const uint8_t* b)
{
    uint32_t flags = load_be32(b + 36);
    std::string buffer;
    if (flags & QVA_LF_ETH)
        return FrameTypeName(load_be16(b + kEthernetTypeOffset), buffer);
    if (flags & QVA_LF_IPV4)
        return "IP";
    if (flags & QVA_LF_IPV6)
        return "IPv6";
    return {};
}

std::string ProtocolName(uint8_t p)
{
    switch (p) {
    case 1: return "ICMP";
    case 2: return "IGMP";
    case 3: return "GGP";
    case 6: return "TCP";
    case 12: return "PUP";
    case 17: return "UDP";
    case 22: return "IDP";
    case 58: return "ICMPv6";
    case 77: return "ND";
    default: return Number("%lld", p);
    }
}

std::string Address(const uint8_t* b, bool source)
{
    uint32_t flags = load_be32(b + 36);
    if (flags & QVA_LF_IPV4) {
        const uint8_t* a = b + (source ? QVA_LOG_OFF_IP4_SRC : QVA_LOG_OFF_IP4_DST);
        char text[20];
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        return text;
    }
    if (flags & QVA_LF_IPV6) {
        const uint8_t* a = b + (source ? 124 : 140);
        char text[48];
        std::snprintf(text, sizeof text, "%hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx", load_be16(a), load_be16(a + 2),
                      load_be16(a + 4), load_be16(a + 6), load_be16(a + 8), load_be16(a + 10), load_be16(a + 12),
                      load_be16(a + 14));
        return text;
    }
    return {};
}

bool HasIp(const uint8_t* b)
{
    return load_be32(b + 36) & (QVA_LF_IPV4 | QVA_LF_IPV6);
}

bool IsTcp(const uint8_t* b)
{
    uint32_t flags = load_be32(b + 36);
    return (flags & QVA_LF_TRANSPORT) && CLoggerThread::Protocol(reinterpret_cast<const qva_log_entry_s*>(b)) == 6;
}

bool IsIcmp4(const uint8_t* b)
{
    uint32_t flags = load_be32(b + 36);
    return (flags & QVA_LF_IPV4) && (flags & QVA_LF_TRANSPORT) && b[QVA_LOG_OFF_IP4_PROTO] == 1;
}

uint32_t FlagSummary(uint32_t d)
{
    uint32_t s = 0;
    if (d & QVA_LD_DATA_TRUNCATED) s |= 1;
    if (d & QVA_LD_CLEARED_QUEUED) s |= 2;
    if (d & 0x04000000) s |= 4;
    if (d & QVA_LD_DATA_FOLLOWS) s |= 8;
    if (d & QVA_LD_DATA_SUPPRESSED) s |= 16;
    if (d & QVA_LD_FIRST_PDU) s |= 32;
    return s;
}

// The packet data that the record carries: never past what was read.
size_t DataLength(const uint8_t* b, size_t length)
{
    if (!(load_be32(b + 84) & QVA_LD_DATA_FOLLOWS) || length <= QVA_LOG_ENTRY_SIZE)
        return 0;
    size_t n = load_be16(b + 76);
    return std::min(n, length - QVA_LOG_ENTRY_SIZE);
}

std::string Base64(const uint8_t* p, size_t n)
{
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
    out.resize(len > 0 ? size_t(len) : 0);
    return out;
}

std::string Blanks(std::string text, char with)
{
    for (char& c : text)
        if (c == ' ')
            c = with;
    return text;
}

const char* kTcpNames[8] = {"FIN ", "SYN ", "RST ", "PSH ", "ACK ", "URG ", "ECE ", "CWR "};

} // namespace

CLogMpnpThread::CLogMpnpThread(const std::string& directory) : CLoggerThread("pnp", "qva_mpnp", directory)
{
    SetDriverName("qva_mpnp");
    CScanDetector::Hooks hooks;
    hooks.blacklist = [](const std::string& text, uint32_t seconds, bool& skipped) {
        CAgentServices* app = wxGetAppPtr();
        auto config = app ? app->GetConfigUpdateThread() : nullptr;
        return config && config->BlacklistAddress(text, seconds, skipped);
    };
    hooks.heartbeat = [] {
        if (CAgentServices* app = wxGetAppPtr())
            app->UpdateLastHeartbeatTimestamp(true);
    };
    CAgentServices* app = wxGetAppPtr();
    m_pScan = std::make_unique<CScanDetector>(
        CScanDetector::Settings::Read(app ? app->GetSettingsObject() : QvaCore::CSettings::Get()), std::move(hooks));
}

CLogMpnpThread::~CLogMpnpThread() = default;

void CLogMpnpThread::OnRun()
{
    m_pScan->Start();
    CLoggerThread::OnRun();
}

void CLogMpnpThread::OnExit()
{
    CLoggerThread::OnExit();
    // What the scan detection still holds to tell goes to the event log before the agent stops.
    m_pScan->Flush();
}

int CLogMpnpThread::InterfaceId(int deviceId)
{
    if (deviceId == m_LastDeviceId)
        return m_LastInterfaceId;
    CAgentServices* app = wxGetAppPtr();
    auto config = app ? app->GetConfigUpdateThread() : nullptr;
    int id = config ? config->getInterfaceID(deviceId) : 0;
    if (config) {
        m_LastDeviceId = deviceId;
        m_LastInterfaceId = id;
    }
    return id;
}

std::string CLogMpnpThread::FormatLine(const uint8_t* b, size_t length, int interfaceId)
{
    const auto* rec = reinterpret_cast<const qva_log_entry_s*>(b);
    uint32_t flags = load_be32(b + 36);
    uint32_t dflags = load_be32(b + 84);
    int16_t code = int16_t(load_be16(b + 22));
    bool eth = flags & QVA_LF_ETH;
    bool ports = CLoggerThread::HasPorts(rec);
    std::string line;
    line.reserve(256 + 2 * DataLength(b, length));
    auto sep = [&line] { line.append(", "); };

    line.append(code >= 0 ? "f" : "d");
    sep();
    line.append(flags & QVA_LF_DIRECTION ? "1" : "0");
    sep();
    line.append(flags & QVA_LF_ALWAYS ? "0" : "1");
    sep();
    AppendHex(line, b + 44, std::min<uint32_t>(load_be32(b + 40), 8), true);
    sep();
    line.append(FrameType(b));
    sep();
    if (eth)
        AppendHex(line, b + QVA_LOG_OFF_ETH_SRC, 6, true);
    sep();
    if (eth)
        AppendHex(line, b + QVA_LOG_OFF_ETH_DST, 6, true);
    sep();
    uint8_t proto = CLoggerThread::Protocol(rec);
    if (HasIp(b))
        line.append(ProtocolName(proto));
    sep();
    if (IsTcp(b)) {
        uint8_t tcp = b[QVA_LOG_OFF_TCP_FLAGS];
        for (int bit = 7; bit >= 0; --bit)
            if (tcp & (1u << bit))
                line.append(kTcpNames[bit]);
    }
    if (IsIcmp4(b))
        line.append(Number("Type:%lld", b[156])).append(Number(" Code:%lld", b[157]));
    if (flags & QVA_LF_IPV4) {
        uint16_t frag = load_be16(b + QVA_LOG_OFF_IP4_FRAG);
        bool fragEvent = code >= 108 && code <= 112;
        bool df = false;
        if (frag & 0x4000) {
            line.append("DF=1");
            df = true;
        } else if (fragEvent) {
            line.append("DF=0");
            df = true;
        }
        if (frag & 0x2000)
            line.append(df ? " MF=1" : "MF=1");
        else if (fragEvent)
            line.append(" MF=0");
        if (fragEvent)
            line.append(Number(" FragOffs=%lld", (frag & 0x1FFF) * 8)).append(Number(" IPTotalLen=%lld", load_be16(b + 118)));
    }
    sep();
    line.append(Address(b, true));
    sep();
    if (ports)
        line.append(Number("%lld", load_be16(b + QVA_LOG_OFF_L4_SPORT)));
    sep();
    line.append(Address(b, false));
    sep();
    if (ports)
        line.append(Number("%lld", load_be16(b + QVA_LOG_OFF_L4_DPORT)));
    sep();
    line.append(Number("%llu", load_be32(b + 52)));
    sep();
    line.append(Number("%lld", int16_t(load_be16(b + 20))));
    sep();
    line.append(Number("%lld", code));
    sep();
    line.append(Number("%lld", int32_t(load_be32(b + 24))));
    sep();
    line.append(Number("%lld", interfaceId));
    sep();
    AppendHex(line, b + 60, std::min<uint16_t>(load_be16(b + 56), QVA_LOG_NOTE_SIZE), false);
    sep();
    line.append(Number("%llu", load_be32(b + 36) >> 16));
    sep();
    line.append(Number("%llu", load_be32(b + 32)));
    sep();
    line.append(Number("%llu", FlagSummary(dflags)));
    sep();
    line.append(Number("%llu", load_be16(b + 100)));
    sep();
    if (dflags & (QVA_LD_DATA_FOLLOWS | QVA_LD_DATA_SUPPRESSED))
        line.append(Number("%llu", load_be16(b + 78)));
    sep();
    if (dflags & QVA_LD_DATA_FOLLOWS)
        AppendHex(line, b + QVA_LOG_ENTRY_SIZE, DataLength(b, length), false);
    return line;
}

bool CLogMpnpThread::BinaryToAscii(const void* record, std::string& text, long long& firstTime, long long& lastTime)
{
    const auto* b = static_cast<const uint8_t*>(record);
    firstTime = (long long)load_be32(b) * 1000000 + load_be32(b + 4);
    lastTime = (long long)load_be32(b + 88) * 1000000 + load_be32(b + 92);
    text = FormatLine(b, m_RecordLength, InterfaceId(int(load_be32(b + 28))));
    QvaCore::LogTrace(s_Trace, "%.200s", text.c_str());
    return true;
}

bool CLogMpnpThread::ProcessLogEntry(const std::string&, const long long&, const void* record)
{
    const auto* b = static_cast<const uint8_t*>(record);
    int16_t code = int16_t(load_be16(b + 22));
    CAgentServices* app = wxGetAppPtr();
    auto config = app ? app->GetConfigUpdateThread() : nullptr;
    if (config && config->getConfigurationTickCount() != m_ConfigTick) {
        m_ConfigTick = config->getConfigurationTickCount();
        QvaCore::LogTrace(s_Trace, "CLogMpnpThread::ProcessLogEntry() - getting updated settings from config.");
        int sizeKiB = 0, files = 0, maxEntries = 128, maxAge = 1800000, maxIdle = 900000;
        std::unique_ptr<IpSpaceList> ignore;
        config->getAgentConfigurationPacketFilterLog(&sizeKiB, &files, &ignore, &maxEntries, &maxAge, &maxIdle);
        if (sizeKiB > 0)
            SetMaxFileSizeKiB(sizeKiB);
        if (files > 0)
            SetNumberOfOldCopies(files - 1);
        m_pIgnoreList = std::move(ignore);
        SetCacheParameters(maxEntries < 0 ? 0 : (unsigned long)maxEntries, unsigned(std::max(maxAge, 0)),
                           unsigned(std::max(maxIdle, 0)));
        // every configuration tick reaches the analysis, whatever kind of record first sees it
        std::unique_ptr<IpSpaceList> monitored, ignored;
        GFRpc::CProbeConfigurations probes;
        config->getAgentConfigurationTrafficAnalysis(&monitored, &ignored, &probes);
        m_pScan->Configure(std::move(monitored), std::move(ignored), probes);
    }
    if (code == -5000 || code == -5010) {
        if (app)
            app->SetVmProtection(code == -5000 ? GFRpc::CAgentStatus::VmProtectionOn
                                               : GFRpc::CAgentStatus::VmProtectionOff);
        return false;
    }
    if (code == 10000 || code == 10001)
        return false;
    if (load_be32(b + 84) & QVA_LD_NO_DATA) {
        if (code < 0)
            QvaCore::LogTrace(s_Trace, "Ignoring payload log id=%d", int(load_be32(b + 24)));
        return false;
    }
    uint32_t src = load_be32(b + QVA_LOG_OFF_IP4_SRC);
    if ((load_be32(b + 36) & QVA_LF_IPV4) && HostIsInList(src, m_pIgnoreList.get())) {
        QvaCore::LogTrace(s_Trace, "Ignoring log from %d.%d.%d.%d", int(src >> 24), int((src >> 16) & 255),
                          int((src >> 8) & 255), int(src & 255));
        return false;
    }
    return true;
}

bool CLogMpnpThread::AnalyzeLogEntry(const std::string&, const long long&, const void* record)
{
    return m_pScan->AnalyzeLogEntry(static_cast<const qva_log_entry_s*>(record));
}

bool CLogMpnpThread::CacheMaintenance()
{
    m_pScan->CacheMaintenance();
    return CLoggerThread::CacheMaintenance();
}

bool CLogMpnpThread::SyslogFormat(const void* record, std::string& line)
{
    CAgentServices* app = wxGetAppPtr();
    auto config = app ? app->GetConfigUpdateThread() : nullptr;
    if (!config)
        return false;
    const auto* b = static_cast<const uint8_t*>(record);
    int16_t code = int16_t(load_be16(b + 22));
    int ruleId = int32_t(load_be32(b + 24));
    SyslogInfo info;
    if (ruleId != 0) {
        if (code < 0)
            info.ruleFound = config->getPayloadFilterInfo(ruleId, &info.ruleName, &info.ruleDirection, &info.severity,
                                                          &info.identifier);
        else
            info.ruleFound = config->getPacketFilterInfo(ruleId, &info.ruleName, &info.ruleAction);
    }
    std::string unused;
    config->getAgentConfigurationHostIdentity(&unused, &info.hostId);
    if (load_be32(b + 36) & QVA_LF_ETH)
        config->getInterfaceName(InterfaceId(int(load_be32(b + 28))), &info.interfaceName);
    line = FormatSyslog(b, m_RecordLength, Syslog().GetSyslogFormat(), info, &Syslog());
    return true;
}

std::string CLogMpnpThread::FormatSyslog(const uint8_t* b, size_t length, int format, const SyslogInfo& info,
                                         const CSyslogger* sender)
{
    const auto* rec = reinterpret_cast<const qva_log_entry_s*>(b);
    bool cef = format != 0;
    uint32_t flags = load_be32(b + 36);
    uint32_t dflags = load_be32(b + 84);
    int16_t code = int16_t(load_be16(b + 22));
    int action = int16_t(load_be16(b + 20));
    int ruleId = int32_t(load_be32(b + 24));
    bool ips = code < 0;
    std::string out;
    auto cefHeader = [&] {
        char header[256] = "";
        CSyslogger::AppendHeaderCEF(header, sizeof header);
        out += header;
    };
    auto hostIdentity = [&] {
        if (sender) {
            char ext[1024] = "";
            sender->AppendHostIdentityCEF(format, ext, sizeof ext);
            out += ext;
        } else {
            out += Number("cn1=%lld", info.hostId);
        }
    };
    auto text = [&](const std::string& t) { return cef ? CSyslogger::EscapeCEFExtension(t.c_str()) : Blanks(t, '_'); };

    if (ips) {
        std::string name = info.ruleFound ? info.ruleName : Number("%lld", ruleId);
        if (ruleId == 0)
            name = GFRpc::CPayloadFilter::LogStatusToString(code);
        if (!cef) {
            std::string reason = Blanks((ruleId ? "PLD:" + name : name), '_');
            out += "REASON=" + reason.substr(0, 128) + " " + (flags & QVA_LF_ALWAYS ? "FWD" : "REV");
            out += Number(" HOSTID=%lld", info.hostId);
        } else {
            cefHeader();
            std::string sig;
            int sev;
            if (ruleId) {
                sig = info.identifier.empty() ? "10" : info.identifier;
                static const int map[5] = {9, 3, 6, 8, 10};
                sev = info.severity >= 1 && info.severity <= 4 ? map[info.severity] : 9;
            } else {
                sig = Number("%lld", code < 0 ? -code : code);
                sev = 5;
            }
            out += CSyslogger::EscapeCEFPrefix(sig.c_str()) + "|" + CSyslogger::EscapeCEFPrefix(name.c_str()) + "|" +
                   Number("%lld", sev) + "|";
            hostIdentity();
        }
    } else {
        std::string name = Number("%lld", ruleId);
        if (ruleId != 0 && info.ruleFound)
            name = info.ruleName;
        if (code != 0)
            name = GFRpc::CPacketFilter::LogStatusToString(code);
        int word = action != 0 ? ((action == 1 || action == 129) ? 2 : 0) : 0;
        if (!cef) {
            std::string reason = Blanks("PKT:" + name, '_');
            out += "REASON=" + reason.substr(0, 128);
            out += Number(" HOSTID=%lld", info.hostId);
        } else {
            cefHeader();
            if (ruleId != 0)
                out += Number("%lld", word ? 21 : 20) + "|" + CSyslogger::EscapeCEFPrefix(name.c_str()) + "|" +
                       Number("%lld", word ? 5 : 0) + "|";
            else
                out += Number("%lld", code) + "|" + CSyslogger::EscapeCEFPrefix(name.c_str()) + "|5|";
            hostIdentity();
        }
        if (format == 0 || format == 2) {
            std::string act = std::string(action & 0x80 ? "IDS:" : "") + GFRpc::CPacketFilter::FilterActionToString(word);
            out += " act=" + text(act).substr(0, 32);
        }
    }
    if (flags & QVA_LF_ETH) {
        bool in = ips ? info.ruleDirection : !(flags & QVA_LF_DIRECTION);
        std::string ifName = cef ? info.interfaceName : Blanks(info.interfaceName, '_');
        const uint8_t* d = b + QVA_LOG_OFF_ETH_DST;
        const uint8_t* s = b + QVA_LOG_OFF_ETH_SRC;
        char dmac[24], smac[24];
        std::snprintf(dmac, sizeof dmac, "%02x:%02x:%02x:%02x:%02x:%02x", d[0], d[1], d[2], d[3], d[4], d[5]);
        std::snprintf(smac, sizeof smac, "%02x:%02x:%02x:%02x:%02x:%02x", s[0], s[1], s[2], s[3], s[4], s[5]);
        if (!cef) {
            out += " IN=" + (in ? ifName : std::string()) + " OUT=" + (in ? std::string() : ifName);
            char mac[96];
            std::snprintf(mac, sizeof mac, " MAC=%.24s:%.24s:%02x:%02x", dmac, smac, b[kEthernetTypeOffset] & 15,
                          b[kEthernetTypeOffset + 1] & 15);
            out += mac;
        } else {
            out += std::string(" dmac=") + dmac + " smac=" + smac;
            if (format >= 2)
                out += " LanterraQvFrameType=" + FrameType(b);
        }
    }
    if (HasIp(b)) {
        out += std::string(" ") + (cef ? "src" : "SRC") + "=" + Address(b, true);
        out += std::string(" ") + (cef ? "dst" : "DST") + "=" + Address(b, false);
    }
    const char* lenKey = !cef ? "LEN" : (flags & QVA_LF_DIRECTION ? "out" : "in");
    out += std::string(" ") + lenKey + Number("=%llu", load_be32(b + 52) & 0xFFFF);
    if (flags & QVA_LF_IPV4) {
        uint16_t frag = load_be16(b + QVA_LOG_OFF_IP4_FRAG);
        if (frag & 0x6000) {
            if (!cef) {
                if (frag & 0x4000)
                    out += " DF";
                if (frag & 0x2000)
                    out += " MF";
                out += Number(" FRAG=%llu", (frag & 0x1FFF) * 8);
            } else {
                out += " cs3=";
                if (frag & 0x4000)
                    out += "DF ";
                if (frag & 0x2000)
                    out += "MF ";
                out += Number("%llu", (frag & 0x1FFF) * 8);
                if (format >= 2)
                    out += " cs3Label=Fragmentation Bits";
            }
        }
    }
    if (HasIp(b))
        out += std::string(cef ? " proto=" : " PROTO=") + ProtocolName(CLoggerThread::Protocol(rec));
    if (CLoggerThread::HasPorts(rec)) {
        out += std::string(" ") + (cef ? "spt" : "SPT") + Number("=%lld", load_be16(b + QVA_LOG_OFF_L4_SPORT));
        out += std::string(" ") + (cef ? "dpt" : "DPT") + Number("=%lld", load_be16(b + QVA_LOG_OFF_L4_DPORT));
    }
    if (IsTcp(b)) {
        uint8_t tcp = b[QVA_LOG_OFF_TCP_FLAGS];
        char res[32];
        std::snprintf(res, sizeof res, " %.3s=0x%02X", cef ? "cs2" : "RES", unsigned(tcp >> 6));
        out += res;
        static const char* names[6] = {" FIN", " SYN", " RST", " PSH", " ACK", " URG"};
        for (int bit = 5; bit >= 0; --bit)
            if (tcp & (1u << bit))
                out += names[bit];
        if (format >= 2)
            out += " cs2Label=TCP Flags";
    }
    if (IsIcmp4(b)) {
        if (!cef)
            out += Number(" TYPE=%lld", b[156]) + Number(" CODE=%lld", b[157]);
        else
            out += Number(" cs4=%lld", b[156]) + Number(" %lld", b[157]);
        if (format >= 2)
            out += " cs4Label=ICMP";
    }
    out += std::string(" ") + (cef ? "cnt" : "CNT") + Number("=%llu", load_be32(b + 96));
    if (ips) {
        out += " act=";
        if (action & 0x80)
            out += "IDS:";
        out += text(GFRpc::CPayloadFilter::LogActionToString(action & ~0x80));
        if (code < -1) {
            out += std::string(" ") + (cef ? "cn2" : "STATUS") + Number("=%lld", code);
            if (format >= 2)
                out += " cn2Label=DPI Reason";
        }
        out += std::string(" ") + (cef ? "cn3" : "POS") + Number("=%llu", load_be32(b + 36) >> 16);
        if (format >= 2)
            out += " cn3Label=DPI Packet Position";
        out += std::string(" ") + (cef ? "cs5" : "SPOS") + Number("=%llu", load_be32(b + 32));
        if (format >= 2)
            out += " cs5Label=DPI Stream Position";
        size_t noteLen = std::min<uint16_t>(load_be16(b + 56), QVA_LOG_NOTE_SIZE);
        if (noteLen) {
            std::string note(reinterpret_cast<const char*>(b + 60), noteLen);
            bool printable = true;
            for (unsigned char c : note)
                printable = printable && c >= ' ' && c <= '~';
            out += std::string(" ") + (cef ? "cs1" : "NOTE") + "=";
            out += printable ? text(note) : Base64(b + 60, noteLen).substr(0, 128);
            if (format >= 2)
                out += " cs1Label=DPI Note";
        }
        out += std::string(" ") + (cef ? "cs6" : "FLAGS") + Number("=%llu", FlagSummary(dflags));
        if (format >= 2)
            out += " cs6Label=DPI Flags";
    }
    size_t data = DataLength(b, length);
    if (format >= 2 && (dflags & QVA_LD_DATA_FOLLOWS) && data)
        out += " LanterraQvPacketData=" + CSyslogger::EscapeCEFExtension(Base64(b + QVA_LOG_ENTRY_SIZE, data).c_str());
    return out;
}

// ---- older logs ----

bool CLogMpnpThread::ConvertLegacyLine(const std::string& line, bool firewall, std::string& text, uint32_t& count,
                                       int64_t& lastUs, int64_t& firstUs)
{
    if (line.empty() || line[0] < '!' || line[0] > '~')
        return false;
    size_t commas = 0;
    for (char c : line)
        commas += c == ',';
    if (commas < 16 || commas > 40 || line.find(',') != 10 || line.find(',', 11) != 20)
        return false;
    size_t c1 = line.rfind(',');
    size_t c2 = line.rfind(',', c1 - 1);
    size_t c3 = line.rfind(',', c2 - 1);
    unsigned long long last = 0, first = 0;
    int repeat = 0;
    if (std::sscanf(line.c_str() + c3 + 1, " %d, %llu, %llu", &repeat, &last, &first) != 3)
        return false;
    // Seconds up to 2^32 - 2, milliseconds above; a time beyond what microseconds hold is a damaged line.
    constexpr unsigned long long kMaxMs = uint64_t(INT64_MAX) / 1000;
    if (last > kMaxMs || first > kMaxMs)
        return false;
    auto us = [](unsigned long long t) -> int64_t {
        return t > 4294967294ULL ? int64_t(t) * 1000 : int64_t(t) * 1000000;
    };
    count = uint32_t(repeat);
    lastUs = us(last);
    firstUs = us(first);
    std::string body = line.size() > 22 && c3 > 22 ? line.substr(22, c3 - 22) : std::string();
    text = firewall ? "f, " + body + ", , , 0, 0, 0, 0, , " : "d, , " + body + ", IP";
    return true;
}

bool CLogMpnpThread::ConvertOldLogs()
{
    QvaCore::LogTrace(s_Trace, "ConvertOldLogs()");
    if (ConvertOldLogs("qva_mpf", true))
        return ConvertOldLogs("qva_mpld", false);
    return false;
}

bool CLogMpnpThread::ConvertOldLogs(const std::string& oldName, bool firewall)
{
    std::vector<std::string> files;
    if (!GetAllLogFiles(oldName, files)) {
        QvaCore::LogWarning("3300|%.128s", strerror(errno));
        return false;
    }
    for (const std::string& name : files) {
        std::string full = GetLogDirectory() + "/" + name;
        QvaCore::LogTrace(s_Trace, "ConvertOldLogs() - Looking at file %.128s", full.c_str());
        std::ifstream in(full, std::ios::binary);
        if (!in) {
            QvaCore::LogWarning("3001|%.64s|%.128s", name.c_str(), strerror(errno));
            continue;
        }
        bool malformed = false, reported = false;
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            bool printable = true;
            for (unsigned char c : line)
                printable = printable && c >= ' ' && c <= '~';
            if (!printable) {
                if (!reported)
                    QvaCore::LogWarning("!6001!Non-printable data encountered in log file '%.256s'. The file may be "
                                        "corrupt, and if so, it should be deleted.",
                                        full.c_str());
                reported = malformed = true;
                continue;
            }
            std::string text;
            CBufferedLogRecord entry;
            if (!ConvertLegacyLine(line, firewall, text, entry.count, entry.lastTime, entry.firstTime)) {
                malformed = true;
                continue;
            }
            WriteRecord(text, entry);
        }
        in.close();
        CloseAndRotateFile();
        if (malformed) {
            std::string bad = name;
            size_t at = bad.find("qva_mp");
            if (at != std::string::npos)
                bad.replace(at, 6, "qva_bad_mp");
            std::string target = GetLogDirectory() + "/" + bad;
            if (rename(full.c_str(), target.c_str()) == 0) {
                QvaCore::LogTrace(s_Trace, "Renamed log file to %.128s because it contained malformatted logs.",
                                  target.c_str());
                continue;
            }
            QvaCore::LogError("6007|%.128s|%.128s|%.128s", full.c_str(), target.c_str(), strerror(errno));
            QvaCore::LogTrace(s_Trace, "Will now attempt to delete %.128s to avoid reconverting it again.", full.c_str());
        }
        if (unlink(full.c_str()) == 0)
            QvaCore::LogTrace(s_Trace, "Deleted log file %.128s", full.c_str());
        else
            QvaCore::LogError("6006|%.128s|%.128s", full.c_str(), strerror(errno));
    }
    return true;
}

} // namespace GFAgent

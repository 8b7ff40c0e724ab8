#include "agent/core/Syslogger.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "agent/core/AgentServices.h"
#include "qvacore/Log.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {

// Month names of the header are English whatever the locale.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends text to a NUL-terminated buffer, cut to what fits.
void Append(char* buffer, size_t size, const std::string& text)
{
    if (!buffer || size == 0)
        return;
    size_t used = strnlen(buffer, size - 1);
    size_t room = size - 1 - used;
    size_t n = text.size() < room ? text.size() : room;
    memcpy(buffer + used, text.data(), n);
    buffer[used + n] = '\0';
}

std::mutex& HostNameLock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace

CSyslogger::CSyslogger(const char* name) : m_Name(name)
{
    {
        std::lock_guard<std::mutex> lock(HostNameLock());
        char host[64] = {};
        if (gethostname(host, sizeof host - 1) != 0) {
            QvaCore::LogSysError("CSyslogger() - gethostname failed");
            strcpy(host, "localhost");
        }
        // Host names on this platform are already in UTF-8: no conversion.
        snprintf(m_LocalHost, sizeof m_LocalHost, "%.63s", host[0] ? host : "localhost");
    }
    SetSyslogFacility(16);
}

CSyslogger::~CSyslogger()
{
    Close();
}

void CSyslogger::Close()
{
    if (m_Socket >= 0)
        close(m_Socket);
    m_Socket = -1;
}

void CSyslogger::SetSyslogEnabled(bool enabled)
{
    m_bEnabled = enabled;
    if (!enabled)
        Close();
}

void CSyslogger::SetSyslogHost(const std::string& host)
{
    if (strcasecmp(host.c_str(), m_Host.c_str()) != 0)
        Close();
    m_Host = host;
}

void CSyslogger::SetSyslogPort(int port)
{
    if (port == m_Port)
        return;
    Close();
    m_Port = port;
}

void CSyslogger::SetSyslogFacility(int facility)
{
    if (facility == m_Facility)
        return;
    m_Facility = facility;
    m_PriLength = snprintf(m_Pri, sizeof m_Pri, "<%d>", facility * 8 + 6);
}

void CSyslogger::UpdateConfig()
{
    const CAgentServices& app = wxGetApp();
    uint32_t tick = 0;
    if (!app.GetConfigurationTick(tick) || tick == m_ConfigTick)
        return;
    m_ConfigTick = tick;
    bool enabled = false;
    std::string host;
    int port = 0, facility = 0, format = 0;
    app.GetSyslogConfiguration(m_Name, enabled, host, port, facility, format);
    SetSyslogEnabled(enabled);
    SetSyslogFormat(format);
    if (!host.empty())
        SetSyslogHost(host);
    if (facility != 0)
        SetSyslogFacility(facility);
    if (port != 0)
        SetSyslogPort(port);
}

bool CSyslogger::Open()
{
    if (m_Socket >= 0)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // A bracketed address names the host without its brackets.
    std::string host = m_Host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo* addresses = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(m_Port).c_str(), &hints, &addresses);
    if (rc != 0) {
        const char* text = gai_strerror(rc);
        QvaCore::LogError("CSyslogger::Open() - getaddrinfo(%.128s) failed: %.128s", m_Host.c_str(), text ? text : "");
        Close();
        return false;
    }
    for (addrinfo* address = addresses; address; address = address->ai_next) {
        int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            QvaCore::LogSysError("CSyslogger::Open() - socket() failed.");
            continue;
        }
        if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
            m_Socket = fd;
            freeaddrinfo(addresses);
            return true;
        }
        QvaCore::LogSysError("CSyslogger::Open() - connect failed: %.256s", strerror(errno));
        close(fd);
    }
    freeaddrinfo(addresses);
    Close();
    return false;
}

std::string CSyslogger::Header(time_t time) const
{
    struct tm local;
    if (!localtime_r(&time, &local))
        return {};
    char stamp[32];
    // The day's leading zero becomes a blank: the 5th reads " 5".
    snprintf(stamp, sizeof stamp, "%2d %02d:%02d:%02d", local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    char header[160];
    snprintf(header, sizeof header, "%s%s %.11s %.64s ", m_Pri, kMonths[local.tm_mon % 12], stamp, m_LocalHost);
    return header;
}

bool CSyslogger::Send(const char* text, const long& time)
{
    if (m_Socket < 0)
        return false;
    std::string line = Header(static_cast<time_t>(time));
    if (line.empty())
        return false;
    size_t limit = LineLimit(m_Format);
    // Every control byte escaped, whatever the feature's format: a plain line carries names and log
    // lines as they were; a CEF line has none left.
    const std::string escaped = EscapeControl(text ? text : "");
    std::string_view message = escaped;
    if (line.size() + message.size() > limit) {
        size_t keep = limit > line.size() ? limit - line.size() : 0;
        // Cut at a character boundary, so that the line stays valid UTF-8.
        while (keep > 0 && keep < message.size() && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80)
            --keep;
        message = message.substr(0, keep);
    }
    line.append(message);
    if (line.size() > limit)
        line.resize(limit);
    // A send can fail on an error an ICMP message left on the socket about an earlier datagram
    // (port unreachable, frag-needed): the kernel reports it here and drops this datagram. Anyone
    // can forge such a message, so it is no reason to lose the line: the error is gone once
    // reported, and the line is sent again.
    for (int attempt = 0; attempt < 2; ++attempt)
        if (send(m_Socket, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()))
            return true;
    return false;
}

void CSyslogger::AppendHeaderCEF(char* buffer, size_t size)
{
    const CAgentServices& app = wxGetApp();
    Append(buffer, size, "CEF:0|" + app.GetVendorName() + "|" + app.GetProductName() + "|9.0.0.5505|");
}

std::string CSyslogger::EscapeCEF(const char* text, bool headerField)
{
    std::string out;
    if (!text)
        return out;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '\\': out += "\\\\"; break;
        case '|': out += headerField ? "\\|" : "|"; break;
        case '=': out += headerField ? "=" : "\\="; break;
        default: AppendEscaped(out, *p);
        }
    }
    return out;
}

void CSyslogger::AppendEscaped(std::string& out, char c)
{
    // No control byte reaches a collector raw: a terminal that shows the line would act on ESC, and
    // a line break would start a forged line. CEF has escapes for line feed and carriage return
    // only; the other control bytes become \xHH.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n')
        out += "\\n";
    else if (c == '\r')
        out += "\\r";
    else if (byte < 0x20 || byte == 0x7f) {
        char hex[5];
        snprintf(hex, sizeof hex, "\\x%02x", byte);
        out += hex;
    } else
        out += c;
}

std::string CSyslogger::EscapeControl(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        AppendEscaped(out, c);
    return out;
}

std::string CSyslogger::StripPort(const std::string& host)
{
    size_t colon = host.rfind(':');
    if (colon == std::string::npos || colon < 1)
        return host;
    if (host[0] == '[')
        return host[colon - 1] == ']' ? host.substr(0, colon) : host;
    if (host.find(':') != colon)
        return host;  // a bare IPv6 address: its last group is no port
    return host.substr(0, colon);
}

void CSyslogger::AppendHostIdentityCEF(int format, char* buffer, size_t size) const
{
    if (!buffer || size == 0)
        return;
    std::string hostName;
    int hostId = 0;
    std::string tenantId, tenantName;
    const CAgentServices& app = wxGetApp();
    app.GetHostIdentity(hostName, hostId, tenantId, tenantName);
    if (!app.IsTestMode())
        hostName = StripPort(hostName);
    std::string out = QvaCore::Format("cn1=%d", hostId);
    if (format >= 2) {
        out += " cn1Label=Host ID";
        if (!hostName.empty()) {
            if (QvaCore::IsIPv4Host(hostName))
                out += " dvc=" + hostName;
            else
                out += " dvchost=" + EscapeCEFExtension(hostName.c_str());
        }
        if (!tenantName.empty())
            out += " LanterraQvTenant=" + EscapeCEFExtension(tenantName.c_str());
        int tenant = atoi(tenantId.c_str());
        if (tenant != 0)
            out += QvaCore::Format(" LanterraQvTenantId=%d", tenant);
    }
    Append(buffer, size, out);
}

}  // namespace GFAgent

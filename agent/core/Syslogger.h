#pragma once
// Sends one feature's event lines to a remote syslog collector over UDP: a BSD syslog header (RFC 3164)
// followed by plain text or a CEF record built with the helpers here. Each feature thread owns its
// sender and calls it from that thread only; UpdateConfig follows the manager's configuration.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace GFAgent {

class CSyslogger {
public:
    // `name` picks the component's syslog entry in the configuration; the caller keeps it alive.
    explicit CSyslogger(const char* name);
    ~CSyslogger();
    CSyslogger(const CSyslogger&) = delete;
    CSyslogger& operator=(const CSyslogger&) = delete;

    bool Open();
    void Close();
    // One datagram stamped with `time` (seconds since 1970, shown in local time). It neither checks
    // the enabled flag nor opens the socket. A text too long for the line is cut, never dropped.
    bool Send(const char* text, const long& time);

    void SetSyslogEnabled(bool enabled);
    void SetSyslogHost(const std::string& host);
    void SetSyslogPort(int port);
    void SetSyslogFacility(int facility);
    void SetSyslogFormat(int format) { m_Format = format; }
    bool GetSyslogEnabled() const { return m_bEnabled; }
    bool GetSyslogFormatCEF() const { return m_Format != 0; }
    int GetSyslogFormat() const { return m_Format; }
    int GetSyslogFacility() const { return m_Facility; }
    int GetSyslogPort() const { return m_Port; }
    const std::string& GetSyslogHost() const { return m_Host; }
    bool IsOpen() const { return m_Socket >= 0; }
    const char* GetLocalHostName() const { return m_LocalHost; }
    // Reads the configuration when it changed since the last call.
    void UpdateConfig();

    // The most bytes one line may have: 1,023 for formats 0 and 1; for longer formats what one UDP
    // datagram over IPv4 carries.
    static size_t LineLimit(int format) { return format >= 2 ? 65507 : 1023; }
    // "<PRI>Mmm dd hh:mm:ss host ": English month, the day's leading zero as a blank.
    std::string Header(time_t time) const;

    // CEF helpers. The append helpers add to a NUL-terminated buffer of `size` bytes and never write
    // past it.
    static void AppendHeaderCEF(char* buffer, size_t size);
    static std::string EscapeCEFPrefix(const char* text) { return EscapeCEF(text, true); }
    static std::string EscapeCEFExtension(const char* text) { return EscapeCEF(text, false); }
    static std::string EscapeCEF(const char* text, bool headerField);
    // Line feed and carriage return as \n and \r, every other control byte (below 0x20, and 0x7f)
    // as \xHH; the rest as it is.
    static std::string EscapeControl(std::string_view text);
    void AppendHostIdentityCEF(int format, char* buffer, size_t size) const;
    // The host name without a trailing port: "[addr]:port" and "name:port" lose it; a bare IPv6
    // address (two or more ':') and a bracketed one without a port stay whole.
    static std::string StripPort(const std::string& host);

private:
    static void AppendEscaped(std::string& out, char c);
    bool m_bEnabled = false;
    int m_Facility = -1;
    int m_Format = 0;
    std::string m_Host;
    int m_Port = 514;
    uint32_t m_ConfigTick = 0;
    char m_LocalHost[64] = {};
    char m_Pri[32] = {};
    int m_PriLength = 0;
    int m_Socket = -1;
    const char* m_Name;
};

}  // namespace GFAgent

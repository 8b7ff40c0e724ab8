// The syslog and CEF sender: datagrams caught on a local UDP port and read back by tshark.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "agent/app/AgentApp.h"
#include "agent/core/Syslogger.h"
#include "agent/core/tests/TestSupport.h"

using GFAgent::CSyslogger;
using agenttest::Collector;
using agenttest::Tshark;

namespace {

time_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

// A sender to the collector, open.
void OpenTo(CSyslogger& sender, const Collector& collector)
{
    sender.SetSyslogHost("127.0.0.1");
    sender.SetSyslogPort(collector.Port());
    sender.SetSyslogEnabled(true);
    ASSERT_TRUE(sender.Open());
}

}  // namespace

TEST(SysloggerTest, DatagramsReadAsSyslogByTshark)
{
    CAgentApp app;  // the sender reads vendor and product names from the application object
    agenttest::TempDir dir;
    Collector collector;
    CSyslogger sender("test");
    OpenTo(sender, collector);
    std::string host = sender.GetLocalHostName();

    char cef[256] = "";
    CSyslogger::AppendHeaderCEF(cef, sizeof cef);
    const std::string longText(70000, 'x');
    const long march5 = LocalTime(2026, 3, 5, 9, 4, 2);
    const long december = LocalTime(2026, 12, 12, 23, 59, 59);
    const struct {
        int facility;
        int format;
        long time;
        std::string text;
        std::string expectedLevel;  // facility and level as tshark reads them
        size_t expectedLength;      // datagram bytes
        std::string expectedHeader;
    } cases[] = {
        {16, 0, march5, "plain text", "16\t6", 0, "<134>Mar  5 09:04:02 " + host + " "},
        {23, 1, december, std::string(cef) + "Sig|" + CSyslogger::EscapeCEFPrefix("x|y") + "|5|" +
                              "msg=" + CSyslogger::EscapeCEFExtension("a=b\\c"),
         "23\t6", 0, "<190>Dec 12 23:59:59 " + host + " "},
        {16, 0, march5, longText, "16\t6", 1023, "<134>Mar  5 09:04:02 "},
        {16, 1, march5, longText, "16\t6", 1023, "<134>Mar  5 09:04:02 "},
        {16, 2, march5, longText, "16\t6", 65507, "<134>Mar  5 09:04:02 "},
    };
    for (const auto& c : cases) {
        sender.SetSyslogFacility(c.facility);
        sender.SetSyslogFormat(c.format);
        ASSERT_TRUE(sender.Send(c.text.c_str(), c.time));
        std::string datagram = collector.Receive();
        EXPECT_EQ(datagram.compare(0, c.expectedHeader.size(), c.expectedHeader), 0) << datagram.substr(0, 60);
        if (c.expectedLength)
            EXPECT_EQ(datagram.size(), c.expectedLength);
        else
            EXPECT_EQ(datagram, c.expectedHeader + c.text);
        std::string fields = Tshark(dir, datagram);
        EXPECT_EQ(fields.substr(0, c.expectedLevel.size() + 1), c.expectedLevel + "\t") << fields.substr(0, 200);
        EXPECT_NE(fields.find("\t" + host + "\t" + std::to_string(datagram.size() + 8) + "\t"), std::string::npos)
            << fields.substr(0, 200);
        if (!c.expectedLength) {
            EXPECT_NE(fields.find(c.text), std::string::npos) << fields;
        }
    }
    // The CEF line as sent: header fields escaped with "\|", extension values with "\=" and "\\".
    EXPECT_EQ(std::string(cef), "CEF:0|Lanterra Inc.|Quorvane Agent|9.0.0.5505|");

    // The same host in another case keeps the socket; another port closes it.
    sender.SetSyslogHost("127.0.0.1");
    EXPECT_TRUE(sender.IsOpen());
    sender.SetSyslogPort(collector.Port() + 1);
    EXPECT_FALSE(sender.IsOpen());
}

TEST(SysloggerTest, EscapingAndHostNames)
{
    const struct {
        const char* text;
        bool header;
        const char* expected;
    } escapes[] = {
        {"a=b\\c", false, "a\\=b\\\\c"}, {"x|y", true, "x\\|y"},      {"x|y", false, "x|y"},
        {"a=b", true, "a=b"},            {"l1\nl2\r", true, "l1\\nl2\\r"}, {"", false, ""},
        {nullptr, true, ""},
    };
    for (const auto& e : escapes)
        EXPECT_EQ(CSyslogger::EscapeCEF(e.text, e.header), e.expected) << (e.text ? e.text : "(null)");

    const struct {
        const char* host;
        const char* expected;
    } hosts[] = {
        {"192.0.2.7:4119", "192.0.2.7"}, {"host.example:80", "host.example"}, {"[2001:db8::1]:514", "[2001:db8::1]"},
        {"[2001:db8::1]", "[2001:db8::1]"}, {"2001:db8::1", "2001:db8::1"},   {"fe80::1:8080", "fe80::1:8080"},
        {":514", ":514"},                   {"plain", "plain"},
    };
    for (const auto& h : hosts)
        EXPECT_EQ(CSyslogger::StripPort(h.host), h.expected) << h.host;

    // Appending never writes past the buffer and always terminates it.
    CAgentApp app;
    char small[12] = "";
    CSyslogger::AppendHeaderCEF(small, sizeof small);
    EXPECT_STREQ(small, "CEF:0|Lante");
    CSyslogger sender("test");
    char identity[64] = "";
    sender.AppendHostIdentityCEF(1, identity, sizeof identity);
    EXPECT_STREQ(identity, "cn1=0");
    sender.AppendHostIdentityCEF(2, nullptr, 0);
}

// Every control byte of a name or a line is escaped, in a header field, in an extension value and in
// a plain line: line feed and carriage return as CEF writes them (\n, \r), the others as \xHH. What
// the collector receives, as tshark reads it, holds no control byte and the escapes whole.
TEST(SysloggerTest, EveryControlByteIsEscaped)
{
    CAgentApp app;
    agenttest::TempDir dir;
    Collector collector;
    CSyslogger sender("test");
    OpenTo(sender, collector);
    std::vector<int> bytes;
    for (int b = 0x01; b < 0x20; ++b)
        bytes.push_back(b);
    bytes.push_back(0x7f);
    for (int b : bytes) {
        SCOPED_TRACE(b);
        const std::string text = std::string("a") + char(b) + "b";
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", b);
        const std::string escape = b == '\n' ? "\\n" : b == '\r' ? "\\r" : hex;
        EXPECT_EQ(CSyslogger::EscapeCEFPrefix(text.c_str()), "a" + escape + "b");
        EXPECT_EQ(CSyslogger::EscapeCEFExtension(text.c_str()), "a" + escape + "b");
        EXPECT_EQ(CSyslogger::EscapeControl(text), "a" + escape + "b");
        for (int format : {0, 1}) {
            sender.SetSyslogFormat(format);
            const std::string line = format ? "CEF:0|v|p|1|" + CSyslogger::EscapeCEFPrefix(text.c_str()) + "|n|5|fname=" +
                                                  CSyslogger::EscapeCEFExtension(text.c_str())
                                            : "file " + text + " changed";
            ASSERT_TRUE(sender.Send(line.c_str(), 0));
            const std::string datagram = collector.Receive();
            for (unsigned char c : datagram)
                ASSERT_TRUE(c >= 0x20 && c != 0x7f) << int(c) << " in " << datagram;
            const std::string fields = Tshark(dir, datagram);
            const std::string want = format ? "|a" + escape + "b|n|5|fname=a" + escape + "b" : "file a" + escape + "b changed";
            EXPECT_NE(fields.find(want), std::string::npos) << fields;
        }
    }
    // A backslash stays apart from the escapes in CEF: a name that spells one is not read as one.
    EXPECT_EQ(CSyslogger::EscapeCEFExtension("\\x1b"), "\\\\x1b");
}

// An ICMP error about an earlier datagram costs no line: anyone can forge one (port unreachable
// quoting the agent's datagram, whose ports are all it needs), and the kernel fails the next send
// with it. The kernel's own error stands in for a forged one here: a line sent while nobody listened.
TEST(SysloggerTest, AnIcmpErrorAboutAnEarlierLineCostsNoLine)
{
    CAgentApp app;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(receiver);  // nobody on the port for now
    CSyslogger sender("test");
    sender.SetSyslogHost("127.0.0.1");
    sender.SetSyslogPort(ntohs(address.sin_port));
    sender.SetSyslogEnabled(true);
    ASSERT_TRUE(sender.Open());
    ASSERT_TRUE(sender.Send("unheard", 0));
    // The port unreachable comes over loopback at once; then the collector does.
    usleep(100000);
    receiver = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval timeout{5, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_TRUE(sender.Send("heard", 0));
    char datagram[2048] = {};
    ssize_t n = recv(receiver, datagram, sizeof datagram - 1, 0);
    close(receiver);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(datagram, size_t(n)).find("heard"), std::string::npos);
}

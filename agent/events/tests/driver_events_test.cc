// The driver event logs: text lines and syslog forms of crafted records, the logger base on a real
// directory (cache, rotation, disk full, download), the reader's dispatch, the capture file read back
// by tshark, and scan detection on a fake clock.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/app/AgentApp.h"
#include "agent/core/tests/TestSupport.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/events/LogMpnpThread.h"
#include "agent/events/LogPcapThread.h"
#include "agent/events/LogReaderThread.h"
#include "agent/events/ScanDetector.h"
#include "agent/events/tests/RecordBuilder.h"
#include "common/qva_stats.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_log.h"
#include "driver/core/core_stats.h"
#include "driver/host/host_device.h"
#include "qvacore/Time.h"

using namespace GFAgent;
using agenttest::LogCapture;
using agenttest::Shell;
using agenttest::TempDir;
using eventstest::Ip;
using eventstest::Record;

namespace {

const uint8_t kMacA[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
const uint8_t kMacB[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};

std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        size_t next = line.find(", ", at);
        fields.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            return fields;
        at = next + 2;
    }
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t CountLines(const LogCapture& log, const std::string& part)
{
    size_t n = 0;
    for (const auto& line : log.Lines())
        n += line.find(part) != std::string::npos;
    return n;
}

Record TcpSyn()
{
    Record r;
    r.Time(1700000000, 5).Ethernet(kMacB, kMacA, 0x0800).Ipv4(Ip(10, 0, 0, 1), Ip(10, 0, 0, 2), 6).Tcp(1234, 80, 0x02);
    r.Be32(52, 74);
    return r;
}

// ---- text line ----

TEST(LogLine, FieldsOfCraftedRecords)
{
    struct Case {
        const char* what;
        Record rec;
        std::vector<std::pair<int, std::string>> fields;  // 1-based field numbers
    };
    uint8_t v6a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    uint8_t v6b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::vector<uint8_t> note20(20);
    for (int i = 0; i < 20; ++i)
        note20[i] = uint8_t(0xA0 + i);
    std::vector<Case> cases;
    cases.push_back({"TCP SYN over Ethernet", TcpSyn(),
                     {{1, "f"}, {2, "0"}, {3, "1"}, {5, "IP"}, {6, "02 00 00 00 00 0A"}, {7, "02 00 00 00 00 0B"},
                      {8, "TCP"}, {9, "SYN "}, {10, "10.0.0.1"}, {11, "1234"}, {12, "10.0.0.2"}, {13, "80"},
                      {14, "74"}, {16, "0"}}});
    {
        Record r = TcpSyn();
        r.Code(-1).Byte(169, 0xD2);  // CWR ECE ACK SYN
        cases.push_back({"IPS record, flag names in order", r, {{1, "d"}, {9, "CWR ECE ACK SYN "}, {16, "-1"}}});
    }
    {
        Record r;
        r.Ipv6(v6a, v6b, 17).Udp(53, 5353).Be32(40, 10).Note(note20);
        cases.push_back({"IPv6 without Ethernet, 20-byte note",
                         r,
                         {{4, "00 00 00 00 00 00 00 00"},
                          {5, "IPv6"},
                          {6, ""},
                          {7, ""},
                          {8, "UDP"},
                          {10, "2001:db8:0:0:0:0:0:1"},
                          {11, "53"},
                          {12, "2001:db8:0:0:0:0:0:2"},
                          {19, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"}}});
    }
    {
        Record r;
        r.Ipv4(Ip(192, 0, 2, 1), Ip(192, 0, 2, 2), 1).AddFlags(QVA_LF_TRANSPORT).Byte(156, 8).Byte(157, 0);
        r.Be16(122, 0x4000);
        cases.push_back({"ICMP echo with DF", r, {{8, "ICMP"}, {9, "Type:8 Code:0DF=1"}, {11, ""}, {13, ""}}});
    }
    {
        Record r;
        r.Ipv4(Ip(192, 0, 2, 1), Ip(192, 0, 2, 2), 17).Code(110).Be16(122, 0x2003).Be16(118, 1500);
        cases.push_back({"fragment event", r, {{9, "DF=0 MF=1 FragOffs=24 IPTotalLen=1500"}, {16, "110"}}});
    }
    {
        Record r;
        r.Flags(QVA_LF_DIRECTION | QVA_LF_ALWAYS | (7u << 16)).Be32(32, 99).DFlags(0x14000000).Be16(100, 3).Be16(78, 9);
        cases.push_back({"flag words", r, {{2, "1"}, {3, "0"}, {5, ""}, {8, ""}, {20, "7"}, {21, "99"}, {22, "5"},
                                          {23, "3"}, {24, ""}}});
    }
    {
        Record r = TcpSyn();
        r.Data({0xde, 0xad, 0x01}).Be16(78, 42);
        cases.push_back({"data", r, {{22, "8"}, {24, "42"}, {25, "DEAD01"}}});
    }
    for (auto& c : cases) {
        std::string line = CLogMpnpThread::FormatLine(c.rec.data(), c.rec.size(), 3);
        auto f = Split(line);
        ASSERT_EQ(f.size(), 25u) << c.what << ": " << line;
        EXPECT_EQ(f[17], "3") << c.what;
        for (auto& [n, text] : c.fields)
            EXPECT_EQ(f[n - 1], text) << c.what << " field " << n << ": " << line;
    }
}

TEST(LogLine, LargeDataNeverOverrunsAndStopsAtWhatWasRead)
{
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i);
    Record r = TcpSyn();
    r.Data(data);
    std::string line = CLogMpnpThread::FormatLine(r.data(), r.size(), 0);
    auto f = Split(line);
    ASSERT_EQ(f.size(), 25u);
    EXPECT_EQ(f[24].size(), 8192u);
    EXPECT_EQ(f[24].substr(0, 8), "00010203");
    // A data length that claims more than the record holds prints only what is there.
    Record short_ = TcpSyn();
    short_.Data({1, 2}).Be16(76, 4000);
    EXPECT_EQ(Split(CLogMpnpThread::FormatLine(short_.data(), short_.size(), 0))[24], "0102");
}

// ---- syslog and CEF ----

TEST(LogSyslog, PlainAndCefForms)
{
    CAgentApp app;
    CLogMpnpThread::SyslogInfo info;
    info.ruleFound = true;
    info.ruleName = "Allow Web";
    info.hostId = 7;
    info.interfaceName = "eth 0";
    Record fw = TcpSyn();
    fw.Rule(5).Action(1);
    std::string plain = CLogMpnpThread::FormatSyslog(fw.data(), fw.size(), 0, info, nullptr);
    EXPECT_EQ(plain.rfind("REASON=PKT:Allow_Web HOSTID=7 act=Deny IN=eth_0 OUT= MAC=02:00:00:00:00:0b:02:00:00:00:00:0a:08:00 "
                          "SRC=10.0.0.1 DST=10.0.0.2 LEN=74 PROTO=TCP SPT=1234 DPT=80 RES=0x00 SYN CNT=1",
                          0),
              0u)
        << plain;

    std::string cef = CLogMpnpThread::FormatSyslog(fw.data(), fw.size(), 2, info, nullptr);
    EXPECT_EQ(cef.rfind("CEF:0|Lanterra Inc.|Quorvane Agent|9.0.0.5505|21|Allow Web|5|cn1=7 act=Deny dmac=", 0), 0u) << cef;
    EXPECT_NE(cef.find(" LanterraQvFrameType=IP src=10.0.0.1 dst=10.0.0.2 in=74 proto=TCP spt=1234 dpt=80 cs2=0x00 SYN "
                       "cs2Label=TCP Flags cnt=1"),
              std::string::npos)
        << cef;

    struct {
        int severity;
        const char* cef;
    } sev[] = {{1, "|3|"}, {2, "|6|"}, {3, "|8|"}, {4, "|10|"}, {0, "|9|"}, {7, "|9|"}};
    Record ips = TcpSyn();
    ips.Code(-1).Rule(9).Action(0x81).Note({'h', 'i'});
    for (auto& s : sev) {
        CLogMpnpThread::SyslogInfo i;
        i.ruleFound = true;
        i.ruleName = "Bad|Thing";
        i.severity = s.severity;
        i.identifier = "1000123";
        std::string line = CLogMpnpThread::FormatSyslog(ips.data(), ips.size(), 1, i, nullptr);
        EXPECT_NE(line.find(std::string("|1000123|Bad\\|Thing") + s.cef), std::string::npos) << line;
    }
    CLogMpnpThread::SyslogInfo i;
    i.ruleFound = true;
    i.ruleName = "Bad Thing";
    std::string p = CLogMpnpThread::FormatSyslog(ips.data(), ips.size(), 0, i, nullptr);
    EXPECT_EQ(p.rfind("REASON=PLD:Bad_Thing REV HOSTID=0", 0), 0u) << p;
    EXPECT_NE(p.find(" act=IDS:Drop POS=0 SPOS=0 NOTE=hi FLAGS=0"), std::string::npos) << p;

    // Format 2 carries the packet data in base64 (python's base64 agrees: "3q0B").
    Record data = TcpSyn();
    data.Data({0xde, 0xad, 0x01});
    std::string f2 = CLogMpnpThread::FormatSyslog(data.data(), data.size(), 2, info, nullptr);
    EXPECT_NE(f2.find(" LanterraQvPacketData=3q0B"), std::string::npos) << f2;
    EXPECT_EQ(Shell("python3 -c 'import base64;print(base64.b64encode(bytes([0xde,0xad,1])).decode())'").output, "3q0B\n");
}

// ---- logger base ----

struct TickOffset {
    ~TickOffset() { QvaCore::SetTickCountOffset(0); }
};

TEST(LogLine, OlderLogLinesConvertOrAreRefused)
{
    const std::string head = "2009/01/02, 03:04:05, a, b, c, d, e, f, g, h, i, j, k, l, m, ";
    struct Case {
        std::string line;
        bool ok;
        int64_t lastUs, firstUs;
    } cases[] = {
        {head + "7, 1230861845, 1230861840", true, 1230861845000000, 1230861840000000},  // seconds
        {head + "7, 1230861845000, 1230861845000", true, 1230861845000000, 1230861845000000},  // milliseconds
        {head + "7, 9223372036854775, 1", true, 9223372036854775000, 1000000},  // the largest time that fits
        {head + "7, 9223372036854776, 1", false, 0, 0},  // one more overflows the microseconds
        {head + "7, 123000, 12308611230861845000", false, 0, 0},
        {head + "7, 1, 2", true, 1000000, 2000000},
        {"2009/01/02, 03:04:05, a, b, 7, 1, 2", false, 0, 0},  // too few fields
        {" " + head + "7, 1, 2", false, 0, 0},
    };
    for (const auto& c : cases) {
        std::string text;
        uint32_t count = 0;
        int64_t last = 0, first = 0;
        ASSERT_EQ(CLogMpnpThread::ConvertLegacyLine(c.line, true, text, count, last, first), c.ok) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(count, 7u) << c.line;
        EXPECT_EQ(last, c.lastUs) << c.line;
        EXPECT_EQ(first, c.firstUs) << c.line;
        EXPECT_EQ(text, "f, a, b, c, d, e, f, g, h, i, j, k, l, m, , , 0, 0, 0, 0, , ") << c.line;
    }
}

TEST(Logger, RepeatsFoldIntoOneLineUntilIdleOrDownload)
{
    CAgentApp app;
    TempDir dir;
    TickOffset restore;
    CLogMpnpThread logger(dir.Path());
    Record r = TcpSyn();
    for (int i = 0; i < 10; ++i)
        logger.WriteLogDataToCache(r.str());
    EXPECT_EQ(logger.CacheSize(), 1u);
    EXPECT_EQ(ReadFile(dir / "qva_mpnp"), "");
    QvaCore::SetTickCountOffset(899000);
    logger.CacheMaintenance();
    EXPECT_EQ(ReadFile(dir / "qva_mpnp"), "") << "written before 15 minutes idle";
    QvaCore::SetTickCountOffset(900001);
    logger.CacheMaintenance();
    std::string file = ReadFile(dir / "qva_mpnp");
    auto f = Split(file.substr(0, file.size() - 1));
    ASSERT_EQ(f.size(), 2 + 25 + 3u) << file;  // date, time, the line, count and both times
    EXPECT_EQ(f[2], "f");
    EXPECT_EQ(f[27], "10");
    EXPECT_EQ(f[28], "1700000000000005");
    EXPECT_EQ(f[29], "1700000000000005");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1);
}

TEST(Logger, CacheParametersAreClamped)
{
    CAgentApp app;
    TempDir dir;
    CLogMpnpThread logger(dir.Path());
    struct {
        unsigned long n;
        unsigned age, idle;
        uint64_t en;
        uint32_t eage, eidle;
    } cases[] = {{5000, 10, 1, 1024, 60000, 10000},
                 {0, 500000, 500000, 0, 0, 0},
                 {10, 9000000, 9000000, 10, 3600000, 3600000},
                 {10, 120000, 200000, 10, 120000, 120000}};
    for (auto& c : cases) {
        logger.SetCacheParameters(c.n, c.age, c.idle);
        EXPECT_EQ(logger.GetCacheMaxEntries(), c.en);
        EXPECT_EQ(logger.GetCacheMaxAge(), c.eage);
        EXPECT_EQ(logger.GetCacheMaxIdle(), c.eidle);
    }
    // Cache off: every record at once.
    logger.SetCacheParameters(0, 0, 0);
    logger.WriteLogDataToCache(TcpSyn().str());
    std::string file = ReadFile(dir / "qva_mpnp");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1);
}

TEST(Logger, RotatesAtTheSizeLimitAndKeepsTheNumberOfCopies)
{
    CAgentApp app;
    // The length of one line, from a scratch logger.
    TempDir scratch;
    {
        CLogMpnpThread s(scratch.Path());
        s.SetCacheParameters(0, 0, 0);
        s.WriteLogDataToCache(TcpSyn().str());
    }
    size_t line = ReadFile(scratch / "qva_mpnp").size();
    for (size_t total : {size_t(1048576), size_t(1048575)}) {
        TempDir dir;
        std::ofstream(dir / "qva_mpnp").close();
        std::filesystem::resize_file(dir / "qva_mpnp", total - line);
        CLogMpnpThread logger(dir.Path());
        logger.SetCacheParameters(0, 0, 0);
        logger.WriteLogDataToCache(TcpSyn().str());
        EXPECT_EQ(std::filesystem::exists(dir / "qva_mpnp.1"), total == 1048576) << total;
    }
    TempDir dir;
    for (int n = 0; n <= 7; ++n)
        std::ofstream(n ? dir / ("qva_mpnp." + std::to_string(n)) : dir / "qva_mpnp") << n;
    std::ofstream(dir / "qva_mpnpx.9") << "not ours";
    CLogMpnpThread logger(dir.Path());
    logger.SetNumberOfOldCopies(3);
    for (int n = 1; n <= 7; ++n)
        EXPECT_EQ(std::filesystem::exists(dir / ("qva_mpnp." + std::to_string(n))), n < 3) << n;
    EXPECT_TRUE(std::filesystem::exists(dir / "qva_mpnp"));
    EXPECT_TRUE(std::filesystem::exists(dir / "qva_mpnpx.9"));
}

TEST(Logger, DiskFullRemovesTheOldestCopyOnceReported)
{
    CAgentApp app;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a tmpfs";
    TempDir dir;
    std::string mnt = dir / "fs";
    std::filesystem::create_directories(mnt);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    std::string logs = mnt + "/log";
    std::filesystem::create_directories(logs);
    for (int n = 1; n <= 7; ++n)
        std::ofstream(logs + "/qva_mpnp." + std::to_string(n)) << std::string(100, 'x');
    // Fill the rest of the file system.
    Shell("dd if=/dev/zero of=" + mnt + "/filler bs=4k 2>/dev/null");

    LogCapture log;
    CLogMpnpThread logger(logs);
    logger.SetCacheParameters(0, 0, 0);
    // A line of 40 KB needs more than the seven one-page copies give back: copy 7 goes first, then
    // the others, and the write gives up without "6002" and leaves no part of the line behind.
    Record big = TcpSyn();
    big.Data(std::vector<uint8_t>(20000, 0x55));
    logger.WriteLogDataToCache(big.str());
    EXPECT_FALSE(std::filesystem::exists(logs + "/qva_mpnp.7"));
    EXPECT_EQ(CountLines(log, "6009|"), 1u);
    EXPECT_EQ(CountLines(log, "6002|"), 0u);
    EXPECT_EQ(ReadFile(logs + "/qva_mpnp"), "");
    // Still full: no second event; once there is room the next line is written whole.
    logger.WriteLogDataToCache(big.str());
    EXPECT_EQ(CountLines(log, "6009|"), 1u);
    std::filesystem::remove(mnt + "/filler");
    logger.WriteLogDataToCache(TcpSyn().str());
    std::string file = ReadFile(logs + "/qva_mpnp");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1);
    EXPECT_EQ(file.find("f, 0, 1, "), 22u) << file;
    EXPECT_EQ(CountLines(log, "6002|"), 0u);
}

bool Collect(void* context, long time, long, const std::string& line)
{
    static_cast<std::vector<std::pair<long, std::string>>*>(context)->emplace_back(time, line);
    return true;
}

TEST(Logger, DownloadDeliversOneKindOldestFirstWithoutTheDate)
{
    CAgentApp app;
    TempDir dir;
    LogCapture log;
    // An old copy, a damaged line in the current file, then firewall and IPS lines.
    CLogMpnpThread logger(dir.Path());
    logger.SetCacheParameters(0, 0, 0);
    Record old = TcpSyn();
    old.Time(1600000000);
    logger.WriteLogDataToCache(old.str());
    std::filesystem::rename(dir / "qva_mpnp", dir / "qva_mpnp.1");
    std::ofstream(dir / "qva_mpnp") << "2026/01/01, 00:00:00, f, \x01 broken, 1, 0, 0\n";
    Record d = TcpSyn();
    d.Code(-3);
    logger.WriteLogDataToCache(d.str());
    logger.WriteLogDataToCache(TcpSyn().str());
    std::vector<std::pair<long, std::string>> lines;
    ASSERT_TRUE(logger.GetLogData(DRIVER_FIREWALL, 0, 0, "test", Collect, &lines));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, 1600000000);
    EXPECT_EQ(lines[1].first, 1700000000);
    EXPECT_EQ(lines[0].second.rfind("f, 0, 1, ", 0), 0u) << lines[0].second;
    EXPECT_EQ(CountLines(log, "!6001!Non-printable data"), 1u);
    lines.clear();
    ASSERT_TRUE(logger.GetLogData(DRIVER_PAYLOAD, 0, 0, "test", Collect, &lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second.rfind("d, ", 0), 0u);
    // A window: only the newer firewall line; the same file again does not report the damage twice.
    lines.clear();
    ASSERT_TRUE(logger.GetLogData(DRIVER_FIREWALL, 1650000000, 0, "test", Collect, &lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 1700000000);
    EXPECT_EQ(CountLines(log, "!6001!Non-printable data"), 1u);
}

// A download whose receiver is slow holds up neither the writer nor the reader: records that arrive
// while the manager's side of the download waits are queued at once and written meanwhile, and
// every one of them is in the file afterwards.
TEST(Logger, ASlowDownloadHoldsUpNeitherWriterNorReader)
{
    CAgentApp app;
    TempDir dir;
    CLogMpnpThread logger(dir.Path());
    logger.SetCacheParameters(0, 0, 0);
    ASSERT_TRUE(logger.start(50, true));
    Record r = TcpSyn();
    auto queue = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            r.Be32(158 - 2, uint32_t(i));  // a distinct line each
            logger.QueueReceivedLogData(r.data(), r.size());
        }
    };
    auto waitProcessed = [&](uint64_t n) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (logger.ProcessedRecords() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return logger.ProcessedRecords() >= n;
    };
    queue(0, 50);
    ASSERT_TRUE(waitProcessed(50));
    struct Slow {
        std::function<void()> onFirst;
        size_t lines = 0;
        double queueSeconds = 0;
    } slow;
    bool writtenDuringDownload = false;
    slow.onFirst = [&] {
        auto start = std::chrono::steady_clock::now();
        queue(50, 300);
        slow.queueSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        writtenDuringDownload = waitProcessed(350);
    };
    auto callback = [](void* context, long, long, const std::string&) {
        auto* s = static_cast<Slow*>(context);
        if (s->lines++ == 0)
            s->onFirst();
        return true;
    };
    ASSERT_TRUE(logger.GetLogData(DRIVER_FIREWALL, 0, 0, "test", callback, &slow));
    EXPECT_TRUE(writtenDuringDownload) << "the writer waited for the download";
    EXPECT_LT(slow.queueSeconds, 1.0) << "the reader waited for room in the queue";
    EXPECT_GE(slow.lines, 50u);
    logger.QueueReceivedLogData(nullptr, 0);
    logger.join();
    std::string file = ReadFile(dir / "qva_mpnp");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 350);
    EXPECT_EQ(logger.DroppedRecords(), 0u);
}

// A manager downloads a 50 MB log while the module floods the reader: the module runs in this
// process with its devices in a scratch directory, a producer writes distinct records into its log
// ring, and the agent's reader and firewall logger take them into the very file being downloaded.
// The manager's side holds the download ten times on the way until the flood has moved on by a
// tenth, so the flood can only finish if neither the reader nor the writer waits on the download.
// The producer keeps at most 200 records in the ring (of 256): a stalled reader stalls the flood
// (seen here as a bounded wait that runs out) rather than overflowing the ring at a rate that
// depends on the machine's load. Every line that was in the file is delivered, every record of the
// flood is in the file afterwards, none was dropped or refused, and no 6010 is reported.
TEST(Logger, AFiftyMegabyteDownloadDuringAFloodLosesNoRecord)
{
    TempDir devices;
    qvahost::SetDeviceDir(devices.Path());
    ASSERT_EQ(qvahost::Load(), 0);
    struct Unload {
        ~Unload() { qvahost::Unload(); }
    } unload;
    CAgentApp app;
    LogCapture log;
    TempDir dir;
    // One real firewall line, repeated to 50 MB: the log the manager downloads.
    std::string line;
    {
        TempDir scratch;
        CLogMpnpThread writer(scratch.Path());
        writer.SetCacheParameters(0, 0, 0);
        writer.WriteLogDataToCache(TcpSyn().str());
        line = ReadFile(scratch / "qva_mpnp");
    }
    ASSERT_FALSE(line.empty());
    const size_t before = (50u << 20) / line.size() + 1;

    auto config = std::make_shared<CConfigUpdateThread>(devices / "qva", false);
    ASSERT_TRUE(config->OpenDriver());
    auto reader = std::make_shared<CLogReaderThread>(dir.Path());
    reader->SetConfigThread(config);
    ASSERT_TRUE(reader->start(80, true));
    auto waitFor = [](const std::function<bool()>& done, int seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return reader->Logger(DRIVER_FIREWALL) != nullptr; }, 30));
    CLoggerThread* logger = reader->Logger(DRIVER_FIREWALL);
    logger->SetCacheParameters(0, 0, 0);
    logger->SetMaxFileSizeKiB(int64_t(1) << 20);  // one file: every line stays where it is counted
    {
        std::ofstream out(dir / "qva_mpnp", std::ios::binary | std::ios::app);
        for (size_t i = 0; i < before; ++i)
            out << line;
        ASSERT_TRUE(bool(out));
    }

    constexpr uint32_t kFlood = 20000;
    core_log_state* ring = &core_dom_alloc()->log;
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        Record r = TcpSyn();
        for (uint32_t i = 0; i < kFlood && !stop; ++i) {
            // The rate bucket holds 256 records and refills 256 a second of record time; a lone peer's records
            // pass while more than half of it is left, so 100 a second of record time never meet its limit.
            r.Time(1700000000 + i / 100, i % 1000000).Be32(156, i);
            auto waiting = [&] {
                return (__atomic_load_n(&ring->wr, __ATOMIC_ACQUIRE) - __atomic_load_n(&ring->rd, __ATOMIC_ACQUIRE)) %
                       CORE_LOG_SLOTS;
            };
            while (waiting() >= 150 && !stop)  // the last quarter of the ring is kept for proven peers
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            Record copy = r;
            while (gf_log_to_ring_buffer(ring, copy.header(), nullptr, 0, 256, CORE_LOG_SLOTS) < 0 && !stop)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    struct Download {
        std::string expected;
        size_t lines = 0, old = 0, held = 0, stalls = 0;
        size_t every = 0;
        std::function<bool(uint64_t)> floodReached;
    } download;
    download.expected = line.substr(22, line.size() - 23);  // without the date and the line end
    download.every = before / 10;
    download.floodReached = [&](uint64_t n) { return waitFor([&] { return logger->ProcessedRecords() >= n; }, 60); };
    auto callback = [](void* context, long, long, const std::string& text) {
        auto* d = static_cast<Download*>(context);
        d->old += text == d->expected;
        if (++d->lines % d->every == 0 && d->held < 10 && d->stalls == 0) {
            ++d->held;
            d->stalls += !d->floodReached(uint64_t(kFlood) * d->held / 10);
        }
        return true;
    };
    const bool downloaded = reader->GetLogData(DRIVER_FIREWALL, 0, 0, "test", callback, &download);
    const bool flooded = waitFor([&] { return logger->ProcessedRecords() >= kFlood; }, 120);
    stop = true;
    producer.join();
    EXPECT_TRUE(downloaded);
    EXPECT_EQ(download.stalls, 0u) << "the flood stood still while the manager held the download";
    EXPECT_EQ(download.held, 10u);
    EXPECT_EQ(download.old, before) << "lines of the downloaded file were lost";
    EXPECT_TRUE(flooded);
    EXPECT_EQ(logger->DroppedRecords(), 0u);

    reader->requestExit();
    reader->interrupt();
    EXPECT_TRUE(waitFor([&] { return !reader->isRunning(); }, 30));
    reader->join();
    const std::string file = ReadFile(dir / "qva_mpnp");
    EXPECT_EQ(size_t(std::count(file.begin(), file.end(), '\n')), before + kFlood);
    auto stats = std::make_unique<qva_stats_s>();
    qva_accum_cpu_stats(core_dom_alloc(), stats.get());
    EXPECT_EQ(stats->sum[CORE_STAT_LOG_REFUSED].get(), 0u) << "the module's ring overflowed";
    EXPECT_EQ(CountLines(log, "6010|"), 0u);
    reader.reset();
    config->CloseDriver();
}

TEST(Logger, VirtualMachineEventsAndIgnoredRecordsAreNotLogged)
{
    CAgentApp app;
    TempDir dir;
    CLogMpnpThread logger(dir.Path());
    logger.SetCacheParameters(0, 0, 0);
    for (int16_t code : {-5000, -5010, 10000, 10001}) {
        Record r = TcpSyn();
        r.Code(code);
        logger.WriteLogDataToCache(r.str());
    }
    Record hidden = TcpSyn();
    hidden.DFlags(QVA_LD_NO_DATA);
    logger.WriteLogDataToCache(hidden.str());
    EXPECT_EQ(ReadFile(dir / "qva_mpnp"), "");
}

TEST(Logger, StopMarkerEndsTheThreadAndQueuedRecordsAreWritten)
{
    CAgentApp app;
    TempDir dir;
    CLogMpnpThread logger(dir.Path());
    logger.SetCacheParameters(0, 0, 0);
    logger.SetMaxQueueLength(4);
    ASSERT_TRUE(logger.start(50, true));
    Record r = TcpSyn();
    for (int i = 0; i < 40; ++i) {
        r.Be32(158 - 2, uint32_t(i));  // a distinct line each
        logger.QueueReceivedLogData(r.data(), r.size());
    }
    logger.QueueReceivedLogData(nullptr, 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (logger.isRunning() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(logger.isRunning()) << "the stop marker did not end the logger";
    logger.requestExit();
    logger.join();
    std::string file = ReadFile(dir / "qva_mpnp");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 40);
    EXPECT_EQ(logger.DroppedRecords(), 0u);
}

TEST(Logger, AFullQueueWaitsAndReportsDropsOncePerBurst)
{
    CAgentApp app;
    TempDir dir;
    LogCapture log;
    CLogMpnpThread logger(dir.Path());
    logger.SetMaxQueueLength(2);
    Record r = TcpSyn();
    for (int i = 0; i < 4; ++i)
        logger.QueueReceivedLogData(r.data(), r.size());  // no consumer: two wait a second and go
    EXPECT_EQ(logger.DroppedRecords(), 2u);
    EXPECT_EQ(CountLines(log, "queue size exceeded"), 0u);
    ASSERT_TRUE(logger.start(50, true));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (CountLines(log, "queue size exceeded") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(CountLines(log, "log record queue size exceeded. 2 records dropped."), 1u);
    logger.QueueReceivedLogData(nullptr, 0);
    logger.join();
}

// ---- reader ----

TEST(Reader, DispatchesByClassAndDropsWhatIsNotLogged)
{
    CAgentApp app;
    TempDir dir;
    LogCapture log;
    CLogReaderThread reader(dir.Path());
    reader.CreateLoggers(false);
    CLoggerThread* mpnp = reader.Logger(DRIVER_FIREWALL);
    CLoggerThread* pcap = reader.Logger(DRIVER_PCAP);
    ASSERT_TRUE(mpnp && pcap && !reader.Logger(DRIVER_PAYLOAD));

    struct {
        const char* what;
        Record rec;
        size_t mpnp, pcap;
    } cases[] = {
        {"firewall record", TcpSyn(), 1, 0},
        {"capture, whatever its event code", TcpSyn().Action(64).Code(-1), 0, 1},
        {"interface notification", Record().DFlags(QVA_LD_NO_DATA).Code(-901), 0, 0},
        {"record size not 176", TcpSyn().Be32(16, 160), 0, 0},
    };
    for (auto& c : cases) {
        size_t m0 = mpnp->QueueLength(), p0 = pcap->QueueLength();
        reader.ProcessDriverData(c.rec.header(), c.rec.payload(), c.rec.payloadSize());
        EXPECT_EQ(mpnp->QueueLength() - m0, c.mpnp) << c.what;
        EXPECT_EQ(pcap->QueueLength() - p0, c.pcap) << c.what;
    }
    EXPECT_EQ(CountLines(log, "record size value is greater"), 1u);

    // Lost records: event 6010 at most once per 600 seconds of module time.
    struct {
        uint32_t sec;
        bool flagged;
        size_t events;
    } lost[] = {{1000, true, 1}, {1001, true, 1}, {1599, true, 1}, {1600, false, 1}, {1601, true, 2}, {1700, true, 2}};
    for (auto& l : lost) {
        Record r = TcpSyn();
        r.Time(l.sec).DFlags(l.flagged ? uint32_t(QVA_LD_CLEARED_QUEUED) : 0u);
        reader.ProcessDriverData(r.header(), r.payload(), r.payloadSize());
        EXPECT_EQ(CountLines(log, "6010|"), l.events) << l.sec;
    }
    // Event 123 to a port the agent does not listen on stays 123.
    Record r123 = TcpSyn();
    r123.Code(123);
    reader.ProcessDriverData(r123.header(), r123.payload(), r123.payloadSize());
    EXPECT_EQ(int16_t(r123.header()->status.get()), 123);
    std::string name;
    EXPECT_TRUE(reader.GetLogFilename(DRIVER_PCAP, name));
    EXPECT_EQ(name, dir / "qva_pcap");
    EXPECT_FALSE(reader.GetLogFilename(DRIVER_PAYLOAD, name));
    EXPECT_EQ(name, "");
}

// ---- packet capture ----

TEST(Pcap, CaptureRecordsAndTheFileAsTsharkReadsIt)
{
    CAgentApp app;
    // Whole frame: exactly the data.
    Record whole;
    whole.Time(1700000001, 250).Flags(QVA_LF_DATA).Be32(52, 60).Data(std::vector<uint8_t>(60, 0x11));
    std::string cap = CLogPcapThread::BuildCapture(whole.data(), whole.size());
    ASSERT_EQ(cap.size(), 16 + 60u);
    uint32_t hdr[4];
    std::memcpy(hdr, cap.data(), 16);
    EXPECT_EQ(hdr[0], 1700000001u);
    EXPECT_EQ(hdr[1], 250u);
    EXPECT_EQ(hdr[2], 60u);
    EXPECT_EQ(hdr[3], 60u);

    // Headers from the slots: data offset 8 needs 32 TCP header bytes, the slot has 20; the rest are
    // NOP options, so the 100 data bytes stay where the header says the payload starts.
    std::vector<uint8_t> payload(100);
    for (int i = 0; i < 100; ++i)
        payload[i] = uint8_t('a' + i % 26);
    Record tcp;
    tcp.Time(1700000002, 7).Ethernet(kMacB, kMacA, 0x0800).Ipv4(Ip(198, 18, 0, 1), Ip(198, 18, 0, 2), 6);
    tcp.Tcp(40000, 8080, 0x18, 8).Be16(118, 20 + 32 + 100).Be32(52, 166).Data(payload);
    cap = CLogPcapThread::BuildCapture(tcp.data(), tcp.size());
    ASSERT_EQ(cap.size(), 16 + 166u);
    EXPECT_EQ(cap.substr(16 + 14 + 20 + 20, 12), std::string(12, '\x01'));

    // The file: one header, two records; tshark and capinfos read it.
    TempDir dir;
    {
        CLogPcapThread logger(dir.Path());
        logger.WriteLogDataToCache(whole.str());
        logger.WriteLogDataToCache(tcp.str());
    }
    std::string file = ReadFile(dir / "qva_pcap");
    EXPECT_EQ(file.size(), 24 + 16 + 60 + 16 + 166u);
    EXPECT_EQ(file.substr(0, 24), CLogPcapThread::FileHeader());
    if (Shell("command -v tshark").status != 0)
        GTEST_SKIP() << "tshark missing";
    auto out = Shell("tshark -r " + dir / "qva_pcap" +
                     " -Y tcp -T fields -e frame.len -e ip.src -e tcp.dstport -e tcp.hdr_len -e tcp.len -e "
                     "frame.time_epoch -e tcp.payload 2>/dev/null | cat");
    std::string hex;
    for (uint8_t b : payload) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    EXPECT_EQ(out.output.substr(0, out.output.find("\t1700000002")), "166\t198.18.0.1\t8080\t32\t100") << out.output;
    EXPECT_NE(out.output.find("1700000002.000007"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find(hex), std::string::npos) << out.output;
    auto count = Shell("capinfos -c -M " + dir / "qva_pcap" + " 2>/dev/null | cat");
    EXPECT_NE(count.output.find("Number of packets:   2"), std::string::npos) << count.output;
}

TEST(Pcap, RotationRepeatsTheHeaderAndNothingGoesToSyslog)
{
    CAgentApp app;
    TempDir dir;
    CLogPcapThread logger(dir.Path());
    logger.SetMaxFileSizeKiB(1);
    Record whole;
    whole.Flags(QVA_LF_DATA).Be32(52, 600).Data(std::vector<uint8_t>(600, 0x22));
    logger.WriteLogDataToCache(whole.str());
    logger.WriteLogDataToCache(whole.str());  // over 1 KiB: rotated
    logger.WriteLogDataToCache(whole.str());
    std::string first = ReadFile(dir / "qva_pcap.1"), current = ReadFile(dir / "qva_pcap");
    EXPECT_EQ(first.size(), 24 + 2 * 616u);
    EXPECT_EQ(current.size(), 24 + 616u);
    EXPECT_EQ(current.substr(0, 24), CLogPcapThread::FileHeader());
}

// Frames of a real HTTP exchange (curl to python3 -m http.server on loopback, caught by tcpdump)
// become class-64 records handed to the reader: once as whole frames (flag 0x100), once with the
// headers in the record's slots and the TCP payload as data. qva_pcap then reads in tshark as
// tcpdump's capture: the whole frames byte for byte, the slot form field for field (header bytes
// beyond a slot, the TCP options here, become NOPs of the same length).
TEST(Pcap, FramesOfARealExchangeAsTcpdumpCaughtThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "tcpdump needs root";
    for (const char* tool : {"tcpdump", "curl", "python3", "tshark", "capinfos"})
        if (Shell(std::string("command -v ") + tool).status != 0)
            GTEST_SKIP() << tool << " missing";
    CAgentApp app;
    TempDir dir;
    const std::string port = std::to_string(20000 + getpid() % 20000), url = "http://127.0.0.1:" + port + "/";
    const std::string cap = dir / "tcpdump.pcap";
    auto run = Shell("cd " + dir.Path() + " && { python3 -m http.server --bind 127.0.0.1 " + port +
                     " >/dev/null 2>&1 & echo $! >srv.pid; } && for i in $(seq 100); do curl -s -o /dev/null " + url +
                     " && break; sleep 0.1; done && { tcpdump -i lo -U -s 0 -w " + cap + " tcp port " + port +
                     " >/dev/null 2>&1 & echo $! >dump.pid; } && for i in $(seq 100); do [ -s " + cap +
                     " ] && break; sleep 0.1; done && sleep 1 && curl -s -o /dev/null " + url + " && curl -s -o /dev/null " +
                     url + "?q=1; sleep 1; kill $(cat dump.pid) $(cat srv.pid); sleep 0.5");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string pcap = ReadFile(cap);
    ASSERT_GT(pcap.size(), 24u);
    ASSERT_EQ(pcap.substr(0, 4), std::string("\xd4\xc3\xb2\xa1", 4));  // microseconds, this byte order
    struct Frame {
        uint32_t sec, usec, orig;
        std::string bytes;
    };
    std::vector<Frame> frames;
    for (size_t at = 24; at + 16 <= pcap.size();) {
        uint32_t h[4];
        std::memcpy(h, pcap.data() + at, 16);
        ASSERT_LE(at + 16 + h[2], pcap.size());
        frames.push_back({h[0], h[1], h[3], pcap.substr(at + 16, h[2])});
        at += 16 + h[2];
    }
    ASSERT_GE(frames.size(), 12u);  // two connections: handshakes, requests, answers, closes

    TempDir wholeDir, slotDir;
    size_t withOptions = 0, withData = 0;
    for (bool whole : {true, false}) {
        CLogReaderThread reader(whole ? wholeDir.Path() : slotDir.Path());
        reader.CreateLoggers(false);
        CLoggerThread* logger = reader.Logger(DRIVER_PCAP);
        ASSERT_TRUE(logger && logger->start(50, true));
        for (const Frame& f : frames) {
            const auto* b = reinterpret_cast<const uint8_t*>(f.bytes.data());
            ASSERT_GE(f.bytes.size(), 14u + 20 + 20);
            Record r;
            r.Time(f.sec, f.usec).Action(64).Code(-1).Be32(52, f.orig);
            if (whole) {
                r.Flags(QVA_LF_DATA).Data(std::vector<uint8_t>(b, b + f.bytes.size()));
            } else {
                size_t ihl = size_t(b[14] & 15) * 4, doff = size_t(b[14 + ihl + 12] >> 4) * 4;
                r.Ethernet(b, b + 6, uint16_t(b[12] << 8 | b[13])).AddFlags(QVA_LF_IPV4 | QVA_LF_TRANSPORT);
                for (size_t i = 0; i < std::min<size_t>(ihl, 40); ++i)
                    r.Byte(116 + i, b[14 + i]);
                for (size_t i = 0; i < std::min<size_t>(doff, 20); ++i)
                    r.Byte(156 + i, b[14 + ihl + i]);
                r.Data(std::vector<uint8_t>(b + 14 + ihl + doff, b + f.bytes.size()));
                withOptions += doff > 20;
                withData += f.bytes.size() > 14 + ihl + doff;
            }
            reader.ProcessDriverData(r.header(), r.payload(), r.payloadSize());
        }
        logger->QueueReceivedLogData(nullptr, 0);  // the stop marker: everything queued is written first
        logger->join();
    }
    EXPECT_GT(withOptions, 0u);
    EXPECT_GT(withData, 0u);

    // Whole frames: the records are tcpdump's records, byte for byte.
    const std::string whole = ReadFile(wholeDir / "qva_pcap");
    ASSERT_GE(whole.size(), 24u);
    EXPECT_EQ(whole.substr(0, 24), CLogPcapThread::FileHeader());
    EXPECT_TRUE(whole.substr(24) == pcap.substr(24)) << whole.size() << " bytes against " << pcap.size();
    // Both forms as the tools read them.
    const std::string fields =
        " -T fields -e frame.len -e frame.cap_len -e frame.time_epoch -e eth.src -e eth.dst -e ip.src -e ip.dst "
        "-e ip.len -e ip.id -e tcp.srcport -e tcp.dstport -e tcp.seq_raw -e tcp.ack_raw -e tcp.flags -e tcp.hdr_len "
        "-e tcp.len -e tcp.payload 2>/dev/null | cat";
    auto expected = Shell("tshark -r " + cap + fields).output;
    ASSERT_NE(expected, "");
    EXPECT_EQ(Shell("tshark -r " + wholeDir / "qva_pcap" + fields).output, expected);
    EXPECT_EQ(Shell("tshark -r " + slotDir / "qva_pcap" + fields).output, expected);
    auto nops = Shell("tshark -r " + slotDir / "qva_pcap" + " -Y 'tcp.hdr_len > 20' -T fields -e tcp.options 2>/dev/null | sort -u");
    for (size_t at = 0; at < nops.output.size();) {
        size_t end = nops.output.find('\n', at);
        std::string options = nops.output.substr(at, end - at);
        EXPECT_EQ(options.find_first_not_of("01"), std::string::npos) << options;  // NOPs only
        at = end == std::string::npos ? nops.output.size() : end + 1;
    }
    const std::string count = "Number of packets:   " + std::to_string(frames.size());
    for (const std::string& file : {wholeDir / "qva_pcap", slotDir / "qva_pcap"})
        EXPECT_NE(Shell("capinfos -c -M " + file + " 2>/dev/null | cat").output.find(count), std::string::npos) << file;
}

// ---- scan detection ----

struct ScanFixture {
    uint32_t now = 1000;
    std::vector<std::string> blacklisted;
    bool listing = true;  // what the module answers to a blacklist add
    std::set<std::string> own{"127.0.0.1"};  // addresses the blacklist skips (the host's own)
    int heartbeats = 0;
    LogCapture log;
    std::unique_ptr<CScanDetector> scan;

    explicit ScanFixture(std::vector<std::tuple<int, int, bool>> probes,
                         CScanDetector::Settings settings = CScanDetector::Settings())
    {
        CScanDetector::Hooks hooks;
        hooks.clock = [this] { return now; };
        hooks.blacklist = [this](const std::string& text, uint32_t seconds, bool& skipped) {
            skipped = own.count(text) != 0;
            blacklisted.push_back(text + "/" + std::to_string(seconds));
            return listing;
        };
        hooks.heartbeat = [this] { ++heartbeats; };
        scan = std::make_unique<CScanDetector>(settings, hooks);
        GFRpc::CProbeConfigurations list;
        for (auto& [type, seconds, hb] : probes) {
            auto& p = list.AddNew();
            p.type = type;
            p.blacklistSeconds = seconds;
            p.heartbeatNow = hb;
        }
        scan->Configure(nullptr, nullptr, list);
    }
    // An IPv6 packet from 2001:db8:0:NET::HOST to 2001:db8:ffff::DST.
    void Packet6(uint16_t net, uint16_t host, uint16_t dst, uint16_t port, uint8_t tcpFlags, uint8_t proto = 6)
    {
        uint8_t s6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, uint8_t(net >> 8), uint8_t(net), 0, 0, 0, 0, 0, 0,
                          uint8_t(host >> 8), uint8_t(host)};
        uint8_t d6[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(dst >> 8), uint8_t(dst)};
        Record r;
        r.Ipv6(s6, d6, proto).Tcp(40000, port, tcpFlags).Code(0).Action(1);
        scan->AnalyzeLogEntry(r.header());
    }
    // `proven`: the module marks the source as one that completed a handshake with the host.
    void Packet(uint32_t src, uint32_t dst, uint16_t port, uint8_t tcpFlags, bool df = false, bool proven = false)
    {
        Record r;
        r.Ipv4(src, dst, 6).Tcp(40000, port, tcpFlags).Code(0).Action(1);
        if (df)
            r.Be16(122, 0x4000);
        if (proven)
            r.AddFlags(QVA_LF_PROVEN);
        scan->AnalyzeLogEntry(r.header());
    }
    size_t Events(const std::string& part) const { return CountLines(log, part); }
    // The minutes' summaries, each counted once (a summary whose names go on in more lines counts
    // nothing again there).
    size_t Summaries() const { return Events("|*|") - Events("|0|0|0|"); }
    // What the manager got of the listed sources: each told in an event of its own, or named in a
    // summary ("address/seconds@time"), or counted ("+N"); and the summary lines of each type.
    struct Told {
        std::set<std::string> told, named;
        size_t namedAgain = 0;  // names given more than once
        uint64_t counted = 0;
        std::map<int, int> summaryLines;
        // The listed addresses neither told nor named.
        size_t Missing(const std::vector<std::string>& blacklisted) const
        {
            std::set<std::string> listed;
            for (const auto& entry : blacklisted)
                listed.insert(entry.substr(0, entry.find('/')));
            size_t missing = 0;
            for (const auto& address : listed)
                missing += !told.count(address) && !named.count(address);
            return missing;
        }
    };
    Told Reached(size_t fromLine = 0) const
    {
        Told r;
        const auto lines = log.Lines();
        for (size_t i = fromLine; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            size_t at = line.find("|*|");
            if (at == std::string::npos || at < 4) {
                size_t code = line.find("700");
                if (code != std::string::npos && line.size() > code + 5 && line[code + 4] == '|')
                    r.told.insert(line.substr(code + 5, line.find('|', code + 5) - code - 5));
                continue;
            }
            EXPECT_LE(line.size(), 2100u);
            ++r.summaryLines[line[at - 1] - '0'];
            // 700T|*|text|0|0|dropped|names
            size_t fields = at;
            for (int i = 0; i < 5 && fields != std::string::npos; ++i)
                fields = line.find('|', fields + 1);
            if (fields == std::string::npos)
                continue;
            std::istringstream names(line.substr(fields + 1));
            std::string name;
            while (names >> name) {
                if (name[0] == '+') {
                    r.counted += std::stoull(name.substr(1));
                    continue;
                }
                EXPECT_NE(name.find("/600@"), std::string::npos) << name;
                r.namedAgain += !r.named.insert(name.substr(0, name.find('/'))).second;
            }
        }
        return r;
    }
    // Minutes end, one after another, with no packet in them, until no summary line comes (at most
    // `minutes`); each ends with at most kSummaryLines lines of each type. How many minutes wrote
    // lines.
    int DrainMinutes(int minutes)
    {
        int told = 0;
        for (int m = 0; m < minutes; ++m) {
            size_t before = log.Lines().size();
            now += CScanDetector::kProbeEventWindowMs + 1;
            scan->CacheMaintenance();
            if (log.Lines().size() == before)
                break;
            ++told;
            for (const auto& [type, lines] : Reached(before).summaryLines)
                EXPECT_LE(lines, int(CScanDetector::kSummaryLines)) << "type " << type << ", minute " << m;
        }
        return told;
    }
    void EndBin()
    {
        now += 10001;
        scan->CacheMaintenance();
    }
};

TEST(Scan, SinglePacketProbes)
{
    ScanFixture f({{0, 0, false}, {2, 0, false}, {3, 0, false}, {4, 600, true}});
    uint32_t a = Ip(192, 0, 2, 7), me = Ip(198, 18, 0, 1);
    f.Packet(a, me, 22, 0x29);
    EXPECT_EQ(f.Events("7004|192.0.2.7|Xmas Scan|6|600"), 1u);
    EXPECT_EQ(f.blacklisted, std::vector<std::string>{"192.0.2.7/600"});
    EXPECT_EQ(f.heartbeats, 1);
    f.now += 599000;
    f.Packet(a, me, 22, 0x29);
    EXPECT_EQ(f.Events("7004|"), 1u) << "a repeat within the duration";

    uint32_t b = Ip(192, 0, 2, 8);
    f.Packet(b, me, 22, 0x2B);  // fingerprint
    EXPECT_EQ(f.Events("7000|192.0.2.8|Fingerprint Probe|6|0"), 1u);
    f.Packet(b, me, 22, 0x00);  // null: known for type 0
    f.Packet(b, me, 22, 0xFF);  // Xmas: known for type 0
    f.Packet(b, me, 22, 0x03);  // SYN-FIN is its own
    EXPECT_EQ(f.Events("7002|"), 0u);
    EXPECT_EQ(f.Events("7004|192.0.2.8"), 0u);
    EXPECT_EQ(f.Events("7003|192.0.2.8|SYN FIN Scan|6|0"), 1u);
    uint32_t c = Ip(192, 0, 2, 9);
    f.Packet(c, me, 22, 0x00);
    f.Packet(Ip(192, 0, 2, 10), me, 22, 0x00, true);  // no flags with DF: fingerprint
    EXPECT_EQ(f.Events("7002|192.0.2.9|Null Scan|6|0"), 1u);
    EXPECT_EQ(f.Events("7000|192.0.2.10|"), 1u);
    // Disabled type 1 (scan) never reports; a type that is not enabled goes on to the bins.
    EXPECT_EQ(f.Events("7001|"), 0u);
}

// The event says what the module did. A blacklist that could not take the source (full of entries
// that never expire) is a 0, never the duration; a source the module did list whose probes reach the
// agent again had its entry replaced by a full blacklist: it goes back on, without a second event.
TEST(Scan, TheEventTellsWhetherTheSourceWasListedAndAReplacedEntryGoesBackOn)
{
    ScanFixture f({{3, 0, false}, {4, 600, false}});
    uint32_t me = Ip(198, 18, 0, 1), a = Ip(192, 0, 2, 7), b = Ip(192, 0, 2, 8);
    f.listing = false;
    f.Packet(a, me, 22, 0x29);
    EXPECT_EQ(f.Events("7004|192.0.2.7|Xmas Scan|6|0"), 1u);
    EXPECT_EQ(f.Events("|6|600"), 0u);
    f.now += 1000;
    f.Packet(a, me, 22, 0x29);  // not listed: known as reported, nothing more
    EXPECT_EQ(f.blacklisted.size(), 1u);
    EXPECT_EQ(f.Events("7004|"), 1u);

    f.listing = true;
    f.Packet(b, me, 22, 0x29);
    EXPECT_EQ(f.Events("7004|192.0.2.8|Xmas Scan|6|600"), 1u);
    f.now += 300000;
    f.Packet(b, me, 22, 0xFF);  // its entry is gone: on again for the whole duration
    f.Packet(b, me, 22, 0x03);  // another type, not blacklisted: its own event
    EXPECT_EQ(f.blacklisted, (std::vector<std::string>{"192.0.2.7/600", "192.0.2.8/600", "192.0.2.8/600"}));
    EXPECT_EQ(f.Events("7004|192.0.2.8"), 1u);
    EXPECT_EQ(f.Events("7003|192.0.2.8|SYN FIN Scan|6|0"), 1u);
    // Known from the second add: 599 s later it is still the same report.
    f.now += 599000;
    f.Packet(b, me, 22, 0x29);
    EXPECT_EQ(f.Events("7004|192.0.2.8"), 1u);
    EXPECT_EQ(f.blacklisted.size(), 4u);
    // A re-add the module refuses leaves the source unlisted and reported as it was.
    f.listing = false;
    f.Packet(b, me, 22, 0x29);
    f.Packet(b, me, 22, 0x29);
    EXPECT_EQ(f.blacklisted.size(), 5u);
    EXPECT_EQ(f.Events("7004|192.0.2.8"), 1u);
}

// Probes from forged random sources cannot turn the event log over: each minute writes
// kProbeEventsPerMinute probe events and one summary per type of the rest, while every source is
// still blacklisted. Before, each new source wrote its 7004: about 100 a second replaced the newest-
// 10,000 event log in under two minutes.
TEST(Scan, ProbeEventsCappedEachMinuteWithASummaryByType)
{
    ScanFixture f({{0, 0, false}, {4, 600, true}});
    uint32_t me = Ip(198, 18, 0, 1);
    for (uint32_t i = 0; i < 1000; ++i)
        f.Packet(Ip(10, 0, 0, 0) + i * 7 + 1, me, 22, i % 4 ? 0x29 : 0x2B);
    EXPECT_EQ(f.Events("|6|"), CScanDetector::kProbeEventsPerMinute);
    EXPECT_EQ(f.blacklisted.size(), 750u) << "every Xmas source is blacklisted all the same";
    EXPECT_LE(f.heartbeats, int(CScanDetector::kProbeEventsPerMinute));
    size_t written7004 = f.Events("7004|10."), written7000 = f.Events("7000|10.");
    f.now += 30000;
    f.scan->CacheMaintenance();
    EXPECT_EQ(f.Summaries(), 0u) << "the minute is not over";
    f.now += 30001;
    f.scan->CacheMaintenance();
    EXPECT_EQ(f.Events("7004|*|Xmas Scan|0|0|" + std::to_string(750 - written7004)), 1u);
    EXPECT_EQ(f.Events("7000|*|Fingerprint Probe|0|0|" + std::to_string(250 - written7000)), 1u);
    // A new minute has its own budget, and a quiet one writes no summary.
    f.Packet(Ip(192, 0, 2, 77), me, 22, 0x29);
    EXPECT_EQ(f.Events("7004|192.0.2.77|Xmas Scan|6|600"), 1u);
    f.now += 60001;
    f.scan->CacheMaintenance();
    EXPECT_EQ(f.Summaries(), 2u);
}

// A swarm of forged sources, one packet each (or two), spends the minute's probe events before a
// scanner is judged: the scanner's event still comes, first when the minute ends. Before, the first
// ten sources of the minute took the budget whoever they were: the scanner was listed, and only
// counted in the summary.
TEST(Scan, ForgedSourcesDoNotHideAScannersEvent)
{
    uint32_t me = Ip(198, 18, 0, 1), scanner = Ip(192, 0, 2, 200);
    struct Case {
        const char* name;
        int swarm;   // forged sources
        int each;    // probes from each of them (the module refused to list them)
        std::function<void(ScanFixture&)> scan;
        std::string event;
    };
    auto portSweep = [&](ScanFixture& f) {
        for (int p = 1; p <= 70; ++p)
            f.Packet(scanner, me, uint16_t(p), 0x02);
        f.EndBin();
    };
    auto hostSweep = [&](ScanFixture& f) {
        for (int bin = 0; bin < 4; ++bin) {
            for (int d = 1; d <= 10; ++d)
                f.Packet(scanner, Ip(198, 18, 1, d), 445, 0x02);
            f.EndBin();
        }
    };
    auto nullProbes = [&](ScanFixture& f) {
        for (int i = 0; i < 3; ++i)
            f.Packet(scanner, me, uint16_t(7500 + i), 0x00);
    };
    const Case cases[] = {
        {"a port sweep after one-packet sources", 1000, 1, portSweep, "7001|192.0.2.200|Host or Port Scan|6|600|1|70"},
        {"a port sweep after two-packet sources", 40, 2, portSweep, "7001|192.0.2.200|Host or Port Scan|6|600|1|70"},
        {"a sweep of hosts over four bins", 1000, 1, hostSweep, "7001|192.0.2.200|Host or Port Scan|6|600|10|1"},
        {"an unlisted prober that goes on", 1000, 1, nullProbes, "7002|192.0.2.200|Null Scan|6|0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f({{1, 600, false}, {2, 0, false}, {4, 600, false}});
        f.listing = c.each == 1;
        for (int i = 0; i < c.swarm; ++i)
            for (int n = 0; n < c.each; ++n)
                f.Packet(Ip(10, 0, 0, 0) + uint32_t(i) * 7 + 1, me, 22, 0x29);
        f.listing = true;
        c.scan(f);
        EXPECT_EQ(f.Events("|6|"), CScanDetector::kProbeEventsPerMinute) << "the swarm spent the minute's budget";
        EXPECT_EQ(f.Events("|192.0.2.200|"), 0u) << "the scanner's event waits for the minute's end";
        f.now = 1000 + CScanDetector::kProbeEventWindowMs + 1;
        f.scan->CacheMaintenance();
        EXPECT_EQ(f.Events(c.event), 1u);
        EXPECT_EQ(f.Events("|192.0.2.200|"), 1u);
        EXPECT_LE(f.Events("|6|"), CScanDetector::kProbeEventsPerMinute + CScanDetector::kProbeEventsHeld)
            << "the first minute's budget, and the first events of the next";
        EXPECT_EQ(f.Events("7004|*|Xmas Scan|0|0|") - f.Events("7004|*|Xmas Scan|0|0|0|"), 1u)
            << "the swarm's events are counted";
    }
}

// Every source the module listed reaches the manager, whatever forged sources spend of the minute's
// events: told one by one, or named with its time in its type's summary of the minute. The oracle is
// what the module was asked to list. A scanner that completed a handshake with the host sweeps once,
// among forged sweeps with more packets each and forged one-packet probes: its own event is the first
// of the next minute, however many forged sweeps came. A flood past what the summaries hold is
// named up to their bytes and counted whole.
TEST(Scan, EveryListedSourceIsNamedWhateverForgedSourcesSpend)
{
    const uint32_t me = Ip(198, 18, 0, 1), scanner = Ip(192, 0, 2, 200);
    struct Case {
        const char* name;
        int sweeps;  // forged sweeps of 75 ports, each from a new source
        int probes;  // forged one-packet Xmas probes, each from a new source
        bool proven; // the scanner completed a handshake first
    };
    const Case cases[] = {
        {"15 forged sweeps and 30 probes a minute", 15, 30, true},
        {"a scanner not heard from before among them", 15, 30, false},
        {"a flood of forged sweeps", 600, 3000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f({{1, 600, false}, {4, 600, false}});
        for (int i = 0; i < 10; ++i)
            f.Packet(Ip(10, 9, 0, 1) + uint32_t(i), me, 22, 0x29);
        uint32_t forged = Ip(10, 0, 0, 1);
        for (int s = 0; s < c.sweeps; ++s, ++forged)
            for (int p = 1; p <= 75; ++p)
                f.Packet(forged, me, uint16_t(p), 0x02);
        for (int i = 0; i < c.probes; ++i, ++forged)
            f.Packet(forged, me, 22, 0x29);
        for (int p = 1; p <= 65; ++p)
            f.Packet(scanner, me, uint16_t(7500 + p), 0x02, false, c.proven);
        f.EndBin();
        f.now += CScanDetector::kProbeEventWindowMs;
        f.scan->CacheMaintenance();
        if (c.proven) {
            EXPECT_EQ(f.Events("7001|192.0.2.200|Host or Port Scan|6|600|1|65"), 1u) << "told one by one";
        }
        // What the manager gets: each listed address in an event of its own, or a name in a summary.
        auto minute = f.Reached();
        EXPECT_TRUE(minute.told.count("192.0.2.200") || minute.named.count("192.0.2.200")) << "within the minute";
        for (const auto& [type, lines] : minute.summaryLines)
            EXPECT_LE(lines, int(CScanDetector::kSummaryLines)) << type;
        // The names past the minute's lines come in the minutes after.
        f.DrainMinutes(20);
        auto all = f.Reached();
        EXPECT_EQ(all.Missing(f.blacklisted), all.counted) << "each listed source is told, named or counted";
        if (c.sweeps < 100) {
            EXPECT_EQ(all.Missing(f.blacklisted), 0u) << "a minute of this size is named whole";
        }
    }
}

// A flood of listed sources past what a minute's summary holds is named in the minutes that follow,
// each type from names of its own: a flood of one type takes no room from another's, and what the
// detector holds to tell when the agent stops is written then. Before, the names past a minute's
// three lines, and those past 512 of all types together, were only counted, and a stop lost the
// minute's names and the events held for the next minute.
TEST(Scan, NamesPastAMinutesLinesAreToldInTheMinutesAfter)
{
    const uint32_t me = Ip(198, 18, 0, 1);
    struct Case {
        const char* name;
        int xmas;   // one-packet Xmas sources in the first minute
        int nulls;  // one-packet null-scan sources after them
        int sweeps; // sweeps of 70 ports after them, held for the next minute
        bool stop;  // the agent stops within the minute
    };
    const size_t kept = CScanDetector::kListedKept;
    const Case cases[] = {
        {"a flood of one type", 500, 0, 0, false},
        {"a flood of one type past what is kept, then another type", int(kept) + 150, 100, 0, false},
        {"the agent stops with a flood's names and sweeps held", 400, 50, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f({{1, 600, false}, {2, 600, false}, {4, 600, false}});
        uint32_t source = Ip(10, 0, 0, 1);
        for (int i = 0; i < c.xmas; ++i)
            f.Packet(source++, me, 22, 0x29);
        // Some probe again, past the budget: told again, dropped again, and named once.
        for (int i = 0; i < std::min(c.xmas, 500); i += 7)
            f.Packet(Ip(10, 0, 0, 1) + uint32_t(i), me, 22, 0x29);
        for (int i = 0; i < c.nulls; ++i)
            f.Packet(source++, me, 23, 0x00);
        for (int s = 0; s < c.sweeps; ++s, ++source)
            for (int p = 1; p <= 70; ++p)
                f.Packet(source, me, uint16_t(p), 0x02);
        if (c.sweeps)
            f.EndBin();
        if (c.stop) {
            f.scan->Flush();
        } else {
            EXPECT_GE(f.DrainMinutes(20), 2) << "more than a minute's lines";
        }
        // The first sources take the minute's events; of the rest, what is kept is named.
        const size_t budget = CScanDetector::kProbeEventsPerMinute;
        const uint64_t counted = size_t(c.xmas) > budget + kept ? c.xmas - budget - kept : 0;
        auto all = f.Reached();
        EXPECT_EQ(all.counted, counted);
        EXPECT_EQ(all.Missing(f.blacklisted), counted);
        EXPECT_EQ(all.namedAgain, 0u);
        for (uint32_t a = Ip(10, 0, 0, 1) + uint32_t(c.xmas); a < source; ++a) {
            // Each null-scan source and sweeper, whatever the flood before it.
            char text[16];
            std::snprintf(text, sizeof text, "10.%u.%u.%u", (a >> 16) & 255, (a >> 8) & 255, a & 255);
            EXPECT_TRUE(all.told.count(text) || all.named.count(text)) << text;
        }
        EXPECT_EQ(f.Events("7001|10."), std::min<size_t>(c.sweeps, CScanDetector::kProbeEventsHeld))
            << "the sweeps held are told one by one";
        // Nothing is told twice, and nothing is left to tell.
        size_t lines = f.log.Lines().size();
        f.DrainMinutes(3);
        EXPECT_EQ(f.log.Lines().size(), lines);
    }
}

// The events that wait are the ones with the most packets behind them, and they are the first of the
// next minute's budget, which keeps room for new sources: forged sweeps from thirty sources past the
// budget write the five largest when the minute ends and count the rest.
TEST(Scan, WaitingEventsAreTheLargestAndStayWithinTheBudget)
{
    ScanFixture f({{1, 600, false}, {4, 600, false}});
    uint32_t me = Ip(198, 18, 0, 1);
    for (uint32_t i = 0; i < CScanDetector::kProbeEventsPerMinute; ++i)
        f.Packet(Ip(10, 0, 0, 1) + i, me, 22, 0x29);
    for (int s = 0; s < 30; ++s)
        for (int p = 0; p < 70 + (s * 7) % 30; ++p)
            f.Packet(Ip(192, 0, 2, uint8_t(100 + s)), me, uint16_t(1 + p), 0x02);
    f.EndBin();
    EXPECT_EQ(f.Events("7001|"), 0u);
    f.now = 1000 + CScanDetector::kProbeEventWindowMs + 1;
    f.scan->CacheMaintenance();
    const unsigned held = CScanDetector::kProbeEventsHeld;
    EXPECT_EQ(f.Events("7001|192.0.2."), held);
    EXPECT_EQ(f.Events("7001|*|Host or Port Scan|0|0|" + std::to_string(30 - held)), 1u);
    for (int s = 0; s < 30; ++s) {
        // The sweeps of 95 to 99 ports are the five largest.
        int ports = 70 + (s * 7) % 30;
        EXPECT_EQ(f.Events("7001|192.0.2." + std::to_string(100 + s) + "|"), ports >= 100 - int(held) ? 1u : 0u)
            << ports;
    }
    // The rest of the new minute's budget is for new sources.
    for (uint32_t i = 0; i <= CScanDetector::kProbeEventsPerMinute - held; ++i)
        f.Packet(Ip(192, 0, 3, 1) + i, me, 22, 0x29);
    EXPECT_EQ(f.Events("7004|192.0.3."), CScanDetector::kProbeEventsPerMinute - held);
    f.now += CScanDetector::kProbeEventWindowMs + 1;
    f.scan->CacheMaintenance();
    EXPECT_EQ(f.Events("7004|*|Xmas Scan|0|0|1"), 1u);
    EXPECT_EQ(f.Events("|6|"), 2 * CScanDetector::kProbeEventsPerMinute);
}

TEST(Scan, PortScansAndTheLikelihoodRatio)
{
    ScanFixture f({{1, 30, false}});
    uint32_t me = Ip(198, 18, 0, 1);
    // 1 address on 70 ports in one bin: reported at once at the bin's end.
    for (int p = 1; p <= 70; ++p)
        f.Packet(Ip(192, 0, 2, 1), me, uint16_t(p), 0x02);
    f.EndBin();
    EXPECT_EQ(f.Events("7001|192.0.2.1|Host or Port Scan|6|30|1|70"), 1u);

    // 10 addresses on one port per bin: reported in the fourth bin (4, 16, 64, 256).
    auto sweep = [&](int host) {
        for (int d = 1; d <= 10; ++d)
            f.Packet(Ip(192, 0, 2, host), Ip(198, 18, 1, d), 445, 0x02);
    };
    double ratio = 0;
    for (int bin = 1; bin <= 3; ++bin) {
        sweep(2);
        f.EndBin();
        ASSERT_TRUE(f.scan->CandidateRatio(Ip(192, 0, 2, 2), 6, ratio)) << bin;
        EXPECT_DOUBLE_EQ(ratio, std::pow(4.0, bin));
    }
    // A quiet bin divides by 4, and so does a busy bin without this source.
    f.EndBin();
    ASSERT_TRUE(f.scan->CandidateRatio(Ip(192, 0, 2, 2), 6, ratio));
    EXPECT_DOUBLE_EQ(ratio, 16);
    f.Packet(Ip(192, 0, 2, 99), me, 80, 0x02);
    f.EndBin();
    ASSERT_TRUE(f.scan->CandidateRatio(Ip(192, 0, 2, 2), 6, ratio));
    EXPECT_DOUBLE_EQ(ratio, 4);
    for (int bin = 0; bin < 3; ++bin) {
        sweep(2);
        f.EndBin();
    }
    EXPECT_EQ(f.Events("7001|192.0.2.2|Host or Port Scan|6|30|10|1"), 1u);
    EXPECT_EQ(f.scan->CandidateCount(), 0u);
    EXPECT_EQ(f.scan->KnownCount(), 1u) << "the first scanner's 30 seconds are over";

    // Normal bins only: never a candidate; a candidate that stops is forgotten below the floor.
    for (int bin = 0; bin < 3; ++bin) {
        f.Packet(Ip(192, 0, 2, 3), me, 80, 0x02);
        f.Packet(Ip(192, 0, 2, 3), me, 443, 0x02);
        f.EndBin();
    }
    EXPECT_FALSE(f.scan->CandidateRatio(Ip(192, 0, 2, 3), 6, ratio));
    sweep(4);
    f.EndBin();
    for (int bin = 0; bin < 5; ++bin) {
        ASSERT_TRUE(f.scan->CandidateRatio(Ip(192, 0, 2, 4), 6, ratio)) << bin;
        f.Packet(Ip(192, 0, 2, 99), me, 80, 0x02);
        f.EndBin();
    }
    EXPECT_FALSE(f.scan->CandidateRatio(Ip(192, 0, 2, 4), 6, ratio));
    f.now += 31000;
    f.scan->CacheMaintenance();
    EXPECT_EQ(f.scan->KnownCount(), 0u);
}

// A reported scanner is not reported twice, but its sweep reaching the agent while its time lasts
// means the module no longer holds it (a full blacklist made room with its entry): it goes back on for
// the whole time, as after a probe, without a second event. Before, a known sweeper was not judged at
// all and swept on unrefused until its report's time was over.
TEST(Scan, ASweepFromAListedScannerPutsItBackWithoutASecondEvent)
{
    ScanFixture f({{1, 30, false}});
    uint32_t me = Ip(198, 18, 0, 1), a = Ip(192, 0, 2, 1), b = Ip(192, 0, 2, 2);
    auto sweep = [&](uint32_t src, int ports) {
        for (int p = 1; p <= ports; ++p)
            f.Packet(src, me, uint16_t(p), 0x02);
        f.EndBin();
    };
    sweep(a, 70);
    EXPECT_EQ(f.Events("7001|192.0.2.1|Host or Port Scan|6|30|1|70"), 1u);
    sweep(a, 70);
    sweep(a, 2);  // two ports: no sweep, nothing to put back
    EXPECT_EQ(f.blacklisted, (std::vector<std::string>{"192.0.2.1/30", "192.0.2.1/30"}));
    EXPECT_EQ(f.Events("7001|"), 1u);
    // Listed again for the whole time from the second add: 25 s after it, past the first add's 30 s,
    // it is still the same report.
    f.now += 5000;
    sweep(a, 70);
    EXPECT_EQ(f.blacklisted.size(), 3u);
    EXPECT_EQ(f.Events("7001|"), 1u);
    // A source the module could not list is reported once and left as it is.
    f.listing = false;
    sweep(b, 70);
    sweep(b, 70);
    EXPECT_EQ(f.Events("7001|192.0.2.2|Host or Port Scan|6|0|1|70"), 1u);
    EXPECT_EQ(f.blacklisted.size(), 4u);
}

// IPv6 sources are analysed as IPv4 ones are, each /64 as one peer: a host holds a whole /64, and a
// sweep that takes a new source address for each probe is still one scanner. The event names, and the
// blacklist takes, the address of the packet that completed the detection. Before, no IPv6 record
// reached the analysis.
TEST(Scan, IPv6SourcesAreAnalysedByTheirSlash64)
{
    ScanFixture f({{1, 30, false}, {2, 0, false}, {4, 600, false}});
    // Single-packet probes: no flags is a null scan (IPv6 has no don't-fragment bit).
    f.Packet6(7, 1, 1, 22, 0x29);
    EXPECT_EQ(f.Events("7004|2001:db8:0:7::1|Xmas Scan|6|600"), 1u);
    f.Packet6(7, 2, 1, 22, 0x29);  // another address of the reported /64: listed too, without an event
    EXPECT_EQ(f.Events("7004|"), 1u);
    f.Packet6(8, 1, 1, 22, 0x00);
    EXPECT_EQ(f.Events("7002|2001:db8:0:8::1|Null Scan|6|0"), 1u);

    // One address over 70 ports in one bin: reported at the bin's end.
    for (uint16_t p = 1; p <= 70; ++p)
        f.Packet6(1, 5, 1, p, 0x02);
    f.EndBin();
    EXPECT_EQ(f.Events("7001|2001:db8:0:1::5|Host or Port Scan|6|30|1|70"), 1u);
    // 70 ports from 70 addresses of one /64: one peer, reported by the last address.
    for (uint16_t p = 1; p <= 70; ++p)
        f.Packet6(2, p, 1, p, 0x02);
    f.EndBin();
    EXPECT_EQ(f.Events("7001|2001:db8:0:2::46|Host or Port Scan|6|30|1|70"), 1u);
    // A host sweep over four bins: 10 destinations on one port each bin, the likelihood ratio of the /64.
    double ratio = 0;
    for (int bin = 1; bin <= 4; ++bin) {
        for (uint16_t d = 1; d <= 10; ++d)
            f.Packet6(3, uint16_t(bin * 100 + d), d, 445, 0x02);
        f.EndBin();
        if (bin < 4) {
            ASSERT_TRUE(f.scan->CandidateRatio("2001:db8:0:3::1234", 6, ratio)) << bin;
            EXPECT_DOUBLE_EQ(ratio, std::pow(4.0, bin));
        }
    }
    EXPECT_EQ(f.Events("7001|2001:db8:0:3::19a|Host or Port Scan|6|30|10|1"), 1u);
    EXPECT_EQ(f.blacklisted, (std::vector<std::string>{"2001:db8:0:7::1/600", "2001:db8:0:7::2/600",
                                                       "2001:db8:0:1::5/30", "2001:db8:0:2::46/30",
                                                       "2001:db8:0:3::19a/30"}));
    // Different /64s are different peers: two ports each is normal traffic.
    for (uint16_t net = 10; net < 80; ++net)
        for (uint16_t p : {80, 443})
            f.Packet6(net, 1, 1, p, 0x02);
    f.EndBin();
    EXPECT_EQ(f.Events("7001|"), 3u);
    EXPECT_EQ(f.scan->CandidateCount(), 0u);
}

// Hosts that share a /64 each answer for their own sweeps. Once a /64 stands reported for a sweep,
// its addresses are judged one by one until that report ends: a second scanner in it is named in an
// event of its own and listed by its own sweep. Before, its sweep was swallowed by the first report
// (no event, no entry) until the /64's time was over.
TEST(Scan, EachScannerOfASlash64IsNamedAndListedByItsOwnSweep)
{
    ScanFixture f({{1, 300, false}});
    auto sweepPorts = [&](uint16_t host, uint16_t first) {
        for (uint16_t p = first; p < first + 70; ++p)
            f.Packet6(5, host, 1, p, 0x02);
    };
    struct step {
        const char* what;
        uint16_t host;        // the sweeping address 2001:db8:0:5::HOST; 0: 70 ports from 70 addresses
        uint32_t waitMs;      // before the sweep
        const char* event;    // the 7001 it gives, or "" for none
        const char* listed;   // what it puts on the blacklist, or "" for nothing
    } steps[] = {
        {"the first scanner reports the /64", 0xa, 0, "7001|2001:db8:0:5::a|Host or Port Scan|6|300|1|70",
         "2001:db8:0:5::a/300"},
        {"a second scanner of the /64", 0xb, 0, "7001|2001:db8:0:5::b|Host or Port Scan|6|300|1|70",
         "2001:db8:0:5::b/300"},
        {"a third, later in the report's time", 0xc, 200000, "7001|2001:db8:0:5::c|Host or Port Scan|6|300|1|70",
         "2001:db8:0:5::c/300"},
        // A named scanner whose sweep reaches the agent again lost its entry: on again, no event.
        {"the first scanner again", 0xa, 0, "", "2001:db8:0:5::a/300"},
        {"the second scanner again", 0xb, 0, "", "2001:db8:0:5::b/300"},
        // One probe from each of 70 addresses is no address's own sweep while the /64 is reported...
        {"a sweep over new addresses", 0, 0, "", ""},
        // ... and once the report is over the /64 is one peer again, named by its last address.
        {"the same after the report", 0, 300000, "7001|2001:db8:0:5::1045|Host or Port Scan|6|300|1|70",
         "2001:db8:0:5::1045/300"},
    };
    size_t events = 0, listed = 0;
    for (const step& s : steps) {
        f.now += s.waitMs;
        if (s.host != 0) {
            sweepPorts(s.host, 1);
        } else {
            for (uint16_t i = 0; i < 70; ++i)
                f.Packet6(5, uint16_t(0x1000 + i), 1, uint16_t(100 + i), 0x02);
        }
        f.EndBin();
        events += *s.event != 0;
        listed += *s.listed != 0;
        EXPECT_EQ(f.Events("7001|"), events) << s.what;
        if (*s.event) {
            EXPECT_EQ(f.Events(s.event), 1u) << s.what;
        }
        ASSERT_EQ(f.blacklisted.size(), listed) << s.what;
        if (*s.listed) {
            EXPECT_EQ(f.blacklisted.back(), s.listed) << s.what;
        }
    }
    // Another /64 is another peer throughout.
    for (uint16_t p = 1; p <= 70; ++p)
        f.Packet6(6, 0xa, 1, p, 0x02);
    f.EndBin();
    EXPECT_EQ(f.Events("7001|2001:db8:0:6::a|Host or Port Scan|6|300|1|70"), 1u);
}

// A probe names its /64 once, but each host of it that probes is listed by its own probe, whatever
// became of the report's own address: the host's own address or a neighbour's forged into the first
// probe (skipped), a blacklist that refused it, or a fingerprint probe of a type that lists nobody.
// Before, such a report left every address of the /64 unlisted for the report's time, so one forged
// probe opened a whole link to a scanner that shares it.
TEST(Scan, EachProberOfAReportedSlash64IsListedWhateverTheReportListed)
{
    struct step {
        const char* what;
        uint8_t firstFlags;   // the first probe, from 2001:db8:0:5::1
        bool firstSkipped;    // the blacklist skips that address (the host's own)
        bool firstRefused;    // the blacklist refuses it
        const char* firstEvent;
    } steps[] = {
        {"the first prober was listed", 0x29, false, false, "7004|2001:db8:0:5::1|Xmas Scan|6|600"},
        {"the first prober is the host's own address", 0x29, true, false, "7004|2001:db8:0:5::1|Xmas Scan|6|0"},
        {"the blacklist refused the first prober", 0x29, false, true, "7004|2001:db8:0:5::1|Xmas Scan|6|0"},
        {"a fingerprint probe first, which lists nobody", 0x2B, false, false,
         "7000|2001:db8:0:5::1|Fingerprint Probe|6|0"},
    };
    for (const step& s : steps) {
        ScanFixture f({{0, 0, false}, {4, 600, false}});
        if (s.firstSkipped)
            f.own.insert("2001:db8:0:5::1");
        f.listing = !s.firstRefused;
        f.Packet6(5, 1, 1, 22, s.firstFlags);
        EXPECT_EQ(f.Events(s.firstEvent), 1u) << s.what;
        f.listing = true;
        f.blacklisted.clear();
        f.now += 1000;
        // Two other hosts of the /64 probe: each is listed for the Xmas probe's time, without an event
        // of its own; another /64 is another report.
        f.Packet6(5, 2, 1, 22, 0x29);
        f.Packet6(5, 3, 1, 23, 0x29);
        f.Packet6(6, 1, 1, 22, 0x29);
        EXPECT_EQ(f.blacklisted, (std::vector<std::string>{"2001:db8:0:5::2/600", "2001:db8:0:5::3/600",
                                                           "2001:db8:0:6::1/600"}))
            << s.what;
        EXPECT_EQ(f.Events("|2001:db8:0:5::"), 1u) << s.what;
        EXPECT_EQ(f.Events("7004|2001:db8:0:6::1|Xmas Scan|6|600"), 1u) << s.what;
    }
}

// A /64's sweep is reported in the name of the address that swept, not of whichever sent the bin's
// last packet: another host of the /64 (or a forger in its name) that sends one packet after a
// scanner's sweep neither takes the report's name and entry nor leaves the scanner unlisted until
// its next bin. A sweep from one address per packet is still named by its newest address.
TEST(Scan, ASlash64SweepIsNamedByTheAddressThatSwept)
{
    struct step {
        const char* what;
        int bins;            // bins of the scanner 2001:db8:0:9::a
        int perBin;          // its ports (one destination) or, negative, its destinations (one port) per bin
        int others;          // addresses 2001:db8:0:9::b00+i that send one packet after it, each bin
        bool othersNewPort;  // to a port or address of their own, or to one the scanner touched
        const char* event;
    } steps[] = {
        {"one packet after a 70-port sweep, to a port it swept", 1, 70, 1, false,
         "7001|2001:db8:0:9::a|Host or Port Scan|6|600|1|70"},
        {"one packet after a 70-port sweep, to a port of its own", 1, 70, 1, true,
         "7001|2001:db8:0:9::a|Host or Port Scan|6|600|1|71"},
        {"twenty addresses after a 70-port sweep", 1, 70, 20, true,
         "7001|2001:db8:0:9::a|Host or Port Scan|6|600|1|90"},
        {"one packet after each bin of a host sweep", 4, -10, 1, false,
         "7001|2001:db8:0:9::a|Host or Port Scan|6|600|10|1"},
        {"one packet from each of 70 addresses", 0, 0, 70, true, "7001|2001:db8:0:9::b45|Host or Port Scan|6|600|1|70"},
    };
    for (const step& s : steps) {
        ScanFixture f({{1, 600, false}});
        int bins = std::max(s.bins, 1);
        for (int bin = 0; bin < bins; ++bin) {
            if (s.perBin > 0)
                for (uint16_t p = 1; p <= s.perBin; ++p)
                    f.Packet6(9, 0xa, 1, p, 0x02);
            for (int d = 1; d <= -s.perBin; ++d)
                f.Packet6(9, 0xa, uint16_t(d), 445, 0x02);
            for (int i = 0; i < s.others; ++i) {
                uint16_t own = uint16_t(s.bins == 0 ? 1 + i : 1000 + i), swept = s.perBin > 0 ? 1 : 445;
                f.Packet6(9, uint16_t(0xb00 + i), 1, s.othersNewPort ? own : swept, 0x02);
            }
            f.EndBin();
        }
        EXPECT_EQ(f.Events("7001|"), 1u) << s.what;
        EXPECT_EQ(f.Events(s.event), 1u) << s.what;
        std::string named = std::string(s.event).substr(5, std::string(s.event).find("|Host") - 5);
        EXPECT_EQ(f.blacklisted, std::vector<std::string>{named + "/600"}) << s.what;
    }
}

TEST(Scan, WhatIsNeverAnalysedAndTheBounds)
{
    CScanDetector::Settings settings;
    {
        LogCapture log;
        settings.ignoreTcpFlags = CScanDetector::Settings::ParseIgnoreTcpFlags("0x12;300, x 010");
        EXPECT_EQ(settings.ignoreTcpFlags, (std::set<uint8_t>{0x12, 8}));
        EXPECT_EQ(CountLines(log, "IgnoreTcpFlags value 300 is out of range - ignoring it."), 1u);
    }
    ScanFixture f({{0, 0, false}, {1, 0, false}, {2, 0, false}, {3, 0, false}, {4, 0, false}}, settings);
    uint32_t me = Ip(198, 18, 0, 1);
    f.Packet(Ip(192, 0, 2, 1), me, 80, 0x12);  // SYN-ACK: ignored
    EXPECT_EQ(f.scan->BinSources(), 0u);
    Record out;
    out.Ipv4(Ip(192, 0, 2, 1), me, 6).Tcp(1, 80, 0x29).AddFlags(QVA_LF_DIRECTION);
    Record ips;
    ips.Ipv4(Ip(192, 0, 2, 1), me, 6).Tcp(1, 80, 0x29).Code(-1);
    uint8_t zero6[16] = {};
    Record v6;
    v6.Ipv6(zero6, zero6, 6).Tcp(1, 80, 0x29);  // both addresses all-zero
    Record logOnly;
    logOnly.Ipv4(Ip(192, 0, 2, 1), me, 6).Tcp(1, 80, 0x10).Action(6);
    for (Record* r : {&out, &ips, &v6, &logOnly})
        f.scan->AnalyzeLogEntry(r->header());
    EXPECT_EQ(f.Events("700"), 0u);
    EXPECT_EQ(f.scan->BinSources(), 0u);

    // Ignored sources, set by the manager.
    GFRpc::CProbeConfigurations all;
    all.AddNew().type = 4;
    f.scan->Configure(nullptr, std::make_unique<IpSpaceList>(IpSpaceList{{false, Ip(192, 0, 2, 0), 0xFFFFFF00}}), all);
    f.Packet(Ip(192, 0, 2, 77), me, 80, 0x29);
    EXPECT_EQ(f.Events("7004|"), 0u);

    // Spoofed sources: candidates stay bounded.
    all.AddNew().type = 1;
    f.scan->Configure(nullptr, nullptr, all);
    for (uint32_t s = 0; s < CScanDetector::kMaxCandidates + 100; ++s)
        for (int d = 1; d <= 4; ++d)
            f.Packet(Ip(10, 0, 0, 0) + s, Ip(198, 18, 1, d), 53, 0x02);
    f.EndBin();
    EXPECT_EQ(f.scan->CandidateCount(), CScanDetector::kMaxCandidates);
}


// A new configuration reaches the analysis whatever kind of record comes first after it: here an IPS
// record, then an Xmas packet that only the new configuration reports.
TEST(Scan, EveryConfigurationReachesTheAnalysis)
{
    CAgentApp app;
    TempDir dir;
    LogCapture log;
    TickOffset restore;
    auto config = std::make_shared<CConfigUpdateThread>();
    app.SetConfigUpdateThread(config);
    struct Unset {
        CAgentApp& app;
        ~Unset() { app.SetConfigUpdateThread(nullptr); }
    } unset{app};
    auto install = [&](const std::string& probes) {
        auto c = std::make_unique<GFRpc::CSecurityConfiguration>();
        std::string error;
        ASSERT_TRUE(c->Parse("<SecurityConfiguration><AgentConfiguration>" + probes +
                                 "</AgentConfiguration></SecurityConfiguration>",
                             &error))
            << error;
        config->InstallConfiguration(std::move(c), "", "");
    };
    CLogMpnpThread logger(dir.Path());
    logger.SetCacheParameters(0, 0, 0);
    uint32_t me = Ip(198, 18, 0, 1);
    auto xmas = [&](uint32_t src, int16_t code) {
        Record r;
        r.Time(1700000000).Ipv4(src, me, 6).Tcp(40000, 22, 0x29).Code(code).Action(1);
        logger.WriteLogDataToCache(r.str());
    };
    install("");
    xmas(Ip(192, 0, 2, 1), 0);
    EXPECT_EQ(CountLines(log, "7004|"), 0u) << "no probe type enabled yet";
    QvaCore::SetTickCountOffset(5000);  // the next configuration's tick differs from this one's
    install(R"(<ProbeConfigurations><ProbeConfiguration type="4" blacklistSeconds="0"/></ProbeConfigurations>)");
    xmas(Ip(192, 0, 2, 2), -1);  // an IPS record sees the change first
    xmas(Ip(192, 0, 2, 3), 0);
    EXPECT_EQ(CountLines(log, "7004|192.0.2.3|"), 1u);
    EXPECT_EQ(CountLines(log, "7004|192.0.2.2|"), 0u) << "an IPS record is never analysed";
}


// A bin flooded with 20,000 spoofed sources, one packet each, still judges a scanner that comes after
// them: the flood's sources make room, counted, and the scanner is reported at the bin's end.
TEST(Scan, AFloodedBinStillJudgesALaterScanner)
{
    ScanFixture f({{1, 0, false}});
    uint32_t me = Ip(198, 18, 0, 1);
    for (uint32_t s = 0; s < 20000; ++s)
        f.Packet(Ip(10, 1, 0, 0) + s, me, 80, 0x02);
    EXPECT_EQ(f.scan->BinSources(), CScanDetector::kMaxBinSources);
    EXPECT_EQ(f.scan->BinEvictions(), 20000 - CScanDetector::kMaxBinSources);
    // a port scan as nmap's SYN scan sends it, interleaved with more of the flood
    for (int p = 1; p <= 100; ++p) {
        f.Packet(Ip(192, 0, 2, 66), me, uint16_t(p), 0x02);
        for (uint32_t s = 0; s < 20; ++s)
            f.Packet(Ip(10, 2, 0, 0) + uint32_t(p) * 20 + s, me, 80, 0x02);
    }
    f.EndBin();
    EXPECT_EQ(f.Events("7001|192.0.2.66|Host or Port Scan|6|0|1|100"), 1u);
    EXPECT_EQ(f.Events("7001|"), 1u) << "a spoofed source with one packet is no scanner";
}

}  // namespace

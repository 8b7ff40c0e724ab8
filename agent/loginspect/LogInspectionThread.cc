#include "agent/loginspect/LogInspectionThread.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "agent/core/IdleThread.h"
#include "agent/core/SqliteDatabase.h"
#include "gfrpc/events.h"
#include "gfrpc/secconfig.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"
#include "qvacore/http.h"

namespace GFAgent {

bool CLogInspectionThread::s_bTraceEnabled = false;
bool CLogInspectionThread::s_bTraceTrapEnabled = false;
std::string CLogInspectionThread::s_TraceTrap;
bool CLogInspectionThread::s_bDiskFull = false;
int32_t CLogInspectionThread::s_WarnedOfLowDiskMb = 0;
bool CLogInspectionThread::s_bReportedDbOverflow = false;
// Odd numbers, so no identity is ever the address of an object.
std::atomic<uintptr_t> CLogInspectionThread::s_NextIdentity{1};

namespace {

const char szConfHeader[] = "<lorix_config>\n<rules>\n<include>LArules.xml</include>\n</rules>\n";
const char szConfFooter[] = "</lorix_config>";
const char szEOFMarker[] = "\n<!-- EOF -->";
const char szEndDecoder[] = "</decoder>";
const char szEndLocalfile[] = "</localfile>";
const char szLocation[] = "<location>";
const char szEndLocation[] = "</location>";
constexpr int64_t kKeptBelowLastId = 2000;
constexpr int kMaxFetchRows = 20000;
constexpr size_t kTrapTextMax = 3750;
constexpr size_t kLineBuffer = 65536;

const char* const kIdColumn = "logInspectionEventId";
const char* const kRecordedColumn = "recorded";

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0)
        vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

std::string Trim(std::string_view text)
{
    const char* blanks = " \t\r\n\f\v";
    size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos)
        return {};
    size_t end = text.find_last_not_of(blanks);
    return std::string(text.substr(start, end - start + 1));
}

// Splits `text` into the blocks that end with `endTag`; what follows the last end tag is dropped, and
// an end tag at the very start of what remains ends the splitting.
template <class F>
void ForEachBlock(std::string text, const char* endTag, F&& onBlock)
{
    const size_t tagLength = strlen(endTag);
    size_t p;
    while ((p = text.find(endTag)) != std::string::npos && p > 0) {
        onBlock(text.substr(0, p + tagLength));
        text.erase(0, p + tagLength);
    }
}

std::string Decode(const std::string& base64)
{
    std::string bytes;
    if (!QvaCore::fromBase64String(base64, bytes))
        QvaCore::LogTrace(CLogInspectionThread::s_Trace, "Base64 text of a rule or decoder does not decode");
    return bytes;
}

std::string TableName() { return GFRpc::CSqlLogInspectionEvents::ElementName; }

// The insert of a row: every column of the record but the id the database assigns.
std::string InsertSql()
{
    std::string names, values;
    int index = 0;
    for (const auto& field : GFRpc::CSqlLogInspectionEvent::Fields()) {
        if (field->Name() == kIdColumn)
            continue;
        names += index ? ",[" : "[";
        names += field->Name();
        names += ']';
        values += (index ? ",?" : "?") + std::to_string(index + 1);
        ++index;
    }
    return "INSERT INTO [" + TableName() + "] (" + names + ") VALUES (" + values + ");";
}

void BindRecord(CSqliteStatement& statement, const GFRpc::CSqlLogInspectionEvent& row)
{
    int index = 0;
    for (const auto& field : GFRpc::CSqlLogInspectionEvent::Fields()) {
        if (field->Name() == kIdColumn)
            continue;
        ++index;
        if (!field->IsSet(row))
            statement.BindNull(index);
        else
            statement.Bind(index, field->GetText(row));
    }
}

std::optional<std::string> Text(const char* text)
{
    if (!text)
        return std::nullopt;
    return std::string(text);
}

}  // namespace

CLogInspectionThread::CLogInspectionThread()
    : m_Syslogger("loginspection"), m_pHostConfig(std::make_unique<LorixHostConfig>()),
      m_Identity(s_NextIdentity.fetch_add(2))
{
    int maxMb = 64;
    if (QvaCore::CSettings* settings = QvaCore::CSettings::Get())
        settings->Read("LiDbMaxMb", &maxMb);
    m_DbMaxBytes = int64_t(maxMb) * 1048576;
    QvaCore::LogTrace(s_Trace, "CLogInspectionThread()");

    // The engine's files and its queue files live in the working directory, always by full path: an
    // empty directory name would put the queues at the root.
    m_DataDir = wxGetApp().GetWorkingDir();
    while (m_DataDir.size() > 1 && m_DataDir.back() == '/')
        m_DataDir.pop_back();
    if (m_DataDir.empty()) {
        char cwd[PATH_MAX];
        m_DataDir = getcwd(cwd, sizeof cwd) ? cwd : ".";
    }
    m_pHostConfig->context = this;
    snprintf(m_pHostConfig->datadir, sizeof m_pHostConfig->datadir, "%s", m_DataDir.c_str());
    snprintf(m_pHostConfig->configfile, sizeof m_pHostConfig->configfile, "%s/%s", m_DataDir.c_str(), getConfXMLName());
    snprintf(m_pHostConfig->decoderfile, sizeof m_pHostConfig->decoderfile, "%s/%s", m_DataDir.c_str(),
             getDecodersXMLName());
    m_pHostConfig->trace = LORIXTrace;
    m_pHostConfig->error = LORIXError;
    m_pHostConfig->exit = LORIXExit;
    m_pHostConfig->store = LORIXStore;
    m_pHostConfig->log = LORIXLog;
    m_pHostConfig->fwlog = LORIXFWLog;
    m_pHostConfig->deletexml = LORIXDeleteXML;

    OnSecurityConfigurationChanged();
    if (auto config = wxGetApp().GetConfigUpdateThread())
        config->getAgentConfigurationLogInspectionClipLevels(&m_SyslogClipLevel, &m_StorageClipLevel);
}

CLogInspectionThread::~CLogInspectionThread()
{
    // The derived part goes before the thread base's destructor: stop here.
    StopThread();
    join();
}

void CLogInspectionThread::OnSecurityConfigurationChanged()
{
    auto config = wxGetApp().GetConfigUpdateThread();
    if (!config)
        return;
    int rules = 0, decoders = 0;
    config->getLogInspectionRuleCounts(&rules, &decoders);
    m_RuleCount = rules;
    m_DecoderCount = decoders;
    bool realTime = false;
    int period = 0, secondPeriod = 0, minFreeDiskMb = 5, cpuLimit = 0;
    std::string hashes;
    config->getAgentConfigurationSystemIntegrity(&realTime, &period, &secondPeriod, &minFreeDiskMb, &cpuLimit, &hashes);
    m_MinFreeDiskMb = minFreeDiskMb;
}

bool CLogInspectionThread::StopThread()
{
    QvaCore::LogTrace(s_Trace, "StopThread() called");
    // Only a running thread owns the engine; the stop flag is the engine's, one per process.
    if (isRunning())
        OS_StopThread();
    requestExit();
    while (isRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

bool CLogInspectionThread::IsStopping() const
{
    return stopThread || IsExitRequested() || wxGetApp().IsTerminating();
}

int CLogInspectionThread::StopRequested(void* context)
{
    auto* self = static_cast<CLogInspectionThread*>(context);
    return self && (self->IsExitRequested() || wxGetApp().IsTerminating());
}

// ---- the engine's files ----

int CLogInspectionThread::BuildXMLConfigFiles(CDeleteOnDestroyFileOutputStream* conf,
                                              CDeleteOnDestroyFileOutputStream* decoders,
                                              CDeleteOnDestroyFileOutputStream* rules, IdMap* ids)
{
    GFRpc::CLogInspectionRules ruleList;
    GFRpc::CLogInspectionDecoders decoderList;
    if (auto config = wxGetApp().GetConfigUpdateThread())
        config->getLogInspectionRules(&ruleList, &decoderList);
    return BuildXMLConfigFiles(ruleList, decoderList, conf, decoders, rules, ids);
}

int CLogInspectionThread::BuildXMLConfigFiles(const GFRpc::CLogInspectionRules& ruleList,
                                              const GFRpc::CLogInspectionDecoders& decoderList,
                                              CDeleteOnDestroyFileOutputStream* conf,
                                              CDeleteOnDestroyFileOutputStream* decoders,
                                              CDeleteOnDestroyFileOutputStream* rules, IdMap* ids)
{
    if (!conf || !decoders || !rules)
        return 1;

    std::vector<std::string> decoderBlocks;
    for (const auto& decoder : decoderList) {
        ForEachBlock(Decode(decoder->decoderXml), szEndDecoder, [&](std::string block) {
            if (std::find(decoderBlocks.begin(), decoderBlocks.end(), block) == decoderBlocks.end())
                decoderBlocks.push_back(std::move(block));
        });
    }

    std::vector<std::string> fileBlocks, locations, ruleTexts;
    for (const auto& rule : ruleList) {
        if (ids) {
            size_t start = 0;
            const std::string& text = rule->engineRuleIds;
            while (start <= text.size()) {
                size_t comma = text.find(',', start);
                std::string token = Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                char* end = nullptr;
                errno = 0;
                long long value = strtoll(token.c_str(), &end, 10);
                if (!token.empty() && *end == '\0' && errno == 0 && value >= 0 && value <= UINT32_MAX)
                    ids->emplace(uint32_t(value), uint32_t(rule->id));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        }
        ForEachBlock(Decode(rule->logFilesXml), szEndLocalfile, [&](std::string block) {
            size_t open = block.find(szLocation);
            if (open == std::string::npos)
                return;
            size_t from = open + strlen(szLocation);
            size_t close = block.find(szEndLocation, from);
            if (close == std::string::npos)
                return;
            std::string location = Trim(std::string_view(block).substr(from, close - from));
            if (std::find(locations.begin(), locations.end(), location) != locations.end())
                return;
            locations.push_back(std::move(location));
            fileBlocks.push_back(std::move(block));
        });
        ruleTexts.push_back(Decode(rule->ruleXml));
    }

    bool ok = true;
    for (const auto& text : ruleTexts)
        ok = rules->Write(text) && ok;
    ok = rules->Write(szEOFMarker) && ok;
    ok = rules->Close() && ok;
    ok = conf->Write(szConfHeader) && ok;
    for (const auto& block : fileBlocks)
        ok = conf->Write(block) && ok;
    ok = conf->Write(szConfFooter) && ok;
    ok = conf->Close() && ok;
    for (const auto& block : decoderBlocks)
        ok = decoders->Write(block) && ok;
    ok = decoders->Close() && ok;
    return ok ? 0 : 1;
}

void CLogInspectionThread::RemoveXMLFiles()
{
    m_pConfStream.reset();
    m_pDecoderStream.reset();
    m_pRuleStream.reset();
}

// ---- the thread ----

void CLogInspectionThread::OnRun()
{
    s_bTraceEnabled = QvaCore::IsTraceOn();
    QvaCore::LogTrace(s_Trace, "OnRun()");
    // A stop left from the previous engine is cleared once, here; a stop asked from now on stays asked
    // (the collector also sees this thread's exit request).
    OS_ResetStopThread();
    if (m_RuleCount == 0 && m_DecoderCount == 0) {
        // Nothing to inspect: the thread waits to be stopped.
        while (!TestDestroy(60000) && !wxGetApp().IsTerminating()) {
        }
        return;
    }
    if (IsStopping())
        return;
    try {
        RunEngine();
    } catch (const SEngineExit&) {
        // The engine released itself and LORIXExit reported the failure.
    } catch (const std::exception& e) {
        QvaCore::LogError("CLogInspectionThread: %.256s", e.what());
        OS_LogCollectorEnd();
    }
    s_bTraceTrapEnabled = false;
    s_TraceTrap.clear();
    lorix_stop_requested = nullptr;
    m_bFinished = true;
}

bool CLogInspectionThread::OpenDatabase()
{
    m_pInsert.reset();
    m_pDb = std::make_unique<CSqliteDatabase>(this, s_Trace);
    if (!m_pDb->Open(DB_LOGINSPECTION, JOURNALMODE_WAL, false)) {
        m_pDb.reset();
        return false;
    }
    m_DbPath = CSqliteDatabase::GetDatabaseFilename(DB_LOGINSPECTION);
    m_PageSize = m_pDb->ExecuteScalar("PRAGMA page_size;");
    m_pInsert = std::make_unique<CSqliteStatement>(m_pDb->Prepare(InsertSql()));
    return true;
}

void CLogInspectionThread::RunEngine()
{
    if (!OpenDatabase())
        QvaCore::LogError("Unable to open the log inspection database; alerts are not stored");

    struct {
        std::unique_ptr<CDeleteOnDestroyFileOutputStream>* stream;
        const char* name;
    } files[] = {{&m_pConfStream, getConfXMLName()}, {&m_pDecoderStream, getDecodersXMLName()},
                 {&m_pRuleStream, getRulesXMLName()}};
    for (auto& file : files) {
        *file.stream = std::make_unique<CDeleteOnDestroyFileOutputStream>(m_DataDir + "/" + file.name);
        if (!(*file.stream)->IsOk()) {
            QvaCore::LogTrace(s_Trace, "Error opening %s", file.name);
            return;
        }
    }
    m_IdMap.clear();
    if (BuildXMLConfigFiles(m_pConfStream.get(), m_pDecoderStream.get(), m_pRuleStream.get(), &m_IdMap) != 0) {
        QvaCore::LogTrace(s_Trace, "BuildXMLConfigFiles failed, exiting LCA thread");
        return;
    }

    QvaCore::LogTrace(s_Trace, "LorixInit()");
    lorix_stop_requested = StopRequested;
    s_bTraceTrapEnabled = true;
    s_TraceTrap.clear();
    m_pHostConfig->trace = LORIXTrace;
    OS_LorixInit(m_pHostConfig.get());
    s_bTraceTrapEnabled = false;
    s_TraceTrap.clear();
    // Past the load nothing reads the trap, so without tracing the engine need not format a trace
    // line for every message it reads.
    if (!s_bTraceEnabled)
        m_pHostConfig->trace = nullptr;

    RemoveXMLFiles();
    QvaCore::LogInfo("8102|");
    CAgentServices& app = wxGetApp();
    if (strcasecmp(app.GetSetting("LIrecovered").c_str(), "true") == 0) {
        app.UpdateLastHeartbeatTimestamp(true);
        app.StoreSetting("LIrecovered", "false");
    }

    QvaCore::LogTrace(s_Trace, "LogCollectorStart()");
    // Where logrotate puts rotated logs is read from its configuration ("" for none).
    if (QvaCore::CSettings* settings = QvaCore::CSettings::Get())
        lorix_logrotate_conf = settings->Read("LiLogrotateConf", "/etc/logrotate.conf");
    m_bFinished = false;
    if (!app.IsTestMode() && !IsStopping())
        OS_LogCollectorStart();
    OS_LogCollectorEnd();
    m_bFinished = true;
}

void CLogInspectionThread::OnExit()
{
    // LORIXExit runs this before the thread base does: the second call finds nothing left.
    if (m_bExited)
        return;
    m_bExited = true;
    QvaCore::LogTrace(s_Trace, "OnExit()");
    m_pInsert.reset();
    if (m_pDb) {
        m_pDb->Close();
        m_pDb.reset();
    }
    RemoveXMLFiles();
    NotifyStandIn(reinterpret_cast<const void*>(m_Identity), GetThreadName(), "OnExit");
}

// ---- hooks ----

void CLogInspectionThread::LORIXTrace(void*, const char* text, size_t length)
{
    if (!text || (!s_bTraceEnabled && !s_bTraceTrapEnabled))
        return;
    std::string_view line(text, strnlen(text, length));
    if (s_bTraceTrapEnabled) {
        s_TraceTrap += '\n';
        s_TraceTrap += line;
    }
    if (s_bTraceEnabled)
        QvaCore::LogTrace(s_Trace, "%.*s", int(line.size()), line.data());
}

void CLogInspectionThread::LORIXError(void*, const char* text, size_t length)
{
    if (!text)
        return;
    std::string line(text, strnlen(text, length));
    if (s_bTraceTrapEnabled) {
        s_TraceTrap += '\n';
        s_TraceTrap += line;
    }
    QvaCore::LogWarning("8101|%.256s", line.c_str());
}

void CLogInspectionThread::LORIXExit(void* context, const char* text, size_t length)
{
    std::string line(text ? text : "", text ? strnlen(text, length) : 0);
    if (s_bTraceTrapEnabled) {
        s_bTraceTrapEnabled = false;
        // The failing lines come last: a trap longer than the event can carry keeps its end.
        std::string trap = s_TraceTrap.size() > kTrapTextMax ? s_TraceTrap.substr(s_TraceTrap.size() - kTrapTextMax)
                                                             : s_TraceTrap;
        QvaCore::LogWarning("8100|%.256s%s", line.c_str(), trap.c_str());
        s_TraceTrap.clear();
    } else {
        QvaCore::LogWarning("8100|%.256s", line.c_str());
    }
    CAgentServices& app = wxGetApp();
    app.UpdateLastHeartbeatTimestamp(true);
    app.StoreSetting("LIrecovered", "true");
    if (auto* self = static_cast<CLogInspectionThread*>(context)) {
        self->OnExit();
        self->requestExit();
    }
    throw SEngineExit{};
}

void CLogInspectionThread::LORIXStore(void*, Eventinfo*)
{
    QvaCore::LogTrace(s_Trace, "LORIXStore()");
}

void CLogInspectionThread::LORIXFWLog(void*, Eventinfo*)
{
    QvaCore::LogTrace(s_Trace, "LORIXFWLog()");
}

void CLogInspectionThread::LORIXDeleteXML(void* context)
{
    if (auto* self = static_cast<CLogInspectionThread*>(context))
        self->RemoveXMLFiles();
}

void CLogInspectionThread::LORIXLog(void* context, Eventinfo* ev)
{
    if (!context || !ev)
        return;
    // Nothing may unwind into the engine but LORIXExit's exit.
    try {
        static_cast<CLogInspectionThread*>(context)->Alert(ev);
    } catch (const std::exception& e) {
        QvaCore::LogError("CLogInspectionThread: alert not stored: %.256s", e.what());
    }
}

void CLogInspectionThread::Alert(Eventinfo* ev)
{
    RuleInfo* rule = ev->generated_rule;
    if (!rule)
        return;
    QvaCore::LogTrace(s_Trace, "LogInspectionAlert(ruleId=%d)", rule->sigid);
    std::string fullLog = ev->full_log ? ev->full_log : "";
    if (rule->level < m_StorageClipLevel)
        return;
    if (rule->last_events && rule->last_events[0]) {
        for (char** entry = rule->last_events; *entry; ++entry) {
            fullLog += '\n';
            fullLog += *entry;
        }
        rule->last_events[0] = nullptr;
    }
    auto found = m_IdMap.find(uint32_t(rule->sigid));
    if (found == m_IdMap.end()) {
        QvaCore::LogError("LORIX id does not map to QVM id");
        return;
    }
    SyslogSend(ev, found->second);
    if (MayStore())
        Store(ev, found->second, fullLog);
}

bool CLogInspectionThread::MayStore()
{
    if (!m_pDb || !m_pInsert)
        return false;
    // The size as the database sees it: pages still in the write-ahead log count, and pages a vacuum
    // gave back no longer do (the file itself shrinks only at the next checkpoint).
    const int64_t size = m_pDb->ExecuteScalar("PRAGMA page_count;") * m_PageSize;
    if (size > m_DbMaxBytes && m_pDb->GetFreePageCount() == 0) {
        if (!s_bReportedDbOverflow) {
            s_bReportedDbOverflow = true;
            QvaCore::LogError("6011|%s|%lld|0", m_DbPath.c_str(), static_cast<long long>(m_DbMaxBytes));
        }
        return false;
    }
    if (!s_bDiskFull && ++m_AlertCount % 8 != 0)
        return true;
    struct statvfs volume;
    if (statvfs(m_DataDir.c_str(), &volume) != 0)
        return true;
    uint64_t freeMb = uint64_t(volume.f_bavail) * volume.f_frsize / 1048576;
    const int minimum = m_MinFreeDiskMb;
    if (freeMb >= uint64_t(std::max(minimum, 0))) {
        s_bDiskFull = false;
        return true;
    }
    if (!s_bDiskFull) {
        s_bDiskFull = true;
        if (minimum != s_WarnedOfLowDiskMb) {
            s_WarnedOfLowDiskMb = minimum;
            QvaCore::LogWarning("6012|%s|%d|%d", m_DbPath.c_str(), int(freeMb), minimum);
        }
    }
    return false;
}

void CLogInspectionThread::Store(const Eventinfo* ev, uint32_t managerId, const std::string& fullLog)
{
    const RuleInfo* rule = ev->generated_rule;
    GFRpc::CSqlLogInspectionEvent row;
    row.recorded = int64_t(ev->time) * 1000;
    row.logInspectionRuleId = managerId;
    row.ruleId = rule->sigid;
    row.level = rule->level;
    row.groups = Text(rule->group);
    row.hostname = Text(ev->hostname);
    row.programName = ev->program_name ? ev->program_name : " ";
    row.log = Text(ev->log);
    row.location = Text(ev->location);
    row.sourceIP = Text(ev->srcip);
    row.sourcePort = Text(ev->srcport);
    row.destinationIP = Text(ev->dstip);
    row.destinationPort = Text(ev->dstport);
    row.protocol = Text(ev->protocol);
    row.action = Text(ev->action);
    row.sourceUser = Text(ev->srcuser);
    row.destinationUser = Text(ev->dstuser);
    row.id = Text(ev->id);
    row.status = Text(ev->status);
    row.command = Text(ev->command);
    row.url = Text(ev->url);
    row.data = Text(ev->data);
    row.systemName = Text(ev->systemname);
    row.fullLog = fullLog;
    row.description = Text(rule->comment);
    m_pInsert->Reset();
    BindRecord(*m_pInsert, row);
    m_pInsert->ExecuteUpdate();
}

// ---- syslog ----

int CLogInspectionThread::CefSeverity(int level)
{
    static const int severities[] = {3, 6, 8, 10};
    return level >= 0 && level <= 15 ? severities[level / 4] : 9;
}

void CLogInspectionThread::SyslogSend(const Eventinfo* ev, uint32_t managerId)
{
    if (ev->generated_rule->level < m_SyslogClipLevel)
        return;
    m_Syslogger.UpdateConfig();
    if (!m_Syslogger.GetSyslogEnabled() || m_Syslogger.GetSyslogHost().empty())
        return;
    QvaCore::LogTrace(s_Trace, "SyslogSend()");
    if (!m_Syslogger.Open())
        return;
    std::string line;
    if (!SyslogFormat(ev, managerId, line)) {
        QvaCore::LogSysError("CLogInspectionThread::SyslogSend() - format failed");
        return;
    }
    const long time = ev->time;
    if (!m_Syslogger.Send(line.c_str(), time))
        QvaCore::LogSysError("CLogInspectionThread::SyslogSend() - send failed");
}

bool CLogInspectionThread::SyslogFormat(const Eventinfo* ev, uint32_t managerId, std::string& line)
{
    const RuleInfo* rule = ev->generated_rule;
    if (!rule)
        return false;
    std::string name, identifier;
    if (auto config = wxGetApp().GetConfigUpdateThread())
        config->getLogInspectionRuleInfo(int(managerId), &name, &identifier);
    long signature = 40;
    if (!identifier.empty()) {
        const char* digits = identifier.c_str() + (identifier[0] == '-' || identifier[0] == '+');
        bool number = *digits && strspn(digits, "0123456789") == strlen(digits);
        char* end = nullptr;
        errno = 0;
        long value = number ? strtol(identifier.c_str(), &end, 10) : 0;
        if (!number)
            QvaCore::LogError("Identifier for LI rule (id=%ld) is not a number: %s", long(managerId), identifier.c_str());
        else if (errno == ERANGE)
            QvaCore::LogError("Identifier for LI rule (id=%ld) is invalid: %s", long(managerId), identifier.c_str());
        else
            signature = value > 999999 ? value + 2000000 : value;
    }
    const char* description = rule->comment ? rule->comment : "";
    const char* location = ev->location ? ev->location : "";
    m_Line.assign(kLineBuffer, '\0');
    char* buffer = m_Line.data();
    const size_t size = kLineBuffer - 1;
    const int format = m_Syslogger.GetSyslogFormat();
    if (format == 0) {
        snprintf(buffer, size, "qva_lca: Alert Level: %d; Rule: %ld - %s - %s; Location: %.64s%s%s%s%s; %s",
                 rule->level, signature, name.c_str(), description, location, ev->srcip ? "; srcip: " : "",
                 ev->srcip ? ev->srcip : "", ev->dstuser ? "; user: " : "", ev->dstuser ? ev->dstuser : "",
                 ev->full_log ? ev->full_log : "");
    } else {
        CSyslogger::AppendHeaderCEF(buffer, size);
        auto append = [&](const std::string& text) {
            size_t used = strlen(buffer);
            snprintf(buffer + used, size - used, "%s", text.c_str());
        };
        append(Format("%ld|%s|%d|", signature, CSyslogger::EscapeCEFPrefix(name.c_str()).c_str(),
                      CefSeverity(rule->level)));
        m_Syslogger.AppendHostIdentityCEF(format, buffer, size);
        append(" cs1=" + CSyslogger::EscapeCEFExtension(description));
        if (format >= 2)
            append(" cs1Label=LI Description");
        append(" fname=" + CSyslogger::EscapeCEFExtension(location));
        if (ev->srcip)
            append(" src=" + CSyslogger::EscapeCEFExtension(ev->srcip));
        if (ev->dstuser)
            append(" duser=" + CSyslogger::EscapeCEFExtension(ev->dstuser));
        if (ev->hostname && ev->hostname != ev->location)
            append(" shost=" + CSyslogger::EscapeCEFExtension(ev->hostname));
        if (ev->full_log)
            append(" msg=" + CSyslogger::EscapeCEFExtension(ev->full_log));
    }
    buffer[kLineBuffer - 1] = '\0';
    line.assign(buffer);
    return true;
}

// ---- the manager's fetch and activation ----

bool CLogInspectionThread::OnActivation(QvaCore::CRunnable* caller)
{
    QvaCore::LogTrace(s_Trace, "OnActivation()");
    NotifyStandIn(nullptr, "CLogInspectionThread", "OnActivation");
    try {
        CSqliteDatabase db(caller, s_Trace);
        if (!db.Open(DB_LOGINSPECTION, JOURNALMODE_WAL, false))
            return false;
        db.ExecuteUpdate(Format("DELETE FROM [%s];", TableName().c_str()));
        db.Vacuum();
        db.ExecuteScalar("PRAGMA wal_checkpoint(TRUNCATE);");
        return true;
    } catch (const std::exception& e) {
        QvaCore::LogError("CLogInspectionThread::OnActivation(): %.256s", e.what());
        return false;
    }
}

std::unique_ptr<GFRpc::CEvents> CLogInspectionThread::GetEvents(QvaCore::CRunnable* caller, int64_t lastId,
                                                                int64_t fromTime, int64_t toTime, int32_t limit,
                                                                int& status, std::string& error)
{
    QvaCore::LogTrace(s_Trace, "GetEvents()");
    try {
        CSqliteDatabase db(caller, s_Trace);
        if (!db.Open(DB_LOGINSPECTION, JOURNALMODE_WAL, false)) {
            status = 500;
            error = "Error opening log inspection database";
            return nullptr;
        }
        auto result = std::make_unique<GFRpc::CEvents>();
        auto list = std::make_unique<GFRpc::CSqlLogInspectionEvents>();
        const std::string table = TableName();

        int purged = 0;
        if (lastId > kKeptBelowLastId) {
            auto start = std::chrono::steady_clock::now();
            purged = db.ExecuteUpdate(Format("DELETE FROM [%s] WHERE [%s]<=%lld;", table.c_str(), kIdColumn,
                                             static_cast<long long>(lastId - kKeptBelowLastId)));
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            QvaCore::LogTrace(s_Trace, "%u msec purging %d event records.", unsigned(ms.count()), purged);
        }

        const int rows = limit <= 0 ? 1 : std::min(limit, kMaxFetchRows);
        std::string sql;
        if (fromTime > 0 || toTime > 0) {
            std::string condition;
            auto add = [&condition](const std::string& part) { condition += (condition.empty() ? "" : " AND ") + part; };
            if (fromTime > 0)
                add(Format("[%s]>=%lld", kRecordedColumn, static_cast<long long>(fromTime)));
            if (toTime > 0)
                add(Format("[%s]<=%lld", kRecordedColumn, static_cast<long long>(toTime)));
            if (lastId > 0)
                add(Format("[%s]>%lld", kIdColumn, static_cast<long long>(lastId)));
            sql = Format("SELECT * FROM (SELECT * FROM [%s] WHERE %s ORDER BY [%s] DESC, [%s] DESC LIMIT %d) ORDER BY [%s];",
                         table.c_str(), condition.c_str(), kRecordedColumn, kIdColumn, rows, kIdColumn);
        } else {
            sql = Format("SELECT * FROM [%s] WHERE [%s]>%lld ORDER BY [%s] LIMIT %d;", table.c_str(), kIdColumn,
                         static_cast<long long>(lastId), kIdColumn, rows);
        }

        auto start = std::chrono::steady_clock::now();
        CSqliteStatement query = db.Prepare(sql);
        while (query.Step()) {
            GFRpc::CSqlLogInspectionEvent& row = list->AddNew();
            for (int column = 0; column < query.ColumnCount(); ++column)
                if (!query.IsNull(column))
                    row.SetAttribute(query.ColumnName(column), query.GetText(column));
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (ms.count() > 0)
            QvaCore::LogTrace(s_Trace, "%u msec loading %lld event records.", unsigned(ms.count()),
                              static_cast<long long>(list->size()));

        if (purged > 0 && db.GetFreePageCount() > 1023) {
            db.Vacuum();
            // In write-ahead mode the file shrinks only at a checkpoint.
            db.ExecuteScalar("PRAGMA wal_checkpoint(TRUNCATE);");
        }
        db.Close();
        result->list = std::move(list);
        return result;
    } catch (const std::exception& e) {
        status = 500;
        error = e.what();
        return nullptr;
    }
}

void CLogInspectionThread::ResetStorageWarnings()
{
    s_bDiskFull = false;
    s_WarnedOfLowDiskMb = 0;
    s_bReportedDbOverflow = false;
}

}  // namespace GFAgent

#pragma once
// The log-inspection thread: hosts the log-analysis engine in the agent. It writes the manager's rules
// and decoders as the engine's three files, starts the engine with a hook record pointing back here,
// runs the engine's log collector until it is stopped, and turns each alert into a syslog or CEF line
// and a row of lca.db. The manager's fetch of stored alerts and the clearing at activation are static:
// they run on the caller's thread with a connection of their own.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/Syslogger.h"
#include "agent/loginspect/DeleteOnDestroyFileOutputStream.h"
#include "agent/loginspect/engine/lorix.h"
#include "qvacore/Runnable.h"

namespace GFRpc {
class CEvents;
class CLogInspectionRules;
class CLogInspectionDecoders;
class CSqlLogInspectionEvent;
}  // namespace GFRpc

namespace GFAgent {

class CSqliteDatabase;
class CSqliteStatement;

class CLogInspectionThread : public QvaCore::CRunnable {
public:
    // Engine rule id -> manager rule id.
    using IdMap = std::map<uint32_t, uint32_t>;

    CLogInspectionThread();
    ~CLogInspectionThread() override;

    std::string GetThreadName() const override { return "CLogInspectionThread"; }
    // Whether the log-analysis engine was set up; only then is the thread started.
    bool IsEngineReady() const { return true; }
    // Stops the collector (or the start still under way) and waits for the thread's end; true.
    bool StopThread();
    // Re-reads the rule and decoder counts and the minimum free disk space.
    void OnSecurityConfigurationChanged();

    static const char* getConfXMLName() { return "LAconf.xml"; }
    static const char* getDecodersXMLName() { return "LAdecoders.xml"; }
    static const char* getRulesXMLName() { return "LArules.xml"; }

    // Writes the engine's three files from the current configuration into the open streams and closes
    // them; fills `ids` when given. 0 on success.
    static int BuildXMLConfigFiles(CDeleteOnDestroyFileOutputStream* conf, CDeleteOnDestroyFileOutputStream* decoders,
                                   CDeleteOnDestroyFileOutputStream* rules, IdMap* ids);
    // The same from lists the caller holds.
    static int BuildXMLConfigFiles(const GFRpc::CLogInspectionRules& ruleList,
                                   const GFRpc::CLogInspectionDecoders& decoderList,
                                   CDeleteOnDestroyFileOutputStream* conf, CDeleteOnDestroyFileOutputStream* decoders,
                                   CDeleteOnDestroyFileOutputStream* rules, IdMap* ids);

    // Empties the stored alerts; false when the database does not open.
    static bool OnActivation(QvaCore::CRunnable* caller);
    // The manager's fetch: purges what it acknowledged (all but the 2,000 below lastId), then the newest
    // alerts of the window in id order. Null with status 500 and `error` when the database does not open.
    static std::unique_ptr<GFRpc::CEvents> GetEvents(QvaCore::CRunnable* caller, int64_t lastId, int64_t fromTime,
                                                     int64_t toTime, int32_t limit, int& status, std::string& error);

    // The syslog or CEF line of an alert (false when it cannot be formed), and its sending.
    bool SyslogFormat(const Eventinfo* ev, uint32_t managerId, std::string& line);
    void SyslogSend(const Eventinfo* ev, uint32_t managerId);
    // Severity of a rule level in CEF.
    static int CefSeverity(int level);

    // Engine hooks; the context is the thread.
    static void LORIXTrace(void* context, const char* text, size_t length);
    static void LORIXError(void* context, const char* text, size_t length);
    [[noreturn]] static void LORIXExit(void* context, const char* text, size_t length);
    static void LORIXStore(void* context, Eventinfo* ev);
    static void LORIXLog(void* context, Eventinfo* ev);
    static void LORIXFWLog(void* context, Eventinfo* ev);
    static void LORIXDeleteXML(void* context);

    // Opens lca.db and prepares the insert of an alert (the run does it before the engine starts;
    // the benchmark and tests drive the alert path without an engine). False when it does not open.
    bool OpenDatabase();
    void SetIdMap(IdMap ids) { m_IdMap = std::move(ids); }
    const std::string& GetDatabasePath() const { return m_DbPath; }
    // What the thread holds, for tests.
    const IdMap& GetIdMap() const { return m_IdMap; }
    const LorixHostConfig& GetHostConfig() const { return *m_pHostConfig; }
    CSyslogger& GetSyslogger() { return m_Syslogger; }
    // The storage warnings are remembered per process; tests start each case afresh.
    static void ResetStorageWarnings();

    static constexpr const char* s_Trace = "LCA";

protected:
    void OnRun() override;
    void OnExit() override;

private:
    // What LORIXExit throws; OnRun catches it, so the thread base never sees it.
    struct SEngineExit {};

    void RemoveXMLFiles();
    void Alert(Eventinfo* ev);
    bool MayStore();
    void Store(const Eventinfo* ev, uint32_t managerId, const std::string& fullLog);
    bool IsStopping() const;
    static int StopRequested(void* context);
    void RunEngine();

    CSyslogger m_Syslogger;
    std::string m_DbPath;
    int64_t m_DbMaxBytes;
    int64_t m_PageSize = 4096;
    int m_SyslogClipLevel = 0;
    int m_StorageClipLevel = 0;
    std::unique_ptr<CDeleteOnDestroyFileOutputStream> m_pConfStream, m_pDecoderStream, m_pRuleStream;
    std::atomic<int> m_RuleCount{0};
    std::atomic<int> m_DecoderCount{0};
    uint32_t m_AlertCount = 0;
    std::atomic<int> m_MinFreeDiskMb{5};
    // The engine keeps a pointer to it while it runs; zero-filled at construction.
    std::unique_ptr<LorixHostConfig> m_pHostConfig;
    // Who the thread is to the test observer: a serial number, never shared with a later thread the
    // way a reused address would be.
    uintptr_t m_Identity;
    static std::atomic<uintptr_t> s_NextIdentity;
    std::string m_DataDir;
    std::unique_ptr<CSqliteDatabase> m_pDb;
    std::unique_ptr<CSqliteStatement> m_pInsert;
    std::atomic<bool> m_bFinished{true};
    bool m_bExited = false;
    IdMap m_IdMap;
    std::vector<char> m_Line;

    static bool s_bTraceEnabled;
    static bool s_bTraceTrapEnabled;
    static std::string s_TraceTrap;
    static bool s_bDiskFull;
    static int32_t s_WarnedOfLowDiskMb;
    static bool s_bReportedDbOverflow;
};

}  // namespace GFAgent

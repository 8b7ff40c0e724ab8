#include "agent/app/AgentApp.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>

#include "agent/comm/CommandHandler.h"
#include "agent/comm/ConnectionThread.h"
#include "agent/comm/CreateDiagnosticThread.h"
#include "agent/comm/InterfaceWatcherThread.h"
#include "agent/comm/ListenThread.h"
#include "agent/comm/ScheduledTaskThread.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentLogWatcher.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/FileUtil.h"
#include "qvacore/Files.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/events/AntiMalware.h"
#include "agent/events/LogReaderThread.h"
#include "agent/events/Nvs.h"
#include "agent/events/SSLCertThread.h"
#include "agent/integrity/SystemIntegrityThread.h"
#include "agent/loginspect/LogInspectionThread.h"
#include "agent/update/UpdateThread.h"
#include "qvacore/CrashHandler.h"
#include "qvacore/Log.h"
#include "qvacore/Setup.h"
#include "qvacore/Settings.h"
#include "qvacore/Time.h"

using namespace GFAgent;

namespace {

CAgentApp* g_pApp = nullptr;
// The signal that asked for the stop; traced by the main thread, since a handler may not trace.
std::atomic<int> g_CaughtSignal{0};

void SleepMsec(unsigned msec)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(msec));
}

}  // namespace

CAgentApp::CAgentApp() : m_StartTime(time(nullptr)), m_StartTicks(QvaCore::SystemTickCount())
{
    g_pApp = this;
    Publish(this);
    CSqliteDatabase::SetTerminateFlag(&m_bTerminate);
}

CAgentApp::~CAgentApp()
{
    QvaCore::LogTrace(s_Trace, "~CAgentApp");
    // A thread still held (OnExit never ran) may reach the application while it starts: stop it first.
    StopWorkerThreads();
    m_pSettings.reset();
    if (m_pLogWatcher) {
        QvaCore::CLogTarget::SetActiveTarget(m_pPreviousLogTarget);
        m_pLogWatcher.reset();
    }
    CSqliteDatabase::ShutdownSQLite();
    CSqliteDatabase::SetTerminateFlag(nullptr);
    RemovePidFile();
    Withdraw(this);
    if (g_pApp == this)
        g_pApp = nullptr;
}

void CAgentApp::StartEventLog()
{
    // From here on every log message can become an agent event.
    if (m_pLogWatcher)
        return;
    m_pLogWatcher = std::make_unique<CAgentLogWatcher>(m_AppName, m_bDebug);
    m_pLogWatcher->SetEchoErrors(true);  // until the daemon detaches from its terminal
    m_pPreviousLogTarget = QvaCore::CLogTarget::SetActiveTarget(m_pLogWatcher.get());
}

int CAgentApp::Run(int argc, char** argv)
{
    // A peer that goes away must never kill the daemon: writes to it fail with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    if (!ParseCommandLine(argc, argv))
        return 1;
    // The pid lock comes before anything else: a start refused because an agent runs already touches
    // no database and writes no event into the running agent's log.
    if (m_PidFile.empty())
        m_PidFile = "/var/run/" + m_AppName + ".pid";
    if (!m_bTestMode && !m_bRescue && !AcquirePidFile())
        return 1;
    if (!OnInit())
        return 1;
    int result = OnRun();
    if (result == kAlreadyRunning)
        return 1;
    OnExit();
    return result;
}

bool CAgentApp::OnInit()
{
    m_VendorName = "Lanterra Inc.";
    m_ProductName = "Quorvane Agent";
    tzset();

    if (chdir(m_WorkDir.c_str()) != 0) {
        QvaCore::LogSysError("Unable to change to the working directory %.128s", m_WorkDir.c_str());
        return false;
    }
    QvaCore::InitCrashHandler(m_CrashFile);

    // Trace: to standard error in a debug run, else to the file that the settings name, if any.
    std::string traceFile;
    if (m_bDebug) {
        QvaCore::SetTraceToStderr();
    } else if (m_pSettings && m_pSettings->Read("Trace.file_name", &traceFile) && !traceFile.empty()) {
        MakeSecureDirectory(m_WorkDir + "/log");
        QvaCore::SetTraceFile(m_WorkDir + "/log/" + traceFile);
    }

    StartEventLog();

    try {
        CSqliteDatabase::InitializeSQLite();
    } catch (const CSqliteException& e) {
        QvaCore::LogError("!3010!%s", e.what());
        return false;
    }
    auto databasesFailed = [] {
        QvaCore::LogError("!3010!The agent does not start: a database could not be opened, checked or brought up "
                          "to date (see the messages before this one).");
        return false;
    };
    if (!PerformSchemaManagement(true, false))
        return databasesFailed();
    // A key that does not open here stops the start with nothing changed (the reason is on the console
    // and in the event log).
    if (!InitDbEncryptionKey())
        return false;
    PersistentDataRead();
    if (!PerformSchemaManagement(false, true))
        return databasesFailed();
    if (!InitSSL())
        return false;

    QvaCore::LogMessage("5005|");
    unsigned long version = OpenSSL_version_num();
    QvaCore::LogMessage("5000|9.0.0.5505|%ld.%ld.%ld.%ld|%.64s|%d", (version >> 28) & 0xf, (version >> 20) & 0xff,
                        (version >> 12) & 0xff, (version >> 4) & 0xff, OpenSSL_version(OPENSSL_VERSION), 1);
    return true;
}

bool CAgentApp::PerformSchemaManagement(bool plain, bool encrypted)
{
    return GFAgent::PerformSchemaManagement(plain, encrypted);
}

std::vector<SDatabaseInfo> CAgentApp::GetDatabaseInfo(const QvaCore::CRunnable* thread, int& errorCode,
                                                       std::string& errorText) const
{
    static const struct {
        int id;
        const char* name;
    } kDatabases[] = {{DB_AGENT, "qv_agent"}, {DB_INTEGRITY, "si"}, {DB_LOGINSPECTION, "lca"},
                      {DB_ANTIMALWARE, "am"}, {DB_NORVESSA, "nvs"}};
    std::vector<SDatabaseInfo> infos;
    for (const auto& database : kDatabases) {
        if (auto info = GetDbInfo(thread, database.id, errorCode, errorText)) {
            info->name = database.name;
            infos.push_back(std::move(*info));
        }
    }
    return infos;
}

int CAgentApp::OnRun()
{
    if (m_bRescue)
        return 0;
    return MainLoop();
}

void CAgentApp::Terminate(bool bUserRequestedShutdown)
{
    QvaCore::LogTrace(s_Trace, "CAgentApp::Terminate(bUserRequestedShutdown=%d)", bUserRequestedShutdown ? 1 : 0);
    m_bTerminate = true;
}

void CAgentApp::SignalHandler(int signal)
{
    // Only async-signal-safe work here: the main thread traces the signal when it sees the flag.
    if ((signal != SIGINT && signal != SIGTERM) || !g_pApp || g_pApp->m_bTerminate.load())
        return;
    g_CaughtSignal = signal;
    g_pApp->m_bTerminate = true;
}

void CAgentApp::ReportCaughtSignal()
{
    int signal = g_CaughtSignal.exchange(0);
    if (signal == 0)
        return;
    QvaCore::LogTrace(s_Trace, "Caught signal %d - exiting.", signal);
    QvaCore::LogTrace(s_Trace, "CAgentApp::Terminate(bUserRequestedShutdown=%d)", 1);
}

void CAgentApp::InitSignalHandlers()
{
    auto install = [](int signal, void (*handler)(int), int flags) {
        struct sigaction action = {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = flags;
        sigaction(signal, &action, nullptr);
    };
    install(SIGINT, &CAgentApp::SignalHandler, SA_RESTART);
    install(SIGTERM, &CAgentApp::SignalHandler, SA_RESTART);
    install(QvaCore::CRunnable::SigThreadDelete, &CAgentApp::SignalHandler, 0);  // so blocking calls return
    install(SIGHUP, SIG_IGN, SA_RESTART);
    install(SIGALRM, &CAgentApp::SignalHandler, 0);
    install(SIGPIPE, SIG_IGN, SA_RESTART);
}

bool CAgentApp::AcquirePidFile()
{
    // The pid file is locked for the daemon's whole life: a second agent finds it locked and stops,
    // while a file left by an agent that died holds no lock and does not block a restart.
    int flags = m_bDebug ? O_RDONLY : O_RDWR | O_CREAT;
    int fd = open(m_PidFile.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (m_bDebug && errno == ENOENT)
            return true;  // a debug run writes no pid file; nothing there to check
        // Without a pid file of its own an agent could not tell whether another one runs.
        QvaCore::LogSysError("Unable to open the pid file %.128s", m_PidFile.c_str());
        return false;
    }
    if (flock(fd, (m_bDebug ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        close(fd);
        QvaCore::LogError("Error: %.128s present, qv_agent is probably already running.", m_PidFile.c_str());
        return false;
    }
    if (m_bDebug) {
        close(fd);  // checked only; a debug run neither keeps nor writes the pid file
        return true;
    }
    m_PidFd = fd;
    return true;
}

void CAgentApp::WritePidFile()
{
    if (m_PidFd < 0)
        return;
    char text[32];
    int size = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(m_PidFd, 0) != 0 || pwrite(m_PidFd, text, static_cast<size_t>(size), 0) != size)
        QvaCore::LogSysError("Unable to write the pid file %.128s", m_PidFile.c_str());
}

void CAgentApp::RemovePidFile()
{
    // Only the owner removes it: another agent's pid file is never touched.
    if (m_PidFd < 0)
        return;
    unlink(m_PidFile.c_str());
    close(m_PidFd);
    m_PidFd = -1;
}

void CAgentApp::NoteStartupFailure(const std::string& reason)
{
    std::lock_guard<std::mutex> lock(m_StartupLock);
    if (m_StartupFailure.empty())
        m_StartupFailure = reason;
}

void CAgentApp::ReportStartup(int status, const std::string& reason)
{
    if (m_StartupReport < 0)
        return;
    std::string text = reason;
    if (status != 0 && text.empty()) {
        std::lock_guard<std::mutex> lock(m_StartupLock);
        text = m_StartupFailure.empty() ? "the agent stopped during start-up; see the agent events" : m_StartupFailure;
    }
    std::string message(1, static_cast<char>(status));
    message += text;
    // A message this short goes whole into the pipe; a failed write means the starting command is gone.
    [[maybe_unused]] ssize_t written = write(m_StartupReport, message.data(), message.size());
    close(m_StartupReport);
    m_StartupReport = -1;
}

int CAgentApp::AwaitStartup(int reportFd, int stderrFd, int timeoutMs)
{
    auto say = [stderrFd](const std::string& line) {
        if (stderrFd < 0)
            return;
        std::string text = "qv_agent: " + line + "\n";
        if (write(stderrFd, text.data(), text.size()) < 0)
            return;  // nobody reads the caller's standard error any more
    };
    if (reportFd < 0)
        return 0;  // no pipe: the old way, the daemon's events tell
    std::string message;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            say("still starting after " + std::to_string(timeoutMs / 1000) + " s; see the agent events");
            return 0;
        }
        pollfd p{reportFd, POLLIN, 0};
        int n = poll(&p, 1, left);
        if (n == 0 || (n < 0 && errno == EINTR))
            continue;
        char buffer[512];
        ssize_t got = n < 0 ? -1 : read(reportFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;  // the daemon closed its end: it reported, or it is gone
        message.append(buffer, static_cast<size_t>(got));
    }
    if (message.empty()) {
        say("the agent ended during start-up; see the agent events");
        return 1;
    }
    int status = static_cast<unsigned char>(message[0]);
    if (status != 0)
        say(message.substr(1));
    return status;
}

void CAgentApp::WaitWhileStarting(const std::function<bool()>& notReady)
{
    while (notReady() && !m_bTerminate)
        SleepMsec(250);
}

int CAgentApp::MainLoop()
{
    QvaCore::LogTrace(s_Trace, "MainLoop() enter");
    mode_t previousUmask = umask(066);
    struct UmaskRestore {
        mode_t mask;
        ~UmaskRestore() { umask(mask); }
    } restoreUmask{previousUmask};

    auto reopen = [](int fd, const char* mode) {
        FILE* stream = fd == 0 ? stdin : fd == 1 ? stdout : stderr;
        if (!freopen("/dev/null", mode, stream))
            QvaCore::LogSysError("Unable to redirect descriptor %d to /dev/null", fd);
    };
    // The starting command keeps the caller's standard error to say why a start failed.
    int callerStderr = m_bDebug ? -1 : fcntl(2, F_DUPFD_CLOEXEC, 3);
    reopen(0, "r");
    reopen(1, "w");
    if (!m_bDebug) {
        if (m_pLogWatcher)
            m_pLogWatcher->SetEchoErrors(false);
        reopen(2, "w");
    }

    if (m_PidFile.empty())
        m_PidFile = "/var/run/" + m_AppName + ".pid";
    if (!m_bTestMode && m_PidFd < 0 && !AcquirePidFile())
        return kAlreadyRunning;

    if (!m_bDebug) {
        // No SQLite handle may cross the fork: the event log's connection is closed first.
        if (m_pLogWatcher)
            m_pLogWatcher->ReleaseDatabase();
        fflush(nullptr);
        int report[2] = {-1, -1};
        if (pipe2(report, O_CLOEXEC) != 0)
            report[0] = report[1] = -1;
        pid_t child = fork();
        if (child < 0) {
            perror("fork()");
            return 1;
        }
        if (child > 0) {
            close(report[1]);
            _exit(AwaitStartup(report[0], callerStderr, kStartupReportMs));
        }
        if (report[0] >= 0)
            close(report[0]);
        if (callerStderr >= 0)
            close(callerStderr);
        m_StartupReport = report[1];
    }
    // A debug run stays in its terminal's session, so that Ctrl-C reaches it.
    if (!m_bDebug)
        setsid();
    QvaCore_Init();
    // A stop request during start-up is honoured in order, not by the default action of the signal.
    InitSignalHandlers();

    if (!LoadSecurityConfig()) {
        ReportStartup(4, "the configuration file " + m_ConfigFile + " is not readable and writable");
        return 4;
    }
    auto configThread = Held(m_pConfigThread);
    WaitWhileStarting([&configThread] { return configThread && !configThread->getConfigOK(); });
    if (!m_bTerminate) {
        ApplyConfigHostMetaData();
        CAntiMalware::Init();
        GFAgent::CCommandHandler::Init();
        auto listener = std::make_shared<CListenThread>();
        listener->start(50, true);
        Hold(m_pListenThread, listener);
        WaitWhileStarting([&listener] { return !listener->IsListening(); });
    }
    ReportStartup(m_bTerminate ? 1 : 0, std::string());
    if (!m_bTerminate) {
        auto watcher = std::make_shared<CInterfaceWatcherThread>();
        watcher->start(50, true);
        Hold(m_pInterfaceWatcher, std::move(watcher));
        auto reader = std::make_shared<CLogReaderThread>();
        reader->start(80, true);
        Hold(m_pLogReaderThread, std::move(reader));
        if (!m_bTestMode) {
            auto keyThread = std::make_shared<CSSLCertThread>();
            keyThread->start(80, true);
            Hold(m_pSSLCertThread, std::move(keyThread));
        }
        StartSystemIntegrityThread();
        StartLogInspectionThread();
        StartAuThread();
        if (!m_bTestMode)
            CNvs::Start();
        StartRelayServer();
        StartScheduledTaskThread();
        InitSignalHandlers();
        if (!m_bDebug && !m_bTestMode && !m_bTerminate)
            WritePidFile();
        // A host crash since the last start is recorded (reboot detection: this platform reports no
        // boot time).
        if (!m_bTestMode && !m_bTerminate)
            CCreateDiagnosticThread::CheckForCrashAndSaveSnapshot();
        if (m_bTestMode)
            StartTestModeDataGenThread();
        while (!m_bTerminate)
            SleepMsec(500);
    }
    ReportCaughtSignal();
    QvaCore::LogTrace(s_Trace, "MainLoop() exit");
    return 0;
}

bool CAgentApp::LoadSecurityConfig()
{
    if (FileExists(m_ConfigFile)) {
        QvaCore::SecureFileOrDirectory(m_ConfigFile);
        if (access(m_ConfigFile.c_str(), R_OK | W_OK) != 0) {
            QvaCore::LogError("Unable to access the following configuration file for read and write: %.128s",
                              m_ConfigFile.c_str());
            return false;
        }
    }
    auto thread = std::make_shared<CConfigUpdateThread>();
    thread->start(50, true);
    Hold(m_pConfigThread, std::move(thread));
    return true;
}

void CAgentApp::StopThread(QvaCore::CRunnable* thread)
{
    if (!thread)
        return;
    std::string name = thread->GetThreadName();
    QvaCore::LogTrace(s_Trace, "Shutting down %.64s...", name.c_str());
    if (thread->isRunning()) {
        thread->requestExit();
        thread->interrupt();
        while (thread->isRunning())
            SleepMsec(10);
    }
    thread->join();
    QvaCore::LogTrace(s_Trace, "%.64s terminated", name.c_str());
}

template <class T>
void CAgentApp::StopAndDelete(std::shared_ptr<T>& slot)
{
    std::shared_ptr<T> thread;
    {
        std::lock_guard<std::mutex> lock(m_ThreadLock);
        thread.swap(slot);
    }
    StopThread(thread.get());
}

void CAgentApp::StartSystemIntegrityThread()
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    auto current = Held(m_pSystemIntegrityThread);
    if (current && current->isRunning())
        return;
    StopAndDelete(m_pSystemIntegrityThread);
    if (m_bTerminate)
        return;
    auto thread = std::make_shared<CSystemIntegrityThread>();
    thread->start(50, true);
    if (TakeIntegrityBaselineDue())
        thread->OnSystemIntegrityCommand(true, "");  // si.db was made anew in place of a damaged one
    Hold(m_pSystemIntegrityThread, std::move(thread));
}

void CAgentApp::StopSystemIntegrityThread()
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    StopAndDelete(m_pSystemIntegrityThread);
}

void CAgentApp::StartLogInspectionThread()
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    if (m_bTerminate)
        return;
    // A thread left in the slot is stopped first, never dropped while it runs.
    StopLogInspectionThread();
    auto thread = std::make_shared<CLogInspectionThread>();
    if (thread->IsEngineReady())
        thread->start(50, true);
    Hold(m_pLogInspectionThread, std::move(thread));
}

void CAgentApp::StopLogInspectionThread()
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    std::shared_ptr<CLogInspectionThread> thread;
    {
        std::lock_guard<std::mutex> lock(m_ThreadLock);
        thread.swap(m_pLogInspectionThread);
    }
    if (!thread)
        return;
    if (thread->isRunning()) {
        thread->StopThread();
        while (thread->isRunning())
            SleepMsec(100);
    }
    thread->join();
}

void CAgentApp::StartAuThread()
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    if (m_bTestMode || Held(m_pAuThread) || !m_bRelayEnabled || m_bTerminate)
        return;
    auto thread = std::make_shared<CCurrentFeedThread>();
    thread->start(50, true);
    Hold(m_pAuThread, std::move(thread));
}

void CAgentApp::StopAuThread()
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    StopAndDelete(m_pAuThread);
}

void CAgentApp::StartRelayServer()
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    if (!m_bRelayEnabled || Held(m_pRelayServer) || m_bTerminate)
        return;
    auto thread = std::make_shared<CRelayServer>();
    CCommandHandler::AddRelayCommands();
    thread->start(50, true);
    Hold(m_pRelayServer, std::move(thread));
}

void CAgentApp::StopRelayServer()
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    StopAndDelete(m_pRelayServer);
}

void CAgentApp::StartScheduledTaskThread()
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    if (Held(m_pScheduledTaskThread) || m_bTerminate)
        return;
    auto thread = std::make_shared<CScheduledTaskThread>();
    thread->start(50, true);
    Hold(m_pScheduledTaskThread, std::move(thread));
}

void CAgentApp::StopScheduledTaskThread()
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    StopAndDelete(m_pScheduledTaskThread);
}

void CAgentApp::StopWorkerThreads()
{
    // Ask the directly owned threads to finish while the others are stopped one by one.
    std::shared_ptr<QvaCore::CRunnable> early[] = {Held(m_pListenThread), Held(m_pInterfaceWatcher),
                                                   Held(m_pLogReaderThread), Held(m_pSSLCertThread)};
    for (const auto& thread : early)
        if (thread)
            thread->requestExit();
    StopTestModeDataGenThread();

    StopAndDelete(m_pListenThread);
    StopAndDelete(m_pInterfaceWatcher);
    StopSystemIntegrityThread();
    StopAndDelete(m_pLogReaderThread);
    StopLogInspectionThread();
    StopAndDelete(m_pSSLCertThread);
    StopAuThread();
    StopRelayServer();
    StopScheduledTaskThread();
    CNvs::Stop();
    StopAndDelete(m_pConfigThread);  // last: the others may still ask it for the configuration
}

int CAgentApp::OnExit()
{
    QvaCore::LogTrace(s_Trace, "OnExit() enter");
    StopWorkerThreads();
    // No session runs any more: the command table can go.
    GFAgent::CConnectionThread::RemoveAllProtocolCommands();
    ClearGroupAndUserLookupCache();

    QvaCore_Term();
    QvaCore::OpenSSLThreadShutdown();

    QvaCore::LogMessage("5003|");
    QvaCore::LogMessage("5006|");
    PersistentDataWrite();
    RemovePidFile();
    QvaCore::LogTrace(s_Trace, "OnExit() exit");
    return 0;
}

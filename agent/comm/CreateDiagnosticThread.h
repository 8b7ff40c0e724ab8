#pragma once
// Builds one diagnostic package in the diagnostic directory: "<token>.tmp" while it is built, then
// "<token>.zip". The package holds the agent's settings, databases and configuration (the filter XML
// and the database key only enveloped to the support certificate), logs, the process list, the
// state-capture script's output, recorded crash data and the module's state dumps, each as the
// request's items ask. The same class keeps the crash record and cleans up unclaimed packages.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvacore/Runnable.h"

namespace QvaCore {
class CZipWriter;
}

namespace GFAgent {

class CCreateDiagnosticThread : public QvaCore::CRunnable {
public:
    enum DiagnosticItem : uint32_t {
        DUMP = 0x01,  // recorded crash files and the snapshots
        IDFL = 0x02,  // nothing on this platform
        LOGS = 0x04,  // the firewall/IPS event log
        PCAP = 0x08,  // the packet-capture log
        PROC = 0x10,  // the running processes
        SAPI = 0x20,  // nothing on this platform
        SYSI = 0x40,  // the state-capture script's output and system log files
        DRVR = 0x80,  // the module's state dumps
    };
    enum SnapshotFile { SnapshotConfig = 0, SnapshotSettings = 1, SnapshotSystem = 2 };

    CCreateDiagnosticThread(uint32_t items, uint64_t sizeLimit, std::string diagDir);
    ~CCreateDiagnosticThread() override;
    std::string GetThreadName() const override { return "CCreateDiagnosticThread"; }

    bool IsStarted() const { return m_bStarted.load(); }
    // Started, but the archive could not be written: the package is never served.
    bool IsFailed() const { return m_bFailed.load(); }
    const std::string& GetToken() const { return m_Token; }
    int GetStatusCode() const;
    std::string GetStatusText() const;
    // The finished package of a token.
    static std::string PackagePath(const std::string& diagDir, const std::string& token);

    // The newest usable kernel crash dump named by the dump configuration: its time and the kernel and
    // memory images, in that order. False, and nothing changed, when there is none.
    static bool CrashHappened(time_t& when, std::vector<std::string>& files, const std::string& configFile);
    // The same with the dump configuration in use ("/etc/dumpadm.conf" unless tests set another), then,
    // when that finds none, kdump-tools' layout (below).
    static bool CrashHappened(time_t& when, std::vector<std::string>& files);
    static void SetDumpConfigFile(const std::string& path);
    // Linux with Debian's kdump-tools: the crash kernel's settings ("/etc/default/kdump-tools", where
    // present: USE_KDUMP, KDUMP_COREDIR) and the dump directory used without one ("/var/crash"). Each
    // crash is a directory "<stamp>" there holding "dump.<stamp>" (the memory image) and, when the
    // crash kernel could write it, "dmesg.<stamp>" (the kernel's log); files receive the log, when
    // present, then the memory image.
    static bool KdumpCrashHappened(time_t& when, std::vector<std::string>& files, const std::string& settingsFile,
                                   const std::string& crashDir);
    static void SetKdumpPaths(const std::string& settingsFile, const std::string& crashDir);

    // At start-up: a crash of the last 24 hours not yet recorded is written to "lastCrash.ini" with
    // its files; an activated agent also keeps the snapshots, logs event 3700 and asks for an early
    // heartbeat. Without any crash dump the record goes.
    static void CheckForCrashAndSaveSnapshot();
    // The snapshot files in the diagnostic directory: "config.p7", "<program>.ini", "sysFolder.ini";
    // an index out of range gives the first.
    static std::string GetSnapshotFile(int index);

    // Removes the packages ("tmp" and "zip" files) of the application's diagnostic directory that are
    // older than 4 hours: nobody fetched them.
    static void CleanUpUnclaimedReports();
    static void CleanUpUnclaimedReports(const std::string& diagDir, time_t now);

    // The filter XML of the current configuration as PKCS#7 enveloped data (DER) for the support
    // certificate. With `isError` set the stream holds the reason instead. Null when there is no
    // configuration thread or the XML could not be written.
    static std::unique_ptr<std::string> GetEncryptedConfig(bool& isError);
    // Envelopes `plain` for the support certificate with the first available of AES-256, AES-128 and
    // 3DES (CBC); DER, or PEM when `pem`. False with the reason in `error`.
    static bool EncryptForSupport(const std::string& plain, bool pem, std::string& out, std::string& error);

    // A token no package of this run nor any file of the directory has: digits, at least the time in
    // seconds.
    static std::string NextToken(const std::string& diagDir);
    // A file shipped beside the program: beside the program path it was started by, else beside the
    // running program (/proc/self/exe, or s_ProgramFileForTest when set).
    static std::string CompanionFile(const std::string& name);
    static std::string s_ProgramFileForTest;
    // A settings file's text with every secret removed: the value of each key that names an account,
    // password, pass phrase, secret or credential is left empty, so is the value of each attribute so
    // named within a value (root's PacketFilterSettings=standbySecret1="..."), and a user part in a URL
    // value ("//user:pw@") goes.
    static std::string ScrubSettings(const std::string& text);

    // Tests: a started package stays in progress until this is cleared or the thread is stopped.
    static std::atomic<bool> s_HoldForTest;

    static constexpr const char* s_Trace = "Diag";
    static constexpr const char* s_OurZipFolder = "Agent";

protected:
    void OnRun() override;
    void OnExit() override;

private:
    bool Stopping();
    void Fail(int code, const std::string& text);
    // A part the package lacks, and why; listed in "skipped.txt" and the event of the package.
    void Skip(const std::string& step, const std::string& why);
    // One entry from memory; generated content carries the current time (or `mtime` when given).
    bool AddFromBuffer(const std::string& name, const std::string& subfolder, std::string data, bool text,
                       uint32_t mode = 0644, time_t mtime = 0);
    // One file under its own name (or `entryName`); false only when it cannot be read.
    bool AddFromLocalFile(const std::string& path, bool text, const std::string& subfolder, bool missingOk,
                          const std::string& entryName = "");
    // The same read into memory now (for files removed before the archive is written); a missing
    // file adds nothing. A `database` this process may hold open is read through SQLite's file
    // layer (CSqliteDatabase::CFileReader), never opened and closed here, and not now: it is
    // deflated as it is read when the archive is written.
    bool AddFromLocalFileNow(const std::string& path, bool text, const std::string& subfolder, bool database = false);
    // A settings file through ScrubSettings; a missing file adds nothing.
    bool AddSettingsFile(const std::string& path, const std::string& subfolder);
    // The compiled rules as the module loaded them, their key words (the standby pulse's) zeroed;
    // an image of a layout this agent does not read goes as a note. A missing file adds nothing.
    bool AddCompiledConfiguration(const std::string& path);
    std::string EntryName(const std::string& subfolder, const std::string& name) const;
    std::string TooLargeNote(const std::string& entry, uint64_t length, const std::string& localPath) const;

    bool AddBaseContent();
    bool AddLogs();
    bool AddProcesses();
    bool AddWindirFiles();
    bool AddSystemInfo();
    bool AddCrashDump();
    // After a package carried every recorded crash file: the record keeps only its time.
    void ForgetDeliveredCrash();
    bool AddDriverContent();
    bool AddSecurityConfiguration();
    bool AddLogInspectionXML();
    bool AddUpdateInformation();

    uint32_t m_Items;
    uint64_t m_SizeLimit;
    std::string m_DiagDir;
    std::string m_Token;
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bFailed{false};
    bool m_bCrashDelivered = false;
    std::vector<std::string> m_Skipped;
    mutable std::mutex m_StatusLock;
    int m_StatusCode = 0;
    std::string m_StatusText;
    std::unique_ptr<QvaCore::CZipWriter> m_pZip;
};

}  // namespace GFAgent

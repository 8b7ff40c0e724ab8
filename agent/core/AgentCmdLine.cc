// The agent's command line and the paths of every file it keeps.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agent/core/AgentServices.h"
#include "agent/core/FileUtil.h"
#include "qvacore/Files.h"
#include "agent/core/PlatformInfo.h"
#include "agent/core/SqliteDatabase.h"
#include "qvacore/CmdLine.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"
#include "qvacore/Util.h"

using namespace GFAgent;

namespace {

// A path of the command line made absolute against the directory the agent was started in, and
// normalised ("~" is the home directory): the agent later changes into its working directory, where
// a relative path would name another file.
std::filesystem::path AbsolutePath(std::string path)
{
    if (path == "~" || path.rfind("~/", 0) == 0) {
        const char* home = getenv("HOME");
        path = std::string(home ? home : "") + path.substr(1);
    }
    return std::filesystem::absolute(path).lexically_normal();
}

// The program path made absolute and normalised.
std::filesystem::path ProgramPath(const std::string& argv0)
{
    if (argv0.find('/') == std::string::npos) {
        // Found through PATH: the running image tells where it lies.
        std::error_code error;
        auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (!error)
            return self;
    }
    return AbsolutePath(argv0);
}

std::string WithSlash(std::string dir)
{
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

}  // namespace

void CAgentServices::OnInitCmdLine(QvaCore::CCmdLineParser& parser)
{
    using QvaCore::CmdLineType;
    parser.AddStandard();
    parser.AddOption('c', "qvc", "full path to the payload compiler binary");
    parser.AddSwitch('d', "debug", "debug mode - prevents the program from forking on Unix");
    parser.AddOption('l', "libdir", "directory where this instance's updatable library files are stored");
    parser.AddOption('p', "port", "the TCP port to listen on (default 4118)", CmdLineType::Number);
    parser.AddSwitch('t', "testmode", "test mode - prevents the program from trying to talk to the drivers");
    parser.AddOption('w', "workdir", "working directory where this instance's data files are stored");
    parser.AddSwitch('r', "rescue", "rescue mode - for disaster rescue");
    parser.AddOption('P', "password", "rescue mode - password for authentication in rescue mode");
    parser.AddOption('R', "restore", "rescue mode - restore quarantined file");
    parser.AddOption('H', "harden", "rescue mode - config harden agent option (1: enable, 0: disable)",
                     CmdLineType::Number);
}

bool CAgentServices::ParseCommandLine(int argc, char** argv)
{
    QvaCore::CCmdLineParser parser(argc, argv);
    OnInitCmdLine(parser);
    const int parsed = parser.Parse();
    // The rescue password stays the agent's: every user reads a process's arguments in /proc.
    parser.BlankValues({"password"}, argc, argv);
    if (parsed != 0)
        return false;
    return OnCmdLineParsed(parser, argc > 0 ? argv[0] : "qv_agent");
}

bool CAgentServices::OnCmdLineParsed(QvaCore::CCmdLineParser& parser, const std::string& programPath)
{
    namespace fs = std::filesystem;
    const fs::path program = ProgramPath(programPath);
    m_ProgramDir = program.parent_path().string();
    m_AppName = program.filename().string();
    m_ProgramName = program.stem().string();
    const std::string exedir = WithSlash(m_ProgramDir);
    const std::string& n = m_ProgramName;
    m_PlatformFile = exedir + n + ".platform";
    SetPlatformFile(m_PlatformFile);

    // Every path option is made absolute here, before the working directory becomes the current one.
    std::string value;
    // (A directory passes the access test but is no program.)
    std::error_code error;
    if (parser.Found("qvc", &value) && !value.empty() && access(value.c_str(), R_OK | X_OK) == 0 &&
        std::filesystem::is_regular_file(value, error))
        m_CompilerPath = AbsolutePath(value).string();
    else
        m_CompilerPath = exedir + "qvc";
    m_ScriptPluginPath = exedir + "libLuaScript.so";

    m_WorkDir = parser.Found("workdir", &value) && !value.empty() ? AbsolutePath(value).string() : m_ProgramDir;
    if (m_WorkDir.size() > 1 && m_WorkDir.back() == '/')
        m_WorkDir.pop_back();
    if (!FileExists(m_WorkDir))
        MakeSecureDirectory(m_WorkDir);
    const std::string wd = WithSlash(m_WorkDir);

    m_ConfigFile = wd + n + ".config";
    if (FileExists(m_ConfigFile) && !std::ifstream(m_ConfigFile)) {
        QvaCore::LogError("Unable to access file %.128s", m_ConfigFile.c_str());
        return false;
    }
    m_VmotionFile = wd + n + ".vmotion";
    m_QuarantineDir = wd + "quarantined/";

    m_LibDir = parser.Found("libdir", &value) && !value.empty() ? AbsolutePath(value).string() : wd + "lib/";
    const std::string marker = WithSlash(m_LibDir) + "_QVUPGRADEDTO";
    if (FileExists(m_LibDir)) {
        // After an upgrade the shipped libraries replace the updated ones; the marker stays until
        // a copy succeeds.
        if (FileExists(marker) && QvaCore::CopyDirectory(m_LibDir, exedir + "lib", true))
            std::remove(marker.c_str());
    } else {
        QvaCore::CopyDirectory(m_LibDir, exedir + "lib", false);
    }

    m_SettingsFile = wd + n + ".ini";
    bool settingsExisted = FileExists(m_SettingsFile);
    m_pSettings = std::make_unique<QvaCore::CSettings>(m_SettingsFile);
    m_pSettings->SetUmask(077);
    QvaCore::CSettings::Set(m_pSettings.get());
    if (settingsExisted)
        QvaCore::SecureFileOrDirectory(m_SettingsFile);

    m_AgentDb = wd + n + ".db";
    m_LogFile = wd + n + ".log";
    m_VersionFile = wd + n + ".version";
    m_AgentCert = wd + n + ".crt";
    m_ManagerCaCert = wd + QvaCore::Format("%.64s_qvm", n.c_str()) + ".crt";
    m_SiDb = wd + "si.db";
    m_LcaDb = wd + "lca.db";
    m_AmDb = wd + "am.db";
    m_NvsDb = wd + "nvs.db";
    CSqliteDatabase::SetDatabaseFilename(DB_AGENT, m_AgentDb);
    CSqliteDatabase::SetDatabaseFilename(DB_LOGINSPECTION, m_LcaDb);
    CSqliteDatabase::SetDatabaseFilename(DB_INTEGRITY, m_SiDb);
    CSqliteDatabase::SetDatabaseFilename(DB_ANTIMALWARE, m_AmDb);
    CSqliteDatabase::SetDatabaseFilename(DB_NORVESSA, m_NvsDb);

    m_DiagDir = wd + "diag/";
    if (!FileExists(m_DiagDir))
        MakeSecureDirectory(m_DiagDir);
    QvaCore::StrCopy(m_CrashFile, (wd + n + ".core").c_str());

    m_bDebug = parser.Found("debug");
    m_bTestMode = parser.Found("testmode");

    long number = 0;
    if (parser.Found("port", &number)) {
        m_ListenPort = static_cast<uint16_t>(number);  // stored as given, cut to 16 bits
    } else if (long long port; m_pSettings->Read("ListenPort", &port)) {
        if (port < 1 || port > 65535)
            QvaCore::LogWarning("ListenPort value out of range (1-65535).  Reverting to default value of %d",
                                m_ListenPort);
        else
            m_ListenPort = static_cast<uint16_t>(port);
    }

    m_bRescue = parser.Found("rescue");
    if (!parser.Found("password", &m_RescuePassword))
        m_RescuePassword.clear();
    if (parser.Found("restore", &value)) {
        m_RescueCommand = "restore";
        m_RescueArgument = value;
    } else if (parser.Found("harden", &number)) {
        if (number != 0 && number != 1) {
            parser.Usage();
            return false;
        }
        m_RescueCommand = "harden";
        m_RescueArgument += static_cast<char>('0' + number);
    }
    return true;
}

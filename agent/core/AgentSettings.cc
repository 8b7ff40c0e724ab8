// The agent's small persistent state: the Settings table of the agent database and the keys of the
// settings file that are read at start and written at exit.

#include <regex.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>

#include "agent/core/AgentServices.h"
#include "agent/core/AgentLogWatcher.h"
#include "agent/core/FileUtil.h"
#include "qvacore/Files.h"
#include "agent/core/SqliteDatabase.h"
#include "keyhold/sealed.h"
#include "qvacore/Log.h"
#include "qvacore/http.h"
#include "qvacore/Settings.h"

using namespace GFAgent;

namespace {

// Runs one statement on its own connection to the agent database; false when the database cannot be
// opened or the statement fails.
template <class Body>
bool WithSettingsStatement(bool readOnly, const char* sql, Body body)
{
    CSqliteDatabase db;
    if (!db.Open(DB_AGENT, JOURNALMODE_WAL, readOnly))
        return false;
    try {
        CSqliteStatement statement = db.Prepare(sql);
        return body(statement);
    } catch (const CSqliteException&) {
        return false;
    }
}

bool ParseDecimal(const std::string& text, long long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    value = parsed;
    return true;
}

}  // namespace

std::string CAgentServices::GetSetting(const std::string& name) const
{
    std::string value;
    WithSettingsStatement(true, "SELECT [value] FROM Settings WHERE [name]=?1;", [&](CSqliteStatement& statement) {
        statement.Bind(1, name);
        if (statement.Step())
            value = statement.GetText(0);
        return true;
    });
    return value;
}

bool CAgentServices::GetSetting(const std::string& name, int& value) const
{
    long long parsed = 0;
    if (!ParseDecimal(GetSetting(name), parsed) || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

bool CAgentServices::GetSetting(const std::string& name, std::vector<uint8_t>& value) const
{
    return WithSettingsStatement(true, "SELECT [valueBinary] FROM Settings WHERE [name]=?1;",
                                 [&](CSqliteStatement& statement) {
                                     statement.Bind(1, name);
                                     if (!statement.Step())
                                         return false;
                                     value = statement.GetBlob(0);
                                     return true;
                                 });
}

std::vector<std::string> CAgentServices::SettingNames(const std::string& prefix) const
{
    std::vector<std::string> names;
    WithSettingsStatement(true, "SELECT [name] FROM Settings WHERE substr([name], 1, length(?1)) = ?1 ORDER BY [name];",
                          [&](CSqliteStatement& statement) {
                              statement.Bind(1, prefix);
                              while (statement.Step())
                                  names.push_back(statement.GetText(0));
                              return true;
                          });
    return names;
}

void CAgentServices::DeleteSetting(const std::string& name) const
{
    WithSettingsStatement(false, "DELETE FROM [Settings] WHERE [name]=?1;", [&](CSqliteStatement& statement) {
        statement.Bind(1, name);
        statement.ExecuteUpdate();
        return true;
    });
}

void CAgentServices::StoreSetting(const std::string& name, const std::string& value) const
{
    WithSettingsStatement(false, "INSERT OR REPLACE INTO [Settings] ([name],[value]) VALUES (?1,?2);",
                          [&](CSqliteStatement& statement) {
                              statement.Bind(1, name);
                              statement.Bind(2, value);
                              statement.ExecuteUpdate();
                              return true;
                          });
}

void CAgentServices::StoreSetting(const std::string& name, const std::vector<uint8_t>& value) const
{
    WithSettingsStatement(false, "INSERT OR REPLACE INTO [Settings] ([name],[valueBinary]) VALUES (?1,?2);",
                          [&](CSqliteStatement& statement) {
                              statement.Bind(1, name);
                              statement.BindBlob(2, value);
                              statement.ExecuteUpdate();
                              return true;
                          });
}

void CAgentServices::StoreSetting(const std::string& name, int value) const
{
    StoreSetting(name, std::to_string(value));
}

std::string CAgentServices::GetProxyAccount() const
{
    QvaCore::CSettings* settings = m_pSettings.get();
    std::string text, envelope;
    if (!settings || !settings->Read(kSealedProxyAccountKey, &text) || !QvaCore::fromBase64String(text, envelope))
        return std::string();
    std::vector<uint8_t> plain;
    if (!Keyhold::Open(std::vector<uint8_t>(envelope.begin(), envelope.end()), plain))
        return std::string();
    std::string account(plain.begin(), plain.end());
    OPENSSL_cleanse(plain.data(), plain.size());
    return account;
}

bool CAgentServices::SetProxyAccount(const std::string& account) const
{
    QvaCore::CSettings* settings = m_pSettings.get();
    if (!settings)
        return false;
    if (account.empty()) {
        settings->DeleteEntry(kSealedProxyAccountKey);
    } else {
        std::vector<uint8_t> plain(account.begin(), account.end()), envelope;
        bool sealed = Keyhold::Seal(plain, envelope);
        OPENSSL_cleanse(plain.data(), plain.size());
        if (!sealed)
            return false;
        settings->Write(kSealedProxyAccountKey,
                        QvaCore::toBase64String(std::string_view(reinterpret_cast<const char*>(envelope.data()),
                                                                 envelope.size())));
    }
    settings->DeleteEntry(kProxyAccountKey);
    settings->Flush();
    QvaCore::SecureFileOrDirectory(m_SettingsFile);
    return true;
}

void CAgentServices::SealClearProxyAccount() const
{
    QvaCore::CSettings* settings = m_pSettings.get();
    if (!settings)
        return;
    std::string clear;
    bool inFile = settings->Read(kProxyAccountKey, &clear);
    std::string inDatabase = GetSetting(kProxyAccountKey);
    if (!inFile && inDatabase.empty())
        return;
    if (clear.empty())
        clear = inDatabase;
    if (!SetProxyAccount(clear)) {
        QvaCore::LogError("The proxy account could not be sealed; it stays as it was.");
        return;
    }
    WithSettingsStatement(false, "DELETE FROM [Settings] WHERE [name]=?1;", [](CSqliteStatement& statement) {
        statement.Bind(1, std::string(kProxyAccountKey));
        statement.ExecuteUpdate();
        return true;
    });
    OPENSSL_cleanse(clear.data(), clear.size());
}

void CAgentServices::PersistentDataRead()
{
    QvaCore::CSettings* settings = m_pSettings.get();
    if (!settings)
        return;
    // Saved events go into the event log; the key goes only once they are stored, and a value that
    // does not parse stays as it is.
    std::string saved;
    if (settings->Read("Events", &saved)) {
        GFRpc::CAgentEvents events;
        if (events.Parse(saved) && !events.empty() && CAgentLogWatcher::FromINI(events))
            settings->DeleteEntry("Events");
    }
    settings->DeleteEntry("Interfaces");
    settings->DeleteEntry("PacketCounters");
    settings->DeleteEntry("PayloadCounters");
    SealClearProxyAccount();
    settings->Flush();
    QvaCore::SecureFileOrDirectory(m_SettingsFile);

    // CommSize raises the message limit in KiB; it never lowers it, and a size beyond what the limit
    // can hold is refused.
    long long kib = 0;
    std::string commSize;
    if (settings->Read("CommSize", &commSize) && ParseDecimal(commSize, kib)) {
        if (kib > INT32_MAX / 1024)
            QvaCore::LogWarning("CommSize value %lld is too large; the message limit stays at %d bytes", kib,
                                m_CommSize);
        else if (kib * 1024 >= m_CommSize)
            m_CommSize = static_cast<int32_t>(kib * 1024);
    }

    long long number = 0;
    m_bRelayEnabled = settings->Read("RelayServer/Enabled", &number) && number != 0;
    number = 0;
    m_bRelayPatternOnly = settings->Read("RelayServer/PatternOnly", &number) && number != 0;
    if (!settings->Read("RelayServer/IPv4Addr", &m_RelayIPv4Addr))
        m_RelayIPv4Addr.clear();
    if (!settings->Read("RelayServer/IPv6Addr", &m_RelayIPv6Addr))
        m_RelayIPv6Addr.clear();
    m_LastAgentToMgr = settings->ReadLong("LastAgentToMgr", 0);
    m_LastMgrToAgent = settings->ReadLong("LastMgrToAgent", 0);
    std::string text;
    if (settings->Read("LastMgrVersion", &text))
        SetLastMgrVersion(text);
    if (settings->Read("Trace", &text)) {
        std::vector<std::string> masks;
        Tokenize(masks, text, " \t\n");
        for (const auto& mask : masks)
            QvaCore::AddTraceMask(mask);
    }
}

void CAgentServices::PersistentDataWrite()
{
    QvaCore::CSettings* settings = m_pSettings.get();
    if (!settings)
        return;
    // "Events" stays until the event log replays saved events at start; deleting it now would lose them.
    settings->Write("LastAgentToMgr", static_cast<long long>(m_LastAgentToMgr.load()));
    settings->Write("LastMgrToAgent", static_cast<long long>(m_LastMgrToAgent.load()));
    {
        std::lock_guard lock(m_MgrVersionLock);
        settings->Write("LastMgrVersion", m_LastMgrVersion);
    }
    settings->Flush();
    QvaCore::SecureFileOrDirectory(m_SettingsFile);
}

void CAgentServices::SetLastMgrVersion(const std::string& version)
{
    struct CompiledVersionPattern {
        regex_t regex;
        bool ok;
        CompiledVersionPattern()
        {
            ok = regcomp(&regex, "[(]([[:digit:]]+)[.]([[:digit:]]+)[.]([[:digit:]]+)[)]", REG_EXTENDED) == 0;
        }
        ~CompiledVersionPattern()
        {
            if (ok)
                regfree(&regex);
        }
    };
    static const CompiledVersionPattern pattern;

    std::lock_guard lock(m_MgrVersionLock);
    m_LastMgrVersion = version;
    m_MgrMajor = m_MgrMinor = m_MgrBuild = 0;
    if (version.rfind("QVM", 0) != 0 || !pattern.ok)
        return;
    regmatch_t match[4];
    if (regexec(&pattern.regex, version.c_str(), 4, match, 0) != 0)
        return;
    auto group = [&](int i) {
        return static_cast<unsigned>(std::strtoul(version.substr(static_cast<size_t>(match[i].rm_so),
                                                                 static_cast<size_t>(match[i].rm_eo - match[i].rm_so))
                                                      .c_str(),
                                                  nullptr, 10));
    };
    m_MgrMajor = group(1);
    m_MgrMinor = group(2);
    m_MgrBuild = group(3);
}

void CAgentServices::GetLastMgrVersion(int& major, int& minor, int& build) const
{
    std::lock_guard lock(m_MgrVersionLock);
    bool known = m_MgrMajor != 0;
    major = known ? static_cast<int>(m_MgrMajor) : 0;
    minor = known ? static_cast<int>(m_MgrMinor) : 0;
    build = known ? static_cast<int>(m_MgrBuild) : 0;
}

bool CAgentServices::ManagerVersionIsGreaterOrEqual(int major, int minor, int build) const
{
    int haveMajor = 0;
    int haveMinor = 0;
    int haveBuild = 0;
    GetLastMgrVersion(haveMajor, haveMinor, haveBuild);
    if (haveMajor != major)
        return haveMajor > major;
    if (haveMinor != minor)
        return haveMinor > minor;
    return haveBuild >= build;
}

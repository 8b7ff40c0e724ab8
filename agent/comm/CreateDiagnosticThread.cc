#include "agent/comm/CreateDiagnosticThread.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <streambuf>
#include <strings.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "agent/comm/DriverDumps.h"
#include "agent/comm/SupportCertificate.h"
#include "agent/comm/gf_dump.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/loginspect/DeleteOnDestroyFileOutputStream.h"
#include "agent/loginspect/LogInspectionThread.h"
#include "agent/update/UpdateThread.h"
#include "common/byteorder.h"
#include "compiler/cfg/records.h"
#include "gfrpc/secconfig.h"
#include "qvacore/Files.h"
#include "qvacore/Log.h"
#include "qvacore/Process.h"
#include "qvacore/Settings.h"
#include "qvacore/Util.h"
#include "qvacore/records.h"
#include "qvacore/zip.h"

namespace GFAgent {

namespace {

const char* const kTrace = CCreateDiagnosticThread::s_Trace;

std::mutex g_DumpConfigLock;
std::string g_DumpConfigFile = "/etc/dumpadm.conf";
std::string g_KdumpSettingsFile = "/etc/default/kdump-tools";
std::string g_KdumpCrashDir = "/var/crash";

// The application's diagnostic directory without its trailing slash ("diag" without an application).
std::string DiagDir()
{
    CAgentServices* app = wxGetAppPtr();
    std::string dir = app && !app->GetDiagDir().empty() ? app->GetDiagDir() : "diag";
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string BaseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file a user may have named (a crash folder is often writable by all): opened without following a
// link in its last part and without waiting on a FIFO, and kept only when it is a regular file.
int OpenRegular(const std::string& path, struct stat& st)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool ReadWhole(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return !in.bad();
}

// Counts what is written (the first pass learns the size of the XML).
class CCountingBuf : public std::streambuf {
public:
    size_t count = 0;

protected:
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof())
            count++;
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override
    {
        count += static_cast<size_t>(n);
        return n;
    }
};

// Writes into a buffer reserved once, so that the plain text is never copied by a reallocation and
// can be cleansed in one place.
class CFixedBuf : public std::streambuf {
public:
    explicit CFixedBuf(size_t capacity) { m_Data.reserve(capacity); }
    ~CFixedBuf() override { Cleanse(); }
    std::string& Data() { return m_Data; }
    bool Overflowed() const { return m_bOverflow; }
    void Cleanse()
    {
        if (!m_Data.empty())
            OPENSSL_cleanse(m_Data.data(), m_Data.size());
        m_Data.clear();
    }

protected:
    int_type overflow(int_type c) override
    {
        if (c == traits_type::eof())
            return traits_type::not_eof(c);
        char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        if (m_Data.size() + static_cast<size_t>(n) > m_Data.capacity()) {
            m_bOverflow = true;
            return 0;
        }
        m_Data.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    std::string m_Data;
    bool m_bOverflow = false;
};

// A database file this process may hold open, read through SQLite's file layer (a plain open and
// close of it would release the locks our connections hold).
class CDatabaseEntryReader : public QvaCore::CZipEntryReader {
public:
    explicit CDatabaseEntryReader(std::string path) : m_Path(std::move(path)) {}
    bool Open() override { return m_File.Open(m_Path); }
    int64_t Read(void* buf, size_t len) override { return m_File.Read(buf, len); }
    void Close() override { m_File.Close(); }

private:
    std::string m_Path;
    CSqliteDatabase::CFileReader m_File;
};

const EVP_CIPHER* SupportCipher()
{
    for (const char* name : {"aes-256-cbc", "aes-128-cbc", "des-ede3-cbc"})
        if (const EVP_CIPHER* cipher = EVP_get_cipherbyname(name))
            return cipher;
    return nullptr;
}

std::string OpenSslErrors()
{
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace

std::atomic<bool> CCreateDiagnosticThread::s_HoldForTest{false};
std::string CCreateDiagnosticThread::s_ProgramFileForTest;

CCreateDiagnosticThread::CCreateDiagnosticThread(uint32_t items, uint64_t sizeLimit, std::string diagDir)
    : m_Items(items), m_SizeLimit(sizeLimit), m_DiagDir(std::move(diagDir))
{
    while (m_DiagDir.size() > 1 && m_DiagDir.back() == '/')
        m_DiagDir.pop_back();
    m_Token = NextToken(m_DiagDir);
}

std::string CCreateDiagnosticThread::NextToken(const std::string& diagDir)
{
    // The time in seconds, but never a token given before in this run nor one whose files exist:
    // two packages of one second must not share a name.
    static std::mutex lock;
    static uint64_t last = 0;
    std::lock_guard<std::mutex> guard(lock);
    uint64_t token = std::max<uint64_t>(static_cast<uint64_t>(time(nullptr)), last + 1);
    for (;; ++token) {
        std::string base = diagDir + "/" + std::to_string(token);
        if (access((base + ".tmp").c_str(), F_OK) != 0 && access((base + ".zip").c_str(), F_OK) != 0 &&
            access(base.c_str(), F_OK) != 0)
            break;
    }
    last = token;
    return std::to_string(token);
}

std::string CCreateDiagnosticThread::CompanionFile(const std::string& name)
{
    // Beside the program as started, else beside the running program itself: an agent started through
    // a symlink finds its files where it was installed.
    CAgentServices* app = wxGetAppPtr();
    std::string given = (app ? app->GetProgramDir() : std::string(".")) + "/" + name;
    if (access(given.c_str(), F_OK) == 0)
        return given;
    std::error_code ec;
    std::filesystem::path exe = s_ProgramFileForTest.empty() ? std::filesystem::read_symlink("/proc/self/exe", ec)
                                                             : std::filesystem::path(s_ProgramFileForTest);
    if (!ec) {
        std::string beside = (exe.parent_path() / name).string();
        if (access(beside.c_str(), F_OK) == 0)
            return beside;
    }
    return given;
}

void CCreateDiagnosticThread::Skip(const std::string& step, const std::string& why)
{
    m_Skipped.push_back(step + ": " + why);
}

CCreateDiagnosticThread::~CCreateDiagnosticThread()
{
    requestExit();
    interrupt();
    join();
}

std::string CCreateDiagnosticThread::PackagePath(const std::string& diagDir, const std::string& token)
{
    std::string dir = diagDir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir + "/" + token + ".zip";
}

int CCreateDiagnosticThread::GetStatusCode() const
{
    std::lock_guard lock(m_StatusLock);
    return m_StatusCode;
}

std::string CCreateDiagnosticThread::GetStatusText() const
{
    std::lock_guard lock(m_StatusLock);
    return m_StatusText;
}

void CCreateDiagnosticThread::Fail(int code, const std::string& text)
{
    std::lock_guard lock(m_StatusLock);
    m_StatusCode = code;
    m_StatusText = text;
}

bool CCreateDiagnosticThread::Stopping()
{
    CAgentServices* app = wxGetAppPtr();
    return IsExitRequested() || (app && app->IsTerminating());
}

std::string CCreateDiagnosticThread::EntryName(const std::string& subfolder, const std::string& name) const
{
    return std::string(s_OurZipFolder) + "/" + (subfolder.empty() ? "" : subfolder + "/") + name;
}

std::string CCreateDiagnosticThread::TooLargeNote(const std::string& entry, uint64_t length,
                                                  const std::string& localPath) const
{
    std::string note = QvaCore::Format("File '%s' is too large (%llu bytes).\nIt has been omitted from the report.\n",
                                       entry.c_str(), static_cast<unsigned long long>(length));
    if (!localPath.empty())
        note += "Local path: " + localPath + "\n";
    return note;
}

bool CCreateDiagnosticThread::AddFromBuffer(const std::string& name, const std::string& subfolder, std::string data,
                                            bool text, uint32_t mode, time_t mtime)
{
    std::string entry = EntryName(subfolder, name);
    QvaCore::LogTrace(kTrace, "Compressing and adding data for zip entry '%s'", entry.c_str());
    QvaCore::CZipEntryOptions options;
    options.mode = mode;
    options.text = text;
    options.mtime = mtime ? mtime : time(nullptr);
    if (data.size() > m_SizeLimit) {
        options.text = true;
        options.comment = "Content too large";
        uint64_t length = data.size();
        data = TooLargeNote(entry, length, "");
    }
    if (!m_pZip->AddBuffer(entry, std::move(data), options)) {
        QvaCore::LogError("Unable to add '%s' to the package: %s", entry.c_str(), m_pZip->Error().c_str());
        return false;
    }
    return !Stopping();
}

bool CCreateDiagnosticThread::AddFromLocalFile(const std::string& path, bool text, const std::string& subfolder,
                                               bool missingOk, const std::string& entryName)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return missingOk;
    // Regular files only (a pipe or device would block or never end; a link may lead to what its
    // maker could not read); never waiting on the open. What stands at the name otherwise is left
    // out, and the package goes on.
    if (!S_ISREG(st.st_mode)) {
        QvaCore::LogWarning("'%s' is not a regular file: it is not packed", path.c_str());
        return !Stopping();
    }
    int fd = OpenRegular(path, st);
    if (fd < 0) {
        QvaCore::LogError("Unable to open '%s' for the package", path.c_str());
        return false;
    }
    close(fd);
    std::string entry = EntryName(subfolder, entryName.empty() ? BaseName(path) : entryName);
    QvaCore::LogTrace(kTrace, "Adding contents of '%s' to zip as '%s'", path.c_str(), entry.c_str());
    QvaCore::LogTrace(kTrace, "Compressing and adding data for zip entry '%s'", entry.c_str());
    QvaCore::CZipEntryOptions options;
    options.mode = st.st_mode & 07777;
    options.mtime = st.st_mtime;
    options.text = text;
    bool added;
    if (static_cast<uint64_t>(st.st_size) > m_SizeLimit) {
        options.text = true;
        options.comment = "Content too large";
        added = m_pZip->AddBuffer(entry, TooLargeNote(entry, static_cast<uint64_t>(st.st_size), path), options);
    } else
        added = m_pZip->AddFile(entry, path, &options);  // read when the archive is written
    if (!added) {
        QvaCore::LogError("Unable to add '%s' to the package: %s", entry.c_str(), m_pZip->Error().c_str());
        return false;
    }
    return !Stopping();
}

namespace {

bool IsNameStart(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}

bool IsNameChar(char c)
{
    return IsNameStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// Empties, in a settings value, the value of every attribute whose name says it holds a secret
// (root's [PacketFilterSettings] line: standbySecret1="..."), quoted with ", ' or the settings file's
// \" (a value in quotes), or unquoted up to a blank; one not closed runs to the end. What lies inside
// another attribute's quotes is that attribute's value.
std::string ScrubAttributes(std::string value)
{
    size_t at = 0;
    while (at < value.size()) {
        if (!IsNameStart(value[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < value.size() && IsNameChar(value[end]))
            ++end;
        const std::string name = value.substr(at, end - at);
        size_t next = value.find_first_not_of(" \t", end);
        if (next == std::string::npos || value[next] != '=') {
            at = end;
            continue;
        }
        size_t from = value.find_first_not_of(" \t", next + 1);
        if (from == std::string::npos)
            break;
        std::string close;
        if (value.compare(from, 2, "\\\"") == 0)
            close = "\\\"";
        else if (value[from] == '"' || value[from] == '\'')
            close = std::string(1, value[from]);
        from += close.size();
        size_t to = close.empty() ? value.find_first_of(" \t", from) : value.find(close, from);
        if (to == std::string::npos)
            to = value.size();
        if (QvaCore::NamesSecret(name)) {
            value.erase(from, to - from);
            to = from;
        }
        at = std::min(value.size(), to + close.size());
    }
    return value;
}

}  // namespace

std::string CCreateDiagnosticThread::ScrubSettings(const std::string& text)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        at = end == std::string::npos ? text.size() : end + 1;
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq == std::string::npos ? 0 : eq);
        if (eq != std::string::npos && line.find_first_not_of(" \t") != line.find('[')) {
            std::string eol = line.substr(line.find_last_not_of("\r\n") + 1);
            std::string value = line.substr(eq + 1, line.size() - eq - 1 - eol.size());
            if (QvaCore::NamesSecret(key)) {
                value.clear();
            } else {
                value = ScrubAttributes(QvaCore::CutUrlCredentials(value, ""));
            }
            line = line.substr(0, eq + 1) + value + eol;
        }
        out += line;
    }
    return out;
}

bool CCreateDiagnosticThread::AddSettingsFile(const std::string& path, const std::string& subfolder)
{
    struct stat st;
    std::string data;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    if (!ReadWhole(path, data)) {
        QvaCore::LogError("Unable to open '%s' for the package", path.c_str());
        return false;
    }
    QvaCore::LogTrace(kTrace, "Adding contents of '%s' to zip as '%s'", path.c_str(),
                      EntryName(subfolder, BaseName(path)).c_str());
    return AddFromBuffer(BaseName(path), subfolder, ScrubSettings(data), true, st.st_mode & 07777, st.st_mtime);
}

bool CCreateDiagnosticThread::AddCompiledConfiguration(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    if (static_cast<uint64_t>(st.st_size) > m_SizeLimit)
        return AddFromLocalFile(path, false, "", true);  // goes as the note that says so
    std::string data;
    if (!ReadWhole(path, data)) {
        QvaCore::LogError("Unable to open '%s' for the package", path.c_str());
        return false;
    }
    const bool ours = data.size() >= sizeof(qvx_config_header) && qv::load_be32(data.data()) == QVX_CFG_REVISION &&
                      qv::load_be32(data.data() + offsetof(qvx_config_header, nsettings)) == QVX_NSETTINGS;
    if (!ours) {
        OPENSSL_cleanse(data.data(), data.size());
        data = "The compiled configuration '" + path + "' (" + std::to_string(st.st_size) +
               " bytes) is of a layout this agent does not read; it is not packed.\r\n";
    } else {
        for (uint32_t id = 0; id < QVX_NSETTINGS; id++)
            if (gf_filter_variable_is_secret(id))
                std::memset(data.data() + offsetof(qvx_config_header, settings) + 4 * size_t(id), 0, 4);
    }
    QvaCore::LogTrace(kTrace, "Adding contents of '%s' to zip as '%s'", path.c_str(),
                      EntryName("", BaseName(path)).c_str());
    return AddFromBuffer(BaseName(path), "", std::move(data), !ours, st.st_mode & 07777, st.st_mtime);
}

bool CCreateDiagnosticThread::AddFromLocalFileNow(const std::string& path, bool text, const std::string& subfolder,
                                                  bool database)
{
    struct stat st;
    std::string data;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    std::string entry = EntryName(subfolder, BaseName(path));
    QvaCore::CZipEntryOptions options;
    options.mode = st.st_mode & 07777;
    options.mtime = st.st_mtime;
    options.text = text;
    if (static_cast<uint64_t>(st.st_size) > m_SizeLimit) {
        options.text = true;
        options.comment = "Content too large";
        data = TooLargeNote(entry, static_cast<uint64_t>(st.st_size), path);
    } else if (database) {
        // Deflated as it is read when the archive is written, never held whole in memory: copying a
        // database of a hundred megabytes into a buffer first cost a tenth of the package's time in
        // page faults and copies. Opened once here, so that a file that cannot be read is left out
        // now rather than failing the archive at its close.
        auto reader = std::make_unique<CDatabaseEntryReader>(path);
        if (!reader->Open()) {
            QvaCore::LogError("Unable to open '%s' for the package", path.c_str());
            return false;
        }
        reader->Close();
        QvaCore::LogTrace(kTrace, "Adding contents of '%s' to zip as '%s'", path.c_str(), entry.c_str());
        if (!m_pZip->AddReader(entry, std::move(reader), options)) {
            QvaCore::LogError("Unable to add '%s' to the package: %s", entry.c_str(), m_pZip->Error().c_str());
            return false;
        }
        return !Stopping();
    } else if (!ReadWhole(path, data)) {
        QvaCore::LogError("Unable to open '%s' for the package", path.c_str());
        return false;
    }
    QvaCore::LogTrace(kTrace, "Adding contents of '%s' to zip as '%s'", path.c_str(), entry.c_str());
    if (!m_pZip->AddBuffer(entry, std::move(data), options)) {
        QvaCore::LogError("Unable to add '%s' to the package: %s", entry.c_str(), m_pZip->Error().c_str());
        return false;
    }
    return !Stopping();
}

bool CCreateDiagnosticThread::EncryptForSupport(const std::string& plain, bool pem, std::string& out, std::string& error)
{
    const EVP_CIPHER* cipher = SupportCipher();
    if (!cipher) {
        error = "Unable to locate a suitable encryption cipher";
        return false;
    }
    const unsigned char* der = kSupportCertificate;
    X509* cert = d2i_X509(nullptr, &der, sizeof kSupportCertificate);
    STACK_OF(X509)* recipients = sk_X509_new_null();
    BIO* in = BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size()));
    BIO* result = BIO_new(BIO_s_mem());
    PKCS7* message = nullptr;
    bool ok = cert && recipients && in && result && sk_X509_push(recipients, cert) > 0;
    if (ok) {
        message = PKCS7_encrypt(recipients, in, cipher, PKCS7_BINARY);
        ok = message && (pem ? PEM_write_bio_PKCS7(result, message) : i2d_PKCS7_bio(result, message)) == 1;
    } else if (cert && (!recipients || sk_X509_num(recipients) == 0))
        X509_free(cert);
    if (ok) {
        char* data = nullptr;
        long length = BIO_get_mem_data(result, &data);
        out.assign(data, static_cast<size_t>(length));
    } else
        error = OpenSslErrors();
    PKCS7_free(message);
    BIO_free(result);
    BIO_free(in);
    if (recipients)
        sk_X509_pop_free(recipients, X509_free);
    return ok;
}

std::unique_ptr<std::string> CCreateDiagnosticThread::GetEncryptedConfig(bool& isError)
{
    isError = true;
    CAgentServices* app = wxGetAppPtr();
    auto config = app ? app->GetConfigUpdateThread() : nullptr;
    if (!config)
        return nullptr;
    if (!SupportCipher()) {
        QvaCore::LogError("Unable to locate a suitable encryption cipher");
        return nullptr;
    }
    GFRpc::CSecurityConfiguration copy;
    config->getSecurityConfiguration(&copy);
    // Support reads the rules the module got, never the keys among them (the standby pulse's), whether
    // they came with the document or from root's settings file.
    copy.EraseSecrets();
    CCountingBuf counting;
    std::ostream countStream(&counting);
    CDriverInterface::LeaveKeysOut(countStream);
    if (!config->WriteRules(&copy, countStream, nullptr))
        return nullptr;
    CFixedBuf plain(counting.count + 256);
    std::ostream plainStream(&plain);
    CDriverInterface::LeaveKeysOut(plainStream);
    if (!config->WriteRules(&copy, plainStream, nullptr) || plain.Overflowed())
        return nullptr;
    auto stream = std::make_unique<std::string>();
    std::string error;
    bool ok = EncryptForSupport(plain.Data(), false, *stream, error);
    plain.Cleanse();
    if (!ok) {
        *stream = "Error encrypting configuration. OpenSSL error data:\n" + error;
        return stream;
    }
    isError = false;
    return stream;
}

bool CCreateDiagnosticThread::AddSecurityConfiguration()
{
    bool isError = true;
    auto stream = GetEncryptedConfig(isError);
    if (!stream)
        return false;
    if (isError)
        return AddFromBuffer("config.err", "", std::move(*stream), true);
    return AddFromBuffer("config.p7", "", std::move(*stream), false);
}

bool CCreateDiagnosticThread::AddLogInspectionXML()
{
    CAgentServices* app = wxGetAppPtr();
    auto config = app ? app->GetConfigUpdateThread() : nullptr;
    if (!config)
        return true;
    GFRpc::CLogInspectionRules rules;
    GFRpc::CLogInspectionDecoders decoders;
    config->getLogInspectionRules(&rules, &decoders);
    if (rules.items.empty() && decoders.items.empty())
        return true;
    CDeleteOnDestroyFileOutputStream conf(m_DiagDir + "/" + CLogInspectionThread::getConfXMLName());
    CDeleteOnDestroyFileOutputStream decoderFile(m_DiagDir + "/" + CLogInspectionThread::getDecodersXMLName());
    CDeleteOnDestroyFileOutputStream ruleFile(m_DiagDir + "/" + CLogInspectionThread::getRulesXMLName());
    if (CLogInspectionThread::BuildXMLConfigFiles(rules, decoders, &conf, &decoderFile, &ruleFile, nullptr) != 0)
        return false;
    // The files go when the streams do, before the archive is written: their contents go in now.
    for (const auto* file : {&conf, &decoderFile, &ruleFile})
        if (!AddFromLocalFileNow(file->GetPath(), true, "LogInspection"))
            return false;
    return true;
}

bool CCreateDiagnosticThread::AddUpdateInformation()
{
    CAgentServices* app = wxGetAppPtr();
    if (!app)
        return true;
    if (auto au = app->GetAuThread())
        if (!AddFromLocalFile(au->GetProductFile(), true, "iCF", true))
            return false;
    // The relay's web configuration and process id; never its key.
    if (auto relay = app->GetRelayServer())
        for (const std::string& path : {relay->GetConfigFile(), relay->GetPidFile()})
            if (!AddFromLocalFile(path, true, "Relay", true))
                return false;
    return true;
}

bool CCreateDiagnosticThread::AddBaseContent()
{
    CAgentServices* app = wxGetAppPtr();
    if (!app)
        return false;
    // Settings files travel with their secrets removed.
    if (!AddSettingsFile(app->GetSettingsFile(), "") || !AddFromLocalFileNow(app->GetAgentDbFile(), false, "", true) ||
        !AddFromLocalFile(app->GetConfigFile(), false, "", true) || !AddSecurityConfiguration() || !AddLogInspectionXML() ||
        !AddCompiledConfiguration(app->GetWorkingDir() + "/config.bin") ||
        !AddSettingsFile(QvaCore::CSettings::GlobalFileFor(app->GetProgramName()), "System") ||
        !AddFromLocalFile(GetSnapshotFile(SnapshotConfig), false, "Snapshot", true) ||
        !AddSettingsFile(GetSnapshotFile(SnapshotSettings), "Snapshot") ||
        !AddSettingsFile(GetSnapshotFile(SnapshotSystem), "Snapshot"))
        return false;
    // The database key leaves the machine only enveloped to the support certificate.
    if (auto key = CSqliteDatabase::GetDatabaseKey()) {
        std::string enveloped, error;
        if (EncryptForSupport(*key, true, enveloped, error))
            AddFromBuffer("db_info.txt", "", std::move(enveloped), true);
        else
            QvaCore::LogError("Unable to envelope the database key: %s", error.c_str());
    }
    auto config = app->GetConfigUpdateThread();
    if (!app->GetSslIsUsingBootstrapCertificate() && config)
        AddFromBuffer("guids.txt", "",
                      "Manager GUID: " + config->getAgentConfigurationQvmGUID() + "\r\nAgent GUID: " +
                          app->GetSslOurCertificateGUIDStr() + "\r\n",
                      true);
    return AddUpdateInformation();
}

bool CCreateDiagnosticThread::AddLogs()
{
    CAgentServices* app = wxGetAppPtr();
    std::string name;
    if ((m_Items & LOGS) && app && app->GetLogFilename(0, name) && !name.empty() &&
        !AddFromLocalFile(name, true, "", true))
        return false;
    name.clear();
    if ((m_Items & PCAP) && app && app->GetLogFilename(2, name) && !name.empty() &&
        !AddFromLocalFile(name, false, "", true))
        return false;
    return true;
}

bool CCreateDiagnosticThread::AddProcesses()
{
    CAgentServices* app = wxGetAppPtr();
    QvaCore::CHostMetaDataQueryResult processes;
    if (!app || !app->GetHmdProcesses(processes)) {
        QvaCore::LogError("Unable to list the running processes");
        return false;
    }
    return AddFromBuffer("RunningProcesses.xml", "", processes.ToXML(), true);
}

bool CCreateDiagnosticThread::AddWindirFiles()
{
    return !Stopping();
}

bool CCreateDiagnosticThread::AddSystemInfo()
{
    QvaCore::LogTrace(kTrace, "AddSystemInfo()");
    CAgentServices* app = wxGetAppPtr();
    if (!app || Stopping())
        return false;
    std::string script = CompanionFile("qva-state-capture.sh");
    if (access(script.c_str(), F_OK) != 0) {
        QvaCore::LogError("Diagnostic script '%s' does not exist!", script.c_str());
        Skip("SYSI", "the script '" + script + "' does not exist");
        return false;
    }
    std::string outputDir = m_DiagDir + "/" + m_Token;
    std::error_code ec;
    std::filesystem::create_directories(outputDir, ec);
    if (ec || chmod(outputDir.c_str(), 0700) != 0)
        return false;
    utsname names;
    std::string system = uname(&names) == 0 ? names.sysname : "Unix";
    // The script is given the output directory; what it prints becomes one more file there.
    QvaCore::CExecResult run = app->Execute(script, {outputDir}, 120000);
    if (!run.Succeeded()) {
        std::filesystem::remove_all(outputDir, ec);
        std::string text = run.started ? run.output : run.error;
        return AddFromBuffer("scriptErrorOutput.txt", "", text, true);
    }
    {
        std::ofstream(outputDir + "/qva-state-capture-output.txt", std::ios::binary) << run.output;
    }
    bool ok = true;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(outputDir, ec))
        if (e.is_regular_file(ec))
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        if (ok && !Stopping())
            ok = AddFromLocalFileNow(file, false, system);
        unlink(file.c_str());
    }
    std::filesystem::remove_all(outputDir, ec);
    // The agent's own logs beside it; what fails here does not end the package.
    std::string work = app->GetWorkingDir();
    AddFromLocalFile(work + "/qv_monitor.log", true, system, true);
    std::vector<std::string> logs;
    for (const auto& e : std::filesystem::directory_iterator(work + "/log", ec))
        if (e.is_regular_file(ec))
            logs.push_back(e.path().string());
    std::sort(logs.begin(), logs.end());
    for (const auto& file : logs)
        AddFromLocalFile(file, false, system, true);
    AddFromLocalFile(work + "/am/diagnostic.log", true, system, true);
    return ok;
}

bool CCreateDiagnosticThread::AddDriverContent()
{
    CAgentServices* app = wxGetAppPtr();
    auto config = app ? app->GetConfigUpdateThread() : nullptr;
    if (!config)
        return false;
    std::vector<std::pair<std::string, std::string>> entries;
    bool complete = GFAgent::AddDriverContent(*config, entries);
    for (auto& [name, text] : entries)
        if (!AddFromBuffer(name, "", std::move(text), true))
            return false;
    return complete;
}

std::string CCreateDiagnosticThread::GetSnapshotFile(int index)
{
    CAgentServices* app = wxGetAppPtr();
    std::string dir = DiagDir();
    std::string program = app ? app->GetProgramName() : "qv_agent";
    switch (index) {
    case SnapshotSettings:
        return dir + "/" + program + ".ini";
    case SnapshotSystem:
        return dir + "/sysFolder.ini";
    default:
        return dir + "/config.p7";
    }
}

static std::string CrashRecordFile()
{
    return DiagDir() + "/lastCrash.ini";
}

void CCreateDiagnosticThread::SetDumpConfigFile(const std::string& path)
{
    std::lock_guard lock(g_DumpConfigLock);
    g_DumpConfigFile = path;
}

void CCreateDiagnosticThread::SetKdumpPaths(const std::string& settingsFile, const std::string& crashDir)
{
    std::lock_guard lock(g_DumpConfigLock);
    g_KdumpSettingsFile = settingsFile;
    g_KdumpCrashDir = crashDir;
}

bool CCreateDiagnosticThread::CrashHappened(time_t& when, std::vector<std::string>& files)
{
    std::string config, kdumpSettings, kdumpDir;
    {
        std::lock_guard lock(g_DumpConfigLock);
        config = g_DumpConfigFile;
        kdumpSettings = g_KdumpSettingsFile;
        kdumpDir = g_KdumpCrashDir;
    }
    return CrashHappened(when, files, config) || KdumpCrashHappened(when, files, kdumpSettings, kdumpDir);
}

void CCreateDiagnosticThread::CheckForCrashAndSaveSnapshot()
{
    CAgentServices* app = wxGetAppPtr();
    if (!app)
        return;
    std::string record = CrashRecordFile();
    time_t when = 0;
    std::vector<std::string> files;
    if (!CrashHappened(when, files)) {
        QvaCore::LogTrace(kTrace, "No crash dumps found on this machine.");
        unlink(record.c_str());
        return;
    }
    time_t now = time(nullptr);
    if (static_cast<int64_t>(now) - static_cast<int64_t>(when) > 86400) {
        QvaCore::LogTrace(kTrace, "Most recent crash is more than 24 hours old - ignoring it.");
        return;
    }
    long long seconds = when < 0 ? -1 : static_cast<long long>(when);
    std::error_code ec;
    std::filesystem::create_directories(DiagDir(), ec);
    {
        QvaCore::CSettings crash(record);
        long long known = 0;
        if (crash.Read("time", &known)) {
            if (known >= seconds)
                return;
        } else if (seconds <= 0)
            return;
        crash.DeleteGroup("Files");
        crash.Write("time", seconds);
        for (size_t i = 0; i < files.size(); i++)
            crash.Write("Files/" + std::to_string(i), files[i]);
        crash.Flush();
    }
    QvaCore::SecureFileOrDirectory(record);
    if (!app->IsActivated())
        return;
    bool isError = true;
    if (auto stream = GetEncryptedConfig(isError); stream && !isError) {
        std::ofstream out(GetSnapshotFile(SnapshotConfig), std::ios::binary | std::ios::trunc);
        out << *stream;
    }
    // The snapshots keep the settings without their secrets, like every package that carries them.
    auto copy = [](const std::string& from, const std::string& to) {
        std::string text;
        if (access(from.c_str(), F_OK) != 0 || !ReadWhole(from, text))
            return;
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << ScrubSettings(text);
        out.close();
        QvaCore::SecureFileOrDirectory(to);
    };
    copy(app->GetSettingsFile(), GetSnapshotFile(SnapshotSettings));
    copy(QvaCore::CSettings::GlobalFileFor(app->GetProgramName()), GetSnapshotFile(SnapshotSystem));
    QvaCore::LogWarning("3700|%lld", seconds);
    app->UpdateLastHeartbeatTimestamp(true);
}

bool CCreateDiagnosticThread::AddCrashDump()
{
    std::string record = CrashRecordFile();
    if (access(record.c_str(), F_OK) != 0)
        return true;
    QvaCore::LogTrace(kTrace, "AddCrashDump() - checking for saved crash data.");
    QvaCore::CSettings crash(record);
    bool delivered = true;
    for (const auto& key : crash.GetEntries("Files")) {
        std::string path;
        if (!crash.Read("Files/" + key, &path))
            continue;
        if (!AddFromLocalFile(path, false, "CrashDump", true))
            return false;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > m_SizeLimit)
            delivered = false;  // went in as a note: keep the record for a later package
    }
    // Once the archive is written, the record forgets the files and the snapshots go.
    m_bCrashDelivered = delivered;
    return true;
}

void CCreateDiagnosticThread::ForgetDeliveredCrash()
{
    QvaCore::CSettings crash(CrashRecordFile());
    crash.DeleteGroup("Files");
    crash.Flush();
    for (int i = SnapshotConfig; i <= SnapshotSystem; i++)
        unlink(GetSnapshotFile(i).c_str());
}

void CCreateDiagnosticThread::OnRun()
{
    QvaCore::LogTrace(kTrace, "OnRun()");
    mkdir(m_DiagDir.c_str(), 0700);
    std::string temporary = m_DiagDir + "/" + m_Token + ".tmp";
    if (access(temporary.c_str(), F_OK) == 0) {
        Fail(500, "File '" + temporary + "' exists");
        return;
    }
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int error = errno;
        Fail(500, "Unable to create file '" + temporary + "'");
        QvaCore::LogError("3005|fopen(%s)|Error %d - %s", temporary.c_str(), error, strerror(error));
        return;
    }
    close(fd);
    m_bStarted = true;
    QvaCore::LogTrace(kTrace, "Initialized OK - collecting info in '%s'", temporary.c_str());
    m_pZip = std::make_unique<QvaCore::CZipWriter>();
    if (!m_pZip->Open(temporary)) {
        Fail(500, "Unable to write the package: " + m_pZip->Error());
        m_bFailed = true;
        return;
    }
    // A part that fails does not take the later ones with it; the package names what it lacks and why.
    struct Part {
        const char* name;
        uint32_t items;  // 0: always
        bool (CCreateDiagnosticThread::*add)();
    };
    static const Part kParts[] = {
        {"base content", 0, &CCreateDiagnosticThread::AddBaseContent},
        {"LOGS/PCAP", LOGS | PCAP, &CCreateDiagnosticThread::AddLogs},
        {"PROC", PROC, &CCreateDiagnosticThread::AddProcesses},
        {"IDFL/SAPI", IDFL | SAPI, &CCreateDiagnosticThread::AddWindirFiles},
        {"SYSI", SYSI, &CCreateDiagnosticThread::AddSystemInfo},
        {"DUMP", DUMP, &CCreateDiagnosticThread::AddCrashDump},
        {"DRVR", DRVR, &CCreateDiagnosticThread::AddDriverContent},
    };
    for (const Part& part : kParts) {
        if (part.items && !(m_Items & part.items))
            continue;
        if (Stopping()) {
            Skip(part.name, "the agent is stopping");
            continue;
        }
        size_t before = m_Skipped.size();
        if (!(this->*part.add)() && m_Skipped.size() == before)
            Skip(part.name, "it failed; see the agent events");
    }
    if (!m_Skipped.empty()) {
        std::string list;
        for (const auto& line : m_Skipped)
            list += line + "\n";
        AddFromBuffer("skipped.txt", "", list, true);
        std::string joined = list.substr(0, list.size() - 1);
        std::replace(joined.begin(), joined.end(), '\n', ';');
        QvaCore::LogWarning("Diagnostic package %s is incomplete: %.900s", m_Token.c_str(), joined.c_str());
    }
    while (s_HoldForTest && !TestDestroy(20)) {
    }
    // The files are read and compressed now; a full disk or an unreadable file shows here.
    if (!m_pZip->Close()) {
        Fail(500, "Unable to write the package: " + m_pZip->Error());
        m_bFailed = true;
        QvaCore::LogError("Unable to write the diagnostic package '%s': %s", temporary.c_str(), m_pZip->Error().c_str());
    } else if (m_bCrashDelivered) {
        ForgetDeliveredCrash();
    }
    if (!m_bFailed && access(temporary.c_str(), F_OK) != 0) {
        // An archive without entries is not written at all: an empty one stands in.
        static const char kEmptyZip[22] = {'P', 'K', 5, 6};
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(kEmptyZip, sizeof kEmptyZip);
        if (!out.flush()) {
            Fail(500, "Unable to write the package '" + temporary + "'");
            m_bFailed = true;
        }
    }
    m_pZip.reset();
}

void CCreateDiagnosticThread::OnExit()
{
    std::string temporary = m_DiagDir + "/" + m_Token + ".tmp";
    if (m_bFailed) {
        // A package that could not be written is never served.
        if (unlink(temporary.c_str()) != 0 && errno != ENOENT)
            QvaCore::LogError("Unable to delete '%s'", temporary.c_str());
    } else if (m_bStarted) {
        std::string target = PackagePath(m_DiagDir, m_Token);
        QvaCore::LogTrace(kTrace, "Done! Renaming '%s' -> '%s'", temporary.c_str(), target.c_str());
        if (rename(temporary.c_str(), target.c_str()) != 0) {
            QvaCore::LogError("Unable to rename '%s' to '%s'", temporary.c_str(), target.c_str());
            if (unlink(temporary.c_str()) != 0)
                QvaCore::LogError("Unable to delete '%s'", temporary.c_str());
        }
    }
    QvaCore::CRunnable::OnExit();
}

void CCreateDiagnosticThread::CleanUpUnclaimedReports()
{
    CAgentServices* app = wxGetAppPtr();
    if (app && !app->GetDiagDir().empty())
        CleanUpUnclaimedReports(DiagDir(), time(nullptr));
}

void CCreateDiagnosticThread::CleanUpUnclaimedReports(const std::string& diagDir, time_t now)
{
    time_t cutoff = now - 14400000 / 1000;
    DIR* dir = opendir(diagDir.c_str());
    if (!dir)
        return;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        size_t dot = name.rfind('.');
        if (dot == std::string::npos)
            continue;
        std::string extension = name.substr(dot + 1);
        if (strcasecmp(extension.c_str(), "tmp") != 0 && strcasecmp(extension.c_str(), "zip") != 0)
            continue;
        std::string path = diagDir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime >= cutoff)
            continue;
        QvaCore::LogTrace("Diag", "Removing stale file '%s'", path.c_str());
        unlink(path.c_str());
    }
    closedir(dir);
}

bool CCreateDiagnosticThread::CrashHappened(time_t& when, std::vector<std::string>& files,
                                            const std::string& configFile)
{
    std::ifstream config(configFile);
    std::string line, enable, saveDir;
    bool haveEnable = false, haveDir = false;
    while (std::getline(config, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.pop_back();
        if (key == "DUMPADM_ENABLE" && !haveEnable) {
            haveEnable = true;
            enable = value;
        } else if (key == "DUMPADM_SAVDIR" && !haveDir) {
            haveDir = true;
            saveDir = value;
        }
    }
    if (!haveEnable) {
        QvaCore::LogTrace("Diag", "Dump config file '%s' doesn't exist, or DUMPADM_ENABLE isn't set.", configFile.c_str());
        return false;
    }
    if (strcasecmp(enable.c_str(), "yes") != 0) {
        QvaCore::LogTrace("Diag", "DUMPADM_ENABLE=%s - dumps are not being collected.", enable.c_str());
        return false;
    }
    if (!haveDir) {
        QvaCore::LogTrace("Diag", "DUMPADM_SAVDIR setting doesn't exist in '%s'.", configFile.c_str());
        return false;
    }
    DIR* dir = opendir(saveDir.c_str());
    if (!dir) {
        QvaCore::LogTrace("Diag", "Dumps are configured to use directory '%s', but that directory doesn't exist.",
                          saveDir.c_str());
        return false;
    }
    std::vector<std::string> kernels;
    while (dirent* e = readdir(dir))
        if (std::strncmp(e->d_name, "unix.", 5) == 0)
            kernels.emplace_back(e->d_name);
    closedir(dir);
    std::string kept;
    time_t keptTime = 0;
    bool any = false;
    for (const auto& name : kernels) {
        std::string path = saveDir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            QvaCore::LogSysError("lstat(%s)", path.c_str());
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        any = true;
        QvaCore::LogTrace("Diag", "Crash file %s has mod_time of %lld", path.c_str(), static_cast<long long>(st.st_mtime));
        if (kept.empty() || st.st_mtime > keptTime) {
            kept = name;
            keptTime = st.st_mtime;
        }
    }
    if (!any && kernels.empty()) {
        QvaCore::LogTrace("Diag", "No crash dumps found in directory '%s'.", saveDir.c_str());
        return false;
    }
    if (kept.empty()) {
        // Nothing usable was kept: there is no dump to report.
        QvaCore::LogWarning("Unable to determine which crash file is the most recent.");
        return false;
    }
    std::string suffix = kept.substr(5);
    std::string kernel = saveDir + "/unix." + suffix, memory = saveDir + "/vmcore." + suffix;
    if (access(kernel.c_str(), R_OK) != 0 || access(memory.c_str(), R_OK) != 0) {
        QvaCore::LogWarning("Invalid crash dump - both %s and %s must exist and be readable.", kernel.c_str(),
                            memory.c_str());
        return false;
    }
    files.push_back(kernel);
    files.push_back(memory);
    when = keptTime;
    return true;
}

bool CCreateDiagnosticThread::KdumpCrashHappened(time_t& when, std::vector<std::string>& files,
                                                 const std::string& settingsFile, const std::string& crashDir)
{
    // A shell fragment of assignments: KEY=value, KEY="value" or KEY='value'; comments start with #.
    std::string dumpDir = crashDir, useKdump;
    std::ifstream settings(settingsFile);
    std::string line;
    while (std::getline(settings, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        size_t eq = line.find('=', start);
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(start, eq - start), value = line.substr(eq + 1);
        size_t hash = value.find(" #");
        if (hash != std::string::npos)
            value.erase(hash);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        if (key == "USE_KDUMP")
            useKdump = value;
        else if (key == "KDUMP_COREDIR" && !value.empty())
            dumpDir = value;
    }
    if (!useKdump.empty() && useKdump != "1") {
        QvaCore::LogTrace("Diag", "USE_KDUMP=%s in '%s' - dumps are not being collected.", useKdump.c_str(),
                          settingsFile.c_str());
        return false;
    }
    DIR* dir = opendir(dumpDir.c_str());
    if (!dir) {
        QvaCore::LogTrace("Diag", "Dumps are configured to use directory '%s', but that directory doesn't exist.",
                          dumpDir.c_str());
        return false;
    }
    std::vector<std::string> stamps;
    while (dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            stamps.emplace_back(e->d_name);
    closedir(dir);
    std::sort(stamps.begin(), stamps.end());
    std::string kept;
    time_t keptTime = 0;
    for (const auto& stamp : stamps) {
        // Only the complete dump counts: kdump-tools names an unfinished one "dump-incomplete".
        std::string path = dumpDir + "/" + stamp + "/dump." + stamp;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        QvaCore::LogTrace("Diag", "Crash file %s has mod_time of %lld", path.c_str(), static_cast<long long>(st.st_mtime));
        if (kept.empty() || st.st_mtime > keptTime) {
            kept = stamp;
            keptTime = st.st_mtime;
        }
    }
    if (kept.empty()) {
        QvaCore::LogTrace("Diag", "No crash dumps found in directory '%s'.", dumpDir.c_str());
        return false;
    }
    std::string memory = dumpDir + "/" + kept + "/dump." + kept, log = dumpDir + "/" + kept + "/dmesg." + kept;
    if (access(memory.c_str(), R_OK) != 0) {
        QvaCore::LogWarning("Invalid crash dump - %s must be readable.", memory.c_str());
        return false;
    }
    if (access(log.c_str(), R_OK) == 0)
        files.push_back(log);
    files.push_back(memory);
    when = keptTime;
    return true;
}

}  // namespace GFAgent

#include "agent/update/RelayServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "common/relay_store.h"
#include "gfrpc/components.h"
#include "qvacore/Files.h"
#include "qvacore/Log.h"
#include "qvacore/Process.h"
#include "qvacore/Settings.h"
#include "qvacore/http.h"
#include "qvacore/zip.h"

namespace fs = std::filesystem;

namespace GFAgent {

std::atomic<bool> CRelayServer::s_ManifestUpdated{false};

namespace {

constexpr const char* kTrace = "Relay";
constexpr uint64_t kRotateAbove = 5242880;
constexpr unsigned kProgramTimeoutMs = 60000;
// Uploads to the store's data directory, per client address.
constexpr int kUploadsPerMinute = 6;
constexpr int kUploadBurst = 4;

// The children of the single-threaded process `parent`, as the kernel lists them; none where the
// kernel keeps no such list (the caller then waits for nothing).
std::vector<pid_t> ChildrenOf(pid_t parent)
{
    const std::string task = std::to_string(parent);
    std::ifstream list("/proc/" + task + "/task/" + task + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; list >> child;)
        children.push_back(child);
    return children;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string WithSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

std::string NoSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A directory of the relay: owner-only, or 0711 where nginx's workers (another account) must pass.
void createSecureDirectory(const std::string& path, bool secure, mode_t mode = 0700)
{
    if (!Exists(path))
        mkdir(path.c_str(), 0700);
    if (secure)
        QvaCore::SecureFileOrDirectory(path);
    chmod(path.c_str(), mode);
}

std::string OpenSSLError()
{
    const unsigned long e = ERR_get_error();
    if (e == 0)
        return std::string();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

}  // namespace

// ---- the library binding ----

bool ICFRelayLibrary::Load(const std::string& path)
{
    if (IsLoaded()) {
        QvaCore::LogTrace(kTrace, "Reloading iCF Relay library");
        Unload();
    }
    auto library = std::make_unique<QvaCore::CDynamicLibrary>();
    bool ok = library->Load(path);
#define ICFRELAY_BIND(name, result, args)                                         \
    if (ok) {                                                                     \
        name = reinterpret_cast<name##_fn>(library->GetSymbol(#name));           \
        ok = name != nullptr;                                                     \
    }
    ICFRELAY_FUNCTIONS(ICFRELAY_BIND)
#undef ICFRELAY_BIND
    if (!ok) {
        QvaCore::LogTrace(kTrace, "Failed to load iCF Relay library: %s", library->GetError().c_str());
        return false;
    }
    m_Library = std::move(library);
    QvaCore::LogTrace(kTrace, "Loaded iCF Relay library");
    return true;
}

bool ICFRelayLibrary::Unload()
{
    m_Library.reset();
    return true;
}

bool ICFRelayLibrary::CheckAndUpdateContext(const bool* value)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (value)
        m_bContextAvailable = *value;
    return m_bContextAvailable;
}

// ---- construction ----

CRelayServer::CRelayServer() { Init(); }

CRelayServer::~CRelayServer()
{
    StopWebServer(true);
    if (m_Relay.IsLoaded())
        UnloadiCF();
}

void CRelayServer::Init()
{
    CAgentServices& app = wxGetApp();
    const std::string work = WithSlash(app.GetWorkingDir());
    const std::string program = WithSlash(app.GetProgramDir());
    m_LibDir = WithSlash(app.GetLibDir());
    // nginx's workers run under another account: the way to the store must be passable (0711).
    chmod(NoSlash(work).c_str(), 0711);
    m_RelayDir = work + "relay";
    createSecureDirectory(m_RelayDir, true, 0711);
    createSecureDirectory(m_RelayDir + "/logs", true);
    createSecureDirectory(m_RelayDir + "/temp", false);

    m_WebConfig = m_RelayDir + "/nginx.conf";
    m_PidFile = m_RelayDir + "/nginx.pid";
    m_ErrorLog = m_RelayDir + "/logs/error.log";
    m_AccessLog = m_RelayDir + "/logs/access.log";
    m_CertFile = m_RelayDir + "/qv_relay.pem";
    m_KeyFile = m_RelayDir + "/qv_relay.key";
    m_StoreRoot = m_RelayDir + "/icf";
    createSecureDirectory(m_StoreRoot, true, 0711);
    createSecureDirectory(m_StoreRoot + "/packages", true, 0711);
    createSecureDirectory(m_StoreRoot + "/cache", true, 0711);
    m_UploadDir = m_StoreRoot + "/upload";

    m_RelayLibrary = m_LibDir + QvaCore::CDynamicLibrary::CanonicalizeName("icfrelay");
    m_Manifest = m_LibDir + "qv_relay.manifest";
    m_RelayConfig = m_LibDir + "icfrelay.cfg";
    m_RelayLog = m_LibDir + "icflogs/icfrelay.log";
    m_WebServer = program + "nginx";
    m_Launcher = program + "qvvp";
    m_QvmComponents = work + "qvm_components";
    m_QvmPackage = work + "qvm_components.zip";

    if (auto feed = app.GetAuThread()) {
        feed->RegisterComponentNotifier("qvm component", 22, 2211, PackageQVMComponents, nullptr);
        feed->RegisterComponentNotifier("qvm component", 22, 2213, PackageQVMComponents, nullptr);
        feed->RegisterComponentNotifier("relaymanifest", 22, 2212, ManifestUpdated, nullptr);
        feed->RegisterComponentNotifier("icfrelay", 0, 0, LoadiCFStatic, UnloadiCFStatic);
    }
    MakeCertificate();
    StartWebServer(false);
}

std::wstring CRelayServer::StatusMessage(ICFRELAY_Status status)
{
    wchar_t buffer[ICFRELAY_STATUS_TEXT_BYTES / sizeof(wchar_t)] = {};
    if (m_Relay.IsLoaded())
        m_Relay.ICFRELAY_GetStatusMessage(status, buffer);
    buffer[sizeof buffer / sizeof buffer[0] - 1] = L'\0';
    return buffer;
}

// ---- the library ----

bool CRelayServer::LoadiCF()
{
    static const struct {
        const char* name;
        const char* sub;
    } helpers[] = {{"7z", ""}, {"icfcore", ""}, {"patch", "libs/"}, {"pemro64", "libs/"}};
    for (const auto& h : helpers) {
        const std::string file = QvaCore::CDynamicLibrary::CanonicalizeName(h.name);
        const std::string from = m_LibDir + "icfcore/" + h.sub + file;
        if (!Exists(m_LibDir + file) && Exists(from)) {
            QvaCore::LogTrace(kTrace, "Installing %s library for icfrelay", h.name);
            std::error_code ec;
            fs::copy_file(from, m_LibDir + file, fs::copy_options::overwrite_existing, ec);
        }
    }
    if (!m_Relay.Load(m_RelayLibrary)) {
        QvaCore::LogError("9101|Failed to load relay library");
        return false;
    }
    ICFRELAY_Status status = m_Relay.ICFRELAY_Startup(0);
    if (status <= 0) {
        QvaCore::LogError("9101|Failed to startup relay %d:%s", status, icf::Narrow(StatusMessage(status)).c_str());
        return false;
    }
    ICFRELAY_Version version{};
    status = m_Relay.ICFRELAY_GetVersion(&version);
    if (status <= 0)
        QvaCore::LogError("Failed to retrieve iCF version %d:%s", status, icf::Narrow(StatusMessage(status)).c_str());
    else
        QvaCore::LogTrace(kTrace, "iCF Relay Version: %llu.%llu.%llu", static_cast<unsigned long long>(version.major),
                          static_cast<unsigned long long>(version.minor),
                          static_cast<unsigned long long>(version.build));
    WriteDefaultiCFConfig();
    const std::wstring root = icf::Widen(m_StoreRoot);
    status = m_Relay.ICFRELAY_CreateContext(&m_Context, root.c_str());
    if (status <= 0) {
        QvaCore::LogError("9101|Failed to create relay context. %d:%s", status,
                          icf::Narrow(StatusMessage(status)).c_str());
        m_Relay.ICFRELAY_Shutdown();
        m_Context = nullptr;
        return false;
    }
    m_Relay.UpdateContext(true);
    for (ICFRELAY_EventType e = 0; e <= 3; ++e)
        m_Relay.ICFRELAY_SubscribeEvent(
            m_Context, e,
            [](ICFRELAY_EventType type, ICFRELAY_EventMessage* m, void* user) -> ICFRELAY_EventResult {
                auto* trap = static_cast<CTraceTrap*>(user);
                if (wxGetApp().IsTerminating()) {
                    QvaCore::LogTrace(kTrace, " Cancel Duplicate");
                    return 0;
                }
                const std::string name = m ? icf::Narrow(m->name) : std::string();
                switch (type) {
                case 0:
                    if (m && m->flag == 0) {
                        QvaCore::LogTrace(kTrace, " EventDownloadStart: %s size=%u", name.c_str(), m->size);
                        trap->Log("%s", name.c_str());
                    }
                    break;
                case 1: QvaCore::LogTrace(kTrace, " EventProgress..."); break;
                case 2: QvaCore::LogTrace(kTrace, " EventRemoveBegin: %s", name.c_str()); break;
                case 3:
                    QvaCore::LogTrace(kTrace, " EventRemoveFailed: %s", name.c_str());
                    trap->Log("%s remove failed\n", name.c_str());
                    break;
                default: break;
                }
                return 1;
            },
            &m_TraceTrap);
    return true;
}

bool CRelayServer::UnloadiCF()
{
    if (!m_Relay.IsLoaded())
        return true;
    QvaCore::LogTrace(kTrace, "Unloading Current Feed Relay");
    if (m_Relay.ICFRELAY_DestroyContext && m_Context) {
        m_Relay.UpdateContext(false);
        m_Relay.ICFRELAY_DestroyContext(m_Context);
        m_Context = nullptr;
    }
    if (m_Relay.ICFRELAY_Shutdown)
        m_Relay.ICFRELAY_Shutdown();
    m_Relay.Unload();
    return true;
}

int CRelayServer::LoadiCFStatic()
{
    auto relay = wxGetApp().GetRelayServer();
    if (!relay) {
        QvaCore::LogError("9101|No Relay Server Thread");
        return -1;
    }
    return relay->LoadiCF() ? 0 : 1;
}

int CRelayServer::UnloadiCFStatic()
{
    auto relay = wxGetApp().GetRelayServer();
    if (!relay) {
        QvaCore::LogError("9101|No Relay Server Thread");
        return -1;
    }
    return relay->UnloadiCF() ? 0 : 1;
}

int CRelayServer::ManifestUpdated()
{
    s_ManifestUpdated = true;
    return 0;
}

void CRelayServer::WriteDefaultiCFConfig()
{
    if (Exists(m_RelayConfig))
        return;
    const std::string text =
        "<icfrelay_configuration version=\"1.0\"><network></network><index><fallback_id></fallback_id>"
        "<serverini_id></serverini_id></index><download></download><log> <directory>icflogs</directory> <level>400"
        "</level></log><support></support><feedback><enabled>false</enabled></feedback></icfrelay_configuration>";
    if (!QvaCore::WriteFileAtomic(m_RelayConfig, text, 0600))
        QvaCore::LogError("WriteDefaultiCFConfig(): %.128s: %.128s", m_RelayConfig.c_str(), strerror(errno));
}

void CRelayServer::UpdateConfig(bool keepSources)
{
    QvaCore::LogTrace(kTrace, "%.64s::UpdateConfig()", GetThreadName().c_str());
    CUpdateThread::UpdateConfig(keepSources);
    // A new relay port takes effect at once, in the web server's present state (open or local only).
    auto config = wxGetApp().GetConfigUpdateThread();
    const int port = config ? config->getAgentConfigurationCurrentFeedPort() : 4122;
    std::lock_guard<std::recursive_mutex> lock(m_WebLock);
    if (m_RelayPort == 0 || port == m_RelayPort || WebServerPid() == 0)
        return;
    QvaCore::LogTrace(kTrace, "Relay port %d -> %d", static_cast<int>(m_RelayPort), port);
    if (m_Restricted)
        ReloadWebServer(1, "9103|", "9105|");
    else
        ReloadWebServer(0, "9104|", "9106|");
}

// ---- products and mirroring ----

bool CRelayServer::LoadProductList()
{
    std::vector<std::string> lines{GetProductId(false)};
    std::ifstream in(m_Manifest);
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        const size_t a = line.find_first_not_of(" \t\r"), b = line.find_last_not_of(" \t\r");
        if (a != std::string::npos)
            lines.push_back(line.substr(a, b - a + 1));
    }
    m_Products.clear();
    for (const std::string& text : lines) {
        ICFRELAY_Product p{};
        if (StringToProduct(text, p)) {
            QvaCore::LogTrace(kTrace, "LoadProductList() - %.64s", text.c_str());
            m_Products.push_back(p);
        } else {
            QvaCore::LogTrace(kTrace, "LoadProductList() - %.64s failed", text.c_str());
        }
    }
    return true;
}

ICFRELAY_Status CRelayServer::DuplicatePatternOnly(const SSlot& slot)
{
    QvaCore::LogTrace(kTrace, "DuplicatePatternOnly()");
    ICFRELAY_Information* info = nullptr;
    ICFRELAY_Status status =
        m_Relay.ICFRELAY_GetInformation(m_Context, m_Products.data(), m_Products.size(), nullptr, 0, &info);
    if (status <= 0)
        return status;
    std::vector<ICFRELAY_Product> copy;
    std::vector<std::vector<ICFRELAY_EntityItem>> kept;
    for (uint64_t i = 0; info && i < info->count; ++i) {
        const ICFRELAY_Product& p = info->products[i];
        std::vector<ICFRELAY_EntityItem> items;
        for (uint64_t k = 0; k < p.componentCount; ++k)
            if (p.components[k].cls == 3 || p.components[k].cls == 22)
                items.push_back(p.components[k]);
        if (items.empty()) {
            std::string text;
            ICFRELAY_EntityItem e{};
            memcpy(&e, &p, sizeof e);
            ProductToString(e, text, true);
            QvaCore::LogTrace(kTrace, "DuplicatePatternOnly() - first time for %s so downloading everything",
                              text.c_str());
        }
        kept.push_back(std::move(items));
        copy.push_back(p);
    }
    for (size_t i = 0; i < copy.size(); ++i) {
        copy[i].components = kept[i].empty() ? nullptr : kept[i].data();
        copy[i].componentCount = kept[i].size();
    }
    ICFRELAY_Information* result = nullptr;
    status = m_Relay.ICFRELAY_Duplicate(m_Context, copy.data(), copy.size(), slot.first, slot.count, &result);
    if (result)
        m_Relay.ICFRELAY_DestroyData(result);
    if (info)
        m_Relay.ICFRELAY_DestroyData(info);
    return status;
}

void CRelayServer::PublishFiles(const std::string& dir)
{
    chmod(dir.c_str(), 0711);
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        QvaCore::LogTrace(kTrace, "PublishFiles() - %s", path.c_str());
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode))
            PublishFiles(path);
        else
            chmod(path.c_str(), 0644);
    }
}

void CRelayServer::PublishPackages()
{
    QvaCore::LogTrace(kTrace, "PublishPackages()");
    PublishFiles(m_StoreRoot);
}

bool CRelayServer::Duplicate()
{
    CAgentServices& app = wxGetApp();
    auto config = app.GetConfigUpdateThread();
    const bool patternOnly = app.IsRelayPatternOnly() || (config && config->getAgentConfigurationCurrentFeedPatternOnly());
    QvaCore::LogTrace(kTrace, "Duplicate()");
    if (!LoadProductList()) {
        QvaCore::LogError("%.64s::DoUpdate() - failed to load product list", GetThreadName().c_str());
        SetErrorEvent("9102|-1|Failed to load product list");
        return false;
    }
    ICFRELAY_Status status = 0;
    for (int s = 0; s < kSlots && !app.IsTerminating(); ++s) {
        const SSlot slot = m_Slots[s];
        if (!slot.first || !slot.count)
            continue;
        QvaCore::LogTrace(kTrace, "Duplicate() - Source list priority=%d", s);
        if (patternOnly) {
            status = DuplicatePatternOnly(slot);
        } else {
            ICFRELAY_Information* info = nullptr;
            status = m_Relay.ICFRELAY_Duplicate(m_Context, m_Products.data(), m_Products.size(), slot.first, slot.count,
                                                &info);
            if (info)
                m_Relay.ICFRELAY_DestroyData(info);
        }
        const std::string message = icf::Narrow(StatusMessage(status));
        QvaCore::LogTrace(kTrace, "Duplicate() %d:%s", status, message.c_str());
        // A mirror's success goes with the update's event only when the update succeeds: a failed
        // self-update's event names its own reason, not the mirror's "Success".
        if (status <= 0)
            m_TraceTrap.Log("%s", message.c_str());
        const std::string ini = m_StoreRoot + "/server.ini";
        QvaCore::LogTrace(kTrace, "Dummy %s", ini.c_str());
        if (!QvaCore::WriteFileAtomic(ini, "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n", 0644))
            QvaCore::LogError("Fail Create: %.128s: %.128s", ini.c_str(), strerror(errno));
        std::error_code ec;
        for (fs::directory_iterator it(m_StoreRoot + "/packages", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (fnmatch("*.zip", name.c_str(), 0) == 0 && fnmatch("*_merged.zip", name.c_str(), 0) != 0) {
                QvaCore::LogTrace(kTrace, "Removing CF legacy %s", name.c_str());
                std::error_code rc;
                fs::remove(it->path(), rc);
            }
        }
        if (status > 0) {
            QvaCore::LogTrace(kTrace, "Duplicate() - Success");
            if (status != ICFRELAY_UNCHANGED)
                PublishPackages();
            if (auto feed = app.GetAuThread()) {
                s_ManifestUpdated = false;
                std::vector<std::string> report;
                std::string cause;
                const ICF_Status self = feed->SelfUpdate(m_StoreRoot, &report, &cause);
                // What the self-update left out goes with the update's event (9100 on a partial one), and
                // why it failed (its first line then).
                for (const std::string& line : report) {
                    QvaCore::LogTrace(kTrace, "SelfUpdate: %s", line.c_str());
                    m_TraceTrap.Log("%s", line.c_str());
                }
                if (s_ManifestUpdated) {
                    QvaCore::LogTrace(kTrace, "Manifest Updated. Reduplicating based on new product list");
                    return Duplicate();
                }
                if (ICF_SEVERITY(self) == 3) {
                    StartWebServer(false);
                    SetErrorEvent("9102|%d|Self Update Failed: %.200s", static_cast<int>(self),
                                  cause.empty() ? "no reason given" : cause.c_str());
                    return false;
                }
            }
            m_TraceTrap.Log("%s", message.c_str());
            StartWebServer(false);
            return true;
        }
        for (uint64_t i = 0; i < slot.count; ++i)
            m_TraceTrap.Log("%s fail", icf::Narrow(slot.first[i].address).c_str());
    }
    QvaCore::LogTrace(kTrace, "Duplicate() - Failed");
    QvaCore::LogError("9109|");
    SetErrorEvent("9102|%d|%s", status, icf::Narrow(StatusMessage(status)).c_str());
    return false;
}

bool CRelayServer::DoUpdate()
{
    if (!DisableWebServer())
        StartWebServer(true);
    std::vector<std::string> bundles;
    bool failed = false;
    InstallNewUpdateBundles(bundles, 8, failed);
    // A bundle that does not unpack is set aside (its marker made, an event raised) so that it does
    // not block every later mirror; a changed file of the same name is tried again.
    std::vector<std::wstring> addresses;
    std::vector<ICFRELAY_Source> sources;
    if (!bundles.empty()) {
        for (const std::string& b : bundles)
            addresses.push_back(icf::Widen(m_StoreRoot + "/" + b + ".tmp"));
        for (auto& a : addresses) {
            ICFRELAY_Source s{};
            s.address = a.data();
            sources.push_back(s);
        }
        SetSlot(0, sources.data(), sources.size());
        PublishPackages();
    }
    const bool result = Duplicate();
    if (!bundles.empty()) {
        CleanupUpdateBundles(bundles, result);
        SetSlot(0, nullptr, 0);
    }
    return result;
}

// ---- bundles ----

void CRelayServer::InstallNewUpdateBundles(std::vector<std::string>& list, size_t maximum, bool& failed)
{
    list.clear();
    failed = false;
    const std::string program = WithSlash(wxGetApp().GetProgramDir());
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(program, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (fnmatch("qvupdate_*.zip", name.c_str(), 0) == 0 && it->is_regular_file(ec))
            files.push_back(it->path().string());
    }
    if (files.empty())
        return;
    std::sort(files.begin(), files.end());
    QvaCore::LogTrace(kTrace, "InstallNewUpdateBundles()");
    const std::string target = m_StoreRoot + "/bundle/";
    if (!Exists(target))
        mkdir(target.c_str(), 0700);
    int index = 0;
    for (const std::string& file : files) {
        if (list.size() >= maximum)
            break;
        QvaCore::LogTrace(kTrace, "UpdateBundle[%d]:%s", index, file.c_str());
        std::string name = fs::path(file).stem().string();
        // The marker records the bundle's size and time: a changed file of the same name is new.
        struct stat st {};
        stat(file.c_str(), &st);
        const std::string marker = target + name;
        const std::string work = marker + ".tmp/";
        if (Exists(work)) {
            QvaCore::LogTrace(kTrace, "UpdateBundle[%d]:Removing old temp files", index);
            QvaCore::RemoveDirectory(work);
        }
        // A marker holding "failed" set a bundle aside that did not unpack: until its file changes.
        const std::string stamp = std::to_string(st.st_size) + " " + std::to_string(st.st_mtime);
        if (Exists(marker)) {
            std::string seen;
            if (!QvaCore::ReadFileToString(marker + "/failed", &seen) || seen == stamp) {
                QvaCore::LogTrace(kTrace, "UpdateBundle[%d]:Already installed", index);
                ++index;
                continue;
            }
        }
        QvaCore::RemoveDirectory(marker);
        mkdir(work.c_str(), 0700);
        QvaCore::LogTrace(kTrace, "UpdateBundle[%d]:Extracting...", index);
        std::string error;
        const bool ok = QvaCore::Unzip(
            file, work,
            [](void*, const QvaCore::CZipEntry& e) {
                QvaCore::LogTrace(kTrace, " extracting %s", e.name.c_str());
                return !wxGetApp().IsTerminating();
            },
            nullptr, &error);
        if (ok) {
            list.push_back("bundle/" + name);
        } else {
            QvaCore::LogTrace(kTrace, "UpdateBundle[%d]:Failed...", index);
            m_TraceTrap.Log("%s failed extract", file.c_str());
            QvaCore::LogError("9102|0|Failed to open update bundle %.256s: %.256s", file.c_str(), error.c_str());
            QvaCore::RemoveDirectory(work);
            // Set aside until it changes.
            mkdir(marker.c_str(), 0700);
            QvaCore::WriteFileAtomic(marker + "/failed", stamp, 0600);
            failed = true;
        }
        ++index;
    }
}

void CRelayServer::CleanupUpdateBundles(const std::vector<std::string>& list, bool success)
{
    QvaCore::LogTrace(kTrace, "CleanupUpdateBundles()");
    for (const std::string& entry : list) {
        const std::string path = m_StoreRoot + "/" + entry;
        QvaCore::LogTrace(kTrace, "CleanupUpdateBundles: %s", path.c_str());
        const std::string work = path + ".tmp/";
        if (!Exists(work))
            continue;
        if (success)
            mkdir(path.c_str(), 0700);
        QvaCore::RemoveDirectory(work);
    }
}

bool CRelayServer::CreateBundle(int& status, std::string& text)
{
    const std::string name = "qvupdate_" + std::to_string(time(nullptr));
    QvaCore::LogTrace(kTrace, "CreateBundle() %s", name.c_str());
    if (!m_UpdateLock.try_lock()) {
        status = 503;
        text = "Busy with update";
        QvaCore::LogTrace(kTrace, "CreateBundle() Busy with update");
        return true;
    }
    std::lock_guard<std::timed_mutex> lock(m_UpdateLock, std::adopt_lock);
    const std::string zip = m_RelayDir + "/" + name + ".zip";
    std::string error;
    const bool ok = QvaCore::Zip(
        zip, m_StoreRoot,
        [](void*, const std::string& path) {
            if (path.rfind("/bundle", 0) == 0 || path.rfind("/upload", 0) == 0) {
                QvaCore::LogTrace(kTrace, " ignoring %s", path.c_str());
                return QvaCore::GFZipActionSkip;
            }
            QvaCore::LogTrace(kTrace, " bundling %s", path.c_str());
            return wxGetApp().IsTerminating() ? QvaCore::GFZipActionStop : QvaCore::GFZipActionAdd;
        },
        nullptr, &error);
    if (ok) {
        QvaCore::LogTrace(kTrace, "CreateBundle() Success");
        status = 0;
        text = name;
    } else {
        QvaCore::LogTrace(kTrace, "CreateBundle() Failed %s", error.c_str());
        unlink(zip.c_str());
        status = 500;
        text = "Failed to create";
    }
    return true;
}

// ---- the manager components package ----

int CRelayServer::PackageQVMComponents()
{
    QvaCore::LogTrace(kTrace, "PackagesQVMComponents()");
    CAgentServices& app = wxGetApp();
    const std::string dir = WithSlash(app.GetWorkingDir()) + "qvm_components";
    const std::string package = dir + ".zip";
    const std::string tmp = package + ".tmp";
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec))
            files.push_back(it->path().string());
    std::sort(files.begin(), files.end());
    // No manager components (a rollback of their first install): no package, as before that install.
    if (files.empty()) {
        unlink(package.c_str());
        return 0;
    }
    QvaCore::CZipWriter writer;
    if (!writer.Open(tmp))
        return EIO;
    for (const std::string& file : files) {
        if (app.IsTerminating())
            break;
        QvaCore::LogTrace(kTrace, "PackageQVMComponents() - %s", file.c_str());
        QvaCore::CZipEntryOptions options;
        options.mtime = time(nullptr);
        if (!writer.AddFile(fs::path(file).filename().string(), file, &options))
            break;
    }
    if (!writer.Close())
        return EIO;
    QvaCore::SecureFileOrDirectory(tmp);
    if (rename(tmp.c_str(), package.c_str()) != 0) {
        const int error = errno;
        QvaCore::LogTrace(kTrace, "PackageQVMComponents() - rename %s: %s", package.c_str(), strerror(error));
        unlink(tmp.c_str());
        return error;
    }
    return 0;
}

bool CRelayServer::GetQVMComponents(QvaCore::CHTTP* http, const std::string&, std::istream&, int& status,
                                    std::string& statusText, std::ostream&, std::unique_ptr<std::istream>& response)
{
    QvaCore::LogTrace(kTrace, "GetQVMComponents()");
    response.reset();
    const std::string package = WithSlash(wxGetApp().GetWorkingDir()) + "qvm_components.zip";
    if (Exists(package)) {
        auto stream = std::make_unique<std::ifstream>(package, std::ios::binary);
        if (stream->is_open()) {
            response = std::move(stream);
            if (http)
                http->RemoveHTTPHeader(QvaCore::CHTTP::m_HeaderContentEncoding);
            return true;
        }
    }
    status = 404;
    statusText = "Not Found";
    return true;
}

// ---- component information ----

std::unique_ptr<GFRpc::CCfComponentInfoResult> CRelayServer::GetComponentInfo(int& status, std::string& text)
{
    QvaCore::LogTrace(kTrace, "%.64s::GetComponentInfo()", GetThreadName().c_str());
    if (!m_UpdateLock.try_lock_for(std::chrono::milliseconds(2500))) {
        status = 1;
        text = "Failed to GetInformation -18:busy";
        return nullptr;
    }
    std::vector<ICFRELAY_Product> products;
    {
        std::lock_guard<std::timed_mutex> lock(m_UpdateLock, std::adopt_lock);
        if (!LoadProductList()) {
            status = 1;
            text = "Failed to load product list";
            return nullptr;
        }
        products = m_Products;
    }
    if (!m_Relay.IsLoaded()) {
        status = 1;
        text = "Failed to load iCfRelay";
        QvaCore::LogTrace(kTrace, "%.64s::GetComponentInfo() - failed - iCFRelay is not loaded", GetThreadName().c_str());
        return nullptr;
    }
    ICFRELAY_Status result = ICFRELAY_E_BUSY;
    ICFRELAY_Information* info = nullptr;
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        result = ICFRELAY_E_BUSY;
        if (m_Relay.IsContextAvailable() && m_UpdateLock.try_lock()) {
            result = m_Relay.ICFRELAY_GetInformation(m_Context, products.data(), products.size(), nullptr, 0, &info);
            m_UpdateLock.unlock();
        }
        QvaCore::LogTrace(kTrace, "GetInformation() %d:%s", result, icf::Narrow(StatusMessage(result)).c_str());
        if (result != ICFRELAY_E_BUSY)
            break;
    }
    if (result > 0 && info) {
        auto out = std::make_unique<GFRpc::CCfComponentInfoResult>();
        for (uint64_t i = 0; i < info->count; ++i) {
            const ICFRELAY_Product& p = info->products[i];
            ICFRELAY_EntityItem e{};
            memcpy(&e, &p, sizeof e);
            if (auto c = CUpdateThread::GetComponentInfo(e, true))
                out->components.push_back(std::move(c));
            for (uint64_t k = 0; k < p.componentCount; ++k)
                if (auto c = CUpdateThread::GetComponentInfo(p.components[k], false))
                    out->components.push_back(std::move(c));
        }
        m_Relay.ICFRELAY_DestroyData(info);
        status = 0;
        text.clear();
        return out;
    }
    if (info)
        m_Relay.ICFRELAY_DestroyData(info);
    status = 1;
    text = "Failed to GetInformation " + std::to_string(result) + ":" + icf::Narrow(StatusMessage(result));
    return nullptr;
}

// ---- certificate ----

bool CRelayServer::MakeCertificate()
{
    // A stored pair stays when its key is RSA of 2,048 bits or more (nginx here refuses smaller ones).
    if (Exists(m_KeyFile) && Exists(m_CertFile)) {
        bool strong = false;
        if (FILE* f = fopen(m_KeyFile.c_str(), "r")) {
            EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            fclose(f);
            strong = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) >= 2048;
            EVP_PKEY_free(key);
        }
        if (strong)
            return true;
    }
    QvaCore::LogTrace(kTrace, "%.64s::MakeCertificate()", GetThreadName().c_str());
    auto fail = [&](const char* what, const std::string& path) {
        if (!path.empty())
            QvaCore::LogError("CRelayServer::MakeCertificate() %s - %.128s: %.128s", what, path.c_str(), strerror(errno));
        for (std::string e = OpenSSLError(); !e.empty(); e = OpenSSLError())
            QvaCore::LogError("CRelayServer::MakeCertificate() - OpenSSL %.128s", e.c_str());
        QvaCore::LogError("CRelayServer::MakeCertificate() - Failed");
        unlink(m_KeyFile.c_str());
        unlink(m_CertFile.c_str());
        return false;
    };
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key)
        return fail("key", std::string());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyGuard(key, EVP_PKEY_free);
    X509* cert = X509_new();
    std::unique_ptr<X509, decltype(&X509_free)> certGuard(cert, X509_free);
    BIGNUM* serial = BN_new();
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serialGuard(serial, BN_free);
    if (!cert || !serial || !BN_rand(serial, 63, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) || !X509_set_version(cert, 2) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert), 0) || !X509_gmtime_adj(X509_getm_notAfter(cert), 153792000) ||
        !X509_set_pubkey(cert, key))
        return fail("cert", std::string());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorvane Relay"), -1,
                               -1, 0);
    if (!X509_set_issuer_name(cert, name) || !X509_sign(cert, key, EVP_sha256()))
        return fail("cert", std::string());
    std::string keyPem, certPem;
    {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long n = BIO_get_mem_data(b, &data);
        keyPem.assign(data, static_cast<size_t>(n));
        BIO_free(b);
        b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, cert);
        const long m = BIO_get_mem_data(b, &data);
        certPem.assign(data, static_cast<size_t>(m));
        BIO_free(b);
    }
    if (!QvaCore::WriteFileAtomic(m_KeyFile, keyPem, 0600))
        return fail("key", m_KeyFile);
    if (!QvaCore::WriteFileAtomic(m_CertFile, certPem, 0600))
        return fail("cert", m_CertFile);
    return true;
}

// ---- the web server ----

bool CRelayServer::WriteDefaultWebServerConfig(int restrict)
{
    CAgentServices& app = wxGetApp();
    auto config = app.GetConfigUpdateThread();
    const int port = config ? config->getAgentConfigurationCurrentFeedPort() : 4122;
    m_RelayPort = static_cast<uint16_t>(port);
    QvaCore::LogTrace(kTrace, "CurrentFeedPort is %d", port);
    std::string v4, v6 = "[::]:";
    if (!app.GetRelayIPv4Addr().empty()) {
        QvaCore::LogTrace(kTrace, "CurrentFeed v4 address is %s", app.GetRelayIPv4Addr().c_str());
        v4 = app.GetRelayIPv4Addr() + ":";
    }
    if (!app.GetRelayIPv6Addr().empty()) {
        std::string a = app.GetRelayIPv6Addr();
        QvaCore::LogTrace(kTrace, "CurrentFeed v6 address is %s", a.c_str());
        if (a.front() != '[')
            a = "[" + a + "]";  // nginx reads a bare IPv6 address as address:port
        v6 = a + ":";
    }
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    const std::string p = std::to_string(port);
    std::string t;
    t += "daemon                off;\n";
    t += "worker_processes      1;\n";
    t += "error_log            " + q(m_ErrorLog) + ";\n";
    t += "pid                  " + q(m_PidFile) + ";\n";
    t += "events { worker_connections 1024; }\nhttp {\n server_tokens       off;\n default_type        "
         "application/octet-stream;\n keepalive_timeout   60;\n";
    t += " access_log          off;\n";
    t += " log_not_found       off;\n";
    // Uploads per client: a few a minute, one at a time (429 beyond). A client is an IPv4 address or
    // an IPv6 /64 (the first 8 of the 16 bytes), the block a host usually holds.
    t += " map $binary_remote_addr $qv_upload_client {\n";
    t += "  \"~(?s)^(?<qv_net64>.{8}).{8}$\" $qv_net64;\n";
    t += "  default $binary_remote_addr;\n";
    t += " }\n";
    t += " limit_req_zone      $qv_upload_client zone=qvupload:1m rate=" + std::to_string(kUploadsPerMinute) +
         "r/m;\n";
    t += " limit_conn_zone     $qv_upload_client zone=qvuploadconn:1m;\n";
    t += " limit_req_status    429;\n";
    t += " limit_conn_status   429;\n";
    t += " ssl_certificate          " + q(m_CertFile) + ";\n";
    t += " ssl_certificate_key      " + q(m_KeyFile) + ";\n";
    t += " ssl_protocols TLSv1 TLSv1.1 TLSv1.2;\n";
    t += " ssl_ciphers 'ECDHE-RSA-AES256-SHA384:DHE-RSA-AES256-SHA256:ECDHE-RSA-AES256-SHA:DHE-RSA-AES256-SHA';\n";
    t += " server {\n";
    const int version = app.GetListenIpVersion();
    if (version == 6) {
        QvaCore::LogTrace(kTrace, "WebServer listening on IPv6");
        t += "  listen             " + v6 + p + " ssl;\n";
    } else if (version == 10) {
        QvaCore::LogTrace(kTrace, "WebServer listening on IPv6 and IPv4");
        t += "  listen             " + v6 + p + " ipv6only=on ssl;\n";
        t += "  listen             " + v4 + p + " ssl;\n";
    } else {
        QvaCore::LogTrace(kTrace, "WebServer listening on IPv4");
        t += "  listen             " + v4 + p + " ssl;\n";
    }
    t += "  root               " + q(m_StoreRoot) + ";\n";
    const std::string local = "    allow              127.0.0.1;\n"
                              "    allow              ::1;\n"
                              "    deny               all;\n";
    m_Restricted = restrict;
    t += "  location / {\n";
    t += restrict ? local : "    allow              all;\n";
    t += "  }\n";
    // Uploads come from this host only, whether the relay is open or not: nothing here uploads from
    // elsewhere, and a stranger must not make the relay keep bytes. Methods other than PUT and POST
    // are answered before a body is read; every body file goes when its request ends (the launcher
    // moves an accepted one into the store first).
    t += "  location /data/ {\n";
    t += "    if ($request_method !~ ^(PUT|POST)$) {\n";
    t += "      return 405;\n";
    t += "    }\n";
    t += local;
    t += "    limit_req                     zone=qvupload burst=" + std::to_string(kUploadBurst) + " nodelay;\n";
    t += "    limit_conn                    qvuploadconn 1;\n";
    t += "    client_body_in_file_only      clean;\n";
    t += "    client_body_temp_path         " + q(m_UploadDir) + ";\n";
    // The largest body: the store's quota keeps room for one in progress per client.
    const uint64_t maxBody = relay_store::MaxBodyBytes();
    t += "    client_max_body_size          " +
         (maxBody == relay_store::kMaxBodyBytes ? std::string("1000m") : std::to_string(maxBody)) + ";\n";
    t += "    client_body_timeout           300;\n";
    t += "    fastcgi_pass                  localhost:" + std::to_string(port + 1) + ";\n";
    t += "    fastcgi_param URI             $uri;\n";
    t += "    fastcgi_param REQUEST_METHOD  $request_method;\n";
    t += "    fastcgi_param CONTENT_LENGTH  $content_length;\n";
    t += "    fastcgi_param CONTENT_FILE    $request_body_file;\n";
    t += "    fastcgi_param CONTENT_ROOT    $document_root;\n";
    t += "    fastcgi_param HTTP_PROXY      \"\";\n";
    t += "  }\n";
    t += "  location /upload/ {\n";
    t += "    internal;\n";
    t += "  }\n }\n}\n";
    std::replace(t.begin(), t.end(), '\\', '/');

    const std::string tmp = m_RelayDir + "/nginx.tmp";
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        QvaCore::LogError("3006|create|%s|%d (%s)", tmp.c_str(), errno, strerror(errno));
        return false;
    }
    const ssize_t n = write(fd, t.data(), t.size());
    const bool wrote = n == static_cast<ssize_t>(t.size()) && fsync(fd) == 0;
    const int error = errno;
    close(fd);
    if (!wrote) {
        QvaCore::LogError("3006|write|%s|%d (%s)", tmp.c_str(), error, strerror(error));
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), m_WebConfig.c_str()) != 0) {
        QvaCore::LogSysError("3006|rename|%s -> %s|", tmp.c_str(), m_WebConfig.c_str());
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

int CRelayServer::WebServerPid() const
{
    std::string text;
    if (!QvaCore::ReadFileToString(m_PidFile, &text))
        return 0;
    const int pid = atoi(text.c_str());
    if (pid <= 1)
        return 0;
    // Only this relay's nginx counts: the program and the configuration on its command line.
    std::string cmdline;
    if (!QvaCore::ReadFileToString("/proc/" + std::to_string(pid) + "/cmdline", &cmdline))
        return 0;
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("nginx") == std::string::npos || cmdline.find(m_WebConfig) == std::string::npos)
        return 0;
    return pid;
}

bool CRelayServer::SignalWebServer(WebServerSignal signal, std::string& output)
{
    QvaCore::LogTrace(kTrace, "SignalWebServer(sig=%d)", static_cast<int>(signal));
    static const char* const names[] = {"stop", "quit", "reload", "reopen"};
    if (signal < WebServerStop || signal > WebServerReopen) {
        QvaCore::LogError("unknown WebServerSignal=%d", static_cast<int>(signal));
        return false;
    }
    const QvaCore::CExecResult r = wxGetApp().Execute(
        m_WebServer, {"-p", m_RelayDir + "/", "-c", m_WebConfig, "-s", names[signal]}, kProgramTimeoutMs);
    output = r.started ? r.output : r.error;
    return r.Succeeded();
}

bool CRelayServer::StartWebServer(bool force)
{
    std::lock_guard<std::recursive_mutex> lock(m_WebLock);
    QvaCore::LogTrace(kTrace, "StartWebServer(force=%d)", force ? 1 : 0);
    if (Exists(m_PidFile)) {
        QvaCore::LogTrace(kTrace, "Pid file already exists.");
        if (WebServerPid() == 0) {
            // Not our nginx (a stale file or another process): as good as absent.
            unlink(m_PidFile.c_str());
        } else {
            if (!force) {
                if (EnableWebServer())
                    return true;
                QvaCore::LogTrace(kTrace, "Enable failed.");
            }
            QvaCore::LogTrace(kTrace, "Restarting web server.");
            StopWebServer(true);
        }
    }
    if (!force)
        WriteDefaultWebServerConfig(0);
    else if (!Exists(m_WebConfig))
        WriteDefaultWebServerConfig(0);
    std::vector<std::string> args = {"127.0.0.1:" + std::to_string(m_RelayPort + 1), NoSlash(m_StoreRoot), m_WebServer,
                                     "-p",  m_RelayDir + "/", "-c", m_WebConfig};
    std::string line = "\"" + m_Launcher + "\"";
    for (const auto& a : args)
        line += " \"" + a + "\"";
    QvaCore::LogTrace(kTrace, "%.400s", line.c_str());
    const QvaCore::CExecResult r = wxGetApp().Execute(m_Launcher, args, kProgramTimeoutMs);
    if (r.Succeeded()) {
        QvaCore::LogInfo("9104|");
        return true;
    }
    QvaCore::LogError("9106|failed %.4000s", (line + "\n" + r.error + r.output).c_str());
    return false;
}

bool CRelayServer::StopWebServer(bool force)
{
    std::lock_guard<std::recursive_mutex> lock(m_WebLock);
    QvaCore::LogTrace(kTrace, "StopWebServer(force=%d)", force ? 1 : 0);
    const int pid = WebServerPid();
    if (!Exists(m_PidFile) || pid == 0) {
        QvaCore::LogError("9105|Pid file does not exist");
        return false;
    }
    std::string output;
    bool stopped = SignalWebServer(WebServerQuit, output);
    if (!stopped && force) {
        stopped = SignalWebServer(WebServerStop, output);
        if (stopped)
            QvaCore::LogWarning("Disabled web server on forced stop");
    }
    if (!stopped) {
        QvaCore::LogError("9105|%.4000s", output.c_str());
        return false;
    }
    // A later start must not meet the old master still holding the port: wait for it (bounded).
    for (int waited = 0; waited < 15000 && kill(pid, 0) == 0; waited += 50) {
        if (waited == 10000 && force)
            kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    QvaCore::LogInfo("9103|");
    return true;
}

bool CRelayServer::EnableWebServer()
{
    QvaCore::LogTrace(kTrace, "EnableWebServer");
    return ReloadWebServer(0, "9104|", "9106|");
}

bool CRelayServer::DisableWebServer()
{
    QvaCore::LogTrace(kTrace, "DisableWebServer");
    return ReloadWebServer(1, "9103|", "9105|");
}

// The upload launcher that started nginx's master `master` still runs and listens on the relay port
// plus 1 (the master's parent, with that address as its first argument).
bool CRelayServer::LauncherServes(int master) const
{
    std::string stat, cmdline;
    if (master <= 0 || !QvaCore::ReadFileToString("/proc/" + std::to_string(master) + "/stat", &stat))
        return false;
    // "pid (comm) state ppid ...": the command name may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid <= 1)
        return false;
    if (!QvaCore::ReadFileToString("/proc/" + std::to_string(ppid) + "/cmdline", &cmdline))
        return false;
    std::vector<std::string> args;
    for (size_t at = 0; at < cmdline.size();) {
        const size_t end = cmdline.find('\0', at);
        args.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    return args.size() >= 2 && fs::path(args[0]).filename() == fs::path(m_Launcher).filename() &&
           args[1] == "127.0.0.1:" + std::to_string(m_RelayPort + 1);
}

// The configuration written (open or local clients only) and nginx reloaded; the event of the outcome.
// A reload cannot move the upload launcher: when it has ended or listens on another port than the
// configuration's, nginx and the launcher are started again on it.
bool CRelayServer::ReloadWebServer(int restrict, const char* success, const char* failure)
{
    std::lock_guard<std::recursive_mutex> lock(m_WebLock);
    std::string output;
    const pid_t master = WebServerPid();
    const std::vector<pid_t> old_workers = master ? ChildrenOf(master) : std::vector<pid_t>{};
    const bool written = WriteDefaultWebServerConfig(restrict);
    if (written && master && !LauncherServes(master)) {
        QvaCore::LogTrace(kTrace, "Upload launcher gone or on another port: restarting the web server");
        StopWebServer(true);
        if (StartWebServer(true)) {
            QvaCore::LogInfo("%s", success);
            return true;
        }
        QvaCore::LogError("%slauncher restart failed", failure);
        return false;
    }
    if (written && SignalWebServer(WebServerReload, output)) {
        // nginx answers the reload at once, but its old workers still accept connections under the
        // old rules until they take their shutdown signal; the new rules hold once they are gone.
        // Bounded: an old worker finishing a long download keeps it for no more than 5 s.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto running = [&] {
            const std::vector<pid_t> now = ChildrenOf(master);
            return std::any_of(old_workers.begin(), old_workers.end(),
                               [&](pid_t p) { return std::find(now.begin(), now.end(), p) != now.end(); });
        };
        while (master && running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QvaCore::LogInfo("%s", success);
        return true;
    }
    QvaCore::LogError("%s%.4000s", failure, output.c_str());
    return false;
}

bool CRelayServer::DoNothing()
{
    static std::atomic<unsigned> calls{0};
    if (++calls % 8 != 0)
        return true;
    bool rotated = false;
    for (const std::string& log : {m_ErrorLog, m_AccessLog}) {
        struct stat st {};
        if (stat(log.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) <= kRotateAbove)
            continue;
        const std::string old = log + ".old";
        if (rename(log.c_str(), old.c_str()) != 0)
            unlink(log.c_str());
        rotated = true;
    }
    if (rotated) {
        std::string output;
        if (SignalWebServer(WebServerReopen, output))
            QvaCore::LogTrace(kTrace, "Webserver log rotation success %.128s", output.c_str());
        else
            QvaCore::LogTrace(kTrace, "Webserver log rotation failed %.128s", output.c_str());
    }
    return true;
}

}  // namespace GFAgent

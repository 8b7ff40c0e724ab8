#pragma once
// The relay server: mirrors components into a local store through the relay update library,
// publishes the store through nginx, packs and installs update bundles and serves the manager's
// components package.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/update/UpdateThread.h"
#include "common/icfrelay.h"
#include "qvacore/DynamicLibrary.h"

namespace QvaCore {
class CHTTP;
}  // namespace QvaCore

namespace GFAgent {

// The relay update library: its 15 functions looked up by name, and whether its context may be used.
class ICFRelayLibrary {
public:
#define ICFRELAY_POINTER(name, result, args) name##_fn name = nullptr;
    ICFRELAY_FUNCTIONS(ICFRELAY_POINTER)
#undef ICFRELAY_POINTER

    ICFRelayLibrary() = default;
    ICFRelayLibrary(const ICFRelayLibrary&) = delete;
    ICFRelayLibrary& operator=(const ICFRelayLibrary&) = delete;
    ~ICFRelayLibrary() { Unload(); }

    bool Load(const std::string& path);
    bool Unload();
    bool IsLoaded() const { return m_Library && m_Library->IsLoaded(); }
    void UpdateContext(bool available) { CheckAndUpdateContext(&available); }
    bool IsContextAvailable() { return CheckAndUpdateContext(nullptr); }
    bool CheckAndUpdateContext(const bool* value);
    template <class Fn>
    bool GetFunction(const char* name, Fn& fn)
    {
        fn = m_Library ? m_Library->GetFunction<Fn>(name) : nullptr;
        return fn != nullptr;
    }

private:
    std::unique_ptr<QvaCore::CDynamicLibrary> m_Library;
    std::mutex m_Lock;
    bool m_bContextAvailable = false;
};

enum WebServerSignal { WebServerStop = 0, WebServerQuit = 1, WebServerReload = 2, WebServerReopen = 3 };

class CRelayServer : public CUpdateThread {
public:
    CRelayServer();
    ~CRelayServer() override;

    std::string GetThreadName() const override { return "CRelayServer"; }
    std::unique_ptr<GFRpc::CCfComponentInfoResult> GetComponentInfo(int& status, std::string& text) override;
    bool LoadiCF() override;
    bool UnloadiCF() override;
    bool DoUpdate() override;
    bool DoNothing() override;
    void UpdateConfig(bool keepSources) override;
    bool IsLibraryLoaded() override { return m_Relay.IsLoaded(); }

    // The manager's "GetComponent"; `http` is the session's exchange (null when there is none).
    static bool GetQVMComponents(QvaCore::CHTTP* http, const std::string& query, std::istream& body, int& status,
                                 std::string& statusText, std::ostream& out, std::unique_ptr<std::istream>& response);
    static int PackageQVMComponents();
    static int ManifestUpdated();
    static int LoadiCFStatic();
    static int UnloadiCFStatic();
    bool CreateBundle(int& status, std::string& text);

    // The web server.
    bool WriteDefaultWebServerConfig(int restrict);
    bool SignalWebServer(WebServerSignal signal, std::string& output);
    bool StartWebServer(bool force);
    bool StopWebServer(bool force);
    bool EnableWebServer();
    bool DisableWebServer();
    // The pid of this relay's nginx master from the pid file; 0 when the file is missing or names
    // another process.
    int WebServerPid() const;

    bool LoadProductList();
    bool Duplicate();
    ICFRELAY_Status DuplicatePatternOnly(const SSlot& slot);
    void PublishPackages();
    void InstallNewUpdateBundles(std::vector<std::string>& list, size_t maximum, bool& failed);
    void CleanupUpdateBundles(const std::vector<std::string>& list, bool success);
    bool MakeCertificate();

    const std::string& GetStoreRoot() const { return m_StoreRoot; }
    const std::string& GetRelayDir() const { return m_RelayDir; }
    const std::string& GetConfigFile() const { return m_WebConfig; }
    const std::string& GetPidFile() const { return m_PidFile; }
    const std::string& GetErrorLog() const { return m_ErrorLog; }
    const std::string& GetAccessLog() const { return m_AccessLog; }
    const std::string& GetCertFile() const { return m_CertFile; }
    const std::string& GetKeyFile() const { return m_KeyFile; }
    const std::string& GetPackageFile() const { return m_QvmPackage; }
    uint16_t GetRelayPort() const { return m_RelayPort; }

private:
    void Init();
    void WriteDefaultiCFConfig();
    std::wstring StatusMessage(ICFRELAY_Status status);
    void PublishFiles(const std::string& dir);
    bool ReloadWebServer(int restrict, const char* success, const char* failure);
    bool LauncherServes(int master) const;

    ICFRelayLibrary m_Relay;
    ICFRELAY_Context m_Context = nullptr;
    std::vector<ICFRELAY_Product> m_Products;
    std::string m_LibDir;
    std::string m_RelayLibrary, m_RelayLog, m_RelayConfig, m_Manifest;
    std::string m_QvmComponents, m_QvmPackage;
    std::string m_RelayDir, m_StoreRoot, m_UploadDir;
    std::string m_CertFile, m_KeyFile;
    std::string m_WebConfig, m_PidFile, m_ErrorLog, m_AccessLog, m_WebServer, m_Launcher;
    uint16_t m_RelayPort = 0;
    int m_Restricted = 0;  // the configuration last written: local clients only
    std::recursive_mutex m_WebLock;  // one start, stop or signal at a time

    static std::atomic<bool> s_ManifestUpdated;
};

}  // namespace GFAgent

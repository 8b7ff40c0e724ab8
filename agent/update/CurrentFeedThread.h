#pragma once
// The component update thread: the update library bound at run time, the product information file,
// component installs with their notifiers, and the snapshot and rollback copies of the library
// directory.

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/update/InstallTransaction.h"
#include "agent/update/UpdateThread.h"
#include "common/icf.h"
#include "qvacore/DynamicLibrary.h"

namespace GFRpc {
class CProductInformation;
class CProductComponent;
class CProduct;
}  // namespace GFRpc

namespace GFAgent {

class CInstallJournal;

// The update library: its 18 functions looked up by name.
class ICFLibrary {
public:
#define ICF_POINTER(name, result, args) name##_fn name = nullptr;
    ICF_FUNCTIONS(ICF_POINTER)
#undef ICF_POINTER

    ICFLibrary() = default;
    ICFLibrary(const ICFLibrary&) = delete;
    ICFLibrary& operator=(const ICFLibrary&) = delete;
    ~ICFLibrary() { Unload(); }

    bool Load(const std::string& path);
    bool Unload();
    bool IsLoaded() const { return m_Library.IsLoaded(); }
    template <class Fn>
    bool GetFunction(const char* name, Fn& fn)
    {
        fn = m_Library.GetFunction<Fn>(name);
        return fn != nullptr;
    }

private:
    QvaCore::CDynamicLibrary m_Library;
};

class CCurrentFeedThread : public CUpdateThread {
public:
    using NotifierFn = int (*)();
    static constexpr int kMaxNotifiers = 32;

    CCurrentFeedThread();
    ~CCurrentFeedThread() override;

    std::string GetThreadName() const override { return "CCurrentFeed"; }
    std::unique_ptr<GFRpc::CCfComponentInfoResult> GetComponentInfo(int& status, std::string& text) override;
    bool LoadiCF() override;
    bool UnloadiCF() override;
    bool DoUpdate() override;
    bool DoRollback() override;
    void UpdateConfig(bool force) override;
    bool HasRollback() override;
    bool IsLibraryLoaded() override { return m_Icf.IsLoaded(); }

    bool RegisterComponentNotifier(const std::string& name, int cls, int type, NotifierFn load, NotifierFn unload);
    static int LoadiCFStatic();
    static int UnloadiCFStatic();

    // An update from one source, under the update lock (the relay's self-update). `report` receives
    // lines for the caller's event: why nothing was installed, or which components were not; `cause`
    // the reason of a failure in a few words (the system's error text, or the library's message).
    ICF_Status SelfUpdate(const std::string& url, std::vector<std::string>* report = nullptr,
                          std::string* cause = nullptr);

    bool Update();
    ICF_Status UpdateNotLocked(const ICFRELAY_Source& source);
    bool UpdateVersionFile(const std::string& productXml, const std::string& resultXml);
    // Installs one component's files from the library's unpacked folder; `info` is the product file
    // as it will be written, `product` the product in it that holds the component.
    bool UpdateComponent(GFRpc::CProductInformation& info, GFRpc::CProduct& product,
                         const GFRpc::CProductComponent& component);
    // Finishes or undoes an install that a stop cut off (called at the thread's start).
    void FinishCutOffInstall() override;
    const std::string& GetJournalFile() const { return m_Install.GetJournalFile(); }
    std::string GetProductInfo();
    std::unique_ptr<GFRpc::CProductInformation> LoadProductInfo();
    bool SaveCurrentProductInfo(const GFRpc::CProductInformation* info);
    void RemoveExtraResources(const GFRpc::CProductInformation& info);
    // Snapshot and rollback cover every folder an update writes: the library directory and the
    // manager components' folder. A failed snapshot leaves no partial copy; `why` says what failed.
    bool CreateSnapshot(std::string* why = nullptr);
    bool CleanupSnapshot();
    // The snapshot made the rollback copy, or removed, at the end of an update; the journal gone.
    void EndSnapshot();
    bool CreateRollback();
    std::string GetRollbackDirectory() const { return m_Install.GetRollbackDirectory(); }
    std::string GetSnapshotDirectory() const { return m_Install.GetSnapshotDirectory(); }
    const std::string& GetQvmComponentsDir() const { return m_QvmDir; }
    // Components the last update's result named but that were not installed ("c<class>t<type> <version>").
    const std::vector<std::string>& GetNotInstalled() const { return m_NotInstalled; }
    // The library configuration for one source (XML text, at most `capacity` characters).
    std::wstring GetiCFConfig(size_t capacity, const ICFRELAY_Source& source) const;
    static ICF_EventResult icfCancelHandler(ICF_EventType event, ICF_EventMessage* message, void* trap);

    const std::string& GetProductFile() const { return m_Install.GetProductFile(); }
    const std::string& GetLibraryFile() const { return m_LibraryFile; }
    const std::string& GetLibDir() const { return m_LibDir; }

private:
    struct SNotifier {
        int cls = -1;
        int type = -1;
        bool notified = false;
        NotifierFn load = nullptr;
        NotifierFn unload = nullptr;
        std::string name;
    };
    std::wstring StatusMessage(ICF_Status status);
    void ClearNotified();
    void CallDistinct(bool load);
    bool InstallFailed(ICF_Status status);

    ICFLibrary m_Icf;
    std::string m_LibDir;        // with a trailing '/'
    std::string m_LibDirNoSlash;
    std::string m_LibraryFile;
    std::string m_LogFile;
    std::string m_DumpFile;
    std::string m_QvmDir;  // <working directory>/qvm_components, without a trailing '/'
    std::vector<std::string> m_NotInstalled;
    std::string m_InstallError;  // the first install of the last update that failed: "<path>: <error>"
    int m_InstallErrno = 0;      // and its error number
    bool m_ProductFileFailed = false;  // that failure was the product file's
    std::array<SNotifier, kMaxNotifiers> m_Notifiers{};
    int m_NotifierCount = 0;
    bool m_bChanged = false;
    CInstallTransaction m_Install;
    // Requests of this thread and of the relay thread that a stop cut off, taken aside at construction
    // (before either thread can accept a new one) and ended when the thread starts.
    std::vector<std::string> m_CutOffRequests;
};

}  // namespace GFAgent

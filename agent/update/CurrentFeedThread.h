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
    // lines for the caller's event: why nothing was installed, or which components were not.
    ICF_Status SelfUpdate(const std::string& url, std::vector<std::string>* report = nullptr);

    bool Update();
    ICF_Status UpdateNotLocked(const ICFRELAY_Source& source);
    bool UpdateVersionFile(const std::string& productXml, const std::string& resultXml);
    // Installs one component's files from the library's unpacked folder; `info` is the product file
    // as it will be written, `product` the product in it that holds the component.
    bool UpdateComponent(GFRpc::CProductInformation& info, GFRpc::CProduct& product,
                         const GFRpc::CProductComponent& component);
    // Finishes or undoes an install that a stop cut off (called at the thread's start).
    void FinishCutOffInstall() override;
    const std::string& GetJournalFile() const { return m_JournalFile; }
    std::string GetProductInfo();
    std::unique_ptr<GFRpc::CProductInformation> LoadProductInfo();
    bool SaveCurrentProductInfo(const GFRpc::CProductInformation* info);
    void RemoveExtraResources(const GFRpc::CProductInformation& info);
    // Snapshot and rollback cover every folder an update writes: the library directory and the
    // manager components' folder. A failed snapshot leaves no partial copy; `why` says what failed.
    bool CreateSnapshot(std::string* why = nullptr);
    bool CleanupSnapshot();
    bool CreateRollback();
    std::string GetRollbackDirectory() const { return m_LibDirNoSlash + "_roll"; }
    std::string GetSnapshotDirectory() const { return m_LibDirNoSlash + "_copy"; }
    const std::string& GetQvmComponentsDir() const { return m_QvmDir; }
    // Components the last update's result named but that were not installed ("c<class>t<type> <version>").
    const std::vector<std::string>& GetNotInstalled() const { return m_NotInstalled; }
    // The library configuration for one source (XML text, at most `capacity` characters).
    std::wstring GetiCFConfig(size_t capacity, const ICFRELAY_Source& source) const;
    static ICF_EventResult icfCancelHandler(ICF_EventType event, ICF_EventMessage* message, void* trap);

    const std::string& GetProductFile() const { return m_ProductFile; }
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
    struct SFolder {
        std::string live, snapshot, rollback;
    };
    std::vector<SFolder> UpdateFolders() const;
    void CallDistinct(bool load);
    bool InstallFailed(ICF_Status status);
    int PlanInstall(const std::string& newDir, const std::string& oldDir, CInstallJournal& journal,
                    std::string& failed);
    int InstallFiles(const std::string& from, const CInstallJournal& journal, std::string& failed,
                     const std::function<bool(int&)>& commit);
    void FinishInstall(const CInstallJournal& journal);
    void UndoInstall(const CInstallJournal& journal);
    // What a recovery from the files did, for its event.
    struct SRecovery {
        size_t restored = 0;  // set-aside files put back
        size_t aside = 0;     // set-aside files of a replaced version removed
        size_t staged = 0;    // staged files removed (or, where the product file names them, put in place)
        size_t dropped = 0;   // files of a version the product file does not name removed
        std::set<std::string> folders;  // install folders that were touched
    };
    // Brings the install folders to the versions `info` names from the files alone: the set-aside
    // and staged copies beside their places and the unpacked trees of the versions named and not.
    void RecoverFromFiles(const GFRpc::CProductInformation& info, SRecovery& done);
    // A product file for a damaged one: the components of the rollback copy's (else the first-install
    // one), each at the unpacked version its installed files match.
    std::unique_ptr<GFRpc::CProductInformation> RebuildProductInfo();
    // Leftovers of an install in the install folders: a journal, a staged or set-aside file, or a
    // product file that does not read.
    bool HasInstallLeftovers() const;
    // The body of FinishCutOffInstall, under the update lock.
    void RecoverInstall();
    std::string InstallFolderOf(int type) const;
    // The product file as installed: the first-install one before any install, null when it does not read.
    std::unique_ptr<GFRpc::CProductInformation> InstalledProductInfo();
    std::unique_ptr<GFRpc::CProductInformation> FirstInstallProductInfo() const;

    ICFLibrary m_Icf;
    std::string m_LibDir;        // with a trailing '/'
    std::string m_LibDirNoSlash;
    std::string m_LibraryFile;
    std::string m_LogFile;
    std::string m_DumpFile;
    std::string m_ProductFile;
    std::string m_JournalFile;  // the journal of an install under way: "install.journal" in the library directory
    std::string m_QvmDir;  // <working directory>/qvm_components, without a trailing '/'
    std::vector<std::string> m_NotInstalled;
    std::string m_InstallError;  // the first install of the last update that failed: "<path>: <error>"
    int m_InstallErrno = 0;      // and its error number
    bool m_ProductFileFailed = false;  // that failure was the product file's
    std::array<SNotifier, kMaxNotifiers> m_Notifiers{};
    int m_NotifierCount = 0;
    bool m_bChanged = false;
};

// Replaces the directory target by source through renames (target's old content kept aside until
// the new one is in place); false and target unchanged on failure.
bool replaceDir(const std::string& target, const std::string& source);

}  // namespace GFAgent

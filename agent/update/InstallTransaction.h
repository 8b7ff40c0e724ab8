#pragma once
// The install transaction of the component update thread: one component's files planned, placed
// beside the old ones, committed by the product file and finished (or undone), with its journal; the
// recovery of an install a stop cut off, from the journal where it can be followed and from the files
// on disk where it cannot; the product file read, written and rebuilt; and the snapshot and rollback
// copies of every folder an update writes.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qvacore/Log.h"

namespace GFRpc {
class CProductInformation;
}  // namespace GFRpc

namespace GFAgent {

class CInstallJournal;

// File tests shared by the update thread and its install transaction.
namespace updatefs {
bool Exists(const std::string& path);  // any entry, links not followed
bool IsDir(const std::string& path);
bool IsRegular(const std::string& path);
std::string WithSlash(std::string path);
// The real path of `path` lies in `dir` (both resolved; dir itself does not count).
bool ResolvesUnder(const std::string& path, const std::string& dir);
// Digit groups separated by single dots: a version names a directory of the library's resources.
bool IsVersion(const std::string& v);
std::vector<std::string> Entries(const std::string& dir);
// Test builds: QVA_INSTALL_KILL="<step>" (or "<step>:<n>") ends the agent with SIGKILL when it reaches
// that step, QVA_INSTALL_PAUSE the same stops it there (SIGSTOP) until it gets SIGCONT; nothing in
// other builds.
void KillPoint(const char* step, size_t n = 0);
}  // namespace updatefs

class CInstallTransaction {
public:
    struct SFolder {
        std::string live, snapshot, rollback;
    };

    // libDir: the library directory; qvmDir: the manager components' folder (no trailing '/');
    // agentProductId: the plain agent's product identifier, for the first-install product file.
    CInstallTransaction(const std::string& libDir, const std::string& qvmDir,
                        std::function<std::string()> agentProductId);

    const std::string& GetProductFile() const { return m_ProductFile; }
    const std::string& GetJournalFile() const { return m_JournalFile; }
    std::string GetRollbackDirectory() const { return m_LibDirNoSlash + "_roll"; }
    std::string GetSnapshotDirectory() const { return m_LibDirNoSlash + "_copy"; }
    // Where a component of that type installs: the manager components' folder or the library directory.
    std::string InstallFolderOf(int type) const;

    // The product file: null when it is missing or does not read.
    std::unique_ptr<GFRpc::CProductInformation> LoadProductInfo() const;
    // Written whole and durably; false with errno set.
    bool SaveProductInfo(const GFRpc::CProductInformation* info);
    // The product file as installed: the first-install one before any install, null when it does not read.
    std::unique_ptr<GFRpc::CProductInformation> InstalledProductInfo();
    std::unique_ptr<GFRpc::CProductInformation> FirstInstallProductInfo() const;
    // The library's unpacked files of versions no component of `info` names go.
    void RemoveExtraResources(const GFRpc::CProductInformation& info);

    // One component's install. PlanInstall lists what it will do (the new version's files and
    // folders, the old version's entries that go and those in the way of the other kind); an error
    // number and the path it concerns when the new version cannot be placed.
    int PlanInstall(const std::string& newDir, const std::string& oldDir, CInstallJournal& journal,
                    std::string& failed);
    // Places the planned files: the journal first, then every file written beside its place
    // (".qvinstall"), then renamed into place with an old file set aside (".qvold"); `commit` then
    // records the new version (the product file). Only after that do the set-aside files and the old
    // version's other entries go. On any failure before the commit nothing of the new version stays
    // and the old one is whole; the result is the first error number (0 on success) and `failed` its
    // path.
    int InstallFiles(const std::string& from, const CInstallJournal& journal, std::string& failed,
                     const std::function<bool(int&)>& commit);
    void FinishInstall(const CInstallJournal& journal);
    void UndoInstall(const CInstallJournal& journal);

    // Leftovers of an install in the install folders: a journal, a staged or set-aside file, or a
    // product file that does not read.
    bool HasInstallLeftovers() const;
    // Brings every folder an update writes to one whole state after a stop, from what is on disk,
    // and raises the event that says what was done (or hands it to `report` to log); false when there
    // was nothing to do (no event).
    bool RecoverInstall(const std::function<void(QvaCore::LogLevel, const std::string&)>& report = {});

    // Snapshot and rollback cover every folder an update writes: the library directory and the
    // manager components' folder. A failed snapshot leaves no partial copy; `why` says what failed.
    bool CreateSnapshot(std::string* why = nullptr);
    bool CleanupSnapshot();
    bool CreateRollback();
    bool HasRollback() const;
    // Every folder back to its rollback copy, all or none, across a stop at any step too (the next
    // start finishes a rollback that was committed, and removes what one that was not had begun); a
    // folder that is a mount point, which no rename moves, takes its copy's entries in place of its
    // own. False with `why` (the path and the system's reason) when it could not be done: then every
    // folder is as it was and the rollback copy stays.
    bool RollBack(std::string* why = nullptr);

private:
    // What a recovery from the files did, for its event.
    struct SRecovery {
        size_t restored = 0;  // set-aside files put back
        size_t aside = 0;     // set-aside files of a replaced version removed
        size_t staged = 0;    // staged files removed (or, where the product file names them, put in place)
        size_t dropped = 0;   // files of a version the product file does not name removed
        std::set<std::string> folders;  // install folders that were touched
    };
    std::vector<SFolder> UpdateFolders() const;
    struct SRollFolder {
        std::string live, roll;
        bool inPlace = false;  // replaced entry by entry inside the folder, not renamed
    };
    // The folders a rollback replaces: as a rollback now would (in place where the folder is a mount
    // point), or, with `cutOff`, as the one a stop cut off did.
    std::vector<SRollFolder> RollbackFolders(bool cutOff) const;
    bool ApplyRollback(const std::vector<SRollFolder>& folders, std::string& why);
    void UndoRollback(const std::vector<SRollFolder>& folders);
    void FinishCutOffRollback();
    // Present from a rollback's commit until it is whole.
    std::string RollbackMarker() const { return GetRollbackDirectory() + ".commit"; }
    // Brings the install folders to the versions `info` names from the files alone: the set-aside
    // and staged copies beside their places and the unpacked trees of the versions named and not.
    // Nothing of a version of a component installed into a folder of `unproven` is removed.
    void RecoverFromFiles(const GFRpc::CProductInformation& info, const std::set<std::string>& unproven,
                          SRecovery& done);
    // A product file for a lost one: the components of this update's snapshot (else of the rollback
    // copy's, else of the first-install one), each at the version before the update where its files
    // are whole, else at the unpacked version whose files are whole with most of them in place. Where
    // no version of a component is whole, its folder goes into `unproven`. `basis` names where the
    // components came from.
    std::unique_ptr<GFRpc::CProductInformation> RebuildProductInfo(std::set<std::string>& unproven,
                                                                   std::string& basis);
    // The product file does not read, or is missing where there was one: the update's snapshot holds
    // one, or an install went in (there is a rollback copy).
    bool ProductFileLost() const;
    // The update's snapshot misses a file of the library folder that was there before the update: a
    // stop cut it while it was copied.
    bool SnapshotCut() const;

    std::string m_LibDir;  // with a trailing '/'
    std::string m_LibDirNoSlash;
    std::string m_ProductFile;
    std::string m_JournalFile;  // the journal of an install under way: "install.journal" in the library directory
    std::string m_QvmDir;       // without a trailing '/'
    std::function<std::string()> m_AgentProductId;
};

// Replaces the directory target by source through renames (target's old content kept aside until
// the new one is in place); false and target unchanged on failure.
bool replaceDir(const std::string& target, const std::string& source);
// Replaces each pair's target by its source, all or none: on a failure the targets replaced so far
// get their old content back, and `why` names the path and the system's reason (a folder that is a
// mount point cannot be renamed: EBUSY). `step` names the test build's kill points: "<step>-aside:<n>"
// once the n-th target's old content is set aside (n counted from `counted` + 1), "<step>-renamed:<n>"
// once its new content is in place.
bool replaceDirs(const std::vector<std::pair<std::string, std::string>>& targetsAndSources, std::string* why,
                 const char* step = nullptr, size_t counted = 0);

}  // namespace GFAgent

#pragma once
// The scanners of the local file system: directories and files under each set's search base, their
// status, owner, group, access-control list, link target and, for files, size and content digests.

#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/integrity/IntegrityScanThread.h"

namespace GFAgent {

class CDirectoryIntegrityScanThread : public CIntegrityScanThread {
public:
    explicit CDirectoryIntegrityScanThread(const GFRpc::CSqlSubscan& subscan) : CIntegrityScanThread(subscan) {}
    std::string GetThreadName() const override { return "CDirectoryIntegrityScanThread"; }

protected:
    const char* GetTraceMask() const override { return "SysI-Dir"; }
    std::unique_ptr<GFRpc::CSqlEntitySet> CreateEntitySetObject() const override;
    const char* SetTableName() const override { return "DirectorySets"; }
    bool GatherAttributes(const std::string& key, EntityInfoList& list) override;
    bool MatchSet(const GFRpc::CSqlEntitySet& set, const CSystemIntegrityKeyMatch::Blocks& blocks,
                  const GFRpc::CSqlIntegrityRule& rule, int maxDepth) override;
    void RecordAttribute(const std::string& key, const std::string& name, const std::set<int64_t>& ids) override;
    const CSystemIntegrityKeyMatch& GetKeyMatcher() const override;
    void ClearEntityAttributeData() override;
    Presence KeyPresence(const std::string& key) const override;

    virtual bool FeaturesRequireFileOpen(const CSystemIntegrityKeyMatch::Blocks&) const { return false; }
    virtual bool WantDirectories() const { return true; }
    virtual bool WantFiles() const { return false; }
    // The attributes a set's monitor flags ask for.
    virtual void WantedAttributes(const GFRpc::CSqlEntitySet& set, std::vector<std::string>& names) const;
    // The attributes the records of one key ask for, with the records that want each.
    AttributesOfInterest Wanted(const EntityInfoList& list) const;

    // What one entity's attributes need from the file system.
    struct SFileData : SReadAhead {
        struct stat st {};
        bool haveStat = false;
        std::string owner, ownerName, group, groupName, permissions, permissionsFriendly, linkTarget;
        std::string md5, sha1, sha256;  // raw digests of the content; empty when not computed
        // The content was not read because its owner's holes were past their budget, or its record says
        // it was left so at the status it still has (the digests of the version recorded stand where
        // the status is still theirs), and the status the content was read (or would have been) at,
        // written beside the digests of a user's sparse file.
        bool deferred = false;
        std::string stamp;
        // Read by a helper thread ahead of the scanner; a user's sparse file is then left to the
        // scanner's thread, which alone reads the records that say whether to read it.
        bool ahead = false;
        bool leftToScanner = false;
    };
    // Reads what the wanted attributes need: status, security information, link target (files:
    // content digests). Uses no per-entity member, so it also runs on the read-ahead thread.
    virtual void ReadFileData(const std::string& key, const EntityInfoList& list, const AttributesOfInterest& wanted,
                              SFileData& data);
    // Fetches what the wanted attributes need (status, security information, link target).
    static void FetchCommon(const std::string& key, const AttributesOfInterest& wanted, bool needStatusForFile,
                            SFileData& data);
    std::unique_ptr<SReadAhead> ReadAhead(const std::string& key, const EntityInfoList& list) override;
    // The current entity's data: the one read ahead for the key, else read now.
    void TakeFileData(const std::string& key, const EntityInfoList& list, const AttributesOfInterest& wanted);

    SFileData m_Data;  // of the current entity

private:
    bool MatchDir(const GFRpc::CSqlEntitySet& set, const GFRpc::CSqlIntegrityRule& rule,
                  const CSystemIntegrityKeyMatch::Blocks& blocks, bool openForTest, const std::string& base,
                  const std::string& directory, int depth, std::vector<std::pair<dev_t, ino_t>>& path);
};

class CFileIntegrityScanThread : public CDirectoryIntegrityScanThread {
public:
    explicit CFileIntegrityScanThread(const GFRpc::CSqlSubscan& subscan) : CDirectoryIntegrityScanThread(subscan) {}
    std::string GetThreadName() const override { return "CFileIntegrityScanThread"; }

protected:
    const char* GetTraceMask() const override { return "SysI-File"; }
    std::unique_ptr<GFRpc::CSqlEntitySet> CreateEntitySetObject() const override;
    const char* SetTableName() const override { return "FileSets"; }
    bool GatherAttributes(const std::string& key, EntityInfoList& list) override;
    void RecordAttribute(const std::string& key, const std::string& name, const std::set<int64_t>& ids) override;
    const CSystemIntegrityKeyMatch& GetKeyMatcher() const override;
    void ClearEntityAttributeData() override;
    void OnEntityUnchanged(const GFRpc::CSqlEntity& newRecord, const GFRpc::CSqlEntity& oldRecord) override;
    bool OnThreadStartup() override;
    bool OnProcessExternalEntities() override;
    // growing and shrinking from the size in internalValue, flags (0x20 and 0x80 masked) and flagsAll
    // with their friendly list; every other attribute as the base handles it.
    bool ProcessExternalEntityAttribute(GFRpc::CSqlEntity& record, const std::set<int64_t>& ids,
                                        const GFRpc::CEntityAttribute& attribute) override;
    bool FeaturesRequireFileOpen(const CSystemIntegrityKeyMatch::Blocks& blocks) const override;
    bool WantDirectories() const override { return false; }
    bool WantFiles() const override { return true; }
    void WantedAttributes(const GFRpc::CSqlEntitySet& set, std::vector<std::string>& names) const override;
    void ReadFileData(const std::string& key, const EntityInfoList& list, const AttributesOfInterest& wanted,
                      SFileData& data) override;

    bool OnReadContentBegin(const std::string& path, void*& handle) override;
    bool OnReadContent(const std::string& path, void* handle, int64_t offset, const uint8_t*& data,
                       size_t& length) override;
    bool OnReadContentEnd(const std::string& path, void* handle) override;

public:
    // The friendly list of file-attribute bits: "Readonly,Hidden,...".
    static std::string FriendlyFileFlags(uint32_t flags);
    // Test hook: called after each read of a file's content, with its path and the read's offset (on
    // the thread that reads it).
    static std::function<void(const std::string&, int64_t)> s_ContentReadHook;

private:
    // The size the entity had in the scan before this one (-1: none, or a baseline).
    int64_t PreviousSize(const std::string& key);
    int64_t m_PreviousSize = -1;
    int64_t m_CurrentSize = 0;
    std::optional<CSqliteStatement> m_PreviousSizeQuery, m_SizeReference, m_StoredContent, m_DropDigests,
        m_CopyDigests;

    // Holes are free to make and cost as much to hash as data: a user's many sparse files would hold
    // the scan of everyone's files. What the holes of one owner's files (root's aside) have cost in
    // this pass; the scanner's thread and its read-ahead helper charge alike. True while the owner
    // may have `bytes` more.
    bool ChargeHoles(uid_t owner, int64_t bytes);
    bool HolesLeft(uid_t owner);
    std::mutex m_HolesLock;
    std::map<uid_t, int64_t> m_HolesByOwner;
    // What the key's record holds of the content at the status `stamp`: the digests (hex, by name)
    // read at it, and whether the file was left unhashed at it (digest rows without a value).
    struct SStoredContent {
        std::map<std::string, std::string> digests;
        bool unhashed = false;
    };
    SStoredContent StoredContent(const std::string& key, const std::string& stamp);
    SStoredContent m_Kept;  // of the current entity, written in place of its digests
};

}  // namespace GFAgent

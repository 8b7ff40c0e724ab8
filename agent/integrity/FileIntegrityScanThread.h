#pragma once
// The scanners of the local file system: directories and files under each set's search base, their
// status, owner, group, access-control list, link target and, for files, size and content digests.

#include <sys/stat.h>

#include <optional>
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

    virtual bool FeaturesRequireFileOpen(const CSystemIntegrityKeyMatch::Blocks&) const { return false; }
    virtual bool WantDirectories() const { return true; }
    virtual bool WantFiles() const { return false; }
    // The attributes a set's monitor flags ask for.
    virtual void WantedAttributes(const GFRpc::CSqlEntitySet& set, std::vector<std::string>& names) const;
    // Fetches what the wanted attributes need (status, security information, link target).
    void FetchCommon(const std::string& key, const AttributesOfInterest& wanted, bool needStatusForFile);

    struct stat m_Stat {};
    bool m_bHaveStat = false;
    std::string m_Owner, m_OwnerName, m_Group, m_GroupName, m_Permissions, m_PermissionsFriendly, m_LinkTarget;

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
    bool FeaturesRequireFileOpen(const CSystemIntegrityKeyMatch::Blocks& blocks) const override;
    bool WantDirectories() const override { return false; }
    bool WantFiles() const override { return true; }
    void WantedAttributes(const GFRpc::CSqlEntitySet& set, std::vector<std::string>& names) const override;

    bool OnReadContentBegin(const std::string& path, void*& handle) override;
    bool OnReadContent(const std::string& path, void* handle, int64_t offset, const uint8_t*& data,
                       size_t& length) override;
    bool OnReadContentEnd(const std::string& path, void* handle) override;

private:
    int64_t m_PreviousSize = -1;
    int64_t m_CurrentSize = 0;
    std::optional<CSqliteStatement> m_PreviousSizeQuery, m_SizeReference;
    std::vector<uint8_t> m_ReadBuffer;
};

}  // namespace GFAgent

#pragma once
// Scanners of host data that is not walked on disk: groups, installed software, listening ports,
// processes and users. One host query per subscan; each record is matched against the subscan's
// entity sets and the wanted attributes are copied into the integrity database.

#include <string>
#include <vector>

#include "agent/integrity/IntegrityScanThread.h"
#include "qvacore/records.h"

namespace GFAgent {

class CHostMetaDataIntegrityScanThread : public CIntegrityScanThread {
public:
    // Matches host records: the context of EntityMatches is the record (a const CHostMetaData*).
    class CKeyMatch : public CSystemIntegrityKeyMatch {
    public:
        struct SFeatureRule {
            const char* name;  // nullptr: every feature name
            bool byFriendly;
        };
        CKeyMatch(std::vector<SFeatureRule> features, bool mapUserGroup)
            : m_Features(std::move(features)), m_bMapUserGroup(mapUserGroup)
        {
        }
        bool EntityKeysAreCaseSensitive() const { return true; }
        // Host attribute name to integrity attribute name: ports and processes carry the names in
        // "user"/"group" and the ids in "userId"/"groupId"; the integrity attribute holds the id and
        // its friendly value the name.
        std::string MapHmdAttrToSiAttr(const std::string& name) const;
        // Whether the record's first attribute of that (mapped) name, or its friendly value, matches
        // the wildcard pattern as a whole.
        bool AttributeValueMatches(const std::string& name, const std::string& pattern, bool byFriendly,
                                   bool caseSensitive, const QvaCore::CHostMetaData* record) const;
        // The value and friendly value of the record's first attribute of that mapped name; false
        // when there is none. The friendly value is searched in the whole record.
        bool FindAttribute(const QvaCore::CHostMetaData& record, const std::string& name, std::string& value,
                           std::string& friendly) const;

    protected:
        bool FeatureMatches(const Feature& feature, const std::string& path, intptr_t context) const override;
        // Host keys are flat: "*" and "?" are wildcards over the whole key.
        bool TextPatternMatches(const std::string& pattern, const std::string& subject) const override;

    private:
        std::vector<SFeatureRule> m_Features;
        bool m_bMapUserGroup;
    };

    // The type's monitor flags ("monitorUser"...), in table order.
    virtual const std::vector<const char*>& MonitorFlags() const = 0;

protected:
    explicit CHostMetaDataIntegrityScanThread(const GFRpc::CSqlSubscan& subscan) : CIntegrityScanThread(subscan) {}

    bool GatherAttributes(const std::string& key, EntityInfoList& list) override;
    bool MatchSet(const GFRpc::CSqlEntitySet& set, const CSystemIntegrityKeyMatch::Blocks& blocks,
                  const GFRpc::CSqlIntegrityRule& rule, int maxDepth) override;
    void RecordAttribute(const std::string& key, const std::string& name, const std::set<int64_t>& ids) override;
    const CSystemIntegrityKeyMatch& GetKeyMatcher() const override { return Matcher(); }
    virtual const CKeyMatch& Matcher() const = 0;
    // Runs the host query; true on success.
    virtual bool GetHmdResult(QvaCore::CHostMetaDataQueryResult& result) = 0;
    void PopulateAttributesOfInterest(const EntityInfo& info, AttributesOfInterest& wanted) const;

private:
    bool GetHmdResultIfNecessary();
    bool SetCurrentEntity(const std::string& key);

    QvaCore::CHostMetaDataQueryResult m_Result;
    const QvaCore::CHostMetaData* m_Current = nullptr;
};

// The five kinds, created by the scanner factory.
std::unique_ptr<CIntegrityScanThread> CreateHostMetaDataScanThread(const std::string& type,
                                                                   const GFRpc::CSqlSubscan& subscan);
// A new entity set record of the type ("Group", "Port", ...), or null.
std::unique_ptr<GFRpc::CSqlEntitySet> CreateHostMetaDataEntitySet(const std::string& type);
// The key matcher of a host-data type, or null (processes: used by the on-change thread).
const CHostMetaDataIntegrityScanThread::CKeyMatch* HostMetaDataKeyMatcher(const std::string& type);

}  // namespace GFAgent

#include "agent/integrity/HostMetaDataScanThread.h"

#include <fnmatch.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "agent/core/AgentServices.h"
#include "qvacore/Log.h"
#include "qvacore/Time.h"
#include "qvacore/listenports.h"

namespace GFAgent {

namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::string CHostMetaDataIntegrityScanThread::CKeyMatch::MapHmdAttrToSiAttr(const std::string& name) const
{
    if (!m_bMapUserGroup)
        return name;
    if (name == "user")
        return "userFriendly";
    if (name == "userId")
        return "user";
    if (name == "group")
        return "groupFriendly";
    if (name == "groupId")
        return "group";
    return name;
}

bool CHostMetaDataIntegrityScanThread::CKeyMatch::FindAttribute(const QvaCore::CHostMetaData& record,
                                                                const std::string& name, std::string& value,
                                                                std::string& friendly) const
{
    const QvaCore::CHostMetaDataAttribute* found = nullptr;
    for (const auto& a : record.attributes)
        if (MapHmdAttrToSiAttr(a->name) == name) {
            found = a.get();
            break;
        }
    if (!found)
        return false;
    value = found->value;
    friendly.clear();
    // Records keep their attributes in the order they were made, not by name: search them all.
    const std::string friendlyName = name + "Friendly";
    for (const auto& a : record.attributes)
        if (MapHmdAttrToSiAttr(a->name) == friendlyName) {
            friendly = a->value;
            break;
        }
    return true;
}

bool CHostMetaDataIntegrityScanThread::CKeyMatch::AttributeValueMatches(const std::string& name,
                                                                        const std::string& patternIn, bool byFriendly,
                                                                        bool caseSensitive,
                                                                        const QvaCore::CHostMetaData* record) const
{
    if (!record)
        return false;
    const std::string pattern = caseSensitive ? patternIn : Lower(patternIn);
    for (const auto& a : record->attributes) {
        const std::string mapped = MapHmdAttrToSiAttr(a->name);
        if (strcasecmp(mapped.c_str(), name.c_str()) != 0)
            continue;
        std::string subject, value, friendly;
        FindAttribute(*record, mapped, value, friendly);
        subject = byFriendly ? friendly : value;
        if (!caseSensitive)
            subject = Lower(subject);
        return fnmatch(pattern.c_str(), subject.c_str(), 0) == 0;
    }
    return false;
}

bool CHostMetaDataIntegrityScanThread::CKeyMatch::FeatureMatches(const Feature& feature, const std::string&,
                                                                 intptr_t context) const
{
    for (const SFeatureRule& rule : m_Features) {
        if (rule.name && strcasecmp(rule.name, feature.name.c_str()) != 0)
            continue;
        bool byFriendly = rule.byFriendly;
        if (!rule.name)  // every feature: only "group" by its friendly value
            byFriendly = strcasecmp(feature.name.c_str(), "group") == 0;
        return AttributeValueMatches(feature.name, feature.value, byFriendly, feature.caseSensitive != 0,
                                     reinterpret_cast<const QvaCore::CHostMetaData*>(context));
    }
    return true;  // a feature this type does not know does not limit the block
}

bool CHostMetaDataIntegrityScanThread::CKeyMatch::TextPatternMatches(const std::string& pattern,
                                                                     const std::string& subject) const
{
    return fnmatch(pattern.c_str(), subject.c_str(), 0) == 0;
}

bool CHostMetaDataIntegrityScanThread::GetHmdResultIfNecessary()
{
    if (m_Result.items && m_Result.items->GetCount() > 0)
        return true;
    m_Result.Items().items.clear();
    const bool stats = QvaCore::IsAllowedTraceMask("SysI-Stats");
    const uint32_t start = QvaCore::SystemTickCount();
    if (!GetHmdResult(m_Result)) {
        QvaCore::LogError("Error fetching host data for %s objects.", GetEntityType().c_str());
        return false;
    }
    const uint32_t elapsed = QvaCore::SystemTickCount() - start;
    if (stats && elapsed > 20)
        QvaCore::LogTrace("SysI-Stats", "%u msec fetching host meta-data for %s objects.", elapsed,
                          GetEntityType().c_str());
    return true;
}

bool CHostMetaDataIntegrityScanThread::MatchSet(const GFRpc::CSqlEntitySet& set,
                                                const CSystemIntegrityKeyMatch::Blocks& blocks,
                                                const GFRpc::CSqlIntegrityRule& rule, int)
{
    QvaCore::LogTrace(GetTraceMask(), "MatchSet(): IntegrityRule {%d:%s} %s {%lld}",
                      static_cast<int>(rule.integrityRuleId.value_or(0)), rule.name.value_or("").c_str(),
                      set.GetElementName(), static_cast<long long>(set.entitySetId.value_or(0)));
    if (!GetHmdResultIfNecessary())
        return false;
    BeginImmediate();
    const CKeyMatch& matcher = Matcher();
    const auto& items = m_Result.Items().items;
    for (const auto& record : items) {
        if (ShouldShutdown()) {
            m_Db->Rollback();
            m_bInTransaction = false;
            m_Current = nullptr;
            return false;
        }
        m_Current = record.get();
        if (!matcher.EntityMatches("", record->key, reinterpret_cast<intptr_t>(record.get()), blocks))
            continue;
        if (m_bOwnTrace)
            QvaCore::LogTrace(GetTraceMask(), "Including %s", record->key.c_str());
        InsertEntity(set, rule, matcher.EntityKeysAreCaseSensitive() ? record->key : Lower(record->key));
    }
    m_Current = nullptr;
    CommitPending();
    return true;
}

bool CHostMetaDataIntegrityScanThread::SetCurrentEntity(const std::string& key)
{
    const CKeyMatch& matcher = Matcher();
    auto same = [&](const std::string& k) {
        return matcher.EntityKeysAreCaseSensitive() ? k == key : strcasecmp(k.c_str(), key.c_str()) == 0;
    };
    if (m_Current && same(m_Current->key))
        return true;
    m_Current = nullptr;
    if (!GetHmdResultIfNecessary())
        return false;
    for (const auto& record : m_Result.Items().items)
        if (same(record->key)) {
            m_Current = record.get();
            return true;
        }
    QvaCore::LogWarning("Couldn't find %s with key %s in our list of objects.", GetEntityType().c_str(),
                        key.c_str());
    return false;
}

void CHostMetaDataIntegrityScanThread::PopulateAttributesOfInterest(const EntityInfo& info,
                                                                    AttributesOfInterest& wanted) const
{
    for (const char* flag : MonitorFlags())
        if (info.set && info.set->GetAttribute(flag).value_or("0") == "1")
            wanted[TrimAttributeName(flag)].insert(info.entity->entityId.value_or(0));
}

bool CHostMetaDataIntegrityScanThread::GatherAttributes(const std::string& key, EntityInfoList& list)
{
    if (m_bOwnTrace)
        QvaCore::LogTrace(GetTraceMask(), "Gathering attributes for %s '%s' which appears in %llu entity sets",
                          GetEntityType().c_str(), key.c_str(), static_cast<unsigned long long>(list.size()));
    if (!SetCurrentEntity(key))
        return true;
    AttributesOfInterest wanted;
    for (const EntityInfo& info : list)
        PopulateAttributesOfInterest(info, wanted);
    ClearEntityAttributeData();
    GatherAttributesOfEntity(key, wanted);
    return true;
}

void CHostMetaDataIntegrityScanThread::RecordAttribute(const std::string&, const std::string& name,
                                                       const std::set<int64_t>& ids)
{
    if (!m_Current)
        return;
    std::string value, friendly;
    if (Matcher().FindAttribute(*m_Current, TrimAttributeName(name), value, friendly))
        WriteAttribute(name, value, friendly, ids);
}

// ---- the five kinds ----

namespace {

using SFeatureRule = CHostMetaDataIntegrityScanThread::CKeyMatch::SFeatureRule;

struct SHmdType {
    const char* type;
    const char* threadName;
    const char* traceMask;
    std::vector<const char*> flags;
    CHostMetaDataIntegrityScanThread::CKeyMatch matcher;
    bool (*query)(QvaCore::CHostMetaDataQueryResult&);
    std::unique_ptr<GFRpc::CSqlEntitySet> (*newSet)();
};

template <class T>
std::unique_ptr<GFRpc::CSqlEntitySet> NewSet()
{
    return std::make_unique<T>();
}

bool QueryGroups(QvaCore::CHostMetaDataQueryResult& r)
{
    return wxGetApp().GetHmdGroups(r, 0, nullptr);
}
bool QueryInstalledSoftware(QvaCore::CHostMetaDataQueryResult& r)
{
    return wxGetApp().GetHmdInstalledSoftware(r, 0, nullptr);
}
bool QueryPorts(QvaCore::CHostMetaDataQueryResult& r)
{
    static const std::string detail = "detailed";
    return QvaCore::GetHmdListenPorts(1, detail, r);
}
bool QueryProcesses(QvaCore::CHostMetaDataQueryResult& r)
{
    static const std::string format = "integrityFormat";
    return wxGetApp().GetHmdProcesses(r, 1, &format);
}
bool QueryUsers(QvaCore::CHostMetaDataQueryResult& r)
{
    return wxGetApp().GetHmdUsers(r, 0, nullptr);
}

const std::vector<SHmdType>& Types()
{
    static const std::vector<SHmdType> types = [] {
        std::vector<SHmdType> t;
        t.push_back({"Group", "CGroupIntegrityScanThread", "SysI-Group",
                     {"monitorDescription", "monitorGroup", "monitorMembers", "monitorSubGroups"},
                     CHostMetaDataIntegrityScanThread::CKeyMatch({}, false), QueryGroups,
                     NewSet<GFRpc::CSqlGroupEntitySet>});
        t.push_back({"InstalledSoftware", "CInstalledSoftwareIntegrityScanThread", "SysI-InstSW",
                     {"monitorInstalledDate", "monitorInstallLocation", "monitorManufacturer", "monitorName",
                      "monitorParent", "monitorSize", "monitorVersion"},
                     CHostMetaDataIntegrityScanThread::CKeyMatch({{"manufacturer", false}, {"name", false}}, false),
                     QueryInstalledSoftware, NewSet<GFRpc::CSqlInstalledSoftwareEntitySet>});
        t.push_back({"Port", "CPortIntegrityScanThread", "SysI-Port",
                     {"monitorCreated", "monitorGroup", "monitorListeners", "monitorPath", "monitorProcess",
                      "monitorProcessId", "monitorUser"},
                     CHostMetaDataIntegrityScanThread::CKeyMatch(
                         {{"user", true}, {"group", true}, {"process", false}, {"path", false}}, true),
                     QueryPorts, NewSet<GFRpc::CSqlPortEntitySet>});
        t.push_back({"Process", "CProcessIntegrityScanThread", "SysI-Proc",
                     {"monitorCommandLine", "monitorGroup", "monitorParent", "monitorPath", "monitorProcess",
                      "monitorThreads", "monitorUser"},
                     CHostMetaDataIntegrityScanThread::CKeyMatch(
                         {{"user", true}, {"group", true}, {"commandLine", false}, {"path", false}}, true),
                     QueryProcesses, NewSet<GFRpc::CSqlProcessEntitySet>});
        t.push_back({"User", "CUserIntegrityScanThread", "SysI-User",
                     {"monitorCannotChangePassword", "monitorDescription", "monitorDisabled", "monitorFullName",
                      "monitorGroup", "monitorGroups", "monitorHomeDriveLetter", "monitorHomeFolder",
                      "monitorLockedOut", "monitorLogonScript", "monitorLogonShell",
                      "monitorPasswordExpiredDaysBeforeDisabled", "monitorPasswordExpiry",
                      "monitorPasswordExpiryInDays", "monitorPasswordHasExpired", "monitorPasswordLastChanged",
                      "monitorPasswordMinDaysBetweenChanges", "monitorPasswordNeverExpires",
                      "monitorPasswordWarningDays", "monitorProfilePath", "monitorUser"},
                     CHostMetaDataIntegrityScanThread::CKeyMatch({{nullptr, false}}, false), QueryUsers,
                     NewSet<GFRpc::CSqlUserEntitySet>});
        return t;
    }();
    return types;
}

const SHmdType* FindType(const std::string& type)
{
    for (const SHmdType& t : Types())
        if (strcasecmp(t.type, type.c_str()) == 0)
            return &t;
    return nullptr;
}

// One scanner class per kind, told apart by its table entry.
class CHostMetaDataTypeScanThread : public CHostMetaDataIntegrityScanThread {
public:
    CHostMetaDataTypeScanThread(const SHmdType& type, const GFRpc::CSqlSubscan& subscan)
        : CHostMetaDataIntegrityScanThread(subscan), m_Type(type), m_Table(std::string(type.type) + "Sets")
    {
    }
    std::string GetThreadName() const override { return m_Type.threadName; }
    const std::vector<const char*>& MonitorFlags() const override { return m_Type.flags; }

protected:
    const char* GetTraceMask() const override { return m_Type.traceMask; }
    std::unique_ptr<GFRpc::CSqlEntitySet> CreateEntitySetObject() const override { return m_Type.newSet(); }
    const char* SetTableName() const override { return m_Table.c_str(); }
    const CKeyMatch& Matcher() const override { return m_Type.matcher; }
    bool GetHmdResult(QvaCore::CHostMetaDataQueryResult& result) override { return m_Type.query(result); }

private:
    const SHmdType& m_Type;
    std::string m_Table;
};

}  // namespace

std::unique_ptr<CIntegrityScanThread> CreateHostMetaDataScanThread(const std::string& type,
                                                                   const GFRpc::CSqlSubscan& subscan)
{
    const SHmdType* t = FindType(type);
    if (!t)
        return nullptr;
    return std::make_unique<CHostMetaDataTypeScanThread>(*t, subscan);
}

std::unique_ptr<GFRpc::CSqlEntitySet> CreateHostMetaDataEntitySet(const std::string& type)
{
    const SHmdType* t = FindType(type);
    return t ? t->newSet() : nullptr;
}

const CHostMetaDataIntegrityScanThread::CKeyMatch* HostMetaDataKeyMatcher(const std::string& type)
{
    const SHmdType* t = FindType(type);
    return t ? &t->matcher : nullptr;
}

}  // namespace GFAgent

#pragma once
// Import of the manager's integrity rules into the integrity database: the rule row, one row per
// entity set, the include/exclude blocks with their patterns and features, and the search base and
// regular expression of file and directory sets.

#include <cstdint>
#include <string>
#include <vector>

#include "gfrpc/integrity.h"
#include "gfrpc/sientities.h"

namespace GFAgent {

class CSqliteDatabase;
class CSqlRecordTable;

// Expansion of a set's directory: "${env.NAME}" references, normalisation, the part before the first
// wildcard component as the search base and, when there is a wildcard, the directory's expression.
struct SSearchBase {
    std::string directory, searchBase, regEx;
};
// False when the directory does not expand (unset variable: 8003; no absolute base: 8004, logged
// when report is true with the rule's id and name).
bool PopulateSearchBaseInfo(const GFRpc::CIntegrityRule* rule, const std::string& directory, bool report,
                            SSearchBase& out);
bool IsTimestampAttribute(const std::string& name);
// The content hash names of the configuration's setting ("sha1" when empty), lower case, in order.
std::vector<std::string> ParseHashNames(const std::string& setting);

class CIntegrityRuleImporter {
public:
    CIntegrityRuleImporter(CSqliteDatabase& db, std::vector<std::string> hashNames);
    ~CIntegrityRuleImporter();

    void AddRuleToDb(const GFRpc::CIntegrityRule& rule);
    // Whether an import logged one of the warnings 8003 to 8011.
    bool Warned() const { return m_Warned; }

    // The monitor flags a file set's attribute list gives with these hash names (lower-case names).
    static std::vector<std::string> MonitoredAttributes(const GFRpc::CEntitySet& set, const char* entityType,
                                                        const std::vector<std::string>& hashNames);

private:
    bool PopulateEntitySet(const GFRpc::CIntegrityRule& rule, const GFRpc::CEntitySet& set,
                           GFRpc::CSqlEntitySet& row, const char* table);
    void PopulateIncludeExcludes(const GFRpc::CIntegrityRule& rule, const GFRpc::CSqlEntitySet& row,
                                 const std::vector<std::unique_ptr<GFRpc::CIncludeExclude>>& blocks, bool exclude,
                                 bool translate);
    void PopulatePattern(int64_t includeExcludeId, const std::string& pattern, const std::string& caseText,
                         bool translate);
    void PopulateFeature(int64_t includeExcludeId, const std::string& name, const std::string& value,
                         const std::string& caseText);
    CSqlRecordTable& Table(const std::string& name);
    void Warn(const char* fmt, int64_t id, const std::string& name, const char* type, const GFRpc::CNameItems& list);

    CSqliteDatabase& m_Db;
    std::vector<std::string> m_HashNames;
    std::vector<std::unique_ptr<CSqlRecordTable>> m_Tables;
    bool m_Warned = false;
};

}  // namespace GFAgent

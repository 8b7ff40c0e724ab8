#include "agent/integrity/IntegrityRules.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "agent/core/AgentEnvironment.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/integrity/IntegrityKeyMatch.h"
#include "agent/integrity/SqlRecord.h"
#include "qvacore/Log.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {

constexpr const char* kTrace = "SysI";

const std::vector<std::string> kDirectoryAttributes = {
    "created",      "lastModified", "lastAccessed", "owner",       "group",       "permissions",
    "flags",        "flagsAll",     "symLinkPath",  "inodeNumber", "inodeGenerationNumber", "deviceNumber"};
const std::vector<std::string> kFileExtra = {"size",    "sha1",    "sha256",   "md5",
                                             "blocksAllocated", "growing", "shrinking"};
const std::vector<std::string> kGroupAttributes = {"description", "group", "members", "subGroups"};
const std::vector<std::string> kSoftwareAttributes = {"installedDate", "installLocation", "manufacturer", "name",
                                                      "parent",        "size",            "version"};
const std::vector<std::string> kPortAttributes = {"created", "group", "listeners", "path", "process", "processId",
                                                  "user"};
const std::vector<std::string> kProcessAttributes = {"commandLine", "group", "parent", "path",
                                                     "process",     "threads", "user"};
const std::vector<std::string> kUserAttributes = {
    "cannotChangePassword", "description",       "disabled",
    "fullName",             "group",             "groups",
    "homeDriveLetter",      "homeFolder",        "lockedOut",
    "logonScript",          "logonShell",        "passwordExpiredDaysBeforeDisabled",
    "passwordExpiry",       "passwordExpiryInDays", "passwordHasExpired",
    "passwordLastChanged",  "passwordMinDaysBetweenChanges", "passwordNeverExpires",
    "passwordWarningDays",  "profilePath",       "user"};

std::vector<std::string> AttributeNames(const std::string& type)
{
    if (type == "File") {
        auto all = kDirectoryAttributes;
        all.insert(all.end(), kFileExtra.begin(), kFileExtra.end());
        return all;
    }
    if (type == "Directory")
        return kDirectoryAttributes;
    if (type == "Group")
        return kGroupAttributes;
    if (type == "InstalledSoftware")
        return kSoftwareAttributes;
    if (type == "Port")
        return kPortAttributes;
    if (type == "Process")
        return kProcessAttributes;
    if (type == "User")
        return kUserAttributes;
    return {};
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

int CaseCode(const std::string& text)
{
    if (strcasecmp(text.c_str(), "false") == 0)
        return 0;
    if (strcasecmp(text.c_str(), "true") == 0)
        return 1;
    return 2;
}

std::string Join(const GFRpc::CNameItems& list)
{
    std::string out;
    for (const auto& item : list) {
        if (!out.empty())
            out += ",";
        out += item->value;
    }
    return out;
}

}  // namespace

bool IsTimestampAttribute(const std::string& name)
{
    return name == "lastModified" || name == "created" || name == "lastAccessed";
}

std::vector<std::string> ParseHashNames(const std::string& setting)
{
    std::vector<std::string> names;
    std::string current;
    for (char c : setting + ",") {
        if (c == ',' || c == ' ' || c == ';') {
            current = Lower(current);
            if (!current.empty() && std::find(names.begin(), names.end(), current) == names.end())
                names.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (names.empty())
        names.push_back("sha1");
    return names;
}

bool PopulateSearchBaseInfo(const GFRpc::CIntegrityRule* rule, const std::string& directory, bool report,
                            SSearchBase& out)
{
    out = SSearchBase{};
    out.directory = directory;
    const int ruleId = rule ? rule->id : 0;
    const std::string ruleName = rule ? QvaCore::ReplaceBars(rule->name) : std::string();
    // ${name} references: up to 32
    std::string expanded;
    size_t pos = 0;
    int references = 0;
    while (pos < directory.size()) {
        size_t open = directory.find("${", pos);
        size_t close = open == std::string::npos ? std::string::npos : directory.find('}', open + 2);
        if (open == std::string::npos || close == std::string::npos || references >= 32) {
            expanded += directory.substr(pos);
            break;
        }
        std::string name = directory.substr(open + 2, close - open - 2);
        if (name.empty() || name.find('{') != std::string::npos) {
            expanded += directory.substr(pos, close + 1 - pos);
            pos = close + 1;
            continue;
        }
        expanded += directory.substr(pos, open - pos);
        ++references;
        if (name.rfind("env.", 0) == 0) {
            std::string value;
            if (!GetEnvironmentVariable(name.substr(4), value)) {
                if (report)
                    QvaCore::LogMessage("8003|%d|%s|%s", ruleId, ruleName.c_str(), name.substr(4).c_str());
                return false;
            }
            expanded += value;
        }
        pos = close + 1;
    }
    // normalise and split at the first wildcard component
    auto fail = [&] {
        if (report)
            QvaCore::LogMessage("8004|%d|%s|%s", ruleId, ruleName.c_str(), directory.c_str());
        return false;
    };
    if (expanded.empty() || expanded[0] != '/')
        return fail();
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= expanded.size()) {
        size_t end = expanded.find('/', start);
        if (end == std::string::npos)
            end = expanded.size();
        std::string component = expanded.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            if (parts.empty())
                return fail();
            parts.pop_back();
            continue;
        }
        parts.push_back(component);
    }
    std::string base, normalised;
    bool wildcard = false;
    for (const std::string& component : parts) {
        normalised += "/" + component;
        bool hasWildcard = false;
        for (size_t i = 0; i < component.size(); ++i) {
            if (component[i] == '\\') {
                ++i;
                continue;
            }
            if (component[i] == '*' || component[i] == '?')
                hasWildcard = true;
        }
        if (hasWildcard)
            wildcard = true;
        if (!wildcard)
            base += "/" + component;
    }
    out.searchBase = base.empty() ? "/" : base;
    if (wildcard)
        out.regEx = PatternToRegEx(normalised, true, true, true);
    return true;
}

CIntegrityRuleImporter::CIntegrityRuleImporter(CSqliteDatabase& db, std::vector<std::string> hashNames)
    : m_Db(db), m_HashNames(std::move(hashNames))
{
    if (m_HashNames.empty())
        m_HashNames.push_back("sha1");
}

CIntegrityRuleImporter::~CIntegrityRuleImporter() = default;

CSqlRecordTable& CIntegrityRuleImporter::Table(const std::string& name)
{
    for (auto& t : m_Tables)
        if (t->Name() == name)
            return *t;
    m_Tables.push_back(std::make_unique<CSqlRecordTable>(m_Db, name));
    return *m_Tables.back();
}

void CIntegrityRuleImporter::Warn(const char* fmt, int64_t id, const std::string& name, const char* type,
                                  const GFRpc::CNameItems& list)
{
    if (list.empty())
        return;
    m_Warned = true;
    const std::string bars = QvaCore::ReplaceBars(name);
    const std::string joined = Join(list);
    if (type)
        QvaCore::LogError(fmt, static_cast<int>(id), bars.c_str(), type, joined.c_str());
    else
        QvaCore::LogError(fmt, static_cast<int>(id), bars.c_str(), joined.c_str());
}

std::vector<std::string> CIntegrityRuleImporter::MonitoredAttributes(const GFRpc::CEntitySet& set,
                                                                     const char* entityType,
                                                                     const std::vector<std::string>& hashNames)
{
    const std::vector<std::string> known = AttributeNames(entityType);
    std::vector<std::string> wanted;
    auto add = [&](const std::string& name) {
        for (const std::string& k : known)
            if (strcasecmp(k.c_str(), name.c_str()) == 0) {
                if (std::find(wanted.begin(), wanted.end(), k) == wanted.end())
                    wanted.push_back(k);
                return;
            }
    };
    for (const auto& item : set.attributes) {
        if (std::strcmp(entityType, "File") == 0 && item->value == "contents") {
            for (const std::string& h : hashNames)
                add(h);
            continue;
        }
        add(item->value);
    }
    return wanted;
}

bool CIntegrityRuleImporter::PopulateEntitySet(const GFRpc::CIntegrityRule& rule, const GFRpc::CEntitySet& set,
                                               GFRpc::CSqlEntitySet& row, const char* table)
{
    const char* type = row.GetEntityType();
    for (const auto& field : row.GetFields())
        if (field->Name().rfind("monitor", 0) == 0)
            row.SetAttribute(field->Name(), "0");
    for (const std::string& name : MonitoredAttributes(set, type, m_HashNames)) {
        std::string column = "monitor" + name;
        column[7] = static_cast<char>(std::toupper(static_cast<unsigned char>(column[7])));
        row.SetAttribute(column, "1");
    }
    const bool paths = std::strcmp(type, "File") == 0 || std::strcmp(type, "Directory") == 0;
    if (paths) {
        SSearchBase base;
        if (!PopulateSearchBaseInfo(&rule, set.directory.value_or(""), true, base)) {
            m_Warned = true;
            return false;
        }
        auto& p = static_cast<GFRpc::CSqlPathEntitySet&>(row);
        p.directory = base.directory;
        p.directorySearchBase = base.searchBase;
        if (!base.regEx.empty())
            p.directoryRegEx = base.regEx;
        p.followLinks = set.followLinks;
        p.includeRemovable = set.includeRemovable;
    }
    row.integrityRuleId = rule.id;
    row.onChange = set.onChange && rule.allowOnChange;
    row.entitySetId = std::nullopt;
    row.entitySetId = Table(table).Insert(row);
    PopulateIncludeExcludes(rule, row, set.includes, false, paths);
    PopulateIncludeExcludes(rule, row, set.excludes, true, paths);
    Warn("8009|%d|%s|%s|%s", rule.id, rule.name, type, set.unsupported1);
    Warn("8010|%d|%s|%s|%s", rule.id, rule.name, type, set.unsupported2);
    Warn("8011|%d|%s|%s|%s", rule.id, rule.name, type, set.unsupported3);
    return true;
}

void CIntegrityRuleImporter::PopulateIncludeExcludes(const GFRpc::CIntegrityRule& rule,
                                                     const GFRpc::CSqlEntitySet& row,
                                                     const std::vector<std::unique_ptr<GFRpc::CIncludeExclude>>& blocks,
                                                     bool exclude, bool translate)
{
    for (const auto& block : blocks) {
        Warn("8007|%d|%s|%s|%s", rule.id, rule.name, row.GetEntityType(), block->unsupported1);
        Warn("8008|%d|%s|%s|%s", rule.id, rule.name, row.GetEntityType(), block->unsupported2);
        GFRpc::CSqlIncludeExclude ie;
        ie.entityType = row.GetEntityType();
        ie.entitySetId = row.entitySetId;
        ie.exclude = exclude;
        int64_t id = Table("IncludeExcludes").Insert(ie);
        if (block->pattern && !block->pattern->empty())
            PopulatePattern(id, *block->pattern, block->caseSensitive, translate);
        for (const auto& p : block->patterns)
            PopulatePattern(id, p->value, block->caseSensitive, translate);
        for (const auto& f : block->features)
            PopulateFeature(id, f->name, f->value, block->caseSensitive);
    }
}

void CIntegrityRuleImporter::PopulatePattern(int64_t includeExcludeId, const std::string& pattern,
                                             const std::string& caseText, bool translate)
{
    GFRpc::CSqlPattern row;
    int code = CaseCode(caseText);
    row.includeExcludeId = includeExcludeId;
    row.pattern = code == 0 ? Lower(pattern) : pattern;
    row.regExPattern = PatternToRegEx(*row.pattern, true, false, translate);
    row.caseSensitive = code;
    Table("Patterns").Insert(row);
}

void CIntegrityRuleImporter::PopulateFeature(int64_t includeExcludeId, const std::string& name,
                                             const std::string& value, const std::string& caseText)
{
    GFRpc::CSqlFeature row;
    int code = CaseCode(caseText);
    row.includeExcludeId = includeExcludeId;
    row.name = name;
    row.value = code == 0 ? Lower(value) : value;
    row.caseSensitive = code;
    Table("Features").Insert(row);
}

void CIntegrityRuleImporter::AddRuleToDb(const GFRpc::CIntegrityRule& rule)
{
    QvaCore::LogTrace(kTrace, "AddRuleToDb(ruleId=%d)", rule.id);
    GFRpc::CSqlIntegrityRule row;
    row.integrityRuleId = rule.id;
    row.name = rule.name;
    row.confidential = rule.confidential;
    row.allowOnChange = rule.allowOnChange;
    row.hash = QvaCore::toHexString(rule.hash);
    row.identifier = rule.identifier;
    row.severity = rule.severity;
    row.type = rule.type;
    Table("IntegrityRules").Insert(row);
    Warn("8005|%d|%s|%s", rule.id, rule.name, nullptr, rule.unsupported1);
    Warn("8006|%d|%s|%s", rule.id, rule.name, nullptr, rule.unsupported2);
    auto each = [&](const GFRpc::CEntitySets& sets, auto make, const char* table) {
        for (const auto& set : sets) {
            auto row = make();
            PopulateEntitySet(rule, *set, *row, table);
        }
    };
    each(rule.fileSets, [] { return std::make_unique<GFRpc::CSqlFileEntitySet>(); }, "FileSets");
    each(rule.directorySets, [] { return std::make_unique<GFRpc::CSqlDirectoryEntitySet>(); }, "DirectorySets");
    each(rule.groupSets, [] { return std::make_unique<GFRpc::CSqlGroupEntitySet>(); }, "GroupSets");
    each(rule.installedSoftwareSets, [] { return std::make_unique<GFRpc::CSqlInstalledSoftwareEntitySet>(); },
         "InstalledSoftwareSets");
    each(rule.portSets, [] { return std::make_unique<GFRpc::CSqlPortEntitySet>(); }, "PortSets");
    each(rule.processSets, [] { return std::make_unique<GFRpc::CSqlProcessEntitySet>(); }, "ProcessSets");
    each(rule.userSets, [] { return std::make_unique<GFRpc::CSqlUserEntitySet>(); }, "UserSets");
}

}  // namespace GFAgent

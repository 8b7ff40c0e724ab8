// Rows of the integrity database's rule tables: rules, entity sets of each type with their monitor
// flags, include/exclude blocks, patterns and features. Attribute names are the column names and a
// list's element is its table, so statements can be built from the field tables.
#pragma once

#include "qvacore/xmlobject.h"

namespace GFRpc {

using QvaCore::Attr;
using QvaCore::ExtendFields;
using QvaCore::XMLField;
using QvaCore::XMLFieldTable;
using QvaCore::XMLList;
using QvaCore::XMLRecord;

class CSqlIntegrityRule : public XMLRecord<CSqlIntegrityRule> {
public:
    static constexpr const char* ElementName = "IntegrityRule";
    std::optional<int64_t> integrityRuleId;
    std::optional<std::string> name, identifier;
    std::optional<bool> confidential;
    std::optional<int32_t> type, severity;
    std::optional<bool> allowOnChange;
    std::optional<std::string> hash; // hexadecimal
    static const XMLFieldTable& Fields();
};
class CSqlIntegrityRules : public XMLList<CSqlIntegrityRules, CSqlIntegrityRule> {
public:
    static constexpr const char* ElementName = "IntegrityRules";
};

class CSqlIncludeExclude : public XMLRecord<CSqlIncludeExclude> {
public:
    static constexpr const char* ElementName = "IncludeExclude";
    std::optional<int64_t> includeExcludeId;
    std::optional<std::string> entityType;
    std::optional<int64_t> entitySetId;
    std::optional<bool> exclude;
    static const XMLFieldTable& Fields();
};
class CSqlPattern : public XMLRecord<CSqlPattern> {
public:
    static constexpr const char* ElementName = "Pattern";
    std::optional<int64_t> includeExcludeId;
    std::optional<std::string> pattern, regExPattern;
    std::optional<int32_t> caseSensitive; // 0 no, 1 yes, 2 not said
    static const XMLFieldTable& Fields();
};
class CSqlFeature : public XMLRecord<CSqlFeature> {
public:
    static constexpr const char* ElementName = "Feature";
    std::optional<int64_t> includeExcludeId;
    std::optional<std::string> name, value;
    std::optional<int32_t> caseSensitive;
    static const XMLFieldTable& Fields();
};

// The columns every entity-set table begins with.
class CSqlEntitySet : public XMLRecord<CSqlEntitySet> {
public:
    static constexpr const char* ElementName = "EntitySet";
    std::optional<int64_t> entitySetId, integrityRuleId;
    std::optional<bool> onChange;
    // The entity type: the table name without "Sets".
    virtual const char* GetEntityType() const { return ""; }
    static const XMLFieldTable& Fields();
};

// The directory columns of file and directory sets.
class CSqlPathEntitySet : public XMLRecord<CSqlPathEntitySet, CSqlEntitySet> {
public:
    static constexpr const char* ElementName = "PathEntitySet";
    std::optional<std::string> directory, directorySearchBase, directoryRegEx;
    std::optional<bool> followLinks, includeRemovable;
    std::optional<bool> monitorCreated, monitorLastModified, monitorLastAccessed, monitorOwner, monitorGroup,
        monitorPermissions, monitorFlags, monitorFlagsAll, monitorSymLinkPath, monitorInodeNumber,
        monitorInodeGenerationNumber, monitorDeviceNumber;
    static const XMLFieldTable& Fields();
};

class CSqlDirectoryEntitySet : public XMLRecord<CSqlDirectoryEntitySet, CSqlPathEntitySet> {
public:
    static constexpr const char* ElementName = "DirectorySet";
    const char* GetEntityType() const override { return "Directory"; }
};
class CSqlFileEntitySet : public XMLRecord<CSqlFileEntitySet, CSqlPathEntitySet> {
public:
    static constexpr const char* ElementName = "FileSet";
    std::optional<bool> monitorSize, monitorSha1, monitorSha256, monitorMd5, monitorBlocksAllocated, monitorGrowing,
        monitorShrinking;
    const char* GetEntityType() const override { return "File"; }
    static const XMLFieldTable& Fields();
};
class CSqlGroupEntitySet : public XMLRecord<CSqlGroupEntitySet, CSqlEntitySet> {
public:
    static constexpr const char* ElementName = "GroupSet";
    std::optional<bool> monitorDescription, monitorGroup, monitorMembers, monitorSubGroups;
    const char* GetEntityType() const override { return "Group"; }
    static const XMLFieldTable& Fields();
};
class CSqlInstalledSoftwareEntitySet : public XMLRecord<CSqlInstalledSoftwareEntitySet, CSqlEntitySet> {
public:
    static constexpr const char* ElementName = "InstalledSoftwareSet";
    std::optional<bool> monitorInstalledDate, monitorInstallLocation, monitorManufacturer, monitorName, monitorParent,
        monitorSize, monitorVersion;
    const char* GetEntityType() const override { return "InstalledSoftware"; }
    static const XMLFieldTable& Fields();
};
class CSqlPortEntitySet : public XMLRecord<CSqlPortEntitySet, CSqlEntitySet> {
public:
    static constexpr const char* ElementName = "PortSet";
    std::optional<bool> monitorCreated, monitorGroup, monitorListeners, monitorPath, monitorProcess, monitorProcessId,
        monitorUser;
    const char* GetEntityType() const override { return "Port"; }
    static const XMLFieldTable& Fields();
};
class CSqlProcessEntitySet : public XMLRecord<CSqlProcessEntitySet, CSqlEntitySet> {
public:
    static constexpr const char* ElementName = "ProcessSet";
    std::optional<bool> monitorCommandLine, monitorGroup, monitorParent, monitorPath, monitorProcess, monitorThreads,
        monitorUser;
    const char* GetEntityType() const override { return "Process"; }
    static const XMLFieldTable& Fields();
};
class CSqlUserEntitySet : public XMLRecord<CSqlUserEntitySet, CSqlEntitySet> {
public:
    static constexpr const char* ElementName = "UserSet";
    std::optional<bool> monitorCannotChangePassword, monitorDescription, monitorDisabled, monitorFullName, monitorGroup,
        monitorGroups, monitorHomeDriveLetter, monitorHomeFolder, monitorLockedOut, monitorLogonScript,
        monitorLogonShell, monitorPasswordExpiredDaysBeforeDisabled, monitorPasswordExpiry,
        monitorPasswordExpiryInDays, monitorPasswordHasExpired, monitorPasswordLastChanged,
        monitorPasswordMinDaysBetweenChanges, monitorPasswordNeverExpires, monitorPasswordWarningDays,
        monitorProfilePath, monitorUser;
    const char* GetEntityType() const override { return "User"; }
    static const XMLFieldTable& Fields();
};
class CSqlWqlEntitySet : public XMLRecord<CSqlWqlEntitySet, CSqlEntitySet> {
public:
    static constexpr const char* ElementName = "WqlSet";
    std::optional<std::string> wqlNamespace, wql, provider;
    std::optional<int32_t> timeout;
    const char* GetEntityType() const override { return "Wql"; }
    static const XMLFieldTable& Fields();
};

class CSqlDirectoryEntitySets : public XMLList<CSqlDirectoryEntitySets, CSqlDirectoryEntitySet> {
public:
    static constexpr const char* ElementName = "DirectorySets";
};
class CSqlFileEntitySets : public XMLList<CSqlFileEntitySets, CSqlFileEntitySet> {
public:
    static constexpr const char* ElementName = "FileSets";
};
class CSqlGroupEntitySets : public XMLList<CSqlGroupEntitySets, CSqlGroupEntitySet> {
public:
    static constexpr const char* ElementName = "GroupSets";
};
class CSqlInstalledSoftwareEntitySets : public XMLList<CSqlInstalledSoftwareEntitySets, CSqlInstalledSoftwareEntitySet> {
public:
    static constexpr const char* ElementName = "InstalledSoftwareSets";
};
class CSqlPortEntitySets : public XMLList<CSqlPortEntitySets, CSqlPortEntitySet> {
public:
    static constexpr const char* ElementName = "PortSets";
};
class CSqlProcessEntitySets : public XMLList<CSqlProcessEntitySets, CSqlProcessEntitySet> {
public:
    static constexpr const char* ElementName = "ProcessSets";
};
class CSqlUserEntitySets : public XMLList<CSqlUserEntitySets, CSqlUserEntitySet> {
public:
    static constexpr const char* ElementName = "UserSets";
};
class CSqlWqlEntitySets : public XMLList<CSqlWqlEntitySets, CSqlWqlEntitySet> {
public:
    static constexpr const char* ElementName = "WqlSets";
};

} // namespace GFRpc

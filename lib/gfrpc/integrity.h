// Integrity rules of the security configuration: entity sets with include and exclude blocks.
#pragma once

#include "qvacore/records.h"

namespace GFRpc {

using QvaCore::Attr;
using QvaCore::CIdNameObject;
using QvaCore::ExtendFields;
using QvaCore::List;
using QvaCore::Text;
using QvaCore::XMLField;
using QvaCore::XMLFieldTable;
using QvaCore::XMLRecord;

// A text item of a list (a pattern, a monitored attribute, a name kept for warnings).
class CNameItem : public XMLRecord<CNameItem> {
public:
    static constexpr const char* ElementName = "Item";
    std::string value;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {Text<&CNameItem::value>("value")};
        static const XMLFieldTable t(f);
        return t;
    }
};
using CNameItems = std::vector<std::unique_ptr<CNameItem>>;

class CFeature : public XMLRecord<CFeature> {
public:
    static constexpr const char* ElementName = "Feature";
    std::string name;
    std::string value;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {Attr<&CFeature::name>("name"), Attr<&CFeature::value>("value")};
        static const XMLFieldTable t(f);
        return t;
    }
};

// An include or exclude block.
class CIncludeExclude : public XMLRecord<CIncludeExclude> {
public:
    static constexpr const char* ElementName = "Block";
    std::optional<std::string> pattern;
    std::string caseSensitive; // "true", "false" or other
    CNameItems patterns;
    std::vector<std::unique_ptr<CFeature>> features;
    CNameItems unsupported1, unsupported2;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CIncludeExclude::pattern>("pattern"),
            Attr<&CIncludeExclude::caseSensitive>("caseSensitive"),
            List<&CIncludeExclude::patterns>("Pattern"),
            List<&CIncludeExclude::features>(),
            List<&CIncludeExclude::unsupported1>("Unsupported1"),
            List<&CIncludeExclude::unsupported2>("Unsupported2"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

class CEntitySet : public XMLRecord<CEntitySet, CIdNameObject> {
public:
    static constexpr const char* ElementName = "EntitySet";
    bool onChange = false;
    std::optional<std::string> directory; // file and directory sets
    bool followLinks = false;             // file and directory sets
    bool includeRemovable = false;
    CNameItems attributes;                // attributes to monitor
    std::vector<std::unique_ptr<CIncludeExclude>> includes, excludes;
    CNameItems unsupported1, unsupported2, unsupported3;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CEntitySet::onChange>("onChange"),
            Attr<&CEntitySet::directory>("directory"),
            Attr<&CEntitySet::followLinks>("followLinks"),
            Attr<&CEntitySet::includeRemovable>("includeRemovable"),
            List<&CEntitySet::attributes>("Attribute"),
            List<&CEntitySet::includes>("Include"),
            List<&CEntitySet::excludes>("Exclude"),
            List<&CEntitySet::unsupported1>("Unsupported1"),
            List<&CEntitySet::unsupported2>("Unsupported2"),
            List<&CEntitySet::unsupported3>("Unsupported3"),
        };
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};
using CEntitySets = std::vector<std::unique_ptr<CEntitySet>>;

class CIntegrityRule : public XMLRecord<CIntegrityRule, CIdNameObject> {
public:
    static constexpr const char* ElementName = "IntegrityRule";
    std::string identifier;
    bool confidential = false;
    int32_t type = 0;
    int32_t severity = 0;
    bool allowOnChange = false;
    std::string hash;
    CNameItems unsupported1, unsupported2;
    // in the order of import
    CEntitySets fileSets, directorySets, groupSets, installedSoftwareSets, portSets, processSets, userSets;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CIntegrityRule::identifier>("identifier"),
            Attr<&CIntegrityRule::confidential>("confidential"),
            Attr<&CIntegrityRule::type>("type"),
            Attr<&CIntegrityRule::severity>("severity"),
            Attr<&CIntegrityRule::allowOnChange>("allowOnChange"),
            Attr<&CIntegrityRule::hash>("hash"),
            List<&CIntegrityRule::unsupported1>("Unsupported1"),
            List<&CIntegrityRule::unsupported2>("Unsupported2"),
            List<&CIntegrityRule::fileSets>("FileSet"),
            List<&CIntegrityRule::directorySets>("DirectorySet"),
            List<&CIntegrityRule::groupSets>("GroupSet"),
            List<&CIntegrityRule::installedSoftwareSets>("InstalledSoftwareSet"),
            List<&CIntegrityRule::portSets>("PortSet"),
            List<&CIntegrityRule::processSets>("ProcessSet"),
            List<&CIntegrityRule::userSets>("UserSet"),
        };
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};
class CIntegrityRules : public QvaCore::XMLList<CIntegrityRules, CIntegrityRule> {
public:
    static constexpr const char* ElementName = "IntegrityRuleList"; // "IntegrityRules" is the table's
};

} // namespace GFRpc

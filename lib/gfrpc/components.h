// Component records of the update service: installed components, update requests and the product
// information file that the update library keeps.
#pragma once

#include "qvacore/records.h"

namespace GFRpc {

using QvaCore::Attr;
using QvaCore::Child;
using QvaCore::List;
using QvaCore::XMLField;
using QvaCore::XMLFieldTable;
using QvaCore::XMLList;
using QvaCore::XMLRecord;

// An installed component as the manager sees it; each number is present only when known.
class CCfComponentInfo : public XMLRecord<CCfComponentInfo> {
public:
    static constexpr const char* ElementName = "CfComponentInfo";
    std::optional<int32_t> componentClass, type, language, platform, region, oem;
    std::string version;
    std::string name;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CCfComponentInfo::componentClass>("class"),
            Attr<&CCfComponentInfo::type>("type"),
            Attr<&CCfComponentInfo::language>("language"),
            Attr<&CCfComponentInfo::platform>("platform"),
            Attr<&CCfComponentInfo::region>("region"),
            Attr<&CCfComponentInfo::oem>("oem"),
            Attr<&CCfComponentInfo::version>("version"),
            Attr<&CCfComponentInfo::name>("name"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

class CCfComponentInfoResult : public XMLRecord<CCfComponentInfoResult> {
public:
    static constexpr const char* ElementName = "CfComponentInfoResult";
    int32_t status = 0;
    std::string statusText;
    std::vector<std::unique_ptr<CCfComponentInfo>> components;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CCfComponentInfoResult::status>("status"),
            Attr<&CCfComponentInfoResult::statusText>("statusText"),
            List<&CCfComponentInfoResult::components>(),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

// A component update request: a rollback flag and a source URL (empty: the configured sources).
class CCfUpdateComponents : public XMLRecord<CCfUpdateComponents> {
public:
    static constexpr const char* ElementName = "CfUpdateComponents";
    bool rollback = false;
    bool checkVersion = false; // only when a newer version is offered
    std::string sourceUrl;
    std::vector<std::unique_ptr<CCfComponentInfo>> components;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CCfUpdateComponents::rollback>("rollback"),
            Attr<&CCfUpdateComponents::checkVersion>("checkVersion"),
            Attr<&CCfUpdateComponents::sourceUrl>("sourceUrl"),
            List<&CCfUpdateComponents::components>(),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

// ---- the product information file (its element names are fixed by the stored files) ----

class CProductComponent : public XMLRecord<CProductComponent> {
public:
    static constexpr const char* ElementName = "component";
    std::string version;
    std::optional<int32_t> componentClass, type, platform, language, region, oem;
    std::optional<std::string> path;
    std::optional<std::string> resourcePath;
    std::optional<int32_t> status; // in update results
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CProductComponent::version>("version"),
            Attr<&CProductComponent::componentClass>("class"),
            Attr<&CProductComponent::type>("type"),
            Attr<&CProductComponent::platform>("platform"),
            Attr<&CProductComponent::language>("language"),
            Attr<&CProductComponent::region>("region"),
            Attr<&CProductComponent::oem>("oem"),
            Attr<&CProductComponent::path>("path"),
            Attr<&CProductComponent::resourcePath>("resource_path"),
            Attr<&CProductComponent::status>("status"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};
class CProductComponents : public XMLList<CProductComponents, CProductComponent> {
public:
    static constexpr const char* ElementName = "components";
};

class CProduct : public XMLRecord<CProduct> {
public:
    static constexpr const char* ElementName = "product";
    std::string id;
    std::optional<std::string> directory;
    std::unique_ptr<CProductComponents> components = std::make_unique<CProductComponents>();
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CProduct::id>("id"),
            Attr<&CProduct::directory>("directory"),
            Child<&CProduct::components>(),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

class CProducts : public XMLRecord<CProducts> {
public:
    static constexpr const char* ElementName = "products";
    std::string id;
    std::vector<std::unique_ptr<CProduct>> products;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {Attr<&CProducts::id>("id"), List<&CProducts::products>()};
        static const XMLFieldTable t(f);
        return t;
    }
};

template <class T>
class CProductTree : public XMLRecord<T> {
public:
    std::string version = "1.0";
    std::vector<std::unique_ptr<CProducts>> products;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CProductTree::version>("version"),
            List<&CProductTree::products>(),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

class CProductInformation : public CProductTree<CProductInformation> {
public:
    static constexpr const char* ElementName = "product_information";
};

// The update library's report: the same tree, with a status per component.
class CUpdateResult : public CProductTree<CUpdateResult> {
public:
    static constexpr const char* ElementName = "update_result";
};

} // namespace GFRpc

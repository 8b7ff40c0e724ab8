// Component records of the update service: installed components, update requests and the product
// information file that the update library keeps.
#pragma once

#include "qvacore/records.h"

namespace GFRpc {

using QvaCore::Attr;
using QvaCore::Child;
using QvaCore::List;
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
        static const XMLFieldTable t = {Attr("class", &CCfComponentInfo::componentClass), Attr("type", &CCfComponentInfo::type),
                                        Attr("language", &CCfComponentInfo::language), Attr("platform", &CCfComponentInfo::platform),
                                        Attr("region", &CCfComponentInfo::region), Attr("oem", &CCfComponentInfo::oem),
                                        Attr("version", &CCfComponentInfo::version), Attr("name", &CCfComponentInfo::name)};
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
        static const XMLFieldTable t = {Attr("status", &CCfComponentInfoResult::status),
                                        Attr("statusText", &CCfComponentInfoResult::statusText),
                                        List(&CCfComponentInfoResult::components)};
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
        static const XMLFieldTable t = {Attr("rollback", &CCfUpdateComponents::rollback),
                                        Attr("checkVersion", &CCfUpdateComponents::checkVersion),
                                        Attr("sourceUrl", &CCfUpdateComponents::sourceUrl),
                                        List(&CCfUpdateComponents::components)};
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
        static const XMLFieldTable t = {Attr("version", &CProductComponent::version), Attr("class", &CProductComponent::componentClass),
                                        Attr("type", &CProductComponent::type), Attr("platform", &CProductComponent::platform),
                                        Attr("language", &CProductComponent::language), Attr("region", &CProductComponent::region),
                                        Attr("oem", &CProductComponent::oem), Attr("path", &CProductComponent::path),
                                        Attr("resource_path", &CProductComponent::resourcePath),
                                        Attr("status", &CProductComponent::status)};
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
        static const XMLFieldTable t = {Attr("id", &CProduct::id), Attr("directory", &CProduct::directory),
                                        Child(&CProduct::components)};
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
        static const XMLFieldTable t = {Attr("id", &CProducts::id), List(&CProducts::products)};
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
        static const XMLFieldTable t = {Attr("version", &CProductTree::version), List(&CProductTree::products)};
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

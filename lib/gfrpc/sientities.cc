#include "gfrpc/sientities.h"

namespace GFRpc {

const XMLFieldTable& CSqlIntegrityRule::Fields()
{
    using C = CSqlIntegrityRule;
    static constexpr XMLField f[] = {
        Attr<&C::integrityRuleId>("integrityRuleId"),
        Attr<&C::name>("name"),
        Attr<&C::identifier>("identifier"),
        Attr<&C::confidential>("confidential"),
        Attr<&C::type>("type"),
        Attr<&C::severity>("severity"),
        Attr<&C::allowOnChange>("allowOnChange"),
        Attr<&C::hash>("hash"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CSqlIncludeExclude::Fields()
{
    using C = CSqlIncludeExclude;
    static constexpr XMLField f[] = {
        Attr<&C::includeExcludeId>("includeExcludeId"),
        Attr<&C::entityType>("entityType"),
        Attr<&C::entitySetId>("entitySetId"),
        Attr<&C::exclude>("exclude"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CSqlPattern::Fields()
{
    using C = CSqlPattern;
    static constexpr XMLField f[] = {
        Attr<&C::includeExcludeId>("includeExcludeId"),
        Attr<&C::pattern>("pattern"),
        Attr<&C::regExPattern>("regExPattern"),
        Attr<&C::caseSensitive>("caseSensitive"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CSqlFeature::Fields()
{
    using C = CSqlFeature;
    static constexpr XMLField f[] = {
        Attr<&C::includeExcludeId>("includeExcludeId"),
        Attr<&C::name>("name"),
        Attr<&C::value>("value"),
        Attr<&C::caseSensitive>("caseSensitive"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CSqlEntitySet::Fields()
{
    using C = CSqlEntitySet;
    static constexpr XMLField f[] = {
        Attr<&C::entitySetId>("entitySetId"),
        Attr<&C::integrityRuleId>("integrityRuleId"),
        Attr<&C::onChange>("onChange"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CSqlPathEntitySet::Fields()
{
    using C = CSqlPathEntitySet;
    static constexpr XMLField f[] = {
        Attr<&C::directory>("directory"),
        Attr<&C::directorySearchBase>("directorySearchBase"),
        Attr<&C::directoryRegEx>("directoryRegEx"),
        Attr<&C::followLinks>("followLinks"),
        Attr<&C::includeRemovable>("includeRemovable"),
        Attr<&C::monitorCreated>("monitorCreated"),
        Attr<&C::monitorLastModified>("monitorLastModified"),
        Attr<&C::monitorLastAccessed>("monitorLastAccessed"),
        Attr<&C::monitorOwner>("monitorOwner"),
        Attr<&C::monitorGroup>("monitorGroup"),
        Attr<&C::monitorPermissions>("monitorPermissions"),
        Attr<&C::monitorFlags>("monitorFlags"),
        Attr<&C::monitorFlagsAll>("monitorFlagsAll"),
        Attr<&C::monitorSymLinkPath>("monitorSymLinkPath"),
        Attr<&C::monitorInodeNumber>("monitorInodeNumber"),
        Attr<&C::monitorInodeGenerationNumber>("monitorInodeGenerationNumber"),
        Attr<&C::monitorDeviceNumber>("monitorDeviceNumber"),
    };
    static const XMLFieldTable t = ExtendFields(CSqlEntitySet::Fields(), f);
    return t;
}

const XMLFieldTable& CSqlFileEntitySet::Fields()
{
    using C = CSqlFileEntitySet;
    static constexpr XMLField f[] = {
        Attr<&C::monitorSize>("monitorSize"),
        Attr<&C::monitorSha1>("monitorSha1"),
        Attr<&C::monitorSha256>("monitorSha256"),
        Attr<&C::monitorMd5>("monitorMd5"),
        Attr<&C::monitorBlocksAllocated>("monitorBlocksAllocated"),
        Attr<&C::monitorGrowing>("monitorGrowing"),
        Attr<&C::monitorShrinking>("monitorShrinking"),
    };
    static const XMLFieldTable t = ExtendFields(CSqlPathEntitySet::Fields(), f);
    return t;
}

const XMLFieldTable& CSqlGroupEntitySet::Fields()
{
    using C = CSqlGroupEntitySet;
    static constexpr XMLField f[] = {
        Attr<&C::monitorDescription>("monitorDescription"),
        Attr<&C::monitorGroup>("monitorGroup"),
        Attr<&C::monitorMembers>("monitorMembers"),
        Attr<&C::monitorSubGroups>("monitorSubGroups"),
    };
    static const XMLFieldTable t = ExtendFields(CSqlEntitySet::Fields(), f);
    return t;
}

const XMLFieldTable& CSqlInstalledSoftwareEntitySet::Fields()
{
    using C = CSqlInstalledSoftwareEntitySet;
    static constexpr XMLField f[] = {
        Attr<&C::monitorInstalledDate>("monitorInstalledDate"),
        Attr<&C::monitorInstallLocation>("monitorInstallLocation"),
        Attr<&C::monitorManufacturer>("monitorManufacturer"),
        Attr<&C::monitorName>("monitorName"),
        Attr<&C::monitorParent>("monitorParent"),
        Attr<&C::monitorSize>("monitorSize"),
        Attr<&C::monitorVersion>("monitorVersion"),
    };
    static const XMLFieldTable t = ExtendFields(CSqlEntitySet::Fields(), f);
    return t;
}

const XMLFieldTable& CSqlPortEntitySet::Fields()
{
    using C = CSqlPortEntitySet;
    static constexpr XMLField f[] = {
        Attr<&C::monitorCreated>("monitorCreated"),
        Attr<&C::monitorGroup>("monitorGroup"),
        Attr<&C::monitorListeners>("monitorListeners"),
        Attr<&C::monitorPath>("monitorPath"),
        Attr<&C::monitorProcess>("monitorProcess"),
        Attr<&C::monitorProcessId>("monitorProcessId"),
        Attr<&C::monitorUser>("monitorUser"),
    };
    static const XMLFieldTable t = ExtendFields(CSqlEntitySet::Fields(), f);
    return t;
}

const XMLFieldTable& CSqlProcessEntitySet::Fields()
{
    using C = CSqlProcessEntitySet;
    static constexpr XMLField f[] = {
        Attr<&C::monitorCommandLine>("monitorCommandLine"),
        Attr<&C::monitorGroup>("monitorGroup"),
        Attr<&C::monitorParent>("monitorParent"),
        Attr<&C::monitorPath>("monitorPath"),
        Attr<&C::monitorProcess>("monitorProcess"),
        Attr<&C::monitorThreads>("monitorThreads"),
        Attr<&C::monitorUser>("monitorUser"),
    };
    static const XMLFieldTable t = ExtendFields(CSqlEntitySet::Fields(), f);
    return t;
}

const XMLFieldTable& CSqlUserEntitySet::Fields()
{
    using C = CSqlUserEntitySet;
    static constexpr XMLField f[] = {
        Attr<&C::monitorCannotChangePassword>("monitorCannotChangePassword"),
        Attr<&C::monitorDescription>("monitorDescription"),
        Attr<&C::monitorDisabled>("monitorDisabled"),
        Attr<&C::monitorFullName>("monitorFullName"),
        Attr<&C::monitorGroup>("monitorGroup"),
        Attr<&C::monitorGroups>("monitorGroups"),
        Attr<&C::monitorHomeDriveLetter>("monitorHomeDriveLetter"),
        Attr<&C::monitorHomeFolder>("monitorHomeFolder"),
        Attr<&C::monitorLockedOut>("monitorLockedOut"),
        Attr<&C::monitorLogonScript>("monitorLogonScript"),
        Attr<&C::monitorLogonShell>("monitorLogonShell"),
        Attr<&C::monitorPasswordExpiredDaysBeforeDisabled>("monitorPasswordExpiredDaysBeforeDisabled"),
        Attr<&C::monitorPasswordExpiry>("monitorPasswordExpiry"),
        Attr<&C::monitorPasswordExpiryInDays>("monitorPasswordExpiryInDays"),
        Attr<&C::monitorPasswordHasExpired>("monitorPasswordHasExpired"),
        Attr<&C::monitorPasswordLastChanged>("monitorPasswordLastChanged"),
        Attr<&C::monitorPasswordMinDaysBetweenChanges>("monitorPasswordMinDaysBetweenChanges"),
        Attr<&C::monitorPasswordNeverExpires>("monitorPasswordNeverExpires"),
        Attr<&C::monitorPasswordWarningDays>("monitorPasswordWarningDays"),
        Attr<&C::monitorProfilePath>("monitorProfilePath"),
        Attr<&C::monitorUser>("monitorUser"),
    };
    static const XMLFieldTable t = ExtendFields(CSqlEntitySet::Fields(), f);
    return t;
}

const XMLFieldTable& CSqlWqlEntitySet::Fields()
{
    using C = CSqlWqlEntitySet;
    static constexpr XMLField f[] = {
        Attr<&C::wqlNamespace>("namespace"),
        Attr<&C::wql>("wql"),
        Attr<&C::provider>("provider"),
        Attr<&C::timeout>("timeout"),
    };
    static const XMLFieldTable t = ExtendFields(CSqlEntitySet::Fields(), f);
    return t;
}

} // namespace GFRpc

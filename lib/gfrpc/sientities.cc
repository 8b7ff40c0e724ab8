#include "gfrpc/sientities.h"

namespace GFRpc {

const XMLFieldTable& CSqlIntegrityRule::Fields()
{
    using C = CSqlIntegrityRule;
    static const XMLFieldTable t = {
        Attr("integrityRuleId", &C::integrityRuleId), Attr("name", &C::name),
        Attr("identifier", &C::identifier),           Attr("confidential", &C::confidential),
        Attr("type", &C::type),                       Attr("severity", &C::severity),
        Attr("allowOnChange", &C::allowOnChange),     Attr("hash", &C::hash),
    };
    return t;
}

const XMLFieldTable& CSqlIncludeExclude::Fields()
{
    using C = CSqlIncludeExclude;
    static const XMLFieldTable t = {Attr("includeExcludeId", &C::includeExcludeId), Attr("entityType", &C::entityType),
                                    Attr("entitySetId", &C::entitySetId), Attr("exclude", &C::exclude)};
    return t;
}

const XMLFieldTable& CSqlPattern::Fields()
{
    using C = CSqlPattern;
    static const XMLFieldTable t = {Attr("includeExcludeId", &C::includeExcludeId), Attr("pattern", &C::pattern),
                                    Attr("regExPattern", &C::regExPattern), Attr("caseSensitive", &C::caseSensitive)};
    return t;
}

const XMLFieldTable& CSqlFeature::Fields()
{
    using C = CSqlFeature;
    static const XMLFieldTable t = {Attr("includeExcludeId", &C::includeExcludeId), Attr("name", &C::name),
                                    Attr("value", &C::value), Attr("caseSensitive", &C::caseSensitive)};
    return t;
}

const XMLFieldTable& CSqlEntitySet::Fields()
{
    using C = CSqlEntitySet;
    static const XMLFieldTable t = {Attr("entitySetId", &C::entitySetId), Attr("integrityRuleId", &C::integrityRuleId),
                                    Attr("onChange", &C::onChange)};
    return t;
}

const XMLFieldTable& CSqlPathEntitySet::Fields()
{
    using C = CSqlPathEntitySet;
    static const XMLFieldTable t = ExtendFields(CSqlEntitySet::Fields(), {
        Attr("directory", &C::directory),
        Attr("directorySearchBase", &C::directorySearchBase),
        Attr("directoryRegEx", &C::directoryRegEx),
        Attr("followLinks", &C::followLinks),
        Attr("includeRemovable", &C::includeRemovable),
        Attr("monitorCreated", &C::monitorCreated),
        Attr("monitorLastModified", &C::monitorLastModified),
        Attr("monitorLastAccessed", &C::monitorLastAccessed),
        Attr("monitorOwner", &C::monitorOwner),
        Attr("monitorGroup", &C::monitorGroup),
        Attr("monitorPermissions", &C::monitorPermissions),
        Attr("monitorFlags", &C::monitorFlags),
        Attr("monitorFlagsAll", &C::monitorFlagsAll),
        Attr("monitorSymLinkPath", &C::monitorSymLinkPath),
        Attr("monitorInodeNumber", &C::monitorInodeNumber),
        Attr("monitorInodeGenerationNumber", &C::monitorInodeGenerationNumber),
        Attr("monitorDeviceNumber", &C::monitorDeviceNumber),
    });
    return t;
}

const XMLFieldTable& CSqlFileEntitySet::Fields()
{
    using C = CSqlFileEntitySet;
    static const XMLFieldTable t = ExtendFields(CSqlPathEntitySet::Fields(), {
        Attr("monitorSize", &C::monitorSize),
        Attr("monitorSha1", &C::monitorSha1),
        Attr("monitorSha256", &C::monitorSha256),
        Attr("monitorMd5", &C::monitorMd5),
        Attr("monitorBlocksAllocated", &C::monitorBlocksAllocated),
        Attr("monitorGrowing", &C::monitorGrowing),
        Attr("monitorShrinking", &C::monitorShrinking),
    });
    return t;
}

const XMLFieldTable& CSqlGroupEntitySet::Fields()
{
    using C = CSqlGroupEntitySet;
    static const XMLFieldTable t = ExtendFields(CSqlEntitySet::Fields(), {
        Attr("monitorDescription", &C::monitorDescription),
        Attr("monitorGroup", &C::monitorGroup),
        Attr("monitorMembers", &C::monitorMembers),
        Attr("monitorSubGroups", &C::monitorSubGroups),
    });
    return t;
}

const XMLFieldTable& CSqlInstalledSoftwareEntitySet::Fields()
{
    using C = CSqlInstalledSoftwareEntitySet;
    static const XMLFieldTable t = ExtendFields(CSqlEntitySet::Fields(), {
        Attr("monitorInstalledDate", &C::monitorInstalledDate),
        Attr("monitorInstallLocation", &C::monitorInstallLocation),
        Attr("monitorManufacturer", &C::monitorManufacturer),
        Attr("monitorName", &C::monitorName),
        Attr("monitorParent", &C::monitorParent),
        Attr("monitorSize", &C::monitorSize),
        Attr("monitorVersion", &C::monitorVersion),
    });
    return t;
}

const XMLFieldTable& CSqlPortEntitySet::Fields()
{
    using C = CSqlPortEntitySet;
    static const XMLFieldTable t = ExtendFields(CSqlEntitySet::Fields(), {
        Attr("monitorCreated", &C::monitorCreated),
        Attr("monitorGroup", &C::monitorGroup),
        Attr("monitorListeners", &C::monitorListeners),
        Attr("monitorPath", &C::monitorPath),
        Attr("monitorProcess", &C::monitorProcess),
        Attr("monitorProcessId", &C::monitorProcessId),
        Attr("monitorUser", &C::monitorUser),
    });
    return t;
}

const XMLFieldTable& CSqlProcessEntitySet::Fields()
{
    using C = CSqlProcessEntitySet;
    static const XMLFieldTable t = ExtendFields(CSqlEntitySet::Fields(), {
        Attr("monitorCommandLine", &C::monitorCommandLine),
        Attr("monitorGroup", &C::monitorGroup),
        Attr("monitorParent", &C::monitorParent),
        Attr("monitorPath", &C::monitorPath),
        Attr("monitorProcess", &C::monitorProcess),
        Attr("monitorThreads", &C::monitorThreads),
        Attr("monitorUser", &C::monitorUser),
    });
    return t;
}

const XMLFieldTable& CSqlUserEntitySet::Fields()
{
    using C = CSqlUserEntitySet;
    static const XMLFieldTable t = ExtendFields(CSqlEntitySet::Fields(), {
        Attr("monitorCannotChangePassword", &C::monitorCannotChangePassword),
        Attr("monitorDescription", &C::monitorDescription),
        Attr("monitorDisabled", &C::monitorDisabled),
        Attr("monitorFullName", &C::monitorFullName),
        Attr("monitorGroup", &C::monitorGroup),
        Attr("monitorGroups", &C::monitorGroups),
        Attr("monitorHomeDriveLetter", &C::monitorHomeDriveLetter),
        Attr("monitorHomeFolder", &C::monitorHomeFolder),
        Attr("monitorLockedOut", &C::monitorLockedOut),
        Attr("monitorLogonScript", &C::monitorLogonScript),
        Attr("monitorLogonShell", &C::monitorLogonShell),
        Attr("monitorPasswordExpiredDaysBeforeDisabled", &C::monitorPasswordExpiredDaysBeforeDisabled),
        Attr("monitorPasswordExpiry", &C::monitorPasswordExpiry),
        Attr("monitorPasswordExpiryInDays", &C::monitorPasswordExpiryInDays),
        Attr("monitorPasswordHasExpired", &C::monitorPasswordHasExpired),
        Attr("monitorPasswordLastChanged", &C::monitorPasswordLastChanged),
        Attr("monitorPasswordMinDaysBetweenChanges", &C::monitorPasswordMinDaysBetweenChanges),
        Attr("monitorPasswordNeverExpires", &C::monitorPasswordNeverExpires),
        Attr("monitorPasswordWarningDays", &C::monitorPasswordWarningDays),
        Attr("monitorProfilePath", &C::monitorProfilePath),
        Attr("monitorUser", &C::monitorUser),
    });
    return t;
}

const XMLFieldTable& CSqlWqlEntitySet::Fields()
{
    using C = CSqlWqlEntitySet;
    static const XMLFieldTable t = ExtendFields(CSqlEntitySet::Fields(), {
        Attr("namespace", &C::wqlNamespace),
        Attr("wql", &C::wql),
        Attr("provider", &C::provider),
        Attr("timeout", &C::timeout),
    });
    return t;
}

} // namespace GFRpc

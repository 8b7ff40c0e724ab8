// Schema of the integrity database: script 0 creates version 24, script k upgrades version k to k + 1.

#include "agent/core/IntegritySchema.h"

namespace GFAgent {

const int sqlSchemaSiVersion = 24;

const char* const sqlSchemaSi[] = {
    // 0: the whole schema
    "PRAGMA page_size = 4096;\n"
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE DatabaseInfo (guid TEXT, creationTime INTEGER, createdOnHostname TEXT, agentPlatform TEXT);\n"
    "CREATE TABLE IntegrityRules (integrityRuleId INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, identifier TEXT, confidential INTEGER(1) DEFAULT 0, type INTEGER, severity INTEGER, allowOnChange INTEGER(1) DEFAULT 0, hash BLOB);\n"
    "CREATE TABLE DirectorySets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, directory TEXT, directorySearchBase TEXT, directoryRegEx TEXT, followLinks INTEGER(1) DEFAULT 0, includeRemovable INTEGER(1) DEFAULT 0, monitorCreated INTEGER(1) DEFAULT 0, monitorLastModified INTEGER(1) DEFAULT 0, monitorLastAccessed INTEGER(1) DEFAULT 0, monitorOwner INTEGER(1) DEFAULT 0, monitorGroup INTEGER(1) DEFAULT 0, monitorPermissions INTEGER(1) DEFAULT 0, monitorFlags INTEGER(1) DEFAULT 0, monitorFlagsAll INTEGER(1) DEFAULT 0, monitorSymLinkPath INTEGER(1) DEFAULT 0, monitorInodeNumber INTEGER(1) DEFAULT 0, monitorInodeGenerationNumber INTEGER(1) DEFAULT 0, monitorDeviceNumber INTEGER(1) DEFAULT 0);\n"
    "CREATE TABLE FileSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, directory TEXT, directorySearchBase TEXT, directoryRegEx TEXT, followLinks INTEGER(1) DEFAULT 0, includeRemovable INTEGER(1) DEFAULT 0, monitorCreated INTEGER(1) DEFAULT 0, monitorLastModified INTEGER(1) DEFAULT 0, monitorLastAccessed INTEGER(1) DEFAULT 0, monitorOwner INTEGER(1) DEFAULT 0, monitorGroup INTEGER(1) DEFAULT 0, monitorPermissions INTEGER(1) DEFAULT 0, monitorFlags INTEGER(1) DEFAULT 0, monitorFlagsAll INTEGER(1) DEFAULT 0, monitorSymLinkPath INTEGER(1) DEFAULT 0, monitorInodeNumber INTEGER(1) DEFAULT 0, monitorInodeGenerationNumber INTEGER(1) DEFAULT 0, monitorDeviceNumber INTEGER(1) DEFAULT 0, monitorSize INTEGER(1) DEFAULT 0, monitorSha1 INTEGER(1) DEFAULT 0, monitorSha256 INTEGER(1) DEFAULT 0, monitorMd5 INTEGER(1) DEFAULT 0, monitorBlocksAllocated INTEGER(1) DEFAULT 0, monitorGrowing INTEGER(1) DEFAULT 0, monitorShrinking INTEGER(1) DEFAULT 0);\n"
    "CREATE TABLE GroupSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, monitorDescription INTEGER(1) DEFAULT 0, monitorGroup INTEGER(1) DEFAULT 0, monitorMembers INTEGER(1) DEFAULT 0, monitorSubGroups INTEGER(1) DEFAULT 0);\n"
    "CREATE TABLE InstalledSoftwareSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, monitorInstalledDate INTEGER(1) DEFAULT 0, monitorInstallLocation INTEGER(1) DEFAULT 0, monitorManufacturer INTEGER(1) DEFAULT 0, monitorName INTEGER(1) DEFAULT 0, monitorParent INTEGER(1) DEFAULT 0, monitorSize INTEGER(1) DEFAULT 0, monitorVersion INTEGER(1) DEFAULT 0);\n"
    "CREATE TABLE PortSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, monitorCreated INTEGER(1) DEFAULT 0, monitorGroup INTEGER(1) DEFAULT 0, monitorListeners INTEGER(1) DEFAULT 0, monitorPath INTEGER(1) DEFAULT 0, monitorProcess INTEGER(1) DEFAULT 0, monitorProcessId INTEGER(1) DEFAULT 0, monitorUser INTEGER(1) DEFAULT 0);\n"
    "CREATE TABLE ProcessSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, monitorCommandLine INTEGER(1) DEFAULT 0, monitorGroup INTEGER(1) DEFAULT 0, monitorParent INTEGER(1) DEFAULT 0, monitorPath INTEGER(1) DEFAULT 0, monitorProcess INTEGER(1) DEFAULT 0, monitorThreads INTEGER(1) DEFAULT 0, monitorUser INTEGER(1) DEFAULT 0);\n"
    "CREATE TABLE RegistryKeySets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, registryKey TEXT, registryKeySearchBase TEXT, registryKeyRegEx TEXT, monitorOwner INTEGER(1) DEFAULT 0, monitorGroup INTEGER(1) DEFAULT 0, monitorPermissions INTEGER(1) DEFAULT 0, monitorClass INTEGER(1) DEFAULT 0, monitorLastModified INTEGER(1) DEFAULT 0, monitorSecurityDescriptorSize INTEGER(1) DEFAULT 0);\n"
    "CREATE TABLE RegistryValueSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, registryKey TEXT, registryKeySearchBase TEXT, registryKeyRegEx TEXT, monitorSize INTEGER(1) DEFAULT 0, monitorSha1 INTEGER(1) DEFAULT 0, monitorSha256 INTEGER(1) DEFAULT 0, monitorMd5 INTEGER(1) DEFAULT 0, monitorType INTEGER(1) DEFAULT 0);\n"
    "CREATE TABLE ServiceSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, monitorOwner INTEGER(1) DEFAULT 0, monitorGroup INTEGER(1) DEFAULT 0, monitorPermissions INTEGER(1) DEFAULT 0, monitorBinaryPathName INTEGER(1) DEFAULT 0, monitorDescription INTEGER(1) DEFAULT 0, monitorDisplayName INTEGER(1) DEFAULT 0, monitorState INTEGER(1) DEFAULT 0, monitorStartType INTEGER(1) DEFAULT 0, monitorLogOnAs INTEGER(1) DEFAULT 0, monitorFirstFailure INTEGER(1) DEFAULT 0, monitorSecondFailure INTEGER(1) DEFAULT 0, monitorSubsequentFailures INTEGER(1) DEFAULT 0, monitorResetFailCountAfter INTEGER(1) DEFAULT 0, monitorRunProgram INTEGER(1) DEFAULT 0, monitorDependsOn INTEGER(1) DEFAULT 0, monitorLoadOrderGroup INTEGER(1) DEFAULT 0, monitorRebootMessage INTEGER(1) DEFAULT 0, monitorProcessId INTEGER(1) DEFAULT 0);\n"
    "CREATE TABLE UserSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, monitorCannotChangePassword INTEGER(1) DEFAULT 0, monitorDescription INTEGER(1) DEFAULT 0, monitorDisabled INTEGER(1) DEFAULT 0, monitorFullName INTEGER(1) DEFAULT 0, monitorGroup INTEGER(1) DEFAULT 0, monitorGroups INTEGER(1) DEFAULT 0, monitorHomeDriveLetter INTEGER(1) DEFAULT 0, monitorHomeFolder INTEGER(1) DEFAULT 0, monitorLockedOut INTEGER(1) DEFAULT 0, monitorLogonScript INTEGER(1) DEFAULT 0, monitorLogonShell INTEGER(1) DEFAULT 0, monitorPasswordExpiredDaysBeforeDisabled INTEGER(1) DEFAULT 0, monitorPasswordExpiry INTEGER(1) DEFAULT 0, monitorPasswordExpiryInDays INTEGER(1) DEFAULT 0, monitorPasswordHasExpired INTEGER(1) DEFAULT 0, monitorPasswordLastChanged INTEGER(1) DEFAULT 0, monitorPasswordMinDaysBetweenChanges INTEGER(1) DEFAULT 0, monitorPasswordNeverExpires INTEGER(1) DEFAULT 0, monitorPasswordWarningDays INTEGER(1) DEFAULT 0, monitorProfilePath INTEGER(1) DEFAULT 0, monitorUser INTEGER(1) DEFAULT 0);\n"
    "CREATE TABLE WqlSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, namespace TEXT, wql TEXT, provider TEXT, timeout INTEGER);\n"
    "CREATE TABLE IncludeExcludes (includeExcludeId INTEGER PRIMARY KEY AUTOINCREMENT, entityType TEXT, entitySetId INTEGER, exclude INTEGER(1));\n"
    "CREATE TABLE Patterns (includeExcludeId INTEGER, pattern TEXT, regExPattern TEXT, caseSensitive INTEGER(1) DEFAULT 2);\n"
    "CREATE TABLE Features (includeExcludeId INTEGER, name TEXT, value TEXT, caseSensitive INTEGER(1) DEFAULT 2);\n"
    "CREATE TABLE Entitys (entityId INTEGER PRIMARY KEY AUTOINCREMENT, entityType TEXT, entitySetId INTEGER, integrityRuleId INTEGER, integrityRuleSeverity INTEGER, keyCanonical TEXT, key TEXT, whenScanned INTEGER, attributeHash BLOB, supercededBy INTEGER);\n"
    "CREATE TABLE Attributes (attributeId INTEGER PRIMARY KEY AUTOINCREMENT, entityId INTEGER, name TEXT, value TEXT, friendlyValue TEXT, internalValue TEXT);\n"
    "CREATE TABLE Scans (scanId INTEGER PRIMARY KEY AUTOINCREMENT, startTime INTEGER, endTime INTEGER, startingHighestExistingEntityId INTEGER, endingHighestExistingEntityId INTEGER, incrementalScan INTEGER(1));\n"
    "CREATE TABLE ScanEntitySetIds (scanId INTEGER, entityType TEXT, entitySetId INTEGER);\n"
    "CREATE TABLE ScanIntegrityRuleIds (scanId INTEGER, integrityRuleId INTEGER);\n"
    "CREATE TABLE Subscans (subscanId INTEGER PRIMARY KEY AUTOINCREMENT, scanId INTEGER, startTime INTEGER, endTime INTEGER, entityType TEXT, scanStep INTEGER, numEntitiesDeleted INTEGER, checkpointInfo TEXT);\n"
    "CREATE TABLE IntegrityEvents (integrityEventId INTEGER PRIMARY KEY AUTOINCREMENT, recorded INTEGER, status INTEGER, integrityRuleId INTEGER, change INTEGER, severity INTEGER, wasEntity INTEGER, isEntity INTEGER, user TEXT, process TEXT, entityType TEXT, key TEXT, description TEXT);\n"
    "CREATE TABLE RealtimeChanges (realtimeChangeId INTEGER PRIMARY KEY AUTOINCREMENT, entityType TEXT, keyCanonical TEXT, entitySetIds TEXT);\n"
    "CREATE TABLE ChangeDetails (realtimeChangeId INTEGER, change INTEGER, whenChangedFirst INTEGER, whenChangedLast INTEGER, keyCanonicalOld TEXT, user TEXT, process TEXT);\n"
    "CREATE INDEX Entitys_KeyCanonical ON Entitys (keyCanonical);\n"
    "CREATE UNIQUE INDEX Attributes_EntityId_Name ON Attributes (entityId, name);\n"
    "CREATE INDEX Attributes_EntityId ON Attributes (entityId);\n"
    "CREATE INDEX RealtimeChanges_EntityType_KeyCanonical ON RealtimeChanges (entityType, keyCanonical);\n"
    "CREATE INDEX ChangeDetails_RealtimeChangeId ON ChangeDetails (realtimeChangeId);\n"
    "CREATE INDEX ChangeDetails_WhenChangedFirst ON ChangeDetails (whenChangedFirst);\n"
    "CREATE INDEX ChangeDetails_WhenChangedLast ON ChangeDetails (whenChangedLast);\n"
    "CREATE TRIGGER IntegrityRules_Delete DELETE ON IntegrityRules FOR EACH ROW BEGIN DELETE FROM DirectorySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM FileSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM GroupSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM InstalledSoftwareSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM PortSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM ProcessSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryKeySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryValueSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM ServiceSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM UserSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM WqlSets WHERE integrityRuleId = old.integrityRuleId; END;\n"
    "CREATE TRIGGER DirectorySets_Delete DELETE ON DirectorySets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'Directory'; END;\n"
    "CREATE TRIGGER FileSets_Delete DELETE ON FileSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'File'; END;\n"
    "CREATE TRIGGER GroupSets_Delete DELETE ON GroupSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'Group'; END;\n"
    "CREATE TRIGGER InstalledSoftwareSets_Delete DELETE ON InstalledSoftwareSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'InstalledSoftware'; END;\n"
    "CREATE TRIGGER PortSets_Delete DELETE ON PortSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'Port'; END;\n"
    "CREATE TRIGGER ProcessSets_Delete DELETE ON ProcessSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'Process'; END;\n"
    "CREATE TRIGGER RegistryKeySets_Delete DELETE ON RegistryKeySets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'RegistryKey'; END;\n"
    "CREATE TRIGGER RegistryValueSets_Delete DELETE ON RegistryValueSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'RegistryValue'; END;\n"
    "CREATE TRIGGER ServiceSets_Delete DELETE ON ServiceSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'Service'; END;\n"
    "CREATE TRIGGER UserSets_Delete DELETE ON UserSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'User'; END;\n"
    "CREATE TRIGGER WqlSets_Delete DELETE ON WqlSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'Wql'; END;\n"
    "CREATE TRIGGER IncludeExcludes_Delete DELETE ON IncludeExcludes FOR EACH ROW BEGIN DELETE FROM Patterns WHERE includeExcludeId = old.includeExcludeId; DELETE FROM Features WHERE includeExcludeId = old.includeExcludeId; END;\n"
    "CREATE TRIGGER Entitys_Delete DELETE ON Entitys FOR EACH ROW BEGIN DELETE FROM Attributes WHERE entityId = old.entityId; END;\n"
    "CREATE TRIGGER Scans_Delete DELETE ON Scans FOR EACH ROW BEGIN DELETE FROM Subscans WHERE scanId = old.scanId; DELETE FROM ScanEntitySetIds WHERE scanId = old.scanId; DELETE FROM ScanIntegrityRuleIds WHERE scanId = old.scanId; END;\n"
    "CREATE TRIGGER RealtimeChanges_Delete DELETE ON RealtimeChanges FOR EACH ROW BEGIN DELETE FROM ChangeDetails WHERE realtimeChangeId = old.realtimeChangeId; END;\n"
    "CREATE VIEW IncludeExcludePatterns AS SELECT * FROM Patterns NATURAL JOIN IncludeExcludes;\n"
    "CREATE VIEW IncludeExcludeFeatures AS SELECT * FROM Features NATURAL JOIN IncludeExcludes;\n"
    "CREATE VIEW EntityAttributes AS SELECT * FROM Entitys NATURAL LEFT JOIN Attributes;\n"
    "CREATE VIEW RealtimeChangeDetails AS SELECT * FROM RealtimeChanges NATURAL LEFT JOIN ChangeDetails;\n"
    "PRAGMA user_version = 24;\n"
    "COMMIT TRANSACTION;\n",
    // 1 -> 2
    "BEGIN TRANSACTION;\n"
    "ALTER TABLE Subscans ADD COLUMN numEntitiesDeleted INTEGER;\n"
    "PRAGMA user_version = 2;\n"
    "COMMIT TRANSACTION;\n",
    // 2 -> 3
    "BEGIN TRANSACTION;\n"
    "DROP TABLE IF EXISTS RegistryKeySets;\n"
    "CREATE TABLE RegistryKeySets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, registryKey TEXT, registryKeySearchBase TEXT, registryKeyRegEx TEXT, monitorOwner INTEGER(1) DEFAULT 0, monitorGroup INTEGER(1) DEFAULT 0, monitorPermissions INTEGER(1) DEFAULT 0, monitorClass INTEGER(1) DEFAULT 0, monitorLastModified INTEGER(1) DEFAULT 0, monitorSecurityDescriptorSize INTEGER(1) DEFAULT 0);\n"
    "CREATE TRIGGER RegistryKeySets_Delete DELETE ON RegistryKeySets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'RegistryKey'; END;\n"
    "PRAGMA user_version = 3;\n"
    "COMMIT TRANSACTION;\n",
    // 3 -> 4
    "BEGIN TRANSACTION;\n"
    "DROP TRIGGER IF EXISTS IntegrityRules_Delete;\n"
    "CREATE TRIGGER IntegrityRules_Delete DELETE ON IntegrityRules FOR EACH ROW BEGIN DELETE FROM DirectorySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM FileSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryKeySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryValueSets WHERE integrityRuleId = old.integrityRuleId; END;\n"
    "PRAGMA user_version = 4;\n"
    "COMMIT TRANSACTION;\n",
    // 4 -> 5
    "PRAGMA user_version = 5;\n",
    // 5 -> 6
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE IF NOT EXISTS DatabaseInfo (guid TEXT, creationTime INTEGER, createdOnHostname TEXT, agentPlatform TEXT);\n"
    "PRAGMA user_version = 6;\n"
    "COMMIT TRANSACTION;\n",
    // 6 -> 7
    "BEGIN TRANSACTION;\n"
    "DROP VIEW IF EXISTS EntityAttributes;\n"
    "CREATE VIEW EntityAttributes AS SELECT * FROM Entitys NATURAL LEFT JOIN Attributes;\n"
    "PRAGMA user_version = 7;\n"
    "COMMIT TRANSACTION;\n",
    // 7 -> 8
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE IF NOT EXISTS ServiceSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, monitorOwner INTEGER(1) DEFAULT 0, monitorGroup INTEGER(1) DEFAULT 0, monitorPermissions INTEGER(1) DEFAULT 0, monitorBinaryPathName INTEGER(1) DEFAULT 0, monitorDescription INTEGER(1) DEFAULT 0, monitorState INTEGER(1) DEFAULT 0, monitorStartType INTEGER(1) DEFAULT 0, monitorLogOnAs INTEGER(1) DEFAULT 0, monitorFirstFailure INTEGER(1) DEFAULT 0, monitorSecondFailure INTEGER(1) DEFAULT 0, monitorSubsequentFailures INTEGER(1) DEFAULT 0, monitorResetFailCountAfter INTEGER(1) DEFAULT 0, monitorRunProgram INTEGER(1) DEFAULT 0, monitorDependsOn INTEGER(1) DEFAULT 0, monitorLoadOrderGroup INTEGER(1) DEFAULT 0, monitorRebootMessage INTEGER(1) DEFAULT 0);\n"
    "CREATE TRIGGER ServiceSets_Delete DELETE ON ServiceSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'Service'; END;\n"
    "DROP TRIGGER IF EXISTS IntegrityRules_Delete;\n"
    "CREATE TRIGGER IntegrityRules_Delete DELETE ON IntegrityRules FOR EACH ROW BEGIN DELETE FROM DirectorySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM FileSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryKeySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryValueSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM ServiceSets WHERE integrityRuleId = old.integrityRuleId; END;\n"
    "PRAGMA user_version = 8;\n"
    "COMMIT TRANSACTION;\n",
    // 8 -> 9
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE IF NOT EXISTS InstalledSoftwareSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, monitorInstalledDate INTEGER(1) DEFAULT 0, monitorInstallLocation INTEGER(1) DEFAULT 0, monitorManufacturer INTEGER(1) DEFAULT 0, monitorName INTEGER(1) DEFAULT 0, monitorParent INTEGER(1) DEFAULT 0, monitorSize INTEGER(1) DEFAULT 0, monitorVersion INTEGER(1) DEFAULT 0);\n"
    "CREATE TRIGGER InstalledSoftwareSets_Delete DELETE ON InstalledSoftwareSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'InstalledSoftware'; END;\n"
    "DROP TRIGGER IF EXISTS IntegrityRules_Delete;\n"
    "CREATE TRIGGER IntegrityRules_Delete DELETE ON IntegrityRules FOR EACH ROW BEGIN DELETE FROM DirectorySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM FileSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM InstalledSoftwareSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryKeySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryValueSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM ServiceSets WHERE integrityRuleId = old.integrityRuleId; END;\n"
    "PRAGMA user_version = 9;\n"
    "COMMIT TRANSACTION;\n",
    // 9 -> 10
    "BEGIN TRANSACTION;\n"
    "ALTER TABLE ServiceSets ADD COLUMN monitorDisplayName INTEGER(1) DEFAULT 0;\n"
    "PRAGMA user_version = 10;\n"
    "COMMIT TRANSACTION;\n",
    // 10 -> 11
    "BEGIN TRANSACTION;\n"
    "ALTER TABLE Features ADD COLUMN caseSensitive INTEGER(1) DEFAULT 2;\n"
    "PRAGMA user_version = 11;\n"
    "COMMIT TRANSACTION;\n",
    // 11 -> 12
    "BEGIN TRANSACTION;\n"
    "ALTER TABLE ServiceSets ADD COLUMN monitorProcessId INTEGER(1) DEFAULT 0;\n"
    "PRAGMA user_version = 12;\n"
    "COMMIT TRANSACTION;\n",
    // 12 -> 13
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE IF NOT EXISTS ProcessSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, monitorCommandLine INTEGER(1) DEFAULT 0, monitorGroup INTEGER(1) DEFAULT 0, monitorParent INTEGER(1) DEFAULT 0, monitorPath INTEGER(1) DEFAULT 0, monitorProcess INTEGER(1) DEFAULT 0, monitorThreads INTEGER(1) DEFAULT 0, monitorUser INTEGER(1) DEFAULT 0);\n"
    "CREATE TRIGGER ProcessSets_Delete DELETE ON ProcessSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'Process'; END;\n"
    "DROP TRIGGER IF EXISTS IntegrityRules_Delete;\n"
    "CREATE TRIGGER IntegrityRules_Delete DELETE ON IntegrityRules FOR EACH ROW BEGIN DELETE FROM DirectorySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM FileSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM InstalledSoftwareSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM ProcessSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryKeySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryValueSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM ServiceSets WHERE integrityRuleId = old.integrityRuleId; END;\n"
    "PRAGMA user_version = 13;\n"
    "COMMIT TRANSACTION;\n",
    // 13 -> 14
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE IF NOT EXISTS PortSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, monitorGroup INTEGER(1) DEFAULT 0, monitorPath INTEGER(1) DEFAULT 0, monitorProcess INTEGER(1) DEFAULT 0, monitorProcessId INTEGER(1) DEFAULT 0, monitorUser INTEGER(1) DEFAULT 0);\n"
    "CREATE TRIGGER PortSets_Delete DELETE ON PortSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'Port'; END;\n"
    "DROP TRIGGER IF EXISTS IntegrityRules_Delete;\n"
    "CREATE TRIGGER IntegrityRules_Delete DELETE ON IntegrityRules FOR EACH ROW BEGIN DELETE FROM DirectorySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM FileSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM InstalledSoftwareSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM PortSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM ProcessSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryKeySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryValueSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM ServiceSets WHERE integrityRuleId = old.integrityRuleId; END;\n"
    "PRAGMA user_version = 14;\n"
    "COMMIT TRANSACTION;\n",
    // 14 -> 15
    "BEGIN TRANSACTION;\n"
    "ALTER TABLE PortSets ADD COLUMN monitorCreated INTEGER(1) DEFAULT 0;\n"
    "PRAGMA user_version = 15;\n"
    "COMMIT TRANSACTION;\n",
    // 15 -> 16
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE IF NOT EXISTS RealtimeChanges (realtimeChangeId INTEGER PRIMARY KEY AUTOINCREMENT, entityType TEXT, keyCanonical TEXT, entitySetIds TEXT);\n"
    "CREATE TABLE IF NOT EXISTS ChangeDetails (realtimeChangeId INTEGER, change INTEGER, whenChangedFirst INTEGER, whenChangedLast INTEGER, keyCanonicalOld TEXT, user TEXT, process TEXT);\n"
    "CREATE INDEX RealtimeChanges_EntityType_KeyCanonical ON RealtimeChanges (entityType, keyCanonical);\n"
    "CREATE INDEX ChangeDetails_RealtimeChangeId ON ChangeDetails (realtimeChangeId);\n"
    "CREATE INDEX ChangeDetails_WhenChangedFirst ON ChangeDetails (whenChangedFirst);\n"
    "CREATE INDEX ChangeDetails_WhenChangedLast ON ChangeDetails (whenChangedLast);\n"
    "CREATE TRIGGER RealtimeChanges_Delete DELETE ON RealtimeChanges FOR EACH ROW BEGIN DELETE FROM ChangeDetails WHERE realtimeChangeId = old.realtimeChangeId; END;\n"
    "CREATE VIEW RealtimeChangeDetails AS SELECT * FROM RealtimeChanges NATURAL LEFT JOIN ChangeDetails;\n"
    "PRAGMA user_version = 16;\n"
    "COMMIT TRANSACTION;\n",
    // 16 -> 17
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE IF NOT EXISTS WqlSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, namespace TEXT, wql TEXT, provider TEXT, timeout INTEGER);\n"
    "CREATE TRIGGER WqlSets_Delete DELETE ON WqlSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'Wql'; END;\n"
    "DROP TRIGGER IF EXISTS IntegrityRules_Delete;\n"
    "CREATE TRIGGER IntegrityRules_Delete DELETE ON IntegrityRules FOR EACH ROW BEGIN DELETE FROM DirectorySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM FileSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM InstalledSoftwareSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM PortSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM ProcessSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryKeySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryValueSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM ServiceSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM WqlSets WHERE integrityRuleId = old.integrityRuleId; END;\n"
    "PRAGMA user_version = 17;\n"
    "COMMIT TRANSACTION;\n",
    // 17 -> 18
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE IF NOT EXISTS UserSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, monitorCannotChangePassword INTEGER(1) DEFAULT 0, monitorDescription INTEGER(1) DEFAULT 0, monitorDisabled INTEGER(1) DEFAULT 0, monitorFullName INTEGER(1) DEFAULT 0, monitorGroup INTEGER(1) DEFAULT 0, monitorGroups INTEGER(1) DEFAULT 0, monitorHomeDriveLetter INTEGER(1) DEFAULT 0, monitorHomeFolder INTEGER(1) DEFAULT 0, monitorLockedOut INTEGER(1) DEFAULT 0, monitorLogonScript INTEGER(1) DEFAULT 0, monitorLogonShell INTEGER(1) DEFAULT 0, monitorPasswordExpiredDaysBeforeDisabled INTEGER(1) DEFAULT 0, monitorPasswordExpiry INTEGER(1) DEFAULT 0, monitorPasswordExpiryInDays INTEGER(1) DEFAULT 0, monitorPasswordHasExpired INTEGER(1) DEFAULT 0, monitorPasswordLastChanged INTEGER(1) DEFAULT 0, monitorPasswordMinDaysBetweenChanges INTEGER(1) DEFAULT 0, monitorPasswordNeverExpires INTEGER(1) DEFAULT 0, monitorPasswordWarningDays INTEGER(1) DEFAULT 0, monitorProfilePath INTEGER(1) DEFAULT 0, monitorUser INTEGER(1) DEFAULT 0);\n"
    "CREATE TRIGGER UserSets_Delete DELETE ON UserSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'User'; END;\n"
    "DROP TRIGGER IF EXISTS IntegrityRules_Delete;\n"
    "CREATE TRIGGER IntegrityRules_Delete DELETE ON IntegrityRules FOR EACH ROW BEGIN DELETE FROM DirectorySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM FileSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM InstalledSoftwareSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM PortSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM ProcessSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryKeySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryValueSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM ServiceSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM UserSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM WqlSets WHERE integrityRuleId = old.integrityRuleId; END;\n"
    "PRAGMA user_version = 18;\n"
    "COMMIT TRANSACTION;\n",
    // 18 -> 19
    "BEGIN TRANSACTION;\n"
    "ALTER TABLE FileSets ADD COLUMN monitorFlagsAll INTEGER(1) DEFAULT 0;\n"
    "ALTER TABLE DirectorySets ADD COLUMN monitorFlagsAll INTEGER(1) DEFAULT 0;\n"
    "PRAGMA user_version = 19;\n"
    "COMMIT TRANSACTION;\n",
    // 19 -> 20
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE IF NOT EXISTS GroupSets (entitySetId INTEGER PRIMARY KEY AUTOINCREMENT, integrityRuleId INTEGER, onChange INTEGER(1) DEFAULT 0, monitorDescription INTEGER(1) DEFAULT 0, monitorMembers INTEGER(1) DEFAULT 0, monitorSubGroups INTEGER(1) DEFAULT 0);\n"
    "CREATE TRIGGER GroupSets_Delete DELETE ON GroupSets FOR EACH ROW BEGIN DELETE FROM IncludeExcludes WHERE entitySetId = old.entitySetId AND entityType = 'Group'; END;\n"
    "DROP TRIGGER IF EXISTS IntegrityRules_Delete;\n"
    "CREATE TRIGGER IntegrityRules_Delete DELETE ON IntegrityRules FOR EACH ROW BEGIN DELETE FROM DirectorySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM FileSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM GroupSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM InstalledSoftwareSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM PortSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM ProcessSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryKeySets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM RegistryValueSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM ServiceSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM UserSets WHERE integrityRuleId = old.integrityRuleId; DELETE FROM WqlSets WHERE integrityRuleId = old.integrityRuleId; END;\n"
    "PRAGMA user_version = 20;\n"
    "COMMIT TRANSACTION;\n",
    // 20 -> 21
    "BEGIN TRANSACTION;\n"
    "ALTER TABLE GroupSets ADD COLUMN monitorGroup INTEGER(1) DEFAULT 0;\n"
    "PRAGMA user_version = 21;\n"
    "COMMIT TRANSACTION;\n",
    // 21 -> 22
    "BEGIN TRANSACTION;\n"
    "ALTER TABLE Attributes ADD COLUMN internalValue TEXT;\n"
    "PRAGMA user_version = 22;\n"
    "COMMIT TRANSACTION;\n",
    // 22 -> 23
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE IF NOT EXISTS ScanEntitySetIds (scanId INTEGER, entityType TEXT, entitySetId INTEGER);\n"
    "DROP TRIGGER IF EXISTS Scans_Delete;\n"
    "CREATE TRIGGER Scans_Delete DELETE ON Scans FOR EACH ROW BEGIN DELETE FROM Subscans WHERE scanId = old.scanId; DELETE FROM ScanEntitySetIds WHERE scanId = old.scanId; DELETE FROM ScanIntegrityRuleIds WHERE scanId = old.scanId; END;\n"
    "PRAGMA user_version = 23;\n"
    "COMMIT TRANSACTION;\n",
    // 23 -> 24
    "BEGIN TRANSACTION;\n"
    "ALTER TABLE PortSets ADD COLUMN monitorListeners INTEGER(1) DEFAULT 0;\n"
    "PRAGMA user_version = 24;\n"
    "COMMIT TRANSACTION;\n",
    nullptr,
};

}  // namespace GFAgent

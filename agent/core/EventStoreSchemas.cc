#include "agent/core/EventStoreSchemas.h"

namespace GFAgent {

#define QV_AM_SPYWARE_TABLES                                                                                        \
    "CREATE TABLE AntiMalwareSpywareEvents (eventId INTEGER PRIMARY KEY AUTOINCREMENT, amConfigId INTEGER, "        \
    "recordTime INTEGER, spywareName TEXT, scanType INTEGER, scanAction INTEGER, scanResultAction INTEGER, "         \
    "errorCode INTEGER, quarantineFileId TEXT, quarantineFileSizeBytes INT);\n"                                     \
    "CREATE TABLE AntiMalwareSpywareEventItems (itemId INTEGER PRIMARY KEY AUTOINCREMENT, eventId INTEGER, "        \
    "infectedResource TEXT, resourceType INTEGER, spywareType INTEGER, riskLevel INTEGER, scanAction INTEGER, "     \
    "scanResultAction INTEGER, errorCode INTEGER);\n"                                                               \
    "CREATE TRIGGER AntiMalwareSpywareEvents_Delete AFTER DELETE ON AntiMalwareSpywareEvents FOR EACH ROW BEGIN "   \
    "DELETE FROM AntiMalwareSpywareEventItems WHERE eventId = old.eventId; END;\n"

const int sqlSchemaAmVersion = 3;

const char* const sqlSchemaAm[] = {
    // 0: the whole schema
    "PRAGMA page_size = 4096;\n"
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE DatabaseInfo (guid TEXT, creationTime INTEGER, createdOnHostname TEXT, agentPlatform TEXT);\n"
    "CREATE TABLE AntiMalwareEvents (eventId INTEGER PRIMARY KEY AUTOINCREMENT, amConfigId INTEGER, recordTime INTEGER, "
    "infectedFilePath TEXT, malwareName TEXT, scanType INTEGER, scanResultAction1 INTEGER, scanResultAction2 INTEGER, "
    "scanAction1 INTEGER, scanAction2 INTEGER, errorCode INTEGER, quarantineFileId TEXT, quarantineFileSizeBytes INT);\n"
    QV_AM_SPYWARE_TABLES
    "PRAGMA user_version = 3;\n"
    "COMMIT TRANSACTION;\n",
    // 1 -> 2
    "BEGIN TRANSACTION;\n"
    "ALTER TABLE AntiMalwareEvents ADD COLUMN amConfigId INTEGER;\n"
    "PRAGMA user_version = 2;\n"
    "COMMIT TRANSACTION;\n",
    // 2 -> 3: the spyware tables in their current form
    "BEGIN TRANSACTION;\n"
    "DROP TRIGGER IF EXISTS AntiMalwareSpywareEvents_Delete;\n"
    "DROP TABLE IF EXISTS AntiMalwareSpywareEventItems;\n"
    "DROP TABLE IF EXISTS AntiMalwareSpywareEvents;\n"
    QV_AM_SPYWARE_TABLES
    "PRAGMA user_version = 3;\n"
    "COMMIT TRANSACTION;\n",
    nullptr,
};

#undef QV_AM_SPYWARE_TABLES

const int sqlSchemaNvsVersion = 3;

const char* const sqlSchemaNvs[] = {
    // 0: the whole schema
    "PRAGMA page_size = 4096;\n"
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE DatabaseInfo (guid TEXT, creationTime INTEGER, createdOnHostname TEXT, agentPlatform TEXT);\n"
    "CREATE TABLE NorvessaEvents (norvessaEventId INTEGER PRIMARY KEY AUTOINCREMENT, recordTime INTEGER, url TEXT, "
    "riskLevel INTEGER, blockReason INTEGER, detectOnly INTEGER(1) default 0, category INTEGER, ip TEXT);\n"
    "PRAGMA user_version = 3;\n"
    "COMMIT TRANSACTION;\n",
    // 1 -> 2
    "BEGIN TRANSACTION;\n"
    "ALTER TABLE NorvessaEvents ADD COLUMN detectOnly INTEGER(1) default 0;\n"
    "PRAGMA user_version = 2;\n"
    "COMMIT TRANSACTION;\n",
    // 2 -> 3
    "BEGIN TRANSACTION;\n"
    "ALTER TABLE NorvessaEvents ADD COLUMN category INTEGER(1) default 0;\n"
    "ALTER TABLE NorvessaEvents ADD COLUMN ip TEXT default 0;\n"
    "PRAGMA user_version = 3;\n"
    "COMMIT TRANSACTION;\n",
    nullptr,
};

}  // namespace GFAgent

#include "agent/core/AgentSchema.h"

namespace GFAgent {

const int sqlSchemaAgentVersion = 3;

const char* const sqlSchemaAgent[] = {
    // 0: the whole schema
    "PRAGMA page_size = 4096;\n"
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE DatabaseInfo (guid TEXT, creationTime INTEGER, createdOnHostname TEXT, agentPlatform TEXT);\n"
    "CREATE TABLE AgentEvents (jTime INTEGER, severity INTEGER, data TEXT, time INTEGER, code INTEGER);\n"
    "CREATE INDEX idx_AgentEvents_jTime ON AgentEvents (jTime);\n"
    "CREATE TABLE Settings (name TEXT, value TEXT, valueBinary BLOB);\n"
    "CREATE UNIQUE INDEX Settings_Name ON Settings (name);\n"
    "PRAGMA user_version = 3;\n"
    "COMMIT TRANSACTION;\n",
    // 1 -> 2
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE DatabaseInfo (guid TEXT, creationTime INTEGER, createdOnHostname TEXT, agentPlatform TEXT);\n"
    "PRAGMA user_version = 2;\n"
    "COMMIT TRANSACTION;\n",
    // 2 -> 3
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE Settings (name TEXT, value TEXT, valueBinary BLOB);\n"
    "CREATE UNIQUE INDEX Settings_Name ON Settings (name);\n"
    "PRAGMA user_version = 3;\n"
    "COMMIT TRANSACTION;\n",
    nullptr,
};

}  // namespace GFAgent

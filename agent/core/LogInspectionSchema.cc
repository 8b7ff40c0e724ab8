#include "agent/core/LogInspectionSchema.h"

namespace GFAgent {

const int sqlSchemaLcaVersion = 2;

const char* const sqlSchemaLca[] = {
    // 0: the whole schema
    "PRAGMA page_size = 4096;\n"
    "BEGIN TRANSACTION;\n"
    "CREATE TABLE DatabaseInfo (guid TEXT, creationTime INTEGER, createdOnHostname TEXT, agentPlatform TEXT);\n"
    "CREATE TABLE LogInspectionEvents (logInspectionEventId INTEGER PRIMARY KEY AUTOINCREMENT, recorded INTEGER, "
    "logInspectionRuleId INTEGER, ruleId INTEGER, level INTEGER, groups TEXT, hostname TEXT, programName TEXT, log TEXT, "
    "location TEXT, sourceIP TEXT(40), sourcePort TEXT(40), destinationIP TEXT(40), destinationPort TEXT(40), "
    "protocol TEXT, action TEXT, sourceUser TEXT, destinationUser TEXT, id TEXT, status TEXT, command TEXT, url TEXT, "
    "data TEXT, systemName TEXT, fullLog TEXT, description TEXT);\n"
    "PRAGMA user_version = 2;\n"
    "COMMIT TRANSACTION;\n",
    // 1 -> 2
    "BEGIN TRANSACTION;\n"
    "ALTER TABLE LogInspectionEvents ADD COLUMN description TEXT;\n"
    "PRAGMA user_version = 2;\n"
    "COMMIT TRANSACTION;\n",
    nullptr,
};

}  // namespace GFAgent

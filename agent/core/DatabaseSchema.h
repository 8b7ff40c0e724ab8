#pragma once
// Brings each agent database to the schema version this agent expects: creates missing files, upgrades
// older ones step by step, recreates newer ones, and stamps each once with its identity row.
//
// A schema is a list of SQL scripts ending with a null entry: script 0 creates the whole schema at the
// target version, script v (v >= 1) upgrades version v to v + 1; each ends by setting user_version.

#include <cstdint>
#include <optional>
#include <string>

namespace QvaCore {
class CRunnable;
}

namespace GFAgent {

struct SDatabaseSchema {
    int targetVersion;
    const char* const* scripts;
};

// The schema of each database id (0-4).
SDatabaseSchema GetDatabaseSchema(int id);

// damaged (when given) tells a failure that came from the file itself: it cannot be read as a database,
// or its check found damage; full, one for want of room. A database already at its version is not
// written (no vacuum, no identity row).
bool DoDatabase(int id, int targetVersion, const char* const* scripts, bool* damaged = nullptr,
                bool* full = nullptr);

// Runs DoDatabase for the plain databases, the encrypted ones or both, in id order; false at the first
// failure. A damaged si.db stops nothing: it holds only baselines, which are built again, so it is set
// aside as "si.db.<stamp>" and made anew, the manager is told (event 3010) and a new baseline is due.
// A database that cannot be brought up to date for want of room stops nothing either: the manager is
// told (event 6012 with its path) and it is left to CatchUpDeferredSchemas.
bool PerformSchemaManagement(bool plain, bool encrypted);

// Brings up to date the databases that start-up left for want of room, where there is room now; the
// housekeeping calls it. DeferredSchemas: some are still waiting.
void CatchUpDeferredSchemas();
bool DeferredSchemas();

// True once after start-up made si.db anew in place of a damaged one: the caller asks for a baseline.
bool TakeIntegrityBaselineDue();

// What the manager learns about one database.
struct SDatabaseInfo {
    std::string name;
    std::string guid;
    int64_t creationTime = 0;
    int64_t schemaVersion = 0;
    std::optional<int64_t> tableSeqSum;  // only when the database has a sqlite_sequence table
};

// The identity and version of one database; none (with errorCode 550 and the error text) on failure.
std::optional<SDatabaseInfo> GetDbInfo(const QvaCore::CRunnable* thread, int id, int& errorCode,
                                       std::string& errorText);

// The identity row values.
std::string NewDatabaseGuid();
std::string FullHostName();

}  // namespace GFAgent

#pragma once
// Rows of the event stores as records: statements built from a record class's field table by column
// name, and the manager's window query shared by the anti-malware and URL-rating stores.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/core/SqliteDatabase.h"
#include "qvacore/xmlobject.h"

namespace GFAgent {

// "INSERT INTO [table] ([a],[b],...) VALUES (?1,?2,...);" over every attribute of the record but
// `idColumn`, which the database assigns.
std::string RecordInsertSql(const QvaCore::XMLObject& prototype, const std::string& table, const char* idColumn);
// Binds the record's attributes in the order of RecordInsertSql; an attribute not set is NULL.
void BindRecordRow(CSqliteStatement& statement, const QvaCore::XMLObject& row, const char* idColumn);
// Sets the record's attributes from the statement's current row by column name; NULL columns stay unset.
void LoadRecordRow(const CSqliteStatement& statement, QvaCore::XMLObject& row);

// "DELETE FROM [table] WHERE [id] <= (SELECT [id] FROM [table] ORDER BY [id] LIMIT 1);": the oldest row.
std::string DeleteOldestSql(const std::string& table, const char* idColumn);

// The manager's fetch from one event table into `list` (whose element name is the table's): purges
// the events up to lastId - 256, then loads the newest `max` (clamped to 1..20,000) events of the
// [from, to] window after lastId, or the next `max` after lastId when no time bound is given; both in
// id order. Vacuums after a purge that left more than 1,023 free pages. Errors throw.
// `onRow` (may be null) is called for each row loaded.
void LoadEventWindow(CSqliteDatabase& db, QvaCore::XMLObjectList& list, const char* idColumn, const char* timeColumn,
                     int64_t lastId, int64_t from, int64_t to, int max, const char* traceChannel);

}  // namespace GFAgent

namespace GFAgent {

// One event write and its recovery from a full disk (SQLITE_FULL, or SQLITE_IOERR_WRITE where the
// system says so): warning 6012 once until `reported` is cleared, then the database reopened with its
// journal in memory, then the oldest row of the event's table dropped before each further try, for at
// most 16 attempts. Other write errors are logged as 3010.
struct SEventWrite {
    const char* trace;
    std::string path;                    // for messages
    std::atomic<bool>* reported;
    std::function<void()> write;         // throws CSqliteException
    std::function<bool()> reopenInMemory;
    std::function<int()> deleteOldest;   // rows deleted; -1: no table to trim
    std::function<void()> close;
};
// True when the database was reopened (the caller closes it so that the next write starts afresh).
bool WriteEventWithRecovery(const SEventWrite& w);

}  // namespace GFAgent

namespace GFAgent {
// True for the results a full disk gives: SQLITE_FULL, and SQLITE_IOERR_WRITE.
bool IsDiskFullError(const CSqliteException& e);
}  // namespace GFAgent

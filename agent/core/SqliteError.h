#pragma once
// Helpers of the database layer that turn SQLite result codes into CSqliteException.

#include <string>

#include "agent/core/SqliteException.h"

struct sqlite3;

namespace GFAgent {

// "SQLITE_BUSY" for 5, "SQLITE_IOERR" for any I/O error ...; "SQLITE_ERROR" for unknown codes.
const char* SqliteCodeName(int code);

// Throws the exception for rc, with the connection's message when it has one:
// "SQLITE_NOTADB[26]: file is encrypted or is not a database".
[[noreturn]] void ThrowSqliteError(sqlite3* db, int rc, const std::string& context = {});

}  // namespace GFAgent

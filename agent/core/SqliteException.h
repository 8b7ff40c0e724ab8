#pragma once
// Error of the database layer: carries SQLite's (extended) result code, so that callers decide on
// codes rather than on message texts.

#include <stdexcept>
#include <string>

namespace GFAgent {

class CSqliteException : public std::runtime_error {
public:
    CSqliteException(int errorCode, const std::string& message);

    // Extended result code (e.g. SQLITE_IOERR_WRITE); ErrorCode() & 0xff is the primary code.
    int ErrorCode() const { return m_ErrorCode; }
    int PrimaryCode() const { return m_ErrorCode & 0xff; }

private:
    int m_ErrorCode;
};

}  // namespace GFAgent

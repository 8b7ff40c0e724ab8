#include "agent/core/SqliteStatement.h"

#include <sqlcipher/sqlite3.h>

#include <utility>

#include "agent/core/SqliteError.h"

namespace GFAgent {

CSqliteStatement::CSqliteStatement(sqlite3* db, std::string_view sql) : m_Db(db)
{
    if (!db)
        throw CSqliteException(SQLITE_MISUSE, "statement on a closed database");
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_Stmt, nullptr);
    if (rc != SQLITE_OK)
        ThrowSqliteError(db, rc);
    if (!m_Stmt)
        throw CSqliteException(SQLITE_MISUSE, "empty statement");
}

CSqliteStatement::~CSqliteStatement()
{
    sqlite3_finalize(m_Stmt);
}

CSqliteStatement::CSqliteStatement(CSqliteStatement&& other) noexcept
    : m_Db(std::exchange(other.m_Db, nullptr)), m_Stmt(std::exchange(other.m_Stmt, nullptr))
{
}

CSqliteStatement& CSqliteStatement::operator=(CSqliteStatement&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(m_Stmt);
        m_Db = std::exchange(other.m_Db, nullptr);
        m_Stmt = std::exchange(other.m_Stmt, nullptr);
    }
    return *this;
}

void CSqliteStatement::Check(int rc) const
{
    if (rc != SQLITE_OK)
        ThrowSqliteError(m_Db, rc);
}

void CSqliteStatement::Bind(int index, std::string_view text)
{
    Check(sqlite3_bind_text(m_Stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

void CSqliteStatement::Bind(int index, int64_t value)
{
    Check(sqlite3_bind_int64(m_Stmt, index, value));
}

void CSqliteStatement::BindBlob(int index, std::span<const uint8_t> bytes)
{
    // A zero-length blob still binds as a blob, never as NULL.
    static const uint8_t empty = 0;
    Check(sqlite3_bind_blob(m_Stmt, index, bytes.empty() ? &empty : bytes.data(), static_cast<int>(bytes.size()),
                            SQLITE_TRANSIENT));
}

void CSqliteStatement::BindNull(int index)
{
    Check(sqlite3_bind_null(m_Stmt, index));
}

bool CSqliteStatement::Step()
{
    int rc = sqlite3_step(m_Stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // sqlite3_reset reports the statement's own (extended) error code.
    sqlite3_reset(m_Stmt);
    ThrowSqliteError(m_Db, rc);
}

int CSqliteStatement::ExecuteUpdate()
{
    while (Step()) {
    }
    return sqlite3_changes(m_Db);
}

void CSqliteStatement::Reset()
{
    sqlite3_reset(m_Stmt);
}

void CSqliteStatement::ClearBindings()
{
    sqlite3_clear_bindings(m_Stmt);
}

int CSqliteStatement::ColumnCount() const
{
    return sqlite3_column_count(m_Stmt);
}

std::string CSqliteStatement::ColumnName(int column) const
{
    const char* name = sqlite3_column_name(m_Stmt, column);
    return name ? name : "";
}

int CSqliteStatement::ColumnIndex(std::string_view name) const
{
    for (int i = 0; i < ColumnCount(); ++i)
        if (ColumnName(i) == name)
            return i;
    return -1;
}

bool CSqliteStatement::IsNull(int column) const
{
    return sqlite3_column_type(m_Stmt, column) == SQLITE_NULL;
}

bool CSqliteStatement::IsBlob(int column) const
{
    return sqlite3_column_type(m_Stmt, column) == SQLITE_BLOB;
}

int64_t CSqliteStatement::GetInt64(int column) const
{
    return sqlite3_column_int64(m_Stmt, column);
}

std::string CSqliteStatement::GetText(int column) const
{
    const unsigned char* text = sqlite3_column_text(m_Stmt, column);
    int size = sqlite3_column_bytes(m_Stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : std::string();
}

std::vector<uint8_t> CSqliteStatement::GetBlob(int column) const
{
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(m_Stmt, column));
    int size = sqlite3_column_bytes(m_Stmt, column);
    return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

}  // namespace GFAgent

#pragma once
// A prepared statement of one connection. Owns the sqlite3_stmt; errors throw CSqliteException.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace GFAgent {

class CSqliteStatement {
public:
    CSqliteStatement(sqlite3* db, std::string_view sql);
    ~CSqliteStatement();
    CSqliteStatement(CSqliteStatement&& other) noexcept;
    CSqliteStatement& operator=(CSqliteStatement&& other) noexcept;
    CSqliteStatement(const CSqliteStatement&) = delete;
    CSqliteStatement& operator=(const CSqliteStatement&) = delete;

    // Parameters are numbered from 1, as ?1, ?2 ... in the SQL text.
    void Bind(int index, std::string_view text);
    void Bind(int index, int64_t value);
    void Bind(int index, int value) { Bind(index, static_cast<int64_t>(value)); }
    void BindBlob(int index, std::span<const uint8_t> bytes);
    void BindNull(int index);

    // One step: true while a row is available.
    bool Step();
    // Runs the statement to its end; the number of rows changed.
    int ExecuteUpdate();
    void Reset();
    void ClearBindings();

    int ColumnCount() const;
    std::string ColumnName(int column) const;
    int ColumnIndex(std::string_view name) const;  // -1 when absent
    bool IsNull(int column) const;
    bool IsBlob(int column) const;
    int64_t GetInt64(int column) const;
    int GetInt(int column) const { return static_cast<int>(GetInt64(column)); }
    std::string GetText(int column) const;
    std::vector<uint8_t> GetBlob(int column) const;

private:
    void Check(int rc) const;

    sqlite3* m_Db = nullptr;
    sqlite3_stmt* m_Stmt = nullptr;
};

}  // namespace GFAgent

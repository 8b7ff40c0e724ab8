#pragma once
// Rows of the integrity database read into and written from records by column name: the record's
// field table names the columns, so tables whose columns an upgrade reordered work the same.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/core/SqliteDatabase.h"
#include "qvacore/xmlobject.h"

namespace GFAgent {

class CSqlRecordTable {
public:
    // Learns the table's columns and their declared types.
    CSqlRecordTable(CSqliteDatabase& db, std::string table);

    // Inserts the record's attributes that name columns (NULL for unset ones, so SQLite assigns an
    // unset row id); the new row id.
    int64_t Insert(const QvaCore::XMLObject& record);
    // Writes every column the record names into the row whose idColumn equals the record's.
    int Update(const QvaCore::XMLObject& record, const std::string& idColumn);
    // Fills the record from the current row of any statement, by column name; NULL leaves a field
    // unset, a blob becomes lower-case hexadecimal text.
    static void Load(const CSqliteStatement& row, QvaCore::XMLObject& record);
    // The same with the columns looked up once for many rows of one statement: the record's field
    // for each column of the statement, null where the record has none (MapColumns).
    using ColumnFields = std::vector<const QvaCore::XMLField*>;
    static ColumnFields MapColumns(const CSqliteStatement& row, const QvaCore::XMLObject& record);
    static void Load(const CSqliteStatement& row, QvaCore::XMLObject& record, const ColumnFields& fields);

    const std::string& Name() const { return m_Table; }

private:
    enum class Type { Integer, Text, Blob };
    struct Column {
        std::string name;
        Type type;
    };
    struct Prepared {
        std::vector<std::pair<const QvaCore::XMLField*, Type>> fields;
        const QvaCore::XMLField* idField = nullptr;
        Type idType = Type::Integer;
        CSqliteStatement statement;
    };
    Prepared& PrepareFor(const QvaCore::XMLObject& record, bool update, const std::string& idColumn);
    static void BindField(CSqliteStatement& stmt, int index, const QvaCore::XMLField* field,
                          const QvaCore::XMLObject& record, Type type);

    CSqliteDatabase& m_Db;
    std::string m_Table;
    std::vector<Column> m_Columns;
    std::map<std::string, Prepared> m_Statements;  // by element name and kind
};

}  // namespace GFAgent

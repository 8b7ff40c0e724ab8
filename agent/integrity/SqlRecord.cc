#include "agent/integrity/SqlRecord.h"

#include <cctype>
#include <stdexcept>

#include "qvacore/Util.h"

namespace GFAgent {

namespace {

std::vector<uint8_t> FromHex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            break;
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return bytes;
}

}  // namespace

CSqlRecordTable::CSqlRecordTable(CSqliteDatabase& db, std::string table) : m_Db(db), m_Table(std::move(table))
{
    auto info = m_Db.Prepare("PRAGMA table_info(" + SqlQuoteIdentifier(m_Table) + ");");
    while (info.Step()) {
        std::string type = info.GetText(2);
        for (char& c : type)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        Type t = type.rfind("INT", 0) == 0 ? Type::Integer : (type == "BLOB" ? Type::Blob : Type::Text);
        m_Columns.push_back({info.GetText(1), t});
    }
    if (m_Columns.empty())
        throw std::runtime_error("no table " + m_Table);
}

void CSqlRecordTable::BindField(CSqliteStatement& stmt, int index, const QvaCore::XMLField* field,
                                const QvaCore::XMLObject& record, Type type)
{
    if (!field->IsSet(record)) {
        stmt.BindNull(index);
        return;
    }
    std::string text = field->GetText(record);
    switch (type) {
    case Type::Integer: {
        char* end = nullptr;
        long long v = strtoll(text.c_str(), &end, 10);
        if (end && *end == 0 && !text.empty())
            stmt.Bind(index, static_cast<int64_t>(v));
        else
            stmt.Bind(index, text);
        break;
    }
    case Type::Blob: stmt.BindBlob(index, FromHex(text)); break;
    case Type::Text: stmt.Bind(index, text); break;
    }
}

CSqlRecordTable::Prepared& CSqlRecordTable::PrepareFor(const QvaCore::XMLObject& record, bool update,
                                                       const std::string& idColumn)
{
    std::string key = std::string(update ? "U:" : "I:") + record.GetElementName() + ":" + idColumn;
    auto it = m_Statements.find(key);
    if (it != m_Statements.end())
        return it->second;
    std::vector<std::pair<const QvaCore::XMLField*, Type>> fields;
    const QvaCore::XMLField* idField = nullptr;
    Type idType = Type::Integer;
    std::string names, values;
    for (const Column& c : m_Columns) {
        const QvaCore::XMLField* f = record.FindField(c.name);
        if (!f || f->GetKind() != QvaCore::XMLField::Kind::Attribute)
            continue;
        if (update && c.name == idColumn) {
            idField = f;
            idType = c.type;
            continue;
        }
        if (!names.empty()) {
            names += ",";
            values += ",";
        }
        fields.emplace_back(f, c.type);
        if (update) {
            names += SqlQuoteIdentifier(c.name) + "=?" + std::to_string(fields.size());
        } else {
            names += SqlQuoteIdentifier(c.name);
            values += "?" + std::to_string(fields.size());
        }
    }
    std::string sql;
    if (update) {
        if (!idField)
            throw std::runtime_error("record has no column " + idColumn);
        sql = "UPDATE " + SqlQuoteIdentifier(m_Table) + " SET " + names + " WHERE " + SqlQuoteIdentifier(idColumn) +
              "=?" + std::to_string(fields.size() + 1) + ";";
    } else {
        sql = "INSERT INTO " + SqlQuoteIdentifier(m_Table) + " (" + names + ") VALUES (" + values + ");";
    }
    Prepared p{std::move(fields), idField, idType, m_Db.Prepare(sql)};
    return m_Statements.emplace(key, std::move(p)).first->second;
}

int64_t CSqlRecordTable::Insert(const QvaCore::XMLObject& record)
{
    Prepared& p = PrepareFor(record, false, "");
    for (size_t i = 0; i < p.fields.size(); ++i)
        BindField(p.statement, static_cast<int>(i + 1), p.fields[i].first, record, p.fields[i].second);
    p.statement.ExecuteUpdate();
    p.statement.Reset();
    p.statement.ClearBindings();
    return m_Db.GetLastRowId();
}

int CSqlRecordTable::Update(const QvaCore::XMLObject& record, const std::string& idColumn)
{
    Prepared& p = PrepareFor(record, true, idColumn);
    for (size_t i = 0; i < p.fields.size(); ++i)
        BindField(p.statement, static_cast<int>(i + 1), p.fields[i].first, record, p.fields[i].second);
    BindField(p.statement, static_cast<int>(p.fields.size() + 1), p.idField, record, p.idType);
    int changed = p.statement.ExecuteUpdate();
    p.statement.Reset();
    p.statement.ClearBindings();
    return changed;
}

CSqlRecordTable::ColumnFields CSqlRecordTable::MapColumns(const CSqliteStatement& row, const QvaCore::XMLObject& record)
{
    ColumnFields fields;
    for (int i = 0, n = row.ColumnCount(); i < n; ++i) {
        const QvaCore::XMLField* f = record.FindField(row.ColumnName(i));
        fields.push_back(f && f->GetKind() == QvaCore::XMLField::Kind::Attribute ? f : nullptr);
    }
    return fields;
}

void CSqlRecordTable::Load(const CSqliteStatement& row, QvaCore::XMLObject& record)
{
    Load(row, record, MapColumns(row, record));
}

void CSqlRecordTable::Load(const CSqliteStatement& row, QvaCore::XMLObject& record, const ColumnFields& fields)
{
    for (size_t i = 0; i < fields.size(); ++i) {
        const int column = static_cast<int>(i);
        if (!fields[i] || row.IsNull(column))
            continue;
        if (row.IsBlob(column))
            fields[i]->SetText(record, QvaCore::toHexString(row.GetBlob(column)));
        else
            fields[i]->SetText(record, row.GetText(column));
    }
}

}  // namespace GFAgent

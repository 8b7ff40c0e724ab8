#include "agent/events/EventRows.h"

#include <algorithm>
#include <chrono>

#include <sqlite3.h>

#include "qvacore/Log.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {

constexpr int64_t kKeptBelowLastId = 256;
constexpr int kMaxRows = 20000;

bool IsColumn(const QvaCore::XMLField& field, const char* idColumn)
{
    return field.GetKind() == QvaCore::XMLField::Kind::Attribute && field.Name() != idColumn;
}

unsigned ElapsedMs(std::chrono::steady_clock::time_point start)
{
    return unsigned(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

std::string RecordInsertSql(const QvaCore::XMLObject& prototype, const std::string& table, const char* idColumn)
{
    std::string names, values;
    int index = 0;
    for (const auto& field : prototype.GetFields()) {
        if (!IsColumn(*field, idColumn))
            continue;
        names += index ? ",[" : "[";
        names += field->Name();
        names += ']';
        values += (index ? ",?" : "?") + std::to_string(index + 1);
        ++index;
    }
    return "INSERT INTO [" + table + "] (" + names + ") VALUES (" + values + ");";
}

void BindRecordRow(CSqliteStatement& statement, const QvaCore::XMLObject& row, const char* idColumn)
{
    int index = 0;
    for (const auto& field : row.GetFields()) {
        if (!IsColumn(*field, idColumn))
            continue;
        ++index;
        // Texts go in as they are; the columns' affinity stores numbers as numbers.
        if (field->IsSet(row))
            statement.Bind(index, field->GetText(row));
        else
            statement.BindNull(index);
    }
}

void LoadRecordRow(const CSqliteStatement& statement, QvaCore::XMLObject& row)
{
    for (int column = 0; column < statement.ColumnCount(); ++column)
        if (!statement.IsNull(column))
            row.SetAttribute(statement.ColumnName(column), statement.GetText(column));
}

std::string DeleteOldestSql(const std::string& table, const char* idColumn)
{
    return QvaCore::Format("DELETE FROM [%1$s] WHERE [%2$s] <= (SELECT [%2$s] FROM [%1$s] ORDER BY [%2$s] LIMIT 1);",
                           table.c_str(), idColumn);
}

void LoadEventWindow(CSqliteDatabase& db, QvaCore::XMLObjectList& list, const char* idColumn, const char* timeColumn,
                     int64_t lastId, int64_t from, int64_t to, int max, const char* traceChannel)
{
    const std::string table = list.GetElementName();
    int purged = 0;
    if (lastId > kKeptBelowLastId) {
        auto start = std::chrono::steady_clock::now();
        purged = db.ExecuteUpdate(QvaCore::Format("DELETE FROM [%s] WHERE [%s]<=%lld;", table.c_str(), idColumn,
                                                  (long long)(lastId - kKeptBelowLastId)));
        if (unsigned ms = ElapsedMs(start))
            QvaCore::LogTrace(traceChannel, "%u msec purging %d event records.", ms, purged);
    }
    max = std::clamp(max, 1, kMaxRows);
    std::string sql;
    if (from > 0 || to > 0) {
        std::string condition;
        auto add = [&condition](const std::string& part) { condition += (condition.empty() ? "" : " AND ") + part; };
        if (from > 0)
            add(QvaCore::Format("[%s]>=%lld", timeColumn, (long long)from));
        if (to > 0)
            add(QvaCore::Format("[%s]<=%lld", timeColumn, (long long)to));
        if (lastId > 0)
            add(QvaCore::Format("[%s]>%lld", idColumn, (long long)lastId));
        sql = QvaCore::Format(
            "SELECT * FROM (SELECT * FROM [%1$s] WHERE %2$s ORDER BY [%3$s] DESC, [%4$s] DESC LIMIT %5$d) ORDER BY [%4$s];",
            table.c_str(), condition.c_str(), timeColumn, idColumn, max);
    } else {
        sql = QvaCore::Format("SELECT * FROM [%1$s] WHERE [%2$s]>%3$lld ORDER BY [%2$s] LIMIT %4$d;", table.c_str(),
                              idColumn, (long long)lastId, max);
    }
    auto start = std::chrono::steady_clock::now();
    const QvaCore::XMLField& items = *list.GetFields().front();
    CSqliteStatement query = db.Prepare(sql);
    while (query.Step()) {
        QvaCore::XMLObject* row = items.NewChild(list, items.Name());
        LoadRecordRow(query, *row);
    }
    if (unsigned ms = ElapsedMs(start))
        QvaCore::LogTrace(traceChannel, "%u msec loading %lld event records.", ms, (long long)list.GetCount());
    if (purged > 0 && db.GetFreePageCount() > 1023)
        db.Vacuum();
}

bool IsDiskFullError(const CSqliteException& e)
{
    return e.PrimaryCode() == SQLITE_FULL || e.ErrorCode() == SQLITE_IOERR_WRITE;
}

bool WriteEventWithRecovery(const SEventWrite& w)
{
    constexpr int kMaxAttempts = 16;
    int attempts = 0;
    bool reopened = false;
    for (;;) {
        try {
            w.write();
            return reopened;
        } catch (const CSqliteException& e) {
            if (!IsDiskFullError(e)) {
                QvaCore::LogError("!3010!Error writing to %s: %s", w.path.c_str(), e.what());
                return reopened;
            }
            if (!w.reported->exchange(true))
                QvaCore::LogWarning("6012|%s|0|1", w.path.c_str());
            if (!reopened) {
                // Without a journal file on disk the oldest rows can still be deleted.
                if (!w.reopenInMemory()) {
                    QvaCore::LogTrace(w.trace, "DB ReOpen: failed");
                    return false;
                }
                QvaCore::LogTrace(w.trace, "DB ReOpen: done");
                reopened = true;
                if (++attempts >= kMaxAttempts)
                    return reopened;
                continue;
            }
            int deleted;
            try {
                deleted = w.deleteOldest();
            } catch (const CSqliteException& again) {
                QvaCore::LogError("!3010!Error Deleting from %s: %s", w.path.c_str(), again.what());
                w.close();
                return false;
            }
            if (deleted <= 0 || ++attempts >= kMaxAttempts)
                return reopened;
        }
    }
}

}  // namespace GFAgent

// Rule import over arbitrary rule documents: parsed as the configuration's rule record and imported
// into a scratch integrity database, each input in a transaction that is rolled back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/core/DatabaseSchema.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/integrity/IntegrityRules.h"
#include "qvacore/Log.h"

namespace {

GFAgent::CSqliteDatabase* Database()
{
    static GFAgent::CSqliteDatabase* db = [] {
        QvaCore::EnableLogging(false);
        char dir[] = "/tmp/qv_rule_fuzz.XXXXXX";
        if (!mkdtemp(dir))
            abort();
        GFAgent::CSqliteDatabase::InitializeSQLite();
        GFAgent::CSqliteDatabase::SetDatabaseFilename(GFAgent::DB_INTEGRITY, std::string(dir) + "/si.db");
        GFAgent::CSqliteDatabase::SetDatabaseKey(std::string("fuzz"));
        auto schema = GFAgent::GetDatabaseSchema(GFAgent::DB_INTEGRITY);
        if (!GFAgent::DoDatabase(GFAgent::DB_INTEGRITY, schema.targetVersion, schema.scripts))
            abort();
        auto* d = new GFAgent::CSqliteDatabase();
        if (!d->Open(GFAgent::DB_INTEGRITY, GFAgent::JOURNALMODE_WAL, false))
            abort();
        return d;
    }();
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    GFAgent::CSqliteDatabase* db = Database();
    GFRpc::CIntegrityRule rule;
    if (!rule.Parse(std::string_view(reinterpret_cast<const char*>(data), size)))
        return 0;
    db->Begin("IMMEDIATE");
    try {
        GFAgent::CIntegrityRuleImporter importer(*db, GFAgent::ParseHashNames(rule.name));
        importer.AddRuleToDb(rule);
    } catch (const GFAgent::CSqliteException&) {
        // a duplicate rule id is the database's refusal, not a fault
    }
    db->Rollback();
    return 0;
}

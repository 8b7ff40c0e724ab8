#pragma once
// The integrity tests' fixtures: an integrity database in a scratch directory with the application
// object the scanners ask for host data, and the integrity thread run over rules the test gives.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/app/AgentApp.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "agent/integrity/SystemIntegrityThread.h"

namespace integritytest {

using namespace GFAgent;
using agenttest::Quote;
using agenttest::Shell;

inline const char* const kKey = agenttest::kRawDatabaseKey;

inline std::string Base64Decode(const std::string& text)
{
    auto r = Shell("printf '%s' " + Quote(text) + " | base64 -d");
    return r.output;
}

// An integrity database in a scratch directory, with the application object the scanners ask for
// host data.
class IntegrityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const char* const files[] = {"qv_agent.db", "lca.db", "si.db", "am.db", "nvs.db"};
        for (int id = 0; id < 5; ++id)
            CSqliteDatabase::SetDatabaseFilename(id, m_Dir / files[id]);
        CSqliteDatabase::SetDatabaseKey(std::string(kKey));
        SDatabaseSchema schema = GetDatabaseSchema(DB_INTEGRITY);
        ASSERT_TRUE(DoDatabase(DB_INTEGRITY, schema.targetVersion, schema.scripts));
        ASSERT_TRUE(m_Db.Open(DB_INTEGRITY, JOURNALMODE_WAL, false));
    }
    void TearDown() override
    {
        m_Db.Close();
        CSqliteDatabase::SetDatabaseKey(std::nullopt);
    }
    int64_t Scalar(const std::string& sql) { return m_Db.ExecuteScalar(sql); }
    std::string Text(const std::string& sql)
    {
        auto stmt = m_Db.Prepare(sql);
        std::string out;
        while (stmt.Step()) {
            for (int i = 0; i < stmt.ColumnCount(); ++i)
                out += (i ? "|" : "") + stmt.GetText(i);
            out += "\n";
        }
        return out;
    }

    agenttest::TempDir m_Dir;
    agenttest::LogCapture m_Log;
    CAgentApp m_App;
    CSqliteDatabase m_Db;
};

inline std::unique_ptr<GFRpc::CIntegrityRule> FileRule(int id, const std::string& directory,
                                                std::vector<std::string> attributes)
{
    auto rule = std::make_unique<GFRpc::CIntegrityRule>();
    rule->id = id;
    rule->name = "rule " + std::to_string(id);
    rule->identifier = std::to_string(1000 + id);
    rule->severity = 2;
    rule->hash = "h" + std::to_string(id);
    auto set = std::make_unique<GFRpc::CEntitySet>();
    set->directory = directory;
    for (auto& a : attributes) {
        auto item = std::make_unique<GFRpc::CNameItem>();
        item->value = a;
        set->attributes.push_back(std::move(item));
    }
    rule->fileSets.push_back(std::move(set));
    return rule;
}

class IntegrityScanTest : public IntegrityTest {
protected:
    void StartThread(std::vector<std::unique_ptr<GFRpc::CIntegrityRule>> rules)
    {
        CSystemIntegrityThread::SSettings settings;
        settings.realtime = false;
        settings.hashNames = "sha1";
        StartThread(std::move(rules), settings);
    }
    void StartThread(std::vector<std::unique_ptr<GFRpc::CIntegrityRule>> rules,
                     CSystemIntegrityThread::SSettings settings)
    {
        auto shared = std::make_shared<std::vector<std::unique_ptr<GFRpc::CIntegrityRule>>>(std::move(rules));
        m_Thread = std::make_unique<CSystemIntegrityThread>();
        m_Thread->SetConfigSource([shared, settings](CSystemIntegrityThread::SSettings& s,
                                                     std::vector<std::unique_ptr<GFRpc::CIntegrityRule>>* out) {
            s = settings;
            if (out) {
                out->clear();
                for (const auto& r : *shared) {
                    auto copy = std::make_unique<GFRpc::CIntegrityRule>();
                    copy->CopyFrom(*r);
                    out->push_back(std::move(copy));
                }
            }
            return true;
        });
        ASSERT_TRUE(m_Thread->start(50, true));
    }
    // Waits until `count` scans of the kind have ended.
    bool WaitForScans(int kind, int count, int seconds = 300)
    {
        for (int i = 0; i < seconds * 10; ++i) {
            if (Scalar("SELECT COUNT(*) FROM Scans WHERE endTime NOT NULL AND incrementalScan=" +
                       std::to_string(kind) + ";") >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void TearDown() override
    {
        if (m_Thread) {
            m_Thread->requestExit();
            m_Thread->interrupt();
            m_Thread->join();
            m_Thread.reset();
        }
        IntegrityTest::TearDown();
    }
    std::unique_ptr<CSystemIntegrityThread> m_Thread;
};


}  // namespace integritytest

#pragma once
// An application object for the configuration thread's tests: paths in a scratch directory, its own
// databases, key and TLS identity, optionally a compiler and a module device directory.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/app/AgentApp.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "qvacore/Settings.h"

namespace agenttest {

class TestAgent {
public:
    // `extra`: further command-line arguments (--qvc, -t ...).
    explicit TestAgent(const std::string& dir, std::vector<std::string> extra = {})
    {
        m_App = std::make_unique<CAgentApp>();
        std::vector<std::string> args{dir + "/qv_agent", "-w", dir};
        args.insert(args.end(), extra.begin(), extra.end());
        m_Ok = InitApp(*m_App, args).empty();
        // The encrypted databases, made later by the threads the tests start, under the raw test key:
        // SQLCipher derives the sealed passphrase's key again at every connection.
        if (m_Ok)
            GFAgent::CSqliteDatabase::SetDatabaseKey(std::string(kRawDatabaseKey));
    }
    ~TestAgent()
    {
        m_App.reset();
        GFAgent::CSqliteDatabase::SetDatabaseKey(std::nullopt);
        QvaCore::CSettings::Set(nullptr);
    }
    bool Ok() const { return m_Ok; }
    CAgentApp& App() { return *m_App; }

private:
    std::unique_ptr<CAgentApp> m_App;
    bool m_Ok = false;
};

}  // namespace agenttest

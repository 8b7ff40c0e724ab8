// The Lua script thread: the environment it sees, modules from its search directories, a bounded
// stop of a script that never yields, and the error of a failing one.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qvacore/Log.h"
#include "qvacore/LuaThread.h"
#include "lib/qvacore/tests/testutil.h"

using QvaCore::CApp;
using QvaCore::CLuaThread;

namespace {

// Waits up to 10 s for the thread to end.
bool Ends(const CLuaThread& thread)
{
    for (int i = 0; i < 1000 && thread.isRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !thread.isRunning();
}

}  // namespace

TEST(LuaThread, ModuleSeesTheEnvironment)
{
    qvtest::TempDir dir;
    qvtest::WriteFile(dir / "probe.lua", R"(
local M = {}
function M.main()
  local names = {}
  for name in pairs(env) do names[#names + 1] = name end
  table.sort(names)
  local out = assert(io.open(env["out"], "w"))
  for _, name in ipairs(names) do out:write(name, "=", env[name], "\n") end
  out:close()
end
return M
)");
    auto app = std::make_shared<CApp>();
    app->Set("out", dir / "out.txt");
    app->Set("app.path.work", "/w d");
    app->Set("multi", std::string("a\nb\0c", 5));
    app->Set("gone", "x");
    app->Remove("gone");
    CLuaThread thread("Probe", "local p = require('probe'); p.main();", app, {dir.path.string()});
    EXPECT_EQ(thread.GetThreadName(), "Probe");
    ASSERT_TRUE(thread.start(50, true));
    ASSERT_TRUE(Ends(thread));
    thread.join();
    EXPECT_EQ(thread.GetError(), "");
    EXPECT_EQ(qvtest::ReadFile(dir / "out.txt"),
              "app.path.work=/w d\nmulti=a\nb" + std::string(1, '\0') + "c\nout=" + (dir / "out.txt") + "\n");
}

TEST(LuaThread, StopsWaitingAndBusyScripts)
{
    struct Case {
        const char* what;
        const char* chunk;
    } cases[] = {
        {"waits", "while not qva.wait(60000) do end"},
        {"spins", "local n = 0 while true do n = n + 1 end"},
        {"polls", "while not qva.stopping() do end"},
    };
    for (const auto& c : cases) {
        CLuaThread thread("Stop", c.chunk, std::make_shared<CApp>(), {});
        ASSERT_TRUE(thread.start(50, true)) << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(thread.isRunning()) << c.what;
        thread.requestExit();
        thread.interrupt();
        EXPECT_TRUE(Ends(thread)) << c.what;
        thread.join();
        EXPECT_EQ(thread.GetError(), "") << c.what;  // a stop is no failure
    }
}

TEST(LuaThread, FailingScriptsReportTheirError)
{
    struct Case {
        const char* chunk;
        const char* part;
    } cases[] = {
        {"require('nosuchmodule')", "module 'nosuchmodule' not found"},
        {"error('broken')", "broken"},
        {"local x = ", "unexpected symbol"},
    };
    for (const auto& c : cases) {
        std::string log;
        QvaCore::CLogCapture capture(log, 0, false, false);
        CLuaThread thread("Fail", c.chunk, nullptr, {});
        ASSERT_TRUE(thread.start(50, true));
        ASSERT_TRUE(Ends(thread));
        thread.join();
        EXPECT_NE(thread.GetError().find(c.part), std::string::npos) << thread.GetError();
        EXPECT_NE(log.find("Fail: "), std::string::npos) << log;
    }
}

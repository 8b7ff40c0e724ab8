#pragma once
// A thread that runs a Lua 5.4 chunk in an environment of named text values.
//
// The chunk sees:
//   env            a table of the environment's values by their full names (env["app.path.work"])
//   qva.wait(ms)   waits up to ms milliseconds, interruptibly; true when the thread is to stop
//   qva.stopping() true when the thread is to stop
// and finds modules (`require`) in the search directories before Lua's own path. A chunk that keeps
// running after the thread was asked to stop is ended at its next instruction check, so a stop never
// waits on a script.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvacore/Runnable.h"

namespace QvaCore {

// The values a script thread is started with; each thread takes a copy at its start.
class CApp {
public:
    void Set(const std::string& name, const std::string& value);
    void Remove(const std::string& name);
    std::map<std::string, std::string> Values() const;

private:
    mutable std::mutex m_Lock;
    std::map<std::string, std::string> m_Values;
};

class CLuaThread : public CRunnable {
public:
    CLuaThread(std::string name, std::string chunk, std::shared_ptr<const CApp> app,
               std::vector<std::string> searchDirs);
    ~CLuaThread() override;
    std::string GetThreadName() const override { return m_Name; }
    // The chunk's error text once it has failed (empty while it runs, or when it ended well).
    std::string GetError() const;

protected:
    void OnRun() override;

private:
    std::string m_Name;
    std::string m_Chunk;
    std::shared_ptr<const CApp> m_App;
    std::vector<std::string> m_SearchDirs;
    mutable std::mutex m_ErrorLock;
    std::string m_Error;
};

}  // namespace QvaCore

#pragma once
// Runs the scheduled tasks of the security configuration at their next run times. The list of next
// run times lives in the Settings table ("ScheduledTaskNextRunTimes", pairs "<time>,<task id>,") so
// that it survives restarts.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "qvacore/Runnable.h"

namespace GFRpc {
class CCfUpdateComponents;
}

namespace GFAgent {

class CScheduledTaskThread : public QvaCore::CRunnable {
public:
    // Pairs of (next run time in seconds since 1970, task id).
    using RunTimes = std::vector<int64_t>;
    static constexpr int kTaskComponentUpdate = 19;

    CScheduledTaskThread();
    ~CScheduledTaskThread() override;
    std::string GetThreadName() const override { return "CScheduledTaskThread"; }

    void OnSecurityConfigurationChanged();
    // The stored list; tokens split at ',', each a decimal number. An unpaired last token is dropped.
    void LoadNextRunTimes(RunTimes& list);
    void SaveNextRunTimes(const RunTimes& list);
    static RunTimes ParseNextRunTimes(const std::string& text);
    // The index of the pair with the smallest positive time (the first of equal ones); -1 when none.
    static long NextTask(const RunTimes& list);
    void StartTask(int type);

    // One pass of the loop: every task that is due runs, then the list is recomputed when needed
    // (tests drive passes themselves; the loop runs one every 30 s).
    void Pass();
    // Seconds since 1970 (tests inject a clock).
    void SetClock(std::function<int64_t()> clock) { m_Clock = std::move(clock); }

    static constexpr const char* s_Trace = "Sched";

protected:
    void OnRun() override;
    void OnExit() override;
    // The configuration's task: its type; false when it has none. Tests override.
    virtual bool GetTask(int id, int* type);
    // Hands a component update to the update threads; status 0 when it was taken.
    virtual void RequestUpdate(const GFRpc::CCfUpdateComponents& request, int& status, std::string& text);
    // The heartbeat interval in seconds of the configuration.
    virtual int HeartbeatSeconds();

private:
    int64_t Now() const { return m_Clock ? m_Clock() : static_cast<int64_t>(time(nullptr)); }
    void Recompute();

    std::atomic<bool> m_bRecompute{false};
    RunTimes m_List;
    long m_Task = -1;
    bool m_bLoaded = false;
    std::function<int64_t()> m_Clock;
};

}  // namespace GFAgent

// Logging: levelled messages through one swappable process-wide target, a capture target for one
// thread's messages, trace masks, and the diagnostic trace (LogTrace) that stays apart from the log.
//
//   QvaCore::LogError("Unable to open %s", path.c_str());
//   QvaCore::LogTrace("Lstn", "OnRun()");
//
// Every call preserves errno, so logging never changes the error state of the caller.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace QvaCore {

// Levels in order of importance. The numbers are stable: targets map them (e.g. to syslog priorities).
enum LogLevel : int {
  LogLevel_FatalError = 0,
  LogLevel_Error = 1,
  LogLevel_Warning = 2,
  LogLevel_Message = 3,
  LogLevel_Status = 4,
  LogLevel_Info = 5,  // LogInfo, and LogVerbose while verbose mode is on
  LogLevel_Debug = 6,
  LogLevel_Trace = 7,
};

void LogFatalError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogStatus(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Info level, only while verbose mode is on.
void LogVerbose(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogDebug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Error level, the text followed by " (error N: <text of errno>)" for the errno at the call.
void LogSysError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A ready message at a level.
void LogText(LogLevel level, const std::string& text);

// Logging switched off drops every message before it reaches the target. On by default.
// Returns the previous state.
bool EnableLogging(bool enable);
bool IsLoggingEnabled();
bool SetVerbose(bool verbose);  // returns the previous state
bool GetVerbose();

// Receiver of log messages. Override DoLog to see level and text, or only DoLogString to receive the
// default formatting ("Error: ", "Warning: ", "Fatal error: " before the text of those levels).
// Messages may arrive from any thread at once: targets guard their own state.
class CLogTarget {
 public:
  CLogTarget() = default;
  CLogTarget(const CLogTarget&) = delete;
  CLogTarget& operator=(const CLogTarget&) = delete;
  virtual ~CLogTarget() = default;

  virtual void DoLog(LogLevel level, const std::string& text, time_t when);

  // Installs a target for the whole process and returns the one it replaces (nullptr: the built-in
  // standard-error target). The caller keeps ownership of both. Replacing waits until no thread is
  // inside the old target any more, so the old target may be deleted as soon as this returns.
  static CLogTarget* SetActiveTarget(CLogTarget* target);
  static CLogTarget* GetActiveTarget();

 protected:
  virtual void DoLogString(const std::string& text, time_t when);
};

// Writes every message as a line to standard error. The built-in default target.
class CLogStderr : public CLogTarget {
 protected:
  void DoLogString(const std::string& text, time_t when) override;
};

// Id of the calling thread (the kernel's thread id), never 0.
uint64_t CurrentThreadId();

// Captures log text into a caller's string while it exists, as the process-wide target.
// With a thread id, only messages of that thread are captured; messages of other threads go on to the
// target installed before. Captured messages are separated by one newline (no newline at the end).
// Captured messages also reach the previous target: all of them with passOn, else only warnings and
// worse. With replaceBars, every '|' of a captured message becomes '!'.
// Captures nest last-in first-out: destroy them in the reverse order of creation.
class CLogCapture : public CLogTarget {
 public:
  CLogCapture(std::string& out, uint64_t threadId, bool passOn, bool replaceBars);
  ~CLogCapture() override;

  void DoLog(LogLevel level, const std::string& text, time_t when) override;
  // A copy of the text so far, safe while other threads log into it.
  std::string Text() const;

 protected:
  void DoLogString(const std::string& text, time_t when) override;

 private:
  std::string& m_out;
  uint64_t m_threadId;
  bool m_passOn;
  bool m_replaceBars;
  CLogTarget* m_previous;
};

// Trace masks: names that callers test to decide whether to log optional detail.
void AddTraceMask(const std::string& mask);
void RemoveTraceMask(const std::string& mask);
void ClearTraceMasks();
bool IsAllowedTraceMask(const std::string& mask);
std::vector<std::string> GetTraceMasks();

// Diagnostic trace: one line per call, "YYYY-MM-DD hh:mm:ss.mmm [tid] Channel: text", written to
// standard error (debug runs) or appended to a file; off until one of them is chosen. Lines never go
// through the log target.
void SetTraceToStderr();
bool SetTraceFile(const std::string& path);  // false when the file cannot be opened (trace stays as it was)
void StopTrace();
bool IsTraceOn();
void LogTrace(const char* channel, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace QvaCore

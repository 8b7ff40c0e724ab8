#pragma once
// The agent's log calls. Every component reports through these; the process installs one target
// (the agent event log) that turns "code|data" texts into agent events. Without a target the text goes
// to standard error.

#include <cstdarg>
#include <functional>
#include <string>

namespace GFAgent {

enum class ELogLevel { FatalError = 0, Error = 1, Warning = 2, Message = 3, Status = 4, Info = 5, Debug = 6, Trace = 7 };

using LogTarget = std::function<void(ELogLevel level, const std::string& text)>;

// Installs the process-wide target and returns the one it replaces.
LogTarget SetLogTarget(LogTarget target);
void LogText(ELogLevel level, const std::string& text);

void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Error level, with ": " and the text of errno appended.
void LogSysError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Diagnostic trace by area (not the agent event log).
bool TraceEnabled(const char* area);
void Trace(const char* area, const char* format, ...) __attribute__((format(printf, 2, 3)));

std::string FormatV(const char* format, va_list args);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace GFAgent

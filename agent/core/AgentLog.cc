#include "agent/core/AgentLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace GFAgent {

namespace {

std::mutex& TargetMutex()
{
    static std::mutex mutex;
    return mutex;
}

LogTarget& Target()
{
    static LogTarget target;
    return target;
}

}  // namespace

std::string FormatV(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0)
        return {};
    std::string text(static_cast<size_t>(size), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return text;
}

LogTarget SetLogTarget(LogTarget target)
{
    std::lock_guard lock(TargetMutex());
    return std::exchange(Target(), std::move(target));
}

void LogText(ELogLevel level, const std::string& text)
{
    LogTarget target;
    {
        std::lock_guard lock(TargetMutex());
        target = Target();
    }
    int savedErrno = errno;
    if (target)
        target(level, text);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
    errno = savedErrno;
}

#define QV_LOG_BODY(level)                       \
    va_list args;                                \
    va_start(args, format);                      \
    std::string text = FormatV(format, args);    \
    va_end(args);                                \
    LogText(level, text)

void LogError(const char* format, ...) { QV_LOG_BODY(ELogLevel::Error); }
void LogWarning(const char* format, ...) { QV_LOG_BODY(ELogLevel::Warning); }
void LogMessage(const char* format, ...) { QV_LOG_BODY(ELogLevel::Message); }
void LogInfo(const char* format, ...) { QV_LOG_BODY(ELogLevel::Info); }

#undef QV_LOG_BODY

void LogSysError(const char* format, ...)
{
    int savedErrno = errno;
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    char buffer[256];
    text += ": ";
    text += strerror_r(savedErrno, buffer, sizeof buffer);
    LogText(ELogLevel::Error, text);
}

}  // namespace GFAgent

namespace GFAgent {

bool TraceEnabled(const char* area)
{
    const char* areas = std::getenv("QV_TRACE");
    return areas && (std::strcmp(areas, "all") == 0 || std::strstr(areas, area));
}

void Trace(const char* area, const char* format, ...)
{
    if (!TraceEnabled(area))
        return;
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    std::fprintf(stderr, "[%s] %s\n", area, text.c_str());
}

}  // namespace GFAgent

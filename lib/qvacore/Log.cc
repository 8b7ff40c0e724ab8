#include "qvacore/Log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "qvacore/Time.h"
#include "qvacore/Util.h"

namespace QvaCore {

namespace {

CLogStderr g_stderrTarget;
std::atomic<CLogTarget*> g_target{nullptr};
// Held shared while a message is inside a target, exclusively while the target is replaced.
std::shared_mutex g_targetLock;
// Depth of logging calls on this thread: a target that logs from inside DoLog must not lock again.
thread_local int t_logDepth = 0;

std::atomic<bool> g_enabled{true};
std::atomic<bool> g_verbose{false};

std::mutex g_maskLock;
std::vector<std::string> g_masks;

std::mutex g_traceLock;
std::atomic<bool> g_traceOn{false};  // lets LogTrace return at once, without the lock, while off
int g_traceFd = -1;
bool g_traceOwnsFd = false;

// Keeps the caller's errno across a logging call.
class CErrnoKeeper {
 public:
  CErrnoKeeper() : m_saved(errno) {}
  ~CErrnoKeeper() { errno = m_saved; }

 private:
  int m_saved;
};

CLogTarget* ActiveOrDefault() {
  CLogTarget* t = g_target.load(std::memory_order_acquire);
  return t != nullptr ? t : &g_stderrTarget;
}

// What the targets (events, syslog, standard error) and the trace receive: no URL's credentials.
std::string Cut(std::string text) {
  return text.find("://") == std::string::npos ? text : CutUrlCredentials(text);
}

void Dispatch(LogLevel level, const std::string& raw) {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  const std::string text = Cut(raw);
  time_t now = time(nullptr);
  if (t_logDepth > 0) {
    ++t_logDepth;
    ActiveOrDefault()->DoLog(level, text, now);
    --t_logDepth;
    return;
  }
  std::shared_lock lock(g_targetLock);
  ++t_logDepth;
  ActiveOrDefault()->DoLog(level, text, now);
  --t_logDepth;
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

#define QV_LOG_AT(level)            \
  CErrnoKeeper keep;                \
  va_list ap;                       \
  va_start(ap, fmt);                \
  std::string text = FormatV(fmt, ap); \
  va_end(ap);                       \
  Dispatch(level, text)

void LogFatalError(const char* fmt, ...) { QV_LOG_AT(LogLevel_FatalError); }
void LogError(const char* fmt, ...) { QV_LOG_AT(LogLevel_Error); }
void LogWarning(const char* fmt, ...) { QV_LOG_AT(LogLevel_Warning); }
void LogMessage(const char* fmt, ...) { QV_LOG_AT(LogLevel_Message); }
void LogStatus(const char* fmt, ...) { QV_LOG_AT(LogLevel_Status); }
void LogInfo(const char* fmt, ...) { QV_LOG_AT(LogLevel_Info); }
void LogDebug(const char* fmt, ...) { QV_LOG_AT(LogLevel_Debug); }

void LogVerbose(const char* fmt, ...) {
  if (!g_verbose.load(std::memory_order_relaxed)) return;
  QV_LOG_AT(LogLevel_Info);
}

void LogSysError(const char* fmt, ...) {
  int err = errno;
  CErrnoKeeper keep;
  va_list ap;
  va_start(ap, fmt);
  std::string text = FormatV(fmt, ap);
  va_end(ap);
  text += " (error " + toString(err) + ": " + ErrnoToString(err) + ")";
  Dispatch(LogLevel_Error, text);
}

#undef QV_LOG_AT

void LogText(LogLevel level, const std::string& text) {
  CErrnoKeeper keep;
  Dispatch(level, text);
}

bool EnableLogging(bool enable) { return g_enabled.exchange(enable); }
bool IsLoggingEnabled() { return g_enabled.load(); }
bool SetVerbose(bool verbose) { return g_verbose.exchange(verbose); }
bool GetVerbose() { return g_verbose.load(); }

void CLogTarget::DoLog(LogLevel level, const std::string& text, time_t when) {
  switch (level) {
    case LogLevel_FatalError:
      DoLogString("Fatal error: " + text, when);
      break;
    case LogLevel_Error:
      DoLogString("Error: " + text, when);
      break;
    case LogLevel_Warning:
      DoLogString("Warning: " + text, when);
      break;
    default:
      DoLogString(text, when);
      break;
  }
}

void CLogTarget::DoLogString(const std::string&, time_t) {}

CLogTarget* CLogTarget::SetActiveTarget(CLogTarget* target) {
  if (t_logDepth > 0) return g_target.exchange(target, std::memory_order_acq_rel);
  std::unique_lock lock(g_targetLock);
  return g_target.exchange(target, std::memory_order_acq_rel);
}

CLogTarget* CLogTarget::GetActiveTarget() { return g_target.load(std::memory_order_acquire); }

void CLogStderr::DoLogString(const std::string& text, time_t) { WriteAll(2, text + "\n"); }

uint64_t CurrentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

CLogCapture::CLogCapture(std::string& out, uint64_t threadId, bool passOn, bool replaceBars)
    : m_out(out), m_threadId(threadId), m_passOn(passOn), m_replaceBars(replaceBars), m_previous(nullptr) {
  m_out.clear();
  m_previous = SetActiveTarget(this);
}

CLogCapture::~CLogCapture() { SetActiveTarget(m_previous); }

void CLogCapture::DoLog(LogLevel level, const std::string& text, time_t when) {
  CLogTarget* previous = m_previous != nullptr ? m_previous : &g_stderrTarget;
  if (m_threadId != 0 && m_threadId != CurrentThreadId()) {
    previous->DoLog(level, text, when);
    return;
  }
  CLogTarget::DoLog(level, text, when);
  if (m_passOn || level <= LogLevel_Warning) previous->DoLog(level, text, when);
}

// Only the capturing thread appends when a thread id is set; with none, messages of several
// threads may interleave, so the text is guarded, and read under the same guard.
static std::mutex g_captureLock;

void CLogCapture::DoLogString(const std::string& text, time_t) {
  std::lock_guard lock(g_captureLock);
  if (!m_out.empty()) m_out += '\n';
  m_out += m_replaceBars ? ReplaceBars(text) : text;
}

std::string CLogCapture::Text() const {
  std::lock_guard lock(g_captureLock);
  return m_out;
}

void AddTraceMask(const std::string& mask) {
  std::lock_guard lock(g_maskLock);
  if (std::find(g_masks.begin(), g_masks.end(), mask) == g_masks.end()) g_masks.push_back(mask);
}

void RemoveTraceMask(const std::string& mask) {
  std::lock_guard lock(g_maskLock);
  g_masks.erase(std::remove(g_masks.begin(), g_masks.end(), mask), g_masks.end());
}

void ClearTraceMasks() {
  std::lock_guard lock(g_maskLock);
  g_masks.clear();
}

bool IsAllowedTraceMask(const std::string& mask) {
  std::lock_guard lock(g_maskLock);
  return std::find(g_masks.begin(), g_masks.end(), mask) != g_masks.end();
}

std::vector<std::string> GetTraceMasks() {
  std::lock_guard lock(g_maskLock);
  return g_masks;
}

namespace {
void ReplaceTraceFd(int fd, bool owns) {
  if (g_traceOwnsFd && g_traceFd >= 0) close(g_traceFd);
  g_traceFd = fd;
  g_traceOwnsFd = owns;
  g_traceOn.store(fd >= 0, std::memory_order_release);
}
}  // namespace

void SetTraceToStderr() {
  std::lock_guard lock(g_traceLock);
  ReplaceTraceFd(2, false);
}

bool SetTraceFile(const std::string& path) {
  CErrnoKeeper keep;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::lock_guard lock(g_traceLock);
  ReplaceTraceFd(fd, true);
  return true;
}

void StopTrace() {
  std::lock_guard lock(g_traceLock);
  ReplaceTraceFd(-1, false);
}

bool IsTraceOn() { return g_traceOn.load(std::memory_order_acquire); }

void LogTrace(const char* channel, const char* fmt, ...) {
  if (!g_traceOn.load(std::memory_order_acquire)) return;
  CErrnoKeeper keep;
  int64_t ms = TimeNowMillis();
  time_t secs = static_cast<time_t>(ms / 1000);
  tm local{};
  localtime_r(&secs, &local);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(ms % 1000));

  va_list ap;
  va_start(ap, fmt);
  std::string text = FormatV(fmt, ap);
  va_end(ap);
  std::string line = Format("%s [%llu] %s: ", stamp, static_cast<unsigned long long>(CurrentThreadId()),
                            channel != nullptr ? channel : "");
  line += Cut(std::move(text));
  if (line.empty() || line.back() != '\n') line += '\n';

  std::lock_guard lock(g_traceLock);
  if (g_traceFd >= 0) WriteAll(g_traceFd, line);
}

}  // namespace QvaCore

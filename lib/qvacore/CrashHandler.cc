#include "qvacore/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

namespace QvaCore {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr size_t kAltStackSize = 256 * 1024;

char g_crashPath[1024];
std::atomic<bool> g_installed{false};
std::atomic<int> g_inHandler{0};

// Async-signal-safe text output: no stdio, no allocation.
struct CSafeWriter {
  int fd;
  void Text(const char* s) {
    size_t len = strlen(s);
    while (len > 0) {
      ssize_t n = write(fd, s, len);
      if (n <= 0) return;
      s += n;
      len -= static_cast<size_t>(n);
    }
  }
  void Number(unsigned long long v, unsigned base = 10) {
    char buf[32];
    char* p = buf + sizeof buf;
    *--p = '\0';
    do {
      *--p = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0);
    Text(p);
  }
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
  }
}

void CrashHandler(int sig, siginfo_t* info, void*) {
  // A second crashing thread waits for the first one to end the process.
  if (g_inHandler.fetch_add(1) != 0) {
    while (true) pause();
  }
  int fd = open(g_crashPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    CSafeWriter w{fd};
    w.Text("Signal ");
    w.Number(static_cast<unsigned>(sig));
    w.Text(" (");
    w.Text(SignalName(sig));
    w.Text(") at address 0x");
    w.Number(reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr), 16);
    w.Text(", pid ");
    w.Number(static_cast<unsigned long long>(getpid()));
    w.Text(", thread ");
    w.Number(static_cast<unsigned long long>(syscall(SYS_gettid)));
    w.Text(", time ");
    w.Number(static_cast<unsigned long long>(time(nullptr)));
    w.Text("\nBacktrace:\n");
    void* frames[128];
    int n = backtrace(frames, 128);
    backtrace_symbols_fd(frames, n, fd);
    fsync(fd);
    close(fd);
  }
  // SA_RESETHAND has put the default action back; SA_NODEFER lets this raise act at once.
  raise(sig);
  _exit(128 + sig);
}

// Alternate stack of one thread, released when the thread ends.
struct CAltStack {
  void* mem = nullptr;
  ~CAltStack() {
    if (mem == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mem, kAltStackSize);
  }
};
thread_local CAltStack t_altStack;

}  // namespace

void EnsureAltSignalStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0) return;
  if (!(current.ss_flags & SS_DISABLE)) return;  // the thread has one (ours or a sanitizer's)
  void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t st{};
  st.ss_sp = mem;
  st.ss_size = kAltStackSize;
  if (sigaltstack(&st, nullptr) != 0) {
    munmap(mem, kAltStackSize);
    return;
  }
  t_altStack.mem = mem;
}

bool InitCrashHandler(const std::string& path) {
  if (path.empty() || path.size() >= sizeof g_crashPath) return false;
  // The handler must not be the first to call backtrace: that loads libgcc, which is not safe there.
  void* warmup[4];
  backtrace(warmup, 4);
  memcpy(g_crashPath, path.c_str(), path.size() + 1);
  EnsureAltSignalStack();

  struct sigaction sa {};
  sa.sa_sigaction = CrashHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  bool ok = true;
  for (int sig : kCrashSignals)
    if (sigaction(sig, &sa, nullptr) != 0) ok = false;
  g_installed = ok;
  return ok;
}

}  // namespace QvaCore

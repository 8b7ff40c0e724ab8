#include "qvacore/Runnable.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <thread>
#include <vector>

#include "qvacore/CrashHandler.h"
#include "qvacore/Log.h"

namespace QvaCore {

// SIGRTMIN is a run-time value under glibc (it reserves the first few for itself).
const int CRunnable::SigThreadDelete = SIGRTMIN + 4;

namespace {

void IgnoreSignal(int) {}

}  // namespace

void CRunnable::InstallInterruptHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    sigaction(CRunnable::SigThreadDelete, nullptr, &current);
    bool ownHandler = (current.sa_flags & SA_SIGINFO) != 0 ||
                      (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (ownHandler) return;
    struct sigaction sa {};
    sa.sa_handler = IgnoreSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking calls must return EINTR
    sigaction(CRunnable::SigThreadDelete, &sa, nullptr);
  });
}

namespace {

int NiceForPriority(int priority) {
  priority = std::clamp(priority, 0, 100);
  return (50 - priority) / 5;
}

}  // namespace

// Repeats the interrupt signal to threads that were asked to exit and still run: a signal that
// arrives just before the thread enters a blocking call is lost, the next one is not.
class CInterruptRepeater {
 public:
  static CInterruptRepeater& Instance() {
    // Never destroyed: its thread may still run while static objects are torn down at exit.
    static CInterruptRepeater* instance = new CInterruptRepeater;
    return *instance;
  }

  void Add(CRunnable* r) {
    std::lock_guard lock(m_lock);
    for (auto& e : m_entries)
      if (e.runnable == r) return;
    m_entries.push_back({r, 0, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)});
    if (!m_threadStarted) {
      m_threadStarted = true;
      std::thread([this] { Run(); }).detach();
    }
    m_cv.notify_one();
  }

  void Remove(CRunnable* r) {
    std::lock_guard lock(m_lock);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [r](const Entry& e) { return e.runnable == r; }),
                    m_entries.end());
  }

 private:
  struct Entry {
    CRunnable* runnable;
    int repeats;
    std::chrono::steady_clock::time_point next;
  };

  void Run() {
    std::unique_lock lock(m_lock);
    while (true) {
      if (m_entries.empty()) {
        m_cv.wait(lock);
        continue;
      }
      auto next = std::min_element(m_entries.begin(), m_entries.end(),
                                   [](const Entry& a, const Entry& b) { return a.next < b.next; })
                      ->next;
      m_cv.wait_until(lock, next);
      auto now = std::chrono::steady_clock::now();
      for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (!it->runnable->isRunning()) {
          it = m_entries.erase(it);
          continue;
        }
        if (it->next <= now) {
          it->runnable->SignalThread();
          // 10, 20, 40 ... ms apart, at most 500 ms.
          int delay = std::min(10 << std::min(it->repeats, 6), 500);
          ++it->repeats;
          it->next = now + std::chrono::milliseconds(delay);
        }
        ++it;
      }
    }
  }

  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Entry> m_entries;
  bool m_threadStarted = false;
};

CRunnable::CRunnable() { m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

CRunnable::~CRunnable() {
  if (isRunning()) {
    requestExit();
    interrupt();
    if (m_joinable) {
      join();
    } else {
      while (isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  CInterruptRepeater::Instance().Remove(this);
  // The thread's last step unlocks m_lock; take it once so that step is over before the memory goes.
  { std::lock_guard lock(m_lock); }
  if (m_joinPending) join();
  if (m_wakeFd >= 0) close(m_wakeFd);
}

bool CRunnable::start(int priority, bool joinable, size_t stackSize) {
  std::lock_guard lock(m_lock);
  if (isRunning() || m_wakeFd < 0) return false;
  if (m_joinPending) {
    // The previous run ended without a join: reap it before reusing the handle.
    pthread_join(m_thread, nullptr);
    m_joinPending = false;
  }
  InstallInterruptHandler();
  m_priority = priority;
  m_joinable = joinable;
  m_exitRequested.store(false, std::memory_order_release);
  m_tid.store(0, std::memory_order_release);
  uint64_t drain;
  while (read(m_wakeFd, &drain, sizeof drain) > 0) {
  }

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  if (stackSize > 0) pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
  m_running.store(true, std::memory_order_release);
  int rc = pthread_create(&m_thread, &attr, &CRunnable::Entry, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    m_running.store(false, std::memory_order_release);
    errno = rc;
    return false;
  }
  m_joinPending = joinable;
  return true;
}

void* CRunnable::Entry(void* arg) {
  auto* self = static_cast<CRunnable*>(arg);
  self->m_tid.store(CurrentThreadId(), std::memory_order_release);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SigThreadDelete);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  EnsureAltSignalStack();
  // Nice values belong to the kernel thread on Linux; a raise without the privilege fails harmlessly.
  setpriority(PRIO_PROCESS, static_cast<id_t>(self->m_tid.load()), NiceForPriority(self->m_priority));
  std::string name = self->GetThreadName().substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());

  try {
    self->OnRun();
  } catch (const std::exception& e) {
    LogError("Thread %s ended by an exception: %s", self->GetThreadName().c_str(), e.what());
  } catch (...) {
    LogError("Thread %s ended by an unknown exception", self->GetThreadName().c_str());
  }
  try {
    self->OnExit();
  } catch (...) {
    LogError("Thread %s: exception in OnExit", self->GetThreadName().c_str());
  }

  CInterruptRepeater::Instance().Remove(self);
  std::lock_guard lock(self->m_lock);
  self->m_running.store(false, std::memory_order_release);
  return nullptr;
}

bool CRunnable::join() {
  pthread_t thread;
  {
    std::lock_guard lock(m_lock);
    if (!m_joinPending) return false;
    if (pthread_equal(m_thread, pthread_self())) return false;
    thread = m_thread;
    m_joinPending = false;
  }
  return pthread_join(thread, nullptr) == 0;
}

void CRunnable::requestExit() {
  m_exitRequested.store(true, std::memory_order_release);
  Awaken();
}

void CRunnable::SignalThread() {
  std::lock_guard lock(m_lock);
  if (!isRunning() || pthread_equal(m_thread, pthread_self())) return;
  pthread_kill(m_thread, SigThreadDelete);
}

void CRunnable::interrupt() {
  Awaken();
  SignalThread();
  if (IsExitRequested() && isRunning()) CInterruptRepeater::Instance().Add(this);
}

void CRunnable::Awaken() {
  uint64_t one = 1;
  ssize_t n;
  do {
    n = write(m_wakeFd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

bool CRunnable::TestDestroy(unsigned ms) {
  if (IsExitRequested()) return true;
  if (ms == 0) return false;
  const bool forever = ms == 0xFFFFFFFFu;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!IsExitRequested()) {
    int timeout = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd pfd{m_wakeFd, POLLIN, 0};
    int rc = poll(&pfd, 1, timeout);
    if (rc > 0) {
      uint64_t count;
      while (read(m_wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
      }
      break;
    }
    if (rc == 0) break;
    if (errno != EINTR) break;
  }
  return IsExitRequested();
}

std::string CRunnable::GetThreadName() const { return "CRunnable"; }

}  // namespace QvaCore

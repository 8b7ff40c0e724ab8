// CRunnable: base of every worker thread. Derive, implement OnRun, start; stop with requestExit +
// interrupt + join.
//
//   void CMyThread::OnRun() {
//     while (!TestDestroy(30000)) DoOneRound();   // wakes early on Awaken, ends on requestExit
//   }
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace QvaCore {

class CRunnable {
 public:
  // Real-time signal that interrupt() sends to the thread so that a blocking system call returns
  // with EINTR. Its handler does nothing and is installed without SA_RESTART by the first start()
  // unless the program installed one of its own (which must not use SA_RESTART either).
  static const int SigThreadDelete;
  // Installs that handler now (start() and QvaCore_Init do it).
  static void InstallInterruptHandler();

  CRunnable();
  CRunnable(const CRunnable&) = delete;
  CRunnable& operator=(const CRunnable&) = delete;
  // Stop the thread before destroying a derived object: by the time this base destructor runs, the
  // derived part is gone. As a safety net it still requests exit, interrupts and waits for the thread.
  virtual ~CRunnable();

  // Starts the thread. priority 0-100 (50 normal) becomes the thread's nice value, 10 at 0 down to -10
  // at 100; a raise that the process may not make is ignored. A joinable thread must be join()ed;
  // a detached one is finished once isRunning() answers false. stackSize 0 takes the default.
  // False when the thread is already running or cannot be created.
  bool start(int priority = 50, bool joinable = true, size_t stackSize = 0);

  // True from start() until OnRun and OnExit have returned.
  bool isRunning() const { return m_running.load(std::memory_order_acquire); }

  // Waits for a joinable thread to end. False when it was not started joinable, is already joined,
  // or is the calling thread itself.
  bool join();

  // Asks the thread to end: every later TestDestroy answers true, and a TestDestroy wait ends now.
  virtual void requestExit();
  bool IsExitRequested() const { return m_exitRequested.load(std::memory_order_acquire); }

  // Ends a TestDestroy wait at once and makes a blocking system call of the thread return EINTR.
  // After requestExit the signal is repeated until the thread ends, so a thread that was between its
  // exit test and its blocking call is caught too.
  virtual void interrupt();

  // Ends the current (or the next) TestDestroy wait early; it then answers false unless exit was
  // requested.
  virtual void Awaken();

  // Interruptible wait of up to ms milliseconds (0: no wait, 0xFFFFFFFF: no limit). True when the
  // thread is to stop. A wait ends early on requestExit, interrupt or Awaken.
  virtual bool TestDestroy(unsigned ms);

  // Name for traces; also given (cut to 15 characters) to the system thread.
  virtual std::string GetThreadName() const;

  // Kernel id of the running thread; 0 before it has started.
  uint64_t GetThreadId() const { return m_tid.load(std::memory_order_acquire); }

 protected:
  // The thread's work. Return to end the thread.
  virtual void OnRun() = 0;
  // Called in the thread after OnRun.
  virtual void OnExit() {}

 private:
  static void* Entry(void* self);
  void SignalThread();
  friend class CInterruptRepeater;

  std::atomic<bool> m_running{false};
  std::atomic<bool> m_exitRequested{false};
  std::atomic<uint64_t> m_tid{0};
  int m_wakeFd = -1;  // eventfd counting Awaken/interrupt calls not yet consumed by a wait
  int m_priority = 50;
  bool m_joinable = false;
  bool m_joinPending = false;
  pthread_t m_thread{};
  std::mutex m_lock;  // guards m_thread use against the thread's end (signals, join)
};

}  // namespace QvaCore

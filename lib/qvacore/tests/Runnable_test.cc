#include "qvacore/Runnable.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include "qvacore/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Runs a body until the body says stop; the body gets the thread itself.
class CLambdaThread : public QvaCore::CRunnable {
 public:
  explicit CLambdaThread(std::function<void(CLambdaThread&)> body) : m_body(std::move(body)) {}
  ~CLambdaThread() override {
    requestExit();
    interrupt();
    join();
  }
  std::string GetThreadName() const override { return "CLambdaThread"; }
  std::atomic<bool> entered{false};

 protected:
  void OnRun() override {
    entered = true;
    m_body(*this);
  }

 private:
  std::function<void(CLambdaThread&)> m_body;
};

bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
  auto start = Clock::now();
  while (!cond()) {
    if (MsSince(start) > ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A thread blocked in a system call stops after requestExit + interrupt. The bound is generous for a
// loaded machine; the measured figure is printed.
TEST(CRunnable, InterruptBreaksBlockingSystemCalls) {
  struct Case {
    const char* name;
    std::function<void(CLambdaThread&)> body;
  };
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  Case cases[] = {
      {"read on a pipe",
       [&](CLambdaThread& t) {
         char b;
         while (!t.TestDestroy(0)) (void)read(pipeFds[0], &b, 1);
       }},
      {"accept", [&](CLambdaThread& t) {
         while (!t.TestDestroy(0)) (void)accept(listener, nullptr, nullptr);
       }},
      {"sleep", [&](CLambdaThread& t) {
         while (!t.TestDestroy(0)) sleep(30);
       }},
      {"endless TestDestroy", [&](CLambdaThread& t) {
         while (!t.TestDestroy(0xFFFFFFFFu)) {
         }
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CLambdaThread t(c.body);
    ASSERT_TRUE(t.start(50, true, 0));
    ASSERT_TRUE(WaitFor([&] { return t.entered.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block
    ASSERT_TRUE(t.isRunning());
    auto t0 = Clock::now();
    t.requestExit();
    t.interrupt();
    EXPECT_TRUE(WaitFor([&] { return !t.isRunning(); }, 2000));
    printf("[ measure  ] stop latency, %s: %lld ms\n", c.name, MsSince(t0));
    EXPECT_TRUE(t.join());
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
  close(listener);
}

// requestExit + interrupt right after start, before the thread reaches its blocking call: the
// repeated signal still frees it.
TEST(CRunnable, InterruptBeforeTheThreadBlocks) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> go{false};
    CLambdaThread t([&](CLambdaThread&) {
      while (!go) std::this_thread::yield();
      char b;
      // Ignores the exit flag until read fails: only a signal that arrives while blocked ends it.
      while (read(fds[0], &b, 1) > 0) {
      }
    });
    ASSERT_TRUE(t.start());
    t.requestExit();
    t.interrupt();
    go = true;
    EXPECT_TRUE(WaitFor([&] { return !t.isRunning(); }, 2000));
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(CRunnable, HandlerForTheInterruptSignalDoesNotRestartCalls) {
  CLambdaThread t([](CLambdaThread&) {});
  ASSERT_TRUE(t.start());
  t.join();
  struct sigaction sa {};
  ASSERT_EQ(sigaction(QvaCore::CRunnable::SigThreadDelete, nullptr, &sa), 0);
  EXPECT_NE(sa.sa_handler, SIG_DFL);
  EXPECT_NE(sa.sa_handler, SIG_IGN);
  EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);
  EXPECT_GE(QvaCore::CRunnable::SigThreadDelete, SIGRTMIN);
  EXPECT_LE(QvaCore::CRunnable::SigThreadDelete, SIGRTMAX);
}

// Awaken ends a long wait early, and the wait then answers false; an Awaken that comes before the wait
// is not lost; a zero wait does not consume it.
TEST(CRunnable, AwakenEndsTheWaitEarly) {
  std::atomic<int> phase{0};
  std::atomic<long long> waited{-1};
  std::atomic<bool> result{true};
  CLambdaThread t([&](CLambdaThread& self) {
    auto t0 = Clock::now();
    result = self.TestDestroy(30000);
    waited = MsSince(t0);
    phase = 1;
    while (phase != 2) std::this_thread::yield();
    // Awaken came before these waits.
    bool zero = self.TestDestroy(0);
    t0 = Clock::now();
    bool second = self.TestDestroy(30000);
    waited = zero || second ? -2 : MsSince(t0);
    phase = 3;
    self.TestDestroy(0xFFFFFFFFu);
  });
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(WaitFor([&] { return t.entered.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  t.Awaken();
  ASSERT_TRUE(WaitFor([&] { return phase == 1; }, 5000));
  EXPECT_FALSE(result);
  EXPECT_LT(waited, 5000);
  printf("[ measure  ] wait ended by Awaken after %lld ms\n", waited.load());

  t.Awaken();
  phase = 2;
  ASSERT_TRUE(WaitFor([&] { return phase == 3; }, 5000));
  EXPECT_GE(waited, 0);
  EXPECT_LT(waited, 5000);

  t.requestExit();
  EXPECT_TRUE(WaitFor([&] { return !t.isRunning(); }, 2000));
}

TEST(CRunnable, TestDestroyTimesOutAndAnswersStop) {
  CLambdaThread t([](CLambdaThread&) {});
  auto t0 = Clock::now();
  EXPECT_FALSE(t.TestDestroy(30));
  EXPECT_GE(MsSince(t0), 25);
  t.requestExit();
  EXPECT_TRUE(t.TestDestroy(0));
  EXPECT_TRUE(t.TestDestroy(10000));
}

TEST(CRunnable, LifecycleJoinRestartAndDetached) {
  std::atomic<int> runs{0};
  std::atomic<int> niceSeen{-100};
  CLambdaThread t([&](CLambdaThread&) {
    ++runs;
    errno = 0;
    niceSeen = getpriority(PRIO_PROCESS, 0);
  });
  EXPECT_FALSE(t.join());  // never started
  ASSERT_TRUE(t.start(0, true, 256 * 1024));
  EXPECT_TRUE(t.join());
  EXPECT_FALSE(t.isRunning());
  EXPECT_FALSE(t.join());  // already joined
  EXPECT_EQ(niceSeen, 10);  // lowest priority = nice 10 (the test runs at nice 0)

  ASSERT_TRUE(t.start());  // a finished thread object starts again
  EXPECT_TRUE(t.join());
  EXPECT_EQ(runs, 2);

  std::atomic<bool> release{false};
  CLambdaThread detached([&](CLambdaThread&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(detached.start(50, false));
  EXPECT_FALSE(detached.start());  // already running
  EXPECT_FALSE(detached.join());
  release = true;
  EXPECT_TRUE(WaitFor([&] { return !detached.isRunning(); }));
}

TEST(CRunnable, ExceptionInOnRunEndsOnlyTheThread) {
  std::string captured;
  {
    QvaCore::CLogCapture capture(captured, 0, false, false);
    CLambdaThread t([](CLambdaThread&) { throw std::runtime_error("boom"); });
    ASSERT_TRUE(t.start());
    EXPECT_TRUE(t.join());
  }
  EXPECT_NE(captured.find("CLambdaThread ended by an exception: boom"), std::string::npos) << captured;
}

}  // namespace

#include "qvacore/CrashHandler.h"

#include <execinfo.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "qvacore/Runnable.h"

namespace {

// Recurses until the stack runs out (the limit only exists so the compiler accepts the recursion).
int Overflow(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth > 100000000) return pad[0];
  return Overflow(depth + 1) + pad[0];
}

class COverflowThread : public QvaCore::CRunnable {
 protected:
  void OnRun() override { Overflow(0); }
};

// Runs crash in a forked child with the handler installed; returns how the child ended.
int CrashInChild(const std::string& path, const std::function<void()>& crash) {
  void* warm[2];
  backtrace(warm, 2);  // load the unwinder before fork, not in the child
  pid_t pid = fork();
  if (pid == 0) {
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);  // the report is the point here, not a core file
    if (!QvaCore::InitCrashHandler(path)) _exit(90);
    crash();
    _exit(91);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CrashHandler, ForcedFaultLeavesABacktraceFile) {
  struct {
    const char* name;
    std::function<void()> crash;
    int signal;
    const char* head;
  } cases[] = {
      {"bad address",
       [] {
         volatile uintptr_t address = 16;  // hidden from the optimiser
         *reinterpret_cast<volatile int*>(address) = 1;
       },
       SIGSEGV, "Signal 11 (SIGSEGV) at address 0x10, pid "},
      {"abort", [] { abort(); }, SIGABRT, "Signal 6 (SIGABRT) at address 0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = testing::TempDir() + "/crash_" + std::to_string(getpid()) + ".core";
    unlink(path.c_str());
    int status = CrashInChild(path, c.crash);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    std::string text = Slurp(path);
    EXPECT_EQ(text.rfind(c.head, 0), 0u) << text;
    size_t bt = text.find("\nBacktrace:\n");
    ASSERT_NE(bt, std::string::npos) << text;
    size_t frames = 0;
    for (size_t i = bt + 12; i < text.size(); ++i) frames += text[i] == '\n';
    EXPECT_GE(frames, 3u) << text;
    unlink(path.c_str());
  }
  EXPECT_FALSE(QvaCore::InitCrashHandler(std::string(1024, 'x')));
}

// A thread that runs out of stack is still reported: the handler runs on the alternate stack.
TEST(CrashHandler, StackOverflowInAThread) {
  std::string path = testing::TempDir() + "/overflow_" + std::to_string(getpid()) + ".core";
  unlink(path.c_str());
  int status = CrashInChild(path, [] {
    COverflowThread t;
    t.start(50, true, 256 * 1024);
    t.join();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(Slurp(path).rfind("Signal 11 (SIGSEGV)", 0), 0u);
  unlink(path.c_str());
}

}  // namespace

#include "qvacore/Process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

TEST(Execute, CapturesOutputAndStatus) {
  struct {
    std::vector<std::string> argv;
    std::string output;
    int status;
  } cases[] = {
      {{"echo", "hello"}, "hello\n", 0},
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, "out\nerr\n", 3},
      // Arguments reach the program untouched: no shell in between.
      {{"echo", "$HOME;", "`id`", "a b", "*"}, "$HOME; `id` a b *\n", 0},
      {{"false"}, "", 1},
      // Our descriptors stay out of the child: only 0-2 and ls's own directory handle.
      {{"ls", "/proc/self/fd"}, "0\n1\n2\n3\n", 0},
  };
  for (const auto& c : cases) {
    QvaCore::CExecResult r = QvaCore::Execute(c.argv, 10000);
    EXPECT_TRUE(r.started) << c.argv[0] << ": " << r.error;
    EXPECT_EQ(r.output, c.output) << c.argv[0];
    EXPECT_EQ(r.exitStatus, c.status) << c.argv[0];
    EXPECT_EQ(r.Succeeded(), c.status == 0);
    EXPECT_FALSE(r.timedOut);
  }

  QvaCore::CExecResult missing = QvaCore::Execute({"/nonexistent/program"});
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.error.find("No such file"), std::string::npos) << missing.error;
  EXPECT_FALSE(QvaCore::Execute({}).started);
}

// An ignored SIGPIPE or blocked signals of ours do not carry over into the program. (glibc's
// posix_spawn itself leaves its two internal signals, 32 and 33, ignored: the bits above 31.)
TEST(Execute, ProgramStartsWithDefaultSignals) {
  struct sigaction ign {}, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  QvaCore::CExecResult r = QvaCore::Execute({"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_EQ(r.output.size(), 50u) << r.output;
  EXPECT_EQ(r.output.substr(0, 25), "SigBlk:\t0000000000000000\n") << r.output;
  ASSERT_EQ(r.output.substr(25, 8), "SigIgn:\t") << r.output;
  uint64_t ignored = std::stoull(r.output.substr(33, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~(3ull << 31), 0u) << r.output;
}

TEST(Execute, KillsTheWholeGroupAtTheTimeOut) {
  auto t0 = Clock::now();
  // The background sleep keeps the output pipe open: only killing the group ends the wait.
  QvaCore::CExecResult r = QvaCore::Execute({"/bin/sh", "-c", "echo started; sleep 30 & sleep 30"}, 300);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  printf("[ measure  ] time-out of 300 ms ended the run after %lld ms\n", static_cast<long long>(ms));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_FALSE(r.Succeeded());
  EXPECT_LT(ms, 10000);
  EXPECT_GE(ms, 250);
}

TEST(Execute, OutputLimit) {
  QvaCore::CExecResult r = QvaCore::Execute({"head", "-c", "300000", "/dev/zero"}, 10000, 1000);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_TRUE(r.outputCut);
}

}  // namespace

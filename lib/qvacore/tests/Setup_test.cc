#include "qvacore/Setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "qvacore/Runnable.h"

namespace {

TEST(Setup, InitIgnoresSigpipeAndPreparesInterrupts) {
  QvaCore_Init();
  QvaCore::OpenSSLThreadSetup();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // Without the ignored SIGPIPE this write would end the test process.
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);

  struct sigaction sa {};
  sigaction(QvaCore::CRunnable::SigThreadDelete, nullptr, &sa);
  EXPECT_NE(sa.sa_handler, SIG_DFL);
  EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);
  QvaCore::OpenSSLThreadShutdown();
  QvaCore_Term();
}

}  // namespace

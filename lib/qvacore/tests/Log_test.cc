#include "qvacore/Log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Records level and text of every message.
class CRecorder : public QvaCore::CLogTarget {
 public:
  void DoLog(QvaCore::LogLevel level, const std::string& text, time_t) override {
    std::lock_guard lock(m_lock);
    seen.emplace_back(level, text);
  }
  std::vector<std::pair<QvaCore::LogLevel, std::string>> seen;

 private:
  std::mutex m_lock;
};

// Installs a recorder for one test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { m_previous = QvaCore::CLogTarget::SetActiveTarget(&recorder); }
  void TearDown() override {
    QvaCore::CLogTarget::SetActiveTarget(m_previous);
    QvaCore::SetVerbose(false);
    QvaCore::EnableLogging(true);
  }
  CRecorder recorder;

 private:
  QvaCore::CLogTarget* m_previous = nullptr;
};

TEST_F(LogTest, LevelsVerboseSwitchAndErrno) {
  errno = EAGAIN;
  QvaCore::LogFatalError("f%d", 0);
  QvaCore::LogError("e%d", 1);
  QvaCore::LogWarning("w");
  QvaCore::LogMessage("m");
  QvaCore::LogStatus("s");
  QvaCore::LogInfo("i");
  QvaCore::LogVerbose("hidden");
  QvaCore::SetVerbose(true);
  QvaCore::LogVerbose("v");
  QvaCore::LogDebug("d");
  errno = ENOENT;
  QvaCore::LogSysError("open %s", "x");
  QvaCore::EnableLogging(false);
  QvaCore::LogError("dropped");
  EXPECT_EQ(errno, ENOENT);

  using QvaCore::LogLevel;
  std::vector<std::pair<LogLevel, std::string>> want = {
      {QvaCore::LogLevel_FatalError, "f0"}, {QvaCore::LogLevel_Error, "e1"}, {QvaCore::LogLevel_Warning, "w"},
      {QvaCore::LogLevel_Message, "m"},     {QvaCore::LogLevel_Status, "s"}, {QvaCore::LogLevel_Info, "i"},
      {QvaCore::LogLevel_Info, "v"},        {QvaCore::LogLevel_Debug, "d"},
      {QvaCore::LogLevel_Error, "open x (error " + std::to_string(ENOENT) + ": No such file or directory)"},
  };
  EXPECT_EQ(recorder.seen, want);
}

// The capture takes only its thread's messages, joins them with newlines, replaces bars, passes on
// what it should, and puts the previous target back when it goes.
TEST_F(LogTest, CaptureOfOneThread) {
  std::string out;
  {
    QvaCore::CLogCapture capture(out, QvaCore::CurrentThreadId(), false, true);
    EXPECT_EQ(QvaCore::CLogTarget::GetActiveTarget(), &capture);
    QvaCore::LogMessage("a|b");
    std::thread([] { QvaCore::LogMessage("other thread"); }).join();
    QvaCore::LogWarning("careful");
    QvaCore::LogInfo("c");
  }
  EXPECT_EQ(out, "a!b\nWarning: careful\nc");
  EXPECT_EQ(QvaCore::CLogTarget::GetActiveTarget(), &recorder);
  std::vector<std::pair<QvaCore::LogLevel, std::string>> passed = {
      {QvaCore::LogLevel_Message, "other thread"}, {QvaCore::LogLevel_Warning, "careful"}};
  EXPECT_EQ(recorder.seen, passed);

  recorder.seen.clear();
  {
    QvaCore::CLogCapture capture(out, 0, true, false);
    std::thread([] { QvaCore::LogMessage("x|y"); }).join();
  }
  EXPECT_EQ(out, "x|y");
  EXPECT_EQ(recorder.seen.size(), 1u);
}

// A target may log from inside DoLog, and targets can be swapped while other threads log.
TEST_F(LogTest, SwappingTargetsWhileLogging) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 3; ++i)
    loggers.emplace_back([&] {
      while (!stop) QvaCore::LogInfo("busy");
    });
  for (int i = 0; i < 200; ++i) {
    auto* temp = new CRecorder;
    QvaCore::CLogTarget* old = QvaCore::CLogTarget::SetActiveTarget(temp);
    QvaCore::CLogTarget::SetActiveTarget(old);
    delete temp;  // safe: no thread is inside it any more
  }
  stop = true;
  for (auto& t : loggers) t.join();
}

// No message and no trace line carries a URL's account or key, however the caller formatted the URL.
TEST_F(LogTest, UrlCredentialsStayOut) {
  const std::string path = testing::TempDir() + "/trace_url_" + std::to_string(getpid()) + ".log";
  unlink(path.c_str());
  ASSERT_TRUE(QvaCore::SetTraceFile(path));
  const char* url = "http://acct:Acct-PW-1@198.18.0.1:3128/x?a=1&password=Query-PW-2#token=Frag-T-3";
  QvaCore::LogError("4010|%s", url);
  QvaCore::LogWarning("proxy %s refused", url);
  QvaCore::LogTrace("Beat", "Attempting contact with QVM at URL %s", url);
  QvaCore::StopTrace();
  std::ifstream in(path);
  std::stringstream trace;
  trace << in.rdbuf();
  unlink(path.c_str());
  ASSERT_EQ(recorder.seen.size(), 2u);
  const std::string kept = "http://198.18.0.1:3128/x?a=1&password=#token=";
  for (const std::string& text : {recorder.seen[0].second, recorder.seen[1].second, trace.str()}) {
    for (const char* secret : {"Acct-PW-1", "Query-PW-2", "Frag-T-3", "acct:"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    EXPECT_NE(text.find(kept), std::string::npos) << text;
  }
  EXPECT_EQ(recorder.seen[1].second, "proxy " + kept + " refused");
}

TEST(TraceMasks, AddRemoveAndTest) {
  QvaCore::ClearTraceMasks();
  QvaCore::AddTraceMask("Appl");
  QvaCore::AddTraceMask("Conn");
  QvaCore::AddTraceMask("Appl");
  EXPECT_TRUE(QvaCore::IsAllowedTraceMask("Appl"));
  EXPECT_FALSE(QvaCore::IsAllowedTraceMask("appl"));
  EXPECT_EQ(QvaCore::GetTraceMasks(), (std::vector<std::string>{"Appl", "Conn"}));
  QvaCore::RemoveTraceMask("Appl");
  EXPECT_FALSE(QvaCore::IsAllowedTraceMask("Appl"));
  QvaCore::ClearTraceMasks();
  EXPECT_TRUE(QvaCore::GetTraceMasks().empty());
}

TEST(LogTraceOutput, LinesGoToTheFileAndNotToTheLog) {
  std::string path = testing::TempDir() + "/trace_" + std::to_string(getpid()) + ".log";
  unlink(path.c_str());
  QvaCore::LogTrace("Appl", "before %d", 0);  // trace off: nothing anywhere
  ASSERT_TRUE(QvaCore::SetTraceFile(path));
  EXPECT_TRUE(QvaCore::IsTraceOn());
  std::string captured;
  {
    QvaCore::CLogCapture capture(captured, 0, false, false);
    QvaCore::LogTrace("Appl", "MainLoop() enter");
    QvaCore::LogTrace("Lstn", "port %d\n", 4118);
  }
  QvaCore::StopTrace();
  QvaCore::LogTrace("Appl", "after");
  EXPECT_FALSE(QvaCore::IsTraceOn());
  EXPECT_FALSE(QvaCore::SetTraceFile("/nonexistent-dir/x.log"));
  EXPECT_TRUE(captured.empty());

  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  // "YYYY-MM-DD hh:mm:ss.mmm [tid] Appl: MainLoop() enter"
  EXPECT_EQ(lines[0].size(), 23 + std::string(" [] Appl: MainLoop() enter").size() +
                                 std::to_string(QvaCore::CurrentThreadId()).size());
  EXPECT_NE(lines[0].find("] Appl: MainLoop() enter"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][19], '.');
  EXPECT_NE(lines[1].find("] Lstn: port 4118"), std::string::npos) << lines[1];
  unlink(path.c_str());
}

}  // namespace

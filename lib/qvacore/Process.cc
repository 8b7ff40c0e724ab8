#include "qvacore/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string_view>
#include <thread>

#include "qvacore/Util.h"

extern char** environ;

namespace QvaCore {

namespace {

using Clock = std::chrono::steady_clock;

// RAII for the spawn attribute objects.
struct CSpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  CSpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~CSpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

void Reap(pid_t pid, CExecResult* r) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r->exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r->termSignal = WTERMSIG(status);
}

}  // namespace

CExecResult Execute(const std::vector<std::string>& argv, unsigned timeoutMs, size_t maxOutput,
                    const std::map<std::string, std::string>& environment) {
  CExecResult r;
  if (argv.empty() || argv[0].empty()) {
    r.error = "no program given";
    return r;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.error = "pipe: " + ErrnoToString(errno);
    return r;
  }

  CSpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&s.actions, fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  // Every signal back to its default (our ignored SIGPIPE must not carry over), except glibc's own
  // signals below SIGRTMIN, which it manages itself.
  sigemptyset(&all);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig < 32 || sig >= SIGRTMIN) sigaddset(&all, sig);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Our environment with the given entries over it; the process environment itself is never changed.
  std::vector<std::string> envText;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (!environment.count(name)) envText.emplace_back(entry);
  }
  for (const auto& [name, value] : environment)
    if (!name.empty()) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), envp.data());
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    r.error = argv[0] + ": " + ErrnoToString(rc);
    return r;
  }
  r.started = true;

  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto remaining = [&]() -> int {
    if (timeoutMs == 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  };

  bool pipeOpen = true;
  char buf[16384];
  while (pipeOpen) {
    int wait = remaining();
    if (wait == 0) {
      r.timedOut = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    int prc = poll(&pfd, 1, wait);
    if (prc < 0 && errno == EINTR) continue;
    if (prc <= 0) continue;  // time-out: checked at the top
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      pipeOpen = false;
      break;
    }
    size_t room = maxOutput - std::min(maxOutput, r.output.size());
    size_t keep = std::min(room, static_cast<size_t>(n));
    r.output.append(buf, keep);
    if (keep < static_cast<size_t>(n)) r.outputCut = true;
  }
  close(fds[0]);

  // The output is closed; the program may still run (or have handed the pipe to a child).
  while (!r.timedOut) {
    int status = 0;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) r.termSignal = WTERMSIG(status);
      return r;
    }
    if (w < 0 && errno != EINTR) return r;
    if (remaining() == 0) {
      r.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  Reap(pid, &r);
  return r;
}

}  // namespace QvaCore

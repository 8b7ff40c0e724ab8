// Running other programs: an argument vector through posix_spawn, never a shell.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace QvaCore {

struct CExecResult {
  bool started = false;    // the program could be run at all
  int exitStatus = -1;     // its exit status when it exited normally, else -1
  int termSignal = 0;      // the signal that ended it, else 0
  bool timedOut = false;   // killed at the time-out
  bool outputCut = false;  // output beyond the limit was dropped
  std::string output;      // standard output and standard error, interleaved as written
  std::string error;       // why it could not be started

  // Ran, exited by itself with status 0.
  bool Succeeded() const { return started && !timedOut && termSignal == 0 && exitStatus == 0; }
};

// Runs argv[0] (searched in PATH when it holds no '/') with the arguments argv, standard input from
// /dev/null and standard output and error captured together. The program runs in a process group of
// its own with default signal handling and no descriptors of ours beyond 0-2. After timeoutMs
// (0: no limit) the whole group is killed with SIGKILL. At most maxOutput bytes are kept; the rest is
// read and dropped so the program never blocks on a full pipe. The program inherits our environment
// with the entries of `environment` set over it (an entry with an empty name is ignored).
CExecResult Execute(const std::vector<std::string>& argv, unsigned timeoutMs = 0,
                    size_t maxOutput = 16u << 20,
                    const std::map<std::string, std::string>& environment = {});

}  // namespace QvaCore

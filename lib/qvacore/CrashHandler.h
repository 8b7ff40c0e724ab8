// Crash reports: on SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT or SIGSYS the handler, running on an
// alternate signal stack (so a stack overflow is reported too), writes to the crash file
//
//   Signal 11 (SIGSEGV) at address 0x10, pid 1234, thread 1240, time 1765548000
//   Backtrace:
//   /opt/qv/qv_agent(+0x1234)[0x55d0c0a01234]
//   ...
//
// and then ends the process with the same signal, so the exit status and any core dump are what they
// would have been without it.
#pragma once

#include <string>

namespace QvaCore {

// Installs the handlers for the whole process and an alternate stack for the calling thread.
// The path is kept in a fixed buffer (at most 1,023 characters). False when the path is too long or
// a handler cannot be installed.
bool InitCrashHandler(const std::string& path);

// Gives the calling thread an alternate signal stack of its own unless it has one; it is released
// when the thread ends. CRunnable threads call this themselves.
void EnsureAltSignalStack();

}  // namespace QvaCore

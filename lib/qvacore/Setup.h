// Process set-up of the runtime.
#pragma once

// Once at start, before threads: ignores SIGPIPE (a peer that goes away makes writes fail with EPIPE
// instead of ending the process), installs the thread-interrupt signal handler and initialises
// OpenSSL's error strings and algorithms.
void QvaCore_Init();
// Counterpart of QvaCore_Init at the end of the process. Releases the calling thread's OpenSSL state;
// everything else is released by the process's exit.
void QvaCore_Term();

namespace QvaCore {

// OpenSSL 3 locks by itself: nothing to install per process. Kept so start-up reads the same on every
// OpenSSL version.
void OpenSSLThreadSetup();
// Frees the calling thread's OpenSSL state (error queue and per-thread caches).
void OpenSSLThreadShutdown();

}  // namespace QvaCore

#include "qvacore/Setup.h"

#include <openssl/crypto.h>

#include <csignal>

#include "qvacore/Runnable.h"

void QvaCore_Init() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  QvaCore::CRunnable::InstallInterruptHandler();
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);
}

void QvaCore_Term() { OPENSSL_thread_stop(); }

namespace QvaCore {

void OpenSSLThreadSetup() {}

void OpenSSLThreadShutdown() { OPENSSL_thread_stop(); }

}  // namespace QvaCore

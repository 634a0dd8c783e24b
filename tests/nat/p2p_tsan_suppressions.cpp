// ThreadSanitizer suppressions for the programs that run the whole
// peer-to-peer path (libnice and libnats in one process), built in so that
// no environment is needed:
//   race:libnice.so  libnice's GMutex is futex-based, invisible to the
//                    sanitizer (see tsan_suppressions.cpp);
//   race:libnats.so  libnats 3.4.1 (bookworm) calls SSL_read on its reader
//                    thread and SSL_write on its flusher thread on one TLS
//                    object without a common lock (pl_rendezvous.h); later
//                    libnats releases add the lock.
// Our code orders what it shares with std::mutex, which the sanitizer sees.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions() {
    return "race:libnice.so\nrace:libnats.so\n";
}

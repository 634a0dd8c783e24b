// ThreadSanitizer suppressions for the ICE programs, built in so that no
// environment is needed. Only one, and only inside libnice:
//
//   race:libnice.so
//     libnice serialises its sockets' buffers (e.g. the TCP write queue to a
//     TURN server) with its agent lock, a GMutex. GLib implements GMutex on
//     futexes directly, which the sanitizer cannot see, so a memcpy into
//     such a buffer on the loop thread and a sendmsg from it on the sending
//     thread look unordered. Our own code orders everything it shares with
//     std::mutex (see pl_ice.h), which the sanitizer sees.
// The sanitizer runtime is a shared library: it finds this only in the
// program's dynamic symbol table (ENABLE_EXPORTS in tests/nat_ice.cmake).
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions() {
    return "race:libnice.so\n";
}

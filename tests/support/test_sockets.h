// Loopback sockets for the tests, over the system's own socket calls
// (test_sockets_posix.cpp, test_sockets_win.cpp), so that test fixtures
// need no system headers. Sockets are plain ints, as the library's records
// carry them; -1 is none.
#pragma once

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>

namespace tsock {

constexpr uint16_t HostToNet16(uint16_t v) {
    return std::endian::native == std::endian::big ? v : static_cast<uint16_t>((v >> 8) | (v << 8));
}
constexpr uint32_t HostToNet32(uint32_t v) {
    return std::endian::native == std::endian::big
               ? v
               : ((v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24));
}
constexpr uint16_t NetToHost16(uint16_t v) {
    return HostToNet16(v);
}
constexpr uint32_t NetToHost32(uint32_t v) {
    return HostToNet32(v);
}

// True when 127.0.0.1:port can be bound right now (bound and released).
bool PortBindable(uint16_t port);
// Keeps 127.0.0.1:port from other programs without listening on it: a
// connection to it is refused, as if nothing were there, and no other test
// can bind it meanwhile. Close the socket before the port's real user binds
// it. -1 on failure.
int HoldPort(uint16_t port);

// A loopback port that was free a moment ago, picked at random in
// 10000-11999: below the system's ephemeral range, so no outgoing connection
// of this test or of another one running beside it can take it before the
// test binds it, and clear of the ranges the end-to-end suites take their
// fixed ports from (12000 and up), so a port held here never stops a
// broker or a TURN server of theirs from starting. Never the same port twice in one process, so a test that
// asks for two gets two.
inline uint16_t FreePort() {
    static std::mutex mu;
    static std::set<uint16_t> given;
    static std::mt19937 rng(std::random_device{}() ^
                            static_cast<unsigned>(
                                std::chrono::steady_clock::now().time_since_epoch().count()));
    std::lock_guard<std::mutex> g(mu);
    for (int i = 0; i < 1000; ++i) {
        const uint16_t port = static_cast<uint16_t>(10000 + rng() % 2000);
        if (given.count(port) == 0 && PortBindable(port)) {
            given.insert(port);
            return port;
        }
    }
    return 0;
}
// A listening socket on 127.0.0.1:port (0: any); *portOut gets the port.
int ListenLoopback(uint16_t port, uint16_t *portOut);
int ConnectLoopback(uint16_t port);  // blocking connect; -1 on failure
int Accept(int listener);            // -1 on failure
void Close(int s);
bool IsOpen(int s);  // s is still an open socket of this process
// > 0 readable (or end of stream / error), 0 time-out, < 0 failure.
int WaitReadable(int s, int timeoutMs);
long Recv(int s, void *p, size_t n);        // as recv()
long Send(int s, const void *p, size_t n);  // as send(), never raising SIGPIPE
void ShutdownWrite(int s);
void ShutdownBoth(int s);
bool SetSendBuffer(int s, int bytes);  // SO_SNDBUF
// Port (network byte order) of the local / remote end; 0 on failure.
uint16_t LocalPortNet(int s);
uint16_t PeerPortNet(int s);
// One socket of a readiness wait; s < 0 is skipped.
struct PollIn {
    int s;
    bool ready;  // set: readable, end of stream or error
};
// Waits up to timeoutMs for any of items to be ready. Count ready, 0, < 0.
int PollReadable(PollIn *items, size_t n, int timeoutMs);
// Open descriptors (POSIX) or handles (Windows) of this process.
int CountHandles();

// Sets an environment variable of this process (overwriting it). False on
// failure.
bool SetEnv(const char *name, const char *value);

}  // namespace tsock

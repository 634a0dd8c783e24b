// The one place where the library meets the operating system: sockets,
// readiness waits, error numbers and their text, threads, the table lock,
// sleeping and clocks. qx_platform_posix.cpp implements it for POSIX,
// qx_platform_win.cpp for Windows (Winsock 2.2, Win32).
//
// Sockets are carried as signed 32-bit numbers (that is what the tunnel
// messages carry); -1 is "no socket". On Windows a SOCKET that would not
// fit is refused where it is made (see qx_platform_win.cpp). Functions
// return 0 (or a count / a socket) on success and -1 on failure with the
// cause in LastError(), unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "QX_P2PTunnelAgent.h"
#include "thread_annotations.h"

namespace qxp {

using socket_t = int32_t;
constexpr socket_t kNoSocket = -1;
// st_SockAddr_In's family for IPv4: the number the tunnel messages carry,
// which is AF_INET on every system this is built for (both halves check).
constexpr uint16_t kFamilyIPv4 = 2;

// ---- errors --------------------------------------------------------------
int LastError();  // errno (WSAGetLastError on Windows) of the last failed call
void SetLastError(int e);
// strerror text of e, thread-safe; writes into buf and returns it.
const char *ErrorText(int e, char *buf, size_t len);
// Convenience holder: ErrText t(err); t.c_str()
class ErrText {
   public:
    explicit ErrText(int e) { ErrorText(e, buf_, sizeof buf_); }
    const char *c_str() const { return buf_; }

   private:
    char buf_[128];
};
bool IsInterrupted(int e);  // EINTR
bool IsWouldBlock(int e);   // EAGAIN / EWOULDBLOCK / EINPROGRESS
bool IsRefused(int e);      // ECONNREFUSED: nothing listens at the address

// ---- socket library ------------------------------------------------------
int SocketStartup();   // WSAStartup(2.2) on Windows; nothing (0) elsewhere
void SocketCleanup();  // WSACleanup on Windows; nothing elsewhere

// ---- sockets -------------------------------------------------------------
socket_t TcpSocket();  // IPv4 stream socket, default protocol
int CloseSocket(socket_t s);
int ShutdownBoth(socket_t s);  // wakes any thread blocked on s
int Bind(socket_t s, const st_SockAddr_In &addr);
int Listen(socket_t s, int backlog);
socket_t Accept(socket_t s);  // no peer address asked for
int Connect(socket_t s, const st_SockAddr_In &addr);
// Connect bounded by timeoutMs; the socket is left blocking. On time-out
// returns -1 with LastError() = ETIMEDOUT.
int ConnectTimeout(socket_t s, const st_SockAddr_In &addr, uint32_t timeoutMs);
// send()/recv() with flags 0 (never raises SIGPIPE). Result as the system call.
int Send(socket_t s, const void *buf, int len);
int Recv(socket_t s, void *buf, int len);
// The listening sockets' address option: SO_REUSEADDR on POSIX (rebind
// while old connections linger), SO_EXCLUSIVEADDRUSE on Windows (no other
// socket may take the port over).
int SetReuseAddr(socket_t s);
int SetNoDelay(socket_t s);
int SetNonBlocking(socket_t s, bool on);
int SetSendTimeout(socket_t s, uint32_t ms);  // 0 = none
uint32_t GetSendTimeout(socket_t s);          // SO_SNDTIMEO in ms; 0 = none
// send() that never waits (MSG_DONTWAIT): -1 with IsWouldBlock when full.
int SendNoWait(socket_t s, const void *buf, int len);
int GetSockName(socket_t s, st_SockAddr_In *addr);
int GetPeerName(socket_t s, st_SockAddr_In *addr);
// Waits until s is readable (or writable). -1 failure, 0 time-out, 1 ready.
// timeoutMs < 0 waits without limit. The whole time-out applies to each call.
int WaitReadable(socket_t s, int32_t timeoutMs);
int WaitWritable(socket_t s, int32_t timeoutMs);
// Waits until at least one of the n sockets is readable (data, end of
// stream, hang-up or error: the next call on it tells which). ready[i] is
// set for each one that is. -1 failure, 0 time-out, otherwise the number
// ready. timeoutMs < 0 waits without limit.
int WaitAnyReadable(const socket_t *s, bool *ready, int n, int32_t timeoutMs);

// A wake-up that WaitAnyReadable can wait on beside sockets: a pipe on POSIX,
// a loopback datagram socket connected to itself on Windows. Signal may be
// called from any thread; Drain by the waiting thread after it woke.
class WakeFd {
   public:
    WakeFd() = default;
    ~WakeFd() { Close(); }
    WakeFd(const WakeFd &) = delete;
    WakeFd &operator=(const WakeFd &) = delete;
    int Open();  // 0, or -1 (LastError)
    void Close();
    socket_t Handle() const { return read_; }  // what to wait on; kNoSocket when closed
    void Signal();
    void Drain();

   private:
    socket_t read_ = kNoSocket;
    socket_t write_ = kNoSocket;
};

// First IPv4 address of name (a host name or dotted text; network byte
// order) via getaddrinfo. 0 / -1. Usable before SocketStartup.
int ResolveIPv4(const char *name, uint32_t *addrNet);
// Dotted text of an IPv4 address in network byte order.
void AddrText(uint32_t addrNet, char *buf, size_t len);

uint16_t HostToNet16(uint16_t v);
uint16_t NetToHost16(uint16_t v);
uint32_t HostToNet32(uint32_t v);
uint32_t NetToHost32(uint32_t v);

// ---- time ----------------------------------------------------------------
void SleepMs(uint32_t ms);  // at least ms
uint64_t NowMs();           // monotonic milliseconds
uint64_t NowUs();           // monotonic microseconds

// ---- threads -------------------------------------------------------------
// Starts fn on a new thread stored in t. 0, or the error number on failure
// (no exception escapes).
int StartThread(std::thread &t, std::function<void()> fn);

// ---- the exported table lock ---------------------------------------------
// QX_Mutex exists once, as thread_mutex_P2PConn: a plain system lock, since
// hosts see it. The analysis follows it as kTableLock, which these functions
// and MutexGuard take and give back; what the table lock guards is declared
// GUARDED_BY(qxp::kTableLock).
class CAPABILITY("mutex") TableLock {};
inline TableLock kTableLock;

void MutexLock(QX_Mutex *m) ACQUIRE(kTableLock);
void MutexUnlock(QX_Mutex *m) RELEASE(kTableLock);

class SCOPED_CAPABILITY MutexGuard {
   public:
    explicit MutexGuard(QX_Mutex *m) ACQUIRE(kTableLock) : m_(m) { MutexLock(m_); }
    ~MutexGuard() RELEASE() { MutexUnlock(m_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

   private:
    QX_Mutex *m_;
};

}  // namespace qxp

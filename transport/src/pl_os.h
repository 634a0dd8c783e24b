// Every operating-system call of the transport goes through here:
// sockets, readiness waits, the wake-up object, interface enumeration,
// name resolution. pl_os_posix.cpp implements it for POSIX, pl_os_win.cpp
// for Windows (Winsock 2.2).
//
// All sockets handed out are non-blocking and close-on-exec. I/O results:
// > 0 bytes moved, 0 end of stream (Recv only), kWouldBlock, kIoError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pl::os {

using socket_t = intptr_t;
constexpr socket_t kNoSocket = -1;
constexpr long kWouldBlock = -1;
constexpr long kIoError = -2;

// st_PeerLink_SockAddr's family for IPv4 (AF_INET's number, which both
// halves check).
constexpr uint16_t kFamilyIPv4 = 2;

// An IPv4 endpoint, both fields in network byte order.
struct Endpoint {
    uint32_t addr = 0;
    uint16_t port = 0;
};

bool Startup();  // once per Initialize; false when the socket layer is unusable

// Resolves host (dotted text or a name) to its first IPv4 address.
bool ResolveIpv4(const std::string &host, uint16_t portHost, Endpoint *out);

socket_t TcpSocket();
void SetNoDelay(socket_t s);
// 0: connected, 1: in progress (wait for writable, then ConnectResult), -1:
// failed (*err, when given, gets the system's error code).
int ConnectStart(socket_t s, const Endpoint &ep, int *err = nullptr);
int ConnectResult(socket_t s);  // 0 or the pending socket error
// True when err (ConnectStart's or ConnectResult's) says the address
// answered and nothing listens there.
bool IsConnectionRefused(int err);
// On failure *why (when given) says what was wrong: "address in use", "not
// an address of this machine", or the error number.
socket_t ListenTcp(const Endpoint &ep, int backlog, std::string *why = nullptr);
socket_t Accept(socket_t listener);  // kNoSocket when none is waiting
long Send(socket_t s, const void *p, size_t n);
struct IoSlice {
    const void *p;
    size_t n;
};
constexpr size_t kMaxSlices = 64;
long SendV(socket_t s, const IoSlice *slices, size_t count);  // count <= kMaxSlices
long Recv(socket_t s, void *p, size_t n);
void ShutdownWrite(socket_t s);
void Close(socket_t s);
bool LocalEndpoint(socket_t s, Endpoint *out);
bool PeerEndpoint(socket_t s, Endpoint *out);
int SocketNumber(socket_t s);  // for the session record

constexpr short kIn = 1;
constexpr short kOut = 2;
constexpr short kErr = 4;  // error or hang-up, reported in revents only
struct PollItem {
    socket_t s;
    short events;
    short revents;
};
// Waits up to timeoutMs (-1: no limit) for readiness. Returns the count of
// ready items, 0 on time-out, -1 on failure (EINTR counts as 0).
int Poll(PollItem *items, size_t n, int timeoutMs);

// A pollable wake-up: Signal makes Handle() readable until Drain.
class Waker {
   public:
    Waker();
    ~Waker();
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;
    bool Ok() const { return rd_ != kNoSocket; }
    void Signal();
    void Drain();
    socket_t Handle() const { return rd_; }

   private:
    socket_t rd_ = kNoSocket;
    socket_t wr_ = kNoSocket;
};

// Gives the pages the allocator holds free back to the system (after a burst
// of connections dropped before their session started, whose buffers would
// otherwise stay resident). Does nothing where the allocator cannot.
void ReleaseFreeMemory();

// Whether path is a regular file that only its owner may access (no group
// or other permission bits): 1 yes, 0 others may access it, -1 it cannot be
// examined (missing, not a regular file).
int FileOwnerOnly(const std::string &path);

// What tells one version of a file from the next: modification time, size
// and file id. Equal stamps mean the file was not changed in between.
struct FileStamp {
    int64_t mtimeNs = 0;
    uint64_t size = 0;
    uint64_t id = 0;
    bool operator==(const FileStamp &o) const {
        return mtimeNs == o.mtimeNs && size == o.size && id == o.id;
    }
};
// False when path cannot be examined.
bool StampOf(const std::string &path, FileStamp *out);

// The value of environment variable name, or false when it is not set.
bool GetEnv(const char *name, std::string *out);

// Addresses of this host's interfaces that are up: non-loopback IPv4 ones,
// or the loopback ones when there is nothing else.
std::vector<uint32_t> Ipv4Interfaces();

}  // namespace pl::os

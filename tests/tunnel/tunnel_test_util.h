// Helpers shared by the tunnel thread tests: loopback sockets and ports,
// log-line waits, descriptor counts, and builders for the messages a test
// feeds to the library (made with the library's own payload codecs and AES
// helpers, so the tests compare bytes, not struct layouts).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "P2PTunnel_Proto/tunnel_proto.h"
#include "QX_P2PTunnelAgent.h"
#include "support/capture.h"
#include "support/test_sockets.h"

namespace tt {

// What a tunnel test connects with, and the supervisor's lines it waits for.
constexpr const char *kKey = "0123456789abcdef";
constexpr const char *kPassword = "s3cr3tPw";
constexpr const char *kExit = "thread_P2P_Connect exit";
constexpr const char *kSuccess = "P2P Connection Successful!! UserName & Password is OK!!\n";
constexpr uint32_t kVersion = 0x01020304;  // fed as 04 03 02 01, shown 1.2.3.4

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// ---- shared words read the way the library writes them -------------------
template <typename T>
T Load(const T &w) {
    return std::atomic_ref<T>(const_cast<T &>(w)).load(std::memory_order_acquire);
}
template <typename T>
void Store(T &w, T v) {
    std::atomic_ref<T>(w).store(v, std::memory_order_release);
}

// Entries of a wire table in use.
// A TunnelSession of the test's own on fake session `session`, running.
inline void InitSession(TunnelSession &ts, int32_t session, int channels, const char *key) {
    std::memset(&ts, 0, sizeof ts);
    ts.Session = session;
    ts.ChannelNum = static_cast<uint8_t>(channels);
    ts.RunFlag = RUN_FLAG_RUN;
    std::memcpy(ts.AESKey, key, 16);
}

inline int WiresInUse(const WireInfo *table) {
    int n = 0;
    for (int i = 0; i < MAX_WIRE; ++i) n += Load(table[i].bUsed) != 0;
    return n;
}

// ---- loopback sockets -------------------------------------------------------
// A port that was free a moment ago (see tsock::FreePort).
inline uint16_t FreePort() {
    return tsock::FreePort();
}

// A listening socket on 127.0.0.1:port (0: any); *portOut gets the port.
inline int ListenLoopback(uint16_t port, uint16_t *portOut = nullptr) {
    return tsock::ListenLoopback(port, portOut);
}

inline int ConnectLoopback(uint16_t port) {
    return tsock::ConnectLoopback(port);
}

// The host's opt-in for a device side that runs the library's own command
// reader in the same process: its CMD_WIRE_OPEN may reach these ports on
// loopback (QX_P2PTUNNEL_ALLOW_DEVICE_OPEN). The library reads the variable
// once, at its initialisation, so this comes before the process's first
// connect request.
inline bool AllowDeviceOpens(std::initializer_list<uint16_t> ports) {
    std::string list;
    for (uint16_t p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
    return tsock::SetEnv("QX_P2PTUNNEL_ALLOW_DEVICE_OPEN", list.c_str());
}

// Two ends of one loopback TCP connection.
inline bool TcpPair(int *a, int *b) {
    uint16_t port = 0;
    int l = ListenLoopback(0, &port);
    if (l < 0) return false;
    *b = ConnectLoopback(port);
    *a = tsock::Accept(l);
    tsock::Close(l);
    return *a >= 0 && *b >= 0;
}

inline bool FdOpen(int fd) {
    return tsock::IsOpen(fd);
}

// True when the peer has closed: the socket reads end-of-file (or an error)
// within timeoutMs. Data still pending is read and dropped first.
inline bool SeesEof(int s, int timeoutMs) {
    auto t0 = Clock::now();
    char buf[4096];
    for (;;) {
        int left = timeoutMs - static_cast<int>(MsSince(t0));
        if (left < 0) return false;
        if (tsock::WaitReadable(s, left) <= 0) return false;
        long n = tsock::Recv(s, buf, sizeof buf);
        if (n <= 0) return true;
    }
}

// Nothing to read and no hang-up right now.
inline bool Quiet(int s) {
    return tsock::WaitReadable(s, 0) == 0;
}

// Reads exactly n bytes (or fewer on EOF / time-out).
inline std::string RecvN(int s, size_t n, int timeoutMs) {
    std::string out;
    auto t0 = Clock::now();
    std::vector<char> buf(65536);
    while (out.size() < n) {
        int left = timeoutMs - static_cast<int>(MsSince(t0));
        if (left < 0) break;
        if (tsock::WaitReadable(s, left) <= 0) break;
        long r = tsock::Recv(s, buf.data(), std::min(buf.size(), n - out.size()));
        if (r <= 0) break;
        out.append(buf.data(), static_cast<size_t>(r));
    }
    return out;
}

inline bool SendAll(int s, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        long r = tsock::Send(s, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Open descriptors of this process (handles, on Windows).
inline int CountFds() {
    return tsock::CountHandles();
}

// ---- log lines ----------------------------------------------------------------
// A log line as it appears on stderr: the formatted message and one newline.
inline std::string Line(const std::string &msg) {
    return msg + "\n";
}

// Number of lines that are exactly msg (msg as formatted, its own trailing
// newline included, e.g. "P2P Connecting... 2\n").
inline int CountLine(const std::string &text, const std::string &msg) {
    const std::string needle = Line(msg);
    int n = 0;
    for (size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos;
         pos += needle.size()) {
        if (pos == 0 || text[pos - 1] == '\n') ++n;
    }
    return n;
}
inline bool HasLine(const std::string &text, const std::string &msg) {
    return CountLine(text, msg) > 0;
}
// Offset of the k-th (0-based) line that is exactly msg, or npos.
inline size_t FindLine(const std::string &text, const std::string &msg, int k = 0,
                       size_t from = 0) {
    const std::string needle = Line(msg);
    for (size_t pos = from; (pos = text.find(needle, pos)) != std::string::npos;
         pos += needle.size()) {
        if (pos == 0 || text[pos - 1] == '\n') {
            if (k-- == 0) return pos;
        }
    }
    return std::string::npos;
}
inline bool HasText(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Waits (short polls; nothing else signals a log line) until msg has been
// logged at least `times` times. Returns the captured text at that moment,
// or an empty string on time-out.
inline bool WaitLine(testsupport::Capture &cap, const std::string &msg, int timeoutMs,
                     int times = 1) {
    auto t0 = Clock::now();
    for (;;) {
        if (CountLine(cap.Text(), msg) >= times) return true;
        if (MsSince(t0) > timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
inline bool WaitText(testsupport::Capture &cap, const std::string &part, int timeoutMs) {
    auto t0 = Clock::now();
    for (;;) {
        if (HasText(cap.Text(), part)) return true;
        if (MsSince(t0) > timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline std::string Fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string Fmt(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// ---- messages -------------------------------------------------------------------
inline std::string Word(uint32_t w) {
    uint8_t b[4];
    qx::Store<uint32_t>(b, w);
    return std::string(reinterpret_cast<char *>(b), 4);
}

inline std::string Encrypted(uint32_t word, const uint8_t *plain, size_t n, const char *key) {
    std::string payload(reinterpret_cast<const char *>(plain), n);
    AESEncodeDataIn(payload.data(), static_cast<uint32_t>(n), key);
    return Word(word) + payload;
}

inline st_SockAddr_In Addr(uint16_t family, uint16_t port, uint32_t ipHost) {
    st_SockAddr_In a{};
    a.sin_family = family;
    a.sin_port = tsock::HostToNet16(port);
    a.sin_addr = tsock::HostToNet32(ipHost);
    return a;
}

inline std::string WireOpenMsg(int32_t requester, const st_SockAddr_In &addr, const char *key) {
    qx::WireOpenPayload m;
    m.requesterSkt = requester;
    m.addr = addr;
    uint8_t p[qx::kWireOpenPayloadSize];
    qx::EncodeWireOpen(m, p);
    return Encrypted(qx::kWordWireOpen, p, sizeof p, key);
}

inline std::string WireOpenRespMsg(int32_t status, int32_t requester, const st_SockAddr_In &addr,
                                   const char *key) {
    qx::WireOpenRespPayload m;
    m.status = status;
    m.requesterSkt = requester;
    m.addr = addr;
    uint8_t p[qx::kWireOpenRespPayloadSize];
    qx::EncodeWireOpenResp(m, p);
    return Encrypted(qx::kWordWireOpenResp, p, sizeof p, key);
}

inline std::string WireCloseMsg(int32_t sender, const char *key) {
    uint8_t p[qx::kWireClosePayloadSize];
    qx::EncodeWireClose({sender}, p);
    return Encrypted(qx::kWordWireClose, p, sizeof p, key);
}

inline std::string WireDataMsg(int32_t receiver, const std::string &data) {
    uint8_t prefix[qx::kWireDataPrefixSize];
    qx::EncodeWireDataPrefix(prefix, receiver, static_cast<int32_t>(data.size()));
    return std::string(reinterpret_cast<char *>(prefix), sizeof prefix) + data;
}

// A framed message parsed back: its word and its payload (decrypted when
// the code is a control code).
struct Msg {
    uint32_t word = 0;
    std::string payload;
    uint8_t code() const { return qx::CommandCode(word); }
    const uint8_t *p() const { return reinterpret_cast<const uint8_t *>(payload.data()); }
};

// Splits a byte stream into framed messages; stops at an incomplete one.
inline std::vector<Msg> Parse(const std::string &bytes, const char *key, size_t *rest = nullptr) {
    std::vector<Msg> out;
    size_t off = 0;
    while (bytes.size() - off >= 4) {
        uint32_t w = qx::Load<uint32_t>(reinterpret_cast<const uint8_t *>(bytes.data() + off));
        size_t len = qx::CommandLength(w);
        if (bytes.size() - off - 4 < len) break;
        Msg m;
        m.word = w;
        m.payload = bytes.substr(off + 4, len);
        if (m.code() != CMD_WIRE_DATA && key != nullptr) {
            AESDecodeDataIn(m.payload.data(), static_cast<uint32_t>(len), key);
        }
        out.push_back(std::move(m));
        off += 4 + len;
    }
    if (rest != nullptr) *rest = bytes.size() - off;
    return out;
}

// The bytes the server side sends in a handshake: version word, then the
// answer to the credentials (result byte first).
inline std::string HandshakeReply(uint32_t version, uint32_t answerWord = qx::kWordAuthResp,
                                  uint32_t result = 0) {
    return Word(version) + Word(answerWord) + Word(result);
}

}  // namespace tt

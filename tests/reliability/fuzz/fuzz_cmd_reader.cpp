// libFuzzer target: the command reader (Process_CMD) on a TunnelSession whose
// channels carry arbitrary bytes from the peer, through the fake transport,
// delivered in small pieces.
//
// Input: byte 0 sets the piece size (1..64), then records of
// [channel][length, 16-bit LE][bytes], appended to that channel's stream.
// Each channel's stream is completed to whole messages (a truncated last
// message is padded with zeros, a length above 1 MiB ends the stream) so the
// reader, which waits without limit for a message's rest, never blocks.
//
// The session holds four wires (fds 900..903 on channels 0..3, remote sockets
// 500..503) and two announced sockets (910 on channel 0, 911 on channel 1).
// A canary socket at fd 950 is open in the process but none of the tunnel's:
// nothing may ever be written to it or close it. Any crash, over-read (ASan),
// undefined behaviour (UBSan) or a touched canary is a finding.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "P2PTunnel_Common/pending_wires.h"
#include "P2PTunnel_Common/tunnel_hooks.h"
#include "P2PTunnel_Proto/tunnel_proto.h"
#include "QX_P2PTunnelAgent.h"
#include "fake_peerlink.h"
#include "fuzz_common.h"
#include "fuzz_msgs.h"

namespace {

constexpr char kKey[] = "fuzz-key-0123456";
constexpr int kWireFd = 900, kWires = 4, kRemote = 500;
constexpr int kPendingFd = 910, kPendings = 2;
constexpr int kCanaryFd = 950;
constexpr size_t kMaxMessage = 1 << 20;

TunnelSession gTs;
int gPeers[kWires + kPendings] = {-1, -1, -1, -1, -1, -1};
int gCanaryPeer = -1;

// A socket pair whose first end sits at fd `at`; returns the other end
// (non-blocking, for draining).
int PairAt(int at) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) __builtin_trap();
    if (::dup2(sv[0], at) < 0) __builtin_trap();
    ::close(sv[0]);
    ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
    return sv[1];
}

size_t Drain(int fd) {
    char buf[65536];
    size_t total = 0;
    for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) return total;
        total += static_cast<size_t>(r);
    }
}

bool RefuseAllButPortOne(const TunnelSession *, const st_SockAddr_In &addr, void *) {
    // 127.0.0.1:1 is refused by the system at once: the connect-failed path
    // runs without waiting, and nothing else is ever connected to.
    return addr.sin_addr == htonl(0x7F000001) && addr.sin_port == htons(1);
}

// Completes a channel's stream to whole messages.
std::string Complete(const std::string &in) {
    std::string out;
    size_t off = 0;
    while (in.size() - off >= 4) {
        uint32_t w = qx::Load<uint32_t>(reinterpret_cast<const uint8_t *>(in.data() + off));
        size_t len = w & 0xFFFFFFu;
        if (len > kMaxMessage) break;
        std::string m = in.substr(off, 4 + len);
        bool truncated = m.size() < 4 + len;
        m.resize(4 + len, '\0');
        out += m;
        if (truncated) break;
        off += 4 + len;
    }
    return out;  // fewer than 4 trailing bytes are never read
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qx::SetWireOpenPolicy(RefuseAllButPortOne, nullptr);
    gCanaryPeer = PairAt(kCanaryFd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (gCanaryPeer < 0) LLVMFuzzerInitialize(nullptr, nullptr);
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    std::string stream[8];
    for (size_t off = 1; off + 3 <= size;) {
        uint8_t ch = data[off] & 7;
        size_t n = data[off + 1] | (size_t{data[off + 2]} << 8);
        off += 3;
        n = std::min(n, size - off);
        stream[ch].append(reinterpret_cast<const char *>(data + off), n);
        off += n;
    }

    fakepl::Reset();
    fakepl::SetRecording(false);
    int32_t session = fakepl::AddSession();
    std::memset(&gTs, 0, sizeof gTs);
    gTs.Session = session;
    gTs.ChannelNum = 8;
    gTs.RunFlag = RUN_FLAG_RUN;
    std::memcpy(gTs.AESKey, kKey, 16);
    const st_SockAddr_In app = qxfuzz::Addr(80);
    for (int i = 0; i < kWires; ++i) {
        gPeers[i] = PairAt(kWireFd + i);
        if (WireInfo_Insert(gTs.WireMap, i, kWireFd + i, kRemote + i, &app) < 0) __builtin_trap();
    }
    for (int i = 0; i < kPendings; ++i) {
        gPeers[kWires + i] = PairAt(kPendingFd + i);
        qx::PendingAdd(&gTs, kPendingFd + i, i);
    }

    size_t fed = 0;
    for (uint8_t ch = 0; ch < 8; ++ch) {
        fakepl::SetPartial(session, ch, true);
        std::string s = Complete(stream[ch]);
        fed += s.size();
        for (size_t off = 0; off < s.size(); off += piece)
            fakepl::Feed(session, ch, s.data() + off, std::min(piece, s.size() - off));
    }

    size_t delivered = 0;
    for (size_t pass = 0; pass < fed / 4 + 2; ++pass) {
        int32_t r = Process_CMD(&gTs);
        for (int i = 0; i < kWires + kPendings; ++i) delivered += Drain(gPeers[i]);
        if (r < 0) break;
        bool more = false;
        for (uint8_t ch = 0; ch < 8 && !more; ++ch) {
            uint32_t rs = 0;
            PeerLink_Check_Buffer(session, ch, nullptr, &rs);
            more = rs >= 4;
        }
        if (!more) break;
    }
    if (delivered > fed) __builtin_trap();  // more bytes delivered than the peer sent
    if (Drain(gCanaryPeer) != 0 || ::fcntl(kCanaryFd, F_GETFD) == -1) __builtin_trap();

    WireInfo_Clean(gTs.WireMap);
    qx::PendingCloseAll(&gTs);
    qx::ReaderBacklogForget(&gTs);
    for (int i = 0; i < kWires + kPendings; ++i) {
        ::close(gPeers[i]);
        ::close(i < kWires ? kWireFd + i : kPendingFd + i - kWires);  // those the tunnel kept
    }
    return 0;
}

// Seeds: every message type, well formed, naming the session's wires and
// announced sockets, and a few that are not.
void QxFuzzSeeds(std::vector<std::string> *out) {
    auto rec = [](uint8_t ch, const std::string &m) {
        std::string r(1, static_cast<char>(ch));
        r += static_cast<char>(m.size() & 0xFF);
        r += static_cast<char>(m.size() >> 8);
        return r + m;
    };
    const st_SockAddr_In app = qxfuzz::Addr(80), one = qxfuzz::Addr(1);
    std::string data = qxfuzz::WireDataMsg(kWireFd + 1, "hello, wire one");
    out->push_back("\x05" + rec(0, qxfuzz::WireDataMsg(kWireFd, "hello")) + rec(1, data));
    out->push_back("\x01" + rec(2, qxfuzz::WireOpenMsg(77, one, kKey)));
    out->push_back("\x03" + rec(0, qxfuzz::WireOpenRespMsg(88, kPendingFd, app, kKey)) +
                   rec(1, qxfuzz::WireOpenRespMsg(-2, kPendingFd + 1, app, kKey)));
    out->push_back("\x07" + rec(3, qxfuzz::WireCloseMsg(kRemote + 3, kKey)) +
                   rec(0, qxfuzz::WireCloseMsg(kRemote + 1, kKey)));
    out->push_back("\x02" + rec(0, qxfuzz::Word(qx::kWordAuth) + std::string(16, 'a')) +
                   rec(1, qxfuzz::Word(qx::kWordAuthResp) + std::string(4, '\0')));
    out->push_back("\x04" + rec(2, qxfuzz::WireDataMsg(kCanaryFd, "not yours")) +
                   rec(0, qxfuzz::WireOpenRespMsg(5, kCanaryFd, app, kKey)) +
                   rec(1, qxfuzz::WireCloseMsg(kCanaryFd, kKey)));
    std::string bad = qxfuzz::WireDataMsg(kWireFd + 2, "0123456789");
    qx::Store<uint32_t>(reinterpret_cast<uint8_t *>(bad.data() + 8), 4000);  // n beyond the payload
    out->push_back("\x09" + rec(2, bad) + rec(5, qxfuzz::Word(0x31000000)));
}

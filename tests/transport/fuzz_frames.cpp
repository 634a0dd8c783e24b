// libFuzzer target: arbitrary bytes through the frame parser, the hello
// decoder and the session's receive checks, split into pieces the way a
// socket might deliver them. Any crash, over-read (ASan) or undefined
// behaviour (UBSan) is a finding; a protocol error is a normal outcome.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pl_frame.h"

namespace {

// Mirrors what a session does with each event, including the check that a
// credit frame never lifts the send credit above the peer's window.
struct Sink : pl::InboundDecoder::Sink {
    static constexpr uint32_t kPeerWindow = 64 * 1024;
    uint32_t txCredit[pl::kChannels];
    uint64_t delivered = 0;
    Sink() {
        for (auto &c : txCredit) c = kPeerWindow;
    }
    bool OnData(uint8_t ch, const uint8_t *p, size_t n) override {
        if (ch >= pl::kChannels || n == 0 || n > pl::kMaxDataPayload) __builtin_trap();
        delivered += p[0] + p[n - 1];  // touch both ends of the payload
        return true;
    }
    bool OnCredit(uint8_t ch, uint32_t inc) override {
        if (uint64_t{txCredit[ch]} + inc > kPeerWindow) return false;
        txCredit[ch] += inc;
        return true;
    }
    void OnPing(uint64_t) override {}
    void OnPong(uint64_t) override {}
    void OnClose(uint32_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // First byte: how the stream is cut into deliveries.
    const size_t step = 1 + data[0] % 97;
    ++data;
    --size;

    // Handshake view: the first frame, and a hello payload if it is one.
    pl::ParsedFrame f;
    if (pl::ParseFrame(data, size, &f) == pl::ParseStatus::kOk) {
        if (f.total > size) __builtin_trap();
        if (f.h.type == pl::kHello || f.h.type == pl::kHelloAccept) {
            pl::HelloInfo h;
            if (pl::ParseHello(f.payload, f.h.length, &h) && h.version == pl::kProtocolVersion &&
                (h.did.empty() || h.did.size() > pl::kMaxDidLen))
                __builtin_trap();
        }
    }

    // Session view: the bytes arrive in pieces into a buffer, as on a socket.
    pl::InboundDecoder dec(16 * 1024);
    Sink sink;
    std::vector<uint8_t> buf;
    size_t off = 0;
    while (off < size) {
        size_t n = std::min(step, size - off);
        buf.insert(buf.end(), data + off, data + off + n);
        off += n;
        bool err = false;
        size_t used = dec.Feed(buf.data(), buf.size(), sink, &err);
        if (used > buf.size()) __builtin_trap();
        if (err || dec.Closed()) break;
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
        for (uint8_t ch = 0; ch < pl::kChannels; ++ch)
            if (dec.Credit(ch) < 4096) dec.Grant(ch, 4096);  // a reader consuming now and then
    }
    return 0;
}

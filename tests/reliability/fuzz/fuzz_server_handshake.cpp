// libFuzzer target: the server's side of the handshake fed arbitrary bytes
// from the agent on channel 0, in small pieces, through the fake transport.
//
// Input: byte 0 sets the piece size (1..32); the rest is what the agent
// sends; then the remote end closes, so no read waits for its time-out.
// Oracle: the handshake succeeds exactly when the first 20 bytes are the
// CMD_AUTH of the configured credentials and the next 4 a count of 0..8,
// and then returns that count; anything else must be refused.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "P2PTunnel_Proto/tunnel_proto.h"
#include "fake_peerlink.h"
#include "fuzz_common.h"
#include "fuzz_msgs.h"
#include "server_config.h"
#include "tunnel_server.h"

namespace {

// Shorter than 16 bytes: the key is zero-filled to a block, as the agent
// fills its AESKey field.
constexpr char kKey[17] = "fuzz-key";
constexpr char kUser[] = "fuzz";
constexpr char kPassword[] = "pw-0123";

std::string GoodAuth() {
    uint8_t plain[qx::kAuthPayloadSize] = {};
    std::string cred = std::string(kUser) + ":" + kPassword;
    std::memcpy(plain, cred.data(), std::min(cred.size(), sizeof plain));
    return tt::Encrypted(qx::kWordAuth, plain, sizeof plain, kKey);
}

qxsrv::Config MakeConfig() {
    qxsrv::Config c;
    c.did = "FUZZ-0001";
    c.user = kUser;
    c.password = kPassword;
    // The bytes after the key's end in the string's own buffer are not
    // zero: the server must use only the key's characters.
    c.aesKey.assign(15, '#');
    c.aesKey.assign(kKey);
    c.penaltySeconds = 0;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static const qxsrv::Config cfg = MakeConfig();
    static const std::string good = GoodAuth();
    const size_t piece = 1 + data[0] % 32;
    const std::string in(reinterpret_cast<const char *>(data + 1), size - 1);

    fakepl::Reset();
    fakepl::SetRecording(false);
    int32_t session = fakepl::AddSession();
    fakepl::SetPartial(session, 0, true);
    for (size_t off = 0; off < in.size(); off += piece)
        fakepl::Feed(session, 0, in.data() + off, std::min(piece, in.size() - off));
    // The agent goes away once the server has nothing more to read from
    // what it sent: after the version word when CMD_AUTH is incomplete,
    // otherwise after the answer. So no read waits for its time-out.
    const size_t closeAfter = in.size() < qx::kAuthMessageSize ? 1 : 2;
    auto writes = std::make_shared<size_t>(0);
    fakepl::SetWriteHook([session, closeAfter, writes](int32_t s, uint8_t, const std::string &) {
        if (s == session && ++*writes == closeAfter) fakepl::CloseRemote(session, -12);
    });

    int r = qxsrv::ServeHandshake(cfg, session);

    int expect = -1;
    if (in.size() >= 24 && in.compare(0, 20, good) == 0) {
        int32_t n = qx::Load<int32_t>(reinterpret_cast<const uint8_t *>(in.data() + 20));
        if (n >= 0 && n <= MAX_PORT_MAP) expect = n;
    }
    if ((expect < 0) != (r < 0) || (expect >= 0 && r != expect)) __builtin_trap();
    // The server spoke first: its version word, then at most one answer.
    std::string out = fakepl::Written(session, 0);
    if (out.size() != 4 && out.size() != 12) __builtin_trap();
    return 0;
}

void QxFuzzSeeds(std::vector<std::string> *out) {
    const std::string good = GoodAuth();
    auto count = [](int32_t n) { return tt::Word(static_cast<uint32_t>(n)); };
    for (int n : {0, 1, 8})
        out->push_back(std::string(1, '\0') + good + count(n));  // 1-byte pieces
    out->push_back("\x03" + good + count(2));
    out->push_back("\x1f" + good + count(9));  // count out of range
    out->push_back("\x05" + good + count(-1));
    out->push_back("\x05" + good);  // no count
    std::string wrong = good;
    wrong[7] ^= 1;  // other credentials
    out->push_back("\x02" + wrong + count(1));
    out->push_back("\x02" + tt::Word(qx::kWordWireOpen) + good.substr(4) + count(1));
    out->push_back(std::string("\x01", 1));  // nothing at all
}
